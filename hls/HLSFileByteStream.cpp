#include "hls/HLSFileByteStream.h"

#include <algorithm>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include "ap4/file/Ap4Movie.h"
#include "avglue/AvHolders.h"
#include "avglue/AvLog.h"
#include "hls/HLSDemuxSession.h"
#include "hls/HLSTimeLinePackets.h"

namespace {

// What the demuxer may probe and look back over while it opens a batch.
const int64_t kOpenProbeBytes = 1024 * 1024;

const AP4_UI32 kAvcFileType[] = {36, AP4_ATOM_TYPE('f', 't', 'y', 'p'), AP4_ATOM_TYPE('i', 's', 'o', 'm'), 0x00000200,
                                 AP4_ATOM_TYPE('i', 's', 'o', 'm'), AP4_ATOM_TYPE('i', 's', 'o', '2'),
                                 AP4_ATOM_TYPE('a', 'v', 'c', '1'), AP4_ATOM_TYPE('m', 'p', '4', '1'),
                                 AP4_ATOM_TYPE('o', 'p', 'f', '2')};
const AP4_UI32 kHevcFileType[] = {32, AP4_ATOM_TYPE('f', 't', 'y', 'p'), AP4_ATOM_TYPE('i', 's', 'o', '4'), 0x00000001,
                                  AP4_ATOM_TYPE('i', 's', 'o', '4'), AP4_ATOM_TYPE('h', 'v', 'c', '1'),
                                  AP4_ATOM_TYPE('m', 'p', '4', '2'), AP4_ATOM_TYPE('o', 'p', 'f', '2')};

}  // namespace

// What one batch builds up besides its chunks: the demultiplexing of its
// inputs, the packets waiting for the time line, and whether it is kept.
class AP4_HLSFileByteStream::CBatch {
public:
    CBatch(CHLSTimeLine& timeLine, const sutura::CLoggerRef& logger) : session(logger), packets(timeLine, logger) {}

    CHLSDemuxSession session;
    CHLSTimeLinePackets packets;
    // Nothing can make the batch be demultiplexed again: its video may go
    // to the file as it comes.
    bool bKept = false;
    // The batch stream, when it can let go of what has been read.
    IHLSReleasableStream* pReleasable = nullptr;
};

AP4_HLSFileByteStream::AP4_HLSFileByteStream(const sutura::CLoggerRef& logger)
    : m_logger(logger), m_mediaData(logger), m_assembly(logger), m_movie(logger)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::AP4_HLSFileByteStream start\r\n");
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::AP4_HLSFileByteStream end\r\n");
}

AP4_HLSFileByteStream::~AP4_HLSFileByteStream()
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::~AP4_HLSFileByteStream start\r\n");
    m_mediaData.Shut();
    m_assembly.SetVideoForm(m_bHevc, nullptr);
    delete m_pTrackEncrypter;
    m_movie.DropTables();
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::~AP4_HLSFileByteStream end\r\n");
    m_logger = sutura::CLoggerRef();
}

void AP4_HLSFileByteStream::AddReference()
{
    ++m_uiReferenceCount;
}

void AP4_HLSFileByteStream::Release()
{
    if (m_uiReferenceCount == 0) return;
    if (--m_uiReferenceCount == 0) {
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->reference count is zero\n");
        delete this;
    }
}

int AP4_HLSFileByteStream::CreateExportFile(const wchar_t* path)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::CreateExportFile \r\n");
    return m_mediaData.Create(path);
}

