#ifndef SUTURA_AP4_FILE_AP4_SAMPLE_TABLE_H
#define SUTURA_AP4_FILE_AP4_SAMPLE_TABLE_H

#include "ap4/core/Ap4Types.h"
#include "ap4/file/Ap4Sample.h"

class AP4_ContainerAtom;
class AP4_SampleDescription;

// The samples of one track, whatever holds them (boxes of a parsed file,
// tables built in memory, a chain across pieces). All indices are 0-based.
class AP4_SampleTable {
public:
    virtual ~AP4_SampleTable() {}

    // Builds a complete 'stbl' box from the table's samples; chunk offsets
    // are relative (as if the chunks were contiguous from 0) until the
    // caller patches them.
    virtual AP4_Result GenerateStblAtom(AP4_ContainerAtom*& stbl);

    virtual AP4_Cardinal GetSampleCount() = 0;
    virtual AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) = 0;
    virtual AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                              AP4_Ordinal& position_in_chunk) = 0;
    virtual AP4_Cardinal GetSampleDescriptionCount() = 0;
    // Owned by the table; null for an index out of range.
    virtual AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) = 0;
    // ts in the media timescale.
    virtual AP4_Result GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index) = 0;
    virtual AP4_Ordinal GetNearestSyncSampleIndex(AP4_Ordinal index, bool before = true) = 0;
};

#endif
