/*
 * Keeps the samples and descriptions of a track in vectors and assigns each sample to a chunk as
 * it is added. Samples are only appended, so m_Samples and m_SampleChunks stay equally long and
 * the chunks cover the samples in order without gaps. The lookups rely on this: a sample's chunk
 * is an array read and its position in the chunk a subtraction. The time and sync searches walk
 * the samples one by one.
 */
#include "ap4/file/Ap4SyntheticSampleTable.h"

#include "ap4/core/Ap4Limits.h"
#include "ap4/file/Ap4SampleDescription.h"

AP4_SyntheticSampleTable::AP4_SyntheticSampleTable(AP4_Cardinal chunk_size)
    : m_ChunkSize(chunk_size ? chunk_size : 1)
{
}

AP4_SyntheticSampleTable::~AP4_SyntheticSampleTable()
{
    // Descriptions added without transfer_ownership stay the caller's and have to live as long as
    // the table is used.
    for (Description& entry : m_Descriptions) {
        if (entry.owned) delete entry.description;
    }
}

AP4_Result AP4_SyntheticSampleTable::AddSampleDescription(AP4_SampleDescription* description, bool transfer_ownership)
{
    if (description == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    if (m_Descriptions.size() >= AP4_MAX_TABLE_ENTRIES) {
        if (transfer_ownership) delete description;
        return AP4_ERROR_OUT_OF_RANGE;
    }
    m_Descriptions.push_back({description, transfer_ownership});
    return AP4_SUCCESS;
}

AP4_Result AP4_SyntheticSampleTable::AddSample(AP4_ByteStream& data_stream, AP4_Position offset, AP4_Size size,
                                               AP4_UI32 duration, AP4_Ordinal description_index, AP4_UI64 dts,
                                               AP4_UI32 cts_delta, bool sync)
{
    // Three samples added with dts 0 and durations 100, 50 and 50 get the dts 0, 100 and 150.
    if (dts == 0 && !m_Samples.empty()) {
        const AP4_Sample& previous = m_Samples.back();
        dts = previous.GetDts() + previous.GetDuration();
    }
    return AddSample(AP4_Sample(data_stream, offset, size, duration, description_index, dts, cts_delta, sync));
}

AP4_Result AP4_SyntheticSampleTable::AddSample(const AP4_Sample& sample)
{
    if (m_Samples.size() >= AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
    // A chunk is full, or its samples have another description.
    const bool new_chunk = m_Chunks.empty() || m_Chunks.back().sample_count >= m_ChunkSize ||
                           m_Samples.back().GetDescriptionIndex() != sample.GetDescriptionIndex();
    // The new chunk starts empty at the index the sample is about to get, so this has to run
    // before the sample is pushed. With a chunk size of 2 and a single description, samples 0 to 4
    // fall into chunks 0, 0, 1, 1, 2.
    if (new_chunk) m_Chunks.push_back({static_cast<AP4_Ordinal>(m_Samples.size()), 0});
    ++m_Chunks.back().sample_count;
    m_SampleChunks.push_back(static_cast<AP4_Ordinal>(m_Chunks.size() - 1));
    m_Samples.push_back(sample);
    return AP4_SUCCESS;
}

AP4_Cardinal AP4_SyntheticSampleTable::GetSampleCount()
{
    return static_cast<AP4_Cardinal>(m_Samples.size());
}

AP4_Result AP4_SyntheticSampleTable::GetSample(AP4_Ordinal index, AP4_Sample& sample)
{
    if (index >= m_Samples.size()) return AP4_ERROR_OUT_OF_RANGE;
    sample = m_Samples[index];
    return AP4_SUCCESS;
}

AP4_Result AP4_SyntheticSampleTable::GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                                            AP4_Ordinal& position_in_chunk)
{
    chunk_index = 0;
    position_in_chunk = 0;
    if (sample_index >= m_Samples.size()) return AP4_ERROR_OUT_OF_RANGE;
    chunk_index = m_SampleChunks[sample_index];
    position_in_chunk = sample_index - m_Chunks[chunk_index].first_sample;
    return AP4_SUCCESS;
}

AP4_Cardinal AP4_SyntheticSampleTable::GetSampleDescriptionCount()
{
    return static_cast<AP4_Cardinal>(m_Descriptions.size());
}

AP4_SampleDescription* AP4_SyntheticSampleTable::GetSampleDescription(AP4_Ordinal index)
{
    return index < m_Descriptions.size() ? m_Descriptions[index].description : nullptr;
}

AP4_Result AP4_SyntheticSampleTable::GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index)
{
    sample_index = 0;
    for (size_t i = 0; i < m_Samples.size(); ++i) {
        const AP4_UI64 dts = m_Samples[i].GetDts();
        // Testing ts >= dts first keeps the unsigned subtraction from wrapping, and comparing the
        // difference avoids an overflow in dts + duration. A sample of duration 0 matches no time.
        if (ts >= dts && ts - dts < m_Samples[i].GetDuration()) {
            sample_index = static_cast<AP4_Ordinal>(i);
            return AP4_SUCCESS;
        }
    }
    return AP4_FAILURE;
}

AP4_Ordinal AP4_SyntheticSampleTable::GetNearestSyncSampleIndex(AP4_Ordinal index, bool before)
{
    const AP4_Cardinal count = GetSampleCount();
    // An index past the end searches back from the last sample, or gives the count when searching
    // forward; an empty table gives 0 either way.
    if (index >= count) return before ? (count ? GetNearestSyncSampleIndex(count - 1, true) : 0) : count;
    if (before) {
        // The test comes before the decrement, so the body sees index down to 0 and the loop still
        // ends although i is unsigned.
        for (AP4_Ordinal i = index + 1; i-- > 0;) {
            if (m_Samples[i].IsSync()) return i;
        }
        return 0;
    }
    for (AP4_Ordinal i = index; i < count; ++i) {
        if (m_Samples[i].IsSync()) return i;
    }
    return count;
}