int AP4_HLSFileByteStream::PrepareForEncrypting(std::vector<AP4_UI08> key)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::PrepareForEncrypting \r\n");
    m_bEncrypt = false;
    if (key.empty()) {
        // Nothing to encrypt with: the video is written in the clear.
        SUTURA_LOG(m_logger, sutura::LOG_WARNING, L"no key is set: the video is written in the clear.\r\n");
        return 0;
    }
    AP4_ProtectionKeyMap keyMap;
    AP4_Result result = keyMap.SetKey(AP4_TrackEncrypter::kKeyTrackId, key.data(), static_cast<AP4_Size>(key.size()),
                                      nullptr, 0);
    std::fill(key.begin(), key.end(), 0);
    if (AP4_FAILED(result)) return result;

    m_assembly.SetVideoForm(m_bHevc, nullptr);
    delete m_pTrackEncrypter;
    m_pTrackEncrypter = new (std::nothrow) AP4_TrackEncrypter(AP4_TrackEncrypter::kCipherModeCtr, nullptr, m_logger);
    if (m_pTrackEncrypter == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY-> m_pTrackEncrypter = new FAILED.\r\n");
        return kResultOutOfMemory;
    }
    m_pTrackEncrypter->SetKeyMap(keyMap);
    result = m_pTrackEncrypter->CreateSampleEncrypter();
    m_bEncrypt = AP4_SUCCEEDED(result);
    return result;
}

int AP4_HLSFileByteStream::WriteFtyp()
{
    return m_mediaData.WriteFileType(m_bHevc ? kHevcFileType : kAvcFileType);
}

int AP4_HLSFileByteStream::WriteMDataHead()
{
    return m_mediaData.WriteMediaDataHeader();
}

int AP4_HLSFileByteStream::DecodeM3U8ByteStream(IWeftByteStream* pStream)
{
    return DecodeM3U8ByteStream(pStream, nullptr);
}

int AP4_HLSFileByteStream::DecodeM3U8ByteStream(IWeftByteStream* pStream, IWeftByteStream* pAudioStream)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::DecodeM3U8ByteStream \r\n");
    const sutura::CAvLogScope avLog(m_logger);  // the demuxer's own messages into the log
    if (pStream == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"IByteStream * pStream is NULL.\r\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    if (!m_mediaData.IsOpen() || !m_movie.HasTables()) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the export file is not open.\r\n");
        return kResultWrite;
    }
    m_assembly.SetVideoForm(m_bHevc, m_bEncrypt ? m_pTrackEncrypter : nullptr);
    m_movie.SetVideoEncrypted(m_bEncrypt);

    // A batch started from what earlier batches were found to hold is
    // checked before anything of it is kept: one whose streams turn out to
    // have changed is demultiplexed again, from its start, with its own
    // analysis.
    const HLSTimeLineState saved = *this;
    const AP4_UI64 blockCounter = m_pTrackEncrypter != nullptr ? m_pTrackEncrypter->GetBlockCounter() : 0;
    int ret = _DecodeBatch(pStream, pAudioStream, true);
    if (ret == kBatchAgain) {
        SUTURA_LOG(m_logger, sutura::LOG_WARNING,
                   L"DecodeM3U8ByteStream--> the streams changed: the batch is analysed afresh\r\n");
        static_cast<HLSTimeLineState&>(*this) = saved;
        if (m_pTrackEncrypter != nullptr) m_pTrackEncrypter->SetBlockCounter(blockCounter);
        if (pStream->Seek(0) != 0 || (pAudioStream != nullptr && pAudioStream->Seek(0) != 0)) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the batch cannot be read again\r\n");
            return kResultWrite;
        }
        ret = _DecodeBatch(pStream, pAudioStream, false);
    }
    // The batch is written once its bytes are: a write that failed fails
    // it. Then it goes on to the disk while the next one is demultiplexed.
    const int written = m_mediaData.Drain();
    if (ret == 0) ret = written;
    if (ret == 0) m_mediaData.BatchWritten();
    return ret;
}

int AP4_HLSFileByteStream::_StartFile(const CBatch& batch)
{
    if (m_bHeaderWritten) return 0;
    const AVStream* video = batch.session.GetVideoStream();
    if (video == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"the stream has no video: its first segments hold no video stream\r\n");
        m_bLacksVideo = true;
        return kResultWrite;
    }
    m_bHevc = video->codecpar->codec_id == AV_CODEC_ID_HEVC;
    m_assembly.SetVideoForm(m_bHevc, m_bEncrypt ? m_pTrackEncrypter : nullptr);
    m_bHeaderWritten = true;
    int ret = WriteFtyp();
    if (ret == 0) ret = WriteMDataHead();
    SUTURA_ASSERT(ret == 0);
    return ret;
}

