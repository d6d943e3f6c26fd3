#include "hls/HLSBatchInput.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "hls/AudioFrames.h"

namespace {

// The 33-bit clock of MPEG-2 time stamps, which packed audio's are.
const int64_t kMpegClockWrap = int64_t{1} << 33;
const AVRational kMpegTimeBase = {1, 90000};
// The most packed audio one batch may hold: it is read whole to be timed.
const uint64_t kMaxPackedAudioBytes = 64u * 1024 * 1024;

// The box types a fragmented MP4 segment or its initialization section may
// start with.
bool StartsWithBox(const uint8_t* data, size_t size)
{
    if (size < 8) return false;
    static const char* const kTypes[] = {"ftyp", "styp", "moov", "moof", "sidx", "prft", "emsg", "free", "skip"};
    for (const char* type : kTypes) {
        if (std::memcmp(data + 4, type, 4) == 0) return true;
    }
    return false;
}

}  // namespace

CHLSBatchInput::Kind CHLSBatchInput::KindOf(const uint8_t* data, size_t size)
{
    if (size >= 1 && data[0] == 0x47) return kTransportStream;
    HLS_AdtsHeader adts;
    if ((size >= 3 && std::memcmp(data, "ID3", 3) == 0) || HLS_ParseAdtsHeader(data, static_cast<AP4_Size>(size), adts))
        return kPackedAudio;
    if (StartsWithBox(data, size)) return kFragmentedMp4;
    return kTransportStream;
}

CHLSBatchInput::CHLSBatchInput(const sutura::CLoggerRef& logger) : m_logger(logger), m_input(logger) {}

CHLSBatchInput::~CHLSBatchInput() = default;

int CHLSBatchInput::Open(IWeftByteStream* stream, int64_t probeBytes)
{
    uint8_t start[16] = {};
    uint32_t got = 0;
    const int32_t count = stream->Read(start, sizeof(start), &got, true);
    if (stream->Seek(0) != 0) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"the batch cannot be read from its start\r\n");
        return kResultOpenStream;
    }
    m_kind = KindOf(start, count > 0 ? static_cast<size_t>(count) : 0);
    if (m_kind == kPackedAudio && !_TimePackedAudio(stream)) return kResultOpenStream;

    const int attached = m_input.Attach(stream);
    if (attached != 0) return attached;
    CAvDictionary options;
    const AVInputFormat* forced = nullptr;
    int64_t openingBytes = 0;
    if (m_kind == kTransportStream) {
        // Open as FFmpeg's own tools do: every program map is read before
        // the first packets are handed out, so that those keep their time
        // stamps.
        av_dict_set(options.Get(), "scan_all_pmts", "1", 0);
        // The time line unwraps the 33-bit clock itself, the same way in
        // every batch: a demuxer opened for one batch would move the time
        // stamps on one side of a wrap by 2^33 as its first packets suggest.
        av_dict_set(options.Get(), "correct_ts_overflow", "0", 0);
        // The transport stream demuxer keeps as many bytes as the probe
        // size for going back after its scan for program maps, in a buffer
        // filled as the whole batch goes through it; a batch's maps are at
        // its start, so a smaller size does for the opening. The stream
        // analysis reads as far as ever.
        openingBytes = probeBytes;
    } else {
        forced = av_find_input_format(m_kind == kFragmentedMp4 ? "mov" : "aac");
    }
    return m_input.Open(forced, options.Get(), openingBytes);
}

int CHLSBatchInput::Analyse()
{
    // The initialization section describes every stream of fragmented MP4.
    if (m_kind == kFragmentedMp4) return 0;
    const int result = avformat_find_stream_info(m_input.Format(), nullptr);
    if (result < 0) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"Stream Info Invalid: result = %d\r\n", result);
        return kResultStreamInfo;
    }
    return 0;
}

AVRational CHLSBatchInput::TimeBase(const AVStream& stream) const
{
    return m_kind == kPackedAudio ? kMpegTimeBase : stream.time_base;
}

