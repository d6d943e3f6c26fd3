/*
 * Turns one batch's bytes into a single run of audio and video packets. The segments, and a
 * separate audio input if there is one, are opened and analysed or preset first; then the streams
 * are chosen, and Start hands their clocks to the time line, sets up the AAC filter and builds the
 * reader. That order matters, because the reader and the filter take over what the choice stored
 * in the session. Next then pulls packets from the reader, which merges two inputs by time, and
 * passes audio through the filter when there is one.
 */
#include "hls/HLSDemuxSession.h"

#include <algorithm>
#include <new>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "avglue/AvInput.h"

namespace {

// AV_NOPTS_VALUE is the smallest int64_t: taken for a time, it would sort before every real stamp.
bool HasValue(int64_t ts)
{
    return ts != AV_NOPTS_VALUE;
}

// Gives the batch's streams what the earlier batches' analysis found; false
// (and nothing changed) unless every audio and video stream has its match.
bool PresetStreams(AVFormatContext& format, const CHLSStreamFacts& facts)
{
    // With no streams the loops below would find no mismatch and report a preset, so that case is
    // refused here.
    if (!facts.video || format.nb_streams == 0) return false;
    // All streams are compared before one is written to, so that a mismatch in the last stream
    // leaves the first as the demuxer made it.
    for (unsigned int i = 0; i < format.nb_streams; ++i) {
        const AVCodecParameters* par = format.streams[i]->codecpar;
        const AVCodecParameters* known = par->codec_type == AVMEDIA_TYPE_VIDEO   ? facts.video.get()
                                         : par->codec_type == AVMEDIA_TYPE_AUDIO ? facts.audio.get()
                                                                                 : nullptr;
        // Facts that are null count as a mismatch. RecordFacts keeps audio facts for AAC only, so
        // a batch with an MP3 stream fails here and gets its own analysis. Streams that are
        // neither audio nor video are ignored.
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
        const AVCodecParameters* known = type == AVMEDIA_TYPE_VIDEO ? facts.video.get() : facts.audio.get();
        if (avcodec_parameters_copy(stream->codecpar, known) < 0) return false;
        if (type == AVMEDIA_TYPE_VIDEO) {
            // The frame rates are fields of the AVStream, not of its codec parameters, so the copy
            // above does not bring them along.
            stream->r_frame_rate = facts.videoFrameRate;
            stream->avg_frame_rate = facts.videoAverageFrameRate;
        }
    }
    return true;
}

}  // namespace

// The packets of a batch's inputs one after the other: with one input in
// its own order, with a separate audio input too in the order of their
// time, so that the time line and the chunks see both tracks as a
// transport stream would interleave them. An input that cannot be read
// further ends there (logged); the others go on.
class CHLSDemuxSession::CReader {
public:
    // Slot 0 is the segments, slot 1 the separate audio, and that only if ChooseStreams took its
    // stream: an input opened but not chosen is never read. Either slot may be empty. A failed
    // packet allocation shows in Ready, as a constructor cannot return it.
    explicit CReader(const CHLSDemuxSession& session) : m_session(session)
    {
        m_sources[0].input = session.m_pMainInput.get();
        m_sources[1].input =
            session.m_pAudioFrom == session.m_pAudioInput.get() ? session.m_pAudioInput.get() : nullptr;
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
        // A two-way merge: each live input holds at most one packet read ahead, and the one with
        // the lowest key goes out. With video waiting at 9000 and audio at 8000 the audio goes
        // first; the video stays pending, and the next call reads the audio input only.
        Source* chosen = nullptr;
        int failure = AVERROR_EOF;
        for (Source& source : m_sources) {
            if (source.input == nullptr || source.ended) continue;
            if (!source.pending) {
                const int result = source.input->Read(source.packet.get());
                if (result < 0) {
                    source.ended = true;
                    // With slot 1 in use the error is logged here, since the caller will only see
                    // the end of the inputs. Otherwise it is returned, and the session logs it.
                    if (result != AVERROR_EOF) {
                        failure = result;
                        if (m_sources[1].input != nullptr) {
                            SUTURA_LOG(m_session.m_logger, sutura::LOG_FAILURE,
                                       L"[AP4_HLSFileByteStream] av_read_frame failed:\r\n");
                        }
                    }
                    continue;
                }
                source.pending = true;
                source.key = _Key(source);
            }
            // The comparison is strict, so at equal keys the segments' packet goes before the
            // separate audio's.
            if (chosen == nullptr || source.key < chosen->key) chosen = &source;
        }
        if (chosen == nullptr) return m_sources[1].input != nullptr ? AVERROR_EOF : failure;
        // The next call reads into this same packet again, so the session must be done with it by
        // then.
        chosen->pending = false;
        packet = chosen->packet.get();
        from = chosen->input;
        return 0;
    }

private:
    struct Source {
        CHLSBatchInput* input = nullptr;
        CAvPacketPtr packet;
        bool pending = false;
        bool ended = false;
        // Set only once a packet of a taken stream has had a time; until then `key` may be
        // borrowed from the other input, or be 0.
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
        // The index alone would not do: both inputs number their streams from 0, so the input is
        // compared too.
        if (source.input == m_session.m_pAudioFrom && packet.stream_index == m_session.m_iAudioIndex) {
            stream = m_session.m_pAudioStream;
        } else if (source.input == m_session.m_pMainInput.get() && packet.stream_index == m_session.m_iVideoIndex) {
            stream = m_session.m_pVideoStream;
        }
        int64_t reference = 0;
        // The input's own last key is the nearest reference; before it has one, the other input's
        // serves, so that both are unwrapped into the same turn of the clock.
        const bool haveReference = source.haveKey ? (reference = source.key, true) : _Reference(reference);
        // Decoding time is preferred because presentation times go back and forth where pictures
        // are reordered, which would upset the merge.
        const int64_t time = HasValue(packet.dts) ? packet.dts : packet.pts;
        if (stream == nullptr || !HasValue(time)) return reference;
        const AVRational base = source.input->TimeBase(*stream);
        const AVRational common = {1, 90000};
        int64_t key = av_rescale_q(time, base, common);
        const int64_t wrap = source.input->Wrap(*stream);
        // The very first timed packet has nothing to be unwrapped against and keeps its time as it
        // is.
        if (wrap > 0 && haveReference) {
            const int64_t modulus = av_rescale_q(wrap, base, common);
            // The shortest way from the reference to the new time, forwards or back. With a
            // modulus of 8589934592, a reference of 8589934000 and a time of 408, the remainder is
            // -8589933592, made positive 1000, so the key is 8589935000, just past the wrap. From
            // a reference of 1000, a time of 8589934092 gives a step of -1500 and the key -500.
            // The sign needs mending because % in C++ keeps that of the dividend.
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
            // Keys can be negative, so the first one found is taken as it is and not compared with
            // a starting 0.
            latest = any ? std::max(latest, source.key) : source.key;
            any = true;
        }
        return any;
    }

