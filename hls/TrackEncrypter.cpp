/*
 * Wraps an OMA DCF track encrypter with a key map and a starting block counter. The keys are set
 * first, then the encrypter is created from them, samples are passed through it, and the track's
 * sample entries are converted with the same encrypter. The counter lives in the encrypter once
 * there is one, and the member here only holds the value last set.
 */
#include "hls/TrackEncrypter.h"

#include <vector>

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"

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
    m_pEncrypter.reset();
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_TrackEncrypter::~AP4_TrackEncrypter \r\n");
    m_logger = sutura::CLoggerRef();
}

void AP4_TrackEncrypter::SetKeyMap(const AP4_ProtectionKeyMap& keyMap)
{
    // The counter restarts, but an existing encrypter is not rebuilt; the key is looked up in
    // CreateSampleEncrypter.
    SetBlockCounter(0);
    // The copy is complete before the old map is released, so keyMap may even be the map held
    // here.
    std::unique_ptr<AP4_ProtectionKeyMap> copy(new AP4_ProtectionKeyMap());
    copy->SetKeys(keyMap);
    m_pKeyMap = std::move(copy);
}

void AP4_TrackEncrypter::SetBlockCounter(AP4_UI64 counter)
{
    m_ui64BlockCounter = counter;
    if (m_pEncrypter) m_pEncrypter->SetCounter(counter);
}

AP4_Result AP4_TrackEncrypter::CreateSampleEncrypter()
{
    const AP4_DataBuffer* key = nullptr;
    const AP4_DataBuffer* iv = nullptr;
    m_pKeyMap->GetKeyAndIv(kKeyTrackId, key, iv);  // no entry: both null, the factory refuses

    // A mode other than kCipherModeCbc selects CTR.
    const AP4_OmaDcfCipherMode mode =
        m_ui32CipherMode == kCipherModeCbc ? AP4_OMA_DCF_CIPHER_MODE_CBC : AP4_OMA_DCF_CIPHER_MODE_CTR;
    AP4_Result result = AP4_SUCCESS;
    m_pEncrypter.reset(AP4_OmaDcfTrackEncrypter::Create(mode, *m_pCipherFactory, key, iv, {}, nullptr, nullptr,
                                                        nullptr, 0, &result));
    SUTURA_ASSERT(SUCCEEDED(result));
    // Starts from the value last set, not from where an earlier encrypter had got to, since
    // ProcessSample does not update the member.
    if (m_pEncrypter) m_pEncrypter->SetCounter(m_ui64BlockCounter);
    return result;
}

AP4_Result AP4_TrackEncrypter::ProcessTrack(AP4_TrakAtom* trak)
{
    // The cast also gives null when the path is missing or leads to another kind of atom.
    AP4_StsdAtom* stsd =
        trak != nullptr ? dynamic_cast<AP4_StsdAtom*>(trak->FindChild("mdia/minf/stbl/stsd")) : nullptr;
    SUTURA_ASSERT(stsd != NULL);
    if (stsd == nullptr) return AP4_ERROR_INVALID_FORMAT;

    // Every entry is checked before any is changed, so a bad track is left
    // as it was.
    const AP4_Cardinal count = stsd->GetSampleDescriptionCount();
    std::vector<AP4_OmaDcfTrackEncrypter::Entry> entries;
    for (AP4_Ordinal i = 0; i < count; ++i) {
        AP4_SampleEntry* entry = stsd->GetSampleEntry(i);
        SUTURA_ASSERT(entry != NULL);
        if (entry == nullptr) return AP4_ERROR_INVALID_FORMAT;
        entries.push_back({entry, AP4_ATOM_TYPE_ENCV});
    }
    // Tested after the entries, so a malformed track reports its format error even without an
    // encrypter.
    if (!m_pEncrypter) return AP4_ERROR_INVALID_STATE;
    // Size changes of the entries travel up through this link.
    for (const AP4_OmaDcfTrackEncrypter::Entry& entry : entries) entry.sample_entry->SetParent(stsd);
    if (entries.empty()) return AP4_SUCCESS;
    // The list is moved away here, so the parent links and the empty test have to come first.
    m_pEncrypter->SetEntries(std::move(entries));
    return m_pEncrypter->ProcessTrack();
}

AP4_Result AP4_TrackEncrypter::ProcessSample(AP4_DataBuffer& in, AP4_DataBuffer& out)
{
    if (!m_pEncrypter) return AP4_ERROR_INVALID_STATE;
    return m_pEncrypter->ProcessSample(in, out);
}
