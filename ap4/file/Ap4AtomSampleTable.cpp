/*
 * Answers questions about samples (place, size, timing, sync state, description) by combining the
 * boxes of one 'stbl'. GetSample is where the paths meet: 'stsc' gives the chunk and the position
 * in it, 'stco' or 'co64' the chunk's offset, 'stsz' or 'stz2' the sizes, and the time boxes the
 * rest. Callers pass 0-based indices, and one is added just before a box is asked. The boxes are
 * looked up once, in the constructor, while their contents are read on each call. The m_Last
 * fields carry a running distance between GetSample calls, and the setters drop it.
 */
#include "ap4/file/Ap4AtomSampleTable.h"

#include "ap4/core/Ap4Utils.h"

namespace {

// The cast gives null when the child of that type was built as some other class, so such a box
// counts as absent.
template <typename T>
T* FindBox(AP4_ContainerAtom* stbl, AP4_Atom::Type type)
{
    return stbl ? dynamic_cast<T*>(stbl->GetChild(type)) : nullptr;
}

}  // namespace

// A null stbl_atom leaves every box pointer null: the table then has no samples, and lookups fail
// rather than dereference.
AP4_AtomSampleTable::AP4_AtomSampleTable(AP4_ContainerAtom* stbl_atom, AP4_ByteStream& sample_stream)
    : m_SampleStream(sample_stream)
{
    m_SampleStream.AddReference();
    // A size that cannot be read becomes 0, which makes GetSample ask the stream again for the
    // first sample that ends past 0.
    if (AP4_FAILED(m_SampleStream.GetSize(m_StreamSize))) m_StreamSize = 0;
    m_StsdAtom = FindBox<AP4_StsdAtom>(stbl_atom, AP4_ATOM_TYPE_STSD);
    m_SttsAtom = FindBox<AP4_SttsAtom>(stbl_atom, AP4_ATOM_TYPE_STTS);
    m_CttsAtom = FindBox<AP4_CttsAtom>(stbl_atom, AP4_ATOM_TYPE_CTTS);
    m_StscAtom = FindBox<AP4_StscAtom>(stbl_atom, AP4_ATOM_TYPE_STSC);
    m_StszAtom = FindBox<AP4_StszAtom>(stbl_atom, AP4_ATOM_TYPE_STSZ);
    m_Stz2Atom = FindBox<AP4_Stz2Atom>(stbl_atom, AP4_ATOM_TYPE_STZ2);
    m_StcoAtom = FindBox<AP4_StcoAtom>(stbl_atom, AP4_ATOM_TYPE_STCO);
    m_Co64Atom = FindBox<AP4_Co64Atom>(stbl_atom, AP4_ATOM_TYPE_CO64);
    m_StssAtom = FindBox<AP4_StssAtom>(stbl_atom, AP4_ATOM_TYPE_STSS);
}

AP4_AtomSampleTable::~AP4_AtomSampleTable()
{
    m_SampleStream.Release();
}

AP4_Cardinal AP4_AtomSampleTable::GetSampleCount()
{
    if (m_StszAtom) return m_StszAtom->GetSampleCount();
    if (m_Stz2Atom) return m_Stz2Atom->GetSampleCount();
    return 0;
}

// 'stsz' wins when both size boxes exist, as in GetSampleCount, so counts and sizes come from the
// same box.
AP4_Result AP4_AtomSampleTable::GetSampleSize(AP4_Ordinal sample_index, AP4_Size& size)
{
    size = 0;
    if (m_StszAtom) return m_StszAtom->GetSampleSize(sample_index + 1, size);
    if (m_Stz2Atom) return m_Stz2Atom->GetSampleSize(sample_index + 1, size);
    return AP4_ERROR_INVALID_FORMAT;
}

AP4_Result AP4_AtomSampleTable::GetChunkOffset(AP4_Ordinal chunk_index, AP4_Position& offset)
{
    offset = 0;
    // Adding 1 to this index would wrap to 0, which is no valid 1-based chunk number.
    if (chunk_index == 0xFFFFFFFFu) return AP4_ERROR_OUT_OF_RANGE;
    if (m_StcoAtom) {
        AP4_UI32 offset32 = 0;
        AP4_CHECK(m_StcoAtom->GetChunkOffset(chunk_index + 1, offset32));
        offset = offset32;
        return AP4_SUCCESS;
    }
    if (m_Co64Atom) return m_Co64Atom->GetChunkOffset(chunk_index + 1, offset);
    return AP4_ERROR_INVALID_STATE;
}