    const CHLSDemuxSession& m_session;
    Source m_sources[2];
};

CHLSDemuxSession::CHLSDemuxSession(const sutura::CLoggerRef& logger) : m_logger(logger) {}

// Defined here because the header only declares CReader, and the unique_ptr needs the whole type
// to delete it. Members go in reverse order of declaration, so the reader and the filter are gone
// before the inputs.
CHLSDemuxSession::~CHLSDemuxSession() = default;

int CHLSDemuxSession::OpenSegments(IWeftByteStream* stream, int64_t probeBytes, const CHLSStreamFacts* presetFrom)
{
    m_pMainInput.reset(new (std::nothrow) CHLSBatchInput(m_logger));
    if (!m_pMainInput) return kResultOutOfMemory;
    const int ret = m_pMainInput->Open(stream, probeBytes);
    if (ret != 0) return ret;
    // Presetting has to follow Open, which gives the format whose streams are matched. When it
    // fails, m_bPreset stays false and the caller has to run AnalyseSegments.
    m_bPreset = presetFrom != nullptr && m_pMainInput->GetKind() == CHLSBatchInput::kTransportStream &&
                PresetStreams(*m_pMainInput->Format(), *presetFrom);
    return 0;
}

int CHLSDemuxSession::AnalyseSegments()
{
    // A batch of separate audio alone has no main input, which counts as success.
    return m_bPreset || !m_pMainInput ? 0 : m_pMainInput->Analyse();
}

int CHLSDemuxSession::OpenSeparateAudio(IWeftByteStream* stream, int64_t probeBytes)
{
    m_pAudioInput.reset(new (std::nothrow) CHLSBatchInput(m_logger));
    if (!m_pAudioInput) return kResultOutOfMemory;
    int ret = m_pAudioInput->Open(stream, probeBytes);
    if (ret == 0) ret = m_pAudioInput->Analyse();
    if (ret != 0) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the separate audio cannot be read\r\n");
    }
    return ret;
}

bool CHLSDemuxSession::SegmentsAreTransportStream() const
{
    return m_pMainInput && m_pMainInput->GetKind() == CHLSBatchInput::kTransportStream;
}

