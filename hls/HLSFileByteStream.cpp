#include "hls/HLSFileByteStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/crypto/Ap4OmaDcf.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4ParameterSets.h"
#include "ap4/file/Ap4Track.h"
#include "avglue/AvHolders.h"
#include "avglue/AvInput.h"
#include "avglue/AvLog.h"
#include "hls/AudioFrames.h"
#include "hls/HLSBatchInput.h"
#include "hls/NalUnits.h"
#include "streams/Win32FileByteStream.h"

namespace {

// What the demuxer may probe and look back over while it opens a batch.
const int64_t kOpenProbeBytes = 1024 * 1024;
const AP4_UI32 kMediaDataHeaderSize = 8;

const AP4_UI32 kAvcFileType[] = {36, AP4_ATOM_TYPE('f', 't', 'y', 'p'), AP4_ATOM_TYPE('i', 's', 'o', 'm'), 0x00000200,
                                 AP4_ATOM_TYPE('i', 's', 'o', 'm'), AP4_ATOM_TYPE('i', 's', 'o', '2'),
                                 AP4_ATOM_TYPE('a', 'v', 'c', '1'), AP4_ATOM_TYPE('m', 'p', '4', '1'),
                                 AP4_ATOM_TYPE('o', 'p', 'f', '2')};
const AP4_UI32 kHevcFileType[] = {32, AP4_ATOM_TYPE('f', 't', 'y', 'p'), AP4_ATOM_TYPE('i', 's', 'o', '4'), 0x00000001,
                                  AP4_ATOM_TYPE('i', 's', 'o', '4'), AP4_ATOM_TYPE('h', 'v', 'c', '1'),
                                  AP4_ATOM_TYPE('m', 'p', '4', '2'), AP4_ATOM_TYPE('o', 'p', 'f', '2')};

typedef CAvPacketPtr PacketPtr;

bool HasValue(int64_t ts)
{
    return ts != AV_NOPTS_VALUE;
}

// Writes the whole buffer; AP4_SUCCESS or the stream's failure.
AP4_Result WriteAll(AP4_ByteStream& stream, const void* data, AP4_Size size)
{
    return size == 0 ? AP4_SUCCESS : stream.Write(data, size);
}

// A movie-timescale duration of a media-timescale one.
AP4_UI64 ToMovieTime(AP4_UI64 duration, AP4_UI32 media_time_scale, AP4_UI32 movie_time_scale)
{
    if (media_time_scale == 0) return 0;
    return av_rescale(static_cast<int64_t>(duration), movie_time_scale, media_time_scale);
}

}  // namespace

// One track's chunk being gathered in a batch.
struct HLSBatchTrack {
    explicit HLSBatchTrack(AP4_DataBuffer& buffer) : data(buffer) { data.SetDataSize(0); }
    std::unique_ptr<HLSChunkInfo> pChunk{new HLSChunkInfo()};
    // The chunk's bytes: the writer's buffer, kept from batch to batch.
    AP4_DataBuffer& data;
    bool bFirstPacket = true;
    // The description made for this batch; each chunk's table entry is a
    // copy of it.
    std::unique_ptr<AP4_SampleDescription> pDescription;
};

// What one batch builds up: the chunks being gathered, the demultiplexer's
// view of the input, and the descriptions made for this batch.
class AP4_HLSFileByteStream::CBatch {
public:
    typedef HLSBatchTrack Track;

    CBatch(AP4_DataBuffer& audioData, AP4_DataBuffer& videoData) : audio(audioData), video(videoData) {}

    // The inputs: the segments (video, and their own audio), and the
    // separate audio when it is taken.
    std::unique_ptr<CHLSBatchInput> pMainInput;
    std::unique_ptr<CHLSBatchInput> pAudioInput;
    Track audio;
    Track video;
    int iAudioIndex = -1;
    int iVideoIndex = -1;
    AVStream* pAudioStream = nullptr;
    AVStream* pVideoStream = nullptr;
    // The input the audio stream is of.
    CHLSBatchInput* pAudioFrom = nullptr;
    // The clocks of the two streams' packets.
    AVRational audioTimeBase = {1, 90000};
    AVRational videoTimeBase = {1, 90000};
    int64_t audioWrap = 0;
    int64_t videoWrap = 0;
    bool bFirstVideoAtom = true;
    // The video arrives in Annex B form and is converted.
    bool bVideoAnnexB = false;
    // The batch's first picture takes its parameter sets in front.
    bool bVideoParameterSets = false;
    // The streams were given an earlier batch's parameters (its extra
    // data too) instead of being analysed.
    bool bStreamsPreset = false;
    // Nothing can make the batch be demultiplexed again: its video may go
    // to the file as it comes.
    bool bKept = false;
    // The batch stream, when it can let go of what has been read.
    IHLSReleasableStream* pReleasable = nullptr;
    // Bytes of the video chunk being gathered that are in the file already.
    AP4_UI64 ullVideoWritten = 0;
    CAvBsfPtr pAudioFilter;
    // Packets of a section whose place on the time line is not known yet,
    // in the order they came.
    struct HeldPacket {
        PacketPtr packet;
        CHLSTimeLine::Track track;
        CHLSTimeLine::Entry entry;
    };
    std::deque<HeldPacket> aHeld;
};

// The packets of a batch's inputs one after the other: with one input in
// its own order, with a separate audio input too in the order of their
// time, so that the time line and the chunks see both tracks as a
// transport stream would interleave them. An input that cannot be read
// further ends there (logged); the others go on.
class AP4_HLSFileByteStream::CBatchReader {
public:
    CBatchReader(CBatch& batch, const sutura::CLoggerRef& logger) : m_batch(batch), m_logger(logger)
    {
        m_sources[0].input = batch.pMainInput.get();
        m_sources[1].input = batch.pAudioFrom == batch.pAudioInput.get() ? batch.pAudioInput.get() : nullptr;
        for (Source& source : m_sources) {
            if (source.input != nullptr) source.packet.reset(av_packet_alloc());
        }
    }

    bool Ready() const
    {
        for (const Source& source : m_sources) {
            if (source.input != nullptr && !source.packet) return false;
        }
        return true;
    }

    // The next packet and its input: 0; AVERROR_EOF once every input has
    // ended; a read error of the only input.
    int Next(AVPacket*& packet, const CHLSBatchInput*& from)
    {
        Source* chosen = nullptr;
        int failure = AVERROR_EOF;
        for (Source& source : m_sources) {
            if (source.input == nullptr || source.ended) continue;
            if (!source.pending) {
                const int result = source.input->Read(source.packet.get());
                if (result < 0) {
                    source.ended = true;
                    if (result != AVERROR_EOF) {
                        failure = result;
                        if (m_sources[1].input != nullptr) {
                            SUTURA_LOG(m_logger, sutura::LOG_FAILURE,
                                       L"[AP4_HLSFileByteStream] av_read_frame failed:\r\n");
                        }
                    }
                    continue;
                }
                source.pending = true;
                source.key = _Key(source);
            }
            if (chosen == nullptr || source.key < chosen->key) chosen = &source;
        }
        if (chosen == nullptr) return m_sources[1].input != nullptr ? AVERROR_EOF : failure;
        chosen->pending = false;
        packet = chosen->packet.get();
        from = chosen->input;
        return 0;
    }

private:
    struct Source {
        CHLSBatchInput* input = nullptr;
        PacketPtr packet;
        bool pending = false;
        bool ended = false;
        bool haveKey = false;
        int64_t key = 0;  // 1/90000 s, unwrapped
    };

    // Where the source's pending packet goes in the order: its decoding
    // (else presentation) time, unwrapped next to the last one of either
    // input; a packet without one, or of a stream not taken, right after
    // the one before it.
    int64_t _Key(Source& source)
    {
        const AVPacket& packet = *source.packet;
        const AVStream* stream = nullptr;
        if (source.input == m_batch.pAudioFrom && packet.stream_index == m_batch.iAudioIndex) {
            stream = m_batch.pAudioStream;
        } else if (source.input == m_batch.pMainInput.get() && packet.stream_index == m_batch.iVideoIndex) {
            stream = m_batch.pVideoStream;
        }
        int64_t reference = 0;
        const bool haveReference = source.haveKey ? (reference = source.key, true) : _Reference(reference);
        const int64_t time = HasValue(packet.dts) ? packet.dts : packet.pts;
        if (stream == nullptr || !HasValue(time)) return reference;
        const AVRational base = source.input->TimeBase(*stream);
        const AVRational common = {1, 90000};
        int64_t key = av_rescale_q(time, base, common);
        const int64_t wrap = source.input->Wrap(*stream);
        if (wrap > 0 && haveReference) {
            const int64_t modulus = av_rescale_q(wrap, base, common);
            int64_t step = (key - reference) % modulus;
            if (step < 0) step += modulus;
            if (step >= modulus / 2) step -= modulus;
            key = reference + step;
        }
        source.haveKey = true;
        return key;
    }

    // The latest key either input has had; false when none has had one.
    bool _Reference(int64_t& latest) const
    {
        bool any = false;
        for (const Source& source : m_sources) {
            if (!source.haveKey) continue;
            latest = any ? std::max(latest, source.key) : source.key;
            any = true;
        }
        return any;
    }

    CBatch& m_batch;
    const sutura::CLoggerRef& m_logger;
    Source m_sources[2];
};

class AP4_HLSFileByteStream::CStreamFacts {
public:
    CStreamFacts() = default;
    CStreamFacts(const CStreamFacts&) = delete;
    CStreamFacts& operator=(const CStreamFacts&) = delete;
    ~CStreamFacts()
    {
        avcodec_parameters_free(&video);
        avcodec_parameters_free(&audio);
    }

