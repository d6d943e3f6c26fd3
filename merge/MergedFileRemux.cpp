// Probing a piece, and copying the audio and video of a transport-stream
// piece into a temporary MP4 file that is then added like any MP4 piece.
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "ap4/core/Ap4Utils.h"
#include "avglue/AvHolders.h"
#include "avglue/AvInput.h"
#include "avglue/AvLog.h"
#include "merge/MergedFile.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Time.h"
#include "sutura/SuturaResults.h"

namespace {

const int kIoBufferSize = static_cast<int>(AP4_MergedFile::kProbeBufferSize);
static_assert(AP4_MergedFile::kProbeBufferSize == CAvInput::kIoBufferSize, "the probe reads one I/O buffer");
const int kResultStreamInfo = sutura::kErrorNoStreamInfo;           // -19203
const int kResultAllocContext = sutura::kErrorDemuxAllocation;      // -19201
const int kResultOutOfMemory = sutura::ZDE_GENERIC_OUTOFMEMORY;     // -19010
const int kResultOpenStream = sutura::ZDE_SPLIT_OPEN_STREAM;        // -19202
const int kResultWriteHeader = -19712;
const int kResultRemux = -1;

// What the writer of the temporary file is handed: the file, and whether a
// write has failed (the muxer is not told, so that it still finishes).
struct CTmpFileSink {
    HANDLE hFile;
    bool bWriteFailed;
};

// The time of a kept packet: what the filters of later packets look at.
struct CKeptPacket {
    bool bKept = false;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t duration = 0;
};

// Whether the packet goes into the temporary file; a kept video packet may
// have its time stamps filled in.
bool KeepPacket(AVPacket& packet, bool isAudio, CKeptPacket& lastVideo, const CKeptPacket& lastAudio)
{
    if (isAudio && packet.pts == AV_NOPTS_VALUE) return false;
    if (packet.pts == AV_NOPTS_VALUE && packet.dts == AV_NOPTS_VALUE && (packet.flags & AV_PKT_FLAG_KEY) == 0)
        return false;
    if (!isAudio) {
        // A picture keeps its presentation time: with B-frames it differs
        // from the decoding time, and taking one for the other would show
        // the pictures in decoding order. Only a missing one is filled in.
        if (packet.dts == AV_NOPTS_VALUE) {
            // No decoding time: it goes on from the last kept picture;
            // before the first one there is nothing to go on from.
            if (!lastVideo.bKept) return false;
            if (packet.duration < 0) packet.duration = lastVideo.duration;
            packet.dts = AP4_SaturatingAdd(lastVideo.dts, packet.duration);
        }
        if (packet.pts == AV_NOPTS_VALUE || packet.pts < packet.dts) packet.pts = packet.dts;
        if (lastVideo.bKept && packet.dts <= AP4_SaturatingAdd(lastVideo.dts, packet.duration / 2)) return false;
    } else if (lastAudio.bKept && packet.dts < lastAudio.dts) {
        return false;
    }
    return true;
}

// The filter's one packet for `packet`, in its place; false (the packet
// unchanged) when the filter refused it.
bool FilterAudio(AVBSFContext* bsf, AVPacket* packet, AVPacket* scratch)
{
    av_packet_unref(scratch);
    if (av_packet_ref(scratch, packet) < 0) return false;
    if (av_bsf_send_packet(bsf, scratch) < 0) {
        av_packet_unref(scratch);
        return false;
    }
    // The ADTS filter gives one packet for each it takes.
    if (av_bsf_receive_packet(bsf, scratch) < 0) return false;
    av_packet_unref(packet);
    av_packet_move_ref(packet, scratch);
    return true;
}

}  // namespace

// FFmpeg's write callback onto the temporary file.
static int write_buffer(void* opaque, uint8_t* buffer, int size)
{
    CTmpFileSink* sink = static_cast<CTmpFileSink*>(opaque);
    if (sink == nullptr || sink->hFile == INVALID_HANDLE_VALUE) return -1;
    if (size <= 0) return 0;
    DWORD written = 0;
    const BOOL ret = WriteFile(sink->hFile, buffer, static_cast<DWORD>(size), &written, nullptr);
    SUTURA_ASSERT(ret);
    if (!ret || written != static_cast<DWORD>(size)) sink->bWriteFailed = true;
    return ret ? static_cast<int>(written) : 0;
}

