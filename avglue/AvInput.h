// FFmpeg's demultiplexer over one of our byte streams (IWeftByteStream):
// a custom I/O context that reads the stream from where it stands, without
// seeking, and the format context opened on it; and the start of the
// "aac_adtstoasc" filter that both the HLS writer and the remux of a
// transport-stream piece put ADTS audio through.
#ifndef SUTURA_AVGLUE_AV_INPUT_H
#define SUTURA_AVGLUE_AV_INPUT_H

#include <cstdint>

#include "avglue/AvHolders.h"
#include "support/Log.h"
#include "sutura/Sutura.h"

// FFmpeg's read callback over an IWeftByteStream (the opaque pointer): the
// bytes read; AVERROR_EOF at the end, also when a stream answers a read at
// its end with a failure; AVERROR(EIO) for a failed read, and for an answer
// that is no byte count of this read (a stream may give its positive
// system error).
int AvReadStream(void* opaque, uint8_t* buffer, int size);

class CAvInput {
public:
    // The bytes read from the stream at a time (the I/O buffer's size).
    static const int kIoBufferSize = 32768;

    explicit CAvInput(const sutura::CLoggerRef& logger);
    // The demultiplexer closes before the I/O context it reads through.
    ~CAvInput();
    CAvInput(const CAvInput&) = delete;
    CAvInput& operator=(const CAvInput&) = delete;

    // Makes the I/O context over `stream`: 0, ZDE_GENERIC_OUTOFMEMORY
    // (-19010) or kErrorDemuxAllocation (-19201), logged.
    int Attach(IWeftByteStream* stream, int bufferSize = kIoBufferSize);
    // What the stream's first bytes are, as FFmpeg's probe tells (null when
    // it cannot tell). The bytes probed stay in the I/O context: a
    // demultiplexer opened then reads from the stream's start.
    const AVInputFormat* Probe();
    // Opens the demultiplexer, of `format` (null: FFmpeg finds out), with
    // `options` (may be null); `probeBytes` > 0 limits what FFmpeg probes and
    // looks back over while it opens (its own limit holds again afterwards).
    // 0, kErrorDemuxAllocation or ZDE_SPLIT_OPEN_STREAM (-19202), logged.
    int Open(const AVInputFormat* format, AVDictionary** options, int64_t probeBytes = 0);
    // Closes the demultiplexer and the I/O context.
    void Close();

    // Null until opened.
    AVFormatContext* Format() const { return m_pFormat.get(); }
    // Null until attached.
    AVIOContext* Io() const { return m_pIo.get(); }

private:
    sutura::CLoggerRef m_logger;
    CAvIoContextPtr m_pIo;
    CAvInputPtr m_pFormat;  // after m_pIo: closed first
};

// Starts FFmpeg's "aac_adtstoasc" filter for the ADTS stream of `parameters`
// on the clock `timeBase`: raw AAC frames come out of it, and its par_out
// gets the AudioSpecificConfig. 0; AVERROR(ENOMEM) when it cannot be made;
// otherwise the filter's own failure to start.
int AvStartAdtsFilter(const AVCodecParameters& parameters, AVRational timeBase, CAvBsfPtr& filter);

#endif
