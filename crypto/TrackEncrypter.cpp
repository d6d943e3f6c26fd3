/*
 * Builds the OMA DCF protection boxes of a track and encrypts its samples with AES-128. The calls
 * depend on each other: SetKeyMap supplies the key and IV, and CreateSampleEncrypter turns them
 * into the encrypter that ProcessSample uses and the method and padding values that ProcessTrack
 * writes into the boxes. It therefore has to run before both. A later SetKeyMap restarts the block
 * counter but leaves the existing encrypter, with its old key, until CreateSampleEncrypter runs
 * again. One block counter runs through all samples, so each sample starts where the one before it
 * ended.
 */
#include "crypto/TrackEncrypter.h"

#include <cstring>

#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4Utils.h"

namespace {

// Every sample carries its own 16-byte IV.
const AP4_UI08 kIvLength = 16;
// Zero because the samples carry no key indicator; a single key serves the whole track.
const AP4_UI08 kKeyIndicatorLength = 0;

// Adds child to parent, which takes it over on success.
AP4_Result Adopt(AP4_AtomParent& parent, std::unique_ptr<AP4_Atom>& child)
{
    // AddChild takes a raw pointer, so ownership is given up only once it has succeeded. Releasing
    // earlier would leak the child on failure, and not releasing at all would delete it twice.
    const AP4_Result result = parent.AddChild(child.get());
    if (AP4_SUCCEEDED(result)) child.release();
    return result;
}

// The protection box of an entry whose type was original_format.
AP4_Result MakeSinf(AP4_UI32 original_format, AP4_UI08 method, AP4_UI08 padding,
                    std::unique_ptr<AP4_ContainerAtom>& sinf_out)
{
    std::unique_ptr<AP4_Atom> frma(new AP4_FrmaAtom(original_format));
    std::unique_ptr<AP4_Atom> odaf(new AP4_OdafAtom(true, kKeyIndicatorLength, kIvLength));
    // Only the method and padding are filled in; the content id, rights issuer URL and textual
    // headers are left empty.
    std::unique_ptr<AP4_Atom> ohdr(new AP4_OhdrAtom(method, padding, 0, nullptr, nullptr, nullptr, 0));
    std::unique_ptr<AP4_Atom> schm(
        new AP4_SchmAtom(AP4_PROTECTION_SCHEME_TYPE_OMA, AP4_PROTECTION_SCHEME_VERSION_OMA_20, nullptr));
    // The tree is built from the inside out: odaf and ohdr go into odkm, odkm into schi, then
    // frma, schm and schi into sinf. A failure on the way returns with the holders freeing
    // whatever has not been adopted.
    std::unique_ptr<AP4_ContainerAtom> odkm(new AP4_ProtectionContainerAtom(AP4_ATOM_TYPE_ODKM, 0, 0));
    AP4_Result result = Adopt(*odkm, odaf);
    if (AP4_SUCCEEDED(result)) result = Adopt(*odkm, ohdr);
    if (AP4_FAILED(result)) return result;

    std::unique_ptr<AP4_ContainerAtom> schi(new AP4_ProtectionContainerAtom(AP4_ATOM_TYPE_SCHI));
    // Adopt takes a reference to a unique_ptr of AP4_Atom, which a holder of the derived type
    // cannot bind to, so the pointer changes holders first.
    std::unique_ptr<AP4_Atom> odkm_atom(odkm.release());
    result = Adopt(*schi, odkm_atom);
    if (AP4_FAILED(result)) return result;

    std::unique_ptr<AP4_ContainerAtom> sinf(new AP4_ProtectionContainerAtom(AP4_ATOM_TYPE_SINF));
    std::unique_ptr<AP4_Atom> schi_atom(schi.release());
    result = Adopt(*sinf, frma);
    if (AP4_SUCCEEDED(result)) result = Adopt(*sinf, schm);
    if (AP4_SUCCEEDED(result)) result = Adopt(*sinf, schi_atom);
    if (AP4_FAILED(result)) return result;
    // Set only when the tree is whole, so a caller never receives a partial box.
    sinf_out = std::move(sinf);
    return AP4_SUCCESS;
}

}  // namespace

