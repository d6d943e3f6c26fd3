/*
 * Keeps the sample table of one track as a list of chunks with their sample records, plus a list
 * of sample descriptions, and answers lookups by sample index or time stamp. Chunks are checked
 * once, as they are added, and the lookups rely on that check instead of repeating it. An index is
 * first turned into a chunk and a position inside it, through a cursor that remembers where the
 * last lookup ended; GetSample and the sync sample search both start from that pair. Because
 * lookups move the cursor, even reading calls change the table and need outside locking when
 * threads share it.
 */
#include "hls/HLSSmapleTable.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "ap4/core/Ap4Utils.h"

namespace {

// The end of a chunk's time span; a span reaching past 64 bits ends there.
AP4_UI64 ChunkEnd(const HLSChunkInfo& chunk)
{
    AP4_UI64 end = 0;
    return AP4_CheckedAdd(chunk.ullStartDts, chunk.ullDuration, end) ? end : UINT64_MAX;
}

// A chunk the table can serve: as many records as it claims, laid back to
// back from the chunk's start, and every byte addressable in 64 bits.
bool IsConsistent(const HLSChunkInfo& chunk)
{
    // Checked first, since the loop below indexes aSamples by the claimed count.
    if (chunk.uiSampleCount != chunk.aSamples.ItemCount()) return false;
    AP4_UI64 position = 0;
    for (AP4_Ordinal i = 0; i < chunk.uiSampleCount; ++i) {
        const HLSSampleInfo& sample = chunk.aSamples[i];
        // Offsets count from the chunk's start and leave no gap or overlap: sizes 100, 150 and 50
        // need offsets 0, 100 and 250, and a uiDataSize of 300. A chunk without samples passes
        // only with a uiDataSize of 0.
        if (sample.ullOffset != position) return false;
        position += sample.uiSize;  // at most 2^32 sizes of less than 2^32
    }
    AP4_UI64 end = 0;
    return position == chunk.uiDataSize && AP4_CheckedAdd(chunk.ullOffset, position, end);
}

}  // namespace

AP4_HLSSmapleTable::AP4_HLSSmapleTable(std::string name, const sutura::CLoggerRef& logger)
    : m_strName(std::move(name)), m_logger(logger)
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSSmapleTable::AP4_HLSSmapleTable \r\n");
}

AP4_HLSSmapleTable::~AP4_HLSSmapleTable()
{
    if (m_pDataStream != nullptr) {
        m_pDataStream->Release();
        m_pDataStream = nullptr;
    }
    // The table owns its chunks and descriptions, so pointers handed out by GetChunk and
    // GetSampleDescription end with it.
    for (AP4_Ordinal i = 0; i < m_aHLSChunck.ItemCount(); ++i) delete m_aHLSChunck[i];
    m_aHLSChunck.Clear();
    for (AP4_Ordinal i = 0; i < m_aSampleDescription.ItemCount(); ++i) delete m_aSampleDescription[i];
    m_aSampleDescription.Clear();
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSSmapleTable::~AP4_HLSSmapleTable \r\n");
}

const HLSChunkInfo* AP4_HLSSmapleTable::GetChunk(AP4_Ordinal index) const
{
    return index < m_aHLSChunck.ItemCount() ? m_aHLSChunck[index] : nullptr;
}

// Takes ownership of the chunk in every case: a refused chunk is deleted here, so the caller must
// not touch it after a failure. Totals change only once the chunk is in the list, which leaves the
// table as it was when a check or the append fails.
AP4_Result AP4_HLSSmapleTable::AddChunk(HLSChunkInfo* chunk)
{
    std::unique_ptr<HLSChunkInfo> owned(chunk);
    if (!owned || !IsConsistent(*owned)) return AP4_ERROR_INVALID_PARAMETERS;
    // A description named by index has to be added before the first chunk that uses it. Chunks
    // marked kOwnDescription skip this test; GetSample gives them the description whose index
    // equals the chunk's own.
    if (owned->uiDescriptionIndex != HLSChunkInfo::kOwnDescription &&
        owned->uiDescriptionIndex >= m_aSampleDescription.ItemCount()) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // Summed in 64 bits, because sample indices and the stored count have only 32: a chunk that
    // would take the total past 0xFFFFFFFF is refused rather than letting the count wrap.
    AP4_UI64 samples = 0;
    AP4_UI64 duration = 0;
    if (!AP4_CheckedAdd(m_uiSampleCount, owned->uiSampleCount, samples) || samples > 0xFFFFFFFFull ||
        !AP4_CheckedAdd(m_ullDuration, owned->ullDuration, duration)) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    AP4_CHECK(m_aHLSChunck.Append(owned.get()));
    // Released only after the append succeeded; until then the early return inside AP4_CHECK still
    // frees the chunk.
    owned.release();
    m_uiSampleCount = static_cast<AP4_Cardinal>(samples);
    m_ullDuration = duration;
    return AP4_SUCCESS;
}

