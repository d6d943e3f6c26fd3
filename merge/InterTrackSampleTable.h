// One track of every piece of a programme, presented as a single track:
// the first piece's samples, then the second's, and so on. Nothing is
// copied; every request goes to the piece's own track with the index, chunk
// or time translated onto the merged sequence.
#ifndef SUTURA_MERGE_INTER_TRACK_SAMPLE_TABLE_H
#define SUTURA_MERGE_INTER_TRACK_SAMPLE_TABLE_H

#include <vector>

#include "ap4/file/Ap4SampleTable.h"
#include "ap4/file/Ap4Track.h"
#include "streams/Log.h"

class AP4_InterTrackSampleTable : public AP4_SampleTable {
public:
    // Where one piece starts in the merged sequence.
    struct TrackExtent {
        AP4_UI32 first_chunk;   // sum of the chunk counts of the earlier pieces' tracks
        AP4_UI32 first_sample;  // sum of their sample counts
        AP4_UI64 start_time;    // sum of their media durations (media timescale)
    };

    explicit AP4_InterTrackSampleTable(const sutura::CLoggerRef& logger);
    ~AP4_InterTrackSampleTable() override;
    AP4_InterTrackSampleTable(const AP4_InterTrackSampleTable&) = delete;
    AP4_InterTrackSampleTable& operator=(const AP4_InterTrackSampleTable&) = delete;

    // Copies the array (the tracks stay the pieces') and works out the
    // extents. Null array or count 0: AP4_ERROR_INVALID_PARAMETERS.
    int Init(AP4_Track** tracks, AP4_UI32 count);

    AP4_UI32 _GetTrackIndexByTimeStamp(AP4_UI64 timestamp);
    AP4_UI32 _GetTrackIndexBySampleIndex(AP4_UI32 index);

    AP4_Cardinal GetSampleCount() override;
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) override;
    AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                      AP4_Ordinal& position_in_chunk) override;
    // The distinct descriptions of all pieces, the first piece's first;
    // owned by the pieces' tracks.
    AP4_Cardinal GetSampleDescriptionCount() override;
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) override;
    AP4_Result GetSampleIndexForTimeStamp(AP4_UI64 timestamp, AP4_Ordinal& sample_index) override;
    AP4_Ordinal GetNearestSyncSampleIndex(AP4_Ordinal index, bool before = true) override;

    // The extent of piece i (i below the track count).
    const TrackExtent& GetTrackExtent(AP4_UI32 i) const { return m_pExtents[i]; }
    AP4_UI32 GetTrackCount() const { return m_ui32TrackCount; }
    AP4_UI64 GetDuration() const { return m_ui64Duration; }

private:
    bool _IsInitialized() const { return !m_pTracks.empty() && m_ui32TrackCount != 0; }
    // Back to the state of a new table.
    void _Reset();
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
    // Chunks of all pieces, so that each piece's count follows from the
    // extents.
    AP4_UI32 m_ui32ChunkCount = 0;
    sutura::CLoggerRef m_logger;
};

#endif