int AP4_HLSFileByteStream::_DecodeBatch(IWeftByteStream* pStream, IWeftByteStream* pAudioStream, bool mayPreset)
{
    std::unique_ptr<CBatch> batch(new (std::nothrow) CBatch(m_timeLine, m_logger));
    if (!batch) return kResultOutOfMemory;
    CHLSDemuxSession& session = batch->session;
    // Open the inputs. A batch of the separate audio alone (what is left of
    // it after the video's last batch) has no segments of its own.
    int ret = 0;
    const bool audioAlone = pStream->GetSize() == 0 && pAudioStream != nullptr && m_bHeaderWritten;
    if (audioAlone) {
        _KeepBatch(*batch);
    } else {
        // FFmpeg's analysis decodes the first frames of every stream to
        // learn what the first batch has already told. A batch with the
        // same streams is given that instead; the packets come out the
        // same. Only a batch that cannot need a chunk written out before
        // its end: it is checked before anything of it is written.
        const bool presets = mayPreset && pStream->GetSize() <= kMaxChunkData / 4;
        ret = session.OpenSegments(pStream, kOpenProbeBytes, presets ? m_pStreamFacts.get() : nullptr);
        if (ret != 0) return ret;
        batch->pReleasable = dynamic_cast<IHLSReleasableStream*>(pStream);
        if (!session.IsPreset()) {
            // Analysed: the batch is demultiplexed this once.
            _KeepBatch(*batch);
            ret = session.AnalyseSegments();
            if (ret != 0) return ret;
        }
    }
    // The separate audio, unless the segments' own is taken.
    if (pAudioStream != nullptr && m_eAudioChoice != kAudioNone && m_eAudioSource != kHLSSourceMuxed &&
        m_eAudioSource != kHLSSourceNone) {
        ret = session.OpenSeparateAudio(pAudioStream, kOpenProbeBytes);
        if (ret != 0) return ret;
    }

    // The video of a batch takes about as many bytes as the batch.
    const uint64_t expected =
        std::min<uint64_t>(pStream->GetSize() + pStream->GetSize() / 8, 2 * static_cast<uint64_t>(m_uiVideoSpillBytes));
    ret = m_assembly.BeginBatch(session.IsPreset(), expected);
    if (ret != 0) return ret;

    // The streams, and the file header with the first video.
    session.ChooseStreams(static_cast<HLSAudioChoice>(m_eAudioChoice), m_eAudioSource);
    if (!session.IsPreset() && session.SegmentsAreTransportStream()) {
        if (!m_pStreamFacts) m_pStreamFacts.reset(new (std::nothrow) CHLSStreamFacts());
        if (m_pStreamFacts) session.RecordFacts(*m_pStreamFacts);
    }
    ret = session.CheckCodecs(m_bHeaderWritten, m_bHevc);
    if (ret == 0) ret = _StartFile(*batch);
    if (ret != 0) return ret;
    ret = session.Start(m_timeLine);
    if (ret != 0) return ret;

    // The packets of the inputs, in the order of their time (the one input's
    // in its own order).
    CHLSTimeLine::Track track = CHLSTimeLine::kVideo;
    AVPacket* pkt = nullptr;
    while (session.Next(m_timeLine, track, pkt) == 0) {
        ret = _OfferPacket(*batch, track, pkt);
        if (ret != 0) return ret;
    }
    // The batch's end ends every wait for a section's tracks.
    m_timeLine.Settle();
    ret = _ReleaseHeldPackets(*batch);
    if (ret != 0) return ret;

    if (session.IsPreset() && !batch->bKept && _DescriptionsChanged(*batch)) return kBatchAgain;
    return _FlushChunks();
}

