// The movie builder of the HLS export: the two sample tables (video and
// audio) that every batch's chunks are recorded in, each chunk with its
// file offset and the sample description its samples decode by (one that
// decodes like the track's last one is not repeated: one entry serves every
// chunk that has it), and at the end the movie built from them: audio track
// then video track, the chunk offsets recorded (64-bit ones where an
// offset needs them), an edit list where a track's presentation starts
// later than the movie's or inside its media, and the video entries
// protected when the video is encrypted.
#ifndef SUTURA_HLS_HLS_MOVIE_BUILDER_H
#define SUTURA_HLS_HLS_MOVIE_BUILDER_H

#include <memory>

#include "ap4/core/Ap4Array.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "hls/HLSSmapleTable.h"
#include "hls/HLSTimeLine.h"
#include "support/Log.h"

class AP4_Track;
class AP4_TrackEncrypter;

// What demultiplexing a batch changes in the writer beyond the batch
// itself: the picture size, the timescales and the time line. The writer
// holds it as a base, so that a batch demultiplexed again can set all of
// it back in one copy; the movie is built from it.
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

class CHLSMovieBuilder {
public:
    explicit CHLSMovieBuilder(const sutura::CLoggerRef& logger);
    ~CHLSMovieBuilder();
    CHLSMovieBuilder(const CHLSMovieBuilder&) = delete;
    CHLSMovieBuilder& operator=(const CHLSMovieBuilder&) = delete;

    // Deletes the tables that did not go into a movie.
    void DropTables();
    // False once the tables went into a movie (or could not be made).
    bool HasTables() const { return m_pVideoSampleTable != nullptr && m_pAudioSampleTable != nullptr; }
    // Encrypted video keeps its one entry, which decrypters that restore
    // only a track's first rely on: a batch whose parameter sets changed
    // has its pictures carry them instead (see IsVideoInBand).
    void SetVideoEncrypted(bool encrypted) { m_bVideoEncrypted = encrypted; }

    // Records the track's chunk (taken over, also on failure) at its file
    // offset, its samples described by `description` (copied when it is a
    // new one): 0, or -19711 (logged).
    int AddChunk(CHLSTimeLine::Track track, std::unique_ptr<HLSChunkInfo> chunk,
                 const AP4_SampleDescription* description);
    // The description of the track's last chunk (null before the first).
    const AP4_SampleDescription* GetLastDescription(CHLSTimeLine::Track track) const
    {
        return m_apLastDescription[track].get();
    }
    // Whether `description` would be a new entry of the track: it has
    // entries, and `description` decodes unlike its last chunk's.
    bool IsNewDescription(CHLSTimeLine::Track track, const AP4_SampleDescription& description) const;
    // Encrypted video whose parameter sets changed between batches: its
    // entry becomes an 'avc3' one ('hev1' is already), and the first picture
    // of every batch from then on carries its parameter sets.
    bool IsVideoInBand() const { return m_bVideoInBand; }

    // The movie of the tables, which go into it (HasTables is false from
    // then on): the samples' data in `dataStream`, the time line and the
    // stream facts of `state`, the video's entries protected by `encrypter`
    // when there is one. 0, or -1 (logged).
    int Build(const HLSTimeLineState& state, AP4_ByteStream* dataStream, AP4_TrackEncrypter* encrypter,
              std::unique_ptr<AP4_Movie>& movie);

    // For tests: the largest chunk offset kept in 32 bits.
    void SetChunkOffsetLimit(AP4_UI64 limit) { m_ullChunkOffsetLimit = limit; }

private:
    // Puts an edit list in front of the track's media when its
    // presentation starts later than the movie's (an empty edit) or inside
    // its media (the composition offset of its first shown sample).
    AP4_Result _AddEditList(AP4_Track& track, AP4_UI64 empty_duration, AP4_UI64 media_time, AP4_UI64 shown_media,
                            AP4_UI32 movie_time_scale);
    // The chunk offsets of a track: 64-bit entries when an offset needs them.
    AP4_Result _SetChunkOffsets(AP4_Track& track, const AP4_Array<AP4_UI64>& offsets);

    sutura::CLoggerRef m_logger;
    AP4_HLSSmapleTable* m_pVideoSampleTable = nullptr;
    AP4_HLSSmapleTable* m_pAudioSampleTable = nullptr;
    AP4_Array<AP4_UI64> m_aAudioChunkOffsets;
    AP4_Array<AP4_UI64> m_aVideoChunkOffsets;
    // The description of each track's last chunk (audio, video).
    std::unique_ptr<AP4_SampleDescription> m_apLastDescription[CHLSTimeLine::kTrackCount];
    bool m_bVideoEncrypted = false;
    bool m_bVideoInBand = false;
    AP4_UI64 m_ullChunkOffsetLimit = 0xFFFFFFFFull;
};

#endif
