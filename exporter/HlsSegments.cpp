// The segment loop of the HLS export (WriteMData's reading of the
// segments): the variant's segments in playback order into batches, each
// batch behind its initialization section when its segments are
// fragmented MP4, a new batch at each discontinuity tag and each new
// initialization section; segments without media (gaps, segments a live
// playlist lost) are counted and left to the time line as gaps; a live
// playlist is read until it ends. With an audio rendition of its own, each
// batch goes to the writer with the rendition's segments that cover its
// time.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ap4/core/Ap4Utils.h"
#include "exporter/AsyncCallbacks.h"
#include "exporter/EncyptedVideoExporter.h"
#include "sutura/SuturaResults.h"

using sutura::CComPtr;
using sutura::LOG_FAILURE;
using sutura::LOG_TRACE;
using sutura::LOG_WARNING;

namespace {

// An audio segment goes with the batch its middle falls in; one that starts
// at most kSectionSlackMs after a section's end still goes with the
// section's last batch.
const uint64_t kSectionSlackMs = 500;

}  // namespace

// One segmented stream of the engine, with what the engine tells of it
// besides its segments.
class CHlsSegmentFeed {
public:
    explicit CHlsSegmentFeed(ZDCorePlayer::ISegmentedStream* segments) : spSegments(segments)
    {
        // Our engine answers these; another leaves the export to find
        // discontinuities from the time stamps, and has no initialization
        // sections and no live playlists.
        static_cast<void>(segments->QueryInterface(ZDCorePlayer::IID_ISegmentTimeLine,
                                                   reinterpret_cast<void**>(spTimeLine.Receive())));
        static_cast<void>(segments->QueryInterface(ZDCorePlayer::IID_IMediaInitialization,
                                                   reinterpret_cast<void**>(spInit.Receive())));
    }

    uint32_t Count() { return spSegments->GetSegmentCount(); }
    bool Growing() { return spTimeLine && spTimeLine->IsGrowing(); }
    bool Discontinuity(uint32_t index) { return index > 0 && spTimeLine && spTimeLine->IsDiscontinuity(index); }
    int32_t InitSection(uint32_t index) { return spInit ? spInit->GetInitializationIndex(index) : -1; }
    uint64_t Units(uint32_t index) { return spSegments->GetSegmentUnits(index); }

    CComPtr<ZDCorePlayer::ISegmentedStream> spSegments;
    CComPtr<ZDCorePlayer::ISegmentTimeLine> spTimeLine;
    CComPtr<ZDCorePlayer::IMediaInitialization> spInit;

    // Where the reading is.
    uint32_t uiNext = 0;
    uint64_t ullNextStartMs = 0;  // of the playlist's media, where segment uiNext starts
    uint32_t uiSection = 0;       // discontinuity tags passed
    int32_t iBatchInit = -1;      // the initialization section of the batch being gathered
    uint32_t uiBatchSegments = 0;
    uint32_t uiLastIndex = 0;  // the last segment taken into a batch
    bool bDiscontinuityPending = false;  // a segment without media carried the tag
    bool bEnded = false;
    // A segment read and not yet taken into a batch.
    CComPtr<ZDCorePlayer::IByteStream> spHeld;
    bool bHeld = false;
};

