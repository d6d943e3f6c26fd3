/*
 * Feeds FFmpeg's demultiplexer from an IWeftByteStream through a chain of three objects: the
 * format context pulls from the I/O context, which calls AvReadStream, which reads the stream.
 * Attach has to come first, since Probe and Open both work on the I/O context it makes, and Probe
 * has to run before Open to help choose the format. The AAC filter start at the end shares no
 * state with the class.
 */
#include "avglue/AvInput.h"

#include <algorithm>

#include "sutura/SuturaResults.h"

int AvReadStream(void* opaque, uint8_t* buffer, int size)
{
    // FFmpeg wants the end as AVERROR_EOF, not as 0 bytes.
    if (opaque == nullptr || size <= 0) return AVERROR_EOF;
    // This cast is valid because Attach hands avio_alloc_context the same IWeftByteStream pointer
    // as opaque.
    IWeftByteStream* stream = static_cast<IWeftByteStream*>(opaque);
    uint32_t read = 0;
    // The answer is checked against the counter: 4096 with a counter of 4096 is a read, even if
    // 32768 bytes were asked for, while 5 with a counter still at 0 becomes AVERROR(EIO).
    const int32_t result = stream->Read(buffer, static_cast<uint32_t>(size), &read, true);
    if (result == 0) return AVERROR_EOF;
    // A stream may also answer a read at its end with its end-of-stream
    // code: still the end, not a failure.
    if (result < 0 && stream->GetSize() != 0 && stream->Tell() >= stream->GetSize()) return AVERROR_EOF;
    // A failed stream may answer with its (positive) system error: that is
    // no byte count, which the counter tells.
    if (result < 0 || result > size || static_cast<uint32_t>(result) != read) return AVERROR(EIO);
    return result;
}

CAvInput::CAvInput(const sutura::CLoggerRef& logger) : m_logger(logger) {}

CAvInput::~CAvInput()
{
    Close();
}

void CAvInput::Close()
{
    // The format context holds a bare pointer to the I/O context in its pb, so it has to go while
    // that is still alive.
    m_pFormat.reset();
    m_pIo.reset();
}

int CAvInput::Attach(IWeftByteStream* stream, int bufferSize)
{
    // A format context left from an earlier Attach would point to an I/O context that the reset
    // below frees. A failed Attach therefore leaves the object closed, not on its old stream.
    Close();
    // The buffer must come from av_malloc, because FFmpeg may free or replace it with its own
    // allocator.
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bufferSize)));
    if (buffer == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"Alloc buffer[%d] failed: out of memory.\r\n", bufferSize);
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }
    // The 0 makes this a context for reading, and the last two nulls are the write and seek
    // callbacks. Only the stream's pointer is kept, so the stream must outlive the reads made
    // through the context.
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, stream, AvReadStream, nullptr, nullptr);
    if (io == nullptr) {
        // No context has taken the buffer yet; once one exists, CAvIoContextFreer frees both.
        av_free(buffer);
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"Alloc AVIOContext failed: out of memory.\r\n");
        return sutura::kErrorDemuxAllocation;
    }
    m_pIo.reset(io);
    return 0;
}

const AVInputFormat* CAvInput::Probe()
{
    const AVInputFormat* format = nullptr;
    // The zeros start the probe at offset 0 and leave its size limit to FFmpeg.
    if (!m_pIo || av_probe_input_buffer2(m_pIo.get(), &format, nullptr, nullptr, 0, 0) < 0) return nullptr;
    return format;
}

int CAvInput::Open(const AVInputFormat* format, AVDictionary** options, int64_t probeBytes)
{
    // An Open without an Attach before it ends in the same error as a failed allocation.
    AVFormatContext* context = m_pIo ? avformat_alloc_context() : nullptr;
    if (context == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"Alloc AVFormatContext failed: out of memory.\r\n");
        return sutura::kErrorDemuxAllocation;
    }
    context->pb = m_pIo.get();
    // With this flag avformat_close_input leaves pb alone, so m_pIo stays its only owner.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    const int64_t analysisBytes = context->probesize;
    // The limit can only be lowered: from 5000000, a probeBytes of 1000000 gives 1000000, and one
    // of 8000000 leaves 5000000.
    if (probeBytes > 0) context->probesize = std::min<int64_t>(analysisBytes, probeBytes);
    if (avformat_open_input(&context, nullptr, format, options) != 0) {
        // avformat_open_input frees the context when it fails.
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"ZDE_SPLIT_OPEN_STREAM-> Open Input Stream Error!!");
        return sutura::ZDE_SPLIT_OPEN_STREAM;
    }
    // avformat_find_stream_info goes by probesize too, so a call after Open gets the full limit.
    context->probesize = analysisBytes;
    m_pFormat.reset(context);
    return 0;
}

int AvStartAdtsFilter(const AVCodecParameters& parameters, AVRational timeBase, CAvBsfPtr& filter)
{
    filter.reset();
    const AVBitStreamFilter* kind = av_bsf_get_by_name("aac_adtstoasc");
    AVBSFContext* bsf = nullptr;
    if (kind == nullptr || av_bsf_alloc(kind, &bsf) < 0) return AVERROR(ENOMEM);
    // From here on the caller's holder owns the filter, also when a later step fails: go by the
    // return code, not by whether filter is null.
    filter.reset(bsf);
    if (avcodec_parameters_copy(bsf->par_in, &parameters) < 0) return AVERROR(ENOMEM);
    // av_bsf_init reads par_in and time_base_in, so both have to be set before it.
    bsf->time_base_in = timeBase;
    return av_bsf_init(bsf);
}
