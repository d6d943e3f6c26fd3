// Owners of FFmpeg's objects, each freed the way FFmpeg asks for it, so
// that no path of the code that uses them leaks one.
#ifndef SUTURA_AVGLUE_AV_HOLDERS_H
#define SUTURA_AVGLUE_AV_HOLDERS_H

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

struct CAvPacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
typedef std::unique_ptr<AVPacket, CAvPacketFreer> CAvPacketPtr;

struct CAvBsfFreer {
    void operator()(AVBSFContext* bsf) const { av_bsf_free(&bsf); }
};
typedef std::unique_ptr<AVBSFContext, CAvBsfFreer> CAvBsfPtr;

struct CAvCodecParametersFreer {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
typedef std::unique_ptr<AVCodecParameters, CAvCodecParametersFreer> CAvCodecParametersPtr;

// A demultiplexer opened with avformat_open_input.
struct CAvInputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
typedef std::unique_ptr<AVFormatContext, CAvInputCloser> CAvInputPtr;

// A muxer made with avformat_alloc_output_context2.
struct CAvOutputFreer {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
typedef std::unique_ptr<AVFormatContext, CAvOutputFreer> CAvOutputPtr;

// A custom I/O context and its buffer (which FFmpeg may have replaced).
struct CAvIoContextFreer {
    void operator()(AVIOContext* context) const
    {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};
typedef std::unique_ptr<AVIOContext, CAvIoContextFreer> CAvIoContextPtr;

// Options handed to FFmpeg, which takes out those it knows.
class CAvDictionary {
public:
    CAvDictionary() = default;
    ~CAvDictionary() { av_dict_free(&m_pEntries); }
    CAvDictionary(const CAvDictionary&) = delete;
    CAvDictionary& operator=(const CAvDictionary&) = delete;

    AVDictionary** Get() { return &m_pEntries; }

private:
    AVDictionary* m_pEntries = nullptr;
};

#endif
