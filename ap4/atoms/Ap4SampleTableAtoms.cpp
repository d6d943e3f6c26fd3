/*
 * Implements the boxes of an MP4 sample table: sample descriptions, decode times, composition
 * offsets, the sample-to-chunk map, sample sizes, chunk offsets and sync samples. A factory
 * function creates an empty atom by type; reading then fills it through DescribeFields, which
 * lists the box's fields in order for an AP4_FieldIO to walk. Sample numbers passed to the lookups
 * start at 1. The run-length tables and the sync table keep a cursor between lookups, so queries
 * in ascending order don't rescan from the start, and even a lookup changes the atom. Edits that
 * change the encoded length end with UpdateSize.
 */
#include "ap4/atoms/Ap4SampleTableAtoms.h"

#include <utility>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4SampleTable.h"

// Returns a new atom that the caller owns, or null when the type is not one of these tables or the
// parent is 'stsd'. The context test must come before the switch, because an entry inside 'stsd'
// could carry a code that matches one of the cases.
AP4_Atom* AP4_CreateSampleTableAtom(AP4_Atom::Type type, AP4_Atom::Type context)
{
    // Everything inside 'stsd' is a sample entry, whatever its code.
    if (context == AP4_ATOM_TYPE_STSD) return nullptr;
    switch (type) {
        case AP4_ATOM_TYPE_STSD: return new AP4_StsdAtom();
        case AP4_ATOM_TYPE_STTS: return new AP4_SttsAtom();
        case AP4_ATOM_TYPE_CTTS: return new AP4_CttsAtom();
        case AP4_ATOM_TYPE_STSC: return new AP4_StscAtom();
        case AP4_ATOM_TYPE_STSZ: return new AP4_StszAtom();
        case AP4_ATOM_TYPE_STZ2: return new AP4_Stz2Atom();
        case AP4_ATOM_TYPE_STCO: return new AP4_StcoAtom();
        case AP4_ATOM_TYPE_CO64: return new AP4_Co64Atom();
        case AP4_ATOM_TYPE_STSS: return new AP4_StssAtom();
        default: return nullptr;
    }
}

namespace {

// Largest value a 32-bit sample or chunk number can hold. Sums are made in 64 bits and compared
// with this before they are narrowed.
const AP4_UI64 kMax32 = 0xFFFFFFFFull;

// Element count of a table as written in its box.
template <typename T>
AP4_UI32 CountOf(const std::vector<T>& entries)
{
    // The adders and setters hold tables to AP4_MAX_TABLE_ENTRIES, which bounds the value narrowed
    // here.
    return static_cast<AP4_UI32>(entries.size());
}

// Appending one more entry must keep the count within what a box may hold.
template <typename T>
bool HasRoom(const std::vector<T>& entries)
{
    // Strictly less, because the caller is about to add one. The setters that replace a whole
    // table compare with > instead, so a table of exactly the limit is accepted there.
    return entries.size() < AP4_MAX_TABLE_ENTRIES;
}

}  // namespace

// ---------------------------------------------------------------- stsd

AP4_StsdAtom::AP4_StsdAtom(AP4_SampleTable* sample_table) : AP4_ContainerAtom(AP4_ATOM_TYPE_STSD, 0, 0)
{
    // A null table gives an 'stsd' with no entries. Descriptions that are null, or that yield no
    // atom, are skipped, so the ones after them move down one index.
    if (sample_table != nullptr) {
        const AP4_Cardinal count = sample_table->GetSampleDescriptionCount();
        for (AP4_Ordinal i = 0; i < count; ++i) {
            const AP4_SampleDescription* description = sample_table->GetSampleDescription(i);
            if (description == nullptr) continue;
            std::unique_ptr<AP4_Atom> entry(description->ToAtom());
            // Ownership passes to the child list only once AddChild succeeds. Until then the
            // unique_ptr holds the entry and frees it on failure, so release must stay after the
            // check.
            if (entry && AP4_SUCCEEDED(AddChild(entry.get()))) entry.release();
        }
    }
    UpdateSize();
}