// FFmpeg's seek callback on the temporary file: always from the start, and
// 0 whatever was asked.
static int64_t seek_buffer(void* opaque, int64_t offset, int /*whence*/)
{
    const CTmpFileSink* sink = static_cast<const CTmpFileSink*>(opaque);
    if (sink == nullptr || sink->hFile == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    SetFilePointerEx(sink->hFile, distance, nullptr, FILE_BEGIN);
    return 0;
}

int AP4_MergedFile::AddStream(IWeftByteStream* stream, const char* tempPath, AP4_UI32 position)
{
    const sutura::CAvLogScope avLog(m_logger);  // the probe's, demuxer's and muxer's own messages into the log
    if (stream == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"IByteStream * pStream is NULL.\r\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // FFmpeg reads the piece once, from where it stands.
    CAvInput input(m_logger);
    const int attached = input.Attach(stream, kIoBufferSize);
    if (attached != 0) return attached;
    // What the piece is, told by its first bytes. Anything but a transport
    // stream is parsed by our own layer: FFmpeg opening a movie whose index
    // sits at its end would read every byte of it to get there, since it
    // cannot seek here.
    const AVInputFormat* format = input.Probe();
    if (format == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"ZDE_SPLIT_OPEN_STREAM-> Open Input Stream Error!!");
        return kResultOpenStream;
    }
    if (format->name == nullptr || std::strcmp(format->name, "mpegts") != 0) {
        input.Close();
        // A failed seek shows as a piece that does not parse.
        stream->Seek(0);
        return AddAP4File(stream, position);
    }
    // The probe's bytes stay in the I/O context: the demuxer reads from the
    // piece's start.
    const int opened = input.Open(format, nullptr);
    if (opened != 0) return opened;

    if (tempPath == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    const size_t pathLength = std::strlen(tempPath);
    int wideLength = 0;
    if (pathLength > 0 && pathLength < static_cast<size_t>(INT_MAX))
        wideLength = MultiByteToWideChar(CP_ACP, 0, tempPath, static_cast<int>(pathLength), nullptr, 0);
    std::wstring widePath;
    if (wideLength > 0) {
        widePath.resize(static_cast<size_t>(wideLength));
        wideLength = MultiByteToWideChar(CP_ACP, 0, tempPath, static_cast<int>(pathLength), &widePath[0], wideLength);
    }
    if (wideLength <= 0) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"AP4_MergedFile::AddStream MultiByteToWideChar Error!!");
        return kResultRemux;
    }
    widePath.resize(static_cast<size_t>(wideLength));

    const DWORD start = GetTickCount();
    const int remuxResult = OutPutTmpFile(input.Format(), tempPath);
    const DWORD elapsed = GetTickCount() - start;
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"transcoding time is : %d\r\n", static_cast<int>(elapsed));
    input.Close();
    if (remuxResult != 0) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"Transcoding Error!!");
        return kResultRemux;
    }
    // The file is ours from now on, whatever becomes of the piece.
    m_tmpFileNames.push_back(tempPath);

    CWin32FileByteStream* fileStream = CWin32FileByteStream::CreateInstance(widePath.c_str(), GENERIC_READ, nullptr,
                                                                            m_logger);
    if (fileStream == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"CWin32FileByteStream::CreateInstance failed: out of memory.\r\n");
        return kResultRemux;
    }
    m_tmpStreams.push_back(fileStream);  // takes the stream's first reference
    return AddAP4File(static_cast<IWeftByteStream*>(fileStream), position);
}