int64_t CHLSBatchInput::Wrap(const AVStream& stream) const
{
    if (m_kind == kPackedAudio) return kMpegClockWrap;
    return stream.pts_wrap_bits > 0 && stream.pts_wrap_bits < 63 ? int64_t{1} << stream.pts_wrap_bits : 0;
}

int CHLSBatchInput::Read(AVPacket* packet)
{
    const int result = av_read_frame(m_input.Format(), packet);
    if (result < 0 || m_kind != kPackedAudio) return result;
    // Our time for the frame that starts where the packet does; a packet
    // that is none of the frames found is left without time stamps.
    packet->pts = packet->dts = AV_NOPTS_VALUE;
    packet->duration = 0;
    const auto found = std::lower_bound(m_aFrames.begin(), m_aFrames.end(), packet->pos,
                                        [](const Frame& frame, int64_t offset) { return frame.offset < offset; });
    if (found != m_aFrames.end() && found->offset == packet->pos) {
        packet->pts = packet->dts = found->time;
        packet->duration = found->duration;
    }
    return 0;
}

bool CHLSBatchInput::_TimePackedAudio(IWeftByteStream* stream)
{
    const uint64_t size = stream->GetSize();
    if (size > kMaxPackedAudioBytes) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"a batch of packed audio of %I64u bytes is too large\r\n",
                   static_cast<unsigned long long>(size));
        return false;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"out of memory for a batch of packed audio\r\n");
        return false;
    }
    size_t filled = 0;
    while (filled < bytes.size()) {
        uint32_t got = 0;
        const int32_t count = stream->Read(bytes.data() + filled, static_cast<uint32_t>(std::min<size_t>(
                                                                      bytes.size() - filled, 0x100000)),
                                           &got, true);
        if (count <= 0) break;
        filled += static_cast<size_t>(count);
    }
    bytes.resize(filled);
    if (stream->Seek(0) != 0) return false;

    // Each segment's frames play one after the other from its tag's time.
    m_aFrames.clear();
    bool timed = false;
    int64_t segmentStart = 0;
    int64_t lastEnd = 0;
    uint64_t samples = 0;  // of the segment, before this frame
    uint32_t rate = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        const uint8_t* p = bytes.data() + at;
        const AP4_Size left = static_cast<AP4_Size>(std::min<size_t>(bytes.size() - at, 0xFFFFFFFFu));
        HLS_Id3Tag tag;
        HLS_AdtsHeader frame;
        if (HLS_ParseId3Tag(p, left, tag)) {
            if (tag.hasTimestamp) {
                timed = true;
                segmentStart = static_cast<int64_t>(tag.timestamp);
                samples = 0;
            }
            at += tag.size;
            continue;
        }
        if (!HLS_ParseAdtsHeader(p, left, frame) || frame.frameLength > left) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE,
                       L"packed audio: byte %I64u starts neither an ADTS frame nor an ID3 tag\r\n",
                       static_cast<unsigned long long>(at));
            return false;
        }
        if (!timed) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE,
                       L"packed audio without a time stamp: no ID3 PRIV frame "
                       L"com.apple.streaming.transportStreamTimestamp before its first frame\r\n");
            return false;
        }
        if (rate != 0 && frame.sampleRate != rate) {
            // A new rate counts on from where the frames before it end.
            segmentStart = lastEnd;
            samples = 0;
        }
        rate = frame.sampleRate;
        const int64_t begin = av_rescale(static_cast<int64_t>(samples), 90000, rate);
        const int64_t end = av_rescale(static_cast<int64_t>(samples + frame.samples), 90000, rate);
        m_aFrames.push_back(Frame{static_cast<int64_t>(at), segmentStart + begin, end - begin});
        lastEnd = segmentStart + end;
        samples += frame.samples;
        at += frame.frameLength;
    }
    return true;
}
