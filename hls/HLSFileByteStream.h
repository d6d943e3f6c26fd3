// The writer of the HLS export: turns batches of buffered MPEG-TS bytes into
// one MP4 file. In order it writes the file type box and a media data box
// header (with the first batch that has video), the media data batch after
// batch (each batch's audio chunk, then its video chunk, video encrypted
// when a key is set; a video chunk large enough to go to the file while it
// is made comes first, its audio after it), the movie box built from its
// two sample tables, the revised media data size, and the host's extra
// boxes.
#ifndef SUTURA_HLS_HLS_FILE_BYTE_STREAM_H
#define SUTURA_HLS_HLS_FILE_BYTE_STREAM_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ap4/core/Ap4Array.h"
#include "ap4/core/Ap4ByteStream.h"
#include "crypto/TrackEncrypter.h"
#include "hls/HLSSmapleTable.h"
#include "hls/HLSTimeLine.h"
#include "streams/HLSReleasableStream.h"
#include "streams/Win32FileByteStream.h"
#include "streams/Log.h"
#include "sutura/Sutura.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;
class AP4_Track;
class AP4_Movie;
struct HLSBatchTrack;

// What demultiplexing a batch changes in the writer beyond the batch
// itself: the picture size, the timescales and the time line. The writer
// holds it as a base, so that a batch demultiplexed again can set all of
// it back in one copy.
struct HLSTimeLineState {
    AP4_UI32 m_uiVideoWidth = 0;
    AP4_UI32 m_uiVideoHeight = 0;
    AP4_UI32 m_uiVideoTimeScale = 0;
    AP4_UI32 m_uiAudioTimeScale = 0;
    // The first batch's audio bit rate (FFmpeg's estimate).
    AP4_UI32 m_uiAudioBitRate = 0;
    // Where each packet goes, and which are left out.
    CHLSTimeLine m_timeLine;
};

class AP4_HLSFileByteStream : public AP4_ByteStream, private HLSTimeLineState {
public:
    // The largest batch chunk (audio or video) gathered in memory, and the
    // largest single video sample.
    static const AP4_UI32 kMaxChunkData = 0x4000000;
    // A batch's video goes to the file in pieces of about this many bytes
    // as it is made, rather than being gathered whole (the audio, small,
    // follows it).
    static const AP4_UI32 kVideoSpillBytes = 0x40000;
    // Chunk bytes handed to the write thread and not yet written, at most.
    static const size_t kMaxQueuedWrites = 2;
    // A media data box is closed before it would grow past this many bytes.
    static const AP4_UI64 kMediaDataBoxLimit = 0xFFFFFFFFull;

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

    typedef std::map<AP4_UI32, std::vector<AP4_UI08>> ExtraBoxTable;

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
    enum AudioChoice { kAudioMuxedFirst, kAudioSeparateFirst, kAudioNone };
    void SetAudioChoice(AudioChoice choice) { m_eAudioChoice = choice; }
    // Whether the audio track is taken from the separate audio (known once
    // a batch with video was decoded).
    bool UsesSeparateAudio() const;
    // Whether a batch with video has been decoded and had an audio stream
    // to take (its segments' own or the separate one).
    bool FoundAudio() const { return m_eAudioSource == kSourceMuxed || m_eAudioSource == kSourceSeparate; }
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
    void SetMediaDataBoxLimit(AP4_UI64 limit) { m_ullMediaDataBoxLimit = limit; }
    // For tests: the largest chunk offset kept in 32 bits, so that 64-bit
    // offsets can be seen on small inputs.
    void SetChunkOffsetLimit(AP4_UI64 limit) { m_ullChunkOffsetLimit = limit; }
    // For tests: a smaller piece of video that goes to the file while a
    // batch is made, so that small inputs are written in pieces.
    void SetVideoSpillBytes(AP4_UI32 bytes) { m_uiVideoSpillBytes = bytes > 0 ? bytes : 1; }

private:
    class CBatch;
    class CBatchReader;
    ~AP4_HLSFileByteStream() override;