HRESULT CEncyptedVideoExporter::_BeginSegment(CHlsSegmentFeed& feed, uint32_t index,
                                              ZDCommon::ICancellationTokenSource* pTokenSource, bool video,
                                              SegmentOutcome& outcome, CComPtr<ZDCorePlayer::IByteStream>& stream)
{
    outcome = kSegmentEnd;
    HRESULT hr = S_OK;
    typedef CComPtr<ReadSegmentAsByteStreamCallback> Ptr;
    Ptr spCallback = Ptr::Adopt(new (std::nothrow) ReadSegmentAsByteStreamCallback(feed.spSegments.Get(), &hr));
    if (!spCallback && SUCCEEDED(hr)) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) {
        SUTURA_LOG(m_logger, LOG_FAILURE,
                   L"ZDE_GENERIC_OUTOFMEMORY-> Create ReadSegmentAsByteStreamCallback failed: hr = 0x%.8X\r\n", hr);
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }
    hr = feed.spSegments->BeginReadSegmentAsByteStream(index, spCallback.Get(), pTokenSource->GetToken());
    if (FAILED(hr)) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ISegmentedStream::BeginReadSegmentAsByteStream failed: hr = 0x%.8X\r\n",
                   hr);
        return sutura::kErrorBeginReadSegment;
    }
    hr = spCallback->Wait(INFINITE);
    SUTURA_ASSERT(SUCCEEDED(hr) || hr == E_ABORT);
    // A wait that failed leaves the operation's outcome unknown.
    if (SUCCEEDED(hr)) hr = spCallback->GetResult();
    if (FAILED(hr)) {
        SUTURA_LOG(m_logger, LOG_FAILURE,
                   video ? L"ISegmentedStream: Read segment as byte stream failed: hr = %d, segment_index = %d\r\n"
                         : L"the audio rendition: reading its segment failed: hr = %d, segment_index = %d\r\n",
                   hr, static_cast<int32_t>(index));
        return hr;
    }
    if (hr == ZDCorePlayer::S_NO_MORE_SEGMENTS) return S_OK;
    if (hr == ZDCorePlayer::S_SEGMENT_GAP || hr == ZDCorePlayer::S_SEGMENT_LOST) {
        outcome = hr == ZDCorePlayer::S_SEGMENT_GAP ? kSegmentGap : kSegmentLost;
        return S_OK;
    }
    stream = spCallback->GetByteStream();
    SUTURA_ASSERT(stream);
    if (!stream) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ReadByteStream Error!!\r\n");
        return sutura::kErrorReadByteStream;
    }
    outcome = kSegmentMedia;
    return S_OK;
}

HRESULT CEncyptedVideoExporter::_AppendSegment(CHlsSegmentFeed& feed, uint32_t index, ZDCorePlayer::IByteStream* pStream,
                                               CM3U8ByteStream& into)
{
    // The first segment of a batch of fragmented MP4 comes behind its
    // initialization section.
    const int32_t section = feed.InitSection(index);
    if (feed.uiBatchSegments == 0 && section >= 0) {
        const uint32_t size = feed.spInit->GetInitializationSize(section);
        std::vector<uint8_t> bytes(size);
        if (size == 0 || FAILED(feed.spInit->CopyInitialization(section, bytes.data(), size)) ||
            into.Write(bytes.data(), size, nullptr) != static_cast<int32_t>(size)) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"the initialization section %d of segment %d cannot be had\r\n",
                       static_cast<int32_t>(section), static_cast<int32_t>(index));
            return sutura::kErrorReadByteStream;
        }
    }
    feed.iBatchInit = section;
    if (FAILED(_AppendByteStream(pStream, into))) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ReadByteStream Error!!\r\n");
        return sutura::kErrorReadByteStream;
    }
    ++feed.uiBatchSegments;
    feed.uiLastIndex = index;
    return S_OK;
}

void CEncyptedVideoExporter::_CountMissing(CHlsSegmentFeed& feed, uint32_t index, SegmentOutcome outcome, bool video)
{
    const uint64_t ms = feed.Units(index);
    SuturaExportSummary& summary = m_exportSummary;
    if (video) {
        if (outcome == kSegmentGap) {
            summary.gapMs = AP4_SaturatingAdd(summary.gapMs, ms);
            ++summary.gapSegments;
        } else {
            summary.lostMs = AP4_SaturatingAdd(summary.lostMs, ms);
            ++summary.lostSegments;
        }
    } else {
        uint64_t& total = outcome == kSegmentGap ? summary.audioGapMs : summary.audioLostMs;
        total = AP4_SaturatingAdd(total, ms);
    }
    SUTURA_LOG(m_logger, LOG_TRACE, L"%hs segment %d has no media (%hs): %I64u ms\r\n", video ? "video" : "audio",
               static_cast<int32_t>(index), outcome == kSegmentGap ? "a gap" : "lost from the live playlist",
               static_cast<unsigned long long>(ms));
    // The time stamps after it move on by what is missing.
    if (video) m_pHlsFileByteStream->AllowGap(CHLSTimeLine::kVideo, ms);
    if (!video || !m_pHlsFileByteStream->UsesSeparateAudio()) m_pHlsFileByteStream->AllowGap(CHLSTimeLine::kAudio, ms);
    if (feed.Discontinuity(index)) feed.bDiscontinuityPending = true;
}