// Shared by GetChunkForSample and GetSampleChunkPosition. The outputs are zeroed first, so the
// early failures leave zeros. Checking the index against the count also keeps sample_index + 1
// from wrapping.
AP4_Result AP4_AtomSampleTable::LocateSample(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                             AP4_Ordinal& position_in_chunk, AP4_Ordinal& description)
{
    chunk_index = 0;
    position_in_chunk = 0;
    description = 0;
    if (m_StscAtom == nullptr) return AP4_ERROR_INVALID_STATE;
    if (sample_index >= GetSampleCount()) return AP4_ERROR_OUT_OF_RANGE;
    AP4_Ordinal chunk = 0;
    if (AP4_FAILED(m_StscAtom->GetChunkForSample(sample_index + 1, chunk, position_in_chunk, description))) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    // Chunk numbers start at 1, so a 0 would turn into 0xFFFFFFFF in the subtraction below.
    if (chunk == 0) return AP4_ERROR_INTERNAL;
    chunk_index = chunk - 1;
    return AP4_SUCCESS;
}

AP4_Result AP4_AtomSampleTable::GetChunkForSample(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                                  AP4_Ordinal& position_in_chunk, AP4_Ordinal& description_index)
{
    AP4_Ordinal description = 0;
    // chunk_index and position_in_chunk are written even if the description is then refused;
    // description_index is set on success only.
    AP4_CHECK(LocateSample(sample_index, chunk_index, position_in_chunk, description));
    // Description numbers are 1-based: 0 names no entry.
    if (description == 0) return AP4_ERROR_INVALID_FORMAT;
    description_index = description - 1;
    return AP4_SUCCESS;
}

// Drops the description number unchecked, so a table that names description 0 still yields a chunk
// position here, while GetChunkForSample fails.
AP4_Result AP4_AtomSampleTable::GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                                       AP4_Ordinal& position_in_chunk)
{
    AP4_Ordinal description = 0;
    return LocateSample(sample_index, chunk_index, position_in_chunk, description);
}

// Places the sample first, then adds its timing; sample is assigned only at the end, so a failure
// leaves the caller's object as it was. With a chunk at 1000 and sizes 100, 200 and 50, the third
// sample has into_chunk 300, offset 1300 and end 1350.
AP4_Result AP4_AtomSampleTable::GetSample(AP4_Ordinal index, AP4_Sample& sample)
{
    if (m_StscAtom == nullptr || (m_StcoAtom == nullptr && m_Co64Atom == nullptr)) return AP4_ERROR_INVALID_FORMAT;
    if (index >= GetSampleCount()) return AP4_ERROR_OUT_OF_RANGE;

    AP4_Ordinal chunk = 0;
    AP4_Ordinal position = 0;
    AP4_Ordinal description = 0;
    const AP4_Result placed = GetChunkForSample(index, chunk, position, description);
    // Folds the different errors of the lookup, such as AP4_ERROR_INTERNAL for chunk 0, into the
    // one code used for bad tables.
    if (AP4_FAILED(placed)) return AP4_ERROR_INVALID_FORMAT;

    AP4_Size size = 0;
    if (AP4_FAILED(GetSampleSize(index, size))) return AP4_ERROR_INVALID_FORMAT;

    // Offset: the chunk's, plus the samples before this one in the chunk.
    // The next sample of the chunk follows the last one placed; the chunk's
    // offset and the size of the sample before are read again, so changes
    // made to them in the boxes since are seen.
    AP4_Position chunk_offset = 0;
    if (AP4_FAILED(GetChunkOffset(chunk, chunk_offset))) return AP4_ERROR_INVALID_FORMAT;
    AP4_UI64 into_chunk = 0;
    // All three must follow on: a next index that opens a new chunk has position 0 and takes the
    // other branch. Reading a chunk in order thus adds one size per sample instead of summing all
    // the earlier ones each time.
    if (m_HaveLast && index == m_LastIndex + 1 && chunk == m_LastChunk && position == m_LastPosition + 1) {
        AP4_Size previous = 0;
        if (AP4_FAILED(GetSampleSize(m_LastIndex, previous))) return AP4_ERROR_INVALID_FORMAT;
        if (!AP4_CheckedAdd(m_LastIntoChunk, previous, into_chunk)) return AP4_ERROR_INVALID_FORMAT;
    } else {
        // position counts the samples before this one in its chunk: index 7 at position 2 sums the
        // sizes of samples 5 and 6.
        for (AP4_Ordinal before = index - position; before < index; ++before) {
            AP4_Size earlier = 0;
            if (AP4_FAILED(GetSampleSize(before, earlier))) return AP4_ERROR_INVALID_FORMAT;
            if (!AP4_CheckedAdd(into_chunk, earlier, into_chunk)) return AP4_ERROR_INVALID_FORMAT;
        }
    }
    AP4_Position offset = 0;
    AP4_UI64 end = 0;
    if (!AP4_CheckedAdd(chunk_offset, into_chunk, offset) || !AP4_CheckedAdd(offset, size, end)) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    // The size is cached, and the stream is asked again only when a sample seems to end past it.
    if (end > m_StreamSize) {
        // The stream may have grown since the table was made.
        if (AP4_FAILED(m_SampleStream.GetSize(m_StreamSize)) || end > m_StreamSize) return AP4_ERROR_INVALID_FORMAT;
    }
    // Saved only once the place has passed every check, so the next call never builds on a
    // rejected distance. A failure in the timing below does not undo it.
    m_HaveLast = true;
    m_LastIndex = index;
    m_LastChunk = chunk;
    m_LastPosition = position;
    m_LastIntoChunk = into_chunk;

    AP4_UI64 dts = 0;
    AP4_UI32 duration = 0;
    // Without 'stts' the decoding time and duration stay 0, but an 'stts' that cannot answer for
    // this sample fails the call, unlike the composition table below.
    if (m_SttsAtom && AP4_FAILED(m_SttsAtom->GetDts(index + 1, dts, &duration))) return AP4_ERROR_INVALID_FORMAT;

    // A sample the composition table does not reach has no offset. A
    // negative offset (version 1) cannot be held by a sample: it is shown
    // at its decoding time.
    AP4_UI32 cts_delta = 0;
    AP4_SI64 cts_offset = 0;
    if (m_CttsAtom && AP4_SUCCEEDED(m_CttsAtom->GetCtsOffset(index + 1, cts_offset)) && cts_offset > 0) {
        cts_delta = static_cast<AP4_UI32>(cts_offset);
    }

    // A missing 'stss' means that every sample is a sync sample.
    const bool sync = m_StssAtom ? m_StssAtom->IsSampleSync(index + 1) : true;
    sample = AP4_Sample(m_SampleStream, offset, size, duration, description, dts, cts_delta, sync);
    return AP4_SUCCESS;
}

