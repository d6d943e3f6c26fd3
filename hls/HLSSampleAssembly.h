// The sample assembly of the HLS writer: the packets of a batch, once the
// time line has placed them, become the samples of the batch's two chunks
// (audio and video), gathered in memory in the form the file carries them.
// Video: NAL units behind 4-byte lengths (converted from Annex B), made in
// place at the end of the chunk and encrypted there when a key is set; the
// batch's first picture gets the parameter sets put in front when the
// track's one entry (encrypted video keeps one) does not describe them.
// Each track's sample description is made from the batch's first packet:
// AAC and MP3 from the stream's parameters, AC-3 and E-AC-3 from their
// first sync frames (E-AC-3's data rate the highest of the batch's), H.264
// and HEVC from the extra data or the first picture's parameter sets.
#ifndef SUTURA_HLS_HLS_SAMPLE_ASSEMBLY_H
#define SUTURA_HLS_HLS_SAMPLE_ASSEMBLY_H

#include <memory>

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "hls/HLSSmapleTable.h"
#include "hls/HLSTimeLine.h"
#include "support/Log.h"

struct AVCodecParameters;
struct AVPacket;
class AP4_TrackEncrypter;

// One track's chunk being gathered in a batch. Its storage is kept from
// batch to batch, so that it is allocated once.
struct HLSBatchTrack {
    // Starts an empty chunk; false when memory runs out.
    bool NewChunk();

    std::unique_ptr<HLSChunkInfo> pChunk;
    // The chunk's bytes not yet handed to the file.
    AP4_DataBuffer data;
    bool bFirstPacket = true;
    // The description made for this batch; each chunk's table entry is a
    // copy of it.
    std::unique_ptr<AP4_SampleDescription> pDescription;
};

class CHLSSampleAssembly {
public:
    // The largest chunk (audio or video) gathered in memory, and the
    // largest single video sample.
    static const AP4_UI32 kMaxChunkData = 0x4000000;
    enum { kResultOutOfMemory = -19010, kResultWrite = -19711 };

    explicit CHLSSampleAssembly(const sutura::CLoggerRef& logger);

    // The video is HEVC (else H.264); `encrypter` encrypts it (null: the
    // video stays clear).
    void SetVideoForm(bool hevc, AP4_TrackEncrypter* encrypter);

    // A batch starts: empty chunks, no descriptions, room for about
    // `videoBytes` of video. `streamsPreset`: the streams were given an
    // earlier batch's parameters instead of being analysed. 0 or
    // kResultOutOfMemory.
    int BeginBatch(bool streamsPreset, AP4_UI64 videoBytes);
    HLSBatchTrack& GetTrack(CHLSTimeLine::Track track) { return m_aTracks[track]; }
    const HLSBatchTrack& GetTrack(CHLSTimeLine::Track track) const { return m_aTracks[track]; }
    // Bytes of the video chunk being gathered that are in the file already.
    AP4_UI64 GetVideoWritten() const { return m_ullVideoWritten; }
    void SetVideoWritten(AP4_UI64 bytes) { m_ullVideoWritten = bytes; }

    // Adds a placed audio packet to the audio chunk, making the batch's
    // description with its first. `stream`: the audio stream's parameters;
    // `config`: those that hold its decoder configuration (the ADTS
    // filter's output for AAC); `bitRate`: the rate that stands for the
    // stream, set from the first batch's. 0 or a negative result (logged).
    int AddAudio(AVPacket* pkt, const AVCodecParameters& stream, const AVCodecParameters& config,
                 AP4_UI32& bitRate);
    // The first step of a placed video packet: the batch's description with
    // its first, and the room its sample may take in the chunk (`room`).
    // `lastVideo`: the description of the track's last chunk (null: none
    // yet); `inBand`: the track's pictures carry their parameter sets.
    int PrepareVideo(const AVPacket* pkt, const AVCodecParameters& stream, const AP4_SampleDescription* lastVideo,
                     bool inBand, AP4_UI64& room);
    // The second: the sample made at the end of the video chunk.
    int AddVideo(AVPacket* pkt, AP4_UI64 room);

private:
    int _MakeAudioDescription(const AVPacket* pkt, const AVCodecParameters& stream, const AVCodecParameters& config,
                              AP4_UI32& bitRate);
    int _MakeAc3Description(const AVPacket* pkt, const AVCodecParameters& stream);
    int _MakeVideoDescription(const AVPacket* pkt, const AVCodecParameters& stream);
    // Appends a sample to a chunk; `data` (null: the bytes are in the
    // chunk already) is gathered.
    int _AppendSample(HLSBatchTrack& track, const AVPacket* pkt, const AP4_UI08* data, AP4_Size size);

    sutura::CLoggerRef m_logger;
    bool m_bHevc = false;
    AP4_TrackEncrypter* m_pEncrypter = nullptr;
    HLSBatchTrack m_aTracks[CHLSTimeLine::kTrackCount];
    AP4_UI64 m_ullVideoWritten = 0;
    bool m_bFirstVideoAtom = true;
    // The video arrives in Annex B form and is converted.
    bool m_bVideoAnnexB = false;
    // The batch's first picture takes its parameter sets in front.
    bool m_bVideoParameterSets = false;
    bool m_bStreamsPreset = false;
    // The parameter sets the picture being added takes in front.
    AP4_DataBuffer m_parameterSets;
};

#endif