    AVCodecParameters* video = nullptr;
    AVCodecParameters* audio = nullptr;
    AVRational videoFrameRate = {0, 1};
    AVRational videoAverageFrameRate = {0, 1};
};

AP4_HLSFileByteStream::AP4_HLSFileByteStream(const sutura::CLoggerRef& logger) : m_logger(logger)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::AP4_HLSFileByteStream start\r\n");
    m_pVideoSampleTable = new (std::nothrow) AP4_HLSSmapleTable("Video_SampleTable", m_logger);
    m_pAudioSampleTable = new (std::nothrow) AP4_HLSSmapleTable("Audio_SampleTable", m_logger);
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::AP4_HLSFileByteStream end\r\n");
}

AP4_HLSFileByteStream::~AP4_HLSFileByteStream()
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::~AP4_HLSFileByteStream start\r\n");
    _StopWriter();
    _StopFlusher();
    m_aAudioChunkOffsets.Clear();
    m_aVideoChunkOffsets.Clear();
    delete m_pTrackEncrypter;
    delete m_pVideoSampleTable;
    delete m_pAudioSampleTable;
    if (m_pFileStream != nullptr) m_pFileStream->Release();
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
    CWin32FileByteStream* file = CWin32FileByteStream::CreateInstance(path, GENERIC_WRITE, nullptr, m_logger);
    if (file == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"CWin32FileByteStream::CreateInstance failed: out of memory.\r\n");
        return -1;
    }
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) m_pFileStream->Release();
    m_pFileStream = file;
    // A file that could not be created is reported now, not at the first
    // batch's write.
    const AP4_Result flushed = m_pFileStream->Flush();
    if (AP4_FAILED(flushed)) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"CreateExportFile--> the file cannot be created: result %d\r\n",
                   static_cast<int>(flushed));
        return -1;
    }
    return 0;
}

int AP4_HLSFileByteStream::PrepareForEncrypting(std::vector<AP4_UI08> key)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::PrepareForEncrypting \r\n");
    if (key.empty()) {
        // Nothing to encrypt with: the video is written in the clear.
        SUTURA_LOG(m_logger, sutura::LOG_WARNING, L"no key is set: the video is written in the clear.\r\n");
        m_bEncrypt = false;
        return 0;
    }
    AP4_ProtectionKeyMap keyMap;
    AP4_Result result = keyMap.SetKey(AP4_TrackEncrypter::kKeyTrackId, key.data(), static_cast<AP4_Size>(key.size()),
                                      nullptr, 0);
    std::fill(key.begin(), key.end(), 0);
    if (AP4_FAILED(result)) return result;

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
    std::unique_lock<std::mutex> lock = _LockFile();
    const AP4_UI32* words = m_bHevc ? kHevcFileType : kAvcFileType;
    const AP4_UI32 size = words[0];
    AP4_DataBuffer box(size);
    box.SetDataSize(size);
    for (AP4_UI32 i = 0; i < size / 4; ++i) AP4_BytesFromUInt32BE(box.UseData() + 4 * i, words[i]);
    if (m_pFileStream == nullptr || AP4_FAILED(WriteAll(*m_pFileStream, box.GetData(), box.GetDataSize()))) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteFtyp--> WritePartial error. size: %d\r\n",
                   static_cast<int>(size));
        return kResultWrite;
    }
    m_ullWritePosition = size;
    m_uiMDataHeadPosition = size;
    static_cast<void>(m_pFileStream->Flush());
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::WriteFtyp end\r\n");
    return 0;
}

int AP4_HLSFileByteStream::WriteMDataHead()
{
    std::unique_lock<std::mutex> lock = _LockFile();
    return _WriteMediaDataHeader();
}

int AP4_HLSFileByteStream::_WriteMediaDataHeader()
{
    if (m_pFileStream == nullptr || AP4_FAILED(m_pFileStream->WriteUI32(kMediaDataHeaderSize)) ||
        AP4_FAILED(m_pFileStream->WriteUI32(AP4_ATOM_TYPE('m', 'd', 'a', 't')))) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMDataHead--> WritePartial error. size: %d\r\n",
                   static_cast<int>(kMediaDataHeaderSize));
        return kResultWrite;
    }
    static_cast<void>(m_pFileStream->Flush());
    m_ullWritePosition += kMediaDataHeaderSize;
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::WriteMDataHead end\r\n");
    return 0;
}

// Closes the current media data box (its size written now) and starts a
// new one at the write position.
int AP4_HLSFileByteStream::_OpenNextMediaDataBox()
{
    const AP4_UI64 boxSize = m_ullWritePosition - m_uiMDataHeadPosition;
    AP4_Result result = m_pFileStream->Flush();
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Seek(m_uiMDataHeadPosition);
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->WriteUI32(static_cast<AP4_UI32>(boxSize));
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Flush();
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Seek(m_ullWritePosition);
    if (AP4_FAILED(result)) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"closing the media data box failed: result = %d\r\n",
                   static_cast<int>(result));
        return kResultWrite;
    }
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"media data box of %I64u bytes closed, a new one starts at %I64u\r\n",
               static_cast<unsigned long long>(boxSize), static_cast<unsigned long long>(m_ullWritePosition));
    m_uiMDataHeadPosition = m_ullWritePosition;
    return _WriteMediaDataHeader();
}

bool AP4_HLSFileByteStream::_FitsMediaDataBox(const CBatch& batch, AP4_UI64 room) const
{
    const AP4_UI64 bytes = batch.audio.data.GetDataSize() + batch.video.data.GetDataSize() + room;
    return m_ullWritePosition + bytes - m_uiMDataHeadPosition <= m_ullMediaDataBoxLimit;
}

// Writes the chunks gathered so far (audio, then video; the rest of the
// video first when its start is in the file already) behind the media
// data, records them in the tables and starts new, empty ones. A track
// without samples adds nothing.
int AP4_HLSFileByteStream::_FlushChunks(CBatch& batch)
{
    const bool videoBegun = batch.ullVideoWritten > 0;
    CBatch::Track* tracks[2] = {&batch.audio, &batch.video};
    if (videoBegun) std::swap(tracks[0], tracks[1]);
    AP4_UI64 bytes = 0;
    for (CBatch::Track* track : tracks) bytes += track->data.GetDataSize();
    if (bytes == 0 && batch.audio.pChunk->uiSampleCount == 0 && batch.video.pChunk->uiSampleCount == 0) return 0;

    // (Video that has begun in a box was kept within what the box takes.)
    if (!videoBegun && m_ullWritePosition > m_uiMDataHeadPosition + kMediaDataHeaderSize &&
        !_FitsMediaDataBox(batch, 0)) {
        int ret = _DrainWrites();
        if (ret != 0) return ret;
        std::lock_guard<std::mutex> lock(m_fileLock);
        ret = _OpenNextMediaDataBox();
        if (ret != 0) return ret;
    }

    AP4_UI64 position = m_ullWritePosition;
    for (CBatch::Track* track : tracks) {
        const bool video = track == &batch.video;
        HLSChunkInfo& chunk = *track->pChunk;
        if (chunk.uiSampleCount == 0) continue;
        const int queued = _QueueWrite(track->data);
        if (queued != 0) return queued;
        const AP4_UI64 written = video ? batch.ullVideoWritten : 0;
        if (written == 0) chunk.ullOffset = position;
        position += chunk.uiDataSize - written;

        AP4_HLSSmapleTable* table = video ? m_pVideoSampleTable : m_pAudioSampleTable;
        AP4_Array<AP4_UI64>& offsets = video ? m_aVideoChunkOffsets : m_aAudioChunkOffsets;
        AP4_Result result = offsets.Append(chunk.ullOffset);
        SUTURA_ASSERT(result == AP4_SUCCESS);
        // A description that decodes like the last one is not repeated: one
        // entry serves every chunk that has it. Encrypted video keeps its
        // one entry, its pictures carrying the new parameter sets.
        std::unique_ptr<AP4_SampleDescription>& last = m_apLastDescription[video ? 1 : 0];
        const bool alike = track->pDescription && last && AP4_DescriptionsDecodeAlike(*track->pDescription, *last);
        if (AP4_SUCCEEDED(result) && track->pDescription && !alike) {
            if (table->GetSampleDescriptionCount() == 0 || !(video && m_bEncrypt)) {
                AP4_SampleDescription* description = track->pDescription->Clone();
                result = description ? table->AddSampleDescription(description) : AP4_ERROR_OUT_OF_MEMORY;
            } else {
                m_bVideoInBand = true;
            }
            if (AP4_SUCCEEDED(result)) last.reset(track->pDescription->Clone());
            if (!last) result = AP4_ERROR_OUT_OF_MEMORY;
        }
        if (!track->pDescription || table->GetSampleDescriptionCount() == 0) result = AP4_ERROR_INVALID_STATE;
        if (AP4_SUCCEEDED(result)) chunk.uiDescriptionIndex = table->GetSampleDescriptionCount() - 1;
        if (AP4_FAILED(result) || AP4_FAILED(table->AddChunk(track->pChunk.release()))) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"recording the chunk in %hs failed\r\n",
                       table->GetName().c_str());
            return kResultWrite;
        }
        track->pChunk.reset(new (std::nothrow) HLSChunkInfo());
        if (!track->pChunk) return kResultOutOfMemory;
        track->data.SetDataSize(0);
        track->bFirstPacket = true;
    }
    batch.ullVideoWritten = 0;
    m_ullWritePosition = position;
    return 0;
}