bool AP4_HLSFileByteStream::_DescriptionsChanged(const CBatch& batch) const
{
    for (const CHLSTimeLine::Track track : {CHLSTimeLine::kAudio, CHLSTimeLine::kVideo}) {
        // Separate audio was analysed: not started from earlier facts.
        if (track == CHLSTimeLine::kAudio && batch.session.IsAudioSeparate()) continue;
        const AP4_SampleDescription* description = m_assembly.GetTrack(track).pDescription.get();
        if (description != nullptr && m_movie.IsNewDescription(track, *description)) return true;
    }
    return false;
}

int AP4_HLSFileByteStream::_OfferPacket(CBatch& batch, CHLSTimeLine::Track track, AVPacket* pkt)
{
    const AVRational base =
        track == CHLSTimeLine::kVideo ? batch.session.GetVideoTimeBase() : batch.session.GetAudioTimeBase();
    bool placeable = false;
    CHLSTimeLine::Entry entry;
    int ret = batch.packets.Offer(track, pkt, base, placeable, entry);
    if (ret != 0 || !placeable) return ret;
    // What was held for the section comes first.
    ret = _ReleaseHeldPackets(batch);
    if (ret != 0) return ret;
    return _AddPacket(batch, track, pkt, entry);
}

int AP4_HLSFileByteStream::_ReleaseHeldPackets(CBatch& batch)
{
    CHLSTimeLinePackets::Ready held;
    while (batch.packets.TakeReady(held)) {
        const int ret = _AddPacket(batch, held.track, held.packet.get(), held.entry);
        if (ret != 0) return ret;
    }
    return 0;
}

int AP4_HLSFileByteStream::_AddPacket(CBatch& batch, CHLSTimeLine::Track track, AVPacket* pkt,
                                      const CHLSTimeLine::Entry& entry)
{
    return track == CHLSTimeLine::kVideo ? _AddVideoPacket(batch, pkt, entry) : _AddAudioPacket(batch, pkt, entry);
}

int AP4_HLSFileByteStream::_AddAudioPacket(CBatch& batch, AVPacket* pkt, const CHLSTimeLine::Entry& entry)
{
    SUTURA_ASSERT(pkt->size > 0);
    // A chunk that would outgrow what memory may gather, or the media data
    // box its video has begun in, is written first.
    const AP4_UI64 size = static_cast<AP4_UI64>(pkt->size);
    if (m_assembly.GetTrack(CHLSTimeLine::kAudio).data.GetDataSize() + size > kMaxChunkData ||
        (m_assembly.GetVideoWritten() > 0 && !_FitsMediaDataBox(size))) {
        const int ret = _FlushChunks();
        if (ret != 0) return ret;
    }
    const bool first = m_assembly.GetTrack(CHLSTimeLine::kAudio).bFirstPacket;
    CHLSTimeLine::Stamps placed;
    if (m_timeLine.Place(CHLSTimeLine::kAudio, entry, first, placed) != CHLSTimeLine::kPlaced) return 0;
    pkt->dts = placed.dts;
    pkt->pts = placed.pts;
    pkt->duration = placed.duration;
    const AVStream* stream = batch.session.GetAudioStream();
    if (first) m_uiAudioTimeScale = static_cast<AP4_UI32>(batch.session.GetAudioTimeBase().den);
    return m_assembly.AddAudio(pkt, *stream->codecpar, batch.session.GetAudioConfig(), m_uiAudioBitRate);
}