AP4_StsdAtom::~AP4_StsdAtom() = default;

void AP4_StsdAtom::DescribeFields(AP4_FieldIO& io)
{
    // On reading, the count comes from the box and must not be overwritten. Otherwise it is
    // refreshed from the children, which may have changed since the last walk.
    if (!io.IsReading()) m_EntryCount = m_Children.ItemCount();
    io.UI32("entry_count", m_EntryCount);
}

AP4_Cardinal AP4_StsdAtom::GetSampleDescriptionCount()
{
    return m_Children.ItemCount();
}

// Takes a zero-based index and walks the child list to it, so the cost grows with the index. Gives
// null past the end, and also when the child there is not an AP4_SampleEntry.
AP4_SampleEntry* AP4_StsdAtom::GetSampleEntry(AP4_Ordinal index)
{
    AP4_List<AP4_Atom>::Item* item = m_Children.FirstItem();
    for (AP4_Ordinal i = 0; item != nullptr && i < index; ++i) item = item->GetNext();
    return item ? dynamic_cast<AP4_SampleEntry*>(item->GetData()) : nullptr;
}

// Builds the description on first request and keeps it in m_Descriptions at the same index as its
// child. The atom owns the result, so callers must not delete it. A failed conversion is not
// stored, so the next call tries again.
AP4_SampleDescription* AP4_StsdAtom::GetSampleDescription(AP4_Ordinal index)
{
    if (index >= m_Children.ItemCount()) return nullptr;
    if (index < m_Descriptions.size() && m_Descriptions[index]) return m_Descriptions[index].get();
    AP4_SampleEntry* entry = GetSampleEntry(index);
    if (entry == nullptr) return nullptr;
    std::unique_ptr<AP4_SampleDescription> description(entry->ToSampleDescription());
    if (!description) return nullptr;
    // Grows the cache just far enough for this index. Asking for index 2 first leaves null slots
    // at 0 and 1, which the lookup above treats as not yet built.
    if (m_Descriptions.size() <= index) m_Descriptions.resize(static_cast<size_t>(index) + 1);
    m_Descriptions[index] = std::move(description);
    return m_Descriptions[index].get();
}

// ---------------------------------------------------------------- stts

AP4_SttsAtom::AP4_SttsAtom() : AP4_Atom(AP4_ATOM_TYPE_STTS, 0, 0)
{
    UpdateSize();
}

void AP4_SttsAtom::DescribeFields(AP4_FieldIO& io)
{
    // On reading, the count field replaces this value before Table uses it. On other passes it is
    // the real table length. The 8 is the encoded size of one entry, two 32-bit fields.
    AP4_UI32 count = CountOf(m_Entries);
    io.UI32("entry_count", count);
    io.Table("entries", m_Entries, count, 8, [&io](AP4_SttsTableEntry& entry) {
        io.UI32("sample_count", entry.m_SampleCount);
        io.UI32("sample_delta", entry.m_SampleDuration);
    });
}

AP4_Result AP4_SttsAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    // The cursor describes the old table, so it goes back to the start before new entries are
    // read. Sample 1 at time 0 is the start of the first run.
    m_CursorEntry = 0;
    m_CursorSample = 1;
    m_CursorDts = 0;
    return AP4_Atom::ReadPayload(stream, payload_size, factory);
}

AP4_Result AP4_SttsAtom::AddEntry(AP4_UI32 sample_count, AP4_UI32 sample_duration)
{
    if (!HasRoom(m_Entries)) return AP4_ERROR_OUT_OF_RANGE;
    // The cursor needs no reset: appending leaves earlier runs as they were, and a cursor parked
    // at the end already holds the first sample and start time of the new run.
    m_Entries.push_back({sample_count, sample_duration});
    UpdateSize();
    return AP4_SUCCESS;
}