void AP4_HLSFileByteStream::_KeepBatch(CBatch& batch)
{
    batch.bKept = true;
    if (batch.pReleasable != nullptr) batch.pReleasable->ReleaseReadBytes();
}

int AP4_HLSFileByteStream::_SpillVideo(CBatch& batch)
{
    CBatch::Track& track = batch.video;
    if (track.data.GetDataSize() < m_uiVideoSpillBytes) return 0;
    if (!batch.bKept) {
        // A batch started from the earlier batches' facts is checked
        // first; until every track of its segments has its description,
        // its video is gathered. (A separate audio input is analysed.)
        const bool ownAudio = batch.iAudioIndex >= 0 && batch.pAudioFrom == batch.pMainInput.get();
        if (!track.pDescription || (ownAudio && !batch.audio.pDescription)) return 0;
        if (_DescriptionsChanged(batch)) return kBatchAgain;
        _KeepBatch(batch);
    }
    if (batch.ullVideoWritten == 0) {
        // The chunk starts in the current media data box when what the
        // batch has gathered fits it.
        if (m_ullWritePosition > m_uiMDataHeadPosition + kMediaDataHeaderSize && !_FitsMediaDataBox(batch, 0)) {
            int ret = _DrainWrites();
            if (ret != 0) return ret;
            std::lock_guard<std::mutex> lock(m_fileLock);
            ret = _OpenNextMediaDataBox();
            if (ret != 0) return ret;
        }
        track.pChunk->ullOffset = m_ullWritePosition;
    }
    const AP4_Size size = track.data.GetDataSize();
    const int queued = _QueueWrite(track.data);
    if (queued != 0) return queued;
    m_ullWritePosition += size;
    batch.ullVideoWritten += size;
    return 0;
}

int AP4_HLSFileByteStream::_QueueWrite(AP4_DataBuffer& data)
{
    if (m_bWriteFailed.load()) return kResultWrite;
    if (data.GetDataSize() == 0) return 0;
    if (!m_bNoWriter && !m_writer.joinable()) {
        try {
            m_writer = std::thread(&AP4_HLSFileByteStream::_RunWriter, this);
        } catch (const std::system_error&) {
            SUTURA_LOG(m_logger, sutura::LOG_WARNING, L"the write thread cannot start: chunks are written in place\r\n");
            m_bNoWriter = true;
        }
    }
    if (m_bNoWriter) {
        if (!_WriteChunkBytes(data)) return kResultWrite;
        data.SetDataSize(0);
        return 0;
    }
    std::unique_ptr<AP4_DataBuffer> job;
    {
        std::unique_lock<std::mutex> lock(m_writeLock);
        if (m_bWriterStop) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the export file is closed.\r\n");
            return kResultWrite;
        }
        m_writeDone.wait(lock, [this] { return m_aQueuedWrites.size() < kMaxQueuedWrites; });
        if (!m_aSpareWriteBuffers.empty()) {
            job = std::move(m_aSpareWriteBuffers.back());
            m_aSpareWriteBuffers.pop_back();
        }
    }
    if (!job) {
        job.reset(new (std::nothrow) AP4_DataBuffer());
        if (!job) return kResultOutOfMemory;
    }
    // The bytes go with the job; the caller goes on in the job's storage.
    job->Swap(data);
    data.SetDataSize(0);
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        try {
            m_aQueuedWrites.push_back(std::move(job));
        } catch (const std::bad_alloc&) {
            return kResultOutOfMemory;
        }
    }
    m_writeWake.notify_one();
    return 0;
}

bool AP4_HLSFileByteStream::_WriteChunkBytes(const AP4_DataBuffer& data)
{
    AP4_Result result = AP4_ERROR_INVALID_STATE;
    {
        std::lock_guard<std::mutex> lock(m_fileLock);
        if (m_pFileStream != nullptr) result = WriteAll(*m_pFileStream, data.GetData(), data.GetDataSize());
    }
    if (AP4_SUCCEEDED(result)) return true;
    SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> WritePartial error. size: %d\r\n",
               static_cast<int>(data.GetDataSize()));
    m_bWriteFailed = true;
    return false;
}

int AP4_HLSFileByteStream::_DrainWrites()
{
    std::unique_lock<std::mutex> lock(m_writeLock);
    m_writeDone.wait(lock, [this] { return m_aQueuedWrites.empty() && !m_bWriteBusy; });
    return m_bWriteFailed.load() ? kResultWrite : 0;
}

std::unique_lock<std::mutex> AP4_HLSFileByteStream::_LockFile()
{
    // (Only the caller's thread hands over writes: none can come between.)
    static_cast<void>(_DrainWrites());
    return std::unique_lock<std::mutex>(m_fileLock);
}

void AP4_HLSFileByteStream::_RunWriter()
{
    std::unique_lock<std::mutex> lock(m_writeLock);
    for (;;) {
        m_writeWake.wait(lock, [this] { return !m_aQueuedWrites.empty() || m_bWriterStop; });
        if (m_aQueuedWrites.empty()) return;  // told to stop, with everything written
        std::unique_ptr<AP4_DataBuffer> data = std::move(m_aQueuedWrites.front());
        m_aQueuedWrites.pop_front();
        m_bWriteBusy = true;
        lock.unlock();
        // After a failure the rest is not written: the export has failed.
        if (!m_bWriteFailed.load()) static_cast<void>(_WriteChunkBytes(*data));
        data->SetDataSize(0);
        lock.lock();
        m_bWriteBusy = false;
        if (m_aSpareWriteBuffers.size() < kMaxQueuedWrites) {
            try {
                m_aSpareWriteBuffers.push_back(std::move(data));
            } catch (const std::bad_alloc&) {
                // Not kept: freed here.
            }
        }
        m_writeDone.notify_all();
    }
}

void AP4_HLSFileByteStream::_StopWriter()
{
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        m_bWriterStop = true;
    }
    m_writeWake.notify_one();
    if (m_writer.joinable()) m_writer.join();
}

void AP4_HLSFileByteStream::_RequestFlush()
{
    std::lock_guard<std::mutex> lock(m_fileLock);
    if (!m_flusher.joinable() && !m_bFlusherStop) {
        try {
            m_flusher = std::thread(&AP4_HLSFileByteStream::_RunFlusher, this);
        } catch (const std::system_error&) {
            // No thread: the final flush writes everything out, as it would.
            SUTURA_LOG(m_logger, sutura::LOG_WARNING, L"the background flush cannot start\r\n");
            m_bFlusherStop = true;
            return;
        }
    }
    m_bFlushWanted = true;
    m_flushWake.notify_one();
}

void AP4_HLSFileByteStream::_RunFlusher()
{
    std::unique_lock<std::mutex> lock(m_fileLock);
    for (;;) {
        m_flushWake.wait(lock, [this] { return m_bFlushWanted || m_bFlusherStop; });
        if (m_bFlusherStop) return;
        m_bFlushWanted = false;
        if (m_pFileStream == nullptr) continue;
        // The sync itself goes without the lock, so that the next batch's
        // writes need not wait for the disk. A failure sticks to the
        // stream: the next write, or the final flush, reports it.
        HANDLE handle = INVALID_HANDLE_VALUE;
        if (m_pFileStream->BeginFlush(handle) != AP4_SUCCESS) continue;
        CWin32FileByteStream* file = m_pFileStream;
        file->AddReference();
        lock.unlock();
        const BOOL flushed = FlushFileBuffers(handle);
        const DWORD error = flushed ? 0 : GetLastError();
        lock.lock();
        static_cast<void>(file->EndFlush(flushed, error));
        file->Release();
    }
}

void AP4_HLSFileByteStream::_StopFlusher()
{
    {
        std::lock_guard<std::mutex> lock(m_fileLock);
        m_bFlusherStop = true;
    }
    m_flushWake.notify_one();
    if (m_flusher.joinable()) m_flusher.join();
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
    if (m_pFileStream == nullptr || m_pVideoSampleTable == nullptr || m_pAudioSampleTable == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the export file is not open.\r\n");
        return kResultWrite;
    }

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
    const int written = _DrainWrites();
    if (ret == 0) ret = written;
    if (ret == 0) _RequestFlush();
    return ret;
}

bool AP4_HLSFileByteStream::UsesSeparateAudio() const
{
    return m_eAudioSource == kSourceSeparate;
}