// Owns the description from the call on, and deletes it when the append fails. Its index is its
// place in the order of adding.
AP4_Result AP4_HLSSmapleTable::AddSampleDescription(AP4_SampleDescription* description)
{
    std::unique_ptr<AP4_SampleDescription> owned(description);
    if (!owned) return AP4_ERROR_INVALID_PARAMETERS;
    AP4_CHECK(m_aSampleDescription.Append(owned.get()));
    owned.release();
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSSmapleTable::SetByteStream(AP4_ByteStream* stream)
{
    // The new reference is taken before the old one is dropped, so setting the same stream again
    // cannot destroy it in between. Null detaches the table from its stream.
    if (stream != nullptr) stream->AddReference();
    if (m_pDataStream != nullptr) m_pDataStream->Release();
    m_pDataStream = stream;
    return AP4_SUCCESS;
}

AP4_UI64 AP4_HLSSmapleTable::GetDuration() const
{
    return m_ullDuration;
}

AP4_Cardinal AP4_HLSSmapleTable::GetSampleCount()
{
    return m_uiSampleCount;
}

AP4_Cardinal AP4_HLSSmapleTable::GetSampleDescriptionCount()
{
    return m_aSampleDescription.ItemCount();
}

// Finds the chunk holding a table-wide index by walking from the chunk of the last lookup, so
// reading samples in order costs a step or less per chunk boundary instead of a walk from the
// start. The cursor stays valid as chunks are added, because they go only at the end.
bool AP4_HLSSmapleTable::Locate_Helper(AP4_Ordinal index, AP4_Ordinal& chunk_index, AP4_Ordinal& position)
{
    // Also what ends the forward walk below: an index under the total lies in some chunk, so the
    // walk stops before the list does. An empty table returns here.
    if (index >= m_uiSampleCount) return false;
    // Chunks before the cursor end at or before its first sample, so a walk
    // from the cursor finds the chunk a walk from the first chunk would.
    while (index < m_uiCursorFirstSample) {
        --m_uiCursorChunk;
        m_uiCursorFirstSample -= m_aHLSChunck[m_uiCursorChunk]->uiSampleCount;
    }
    // The walk back has made the subtraction safe from wrapping. Empty chunks are stepped over,
    // since any difference is >= 0: with chunks of 3, 0 and 4 samples, index 5 passes the first
    // two and ends in chunk 2 at position 2.
    while (index - m_uiCursorFirstSample >= m_aHLSChunck[m_uiCursorChunk]->uiSampleCount) {
        m_uiCursorFirstSample += m_aHLSChunck[m_uiCursorChunk]->uiSampleCount;
        ++m_uiCursorChunk;
    }
    chunk_index = m_uiCursorChunk;
    position = index - m_uiCursorFirstSample;
    return true;
}

AP4_Result AP4_HLSSmapleTable::GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                                      AP4_Ordinal& position_in_chunk)
{
    if (!Locate_Helper(sample_index, chunk_index, position_in_chunk)) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"index out of range. TOTAL SAMPLE count = %d :  index = %d\r\n",
                   static_cast<int>(m_uiSampleCount), static_cast<int>(sample_index));
        return AP4_FAILURE;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_HLSSmapleTable::GetSample(AP4_Ordinal index, AP4_Sample& sample)
{
    AP4_Ordinal chunk_index = 0;
    AP4_Ordinal position = 0;
    AP4_CHECK(GetSampleChunkPosition(index, chunk_index, position));
    const HLSChunkInfo& chunk = *m_aHLSChunck[chunk_index];
    const HLSSampleInfo& info = chunk.aSamples[position];

    // The record's own duration is used only for the last sample of the table. Elsewhere it is the
    // distance to the next sample's DTS, also across a chunk boundary: DTS 9000 followed by 12600
    // gives 3600, whatever the record says.
    AP4_UI32 duration = info.uiDuration;
    if (index + 1 < m_uiSampleCount) {
        // The next sample table-wide: in this chunk, or the first one of the
        // next chunk that has any.
        const HLSSampleInfo* next = nullptr;
        if (position + 1 < chunk.uiSampleCount) {
            next = &chunk.aSamples[position + 1];
        } else {
            for (AP4_Ordinal i = chunk_index + 1; next == nullptr && i < m_aHLSChunck.ItemCount(); ++i) {
                if (m_aHLSChunck[i]->uiSampleCount != 0) next = &m_aHLSChunck[i]->aSamples[0];
            }
        }
        if (next != nullptr) duration = static_cast<AP4_UI32>(next->ullDts - info.ullDts);
    }

    if (m_pDataStream != nullptr) {
        sample.SetDataStream(*m_pDataStream);
    } else {
        // Resets the caller's object, so that a reused sample does not keep the stream of an
        // earlier lookup.
        sample = AP4_Sample();
    }
    // Checked when the chunk was added.
    sample.SetOffset(chunk.ullOffset + info.ullOffset);
    sample.SetSize(info.uiSize);
    sample.SetDuration(duration);
    sample.SetDescriptionIndex(chunk.uiDescriptionIndex == HLSChunkInfo::kOwnDescription ? chunk_index
                                                                                        : chunk.uiDescriptionIndex);
    sample.SetDts(info.ullDts);
    sample.SetCtsDelta(info.uiCtsDelta);
    sample.SetSync(info.bSync);
    return AP4_SUCCESS;
}