// The factory is kept as a plain pointer and not owned, so it must live until the last
// CreateSampleEncrypter call.
AP4_TrackEncrypter::AP4_TrackEncrypter(AP4_UI32 cipherMode, AP4_BlockCipherFactory* factory,
                                       const sutura::CLoggerRef& logger)
    : m_pKeyMap(new AP4_ProtectionKeyMap()),
      m_pCipherFactory(factory != nullptr ? factory : &AP4_DefaultBlockCipherFactory::Instance),
      m_ui32CipherMode(cipherMode),
      m_logger(logger)
{
}

AP4_TrackEncrypter::~AP4_TrackEncrypter()
{
    // The encrypter goes first, while the logger is still held.
    m_pSampleEncrypter.reset();
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_TrackEncrypter::~AP4_TrackEncrypter \r\n");
    m_logger = sutura::CLoggerRef();
}

void AP4_TrackEncrypter::SetKeyMap(const AP4_ProtectionKeyMap& keyMap)
{
    m_ui64BlockCounter = 0;
    // The copy is complete before the old map is dropped, so the caller's map need not outlive the
    // call.
    std::unique_ptr<AP4_ProtectionKeyMap> copy(new AP4_ProtectionKeyMap());
    copy->SetKeys(keyMap);
    m_pKeyMap = std::move(copy);
}