AP4_Result AP4_SttsAtom::SetEntries(std::vector<AP4_SttsTableEntry> entries)
{
    if (entries.size() > AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
    m_Entries = std::move(entries);
    m_CursorEntry = 0;
    m_CursorSample = 1;
    m_CursorDts = 0;
    UpdateSize();
    return AP4_SUCCESS;
}

// Finds the run that holds the sample and adds whole durations from the run's start. With runs {3
// samples, 10} and {2 samples, 20}, sample 5 skips the first run, which moves the cursor to sample
// 4 at time 30, then gives 30 + 1 * 20 = 50 with duration 20. Sample 6 is out of range.
AP4_Result AP4_SttsAtom::GetDts(AP4_Ordinal sample, AP4_UI64& dts, AP4_UI32* duration)
{
    dts = 0;
    if (duration) *duration = 0;
    if (sample == 0) return AP4_ERROR_OUT_OF_RANGE;
    // The cursor only moves forward, so a sample before its run means starting over.
    // m_CursorSample and m_CursorDts are the number and decode time of the first sample in run
    // m_CursorEntry; the three must change together.
    if (sample < m_CursorSample) {
        m_CursorEntry = 0;
        m_CursorSample = 1;
        m_CursorDts = 0;
    }
    while (m_CursorEntry < m_Entries.size()) {
        const AP4_SttsTableEntry& entry = m_Entries[m_CursorEntry];
        // A run with a sample count of zero can't match here and is stepped over below.
        if (sample < m_CursorSample + entry.m_SampleCount) {
            // (sample - first) < 2^32 and the duration < 2^32: no overflow.
            const AP4_UI64 into = (sample - m_CursorSample) * static_cast<AP4_UI64>(entry.m_SampleDuration);
            if (!AP4_CheckedAdd(m_CursorDts, into, dts)) return AP4_ERROR_INVALID_FORMAT;
            if (duration) *duration = entry.m_SampleDuration;
            return AP4_SUCCESS;
        }
        const AP4_UI64 span = static_cast<AP4_UI64>(entry.m_SampleCount) * entry.m_SampleDuration;
        if (!AP4_CheckedAdd(m_CursorDts, span, m_CursorDts)) return AP4_ERROR_INVALID_FORMAT;
        m_CursorSample += entry.m_SampleCount;
        ++m_CursorEntry;
    }
    return AP4_ERROR_OUT_OF_RANGE;
}

// Returns a zero-based index, unlike the sample numbers GetDts takes. With runs {3, 10} and {2,
// 20}, time 35 lies in the second run, from 30 up to 70, and gives 3 + 5 / 20 = 3, which is sample
// number 4. Time 70 or later fails. It scans from the start and leaves the cursor alone.
AP4_Result AP4_SttsAtom::GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index)
{
    sample_index = 0;
    AP4_UI64 start = 0;
    AP4_UI64 samples = 0;
    for (const AP4_SttsTableEntry& entry : m_Entries) {
        const AP4_UI64 span = static_cast<AP4_UI64>(entry.m_SampleCount) * entry.m_SampleDuration;
        AP4_UI64 end = 0;
        // A run whose end overflows is treated as reaching the largest time, so times inside it
        // can still be found.
        if (!AP4_CheckedAdd(start, span, end)) end = UINT64_MAX;
        if (ts < end) {
            // The division can't be by zero: start never exceeds ts here, so ts < end means the
            // run has a positive span and therefore a nonzero duration.
            const AP4_UI64 index = samples + (ts - start) / entry.m_SampleDuration;
            if (index > kMax32) return AP4_FAILURE;
            sample_index = static_cast<AP4_Ordinal>(index);
            return AP4_SUCCESS;
        }
        start = end;
        samples += entry.m_SampleCount;
    }
    return AP4_FAILURE;
}

// ---------------------------------------------------------------- ctts

AP4_CttsAtom::AP4_CttsAtom(AP4_UI08 version) : AP4_Atom(AP4_ATOM_TYPE_CTTS, version, 0)
{
    UpdateSize();
}