    int _FlushChunks(CBatch& batch);
    // Writes the video gathered so far, once there is enough of it and the
    // batch is known to be kept.
    int _SpillVideo(CBatch& batch);
    // Hands `data`'s bytes to the write thread, which writes them behind
    // what it was given before; `data` is left empty, with storage of an
    // earlier write to fill. 0, or kResultWrite once a write has failed.
    int _QueueWrite(AP4_DataBuffer& data);
    // Waits until the write thread has written all it was given; 0, or
    // kResultWrite when one of its writes failed.
    int _DrainWrites();
    // Writes the bytes to the file; false (logged, and every later write
    // refused) when that fails.
    bool _WriteChunkBytes(const AP4_DataBuffer& data);
    // m_fileLock, once the write thread has nothing left to write: every
    // use of the file but the write thread's own goes through this.
    std::unique_lock<std::mutex> _LockFile();
    void _RunWriter();
    void _StopWriter();
    // Nothing of the batch is to be read again: its stream may let go of
    // what has been read.
    void _KeepBatch(CBatch& batch);
    // Whether the media data box being written can take `room` more bytes
    // of the batch's chunks; caller holds m_fileLock or is the only writer.
    bool _FitsMediaDataBox(const CBatch& batch, AP4_UI64 room) const;
    // Callers of these hold m_fileLock.
    int _OpenNextMediaDataBox();
    int _WriteMediaDataHeader();
    // Asks the flusher thread (started on the first call) to put what the
    // batches wrote on disk while the next batch is demultiplexed, so that
    // the final flush waits for the last batch only. Takes m_fileLock.
    void _RequestFlush();
    void _StopFlusher();
    void _RunFlusher();
    // Gives the batch's streams what the earlier batches' analysis found;
    // false (and nothing changed) unless every audio and video stream has
    // its match.
    bool _PresetStreams(AVFormatContext& format);
    void _RecordStreamFacts(const CBatch& batch);
    // One go at a batch; kBatchAgain when it was started from earlier
    // facts that did not hold (nothing of it is kept then).
    int _DecodeBatch(IWeftByteStream* pStream, IWeftByteStream* pAudioStream, bool mayPreset);
    // The batch's video stream (of its segments) and audio stream (of its
    // segments or of the separate audio, as chosen), and their clocks.
    int _ChooseStreams(CBatch& batch);
    bool _DescriptionsChanged(const CBatch& batch) const;
    // A demultiplexed packet of the track: placed on the time line and
    // added to its chunk, or held until its section's place is known.
    int _OfferPacket(CBatch& batch, CHLSTimeLine::Track track, AVPacket* pkt);
    // Adds the held packets whose place is known now, in their order.
    int _ReleaseHeldPackets(CBatch& batch);
    int _AddAudioPacket(CBatch& batch, AVPacket* pkt, const CHLSTimeLine::Entry& entry);
    int _AddVideoPacket(CBatch& batch, AVPacket* pkt, const CHLSTimeLine::Entry& entry);
    int _MakeAudioDescription(CBatch& batch, const AVPacket* pkt);
    int _MakeAc3Description(CBatch& batch, const AVPacket* pkt);
    int _MakeVideoDescription(CBatch& batch, const AVPacket* pkt);
    int _AppendSample(HLSBatchTrack& track, const AVPacket* pkt, const AP4_UI08* data, AP4_Size size);
    // The level-2 lines that count the packets left out.
    void _LogDroppedPackets();
    AP4_Result _AddEditList(AP4_Track& track, AP4_UI64 empty_duration, AP4_UI64 media_time, AP4_UI64 shown_media,
                            AP4_UI32 movie_time_scale);
    AP4_Result _SetChunkOffsets(AP4_Track& track, const AP4_Array<AP4_UI64>& offsets);

    CWin32FileByteStream* m_pFileStream = nullptr;
    AP4_HLSSmapleTable* m_pVideoSampleTable = nullptr;
    AP4_HLSSmapleTable* m_pAudioSampleTable = nullptr;
    AP4_UI64 m_ullWritePosition = 0;
    AP4_UI64 m_ullMDataSize = 0;
    // 64 bits: a media data box after the first may start beyond 4 GiB.
    AP4_UI64 m_uiMDataHeadPosition = 0;
    AP4_UI32 m_uiReferenceCount = 1;
    AP4_Array<AP4_UI64> m_aAudioChunkOffsets;
    AP4_Array<AP4_UI64> m_aVideoChunkOffsets;
    AP4_TrackEncrypter* m_pTrackEncrypter = nullptr;
    bool m_bHevc = false;
    bool m_bHeaderWritten = false;
    sutura::CLoggerRef m_logger;

    // Our additions.
    bool m_bEncrypt = false;
    // The description of each track's last batch: a chunk whose
    // description decodes alike uses the table's last entry.
    std::unique_ptr<AP4_SampleDescription> m_apLastDescription[2];
    // Encrypted video whose parameter sets changed between batches keeps
    // its one entry, which decrypters that restore only a track's first
    // rely on: it becomes an 'avc3' one ('hev1' is already), and the first
    // picture of every batch from then on carries its parameter sets.
    bool m_bVideoInBand = false;
    AudioChoice m_eAudioChoice = kAudioMuxedFirst;
    // Where the audio track comes from, once the first batch with video
    // has settled it.
    enum AudioSource { kSourceUndecided, kSourceMuxed, kSourceSeparate, kSourceNone };
    AudioSource m_eAudioSource = kSourceUndecided;
    bool m_bLacksVideo = false;
    // The chunks being gathered (audio, video); kept from batch to batch,
    // so that their storage is allocated once.
    AP4_DataBuffer m_aChunkData[2];
    // What FFmpeg's analysis of the first batches found out about the
    // streams: a later batch with the same streams starts from that
    // instead of analysing (decoding) its own start again.
    class CStreamFacts;
    std::unique_ptr<CStreamFacts> m_pStreamFacts;
    AP4_UI64 m_ullMediaDataBoxLimit = kMediaDataBoxLimit;
    AP4_UI64 m_ullChunkOffsetLimit = 0xFFFFFFFFull;
    AP4_UI32 m_uiVideoSpillBytes = kVideoSpillBytes;

    // Every use of m_pFileStream holds m_fileLock: the flusher thread
    // flushes the stream while the caller's thread demultiplexes.
    std::mutex m_fileLock;
    std::condition_variable m_flushWake;
    std::thread m_flusher;
    bool m_bFlushWanted = false;
    bool m_bFlusherStop = false;

    // The chunks' bytes reach the file on a thread of their own, in the
    // order they were handed over, while the caller's thread goes on
    // demultiplexing; a batch ends once they are written.
    std::mutex m_writeLock;  // guards what follows
    std::condition_variable m_writeWake;
    std::condition_variable m_writeDone;
    std::deque<std::unique_ptr<AP4_DataBuffer>> m_aQueuedWrites;
    std::vector<std::unique_ptr<AP4_DataBuffer>> m_aSpareWriteBuffers;
    std::thread m_writer;
    bool m_bWriteBusy = false;
    bool m_bWriterStop = false;
    bool m_bNoWriter = false;  // the thread could not start: writes are done in place
    std::atomic<bool> m_bWriteFailed{false};
};

#endif