AP4_Result AP4_TrackEncrypter::CreateSampleEncrypter()
{
    const AP4_DataBuffer* key = nullptr;
    const AP4_DataBuffer* iv = nullptr;
    m_pKeyMap->GetKeyAndIv(kKeyTrackId, key, iv);  // no entry: both null, the factory refuses

    AP4_BlockCipher::CtrParams ctrParams;
    // The counter spans the full 16-byte block; CBC has no such parameter and passes null.
    ctrParams.counter_size = kIvLength;
    const bool cbc = m_ui32CipherMode == kCipherModeCbc;
    const AP4_BlockCipher::CipherMode mode = cbc ? AP4_BlockCipher::CBC : AP4_BlockCipher::CTR;
    const void* modeParams = cbc ? nullptr : &ctrParams;

    AP4_BlockCipher* cipher = nullptr;
    AP4_Result result = m_pCipherFactory->CreateCipher(AP4_BlockCipher::AES_128, AP4_BlockCipher::ENCRYPT, mode,
                                                       modeParams, key ? key->GetData() : nullptr,
                                                       key ? key->GetDataSize() : 0, cipher);
    SUTURA_ASSERT(SUCCEEDED(result));
    // Takes the cipher before the checks, so it is freed on each failure path.
    std::unique_ptr<AP4_BlockCipher> cipherHolder(cipher);
    if (AP4_FAILED(result) || !cipherHolder) {
        // Drops an encrypter left from an earlier call, so ProcessSample fails instead of going on
        // with the old key. A null cipher reported as success is turned into an error for the same
        // reason.
        m_pSampleEncrypter.reset();
        return AP4_FAILED(result) ? result : AP4_ERROR_INTERNAL;
    }

    // The encrypters read 8 bytes of salt; a shorter IV is padded with zeros.
    AP4_UI08 salt[kIvLength] = {};
    if (iv != nullptr) {
        // An IV longer than 16 bytes is cut to 16, so the copy cannot run past salt.
        const AP4_Size size = iv->GetDataSize() < sizeof(salt) ? iv->GetDataSize() : sizeof(salt);
        if (size > 0) std::memcpy(salt, iv->GetData(), size);
    }

    // The method and padding are set together with the encrypter, so the boxes describe the cipher
    // in use. CBC pads each sample to whole blocks, while CTR needs no padding.
    if (cbc) {
        m_pSampleEncrypter.reset(new AP4_OmaDcfCbcSampleEncrypter(cipherHolder.release(), salt));
        m_ui8EncryptionMethod = AP4_OMA_DCF_ENCRYPTION_METHOD_AES_CBC;
        m_ui8PaddingScheme = AP4_OMA_DCF_PADDING_SCHEME_RFC_2630;
    } else {
        m_pSampleEncrypter.reset(new AP4_OmaDcfCtrSampleEncrypter(cipherHolder.release(), salt));
        m_ui8EncryptionMethod = AP4_OMA_DCF_ENCRYPTION_METHOD_AES_CTR;
        m_ui8PaddingScheme = AP4_OMA_DCF_PADDING_SCHEME_NONE;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_TrackEncrypter::ProcessTrack(AP4_TrakAtom* trak)
{
    // A null track, a missing 'stsd' and a box of another class all end as a null pointer here and
    // take the same error path.
    AP4_StsdAtom* stsd =
        trak != nullptr ? dynamic_cast<AP4_StsdAtom*>(trak->FindChild("mdia/minf/stbl/stsd")) : nullptr;
    SUTURA_ASSERT(stsd != NULL);
    if (stsd == nullptr) return AP4_ERROR_INVALID_FORMAT;

    // Every entry is checked before any is changed, so a bad track is left
    // as it was.
    const AP4_Cardinal count = stsd->GetSampleDescriptionCount();
    for (AP4_Ordinal i = 0; i < count; ++i) {
        AP4_SampleEntry* entry = stsd->GetSampleEntry(i);
        SUTURA_ASSERT(entry != NULL);
        if (entry == nullptr) return AP4_ERROR_INVALID_FORMAT;
    }

    for (AP4_Ordinal i = 0; i < count; ++i) {
        AP4_SampleEntry* entry = stsd->GetSampleEntry(i);
        if (entry == nullptr) return AP4_ERROR_INVALID_FORMAT;
        // Size changes of the entry travel up through this link.
        entry->SetParent(stsd);

        std::unique_ptr<AP4_ContainerAtom> sinf;
        // The type has to be read before SetType below replaces it: an 'avc1' entry must get
        // 'avc1' in its frma box, or a reader could not tell the codec after decryption.
        AP4_Result result = MakeSinf(entry->GetType(), m_ui8EncryptionMethod, m_ui8PaddingScheme, sinf);
        if (AP4_FAILED(result)) return result;
        std::unique_ptr<AP4_Atom> sinfAtom(sinf.release());
        result = Adopt(*entry, sinfAtom);
        if (AP4_FAILED(result)) return result;
        entry->SetType(AP4_ATOM_TYPE_ENCV);
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_TrackEncrypter::ProcessSample(AP4_DataBuffer& in, AP4_DataBuffer& out)
{
    if (!m_pSampleEncrypter) return AP4_ERROR_INVALID_STATE;
    // in and out may be one buffer: its size changes with the call.
    const AP4_UI64 blocks = (static_cast<AP4_UI64>(in.GetDataSize()) + AP4_CIPHER_BLOCK_SIZE - 1) / AP4_CIPHER_BLOCK_SIZE;
    const AP4_Result result = m_pSampleEncrypter->EncryptSampleData(in, out, m_ui64BlockCounter, false);
    if (result != AP4_SUCCESS) return result;
    AP4_UI64 counter = 0;
    // A 33-byte sample takes (33 + 15) / 16 = 3 blocks, so a counter of 0 becomes 3, and an empty
    // sample adds none. The counter moves only after encryption has succeeded and the sum fits in
    // 64 bits; on an error it keeps its value.
    if (!AP4_CheckedAdd(m_ui64BlockCounter, blocks, counter)) return AP4_ERROR_OUT_OF_RANGE;
    m_ui64BlockCounter = counter;
    return AP4_SUCCESS;
}