int AP4_HLSFileByteStream::_AddVideoPacket(CBatch& batch, AVPacket* pkt, const CHLSTimeLine::Entry& entry)
{
    SUTURA_ASSERT(pkt->size > 0);
    const AVStream* stream = batch.session.GetVideoStream();
    HLSBatchTrack& track = m_assembly.GetTrack(CHLSTimeLine::kVideo);
    CHLSTimeLine::Stamps placed;
    if (m_timeLine.Place(CHLSTimeLine::kVideo, entry, track.bFirstPacket, placed) != CHLSTimeLine::kPlaced) return 0;
    pkt->dts = placed.dts;
    pkt->pts = placed.pts;
    pkt->duration = placed.duration;
    if (track.bFirstPacket) {
        if (m_uiVideoTimeScale == 0) m_uiVideoTimeScale = static_cast<AP4_UI32>(batch.session.GetVideoTimeBase().den);
        if (m_uiVideoWidth == 0 || m_uiVideoHeight == 0) {
            m_uiVideoWidth = static_cast<AP4_UI32>(stream->codecpar->width);
            m_uiVideoHeight = static_cast<AP4_UI32>(stream->codecpar->height);
        }
    }
    AP4_UI64 room = 0;
    int ret = m_assembly.PrepareVideo(pkt, *stream->codecpar, m_movie.GetLastDescription(CHLSTimeLine::kVideo),
                                      m_movie.IsVideoInBand(), room);
    if (ret != 0) return ret;
    // (The chunk's bytes are those gathered and those already written.)
    const AP4_UI64 chunkBytes = track.pChunk->uiDataSize;
    if ((chunkBytes > 0 && chunkBytes + room > kMaxChunkData) ||
        (m_assembly.GetVideoWritten() > 0 && !_FitsMediaDataBox(room))) {
        ret = _FlushChunks();
        if (ret != 0) return ret;
    }
    ret = m_assembly.AddVideo(pkt, room);
    if (ret != 0) return ret;
    return _SpillVideo(batch);
}

bool AP4_HLSFileByteStream::_FitsMediaDataBox(AP4_UI64 room)
{
    return m_mediaData.Fits(m_assembly.GetTrack(CHLSTimeLine::kAudio).data.GetDataSize() +
                            m_assembly.GetTrack(CHLSTimeLine::kVideo).data.GetDataSize() + room);
}

int AP4_HLSFileByteStream::_FlushChunks()
{
    const bool videoBegun = m_assembly.GetVideoWritten() > 0;
    CHLSTimeLine::Track order[2] = {CHLSTimeLine::kAudio, CHLSTimeLine::kVideo};
    if (videoBegun) std::swap(order[0], order[1]);
    AP4_UI64 samples = 0;
    AP4_UI64 bytes = 0;
    for (CHLSTimeLine::Track track : order) {
        samples += m_assembly.GetTrack(track).pChunk->uiSampleCount;
        bytes += m_assembly.GetTrack(track).data.GetDataSize();
    }
    if (bytes == 0 && samples == 0) return 0;

    // (Video that has begun in a box was kept within what the box takes.)
    if (!videoBegun && m_mediaData.BoxHasData() && !_FitsMediaDataBox(0)) {
        const int ret = m_mediaData.StartNextBox();
        if (ret != 0) return ret;
    }
    for (CHLSTimeLine::Track track : order) {
        HLSBatchTrack& chunk = m_assembly.GetTrack(track);
        if (chunk.pChunk->uiSampleCount == 0) continue;
        const bool begun = track == CHLSTimeLine::kVideo && videoBegun;
        if (!begun) chunk.pChunk->ullOffset = m_mediaData.GetPosition();
        int ret = m_mediaData.Queue(chunk.data);
        if (ret != 0) return ret;
        ret = m_movie.AddChunk(track, std::move(chunk.pChunk), chunk.pDescription.get());
        if (ret != 0) return ret;
        if (!chunk.NewChunk()) return kResultOutOfMemory;
    }
    m_assembly.SetVideoWritten(0);
    return 0;
}

void AP4_HLSFileByteStream::_KeepBatch(CBatch& batch)
{
    batch.bKept = true;
    if (batch.pReleasable != nullptr) batch.pReleasable->ReleaseReadBytes();
}