AP4_SampleDescription* AP4_HLSSmapleTable::GetSampleDescription(AP4_Ordinal index)
{
    const AP4_Cardinal count = m_aSampleDescription.ItemCount();
    if (index >= count) {
        SUTURA_ASSERT(index < count);
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"index out of range item count = %d :  index = %d\r\n",
                   static_cast<int>(count), static_cast<int>(index));
        return nullptr;
    }
    return m_aSampleDescription[index];
}

// Takes the first chunk, in table order, that has samples and ends after ts, then looks in it for
// the first sample whose DTS is not below ts. With samples at 0, 3000 and 6000, ts 3000 gives
// index 1 and ts 3001 gives index 2. A ts in a gap before a chunk gives that chunk's first sample.
AP4_Result AP4_HLSSmapleTable::GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index)
{
    AP4_Ordinal first_sample = 0;
    for (AP4_Ordinal i = 0; i < m_aHLSChunck.ItemCount(); ++i) {
        const HLSChunkInfo& chunk = *m_aHLSChunck[i];
        // A chunk without samples has none to answer with.
        if (chunk.uiSampleCount != 0 && ts < ChunkEnd(chunk)) {
            AP4_Ordinal position = 0;
            while (position < chunk.uiSampleCount && chunk.aSamples[position].ullDts < ts) ++position;
            if (position == chunk.uiSampleCount) position = 0;
            sample_index = first_sample + position;
            return AP4_SUCCESS;
        }
        // Keeps first_sample the table-wide index of the next chunk's first sample.
        first_sample += chunk.uiSampleCount;
    }
    const AP4_Cardinal chunks = m_aHLSChunck.ItemCount();
    const AP4_UI64 max_ts = chunks ? ChunkEnd(*m_aHLSChunck[chunks - 1]) : 0;
    SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"time stamp is out of range. ts = %d : max ts = %d\r\n",
               static_cast<int>(static_cast<AP4_UI32>(ts)), static_cast<int>(static_cast<AP4_UI32>(max_ts)));
    return AP4_FAILURE;
}