int AP4_HLSFileByteStream::_ChooseStreams(CBatch& batch)
{
    auto first = [](const CHLSBatchInput* input, AVMediaType type) -> int {
        if (input == nullptr) return -1;
        const AVFormatContext* format = input->Format();
        for (unsigned int i = 0; i < format->nb_streams; ++i) {
            if (format->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
        }
        return -1;
    };
    CHLSBatchInput* main = batch.pMainInput.get();
    CHLSBatchInput* separate = batch.pAudioInput.get();
    const int video = first(main, AVMEDIA_TYPE_VIDEO);
    if (video >= 0) {
        batch.iVideoIndex = video;
        batch.pVideoStream = main->Format()->streams[video];
    }
    const int own = first(main, AVMEDIA_TYPE_AUDIO);
    const int other = first(separate, AVMEDIA_TYPE_AUDIO);
    // Where the audio comes from is settled by the first batch with video
    // and holds for the export.
    AudioSource source = m_eAudioSource;
    if (source == kSourceUndecided) {
        if (m_eAudioChoice == kAudioNone) {
            source = kSourceNone;
        } else if (own >= 0 && (m_eAudioChoice == kAudioMuxedFirst || other < 0)) {
            source = kSourceMuxed;
        } else if (other >= 0) {
            source = kSourceSeparate;
        }
        if (video >= 0 && source != kSourceUndecided) m_eAudioSource = source;
    }
    if (source == kSourceMuxed && own >= 0) {
        batch.iAudioIndex = own;
        batch.pAudioStream = main->Format()->streams[own];
        batch.pAudioFrom = main;
    } else if (source == kSourceSeparate && other >= 0) {
        batch.iAudioIndex = other;
        batch.pAudioStream = separate->Format()->streams[other];
        batch.pAudioFrom = separate;
    }
    if (batch.pVideoStream != nullptr) {
        batch.videoTimeBase = main->TimeBase(*batch.pVideoStream);
        batch.videoWrap = main->Wrap(*batch.pVideoStream);
    }
    if (batch.pAudioStream != nullptr) {
        batch.audioTimeBase = batch.pAudioFrom->TimeBase(*batch.pAudioStream);
        batch.audioWrap = batch.pAudioFrom->Wrap(*batch.pAudioStream);
    }
    return 0;
}

int AP4_HLSFileByteStream::_DecodeBatch(IWeftByteStream* pStream, IWeftByteStream* pAudioStream, bool mayPreset)
{
    std::unique_ptr<CBatch> batch(new (std::nothrow) CBatch(m_aChunkData[0], m_aChunkData[1]));
    if (!batch) return kResultOutOfMemory;
    // The video of a batch takes about as many bytes as the batch: room for
    // it at once, rather than growing (and copying) as samples come. Just
    // that room: growing by doubling would clear, and so make resident,
    // up to twice as much.
    const uint64_t expected =
        std::min<uint64_t>(pStream->GetSize() + pStream->GetSize() / 8, 2 * static_cast<uint64_t>(m_uiVideoSpillBytes));
    AP4_DataBuffer& videoData = batch->video.data;
    if (videoData.GetBufferSize() < expected &&
        AP4_FAILED(videoData.SetBufferSize(static_cast<AP4_Size>(expected)))) {
        return kResultOutOfMemory;
    }

    // Open the inputs. A batch of the separate audio alone (what is left of
    // it after the video's last batch) has no segments of its own.
    int ret = 0;
    const bool audioAlone = pStream->GetSize() == 0 && pAudioStream != nullptr && m_bHeaderWritten;
    if (audioAlone) {
        _KeepBatch(*batch);
    } else {
        batch->pMainInput.reset(new (std::nothrow) CHLSBatchInput(m_logger));
        if (!batch->pMainInput) return kResultOutOfMemory;
        CHLSBatchInput& main = *batch->pMainInput;
        ret = main.Open(pStream, kOpenProbeBytes);
        if (ret != 0) return ret;
        // FFmpeg's analysis decodes the first frames of every stream to
        // learn what the first batch has already told. A batch with the
        // same streams is given that instead; the packets come out the
        // same. Only a batch that cannot need a chunk written out before
        // its end: it is checked before anything of it is written.
        batch->bStreamsPreset = mayPreset && main.GetKind() == CHLSBatchInput::kTransportStream &&
                                pStream->GetSize() <= kMaxChunkData / 4 && _PresetStreams(*main.Format());
        batch->pReleasable = dynamic_cast<IHLSReleasableStream*>(pStream);
        if (!batch->bStreamsPreset) {
            // Analysed: the batch is demultiplexed this once.
            _KeepBatch(*batch);
            ret = main.Analyse();
            if (ret != 0) return ret;
        }
    }
    // The separate audio, unless the segments' own is taken.
    if (pAudioStream != nullptr && m_eAudioChoice != kAudioNone && m_eAudioSource != kSourceMuxed &&
        m_eAudioSource != kSourceNone) {
        batch->pAudioInput.reset(new (std::nothrow) CHLSBatchInput(m_logger));
        if (!batch->pAudioInput) return kResultOutOfMemory;
        ret = batch->pAudioInput->Open(pAudioStream, kOpenProbeBytes);
        if (ret == 0) ret = batch->pAudioInput->Analyse();
        if (ret != 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the separate audio cannot be read\r\n");
            return ret;
        }
    }

    // The streams, and the file header with the first video.
    ret = _ChooseStreams(*batch);
    if (ret != 0) return ret;
    if (!batch->bStreamsPreset && batch->pMainInput &&
        batch->pMainInput->GetKind() == CHLSBatchInput::kTransportStream) {
        _RecordStreamFacts(*batch);
    }
    if (batch->pVideoStream != nullptr) {
        const AVCodecID codec = batch->pVideoStream->codecpar->codec_id;
        if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> unsupported video codec: %hs\r\n",
                       avcodec_get_name(codec));
            return kResultWrite;
        }
        if (m_bHeaderWritten && (codec == AV_CODEC_ID_HEVC) != m_bHevc) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the video codec changed to %hs\r\n",
                       avcodec_get_name(codec));
            return kResultWrite;
        }
    }
    if (batch->pAudioStream != nullptr) {
        const AVCodecID codec = batch->pAudioStream->codecpar->codec_id;
        if (codec != AV_CODEC_ID_AAC && codec != AV_CODEC_ID_MP3 && codec != AV_CODEC_ID_AC3 &&
            codec != AV_CODEC_ID_EAC3) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> unsupported audio codec: %hs\r\n",
                       avcodec_get_name(codec));
            return kResultWrite;
        }
    }
    if (!m_bHeaderWritten) {
        if (batch->pVideoStream == nullptr) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE,
                       L"the stream has no video: its first segments hold no video stream\r\n");
            m_bLacksVideo = true;
            return kResultWrite;
        }
        m_bHevc = batch->pVideoStream->codecpar->codec_id == AV_CODEC_ID_HEVC;
        m_bHeaderWritten = true;
        ret = WriteFtyp();
        if (ret == 0) ret = WriteMDataHead();
        SUTURA_ASSERT(ret == 0);
        if (ret != 0) return ret;
    }
    if (batch->pAudioStream != nullptr) {
        const AVRational base = batch->audioTimeBase;
        m_timeLine.SetClock(CHLSTimeLine::kAudio, base.num, base.den, batch->audioWrap);
    }
    if (batch->pVideoStream != nullptr) {
        const AVRational base = batch->videoTimeBase;
        m_timeLine.SetClock(CHLSTimeLine::kVideo, base.num, base.den, batch->videoWrap);
    }
    m_timeLine.BeginBatch(batch->pAudioStream != nullptr, batch->pVideoStream != nullptr);
    if (batch->pAudioStream != nullptr && batch->pAudioStream->codecpar->codec_id == AV_CODEC_ID_AAC) {
        // ADTS frames become raw frames; the filter gives the AudioSpecificConfig.
        const int started = AvStartAdtsFilter(*batch->pAudioStream->codecpar, batch->audioTimeBase, batch->pAudioFilter);
        if (started == AVERROR(ENOMEM)) return kResultOutOfMemory;
        if (started < 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the AAC filter failed to start.\r\n");
            return kResultWrite;
        }
    }

    PacketPtr filtered(av_packet_alloc());
    if (!filtered) return kResultOutOfMemory;
    // The packets of the inputs, in the order of their time (the one input's
    // in its own order).
    CBatchReader reader(*batch, m_logger);
    if (!reader.Ready()) return kResultOutOfMemory;
    for (;;) {
        AVPacket* pkt = nullptr;
        const CHLSBatchInput* from = nullptr;
        const int readResult = reader.Next(pkt, from);
        if (readResult == AVERROR_EOF) {
            SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"av_read_frame Reach the end\r\n");
            break;
        }
        if (readResult < 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"[AP4_HLSFileByteStream] av_read_frame failed:\r\n");
            break;
        }
        ret = 0;
        if (from == batch->pAudioFrom && pkt->stream_index == batch->iAudioIndex) {
            if (batch->pAudioFilter) {
                if (av_bsf_send_packet(batch->pAudioFilter.get(), pkt) < 0) {
                    SUTURA_LOG(m_logger, sutura::LOG_WARNING, L"an audio frame is not ADTS and is dropped\r\n");
                    m_timeLine.CountDropped(CHLSTimeLine::kAudio, CHLSTimeLine::kDropUnreadable);
                    av_packet_unref(pkt);
                    continue;
                }
                while (ret == 0 && av_bsf_receive_packet(batch->pAudioFilter.get(), filtered.get()) == 0) {
                    filtered->stream_index = batch->iAudioIndex;
                    ret = _OfferPacket(*batch, CHLSTimeLine::kAudio, filtered.get());
                    av_packet_unref(filtered.get());
                }
            } else {
                ret = _OfferPacket(*batch, CHLSTimeLine::kAudio, pkt);
            }
        } else if (from == batch->pMainInput.get() && pkt->stream_index == batch->iVideoIndex) {
            if (HasValue(pkt->pts) || HasValue(pkt->dts) || (pkt->flags & AV_PKT_FLAG_KEY) != 0) {
                ret = _OfferPacket(*batch, CHLSTimeLine::kVideo, pkt);
            } else {
                m_timeLine.CountDropped(CHLSTimeLine::kVideo, CHLSTimeLine::kDropUntimed);
            }
        }
        av_packet_unref(pkt);
        if (ret != 0) return ret;
    }
    // The batch's end ends every wait for a section's tracks.
    m_timeLine.Settle();
    const int released = _ReleaseHeldPackets(*batch);
    if (released != 0) return released;

    if (batch->bStreamsPreset && !batch->bKept && _DescriptionsChanged(*batch)) return kBatchAgain;
    ret = _FlushChunks(*batch);
    if (ret != 0) return ret;
    return 0;
}

