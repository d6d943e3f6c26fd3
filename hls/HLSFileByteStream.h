// The writer of the HLS export: turns batches of buffered MPEG-TS bytes into
// one MP4 file. In order it writes the file type box and a media data box
// header (with the first batch that has video), the media data batch after
// batch (each batch's audio chunk, then its video chunk, video encrypted
// when a key is set; a video chunk large enough to go to the file while it
// is made comes first, its audio after it), the movie box built from its
// two sample tables, the revised media data size, and the host's extra
// boxes.
//
// It drives the writer's parts, each with a job and a header of its own: a
// batch's FFmpeg demultiplexing session (HLSDemuxSession), the time line
// (HLSTimeLine, with the packets waiting for it in HLSTimeLinePackets), the
// sample assembly (HLSSampleAssembly), the media data writer
// (HLSMediaDataWriter) and the movie builder (HLSMovieBuilder); the video
// is encrypted by AP4_TrackEncrypter (TrackEncrypter).
#ifndef SUTURA_HLS_HLS_FILE_BYTE_STREAM_H
#define SUTURA_HLS_HLS_FILE_BYTE_STREAM_H

#include <map>
#include <memory>
#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "hls/HLSAudioSource.h"
#include "hls/HLSMediaDataWriter.h"
#include "hls/HLSMovieBuilder.h"
#include "hls/HLSSampleAssembly.h"
#include "hls/HLSTimeLine.h"
#include "hls/TrackEncrypter.h"
#include "streams/HLSReleasableStream.h"
#include "support/Log.h"
#include "sutura/Sutura.h"

struct AVPacket;
struct CHLSStreamFacts;

class AP4_HLSFileByteStream : public AP4_ByteStream, private HLSTimeLineState {
public:
    // The largest batch chunk (audio or video) gathered in memory, and the
    // largest single video sample.
    static const AP4_UI32 kMaxChunkData = CHLSSampleAssembly::kMaxChunkData;
    // A batch's video goes to the file in pieces of about this many bytes
    // as it is made, rather than being gathered whole (the audio, small,
    // follows it).
    static const AP4_UI32 kVideoSpillBytes = 0x40000;
    // Chunk bytes handed to the write thread and not yet written, at most.
    static const size_t kMaxQueuedWrites = CHLSMediaDataWriter::kMaxQueuedWrites;
    // A media data box is closed before it would grow past this many bytes.
    static const AP4_UI64 kMediaDataBoxLimit = CHLSMediaDataWriter::kMediaDataBoxLimit;

    // Result codes of the writer.
    enum {
        kResultOutOfMemory = -19010,
        kResultAllocContext = -19201,
        kResultOpenStream = -19202,
        kResultStreamInfo = -19203,
        kResultWrite = -19711,
    };
    // Internal: the batch is to be demultiplexed again.
    static const int kBatchAgain = 1;

    typedef CHLSMediaDataWriter::ExtraBoxTable ExtraBoxTable;

    // Reference count 1.
    explicit AP4_HLSFileByteStream(const sutura::CLoggerRef& logger);
    AP4_HLSFileByteStream(const AP4_HLSFileByteStream&) = delete;
    AP4_HLSFileByteStream& operator=(const AP4_HLSFileByteStream&) = delete;

    // Creates (or truncates) the output file; 0, or -1 without a stream.
    int CreateExportFile(const wchar_t* path);
    // Sets up the video encryption from a 16-byte key; an empty key leaves
    // the video in the clear. 0, -19010 or the encrypter's failure.
    int PrepareForEncrypting(std::vector<AP4_UI08> key);
    // One batch of segment bytes, read from the stream's start to its end:
    // transport stream segments, or fragmented MP4 segments behind their
    // initialization section. 0 or a negative result (see the enum).
    int DecodeM3U8ByteStream(IWeftByteStream* pStream);
    // The same, with the segments of a separate audio rendition that cover
    // the batch's time (transport stream, packed audio or fragmented MP4
    // behind its initialization section; null: none), from which the audio
    // track is taken as SetAudioChoice says.
    int DecodeM3U8ByteStream(IWeftByteStream* pStream, IWeftByteStream* pAudioStream);
    // Where the audio track comes from. kAudioMuxedFirst (the default): the
    // segments' own audio, else the separate audio; kAudioSeparateFirst:
    // the separate audio, else the segments' own; kAudioNone: no audio
    // track. What the first batch with video finds holds for the export.
    enum AudioChoice {
        kAudioMuxedFirst = kHLSAudioMuxedFirst,
        kAudioSeparateFirst = kHLSAudioSeparateFirst,
        kAudioNone = kHLSAudioNone
    };
    void SetAudioChoice(AudioChoice choice) { m_eAudioChoice = choice; }
    // Whether the audio track is taken from the separate audio (known once
    // a batch with video was decoded).
    bool UsesSeparateAudio() const { return m_eAudioSource == kHLSSourceSeparate; }
    // Whether a batch with video has been decoded and had an audio stream
    // to take (its segments' own or the separate one).
    bool FoundAudio() const { return m_eAudioSource == kHLSSourceMuxed || m_eAudioSource == kHLSSourceSeparate; }
    // Whether the export failed because its first batch had no video.
    bool LacksVideo() const { return m_bLacksVideo; }
    // Whether any audio was written.
    bool HasAudio() const { return m_timeLine.HasPlaced(CHLSTimeLine::kAudio); }
    // Media that is missing from the track (a gap in the playlist) before
    // what comes next: its next step forward of up to this many
    // milliseconds more than usual keeps its place instead of opening a
    // section (see CHLSTimeLine::AllowGap).
    void AllowGap(CHLSTimeLine::Track track, AP4_UI64 milliseconds) { m_timeLine.AllowGap(track, milliseconds); }
    // The next batch opens a new section of the time line (its first
    // segment follows a discontinuity tag).
    void StartSection() { m_timeLine.StartSection(); }
    // The time line so far: its sections and the packets left out.
    const CHLSTimeLine& GetTimeLine() const { return m_timeLine; }
    // How long the video written so far plays, in milliseconds.
    AP4_UI64 GetVideoMilliseconds() const;
    int WriteFtyp();
    int WriteMDataHead();
    // Appends the movie box; 0 or -1.
    int WriteMoov();
    // Writes the final size of the (last) media data box; always 0.
    int ReviseMDataHead();
    // Appends the boxes in ascending type order and empties the table.
    int WriteExtraBoxes(ExtraBoxTable& boxes);
    // Closes the file handle without flushing (a background flush of the
    // batches is waited for first).
    void CloseExportFile();