void AP4_CttsAtom::DescribeFields(AP4_FieldIO& io)
{
    AP4_UI32 count = CountOf(m_Entries);
    io.UI32("entry_count", count);
    io.Table("entries", m_Entries, count, 8, [&io](AP4_CttsTableEntry& entry) {
        io.UI32("sample_count", entry.m_SampleCount);
        io.UI32("sample_offset", entry.m_SampleOffset);
    });
}

AP4_Result AP4_CttsAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    m_CursorEntry = 0;
    m_CursorSample = 1;
    return AP4_Atom::ReadPayload(stream, payload_size, factory);
}

AP4_Result AP4_CttsAtom::AddEntry(AP4_UI32 sample_count, AP4_UI32 sample_offset)
{
    if (!HasRoom(m_Entries)) return AP4_ERROR_OUT_OF_RANGE;
    m_Entries.push_back({sample_count, sample_offset});
    UpdateSize();
    return AP4_SUCCESS;
}

AP4_Result AP4_CttsAtom::SetEntries(std::vector<AP4_CttsTableEntry> entries)
{
    if (entries.size() > AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
    m_Entries = std::move(entries);
    m_CursorEntry = 0;
    m_CursorSample = 1;
    UpdateSize();
    return AP4_SUCCESS;
}

// Uses the same forward cursor as the 'stts' lookup, but with no running time, since each run
// carries its own offset. Samples beyond the last run give an error and offset 0, so a caller can
// tell that from a stored zero.
AP4_Result AP4_CttsAtom::GetCtsOffset(AP4_Ordinal sample, AP4_SI64& offset)
{
    offset = 0;
    if (sample == 0) return AP4_ERROR_OUT_OF_RANGE;
    if (sample < m_CursorSample) {
        m_CursorEntry = 0;
        m_CursorSample = 1;
    }
    while (m_CursorEntry < m_Entries.size()) {
        const AP4_CttsTableEntry& entry = m_Entries[m_CursorEntry];
        if (sample < m_CursorSample + entry.m_SampleCount) {
            // The version decides how the same 32 bits are read: 0xFFFFFFFF is -1 in version 1 and
            // 4294967295 otherwise. The cast to a signed 32-bit type must come before the widening
            // to 64 bits, or the sign is lost.
            if (m_Version == 1) {
                offset = static_cast<AP4_SI32>(entry.m_SampleOffset);
            } else {
                offset = entry.m_SampleOffset;
            }
            return AP4_SUCCESS;
        }
        m_CursorSample += entry.m_SampleCount;
        ++m_CursorEntry;
    }
    return AP4_ERROR_OUT_OF_RANGE;
}

// ---------------------------------------------------------------- stsc

AP4_StscAtom::AP4_StscAtom() : AP4_Atom(AP4_ATOM_TYPE_STSC, 0, 0)
{
    UpdateSize();
}

void AP4_StscAtom::DescribeFields(AP4_FieldIO& io)
{
    AP4_UI32 count = CountOf(m_Entries);
    io.UI32("entry_count", count);
    // Only these three fields are stored, 12 bytes per entry. m_ChunkCount and m_FirstSample are
    // derived in memory.
    io.Table("entries", m_Entries, count, 12, [&io](AP4_StscTableEntry& entry) {
        io.UI32("first_chunk", entry.m_FirstChunk);
        io.UI32("samples_per_chunk", entry.m_SamplesPerChunk);
        io.UI32("sample_description_index", entry.m_SampleDescriptionIndex);
    });
}

AP4_Result AP4_StscAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    // The runs can only be worked out once the whole table is loaded, because each run's length
    // depends on the entry after it.
    AP4_CHECK(AP4_Atom::ReadPayload(stream, payload_size, factory));
    return ComputeRuns();
}