HRESULT CEncyptedVideoExporter::_GatherAudio(CHlsSegmentFeed& audio, uint32_t videoSection, uint64_t videoEndMs,
                                             bool sectionEnd, ZDCommon::ICancellationTokenSource* pTokenSource)
{
    // The rendition's segments whose middle comes before the batch's end
    // (or, at the end of a section, all of it that starts before the
    // section's end, give or take), and no later section's: the audio keeps
    // up with the video within half a segment.
    while (!audio.bEnded) {
        const uint32_t index = audio.uiNext;
        const uint64_t start = audio.ullNextStartMs;
        const uint64_t middle = AP4_SaturatingAdd(start, audio.Units(index) / 2);
        const bool covered = middle < videoEndMs || (sectionEnd && start < videoEndMs + kSectionSlackMs);
        if (!covered) break;
        if (!audio.bHeld) {
            if (!audio.Growing() && index >= audio.Count()) {
                audio.bEnded = true;
                break;
            }
            SegmentOutcome outcome = kSegmentEnd;
            const HRESULT hr = _BeginSegment(audio, index, pTokenSource, false, outcome, audio.spHeld);
            if (FAILED(hr)) return hr;
            if (outcome == kSegmentEnd) {
                audio.bEnded = true;
                break;
            }
            if (outcome != kSegmentMedia) {
                _CountMissing(audio, index, outcome, false);
                audio.ullNextStartMs = AP4_SaturatingAdd(start, audio.Units(index));
                ++audio.uiNext;
                continue;
            }
            audio.bHeld = true;
        }
        // A later section's segment waits for the video to get there.
        const uint32_t section = audio.uiSection + ((audio.Discontinuity(index) || audio.bDiscontinuityPending) ? 1 : 0);
        if (section > videoSection) break;
        // A new initialization section starts a batch of its own.
        if (audio.uiBatchSegments > 0 && audio.InitSection(index) != audio.iBatchInit) break;
        const HRESULT hr = _AppendSegment(audio, index, audio.spHeld.Get(), *m_audioByteStream);
        if (FAILED(hr)) return hr;
        audio.spHeld.Reset();
        audio.bHeld = false;
        audio.uiSection = section;
        audio.bDiscontinuityPending = false;
        audio.ullNextStartMs = AP4_SaturatingAdd(start, audio.Units(index));
        ++audio.uiNext;
    }
    return S_OK;
}

HRESULT CEncyptedVideoExporter::_DecodeBatch(CHlsSegmentFeed& video, CHlsSegmentFeed* audio, bool sectionEnd,
                                             ZDCommon::ICancellationTokenSource* pTokenSource)
{
    IWeftByteStream* pAudio = nullptr;
    if (audio != nullptr) {
        const HRESULT hr = _GatherAudio(*audio, video.uiSection, video.ullNextStartMs, sectionEnd, pTokenSource);
        if (FAILED(hr)) return hr;
        if (audio->uiBatchSegments > 0) pAudio = m_audioByteStream.get();
    }
    if (video.uiBatchSegments == 0 && pAudio == nullptr) return S_OK;
    if (m_pHlsFileByteStream->DecodeM3U8ByteStream(m_m3u8ByteStream.get(), pAudio) != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE,
                   L"DecodeM3U8ByteStream Error!! segmentindex = %d, stream_size = %d, "
                   L"decoded_stream_size = %d\r\n",
                   static_cast<int32_t>(video.uiLastIndex), static_cast<int32_t>(m_ullLastSegmentLength),
                   static_cast<int32_t>(m_m3u8ByteStream->GetSize()));
        return m_pHlsFileByteStream->LacksVideo() ? sutura::kErrorTrackMissing : sutura::kErrorDecodeBatch;
    }
    // The next batch starts empty, in the storage of this one.
    m_m3u8ByteStream->Empty();
    video.uiBatchSegments = 0;
    if (audio != nullptr) {
        m_audioByteStream->Empty();
        audio->uiBatchSegments = 0;
    }
    return S_OK;
}