int AP4_MergedFile::OutPutTmpFile(AVFormatContext* input, const char* tempPath)
{
    if (input == nullptr || tempPath == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    int result = avformat_find_stream_info(input, nullptr);
    if (result < 0) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L" Stream Info Invalid: result = %d\r\n", result);
        return kResultStreamInfo;
    }
    AVFormatContext* rawOutput = nullptr;
    result = avformat_alloc_output_context2(&rawOutput, nullptr, "MP4", nullptr);
    if (result < 0 || rawOutput == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L" alloc_output_context2 error: result = %d\r\n", result);
        return kResultAllocContext;
    }
    CAvOutputPtr output(rawOutput);

    // The exporter hands a fresh file, but whatever lies at the path is
    // replaced: the file holds exactly the new movie.
    m_hTmpFile = CreateFileA(tempPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hTmpFile == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L" AP4_MergedFile::OutPutTmpFile -> CreateFileA error%s -- %d\r\n",
                   platform::Utf8ToWide(tempPath).c_str(), static_cast<int>(error));
        return kResultRemux;
    }
    // Closed last, after the muxer and its I/O context are gone.
    struct FileCloser {
        HANDLE& hFile;
        ~FileCloser()
        {
            CloseHandle(hFile);
            hFile = INVALID_HANDLE_VALUE;
        }
    } fileCloser{m_hTmpFile};
    CTmpFileSink sink = {m_hTmpFile, false};

    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"Alloc buffer[%d] failed: out of memory.\r\n", kIoBufferSize);
        return kResultOutOfMemory;
    }
    AVIOContext* rawIo = avio_alloc_context(buffer, kIoBufferSize, 1, &sink, nullptr, write_buffer, seek_buffer);
    if (rawIo == nullptr) {
        av_free(buffer);
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"Alloc AVIOContext failed: out of memory.\r\n");
        return kResultAllocContext;
    }
    CAvIoContextPtr io(rawIo);
    output->pb = io.get();
    output->flags = AVFMT_FLAG_CUSTOM_IO;
    // Freed before the I/O context it writes to.
    struct OutputFirst {
        CAvOutputPtr& output;
        ~OutputFirst() { output.reset(); }
    } outputFirst{output};

    int audioIndex = -1;
    int videoIndex = -1;
    for (unsigned int i = 0; i < input->nb_streams; ++i) {
        const AVStream* inStream = input->streams[i];
        AVStream* outStream = avformat_new_stream(output.get(), nullptr);
        if (outStream == nullptr) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"avformat_new_stream failed: out of memory.\r\n");
            return kResultAllocContext;
        }
        if (inStream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audioIndex = static_cast<int>(i);
        if (inStream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) videoIndex = static_cast<int>(i);
        if (avcodec_parameters_copy(outStream->codecpar, inStream->codecpar) < 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"avcodec_copy_context failed: out of memory.\r\n");
            return kResultAllocContext;
        }
        outStream->codecpar->codec_tag = 0;
        // The muxer picks its own time scale; this one keeps the
        // transport stream's clock for the video.
        outStream->time_base = inStream->time_base;
    }

    // AAC comes in ADTS framing; MP4 wants raw frames and the decoder
    // configuration in the sample entry. The filter gives the configuration
    // with its first packet, which the muxer takes into its 'esds'. Other
    // audio goes through as it is.
    CAvBsfPtr bsf;
    if (audioIndex >= 0 && input->streams[audioIndex]->codecpar->codec_id == AV_CODEC_ID_AAC) {
        const AVStream* inStream = input->streams[audioIndex];
        const bool ready = AvStartAdtsFilter(*inStream->codecpar, inStream->time_base, bsf) == 0 &&
                           avcodec_parameters_copy(output->streams[audioIndex]->codecpar, bsf->par_out) >= 0;
        if (ready) output->streams[audioIndex]->codecpar->codec_tag = 0;
        if (!ready) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"av_bitstream_filter_init(aac_adtstoasc) failed.\r\n");
            return kResultAllocContext;
        }
    }

    // A piece after the first must have its tracks' time scales, and the
    // muxer would pick its own for the video (the transport stream's
    // 90 kHz): it is asked for the first piece's instead.
    CAvDictionary options;
    const AP4_UI32 videoTimeScale = videoIndex >= 0 ? _FirstPieceTimeScale(static_cast<unsigned int>(videoIndex)) : 0;
    if (videoTimeScale != 0 &&
        av_dict_set_int(options.Get(), "video_track_timescale", static_cast<int64_t>(videoTimeScale), 0) < 0) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"avformat_write_header failed.\r\n");
        return kResultWriteHeader;
    }
    if (avformat_write_header(output.get(), options.Get()) < 0) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"avformat_write_header failed.\r\n");
        return kResultWriteHeader;
    }

    CAvPacketPtr packet(av_packet_alloc());
    CAvPacketPtr scratch(av_packet_alloc());
    if (!packet || !scratch) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"Alloc buffer[%d] failed: out of memory.\r\n",
                   static_cast<int>(sizeof(AVPacket)));
        av_write_trailer(output.get());
        return kResultOutOfMemory;
    }
    CKeptPacket lastVideo;
    CKeptPacket lastAudio;
    std::vector<int64_t> lastWritten(output->nb_streams, AV_NOPTS_VALUE);
    // The piece starts at 0: a transport stream's clock starts anywhere,
    // and the MP4 would keep that start as a gap before the media, which
    // the merged movie would then play between its pieces. One shift for
    // every stream keeps them in step.
    std::vector<int64_t> shifts(input->nb_streams, 0);
    if (input->start_time != AV_NOPTS_VALUE) {
        for (unsigned int i = 0; i < input->nb_streams; ++i) {
            shifts[i] = av_rescale_q(input->start_time, AV_TIME_BASE_Q, input->streams[i]->time_base);
        }
    }
    for (;;) {
        av_packet_unref(packet.get());
        result = av_read_frame(input, packet.get());
        if (result == AVERROR_EOF) {
            SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"av_read_frame Reach the end\r\n");
            break;
        }
        if (result < 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"[Sutura] av_read_frame end or failed:\r\n");
            break;
        }
        const int index = packet->stream_index;
        if (index < 0 || (index != audioIndex && index != videoIndex)) continue;
        const bool isAudio = index == audioIndex;
        if (!KeepPacket(*packet, isAudio, lastVideo, lastAudio)) continue;
        CKeptPacket& last = isAudio ? lastAudio : lastVideo;
        last.bKept = true;
        last.dts = packet->dts;
        last.duration = packet->duration;

        // A packet the filter refuses is written as it came.
        if (isAudio && bsf) FilterAudio(bsf.get(), packet.get(), scratch.get());

        const AVRational inBase = input->streams[index]->time_base;
        const AVRational outBase = output->streams[index]->time_base;
        const AVRounding rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
        const int64_t shift = shifts[static_cast<size_t>(index)];
        if (packet->pts != AV_NOPTS_VALUE) packet->pts = AP4_SaturatingAdd(packet->pts, -shift);
        if (packet->dts != AV_NOPTS_VALUE) packet->dts = AP4_SaturatingAdd(packet->dts, -shift);
        packet->pts = av_rescale_q_rnd(packet->pts, inBase, outBase, rounding);
        packet->dts = av_rescale_q_rnd(packet->dts, inBase, outBase, rounding);
        packet->duration = av_rescale_q(packet->duration, inBase, outBase);
        packet->pos = -1;
        packet->stream_index = index;
        // The muxer takes only rising decoding times: a packet the rules
        // keep at the time of the one before (or that the rescaling brought
        // there) goes one tick after it.
        int64_t& written = lastWritten[static_cast<size_t>(index)];
        if (written != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && packet->dts <= written) {
            packet->dts = AP4_SaturatingAdd(written, 1);
            if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) packet->pts = packet->dts;
        }
        if (packet->dts != AV_NOPTS_VALUE) written = packet->dts;
        if (av_write_frame(output.get(), packet.get()) < 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"[Sutura] av_write_frame failed failed:\r\n");
            break;
        }
        // Nothing more can reach the file once a write has failed.
        if (sink.bWriteFailed) break;
    }
    av_packet_unref(packet.get());
    av_write_trailer(output.get());
    // So would a piece whose reading failed before its end (a damaged
    // stream reads to its end; only its packets suffer).
    const int readError = input->pb != nullptr ? input->pb->error : 0;
    if (readError < 0 && readError != AVERROR_EOF) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"reading the piece failed before its end: %d.\r\n", readError);
        return kResultRemux;
    }
    if (sink.bWriteFailed) {
        // A piece cut short by a full disk would pass for complete.
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"writing the temporary file %s failed.\r\n",
                   platform::Utf8ToWide(tempPath).c_str());
        return kResultRemux;
    }
    return 0;
}

AP4_UI32 AP4_MergedFile::_FirstPieceTimeScale(unsigned int trackIndex) const
{
    if (m_pieces.empty() || m_pieces[0]->GetMovie() == nullptr) return 0;
    AP4_List<AP4_Track>::Item* item = m_pieces[0]->GetMovie()->GetTracks().FirstItem();
    for (unsigned int i = 0; item != nullptr && i < trackIndex; ++i) item = item->GetNext();
    const AP4_Track* track = item != nullptr ? item->GetData() : nullptr;
    return track != nullptr && track->GetType() == AP4_Track::TYPE_VIDEO ? track->GetMediaTimeScale() : 0;
}