// A description unlike the track's last one: the stream's parameters are no
// longer those the batch was started from.
bool AP4_HLSFileByteStream::_DescriptionsChanged(const CBatch& batch) const
{
    const CBatch::Track* tracks[2] = {&batch.audio, &batch.video};
    for (int k = 0; k < 2; ++k) {
        // Separate audio was analysed: not started from earlier facts.
        if (k == 0 && batch.pAudioFrom != batch.pMainInput.get()) continue;
        AP4_HLSSmapleTable* table = k == 1 ? m_pVideoSampleTable : m_pAudioSampleTable;
        if (!tracks[k]->pDescription || table->GetSampleDescriptionCount() == 0) continue;
        if (!m_apLastDescription[k] || !AP4_DescriptionsDecodeAlike(*tracks[k]->pDescription, *m_apLastDescription[k])) {
            return true;
        }
    }
    return false;
}


bool AP4_HLSFileByteStream::_PresetStreams(AVFormatContext& format)
{
    const CStreamFacts* facts = m_pStreamFacts.get();
    if (facts == nullptr || facts->video == nullptr || format.nb_streams == 0) return false;
    for (unsigned int i = 0; i < format.nb_streams; ++i) {
        const AVCodecParameters* par = format.streams[i]->codecpar;
        const AVCodecParameters* known = par->codec_type == AVMEDIA_TYPE_VIDEO   ? facts->video
                                         : par->codec_type == AVMEDIA_TYPE_AUDIO ? facts->audio
                                                                                 : nullptr;
        if ((par->codec_type == AVMEDIA_TYPE_VIDEO || par->codec_type == AVMEDIA_TYPE_AUDIO) &&
            (known == nullptr || known->codec_id != par->codec_id)) {
            return false;
        }
    }
    for (unsigned int i = 0; i < format.nb_streams; ++i) {
        AVStream* stream = format.streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        // Before the first packet is read: the demuxer hands the parameters
        // to its parsers then, so audio frames are timed by their rate.
        const AVCodecParameters* known = type == AVMEDIA_TYPE_VIDEO ? facts->video : facts->audio;
        if (avcodec_parameters_copy(stream->codecpar, known) < 0) return false;
        if (type == AVMEDIA_TYPE_VIDEO) {
            stream->r_frame_rate = facts->videoFrameRate;
            stream->avg_frame_rate = facts->videoAverageFrameRate;
        }
    }
    return true;
}

// Keeps what the analysis found of the batch's streams: a picture size and
// format, an AAC sample rate and channels. A stream it could not tell all
// of leaves nothing to start from. (AAC only: a change of its parameters
// shows in the AudioSpecificConfig, which later batches are checked by.)
void AP4_HLSFileByteStream::_RecordStreamFacts(const CBatch& batch)
{
    if (!m_pStreamFacts) {
        m_pStreamFacts.reset(new (std::nothrow) CStreamFacts());
        if (!m_pStreamFacts) return;
    }
    CStreamFacts& facts = *m_pStreamFacts;
    auto keep = [](AVCodecParameters*& kept, const AVCodecParameters* par, bool complete) {
        avcodec_parameters_free(&kept);
        if (!complete) return;
        kept = avcodec_parameters_alloc();
        if (kept != nullptr && avcodec_parameters_copy(kept, par) < 0) avcodec_parameters_free(&kept);
    };
    if (const AVStream* video = batch.pVideoStream) {
        const AVCodecParameters* par = video->codecpar;
        keep(facts.video, par, par->width > 0 && par->height > 0 && par->format >= 0);
        facts.videoFrameRate = video->r_frame_rate;
        facts.videoAverageFrameRate = video->avg_frame_rate;
    }
    if (const AVStream* audio = batch.pAudioStream) {
        const AVCodecParameters* par = audio->codecpar;
        keep(facts.audio, par,
             par->codec_id == AV_CODEC_ID_AAC && par->sample_rate > 0 && par->ch_layout.nb_channels > 0 &&
                 par->format >= 0);
    }
}

int AP4_HLSFileByteStream::_OfferPacket(CBatch& batch, CHLSTimeLine::Track track, AVPacket* pkt)
{
    CHLSTimeLine::Stamps raw;
    raw.dts = pkt->dts;
    raw.pts = pkt->pts;
    raw.duration = pkt->duration;
    CHLSTimeLine::Event event;
    const CHLSTimeLine::Entry entry = m_timeLine.Classify(track, raw, &event);
    const char* name = track == CHLSTimeLine::kVideo ? "video" : "audio";
    if (event.opened && event.tagged) {
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"a discontinuity tag: section %u of the time line starts\r\n",
                   static_cast<unsigned int>(entry.section + 1));
    } else if (event.opened) {
        const double seconds = static_cast<double>(event.step) *
                               av_q2d(track == CHLSTimeLine::kVideo ? batch.videoTimeBase : batch.audioTimeBase);
        SUTURA_LOG(m_logger, sutura::LOG_WARNING,
                   L"the %hs time stamps %hs by %.3f s without a discontinuity tag: section %u of the time line "
                   L"starts\r\n",
                   name, seconds < 0 ? "go back" : "jump forward", seconds < 0 ? -seconds : seconds,
                   static_cast<unsigned int>(entry.section + 1));
    }
    if (!m_timeLine.IsPlaceable(entry)) {
        PacketPtr held(av_packet_alloc());
        if (!held) return kResultOutOfMemory;
        av_packet_move_ref(held.get(), pkt);
        try {
            batch.aHeld.push_back(CBatch::HeldPacket{std::move(held), track, entry});
        } catch (const std::bad_alloc&) {
            return kResultOutOfMemory;
        }
        return 0;
    }
    // What was held for the section comes first.
    const int ret = _ReleaseHeldPackets(batch);
    if (ret != 0) return ret;
    return track == CHLSTimeLine::kVideo ? _AddVideoPacket(batch, pkt, entry) : _AddAudioPacket(batch, pkt, entry);
}

int AP4_HLSFileByteStream::_ReleaseHeldPackets(CBatch& batch)
{
    while (!batch.aHeld.empty() && m_timeLine.IsPlaceable(batch.aHeld.front().entry)) {
        CBatch::HeldPacket held = std::move(batch.aHeld.front());
        batch.aHeld.pop_front();
        const int ret = held.track == CHLSTimeLine::kVideo ? _AddVideoPacket(batch, held.packet.get(), held.entry)
                                                           : _AddAudioPacket(batch, held.packet.get(), held.entry);
        if (ret != 0) return ret;
    }
    return 0;
}

void AP4_HLSFileByteStream::_LogDroppedPackets()
{
    struct Reason {
        CHLSTimeLine::DropReason reason;
        const wchar_t* line;
    };
    static const Reason kReasons[] = {
        {CHLSTimeLine::kDropRepeated, L"%u video and %u audio packets repeated earlier time stamps and were left out\r\n"},
        {CHLSTimeLine::kDropUntimed, L"%u video and %u audio packets had no time stamps and were left out\r\n"},
        {CHLSTimeLine::kDropUnreadable, L"%u video and %u audio packets could not be read and were left out\r\n"},
    };
    for (const Reason& reason : kReasons) {
        const unsigned int video = m_timeLine.Dropped(CHLSTimeLine::kVideo, reason.reason);
        const unsigned int audio = m_timeLine.Dropped(CHLSTimeLine::kAudio, reason.reason);
        if (video + audio > 0) SUTURA_LOG(m_logger, sutura::LOG_WARNING, reason.line, video, audio);
    }
}

AP4_UI64 AP4_HLSFileByteStream::GetVideoMilliseconds() const
{
    if (!m_timeLine.HasPlaced(CHLSTimeLine::kVideo) || m_uiVideoTimeScale == 0) return 0;
    const int64_t shown = m_timeLine.PresentationEnd(CHLSTimeLine::kVideo) - m_timeLine.MinPts(CHLSTimeLine::kVideo);
    return shown > 0 ? static_cast<AP4_UI64>(av_rescale(shown, 1000, m_uiVideoTimeScale)) : 0;
}

// Appends a sample to a chunk, gathering its bytes.
int AP4_HLSFileByteStream::_AppendSample(HLSBatchTrack& track, const AVPacket* pkt, const AP4_UI08* data,
                                         AP4_Size size)
{
    HLSChunkInfo& chunk = *track.pChunk;
    HLSSampleInfo sample;
    sample.ullDts = static_cast<AP4_UI64>(pkt->dts);
    sample.uiCtsDelta =
        (HasValue(pkt->pts) && pkt->pts > pkt->dts) ? static_cast<AP4_UI32>(pkt->pts - pkt->dts) : 0;
    sample.uiDuration = static_cast<AP4_UI32>(pkt->duration);
    sample.uiSize = size;
    sample.ullOffset = chunk.uiDataSize;
    sample.bSync = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    AP4_Result ret = AP4_SUCCESS;
    if (data != nullptr) {
        // Reserve first: appending alone grows the buffer to the exact size.
        ret = track.data.Reserve(track.data.GetDataSize() + size);
        if (AP4_SUCCEEDED(ret)) ret = track.data.AppendData(data, size);
        SUTURA_ASSERT(ret == AP4_SUCCESS);
        if (AP4_FAILED(ret)) return kResultOutOfMemory;
    }
    chunk.ullDuration += static_cast<AP4_UI64>(pkt->duration);
    chunk.uiDataSize += size;
    chunk.uiSampleCount += 1;
    ret = chunk.aSamples.Append(sample);
    SUTURA_ASSERT(ret == AP4_SUCCESS);
    return AP4_SUCCEEDED(ret) ? 0 : kResultOutOfMemory;
}