namespace {

// The -1 for a null input lets ChooseStreams ask both inputs without checking which of them exist.
int FirstStream(const CHLSBatchInput* input, AVMediaType type)
{
    if (input == nullptr) return -1;
    const AVFormatContext* format = input->Format();
    for (unsigned int i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

void CHLSDemuxSession::ChooseStreams(HLSAudioChoice choice, HLSAudioSource& settled)
{
    CHLSBatchInput* main = m_pMainInput.get();
    const int video = FirstStream(main, AVMEDIA_TYPE_VIDEO);
    const int own = FirstStream(main, AVMEDIA_TYPE_AUDIO);
    const int other = FirstStream(m_pAudioInput.get(), AVMEDIA_TYPE_AUDIO);
    // Where the audio comes from is settled by the first batch with video
    // and holds for the export.
    HLSAudioSource source = settled;
    // With audio in both inputs, kHLSAudioMuxedFirst takes the segments' own and the remaining
    // choice the separate one; with audio in just one, that one is taken. With none the source
    // stays undecided, and a later batch may settle it.
    if (source == kHLSSourceUndecided) {
        if (choice == kHLSAudioNone) {
            source = kHLSSourceNone;
        } else if (own >= 0 && (choice == kHLSAudioMuxedFirst || other < 0)) {
            source = kHLSSourceMuxed;
        } else if (other >= 0) {
            source = kHLSSourceSeparate;
        }
        // A batch without video uses the source found for itself but does not bind the batches
        // after it.
        if (video >= 0 && source != kHLSSourceUndecided) settled = source;
    }
    const bool audioSeparate = source == kHLSSourceSeparate;
    // A settled source is not swapped for the other: if it is muxed and this batch's segments have
    // no audio, the batch has no audio stream, even where a separate input holds one.
    const int audio = source == kHLSSourceMuxed ? own : audioSeparate ? other : -1;
    // `main` may be null, but then `video` is -1 and nothing is dereferenced.
    if (video >= 0) {
        m_iVideoIndex = video;
        m_pVideoStream = main->Format()->streams[video];
        m_videoTimeBase = main->TimeBase(*m_pVideoStream);
        m_videoWrap = main->Wrap(*m_pVideoStream);
    }
    CHLSBatchInput* from = audioSeparate ? m_pAudioInput.get() : main;
    if (audio >= 0 && from != nullptr) {
        m_iAudioIndex = audio;
        m_pAudioStream = from->Format()->streams[audio];
        m_pAudioFrom = from;
        m_audioTimeBase = from->TimeBase(*m_pAudioStream);
        m_audioWrap = from->Wrap(*m_pAudioStream);
    }
}

int CHLSDemuxSession::CheckCodecs(bool known, bool hevc) const
{
    // A missing stream passes: only the codecs of streams that were chosen are judged.
    if (m_pVideoStream != nullptr) {
        const AVCodecID codec = m_pVideoStream->codecpar->codec_id;
        if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> unsupported video codec: %hs\r\n",
                       avcodec_get_name(codec));
            return kResultWrite;
        }
        // Only H.264 and HEVC get this far, so one flag tells them apart: with `hevc` false, an
        // HEVC batch gives true != false and is refused.
        if (known && (codec == AV_CODEC_ID_HEVC) != hevc) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the video codec changed to %hs\r\n",
                       avcodec_get_name(codec));
            return kResultWrite;
        }
    }
    if (m_pAudioStream != nullptr) {
        const AVCodecID codec = m_pAudioStream->codecpar->codec_id;
        if (codec != AV_CODEC_ID_AAC && codec != AV_CODEC_ID_MP3 && codec != AV_CODEC_ID_AC3 &&
            codec != AV_CODEC_ID_EAC3) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> unsupported audio codec: %hs\r\n",
                       avcodec_get_name(codec));
            return kResultWrite;
        }
    }
    return 0;
}

// (AAC only: a change of its parameters shows in the AudioSpecificConfig,
// which later batches are checked by.)
void CHLSDemuxSession::RecordFacts(CHLSStreamFacts& facts) const
{
    // The old facts are dropped first, so incomplete parameters or a failed copy leave null, which
    // PresetStreams takes as no match, and never a mix of two batches.
    auto keep = [](CAvCodecParametersPtr& kept, const AVCodecParameters* par, bool complete) {
        kept.reset();
        if (!complete) return;
        kept.reset(avcodec_parameters_alloc());
        if (kept && avcodec_parameters_copy(kept.get(), par) < 0) kept.reset();
    };
    if (const AVStream* video = m_pVideoStream) {
        const AVCodecParameters* par = video->codecpar;
        // FFmpeg marks an unknown pixel or sample format with -1, hence the test for 0 or more.
        keep(facts.video, par, par->width > 0 && par->height > 0 && par->format >= 0);
        facts.videoFrameRate = video->r_frame_rate;
        facts.videoAverageFrameRate = video->avg_frame_rate;
    }
    if (const AVStream* audio = m_pAudioStream) {
        const AVCodecParameters* par = audio->codecpar;
        keep(facts.audio, par,
             par->codec_id == AV_CODEC_ID_AAC && par->sample_rate > 0 && par->ch_layout.nb_channels > 0 &&
                 par->format >= 0);
    }
}

