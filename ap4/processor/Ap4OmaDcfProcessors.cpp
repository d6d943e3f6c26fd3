#include "ap4/processor/Ap4OmaDcfProcessors.h"

#include <vector>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"
#include "ap4/file/Ap4Sample.h"

namespace {

const AP4_UI32 kBrandOpf2 = AP4_ATOM_TYPE('o', 'p', 'f', '2');
const AP4_UI32 kBrandIsom = AP4_ATOM_TYPE('i', 's', 'o', 'm');

// Replaces the top-level 'ftyp' by one with these brands, put first.
AP4_Result PutFileTypeFirst(AP4_AtomParent& top_level, AP4_UI32 major, AP4_UI32 minor,
                            const std::vector<AP4_UI32>& brands)
{
    std::unique_ptr<AP4_FtypAtom> ftyp(
        new AP4_FtypAtom(major, minor, brands.data(), static_cast<AP4_Cardinal>(brands.size())));
    // The old box is taken out of the list before it is deleted, so the parent does not keep a
    // pointer to a freed box. A file without 'ftyp' just gains the new one.
    if (AP4_Atom* old = top_level.GetChild(AP4_ATOM_TYPE_FTYP)) {
        AP4_CHECK(top_level.RemoveChild(old));
        delete old;
    }
    AP4_CHECK(top_level.AddChild(ftyp.get(), 0));
    // Let go only once the parent holds the box; on an earlier return the holder deletes it.
    ftyp.release();
    return AP4_SUCCESS;
}

// The sample entries of a track's 'stsd', in order (null for a child that
// is not one); empty without 'stsd'.
std::vector<AP4_SampleEntry*> SampleEntries(AP4_TrakAtom* trak)
{
    std::vector<AP4_SampleEntry*> entries;
    if (trak == nullptr) return entries;
    auto* stsd = dynamic_cast<AP4_StsdAtom*>(trak->FindChild("mdia/minf/stbl/stsd"));
    if (stsd == nullptr) return entries;
    for (AP4_List<AP4_Atom>::Item* item = stsd->GetChildren().FirstItem(); item; item = item->GetNext()) {
        // A null keeps its place in the list, so element 0 stands for the first child of 'stsd',
        // which both CreateTrackHandler methods test.
        entries.push_back(dynamic_cast<AP4_SampleEntry*>(item->GetData()));
    }
    return entries;
}

// A listed codec type decides by itself; for other types the handler type chooses between 'enca'
// and 'encv'. The result 0 means that there is no protected type for the entry, and the caller
// must not use it as a format.
AP4_UI32 ProtectedFormat(AP4_UI32 format, AP4_UI32 handler_type)
{
    switch (format) {
        case AP4_ATOM_TYPE_MP4A:
            return AP4_ATOM_TYPE_ENCA;
        case AP4_ATOM_TYPE_MP4V:
        case AP4_ATOM_TYPE_AVC1:
        case AP4_ATOM_TYPE_AVC2:
        case AP4_ATOM_TYPE_AVC3:
        case AP4_ATOM_TYPE_AVC4:
        case AP4_ATOM_TYPE_HEV1:
        case AP4_ATOM_TYPE_HVC1:
            return AP4_ATOM_TYPE_ENCV;
        default:
            break;
    }
    if (handler_type == AP4_HANDLER_TYPE_SOUN) return AP4_ATOM_TYPE_ENCA;
    if (handler_type == AP4_HANDLER_TYPE_VIDE) return AP4_ATOM_TYPE_ENCV;
    return 0;
}


// The OMA DCF protection of a sample entry.
struct OmaProtection {
    AP4_UI32 original_format = 0;
    // Both pointers lead into the entry's 'sinf' box, so they must not be used after ProcessTrack
    // of the decrypter has deleted it.
    AP4_OdafAtom* odaf = nullptr;
    AP4_OhdrAtom* ohdr = nullptr;