int AP4_HLSFileByteStream::_AddAudioPacket(CBatch& batch, AVPacket* pkt, const CHLSTimeLine::Entry& entry)
{
    SUTURA_ASSERT(pkt->size > 0);

    // A chunk that would outgrow what memory may gather, or the media data
    // box its video has begun in, is written first.
    if (batch.audio.data.GetDataSize() + static_cast<AP4_UI64>(pkt->size) > kMaxChunkData ||
        (batch.ullVideoWritten > 0 && !_FitsMediaDataBox(batch, static_cast<AP4_UI64>(pkt->size)))) {
        const int ret = _FlushChunks(batch);
        if (ret != 0) return ret;
    }
    CBatch::Track& track = batch.audio;
    CHLSTimeLine::Stamps placed;
    if (m_timeLine.Place(CHLSTimeLine::kAudio, entry, track.bFirstPacket, placed) != CHLSTimeLine::kPlaced) return 0;
    pkt->dts = placed.dts;
    pkt->pts = placed.pts;
    pkt->duration = placed.duration;
    HLSChunkInfo& chunk = *track.pChunk;
    const bool firstOfBatch = !track.pDescription;
    if (track.bFirstPacket) {
        track.bFirstPacket = false;
        chunk.ullStartDts = static_cast<AP4_UI64>(pkt->dts);
        m_uiAudioTimeScale = static_cast<AP4_UI32>(batch.audioTimeBase.den);
        if (firstOfBatch) {
            const int ret = _MakeAudioDescription(batch, pkt);
            if (ret != 0) return ret;
        }
    }
    SUTURA_ASSERT(pkt->duration > 0);
    return _AppendSample(track, pkt, pkt->data, static_cast<AP4_Size>(pkt->size));
}

int AP4_HLSFileByteStream::_MakeAudioDescription(CBatch& batch, const AVPacket* pkt)
{
    const AVCodecParameters* par = batch.pAudioStream->codecpar;
    if (par->codec_id == AV_CODEC_ID_AC3 || par->codec_id == AV_CODEC_ID_EAC3) return _MakeAc3Description(batch, pkt);
    AP4_DataBuffer config;
    AP4_UI08 oti = 0x40;  // MPEG-4 audio
    if (par->codec_id == AV_CODEC_ID_MP3) {
        oti = 0x6B;  // MPEG-1 audio
    } else {
        size_t sideSize = 0;
        const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
        const AVCodecParameters* out = batch.pAudioFilter ? batch.pAudioFilter->par_out : par;
        if (side != nullptr && sideSize > 0) {
            config.SetData(side, static_cast<AP4_Size>(sideSize));
        } else if (out->extradata_size > 0) {
            config.SetData(out->extradata, static_cast<AP4_Size>(out->extradata_size));
        }
    }
    // The rate FFmpeg estimates differs from batch to batch; the first one
    // stands for the stream, so that every batch's entry is the same.
    if (m_uiAudioBitRate == 0) m_uiAudioBitRate = static_cast<AP4_UI32>(par->bit_rate);
    const AP4_UI32 bitRate = m_uiAudioBitRate;
    batch.audio.pDescription.reset(new (std::nothrow) AP4_MpegAudioSampleDescription(
        oti, static_cast<AP4_UI32>(par->sample_rate), 16, static_cast<AP4_UI16>(par->ch_layout.nb_channels),
        config.GetDataSize() > 0 ? &config : nullptr, 1024, bitRate, bitRate));
    SUTURA_ASSERT(batch.audio.pDescription != nullptr);
    return batch.audio.pDescription ? 0 : kResultOutOfMemory;
}

// AC-3 and E-AC-3: the 'ac-3' or 'ec-3' entry, its 'dac3' or 'dec3' made
// from the header of the batch's first sync frame.
int AP4_HLSFileByteStream::_MakeAc3Description(CBatch& batch, const AVPacket* pkt)
{
    HLS_Ac3Config config;
    const AP4_Result parsed = HLS_ParseAc3Config(pkt->data, static_cast<AP4_Size>(pkt->size), config);
    if (AP4_FAILED(parsed)) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE,
                   parsed == AP4_ERROR_NOT_SUPPORTED
                       ? L"DecodeM3U8ByteStream--> E-AC-3 audio of more than one substream is not supported\r\n"
                       : L"DecodeM3U8ByteStream--> the %hs audio frame cannot be read\r\n",
                   avcodec_get_name(batch.pAudioStream->codecpar->codec_id));
        return kResultWrite;
    }
    AP4_AtomParent details;
    AP4_Atom* box = new (std::nothrow) AP4_UnknownAtom(
        config.enhanced ? AP4_ATOM_TYPE('d', 'e', 'c', '3') : AP4_ATOM_TYPE('d', 'a', 'c', '3'),
        config.payload.GetData(), config.payload.GetDataSize());
    if (box == nullptr || AP4_FAILED(details.AddChild(box))) {
        delete box;
        return kResultOutOfMemory;
    }
    batch.audio.pDescription.reset(new (std::nothrow) AP4_GenericAudioSampleDescription(
        config.enhanced ? AP4_ATOM_TYPE('e', 'c', '-', '3') : AP4_ATOM_TYPE('a', 'c', '-', '3'), config.sampleRate, 16,
        config.channels, &details));
    return batch.audio.pDescription ? 0 : kResultOutOfMemory;
}

int AP4_HLSFileByteStream::_MakeVideoDescription(CBatch& batch, const AVPacket* pkt)
{
    const AVCodecParameters* par = batch.pVideoStream->codecpar;
    const AP4_UI08* extra = par->extradata;
    const AP4_Size extraSize = par->extradata_size > 0 ? static_cast<AP4_Size>(par->extradata_size) : 0;
    AP4_DataBuffer payload;
    AP4_Result result = AP4_ERROR_INVALID_FORMAT;
    if (extraSize > 0 && !HLS_IsAnnexB(extra, extraSize)) {
        // Already a configuration record; the samples carry lengths.
        result = payload.SetData(extra, extraSize);
        batch.bVideoAnnexB = false;
    } else {
        batch.bVideoAnnexB = true;
        // The extra data first, then the key frame's own parameter sets.
        // Extra data carried over from an earlier batch comes second: the
        // batch's own parameter sets, where its first frame has them, are
        // what an analysis of the batch would have found.
        const bool ownFirst = batch.bStreamsPreset;
        // Of the key frame, what the stream's extra data would hold.
        AP4_DataBuffer own;
        for (int attempt = 0; attempt < 2 && AP4_FAILED(result); ++attempt) {
            const bool useOwn = (attempt == 0) == ownFirst;
            if (useOwn &&
                AP4_FAILED(HLS_ExtractParameterSets(pkt->data, static_cast<AP4_Size>(pkt->size), m_bHevc, own))) {
                return kResultOutOfMemory;
            }
            const AP4_UI08* source = useOwn ? own.GetData() : extra;
            const AP4_Size sourceSize = useOwn ? own.GetDataSize() : extraSize;
            if (source == nullptr || sourceSize == 0) continue;
            result = m_bHevc ? HLS_BuildHevcConfiguration(source, sourceSize, payload)
                             : HLS_BuildAvcConfiguration(source, sourceSize, payload);
        }
    }
    const AP4_UI16 width = static_cast<AP4_UI16>(par->width);
    const AP4_UI16 height = static_cast<AP4_UI16>(par->height);
    if (AP4_SUCCEEDED(result)) {
        if (m_bHevc) {
            std::unique_ptr<AP4_HvccAtom> hvcc(AP4_HvccAtom::CreateFromPayload(payload.GetData(), payload.GetDataSize()));
            if (hvcc) {
                batch.video.pDescription.reset(new (std::nothrow) AP4_HevcSampleDescription(
                    AP4_ATOM_TYPE('h', 'e', 'v', '1'), width, height, 24, "HEVC Coding", hvcc.get()));
            }
        } else {
            std::unique_ptr<AP4_AvccAtom> avcc(AP4_AvccAtom::CreateFromPayload(payload.GetData(), payload.GetDataSize()));
            if (avcc) {
                batch.video.pDescription.reset(new (std::nothrow) AP4_AvcSampleDescription(
                    AP4_ATOM_TYPE('a', 'v', 'c', '1'), width, height, 24, "AVC Coding", avcc.get()));
            }
        }
    }
    if (batch.video.pDescription) {
        batch.bFirstVideoAtom = false;
        return 0;
    }
    SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"codec_ctx->extradata_size is error: size = %d\r\n",
               static_cast<int>(extraSize));
    SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"ap4_ret < 0 && bFirstVideoAtom\r\n");
    return kResultWrite;
}