// Derives each run's chunk count and first sample from the first_chunk values. Entries {chunk 1,
// 10 per chunk} and {chunk 3, 5 per chunk} give a first run of 2 chunks and 20 samples, so the
// second starts at sample 21.
AP4_Result AP4_StscAtom::ComputeRuns()
{
    m_CursorEntry = 0;
    AP4_UI64 first_sample = 1;
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        AP4_StscTableEntry& entry = m_Entries[i];
        entry.m_FirstSample = first_sample;
        if (i + 1 == m_Entries.size()) {
            // No next entry bounds the last run, so its length is unknown. GetChunkForSample
            // ignores this count and treats the last run as open-ended.
            entry.m_ChunkCount = 0;
            break;
        }
        const AP4_UI32 next = m_Entries[i + 1].m_FirstChunk;
        // A drop in first_chunk would wrap the unsigned subtraction below. Equal values are
        // accepted and make an empty run.
        if (next < entry.m_FirstChunk) return AP4_ERROR_INVALID_FORMAT;
        entry.m_ChunkCount = next - entry.m_FirstChunk;
        const AP4_UI64 samples = static_cast<AP4_UI64>(entry.m_ChunkCount) * entry.m_SamplesPerChunk;
        if (!AP4_CheckedAdd(first_sample, samples, first_sample)) return AP4_ERROR_INVALID_FORMAT;
    }
    return AP4_SUCCESS;
}

// Takes a number of chunks rather than a first chunk, and places the new run right after the last
// one. Adding (2, 10, 1) and then (4, 5, 1) to an empty table gives first chunks 1 and 3 and first
// samples 1 and 21.
AP4_Result AP4_StscAtom::AddEntry(AP4_UI32 chunk_count, AP4_UI32 samples_per_chunk, AP4_UI32 sample_description_index)
{
    if (!HasRoom(m_Entries)) return AP4_ERROR_OUT_OF_RANGE;
    AP4_StscTableEntry entry;
    entry.m_FirstChunk = 1;
    entry.m_FirstSample = 1;
    if (!m_Entries.empty()) {
        const AP4_StscTableEntry& last = m_Entries.back();
        const AP4_UI64 first_chunk = static_cast<AP4_UI64>(last.m_FirstChunk) + last.m_ChunkCount;
        const AP4_UI64 first_sample =
            last.m_FirstSample + static_cast<AP4_UI64>(last.m_ChunkCount) * last.m_SamplesPerChunk;
        // The product of two 32-bit values fits in 64 bits, so the sum can wrap at most once, and
        // a wrapped sum is smaller than the value it started from.
        if (first_chunk > kMax32 || first_sample < last.m_FirstSample) return AP4_ERROR_OUT_OF_RANGE;
        entry.m_FirstChunk = static_cast<AP4_UI32>(first_chunk);
        entry.m_FirstSample = first_sample;
    }
    entry.m_SamplesPerChunk = samples_per_chunk;
    entry.m_SampleDescriptionIndex = sample_description_index;
    entry.m_ChunkCount = chunk_count;
    m_Entries.push_back(entry);
    UpdateSize();
    return AP4_SUCCESS;
}

// Maps a sample to its chunk and to the number of samples before it in that chunk. With runs
// {chunk 1, 10 per chunk} and {chunk 3, 5 per chunk}, sample 27 is 6 into the second run, so chunk
// is 3 + 6 / 5 = 4 and skip is 1. All outputs are 0 on failure.
AP4_Result AP4_StscAtom::GetChunkForSample(AP4_Ordinal sample, AP4_Ordinal& chunk, AP4_Ordinal& skip,
                                           AP4_Ordinal& sample_description_index)
{
    chunk = 0;
    skip = 0;
    sample_description_index = 0;
    if (sample == 0 || m_Entries.empty()) return AP4_ERROR_OUT_OF_RANGE;
    // The cursor is only a starting hint. It is dropped when it lies outside the table or its run
    // starts after the sample.
    if (m_CursorEntry >= m_Entries.size() || sample < m_Entries[m_CursorEntry].m_FirstSample) m_CursorEntry = 0;
    for (size_t i = m_CursorEntry; i < m_Entries.size(); ++i) {
        const bool last = i + 1 == m_Entries.size();
        if (!last && sample >= m_Entries[i + 1].m_FirstSample) continue;
        const AP4_StscTableEntry& entry = m_Entries[i];
        // Guards the division and the unsigned subtraction that follow.
        if (entry.m_SamplesPerChunk == 0 || sample < entry.m_FirstSample) return AP4_ERROR_OUT_OF_RANGE;
        const AP4_UI64 into = sample - entry.m_FirstSample;
        const AP4_UI64 number = entry.m_FirstChunk + into / entry.m_SamplesPerChunk;
        // The last run has no end, so a large sample number can carry the chunk number past 32
        // bits.
        if (number > kMax32) return AP4_ERROR_OUT_OF_RANGE;
        m_CursorEntry = static_cast<AP4_Ordinal>(i);
        chunk = static_cast<AP4_Ordinal>(number);
        skip = static_cast<AP4_Ordinal>(into % entry.m_SamplesPerChunk);
        sample_description_index = entry.m_SampleDescriptionIndex;
        return AP4_SUCCESS;
    }
    return AP4_ERROR_OUT_OF_RANGE;
}