int CHLSDemuxSession::Start(CHLSTimeLine& timeLine)
{
    if (m_pAudioStream != nullptr) {
        timeLine.SetClock(CHLSTimeLine::kAudio, m_audioTimeBase.num, m_audioTimeBase.den, m_audioWrap);
    }
    if (m_pVideoStream != nullptr) {
        timeLine.SetClock(CHLSTimeLine::kVideo, m_videoTimeBase.num, m_videoTimeBase.den, m_videoWrap);
    }
    timeLine.BeginBatch(m_pAudioStream != nullptr, m_pVideoStream != nullptr);
    // For other codecs m_pAudioFilter stays null, which GetAudioConfig and Next read as "packets
    // pass unchanged".
    if (m_pAudioStream != nullptr && m_pAudioStream->codecpar->codec_id == AV_CODEC_ID_AAC) {
        // ADTS frames become raw frames; the filter gives the AudioSpecificConfig.
        const int started = AvStartAdtsFilter(*m_pAudioStream->codecpar, m_audioTimeBase, m_pAudioFilter);
        if (started == AVERROR(ENOMEM)) return kResultOutOfMemory;
        if (started < 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the AAC filter failed to start.\r\n");
            return kResultWrite;
        }
    }
    m_pFiltered.reset(av_packet_alloc());
    if (!m_pFiltered) return kResultOutOfMemory;
    // Built last, as its constructor copies which inputs ChooseStreams settled on.
    m_pReader.reset(new (std::nothrow) CReader(*this));
    if (!m_pReader || !m_pReader->Ready()) return kResultOutOfMemory;
    return 0;
}

const AVCodecParameters& CHLSDemuxSession::GetAudioConfig() const
{
    // Without a filter the audio stream must exist, since it is dereferenced unchecked. For AAC,
    // call this after Start: before it there is no filter output to give.
    return m_pAudioFilter ? *m_pAudioFilter->par_out : *m_pAudioStream->codecpar;
}

int CHLSDemuxSession::Next(CHLSTimeLine& timeLine, CHLSTimeLine::Track& track, AVPacket*& packet)
{
    // Each turn either drains the filter or reads one packet. An AAC packet sent to the filter
    // returns nothing by itself: the next turn fetches the result, and once the filter has no
    // more, reading resumes. Packets of streams not taken just lead to another turn.
    for (;;) {
        if (m_bFiltering) {
            av_packet_unref(m_pFiltered.get());
            // A nonzero result, including the filter's wish for more input, ends the draining. The
            // filter has to be emptied before the next send, which it may otherwise refuse.
            if (av_bsf_receive_packet(m_pAudioFilter.get(), m_pFiltered.get()) == 0) {
                m_pFiltered->stream_index = m_iAudioIndex;
                track = CHLSTimeLine::kAudio;
                packet = m_pFiltered.get();
                return 0;
            }
            m_bFiltering = false;
        }
        // Released only now, because the caller may use the packet until this call. After a
        // successful send the filter has taken its contents and this frees nothing; after a
        // refused one it frees the dropped frame.
        if (m_pCurrent != nullptr) av_packet_unref(m_pCurrent);
        m_pCurrent = nullptr;
        AVPacket* pkt = nullptr;
        const CHLSBatchInput* from = nullptr;
        const int readResult = m_pReader->Next(pkt, from);
        if (readResult == AVERROR_EOF) {
            SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"av_read_frame Reach the end\r\n");
            return AVERROR_EOF;
        }
        // A read error ends the batch like a normal end, so the packets handed out before it are
        // kept.
        if (readResult < 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"[AP4_HLSFileByteStream] av_read_frame failed:\r\n");
            return AVERROR_EOF;
        }
        m_pCurrent = pkt;
        if (from == m_pAudioFrom && pkt->stream_index == m_iAudioIndex) {
            if (!m_pAudioFilter) {
                track = CHLSTimeLine::kAudio;
                packet = pkt;
                return 0;
            }
            if (av_bsf_send_packet(m_pAudioFilter.get(), pkt) < 0) {
                SUTURA_LOG(m_logger, sutura::LOG_WARNING, L"an audio frame is not ADTS and is dropped\r\n");
                timeLine.CountDropped(CHLSTimeLine::kAudio, CHLSTimeLine::kDropUnreadable);
                continue;
            }
            m_bFiltering = true;
        } else if (from == m_pMainInput.get() && pkt->stream_index == m_iVideoIndex) {
            // A key picture is let through even without a time; other untimed pictures are counted
            // and left out.
            if (HasValue(pkt->pts) || HasValue(pkt->dts) || (pkt->flags & AV_PKT_FLAG_KEY) != 0) {
                track = CHLSTimeLine::kVideo;
                packet = pkt;
                return 0;
            }
            timeLine.CountDropped(CHLSTimeLine::kVideo, CHLSTimeLine::kDropUntimed);
        }
    }
}
