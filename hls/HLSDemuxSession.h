// The FFmpeg demultiplexing session of one batch of the HLS writer. It
// opens the batch's inputs (its segments, and the segments of a separate
// audio rendition that cover its time), takes the streams the writer
// chooses (the video of the segments; the audio of the segments or of the
// separate rendition), can give a batch whose streams are those of the
// earlier batches what their analysis found instead of analysing it again,
// and hands out the packets of those streams: with one input in its own
// order, with two in the order of their time, as a transport stream would
// interleave them; AAC from ADTS frames as raw frames. What it leaves out
// (an audio frame that is no ADTS frame, a picture without time) is counted
// on the time line.
#ifndef SUTURA_HLS_HLS_DEMUX_SESSION_H
#define SUTURA_HLS_HLS_DEMUX_SESSION_H

#include <memory>

#include "avglue/AvHolders.h"
#include "hls/HLSAudioSource.h"
#include "hls/HLSBatchInput.h"
#include "hls/HLSTimeLine.h"
#include "support/Log.h"
#include "sutura/Sutura.h"

// What FFmpeg's analysis of a batch found out about its streams: a picture
// size and format, an AAC sample rate and channels. A later batch with the
// same streams starts from that instead of analysing (decoding) its own
// start again; the packets come out the same.
struct CHLSStreamFacts {
    CAvCodecParametersPtr video;
    CAvCodecParametersPtr audio;
    AVRational videoFrameRate = {0, 1};
    AVRational videoAverageFrameRate = {0, 1};
};

class CHLSDemuxSession {
public:
    enum { kResultOutOfMemory = -19010, kResultWrite = -19711 };

    explicit CHLSDemuxSession(const sutura::CLoggerRef& logger);
    ~CHLSDemuxSession();
    CHLSDemuxSession(const CHLSDemuxSession&) = delete;
    CHLSDemuxSession& operator=(const CHLSDemuxSession&) = delete;

    // Opens the segments' bytes, a transport stream's demultiplexer probing
    // at most `probeBytes` of them. With `presetFrom`, a batch of transport
    // stream segments whose audio and video streams match it is given those
    // facts (see IsPreset). 0 or a negative result (logged).
    int OpenSegments(IWeftByteStream* stream, int64_t probeBytes, const CHLSStreamFacts* presetFrom);
    // Whether the segments were given earlier facts instead of an analysis:
    // they must be checked before anything of them is kept.
    bool IsPreset() const { return m_bPreset; }
    // FFmpeg's analysis of the segments (nothing to do when preset).
    int AnalyseSegments();
    // Opens and analyses the separate audio: 0 or a negative result
    // (logged).
    int OpenSeparateAudio(IWeftByteStream* stream, int64_t probeBytes);
    bool HasSegments() const { return m_pMainInput != nullptr; }
    bool SegmentsAreTransportStream() const;
    // Takes the first video stream of the segments, and the first audio
    // stream of the segments or of the separate audio as `choice` says; a
    // `source` still undecided is settled by a batch with video.
    void ChooseStreams(HLSAudioChoice choice, HLSAudioSource& source);
    // Whether the writer takes the codecs of the streams (a video codec other
    // than the export's, `hevc` when `known`, is refused): 0, or kResultWrite
    // (logged).
    int CheckCodecs(bool known, bool hevc) const;
    // Keeps what the analysis found of the streams taken in `facts` (a
    // stream it could not tell all of leaves nothing to start from).
    void RecordFacts(CHLSStreamFacts& facts) const;

    AVStream* GetVideoStream() const { return m_pVideoStream; }
    AVStream* GetAudioStream() const { return m_pAudioStream; }
    // The audio stream is the separate audio's (which is always analysed).
    bool IsAudioSeparate() const { return m_pAudioStream != nullptr && m_pAudioFrom != m_pMainInput.get(); }
    // The clocks of the two streams' packets: time base and wrap.
    AVRational GetVideoTimeBase() const { return m_videoTimeBase; }
    AVRational GetAudioTimeBase() const { return m_audioTimeBase; }
    int64_t GetVideoWrap() const { return m_videoWrap; }
    int64_t GetAudioWrap() const { return m_audioWrap; }

    // Starts the packets: the time line takes the streams' clocks and
    // begins the batch, AAC audio goes through FFmpeg's ADTS filter. 0 or a
    // negative result (logged).
    int Start(CHLSTimeLine& timeLine);
    // The parameters that hold the audio's decoder configuration: the
    // filter's output for AAC, else the stream's own.
    const AVCodecParameters& GetAudioConfig() const;
    // The next packet of a stream taken: 0, with its track and the packet
    // (the caller's until the next call, which may change it); AVERROR_EOF
    // once every input has ended (an input that cannot be read further ends
    // there, logged). Packets left out are counted on `timeLine`.
    int Next(CHLSTimeLine& timeLine, CHLSTimeLine::Track& track, AVPacket*& packet);

private:
    class CReader;

    sutura::CLoggerRef m_logger;
    // The inputs: the segments (video, and their own audio), and the
    // separate audio when it is taken.
    std::unique_ptr<CHLSBatchInput> m_pMainInput;
    std::unique_ptr<CHLSBatchInput> m_pAudioInput;
    bool m_bPreset = false;
    int m_iAudioIndex = -1;
    int m_iVideoIndex = -1;
    AVStream* m_pAudioStream = nullptr;
    AVStream* m_pVideoStream = nullptr;
    // The input the audio stream is of.
    CHLSBatchInput* m_pAudioFrom = nullptr;
    AVRational m_audioTimeBase = {1, 90000};
    AVRational m_videoTimeBase = {1, 90000};
    int64_t m_audioWrap = 0;
    int64_t m_videoWrap = 0;
    CAvBsfPtr m_pAudioFilter;
    std::unique_ptr<CReader> m_pReader;
    // The packet read last, and the filter's packets of it.
    AVPacket* m_pCurrent = nullptr;
    CAvPacketPtr m_pFiltered;
    bool m_bFiltering = false;
};

#endif