// Searches one chunk from startIndex towards its start or its end, the starting sample included.
// On entry index must be the table-wide index of startIndex; it moves in step with the search, so
// on success it names the sync sample, and on failure it has left the chunk and must not be used.
AP4_Result AP4_HLSSmapleTable::FindSyncSampleInChunk(AP4_SI64& index, AP4_Ordinal chunk_index,
                                                     AP4_Ordinal startIndex, bool before)
{
    if (chunk_index >= m_aHLSChunck.ItemCount()) {
        SUTURA_ASSERT(chunk_index < m_aHLSChunck.ItemCount());
        return AP4_FAILURE;
    }
    if (startIndex >= m_aHLSChunck[chunk_index]->uiSampleCount) {
        SUTURA_ASSERT(startIndex < m_aHLSChunck[chunk_index]->uiSampleCount);
        return AP4_FAILURE;
    }
    const HLSChunkInfo& chunk = *m_aHLSChunck[chunk_index];
    if (before) {
        // Counting from startIndex + 1 and decrementing in the test lets the unsigned p reach 0
        // without wrapping: a start of 2 visits 2, 1 and 0.
        for (AP4_Ordinal p = startIndex + 1; p-- > 0;) {
            if (chunk.aSamples[p].bSync) return AP4_SUCCESS;
            --index;
            SUTURA_ASSERT(index >= 0);
        }
        if (index < 0) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"NO sync Sample is Find. index = %d\r\n",
                       static_cast<int>(index));
        }
        return AP4_FAILURE;
    }
    for (AP4_Ordinal p = startIndex; p < chunk.uiSampleCount; ++p) {
        if (chunk.aSamples[p].bSync) return AP4_SUCCESS;
        ++index;
    }
    return AP4_FAILURE;
}

// Searches the sample's own chunk, then at most one more: the nearest one with samples in the same
// direction. When neither has a sync sample, or index is out of range, index itself comes back, so
// the result alone does not prove that the sample is a sync sample.
AP4_Ordinal AP4_HLSSmapleTable::GetNearestSyncSampleIndex(AP4_Ordinal index, bool before)
{
    AP4_Ordinal chunk_index = 0;
    AP4_Ordinal position = 0;
    if (AP4_SUCCEEDED(GetSampleChunkPosition(index, chunk_index, position))) {
        AP4_SI64 found = index;
        if (AP4_SUCCEEDED(FindSyncSampleInChunk(found, chunk_index, position, before))) {
            return static_cast<AP4_Ordinal>(found);
        }
        // The nearest chunk that has samples, in the direction of the search.
        const AP4_Cardinal chunks = m_aHLSChunck.ItemCount();
        const AP4_Ordinal first_sample = index - position;
        if (before) {
            AP4_Ordinal previous = chunk_index;
            while (previous > 0 && m_aHLSChunck[previous - 1]->uiSampleCount == 0) --previous;
            if (previous > 0) {
                --previous;
                SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"try to find sync sample in prev chunk. its index = %d\r\n",
                           static_cast<int>(previous));
                // Skipped chunks hold no samples, so the sample just before this chunk is the last
                // one of the chunk found. With chunks of 4, 0 and 3 samples, index 5 has
                // first_sample 4, and the search goes on at index 3 in chunk 0.
                found = static_cast<AP4_SI64>(first_sample) - 1;
                if (AP4_SUCCEEDED(FindSyncSampleInChunk(found, previous, m_aHLSChunck[previous]->uiSampleCount - 1,
                                                        true))) {
                    return static_cast<AP4_Ordinal>(found);
                }
            }
        } else {
            AP4_Ordinal next = chunk_index + 1;
            while (next < chunks && m_aHLSChunck[next]->uiSampleCount == 0) ++next;
            if (next < chunks) {
                SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"try to find sync sample in last chunk. its index = %d\r\n",
                           static_cast<int>(next));
                // Likewise the first sample after this chunk, at position 0 of the next chunk with
                // samples.
                found = static_cast<AP4_SI64>(first_sample) + m_aHLSChunck[chunk_index]->uiSampleCount;
                if (AP4_SUCCEEDED(FindSyncSampleInChunk(found, next, 0, false))) {
                    return static_cast<AP4_Ordinal>(found);
                }
            }
        }
    }
    SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"can not find sync sample index = %d\r\n", static_cast<int>(index));
    return index;
}