    // AP4_Referenceable
    void AddReference() override;
    void Release() override;

    // AP4_ByteStream: forwarded to the output file; always AP4_SUCCESS.
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

    // For tests: a lower media data box limit, so that splitting can be
    // seen on small inputs.
    void SetMediaDataBoxLimit(AP4_UI64 limit) { m_mediaData.SetMediaDataBoxLimit(limit); }
    // For tests: the largest chunk offset kept in 32 bits, so that 64-bit
    // offsets can be seen on small inputs.
    void SetChunkOffsetLimit(AP4_UI64 limit) { m_movie.SetChunkOffsetLimit(limit); }
    // For tests: a smaller piece of video that goes to the file while a
    // batch is made, so that small inputs are written in pieces.
    void SetVideoSpillBytes(AP4_UI32 bytes) { m_uiVideoSpillBytes = bytes > 0 ? bytes : 1; }

private:
    class CBatch;
    ~AP4_HLSFileByteStream() override;

    // One go at a batch; kBatchAgain when it was started from earlier
    // facts that did not hold (nothing of it is kept then).
    int _DecodeBatch(IWeftByteStream* pStream, IWeftByteStream* pAudioStream, bool mayPreset);
    // The file header, with the first batch that has video: 0 or a
    // negative result (logged).
    int _StartFile(const CBatch& batch);
    // A description unlike the track's last one: the stream's parameters
    // are no longer those the batch was started from.
    bool _DescriptionsChanged(const CBatch& batch) const;
    // A demultiplexed packet of the track: placed on the time line and
    // added to its chunk, or held until its section's place is known.
    int _OfferPacket(CBatch& batch, CHLSTimeLine::Track track, AVPacket* pkt);
    // Adds the held packets whose place is known now, in their order.
    int _ReleaseHeldPackets(CBatch& batch);
    int _AddPacket(CBatch& batch, CHLSTimeLine::Track track, AVPacket* pkt, const CHLSTimeLine::Entry& entry);
    int _AddAudioPacket(CBatch& batch, AVPacket* pkt, const CHLSTimeLine::Entry& entry);
    int _AddVideoPacket(CBatch& batch, AVPacket* pkt, const CHLSTimeLine::Entry& entry);
    // Writes the chunks gathered so far (audio, then video; the rest of the
    // video first when its start is in the file already), records them in
    // the tables and starts new, empty ones.
    int _FlushChunks();
    // Writes the video gathered so far, once there is enough of it and the
    // batch is known to be kept.
    int _SpillVideo(CBatch& batch);
    // Nothing of the batch is to be read again: its stream may let go of
    // what has been read.
    void _KeepBatch(CBatch& batch);
    // Whether the media data box being written can take the batch's chunks
    // and `room` more bytes.
    bool _FitsMediaDataBox(AP4_UI64 room);

    sutura::CLoggerRef m_logger;
    AP4_UI32 m_uiReferenceCount = 1;
    AP4_TrackEncrypter* m_pTrackEncrypter = nullptr;
    bool m_bEncrypt = false;
    bool m_bHevc = false;
    bool m_bHeaderWritten = false;
    bool m_bLacksVideo = false;
    AudioChoice m_eAudioChoice = kAudioMuxedFirst;
    // Where the audio track comes from, once the first batch with video
    // has settled it.
    HLSAudioSource m_eAudioSource = kHLSSourceUndecided;
    // What FFmpeg's analysis of the first batches found out about the
    // streams: a later batch with the same streams starts from that.
    std::unique_ptr<CHLSStreamFacts> m_pStreamFacts;
    AP4_UI32 m_uiVideoSpillBytes = kVideoSpillBytes;

    // The parts: the file and its media data, the chunks being gathered,
    // the tables and the movie built from them.
    CHLSMediaDataWriter m_mediaData;
    CHLSSampleAssembly m_assembly;
    CHLSMovieBuilder m_movie;
};

#endif
