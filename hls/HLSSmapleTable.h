// The samples of one track of the HLS export, gathered batch by batch: one
// chunk record per batch, each with its sample records, and one sample
// description per chunk. Samples are numbered across the whole table.
#ifndef SUTURA_HLS_HLS_SMAPLE_TABLE_H
#define SUTURA_HLS_HLS_SMAPLE_TABLE_H

#include <string>

#include "ap4/core/Ap4Array.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4SampleTable.h"
#include "support/Log.h"

struct HLSSampleInfo {
    bool bSync = true;
    AP4_UI32 uiSize = 0;
    // Offset of the sample inside its chunk.
    AP4_UI64 ullOffset = 0;
    AP4_UI32 uiDuration = 0;
    AP4_UI64 ullDts = 0;
    // Composition minus decoding time (0 when not positive).
    AP4_UI32 uiCtsDelta = 0;
};

struct HLSChunkInfo {
    AP4_UI64 ullStartDts = 0;
    AP4_UI64 ullDuration = 0;
    AP4_UI32 uiDataSize = 0;
    AP4_UI32 uiSampleCount = 0;
    // Absolute file offset of the chunk's first byte.
    AP4_UI64 ullOffset = 0;
    AP4_Array<HLSSampleInfo> aSamples;
    // The description of the chunk's samples: by default the one added
    // with it (the chunk's own index); a chunk whose description equals an
    // earlier one names that one instead, so the track keeps one entry.
    static const AP4_Ordinal kOwnDescription = 0xFFFFFFFF;
    AP4_Ordinal uiDescriptionIndex = kOwnDescription;
};

class AP4_HLSSmapleTable : public AP4_SampleTable {
public:
    AP4_HLSSmapleTable(std::string name, const sutura::CLoggerRef& logger);
    ~AP4_HLSSmapleTable() override;
    AP4_HLSSmapleTable(const AP4_HLSSmapleTable&) = delete;
    AP4_HLSSmapleTable& operator=(const AP4_HLSSmapleTable&) = delete;

    AP4_Cardinal GetSampleCount() override;
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) override;
    AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                      AP4_Ordinal& position_in_chunk) override;
    AP4_Cardinal GetSampleDescriptionCount() override;
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) override;
    AP4_Result GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index) override;
    AP4_Ordinal GetNearestSyncSampleIndex(AP4_Ordinal index, bool before = true) override;

    AP4_Cardinal GetChunkCount() const { return m_aHLSChunck.ItemCount(); }
    const HLSChunkInfo* GetChunk(AP4_Ordinal index) const;
    // Ownership passes to the table (also on failure).
    AP4_Result AddChunk(HLSChunkInfo* chunk);
    AP4_Result AddSampleDescription(AP4_SampleDescription* description);
    // Takes a reference.
    AP4_Result SetByteStream(AP4_ByteStream* stream);
    // Sum of the chunks' durations.
    AP4_UI64 GetDuration() const;
    // Searches chunk_index from position start towards its start (before)
    // or its end; index is the table-wide index of the sample at start and
    // follows the search.
    AP4_Result FindSyncSampleInChunk(AP4_SI64& index, AP4_Ordinal chunk_index, AP4_Ordinal start, bool before);

    const std::string& GetName() const { return m_strName; }

private:
    AP4_ByteStream* m_pDataStream = nullptr;
    AP4_Array<HLSChunkInfo*> m_aHLSChunck;
    AP4_Array<AP4_SampleDescription*> m_aSampleDescription;
    std::string m_strName;
    sutura::CLoggerRef m_logger;
    AP4_Cardinal m_uiSampleCount = 0;
    AP4_UI64 m_ullDuration = 0;
    // Where the last lookup ended, so that a walk in order costs constant
    // time per sample: a chunk and the table-wide index of its first sample.
    AP4_Ordinal m_uiCursorChunk = 0;
    AP4_Ordinal m_uiCursorFirstSample = 0;

    // Chunk and position of a sample (false past the last one, nothing
    // logged); moves the cursor there.
    bool Locate_Helper(AP4_Ordinal index, AP4_Ordinal& chunk_index, AP4_Ordinal& position);
};

#endif
