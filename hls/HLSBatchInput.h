// One input of a batch of the HLS writer, as FFmpeg demultiplexes it
// through a custom I/O context over the batch's bytes. The bytes are the
// batch's segments one after the other, of one of three kinds, told by
// their first bytes:
//   - MPEG transport stream segments;
//   - fragmented MP4 segments behind their initialization section (the
//     EXT-X-MAP), read by FFmpeg's MP4 demultiplexer, whose streams the
//     initialization section describes fully (no analysis is needed);
//   - packed audio: ADTS frames, each segment's behind an ID3 tag whose
//     PRIV frame gives the MPEG-2 time stamp of its first frame. FFmpeg's
//     ADTS demultiplexer reads the frames; their time stamps are ours,
//     each segment's frames counted on from its tag's time stamp, in
//     1/90000 s on a 33-bit clock like a transport stream's.
#ifndef SUTURA_HLS_HLS_BATCH_INPUT_H
#define SUTURA_HLS_HLS_BATCH_INPUT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "avglue/AvInput.h"
#include "support/Log.h"
#include "sutura/Sutura.h"

class CHLSBatchInput {
public:
    enum Kind { kTransportStream, kFragmentedMp4, kPackedAudio };

    // Results, the writer's own.
    static const int kResultOutOfMemory = -19010;
    static const int kResultAllocContext = -19201;
    static const int kResultOpenStream = -19202;
    static const int kResultStreamInfo = -19203;

    // The kind of bytes that start so (a transport stream when they are
    // none of the others, for FFmpeg to make out).
    static Kind KindOf(const uint8_t* data, size_t size);

    explicit CHLSBatchInput(const sutura::CLoggerRef& logger);
    ~CHLSBatchInput();
    CHLSBatchInput(const CHLSBatchInput&) = delete;
    CHLSBatchInput& operator=(const CHLSBatchInput&) = delete;

    // Opens the stream's bytes from its start: 0, or one of the results
    // above (logged). `probeBytes`: what a transport stream's demultiplexer
    // may probe and look back over while it opens (0: FFmpeg's default).
    int Open(IWeftByteStream* stream, int64_t probeBytes);
    // FFmpeg's analysis of the streams, where the kind needs one: 0, or
    // kResultStreamInfo (logged).
    int Analyse();

    Kind GetKind() const { return m_kind; }
    AVFormatContext* Format() const { return m_input.Format(); }
    // The clock of a stream's packets as Read gives them: their time base,
    // and the modulus their time stamps wrap at (0: they do not wrap).
    AVRational TimeBase(const AVStream& stream) const;
    int64_t Wrap(const AVStream& stream) const;

    // The next packet: 0, AVERROR_EOF at the end, another negative value
    // when the input cannot be read further.
    int Read(AVPacket* packet);

private:
    // Packed audio: where each ADTS frame starts in the batch and when it
    // plays. False (logged) when the bytes are not ID3 tags and ADTS
    // frames, or the first frame has no time stamp before it.
    bool _TimePackedAudio(IWeftByteStream* stream);

    struct Frame {
        int64_t offset;
        int64_t time;      // 1/90000 s
        int64_t duration;  // 1/90000 s
    };

    sutura::CLoggerRef m_logger;
    Kind m_kind = kTransportStream;
    CAvInput m_input;
    std::vector<Frame> m_aFrames;
};

#endif