HRESULT CEncyptedVideoExporter::_ReadSegments(ZDCorePlayer::IRealySourceStream* pRealySourceStream,
                                              ZDCommon::ICancellationTokenSource* pTokenSource)
{
    const int32_t sourceType = pRealySourceStream->GetSourceType();
    if (sourceType == ZDCorePlayer::kSourceByteStream) {
        // A single byte stream: nothing this export can read.
        SUTURA_ASSERT(false);
        SUTURA_LOG(m_logger, LOG_FAILURE, L"Source stream type %d (a single byte stream) is not supported\r\n",
                   sourceType);
        return sutura::kErrorSourceNotSegmented;
    }
    if (sourceType != ZDCorePlayer::kSourceSegmented) {
        SUTURA_ASSERT(false);
        SUTURA_LOG(m_logger, LOG_FAILURE, L"Unknown source stream type: %d\r\n", sourceType);
        return E_UNEXPECTED;
    }

    CComPtr<ZDCorePlayer::ISegmentedStream> spSegmentedStream;
    const HRESULT hr2 = pRealySourceStream->GetStreamInterface(ZDCorePlayer::IID_ISegmentedStream,
                                                               reinterpret_cast<void**>(spSegmentedStream.Receive()));
    SUTURA_ASSERT(SUCCEEDED(hr2) && spSegmentedStream);
    if (FAILED(hr2) || !spSegmentedStream) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"SUCCEEDED(hr2) && spSegmentedStream != NULL\r\n");
        return FAILED(hr2) ? hr2 : E_NOINTERFACE;
    }
    CHlsSegmentFeed video(spSegmentedStream.Get());

    // The audio: where the writer takes it from, and the rendition's
    // segments when it has one of its own.
    CComPtr<ZDCorePlayer::IVariantAudio> spAudio;
    static_cast<void>(spSegmentedStream->QueryInterface(ZDCorePlayer::IID_IVariantAudio,
                                                        reinterpret_cast<void**>(spAudio.Receive())));
    const bool audioWanted = !spAudio || spAudio->IsAudioWanted();
    std::unique_ptr<CHlsSegmentFeed> audio;
    CComPtr<ZDCorePlayer::ISegmentedStream> spRendition;
    if (spAudio && audioWanted && spAudio->GetRenditionStream(spRendition.Receive()) == S_OK && spRendition) {
        audio.reset(new (std::nothrow) CHlsSegmentFeed(spRendition.Get()));
        m_audioByteStream.reset(new (std::nothrow) CM3U8ByteStream(m_logger));
        if (!audio || !m_audioByteStream) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY-> the audio batch cannot be made\r\n");
            return sutura::ZDE_GENERIC_OUTOFMEMORY;
        }
    }
    m_pHlsFileByteStream->SetAudioChoice(!audioWanted ? AP4_HLSFileByteStream::kAudioNone
                                         : spAudio && spAudio->IsRenditionChosen()
                                             ? AP4_HLSFileByteStream::kAudioSeparateFirst
                                             : AP4_HLSFileByteStream::kAudioMuxedFirst);

    m_exportSummary.playlistMs = spSegmentedStream->GetTotalUnits();
    m_exportSummary.targetDurationMs = video.spTimeLine ? video.spTimeLine->GetTargetUnits() : 0;
    m_exportSummary.live = video.Growing() ? 1 : 0;
    uint64_t progressDone = 0;
    bool decodedOne = false;
    SUTURA_LOG(m_logger, LOG_TRACE, L"total segment_count =   %d\r\n", static_cast<int32_t>(video.Count()));
    for (uint32_t index = 0;; ++index) {
        if (!video.Growing() && index >= video.Count()) break;
        SUTURA_LOG(m_logger, LOG_TRACE, L"start segment index =   %d\r\n", static_cast<int32_t>(index));
        SegmentOutcome outcome = kSegmentEnd;
        CComPtr<ZDCorePlayer::IByteStream> spByteStream;
        HRESULT hr = _BeginSegment(video, index, pTokenSource, true, outcome, spByteStream);
        if (FAILED(hr)) return hr;
        if (outcome == kSegmentEnd) break;
        const uint64_t units = video.Units(index);
        // A segment after a discontinuity tag starts a batch of its own,
        // and the writer knows that batch starts a section; so does one
        // behind a new initialization section.
        const bool media = outcome == kSegmentMedia;
        const bool tagged = media && (video.Discontinuity(index) || video.bDiscontinuityPending);
        const bool newInit = media && video.uiBatchSegments > 0 && video.InitSection(index) != video.iBatchInit;
        if (video.uiBatchSegments > 0 && (tagged || newInit)) {
            hr = _DecodeBatch(video, audio.get(), tagged, pTokenSource);
            if (FAILED(hr)) return hr;
            decodedOne = true;
        }
        if (media) {
            if (tagged && index > 0) {
                m_pHlsFileByteStream->StartSection();
                ++video.uiSection;
            }
            video.bDiscontinuityPending = false;
            hr = _AppendSegment(video, index, spByteStream.Get(), *m_m3u8ByteStream);
            if (FAILED(hr)) return hr;
            m_ullLastSegmentLength = spByteStream->GetLength();
            spByteStream.Reset();
            video.ullNextStartMs = AP4_SaturatingAdd(video.ullNextStartMs, units);
            // The rendition's segments are read as the video's time goes
            // on, so that both are fetched ahead alike.
            if (audio) {
                hr = _GatherAudio(*audio, video.uiSection, video.ullNextStartMs, false, pTokenSource);
                if (FAILED(hr)) return hr;
            }
            if (m_m3u8ByteStream->IsFull()) {
                // The last batch takes the rest of the rendition.
                const bool last = !video.Growing() && index + 1 >= video.Count();
                hr = _DecodeBatch(video, audio.get(), last, pTokenSource);
                if (FAILED(hr)) return hr;
                decodedOne = true;
            }
        } else {
            _CountMissing(video, index, outcome, true);
            video.ullNextStartMs = AP4_SaturatingAdd(video.ullNextStartMs, units);
        }
        if (decodedOne && audio && !m_pHlsFileByteStream->UsesSeparateAudio()) {
            // The variant's own audio is taken: the rendition is not read on.
            SUTURA_LOG(m_logger, LOG_TRACE, L"the variant's segments carry audio: the audio rendition is not used\r\n");
            audio.reset();
            spRendition.Reset();
            m_audioByteStream.reset();
        }
        if (decodedOne && !_CheckAudio(spAudio.Get(), false)) return sutura::kErrorTrackMissing;
        progressDone = AP4_SaturatingAdd(progressDone, units);
        ReportProgress(progressDone, spSegmentedStream->GetTotalUnits());
    }
    // The last batch; or, when the video's last batch was decoded before
    // its playlist was known to end, what is left of the rendition.
    if (video.uiBatchSegments > 0 || (audio && decodedOne && !audio->bEnded)) {
        const HRESULT hr = _DecodeBatch(video, audio.get(), true, pTokenSource);
        if (FAILED(hr)) return hr;
        decodedOne = true;
    }
    m_exportSummary.playlistMs = spSegmentedStream->GetTotalUnits();
    m_exportSummary.separateAudio = m_pHlsFileByteStream->UsesSeparateAudio() ? 1 : 0;
    if (decodedOne && !_CheckAudio(spAudio.Get(), true)) return sutura::kErrorTrackMissing;
    return S_OK;
}

bool CEncyptedVideoExporter::_CheckAudio(ZDCorePlayer::IVariantAudio* pAudio, bool atEnd)
{
    if (pAudio == nullptr || !pAudio->IsAudioDeclared() || !pAudio->IsAudioWanted()) return true;
    // The first batch with video shows whether the segments have an audio
    // stream; the end whether it had any packets.
    if (atEnd ? m_pHlsFileByteStream->HasAudio() : m_pHlsFileByteStream->FoundAudio()) return true;
    char declared[256] = {};
    static_cast<void>(pAudio->DescribeAudio(declared, sizeof(declared)));
    SUTURA_LOG(m_logger, LOG_FAILURE, L"the stream has no audio, though its playlist declares it (%hs)\r\n",
               declared);
    return false;
}
