// A sample table built in memory: descriptions and samples are added in
// code, the samples grouped into chunks of a fixed number of samples.
#ifndef SUTURA_AP4_FILE_AP4_SYNTHETIC_SAMPLE_TABLE_H
#define SUTURA_AP4_FILE_AP4_SYNTHETIC_SAMPLE_TABLE_H

#include <vector>

#include "ap4/file/Ap4SampleTable.h"

class AP4_SyntheticSampleTable : public AP4_SampleTable {
public:
    // A chunk holds up to chunk_size samples (0 counts as 1); a sample with
    // a description other than the one of the chunk's samples starts a new
    // chunk.
    explicit AP4_SyntheticSampleTable(AP4_Cardinal chunk_size = 10);
    ~AP4_SyntheticSampleTable() override;
    AP4_SyntheticSampleTable(const AP4_SyntheticSampleTable&) = delete;
    AP4_SyntheticSampleTable& operator=(const AP4_SyntheticSampleTable&) = delete;

    // Null: AP4_ERROR_INVALID_PARAMETERS. With transfer_ownership the table
    // deletes the description (also when this fails).
    AP4_Result AddSampleDescription(AP4_SampleDescription* description, bool transfer_ownership = true);
    // The sample references data_stream. A dts of 0 after the first sample
    // means "right after the previous sample" (its dts + duration).
    AP4_Result AddSample(AP4_ByteStream& data_stream, AP4_Position offset, AP4_Size size, AP4_UI32 duration,
                         AP4_Ordinal description_index, AP4_UI64 dts, AP4_UI32 cts_delta, bool sync);
    // A copy of sample, taken as it is.
    AP4_Result AddSample(const AP4_Sample& sample);

    AP4_Cardinal GetSampleCount() override;
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) override;
    AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                      AP4_Ordinal& position_in_chunk) override;
    AP4_Cardinal GetSampleDescriptionCount() override;
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) override;
    // The sample whose [dts, dts + duration) holds ts; none: AP4_FAILURE.
    AP4_Result GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index) override;
    // The nearest sync sample at or before (after) index; none before: 0,
    // none after: the sample count.
    AP4_Ordinal GetNearestSyncSampleIndex(AP4_Ordinal index, bool before = true) override;

    AP4_Cardinal GetChunkSize() const { return m_ChunkSize; }

private:
    struct Description {
        AP4_SampleDescription* description;
        bool owned;
    };
    struct Chunk {
        AP4_Ordinal first_sample;
        AP4_Cardinal sample_count;
    };

    AP4_Cardinal m_ChunkSize;
    std::vector<Description> m_Descriptions;
    std::vector<AP4_Sample> m_Samples;
    std::vector<AP4_Ordinal> m_SampleChunks;  // chunk of each sample
    std::vector<Chunk> m_Chunks;
};

#endif