int AP4_HLSFileByteStream::_AddVideoPacket(CBatch& batch, AVPacket* pkt, const CHLSTimeLine::Entry& entry)
{
    SUTURA_ASSERT(pkt->size > 0);
    const AVStream* stream = batch.pVideoStream;
    CBatch::Track& track = batch.video;
    CHLSTimeLine::Stamps placed;
    if (m_timeLine.Place(CHLSTimeLine::kVideo, entry, track.bFirstPacket, placed) != CHLSTimeLine::kPlaced) return 0;
    pkt->dts = placed.dts;
    pkt->pts = placed.pts;
    pkt->duration = placed.duration;
    if (track.bFirstPacket) {
        if (m_uiVideoTimeScale == 0) m_uiVideoTimeScale = static_cast<AP4_UI32>(batch.videoTimeBase.den);
        if (m_uiVideoWidth == 0 || m_uiVideoHeight == 0) {
            m_uiVideoWidth = static_cast<AP4_UI32>(stream->codecpar->width);
            m_uiVideoHeight = static_cast<AP4_UI32>(stream->codecpar->height);
        }
        if (batch.bFirstVideoAtom) {
            const int ret = _MakeVideoDescription(batch, pkt);
            if (ret != 0) return ret;
            const AP4_SampleDescription* last = m_apLastDescription[1].get();
            batch.bVideoParameterSets = m_bEncrypt && last != nullptr &&
                                        (m_bVideoInBand || !AP4_DescriptionsDecodeAlike(*batch.video.pDescription, *last));
        }
    }

    // The sample as the file carries it (NAL units behind lengths, then
    // encrypted when a key is set), made in place at the end of the chunk.
    // Room: a 4-byte length for every start code of 3 or more bytes, and
    // the encryption's header (the writer's encryption is counter mode:
    // no padding).
    const AP4_Size inSize = static_cast<AP4_Size>(pkt->size);
    // (The batch's first picture, when it takes its parameter sets.)
    AP4_DataBuffer parameterSets;
    if (batch.bVideoParameterSets && m_bEncrypt && m_pTrackEncrypter != nullptr) {
        batch.bVideoParameterSets = false;
        // A picture that brings its own (as a transport stream's key frames
        // do) needs none put in.
        const bool own = batch.bVideoAnnexB && HLS_CarriesParameterSets(pkt->data, inSize, m_bHevc);
        if (!own && AP4_FAILED(AP4_GetInBandParameterSets(*batch.video.pDescription, parameterSets))) {
            return kResultWrite;
        }
    }
    const AP4_Size inBand = parameterSets.GetDataSize();
    const AP4_UI64 room = static_cast<AP4_UI64>(inSize) + inSize / 3 + 64 + inBand;
    // (The chunk's bytes are those gathered and those already written.)
    const AP4_UI64 chunkBytes = track.pChunk->uiDataSize;
    if ((chunkBytes > 0 && chunkBytes + room > kMaxChunkData) ||
        (batch.ullVideoWritten > 0 && !_FitsMediaDataBox(batch, room))) {
        const int ret = _FlushChunks(batch);
        if (ret != 0) return ret;
    }
    const AP4_Size start = track.data.GetDataSize();
    if (room > 0xFFFFFFFFull - start || AP4_FAILED(track.data.Reserve(start + static_cast<AP4_Size>(room)))) {
        return kResultOutOfMemory;
    }
    AP4_DataBuffer out;
    out.SetBuffer(track.data.UseData() + start, track.data.GetBufferSize() - start);
    AP4_DataBuffer input;
    input.SetBuffer(pkt->data, inSize);
    input.SetDataSize(inSize);
    AP4_Result result = AP4_SUCCESS;
    if (m_bEncrypt && m_pTrackEncrypter != nullptr) {
        // A converted sample is made where its encrypted form goes, behind
        // the room for the encryption header, and encrypted in place.
        AP4_DataBuffer converted;
        AP4_DataBuffer* clear = &input;
        if (batch.bVideoAnnexB || inBand > 0) {
            // The parameter sets go in after a leading access unit
            // delimiter: the picture is made behind room for them, and its
            // delimiter moved to the front.
            AP4_UI08* const at = out.UseData() + AP4_OMA_DCF_SAMPLE_HEADER_SIZE;
            const AP4_Size capacity = out.GetBufferSize() - AP4_OMA_DCF_SAMPLE_HEADER_SIZE;
            converted.SetBuffer(at + inBand, capacity - inBand);
            result = batch.bVideoAnnexB ? HLS_AnnexBToLengthPrefixed(pkt->data, inSize, converted)
                                        : converted.SetData(pkt->data, inSize);
            if (AP4_SUCCEEDED(result) && inBand > 0) {
                const AP4_Size made = converted.GetDataSize();
                const AP4_Size delimiter = AP4_GetParameterSetsPosition(
                    at + inBand, made, AP4_GetNaluLengthSize(*batch.video.pDescription), m_bHevc);
                std::memmove(at, at + inBand, delimiter);
                std::memcpy(at + delimiter, parameterSets.GetData(), inBand);
                converted.SetBuffer(at, capacity);
                converted.SetDataSize(made + inBand);
            }
            clear = &converted;
        }
        if (AP4_SUCCEEDED(result)) result = m_pTrackEncrypter->ProcessSample(*clear, out);
        SUTURA_ASSERT(result == AP4_SUCCESS);
    } else if (batch.bVideoAnnexB) {
        result = HLS_AnnexBToLengthPrefixed(pkt->data, inSize, out);
    } else {
        result = out.SetData(pkt->data, inSize);
    }
    if (AP4_FAILED(result)) out.SetDataSize(0);
    const AP4_Size size = out.GetDataSize();
    if (size > kMaxChunkData) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"the data will be written is unexcepted. size = %dMB\r\n",
                   static_cast<int>(size / 1048576));
        return kResultWrite;
    }
    track.data.SetDataSize(start + size);
    HLSChunkInfo& chunk = *track.pChunk;
    if (track.bFirstPacket) {
        track.bFirstPacket = false;
        chunk.ullStartDts = static_cast<AP4_UI64>(pkt->dts);
    }
    SUTURA_ASSERT(pkt->duration > 0);

    const int ret = _AppendSample(track, pkt, nullptr, size);
    if (ret != 0) return ret;
    return _SpillVideo(batch);
}

// Puts an edit list in front of the track's media when its presentation
// starts later than the movie's (an empty edit) or inside its media (the
// composition offset of its first shown sample).
AP4_Result AP4_HLSFileByteStream::_AddEditList(AP4_Track& track, AP4_UI64 empty_duration, AP4_UI64 media_time,
                                               AP4_UI64 shownMedia, AP4_UI32 movie_time_scale)
{
    const AP4_UI64 shown = ToMovieTime(shownMedia, track.GetMediaTimeScale(), movie_time_scale);
    AP4_TrakAtom* trak = track.GetTrakAtom();
    if (empty_duration == 0 && media_time == 0) {
        return trak->GetTkhdAtom() ? trak->GetTkhdAtom()->SetDuration(shown) : AP4_SUCCESS;
    }
    std::unique_ptr<AP4_ElstAtom> elst(new (std::nothrow) AP4_ElstAtom());
    std::unique_ptr<AP4_ContainerAtom> edts(new (std::nothrow) AP4_ContainerAtom(AP4_ATOM_TYPE_EDTS));
    if (!elst || !edts) return AP4_ERROR_OUT_OF_MEMORY;
    if (empty_duration > 0) AP4_CHECK(elst->AddEntry(AP4_ElstEntry(empty_duration, -1, 1)));
    AP4_CHECK(elst->AddEntry(AP4_ElstEntry(shown, static_cast<AP4_SI64>(media_time), 1)));
    AP4_CHECK(edts->AddChild(elst.get()));
    elst.release();
    // After 'tkhd', before 'mdia'.
    AP4_CHECK(trak->AddChild(edts.get(), 1));
    edts.release();
    return trak->GetTkhdAtom() ? trak->GetTkhdAtom()->SetDuration(empty_duration + shown) : AP4_SUCCESS;
}

// The chunk offsets of a track: 64-bit entries when an offset needs them.
AP4_Result AP4_HLSFileByteStream::_SetChunkOffsets(AP4_Track& track, const AP4_Array<AP4_UI64>& offsets)
{
    AP4_TrakAtom* trak = track.GetTrakAtom();
    bool large = false;
    for (AP4_Ordinal i = 0; i < offsets.ItemCount(); ++i) large = large || offsets[i] > m_ullChunkOffsetLimit;
    AP4_ContainerAtom* stbl = dynamic_cast<AP4_ContainerAtom*>(trak->FindChild("mdia/minf/stbl"));
    AP4_Atom* stco = stbl ? stbl->GetChild(AP4_ATOM_TYPE_STCO) : nullptr;
    if (large && stco != nullptr) {
        int position = 0;
        for (AP4_List<AP4_Atom>::Item* item = stbl->GetChildren().FirstItem(); item; item = item->GetNext()) {
            if (item->GetData() == stco) break;
            ++position;
        }
        std::unique_ptr<AP4_Co64Atom> co64(
            new (std::nothrow) AP4_Co64Atom(offsets.ItemCount() ? &offsets[0] : nullptr, offsets.ItemCount()));
        if (!co64) return AP4_ERROR_OUT_OF_MEMORY;
        AP4_CHECK(stbl->RemoveChild(stco));
        delete stco;
        AP4_CHECK(stbl->AddChild(co64.get(), position));
        co64.release();
    }
    return trak->SetChunkOffsets(offsets);
}