// ---------------------------------------------------------------- stsz

AP4_StszAtom::AP4_StszAtom() : AP4_Atom(AP4_ATOM_TYPE_STSZ, 0, 0)
{
    UpdateSize();
}

void AP4_StszAtom::DescribeFields(AP4_FieldIO& io)
{
    io.UI32("sample_size", m_SampleSize);
    io.UI32("sample_count", m_SampleCount);
    // A nonzero m_SampleSize is the constant form: the size applies to every sample and no table
    // follows. Zero means one 32-bit size per sample.
    if (m_SampleSize == 0) {
        io.Table("entries", m_Entries, m_SampleCount, 4,
                 [&io](AP4_UI32& entry) { io.UI32("entry_size", entry); });
    }
}

AP4_Result AP4_StszAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    AP4_CHECK(AP4_Atom::ReadPayload(stream, payload_size, factory));
    // The constant form has no table to bound its count: hold it to the
    // same limit as tables, so a walk over the samples stays reasonable.
    if (m_SampleSize != 0) {
        // Drops sizes left from an earlier table, since the constant form must not carry entries.
        m_Entries.clear();
        if (m_SampleCount > AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_INVALID_FORMAT;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_StszAtom::GetSampleSize(AP4_Ordinal sample, AP4_Size& sample_size) const
{
    sample_size = 0;
    if (sample == 0 || sample > m_SampleCount) return AP4_ERROR_OUT_OF_RANGE;
    if (m_SampleSize != 0) {
        sample_size = m_SampleSize;
    } else {
        if (sample > m_Entries.size()) return AP4_ERROR_OUT_OF_RANGE;
        sample_size = m_Entries[sample - 1];
    }
    return AP4_SUCCESS;
}

// Changing one sample in the constant form first writes the shared size out for each sample. Three
// samples of 100 with sample 2 set to 50 become the table {100, 50, 100}.
AP4_Result AP4_StszAtom::SetSampleSize(AP4_Ordinal sample, AP4_Size sample_size)
{
    if (sample == 0 || sample > m_SampleCount) return AP4_ERROR_OUT_OF_RANGE;
    if (m_SampleSize != 0) {
        if (sample_size == m_SampleSize) return AP4_SUCCESS;
        // Leaves the constant form.
        m_Entries.assign(m_SampleCount, m_SampleSize);
        m_SampleSize = 0;
    }
    m_Entries[sample - 1] = sample_size;
    // Leaving the constant form adds 4 bytes per sample to the box.
    UpdateSize();
    return AP4_SUCCESS;
}

AP4_Result AP4_StszAtom::AddEntry(AP4_UI32 size)
{
    if (m_SampleCount >= AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
    // The constant form accepts only its own size. The count is a fixed-width field, so the box
    // does not grow and UpdateSize isn't needed.
    if (m_SampleSize != 0) {
        if (size != m_SampleSize) return AP4_ERROR_INVALID_PARAMETERS;
        ++m_SampleCount;
        return AP4_SUCCESS;
    }
    m_Entries.push_back(size);
    m_SampleCount = CountOf(m_Entries);
    UpdateSize();
    return AP4_SUCCESS;
}

AP4_Result AP4_StszAtom::SetSampleSizes(std::vector<AP4_UI32> sizes)
{
    if (sizes.size() > AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
    m_Entries = std::move(sizes);
    m_SampleSize = 0;
    m_SampleCount = CountOf(m_Entries);
    UpdateSize();
    return AP4_SUCCESS;
}

AP4_Result AP4_StszAtom::SetConstantSampleSize(AP4_UI32 sample_size, AP4_UI32 sample_count)
{
    // Zero can't be a constant size, because it is the value that marks the table form.
    if (sample_size == 0 || sample_count > AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_INVALID_PARAMETERS;
    m_Entries.clear();
    m_SampleSize = sample_size;
    m_SampleCount = sample_count;
    UpdateSize();
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------- stz2

AP4_Stz2Atom::AP4_Stz2Atom(AP4_UI08 field_size) : AP4_Atom(AP4_ATOM_TYPE_STZ2, 0, 0), m_FieldSize(field_size)
{
    UpdateSize();
}

void AP4_Stz2Atom::DescribeFields(AP4_FieldIO& io)
{
    io.UI24("reserved", m_Reserved);
    io.UI08("field_size", m_FieldSize);
    io.UI32("sample_count", m_SampleCount);
    switch (m_FieldSize) {
        case 4: {
            // Two sizes share a byte, rounded up: 5 samples take 2 + 1 = 3 bytes. Adding 1 to the
            // count before halving could overflow at the largest count.
            const AP4_UI32 bytes = m_SampleCount / 2 + (m_SampleCount & 1);
            io.Table("entries", m_Packed, bytes, 1, [&io](AP4_UI08& pair) { io.UI08("entry_sizes", pair); });
            break;
        }
        case 8:
            io.Table("entries", m_Entries, m_SampleCount, 1, [&io](AP4_UI16& entry) {
                // Entries are held in 16 bits but stored in 8. The temporary carries the value
                // both ways, out to the box on writing and back into the entry on reading.
                AP4_UI08 value = static_cast<AP4_UI08>(entry);
                io.UI08("entry_size", value);
                entry = value;
            });
            break;
        case 16:
            io.Table("entries", m_Entries, m_SampleCount, 2, [&io](AP4_UI16& entry) { io.UI16("entry_size", entry); });
            break;
        default:
            // No layout for the sizes: nothing more can be walked.
            io.Fail(AP4_ERROR_INVALID_FORMAT);
            break;
    }
}

AP4_Result AP4_Stz2Atom::GetSampleSize(AP4_Ordinal sample, AP4_Size& sample_size) const
{
    sample_size = 0;
    if (sample == 0 || sample > m_SampleCount) return AP4_ERROR_OUT_OF_RANGE;
    const AP4_Ordinal index = sample - 1;
    if (m_FieldSize == 4) {
        if (index / 2 >= m_Packed.size()) return AP4_ERROR_OUT_OF_RANGE;
        const AP4_UI08 pair = m_Packed[index / 2];
        // The first sample of a pair sits in the high four bits. A byte of 0x59 holds 5 for sample
        // 1 and 9 for sample 2.
        sample_size = (index & 1) ? (pair & 0x0F) : (pair >> 4);
    } else {
        if (index >= m_Entries.size()) return AP4_ERROR_OUT_OF_RANGE;
        sample_size = m_Entries[index];
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_Stz2Atom::SetSampleSize(AP4_Ordinal sample, AP4_Size sample_size)
{
    if (sample == 0 || sample > m_SampleCount) return AP4_ERROR_OUT_OF_RANGE;
    // The size must fit the field width: with 4 bits, 15 is accepted and 16 is refused. Without
    // this, a large size would spill into the neighbouring half of the byte or be cut short.
    if (sample_size >= (1u << m_FieldSize)) return AP4_ERROR_OUT_OF_RANGE;
    const AP4_Ordinal index = sample - 1;
    if (m_FieldSize == 4) {
        AP4_UI08& pair = m_Packed[index / 2];
        // Keeps the other sample's half of the byte. The encoded length stays the same, so
        // UpdateSize isn't called.
        pair = (index & 1) ? static_cast<AP4_UI08>((pair & 0xF0) | sample_size)
                           : static_cast<AP4_UI08>((pair & 0x0F) | (sample_size << 4));
    } else {
        m_Entries[index] = static_cast<AP4_UI16>(sample_size);
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_Stz2Atom::AddEntry(AP4_UI32 size)
{
    // Must come before the shift below, which is undefined for a width as large as the integer
    // type.
    if (m_FieldSize != 4 && m_FieldSize != 8 && m_FieldSize != 16) return AP4_ERROR_INVALID_STATE;
    if (size >= (1u << m_FieldSize)) return AP4_ERROR_OUT_OF_RANGE;
    if (m_SampleCount >= AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
    if (m_FieldSize == 4) {
        // An odd count means the last byte has only its high half in use, so the new size goes in
        // the low half. Adding 5 and then 9 to an empty table gives 0x50, then 0x59.
        if (m_SampleCount & 1) {
            m_Packed.back() = static_cast<AP4_UI08>(m_Packed.back() | size);
        } else {
            m_Packed.push_back(static_cast<AP4_UI08>(size << 4));
        }
    } else {
        m_Entries.push_back(static_cast<AP4_UI16>(size));
    }
    ++m_SampleCount;
    UpdateSize();
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------- stss

AP4_StssAtom::AP4_StssAtom() : AP4_Atom(AP4_ATOM_TYPE_STSS, 0, 0)
{
    UpdateSize();
}

void AP4_StssAtom::DescribeFields(AP4_FieldIO& io)
{
    AP4_UI32 count = CountOf(m_Entries);
    io.UI32("entry_count", count);
    io.Table("entries", m_Entries, count, 4, [&io](AP4_UI32& entry) { io.UI32("sample_number", entry); });
}

AP4_Result AP4_StssAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    // Both halves of the cursor belong to the old table. Sample 0 comes before any valid number,
    // so the next query starts at the first entry.
    m_CursorEntry = 0;
    m_CursorSample = 0;
    return AP4_Atom::ReadPayload(stream, payload_size, factory);
}

AP4_Result AP4_StssAtom::AddEntry(AP4_UI32 sample)
{
    if (!HasRoom(m_Entries)) return AP4_ERROR_OUT_OF_RANGE;
    m_Entries.push_back(sample);
    UpdateSize();
    return AP4_SUCCESS;
}

AP4_Result AP4_StssAtom::SetEntries(std::vector<AP4_UI32> entries)
{
    if (entries.size() > AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
    m_Entries = std::move(entries);
    m_CursorEntry = 0;
    m_CursorSample = 0;
    UpdateSize();
    return AP4_SUCCESS;
}

// Tells whether the table lists the sample. With entries {1, 31, 61}, asking for 30 stops at 31
// and gives false, and asking for 31 next matches without moving. An empty table gives false for
// every sample.
bool AP4_StssAtom::IsSampleSync(AP4_Ordinal sample)
{
    // A walk forward never goes back in the table, so checking every sample
    // in order costs the table's length once, sorted or not.
    if (sample < m_CursorSample) m_CursorEntry = 0;
    // Remembers the last sample asked for, not the entry reached, so any step backwards restarts
    // the scan.
    m_CursorSample = sample;
    while (m_CursorEntry < m_Entries.size() && m_Entries[m_CursorEntry] < sample) ++m_CursorEntry;
    // Only the entry where the scan stopped is compared, so the answer relies on ascending
    // entries: stopping at a larger number then means the sample is not listed.
    return m_CursorEntry < m_Entries.size() && m_Entries[m_CursorEntry] == sample;
}