    // Needs odaf and ohdr set on both sides, which holds once FindOmaProtection has returned true
    // for them. The original format is not compared, so entries with different codecs can share a
    // decrypter if their cipher settings agree.
    bool SameCipherAs(const OmaProtection& other) const
    {
        return ohdr->GetEncryptionMethod() == other.ohdr->GetEncryptionMethod() &&
               ohdr->GetPaddingScheme() == other.ohdr->GetPaddingScheme() &&
               odaf->GetSelectiveEncryption() == other.odaf->GetSelectiveEncryption() &&
               odaf->GetKeyIndicatorLength() == other.odaf->GetKeyIndicatorLength() &&
               odaf->GetIvLength() == other.odaf->GetIvLength();
    }
};

// Whether the entry is 'encv'/'enca' under the 'odkm' scheme with the boxes
// a decrypter needs.
bool FindOmaProtection(AP4_SampleEntry* entry, OmaProtection& protection)
{
    if (entry == nullptr) return false;
    if (entry->GetType() != AP4_ATOM_TYPE_ENCV && entry->GetType() != AP4_ATOM_TYPE_ENCA) return false;
    auto* sinf = dynamic_cast<AP4_ContainerAtom*>(entry->GetChild(AP4_ATOM_TYPE_SINF));
    if (sinf == nullptr) return false;
    // A 'schm' that did not parse as one (another version) names no scheme we know.
    AP4_Atom* schm_atom = sinf->GetChild(AP4_ATOM_TYPE_SCHM);
    auto* schm = dynamic_cast<AP4_SchmAtom*>(schm_atom);
    // With a 'schm' present, its scheme has to be the OMA one. Without it, an 'odkm' box inside
    // 'schi' is enough to show the scheme.
    if (schm_atom != nullptr) {
        if (schm == nullptr || schm->GetSchemeType() != AP4_PROTECTION_SCHEME_TYPE_OMA) return false;
    } else if (sinf->FindChild("schi/odkm") == nullptr) {
        return false;
    }
    auto* frma = dynamic_cast<AP4_FrmaAtom*>(sinf->FindChild("frma"));
    // Without 'frma' the format is inferred from the protected type: 'enca' is taken as 'mp4a' and
    // 'encv' as 'mp4v'.
    protection.original_format = frma != nullptr                           ? frma->GetOriginalFormat()
                                 : entry->GetType() == AP4_ATOM_TYPE_ENCA ? AP4_ATOM_TYPE_MP4A
                                                                          : AP4_ATOM_TYPE_MP4V;
    protection.odaf = dynamic_cast<AP4_OdafAtom*>(sinf->FindChild("schi/odkm/odaf"));
    protection.ohdr = dynamic_cast<AP4_OhdrAtom*>(sinf->FindChild("schi/odkm/ohdr"));
    // Both boxes are required because SameCipherAs and CreateTrackHandler read through them
    // without a null check. When the result is false, protection may be partly filled.
    return protection.odaf != nullptr && protection.ohdr != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- track encrypter

AP4_OmaDcfTrackEncrypter::AP4_OmaDcfTrackEncrypter(AP4_OmaDcfCipherMode cipher_mode, AP4_BlockCipher* cipher,
                                                   const AP4_UI08* salt, std::vector<Entry> entries,
                                                   const char* content_id, const char* rights_issuer_url,
                                                   const AP4_UI08* textual_headers, AP4_Size textual_headers_size)
    : m_CipherMode(cipher_mode),
      m_Entries(std::move(entries)),
      m_ContentId(content_id ? content_id : ""),
      m_RightsIssuerUrl(rights_issuer_url ? rights_issuer_url : ""),
      m_TextualHeaders(textual_headers, textual_headers_size)
{
    // Any mode other than CBC is treated as CTR. _Protect and CreateTrackHandler make the same
    // test, so the encrypter, the cipher and the 'ohdr' fields agree.
    if (cipher_mode == AP4_OMA_DCF_CIPHER_MODE_CBC) {
        m_Encrypter.reset(new AP4_OmaDcfCbcSampleEncrypter(cipher, salt));
    } else {
        m_Encrypter.reset(new AP4_OmaDcfCtrSampleEncrypter(cipher, salt));
    }
}

AP4_OmaDcfTrackEncrypter* AP4_OmaDcfTrackEncrypter::Create(AP4_OmaDcfCipherMode cipher_mode,
                                                           AP4_BlockCipherFactory& factory, const AP4_DataBuffer* key,
                                                           const AP4_DataBuffer* iv, std::vector<Entry> entries,
                                                           const char* content_id, const char* rights_issuer_url,
                                                           const AP4_UI08* textual_headers,
                                                           AP4_Size textual_headers_size, AP4_Result* result)
{
    AP4_BlockCipher* cipher = nullptr;
    AP4_BlockCipher::CtrParams ctr_params;
    ctr_params.counter_size = AP4_CIPHER_BLOCK_SIZE;
    const bool cbc = cipher_mode == AP4_OMA_DCF_CIPHER_MODE_CBC;
    AP4_Result made = factory.CreateCipher(AP4_BlockCipher::AES_128, AP4_BlockCipher::ENCRYPT,
                                           cbc ? AP4_BlockCipher::CBC : AP4_BlockCipher::CTR,
                                           cbc ? nullptr : &ctr_params, key ? key->GetData() : nullptr,
                                           key ? key->GetDataSize() : 0, cipher);
    if (AP4_SUCCEEDED(made) && cipher == nullptr) made = AP4_ERROR_INTERNAL;
    if (result != nullptr) *result = made;
    if (AP4_FAILED(made)) {
        delete cipher;
        return nullptr;
    }
    AP4_UI08 salt[8] = {};
    if (iv != nullptr) {
        for (AP4_Size i = 0; i < sizeof(salt) && i < iv->GetDataSize(); ++i) salt[i] = iv->GetData()[i];
    }
    return new AP4_OmaDcfTrackEncrypter(cipher_mode, cipher, salt, std::move(entries), content_id, rights_issuer_url,
                                        textual_headers, textual_headers_size);
}

AP4_Result AP4_OmaDcfTrackEncrypter::ProcessTrack()
{
    if (m_Entries.empty()) return AP4_ERROR_INVALID_STATE;
    // The first failure ends the loop; entries protected before it stay changed.
    for (const Entry& entry : m_Entries) AP4_CHECK(_Protect(entry));
    return AP4_SUCCESS;
}

AP4_Result AP4_OmaDcfTrackEncrypter::_Protect(const Entry& entry)
{
    if (entry.sample_entry == nullptr) return AP4_ERROR_INVALID_STATE;
    const bool cbc = m_CipherMode == AP4_OMA_DCF_CIPHER_MODE_CBC;
    std::unique_ptr<AP4_ContainerAtom> schi(new AP4_ProtectionContainerAtom(AP4_ATOM_TYPE_SCHI));
    std::unique_ptr<AP4_ContainerAtom> odkm(new AP4_ProtectionContainerAtom(AP4_ATOM_TYPE_ODKM, 0, 0));
    std::unique_ptr<AP4_Atom> odaf(new AP4_OdafAtom(true, 0, AP4_CIPHER_BLOCK_SIZE));
    std::unique_ptr<AP4_Atom> ohdr(new AP4_OhdrAtom(
        cbc ? AP4_OMA_DCF_ENCRYPTION_METHOD_AES_CBC : AP4_OMA_DCF_ENCRYPTION_METHOD_AES_CTR,
        cbc ? AP4_OMA_DCF_PADDING_SCHEME_RFC_2630 : AP4_OMA_DCF_PADDING_SCHEME_NONE, 0, m_ContentId.c_str(),
        m_RightsIssuerUrl.c_str(), m_TextualHeaders.GetData(), m_TextualHeaders.GetDataSize()));
    AP4_CHECK(odkm->AddChild(odaf.get()));
    odaf.release();
    AP4_CHECK(odkm->AddChild(ohdr.get()));
    ohdr.release();
    AP4_CHECK(schi->AddChild(odkm.get()));
    odkm.release();
    std::unique_ptr<AP4_ContainerAtom> sinf(AP4_CreateSinfAtom(
        entry.sample_entry->GetType(), AP4_PROTECTION_SCHEME_TYPE_OMA, AP4_PROTECTION_SCHEME_VERSION_OMA_20, nullptr,
        schi.release()));
    if (sinf == nullptr) return AP4_ERROR_OUT_OF_MEMORY;
    AP4_CHECK(entry.sample_entry->AddChild(sinf.get()));
    sinf.release();
    entry.sample_entry->SetType(entry.format);
    return AP4_SUCCESS;
}

AP4_Size AP4_OmaDcfTrackEncrypter::GetProcessedSampleSize(AP4_Sample& sample)
{
    // The size has to agree with what ProcessSample puts out for the same sample, so both ask the
    // same encrypter.
    return m_Encrypter->GetEncryptedSampleSize(sample);
}

AP4_Result AP4_OmaDcfTrackEncrypter::ProcessSample(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out)
{
    // data_in may be data_out: its size changes with the call.
    const AP4_UI64 blocks =
        (static_cast<AP4_UI64>(data_in.GetDataSize()) + AP4_CIPHER_BLOCK_SIZE - 1) / AP4_CIPHER_BLOCK_SIZE;
    AP4_CHECK(m_Encrypter->EncryptSampleData(data_in, data_out, m_Counter, false));
    return AP4_CheckedAdd(m_Counter, blocks, m_Counter) ? AP4_SUCCESS : AP4_ERROR_OUT_OF_RANGE;
}

// ---------------------------------------------------------------- encrypting processor

AP4_OmaDcfEncryptingProcessor::AP4_OmaDcfEncryptingProcessor(AP4_OmaDcfCipherMode cipher_mode,
                                                             AP4_BlockCipherFactory* block_cipher_factory)
    : m_CipherMode(cipher_mode),
      m_BlockCipherFactory(block_cipher_factory ? block_cipher_factory : &AP4_DefaultBlockCipherFactory::Instance)
{
}

AP4_Result AP4_OmaDcfEncryptingProcessor::Initialize(AP4_AtomParent& top_level, AP4_ByteStream&, ProgressListener*)
{
    auto* ftyp = dynamic_cast<AP4_FtypAtom*>(top_level.GetChild(AP4_ATOM_TYPE_FTYP));
    // A file without 'ftyp' gets one with 'isom' as major brand and 'opf2' as its single
    // compatible brand.
    if (ftyp == nullptr) return PutFileTypeFirst(top_level, kBrandIsom, 0, {kBrandOpf2});
    // The brands are copied because PutFileTypeFirst deletes the box that old_brands refers into.
    // 'opf2' is appended only if it is not yet listed, so a second pass does not repeat it.
    std::vector<AP4_UI32> brands;
    const AP4_Array<AP4_UI32>& old_brands = ftyp->GetCompatibleBrands();
    for (AP4_Ordinal i = 0; i < old_brands.ItemCount(); ++i) brands.push_back(old_brands[i]);
    if (!ftyp->HasCompatibleBrand(kBrandOpf2)) brands.push_back(kBrandOpf2);
    return PutFileTypeFirst(top_level, ftyp->GetMajorBrand(), ftyp->GetMinorVersion(), brands);
}

AP4_Processor::TrackHandler* AP4_OmaDcfEncryptingProcessor::CreateTrackHandler(AP4_TrakAtom* trak)
{
    const std::vector<AP4_SampleEntry*> sample_entries = SampleEntries(trak);
    AP4_TkhdAtom* tkhd = trak ? trak->GetTkhdAtom() : nullptr;
    if (sample_entries.empty() || sample_entries[0] == nullptr || tkhd == nullptr) return nullptr;
    const AP4_UI32 track_id = tkhd->GetTrackId();
    const AP4_DataBuffer* key = nullptr;
    const AP4_DataBuffer* iv = nullptr;
    if (AP4_FAILED(m_KeyMap.GetKeyAndIv(track_id, key, iv)) || key == nullptr) return nullptr;
    AP4_HdlrAtom* hdlr = trak->GetHdlrAtom();
    const AP4_UI32 handler_type = hdlr ? hdlr->GetHandlerType() : 0;
    // The first entry decides whether the track is protected; then every
    // entry is, since the samples of all of them are encrypted.
    std::vector<AP4_OmaDcfTrackEncrypter::Entry> entries;
    for (AP4_SampleEntry* entry : sample_entries) {
        const AP4_UI32 format = entry ? ProtectedFormat(entry->GetType(), handler_type) : 0;
        if (format == 0) {
            if (entries.empty()) return nullptr;
            continue;
        }
        entries.push_back({entry, format});
    }

    AP4_DataBuffer textual_headers;
    m_PropertyMap.GetTextualHeaders(track_id, textual_headers);
    return AP4_OmaDcfTrackEncrypter::Create(m_CipherMode, *m_BlockCipherFactory, key, iv, std::move(entries),
                                            m_PropertyMap.GetProperty(track_id, "ContentId"),
                                            m_PropertyMap.GetProperty(track_id, "RightsIssuerUrl"),
                                            textual_headers.GetData(), textual_headers.GetDataSize());
}

// ---------------------------------------------------------------- track decrypter

AP4_OmaDcfTrackDecrypter::AP4_OmaDcfTrackDecrypter(AP4_OmaDcfSampleDecrypter* decrypter, std::vector<Entry> entries)
    : m_Decrypter(decrypter), m_Entries(std::move(entries))
{
}

AP4_Result AP4_OmaDcfTrackDecrypter::ProcessTrack()
{
    if (m_Entries.empty()) return AP4_ERROR_INVALID_STATE;
    for (const Entry& entry : m_Entries) {
        if (entry.sample_entry == nullptr) return AP4_ERROR_INVALID_STATE;
        // The format to restore was copied into the entry list by CreateTrackHandler, so the
        // 'sinf' box that held it can be deleted before the type is set.
        entry.sample_entry->DeleteChild(AP4_ATOM_TYPE_SINF);
        entry.sample_entry->SetType(entry.original_format);
    }
    return AP4_SUCCESS;
}

AP4_Size AP4_OmaDcfTrackDecrypter::GetProcessedSampleSize(AP4_Sample& sample)
{
    return m_Decrypter->GetDecryptedSampleSize(sample);
}

AP4_Result AP4_OmaDcfTrackDecrypter::ProcessSample(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out)
{
    // No counter is kept here, unlike on the encrypting side: the decrypter works from the sample
    // data alone.
    return m_Decrypter->DecryptSampleData(data_in, data_out);
}

// ---------------------------------------------------------------- decrypting processor

AP4_OmaDcfDecryptingProcessor::AP4_OmaDcfDecryptingProcessor(const AP4_ProtectionKeyMap* key_map,
                                                             AP4_BlockCipherFactory* block_cipher_factory)
    : m_BlockCipherFactory(block_cipher_factory ? block_cipher_factory : &AP4_DefaultBlockCipherFactory::Instance)
{
    // A null key_map is accepted and adds no keys; CreateTrackHandler returns null for a track
    // whose key it cannot find.
    if (key_map != nullptr) m_KeyMap.SetKeys(*key_map);
}

AP4_Result AP4_OmaDcfDecryptingProcessor::Initialize(AP4_AtomParent& top_level, AP4_ByteStream&, ProgressListener*)
{
    auto* ftyp = dynamic_cast<AP4_FtypAtom*>(top_level.GetChild(AP4_ATOM_TYPE_FTYP));
    // Unlike when encrypting, a file without 'ftyp' is left without one.
    if (ftyp == nullptr) return AP4_SUCCESS;
    std::vector<AP4_UI32> brands;
    const AP4_Array<AP4_UI32>& old_brands = ftyp->GetCompatibleBrands();
    for (AP4_Ordinal i = 0; i < old_brands.ItemCount(); ++i) {
        // The other brands keep their order, and every 'opf2' in the list is dropped. The copy has
        // to be finished before PutFileTypeFirst deletes the old box.
        if (old_brands[i] != kBrandOpf2) brands.push_back(old_brands[i]);
    }
    return PutFileTypeFirst(top_level, ftyp->GetMajorBrand(), ftyp->GetMinorVersion(), brands);
}

AP4_Processor::TrackHandler* AP4_OmaDcfDecryptingProcessor::CreateTrackHandler(AP4_TrakAtom* trak)
{
    const std::vector<AP4_SampleEntry*> sample_entries = SampleEntries(trak);
    AP4_TkhdAtom* tkhd = trak ? trak->GetTkhdAtom() : nullptr;
    if (sample_entries.empty() || tkhd == nullptr) return nullptr;
    OmaProtection first;
    if (!FindOmaProtection(sample_entries[0], first)) return nullptr;
    // Every entry protected as the first one is restored; the samples of
    // all of them go through one decrypter.
    std::vector<AP4_OmaDcfTrackDecrypter::Entry> entries;
    for (AP4_SampleEntry* entry : sample_entries) {
        OmaProtection protection;
        if (!FindOmaProtection(entry, protection)) continue;
        if (!protection.SameCipherAs(first)) return nullptr;
        entries.push_back({entry, protection.original_format});
        if (m_FirstEntryOnly) break;
    }
    const AP4_DataBuffer* key = m_KeyMap.GetKey(tkhd->GetTrackId());
    if (key == nullptr) return nullptr;
    AP4_OmaDcfSampleDecrypter* decrypter = nullptr;
    if (AP4_FAILED(AP4_OmaDcfSampleDecrypter::Create(
            first.ohdr->GetEncryptionMethod(), first.ohdr->GetPaddingScheme(), first.odaf->GetSelectiveEncryption(),
            first.odaf->GetKeyIndicatorLength(), first.odaf->GetIvLength(), key->GetData(), key->GetDataSize(),
            m_BlockCipherFactory, decrypter)) ||
        decrypter == nullptr) {
        return nullptr;
    }
    return new AP4_OmaDcfTrackDecrypter(decrypter, std::move(entries));
}