int AP4_HLSFileByteStream::WriteMoov()
{
    if (m_pFileStream == nullptr || !m_bHeaderWritten || m_pVideoSampleTable == nullptr ||
        m_pAudioSampleTable == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMoov--> nothing has been written to build a movie of.\r\n");
        return -1;
    }
    // (A chunk that could not be written has failed its batch already.)
    if (_DrainWrites() != 0) return -1;
    _LogDroppedPackets();
    std::lock_guard<std::mutex> lock(m_fileLock);
    m_ullMDataSize = m_ullWritePosition - m_uiMDataHeadPosition;
    static_cast<void>(m_pFileStream->Flush());
    m_pVideoSampleTable->SetByteStream(m_pFileStream);
    m_pAudioSampleTable->SetByteStream(m_pFileStream);

    const bool haveAudio = m_pAudioSampleTable->GetSampleCount() > 0 && m_uiAudioTimeScale != 0;
    const bool haveVideo = m_pVideoSampleTable->GetSampleCount() > 0 && m_uiVideoTimeScale != 0;
    const AP4_UI32 movieTimeScale = haveAudio ? m_uiAudioTimeScale : m_uiVideoTimeScale;

    AP4_Movie movie(0, 0);
    std::unique_ptr<AP4_Track> audioTrack;
    std::unique_ptr<AP4_Track> videoTrack;
    // A track lasts what its samples' durations add up to, which a gap in
    // its time stamps makes longer than the packets' own durations.
    if (haveAudio) {
        const AP4_UI64 duration = static_cast<AP4_UI64>(m_timeLine.DecodeSpan(CHLSTimeLine::kAudio));
        AP4_HLSSmapleTable* table = m_pAudioSampleTable;
        m_pAudioSampleTable = nullptr;
        audioTrack.reset(new AP4_Track(AP4_Track::TYPE_AUDIO, table, 0, movieTimeScale,
                                       ToMovieTime(duration, m_uiAudioTimeScale, movieTimeScale), m_uiAudioTimeScale,
                                       duration, "und", 0, 0));
        const AP4_Result offsets = _SetChunkOffsets(*audioTrack, m_aAudioChunkOffsets);
        if (AP4_FAILED(offsets)) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMoov--> the audio chunk offsets cannot be set: %d\r\n",
                       static_cast<int>(offsets));
            return -1;
        }
    }
    if (haveVideo) {
        const AP4_UI64 duration = static_cast<AP4_UI64>(m_timeLine.DecodeSpan(CHLSTimeLine::kVideo));
        AP4_HLSSmapleTable* table = m_pVideoSampleTable;
        m_pVideoSampleTable = nullptr;
        // The video track is track 2 with or without audio.
        videoTrack.reset(new AP4_Track(AP4_Track::TYPE_VIDEO, table, haveAudio ? 0 : 2, movieTimeScale,
                                       ToMovieTime(duration, m_uiVideoTimeScale, movieTimeScale), m_uiVideoTimeScale,
                                       duration, "und", m_uiVideoWidth << 16, m_uiVideoHeight << 16));
        const AP4_Result offsets = _SetChunkOffsets(*videoTrack, m_aVideoChunkOffsets);
        if (AP4_FAILED(offsets)) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMoov--> the video chunk offsets cannot be set: %d\r\n",
                       static_cast<int>(offsets));
            return -1;
        }
        if (m_bVideoInBand) {
            auto* stsd = dynamic_cast<AP4_StsdAtom*>(videoTrack->GetTrakAtom()->FindChild("mdia/minf/stbl/stsd"));
            AP4_Atom* entry = stsd ? stsd->GetChild(AP4_ATOM_TYPE_AVC1) : nullptr;
            if (entry != nullptr) entry->SetType(AP4_GetInBandFormat(entry->GetType()));
        }
        // The samples are encrypted: a track whose entries stay clear would
        // claim what it does not hold, so it is no movie at all.
        if (m_bEncrypt && m_pTrackEncrypter != nullptr) {
            const AP4_Result processed = m_pTrackEncrypter->ProcessTrack(videoTrack->GetTrakAtom());
            if (AP4_FAILED(processed)) {
                SUTURA_LOG(m_logger, sutura::LOG_FAILURE,
                           L"WriteMoov--> ProcessTrack of the video track failed: %d\r\n", static_cast<int>(processed));
                return -1;
            }
        }
    }

    // Where each track's presentation starts, against the earliest.
    const AVRational movieBase = {1, static_cast<int>(movieTimeScale)};
    const int64_t minVideoPts = m_timeLine.MinPts(CHLSTimeLine::kVideo);
    const int64_t firstVideoDts = m_timeLine.FirstDts(CHLSTimeLine::kVideo);
    const int64_t videoPresentationEnd = m_timeLine.PresentationEnd(CHLSTimeLine::kVideo);
    int64_t videoStart = 0;
    int64_t audioStart = 0;
    if (haveVideo) {
        videoStart = av_rescale_q(minVideoPts, AVRational{1, static_cast<int>(m_uiVideoTimeScale)}, movieBase);
    }
    if (haveAudio) {
        audioStart = av_rescale_q(m_timeLine.MinPts(CHLSTimeLine::kAudio),
                                  AVRational{1, static_cast<int>(m_uiAudioTimeScale)}, movieBase);
    }
    const int64_t start = haveAudio && haveVideo ? std::min(videoStart, audioStart) : (haveVideo ? videoStart : audioStart);
    AP4_Result result = AP4_SUCCESS;
    if (audioTrack) {
        result = _AddEditList(*audioTrack, static_cast<AP4_UI64>(audioStart - start), 0,
                              audioTrack->GetMediaDuration(), movieTimeScale);
    }
    if (videoTrack && AP4_SUCCEEDED(result)) {
        const int64_t mediaTime = minVideoPts > firstVideoDts ? minVideoPts - firstVideoDts : 0;
        // Shown: from the first frame shown to the end of the last.
        const int64_t shown = videoPresentationEnd > minVideoPts ? videoPresentationEnd - minVideoPts : 0;
        result = _AddEditList(*videoTrack, static_cast<AP4_UI64>(videoStart - start), static_cast<AP4_UI64>(mediaTime),
                              static_cast<AP4_UI64>(shown), movieTimeScale);
    }
    if (audioTrack && AP4_SUCCEEDED(result)) {
        result = movie.AddTrack(audioTrack.get());
        if (AP4_SUCCEEDED(result)) audioTrack.release();
    }
    if (videoTrack && AP4_SUCCEEDED(result)) {
        result = movie.AddTrack(videoTrack.get());
        if (AP4_SUCCEEDED(result)) videoTrack.release();
    }
    if (AP4_SUCCEEDED(result) && movie.GetMvhdAtom() != nullptr) movie.GetMvhdAtom()->SetNextTrackId(3);

    AP4_MemoryByteStream* moovStream = new (std::nothrow) AP4_MemoryByteStream();
    AP4_ContainerAtom* moov = movie.GetMoovAtom();
    const AP4_UI64 moovSize = moov ? moov->GetSize() : 0;
    if (AP4_SUCCEEDED(result) && (moovStream == nullptr || moov == nullptr)) result = AP4_ERROR_OUT_OF_MEMORY;
    if (AP4_SUCCEEDED(result)) result = moov->Write(*moovStream);
    if (AP4_SUCCEEDED(result)) result = WriteAll(*m_pFileStream, moovStream->GetData(), moovStream->GetDataSize());
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Flush();
    if (moovStream != nullptr) moovStream->Release();
    if (AP4_FAILED(result)) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMoov--> WritePartial error. size: %d\r\n",
                   static_cast<int>(moovSize));
        return -1;
    }
    m_ullWritePosition += moovSize;
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::WriteMoov end\r\n");
    return 0;
}

int AP4_HLSFileByteStream::ReviseMDataHead()
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::ReviseMDataHead \r\n");
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream == nullptr) return 0;
    AP4_Result ret = m_pFileStream->Seek(m_uiMDataHeadPosition);
    SUTURA_ASSERT(ret == AP4_SUCCESS);
    ret = m_pFileStream->WriteUI32(static_cast<AP4_UI32>(m_ullMDataSize));
    SUTURA_ASSERT(ret == AP4_SUCCESS);
    static_cast<void>(m_pFileStream->Flush());
    return 0;
}

int AP4_HLSFileByteStream::WriteExtraBoxes(ExtraBoxTable& boxes)
{
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream == nullptr) {
        boxes.clear();
        return 0;
    }
    AP4_Result result = m_pFileStream->Seek(m_ullWritePosition);
    for (auto& entry : boxes) {
        std::vector<AP4_UI08>& payload = entry.second;
        if (AP4_SUCCEEDED(result)) {
            result = m_pFileStream->WriteUI32(static_cast<AP4_UI32>(kMediaDataHeaderSize + payload.size()));
        }
        if (AP4_SUCCEEDED(result)) result = m_pFileStream->WriteUI32(entry.first);
        if (AP4_SUCCEEDED(result)) {
            result = WriteAll(*m_pFileStream, payload.data(), static_cast<AP4_Size>(payload.size()));
        }
        std::vector<AP4_UI08>().swap(payload);
    }
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Flush();
    boxes.clear();
    if (AP4_FAILED(result)) {
        // The file would lack boxes the host asked for: the export fails.
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteExtraBoxes--> WritePartial error. result: %d\r\n",
                   static_cast<int>(result));
        return kResultWrite;
    }
    return 0;
}

void AP4_HLSFileByteStream::CloseExportFile()
{
    _StopWriter();
    _StopFlusher();
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) m_pFileStream->Close();
}

AP4_Result AP4_HLSFileByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::ReadPartial \r\n");
    bytes_read = 0;
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) static_cast<void>(m_pFileStream->ReadPartial(buffer, bytes_to_read, bytes_read));
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSFileByteStream::WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::WritePartial \r\n");
    bytes_written = 0;
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) {
        static_cast<void>(m_pFileStream->WritePartial(buffer, bytes_to_write, bytes_written));
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSFileByteStream::Seek(AP4_Position position)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::Seek \r\n");
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) static_cast<void>(m_pFileStream->Seek(position));
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSFileByteStream::Tell(AP4_Position& position)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::Tell \r\n");
    position = 0;
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) static_cast<void>(m_pFileStream->Tell(position));
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSFileByteStream::GetSize(AP4_LargeSize& size)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::GetSize \r\n");
    size = 0;
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) static_cast<void>(m_pFileStream->GetSize(size));
    return AP4_SUCCESS;
}