int AP4_HLSFileByteStream::_SpillVideo(CBatch& batch)
{
    HLSBatchTrack& track = m_assembly.GetTrack(CHLSTimeLine::kVideo);
    if (track.data.GetDataSize() < m_uiVideoSpillBytes) return 0;
    if (!batch.bKept) {
        // A batch started from the earlier batches' facts is checked
        // first; until every track of its segments has its description,
        // its video is gathered. (A separate audio input is analysed.)
        const bool ownAudio = batch.session.GetAudioStream() != nullptr && !batch.session.IsAudioSeparate();
        if (!track.pDescription || (ownAudio && !m_assembly.GetTrack(CHLSTimeLine::kAudio).pDescription)) return 0;
        if (_DescriptionsChanged(batch)) return kBatchAgain;
        _KeepBatch(batch);
    }
    if (m_assembly.GetVideoWritten() == 0) {
        // The chunk starts in the current media data box when what the
        // batch has gathered fits it.
        if (m_mediaData.BoxHasData() && !_FitsMediaDataBox(0)) {
            const int ret = m_mediaData.StartNextBox();
            if (ret != 0) return ret;
        }
        track.pChunk->ullOffset = m_mediaData.GetPosition();
    }
    const AP4_Size size = track.data.GetDataSize();
    const int queued = m_mediaData.Queue(track.data);
    if (queued != 0) return queued;
    m_assembly.SetVideoWritten(m_assembly.GetVideoWritten() + size);
    return 0;
}

AP4_UI64 AP4_HLSFileByteStream::GetVideoMilliseconds() const
{
    if (!m_timeLine.HasPlaced(CHLSTimeLine::kVideo) || m_uiVideoTimeScale == 0) return 0;
    const int64_t shown = m_timeLine.PresentationEnd(CHLSTimeLine::kVideo) - m_timeLine.MinPts(CHLSTimeLine::kVideo);
    return shown > 0 ? static_cast<AP4_UI64>(av_rescale(shown, 1000, m_uiVideoTimeScale)) : 0;
}

int AP4_HLSFileByteStream::WriteMoov()
{
    if (!m_mediaData.IsOpen() || !m_bHeaderWritten || !m_movie.HasTables()) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMoov--> nothing has been written to build a movie of.\r\n");
        return -1;
    }
    if (m_mediaData.EndMediaData() != 0) return -1;
    CHLSTimeLinePackets::LogDropped(m_timeLine, m_logger);
    std::unique_ptr<AP4_Movie> movie;
    int ret = -1;
    m_mediaData.WithFile([&](CWin32FileByteStream& file) {
        ret = m_movie.Build(*this, &file, m_bEncrypt ? m_pTrackEncrypter : nullptr, movie);
    });
    if (ret == 0) ret = m_mediaData.AppendMovie(*movie->GetMoovAtom());
    if (ret != 0) return ret;
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::WriteMoov end\r\n");
    return 0;
}

int AP4_HLSFileByteStream::ReviseMDataHead()
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::ReviseMDataHead \r\n");
    m_mediaData.ReviseMediaDataHeader();
    return 0;
}

int AP4_HLSFileByteStream::WriteExtraBoxes(ExtraBoxTable& boxes)
{
    return m_mediaData.AppendBoxes(boxes);
}

void AP4_HLSFileByteStream::CloseExportFile()
{
    m_mediaData.Close();
}

AP4_Result AP4_HLSFileByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::ReadPartial \r\n");
    bytes_read = 0;
    m_mediaData.WithFile([&](CWin32FileByteStream& file) {
        static_cast<void>(file.ReadPartial(buffer, bytes_to_read, bytes_read));
    });
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSFileByteStream::WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::WritePartial \r\n");
    bytes_written = 0;
    m_mediaData.WithFile([&](CWin32FileByteStream& file) {
        static_cast<void>(file.WritePartial(buffer, bytes_to_write, bytes_written));
    });
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSFileByteStream::Seek(AP4_Position position)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::Seek \r\n");
    m_mediaData.WithFile([&](CWin32FileByteStream& file) { static_cast<void>(file.Seek(position)); });
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSFileByteStream::Tell(AP4_Position& position)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::Tell \r\n");
    position = 0;
    m_mediaData.WithFile([&](CWin32FileByteStream& file) { static_cast<void>(file.Tell(position)); });
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSFileByteStream::GetSize(AP4_LargeSize& size)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::GetSize \r\n");
    size = 0;
    m_mediaData.WithFile([&](CWin32FileByteStream& file) { static_cast<void>(file.GetSize(size)); });
    return AP4_SUCCESS;
}
