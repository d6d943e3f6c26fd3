// One track of every piece of a programme, presented as a single track:
// the first piece's samples, then the second's, and so on. Nothing is
// copied; every request goes to the piece's own track with the index, chunk
// or time translated onto the merged sequence.
//
// Placed on the pieces' presentation (the merge does so), each piece's
// samples go where that piece is shown on the merged time line: the piece
// starts where the earlier pieces' presentations end, and its track
// within it as its own edit list shows it (the media start it skips, its
// empty edits). The samples being one sequence, the table meets that at
// each seam by changing the duration of the last sample before it (by the
// part of a frame the pieces' time stamps leave over, or by a gap), and by
// leaving out whole samples an edit list hides that would run into the
// piece before (an audio piece's priming frames, encoded on its own).
#ifndef SUTURA_MERGE_INTER_TRACK_SAMPLE_TABLE_H
#define SUTURA_MERGE_INTER_TRACK_SAMPLE_TABLE_H

#include <memory>
#include <vector>

#include "ap4/file/Ap4SampleTable.h"
#include "ap4/file/Ap4Track.h"
#include "ap4/file/Ap4TrackPresentation.h"
#include "merge/InsertionByteStream.h"
#include "support/Log.h"

class AP4_InterTrackSampleTable : public AP4_SampleTable {
public:
    // Where one piece starts in the merged sequence.
    struct TrackExtent {
        AP4_UI32 first_chunk;   // sum of the chunk counts the earlier pieces bring
        AP4_UI32 first_sample;  // sum of the sample counts they bring
        AP4_UI64 start_time;    // merged decoding time of the piece's first sample taken
        // The piece's own samples taken: from first_own on, up to the next
        // piece's first_sample; the last of them lasts last_duration when
        // has_last_duration.
        AP4_UI32 first_own;
        AP4_UI64 first_own_dts;
        AP4_UI32 first_own_chunk;
        AP4_UI32 first_own_position;
        AP4_UI32 last_duration;
        bool has_last_duration;
    };

    explicit AP4_InterTrackSampleTable(const sutura::CLoggerRef& logger);
    ~AP4_InterTrackSampleTable() override;
    AP4_InterTrackSampleTable(const AP4_InterTrackSampleTable&) = delete;
    AP4_InterTrackSampleTable& operator=(const AP4_InterTrackSampleTable&) = delete;

    // Copies the array (the tracks stay the pieces') and works out the
    // extents. Without piece_starts the pieces' samples follow each other
    // as they are; with it (one per piece, in the tracks' movie time scale:
    // where each piece's presentation starts on the merged time line) they
    // are placed on the pieces' presentation. Null array or count 0:
    // AP4_ERROR_INVALID_PARAMETERS.
    int Init(AP4_Track** tracks, AP4_UI32 count, const AP4_UI64* piece_starts = nullptr);

    // The samples of piece `piece` that lie in `stream`'s source are read
    // through it, where bytes have been put in (a reference is kept).
    AP4_Result SetPieceStream(AP4_UI32 piece, AP4_InsertionByteStream* stream);
    // One description, owned, for every sample (whose parameter sets then
    // travel in the samples).
    AP4_Result SetSingleDescription(AP4_SampleDescription* description);

    AP4_UI32 _GetTrackIndexByTimeStamp(AP4_UI64 timestamp);
    AP4_UI32 _GetTrackIndexBySampleIndex(AP4_UI32 index);

    AP4_Cardinal GetSampleCount() override;
    // The sample on the merged time line: its decoding time and, at a seam,
    // its duration are the merged track's; offset and stream say where its
    // bytes are.
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) override;
    AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                      AP4_Ordinal& position_in_chunk) override;
    // The descriptions of all pieces that do not decode alike, the first
    // piece's first; owned by the pieces' tracks (or the single one).
    AP4_Cardinal GetSampleDescriptionCount() override;
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) override;
    AP4_Result GetSampleIndexForTimeStamp(AP4_UI64 timestamp, AP4_Ordinal& sample_index) override;
    AP4_Ordinal GetNearestSyncSampleIndex(AP4_Ordinal index, bool before = true) override;

    // The extent of piece i (i below the track count).
    const TrackExtent& GetTrackExtent(AP4_UI32 i) const { return m_pExtents[i]; }
    AP4_UI32 GetTrackCount() const { return m_ui32TrackCount; }
    // The merged media duration (media time scale).
    AP4_UI64 GetDuration() const { return m_ui64Duration; }
    // What the merged track's edit list shows: after `empty` (movie time
    // scale), the media from `start` (media time scale) on for `shown`
    // (movie time scale), up to where the last piece's presentation ends.
    AP4_UI64 GetPresentationEmpty() const { return m_ui64PresentationEmpty; }
    AP4_UI64 GetPresentationStart() const { return m_ui64PresentationStart; }
    AP4_UI64 GetPresentationShown() const { return m_ui64PresentationShown; }

private:
    // The own samples of a piece that the merged track takes, and how the
    // last of them ends.
    struct Taken;

    bool _IsInitialized() const { return !m_pTracks.empty() && m_ui32TrackCount != 0; }
    // Back to the state of a new table.
    void _Reset();
    int _Place(const AP4_UI64* piece_starts, std::vector<Taken>& taken);
    int _Number(std::vector<Taken>& taken);
    // Samples and chunks of piece i, from the extents.
    AP4_UI32 _GetPieceSampleCount(AP4_UI32 i) const;
    AP4_UI32 _GetPieceChunkCount(AP4_UI32 i) const;
    // Fills m_descriptions and m_descriptionIndexes from the tracks.
    AP4_Result _CollectDescriptions();

    std::vector<AP4_Track*> m_pTracks;
    AP4_UI32 m_ui32TrackCount = 0;
    AP4_UI32 m_ui32SampleCount = 0;
    AP4_UI64 m_ui64Duration = 0;
    std::vector<TrackExtent> m_pExtents;
    AP4_UI32 m_ui32TimeCache = 0;
    AP4_UI32 m_ui32SampleCachePiece = 0;
    AP4_UI32 m_ui32SampleCacheCount = 0;
    AP4_UI32 m_ui32SampleCacheFirst = 0;
    // Distinct descriptions, and for each piece the merged index of each of
    // its own descriptions.
    std::vector<AP4_SampleDescription*> m_descriptions;
    std::vector<std::vector<AP4_Ordinal>> m_descriptionIndexes;
    std::unique_ptr<AP4_SampleDescription> m_pSingleDescription;
    std::vector<sutura::CAP4Ptr<AP4_InsertionByteStream>> m_pieceStreams;
    // Chunks of all pieces, so that each piece's count follows from the
    // extents.
    AP4_UI32 m_ui32ChunkCount = 0;
    AP4_UI64 m_ui64PresentationEmpty = 0;
    AP4_UI64 m_ui64PresentationStart = 0;
    AP4_UI64 m_ui64PresentationShown = 0;
    sutura::CLoggerRef m_logger;
};

#endif