AP4_Cardinal AP4_AtomSampleTable::GetSampleDescriptionCount()
{
    return m_StsdAtom ? m_StsdAtom->GetSampleDescriptionCount() : 0;
}

AP4_SampleDescription* AP4_AtomSampleTable::GetSampleDescription(AP4_Ordinal index)
{
    return m_StsdAtom ? m_StsdAtom->GetSampleDescription(index) : nullptr;
}

// ts is in the units of the 'stts' durations, the media timescale, not in milliseconds.
AP4_Result AP4_AtomSampleTable::GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index)
{
    sample_index = 0;
    if (m_SttsAtom == nullptr) return AP4_FAILURE;
    return m_SttsAtom->GetSampleIndexForTimeStamp(ts, sample_index);
}

// Both scans stop at the first entry at or after the sample, so they rely on ascending entries.
// With entries 1, 31, 61 and index 40 (number 41), before gives 30 and after gives 60; index 30 is
// itself a sync sample, and before gives 0.
AP4_Ordinal AP4_AtomSampleTable::GetNearestSyncSampleIndex(AP4_Ordinal index, bool before)
{
    if (m_StssAtom == nullptr) return index;
    const std::vector<AP4_UI32>& entries = m_StssAtom->GetEntries();
    // Widened to 64 bits so that the largest index does not wrap to 0 when 1 is added.
    const AP4_UI64 number = static_cast<AP4_UI64>(index) + 1;
    // Sample numbers are 1-based; a 0 listed (a broken table) maps to 0.
    auto zero_based = [](AP4_UI32 entry) -> AP4_Ordinal { return entry ? entry - 1 : 0; };
    if (before) {
        for (size_t k = 0; k < entries.size(); ++k) {
            if (entries[k] >= number) return k ? zero_based(entries[k - 1]) : 0;
        }
        // No entry lies at or after the sample, so the last one listed is the nearest before it.
        return entries.empty() ? 0 : zero_based(entries.back());
    }
    for (AP4_UI32 entry : entries) {
        if (entry >= number) return zero_based(entry);
    }
    return GetSampleCount();
}

AP4_Result AP4_AtomSampleTable::SetChunkOffset(AP4_Ordinal chunk_index, AP4_Position offset)
{
    if (chunk_index == 0xFFFFFFFFu) return AP4_ERROR_OUT_OF_RANGE;
    m_HaveLast = false;
    if (m_StcoAtom) {
        // Refused rather than truncated: 0x100000000 would be stored as 0.
        if (offset > 0xFFFFFFFFull) return AP4_ERROR_OUT_OF_RANGE;
        return m_StcoAtom->SetChunkOffset(chunk_index + 1, static_cast<AP4_UI32>(offset));
    }
    if (m_Co64Atom) return m_Co64Atom->SetChunkOffset(chunk_index + 1, offset);
    return AP4_ERROR_INVALID_STATE;
}

AP4_Result AP4_AtomSampleTable::SetSampleSize(AP4_Ordinal sample_index, AP4_Size size)
{
    if (sample_index == 0xFFFFFFFFu) return AP4_ERROR_OUT_OF_RANGE;
    // m_LastIntoChunk sums sizes that this call may change, so the next GetSample has to add them
    // up afresh.
    m_HaveLast = false;
    if (m_StszAtom) return m_StszAtom->SetSampleSize(sample_index + 1, size);
    if (m_Stz2Atom) return m_Stz2Atom->SetSampleSize(sample_index + 1, size);
    return AP4_ERROR_INVALID_STATE;
}
