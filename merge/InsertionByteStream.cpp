/*
 * Overlays stored blocks on a source stream and reads the two as one longer stream. AddBlock has
 * to come first, since Insert takes the block number it gives back; Insert then appends a run that
 * records where the block sits in both the source and the merged stream. InsertedBefore searches
 * the runs by source offset, ReadPartial by merged offset through _RunAfter, so both rely on the
 * runs staying sorted. Size and end checks rest on the source's size plus m_Inserted.
 */
#include "merge/InsertionByteStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ap4/core/Ap4Utils.h"

AP4_InsertionByteStream::AP4_InsertionByteStream(AP4_ByteStream& source) : m_Source(&source) {}

AP4_Result AP4_InsertionByteStream::AddBlock(const AP4_DataBuffer& bytes, AP4_Ordinal& block)
{
    try {
        m_Blocks.push_back(bytes);
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    // A copy whose size differs is treated as a failed allocation and taken off again, so no block
    // number refers to it.
    if (m_Blocks.back().GetDataSize() != bytes.GetDataSize()) {
        m_Blocks.pop_back();
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    block = static_cast<AP4_Ordinal>(m_Blocks.size() - 1);
    return AP4_SUCCESS;
}

AP4_Result AP4_InsertionByteStream::Insert(AP4_UI64 source_offset, AP4_Ordinal block)
{
    if (block >= m_Blocks.size()) return AP4_ERROR_INVALID_PARAMETERS;
    // Appending in order keeps both binary searches valid and makes m_Inserted exactly the bytes
    // put in ahead of the new run.
    if (!m_Runs.empty() && source_offset < m_Runs.back().source_offset) return AP4_ERROR_INVALID_PARAMETERS;
    AP4_LargeSize sourceSize = 0;
    AP4_CHECK(m_Source->GetSize(sourceSize));
    if (source_offset > sourceSize) return AP4_ERROR_OUT_OF_RANGE;
    const AP4_UI64 size = m_Blocks[block].GetDataSize();
    AP4_UI64 offset = 0;
    AP4_UI64 inserted = 0;
    // Both sums are checked before anything changes, so a refused run leaves the list and the
    // total as they were.
    if (!AP4_CheckedAdd(source_offset, m_Inserted, offset) || !AP4_CheckedAdd(m_Inserted, size, inserted)) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    try {
        m_Runs.push_back({source_offset, offset, block});
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    m_Inserted = inserted;
    return AP4_SUCCESS;
}

AP4_UI64 AP4_InsertionByteStream::InsertedBefore(AP4_UI64 source_offset) const
{
    const auto first = std::lower_bound(m_Runs.begin(), m_Runs.end(), source_offset,
                                        [](const Run& run, AP4_UI64 value) { return run.source_offset < value; });
    // The first run at or after the offset already carries the sum of the runs ahead of it. With
    // 10-byte blocks at source offsets 20 and 50, the runs start here at 20 and 60: offset 50
    // gives 60 - 50 = 10, and offset 51 finds no run and gives the total, 20.
    return first == m_Runs.end() ? m_Inserted : first->offset - first->source_offset;
}

AP4_UI64 AP4_InsertionByteStream::InsertedWithin(AP4_UI64 begin, AP4_UI64 end) const
{
    if (end <= begin) return 0;
    return InsertedBefore(end) - InsertedBefore(begin);
}

std::vector<AP4_InsertionByteStream::Run>::const_iterator AP4_InsertionByteStream::_RunAfter(AP4_UI64 offset) const
{
    // A run starting exactly at the offset counts as begun, so the entry before the result is the
    // one that may hold the byte.
    return std::upper_bound(m_Runs.begin(), m_Runs.end(), offset,
                            [](AP4_UI64 value, const Run& run) { return value < run.offset; });
}

void AP4_InsertionByteStream::AddReference()
{
    ++m_ReferenceCount;
}

void AP4_InsertionByteStream::Release()
{
    if (m_ReferenceCount == 0) return;
    if (--m_ReferenceCount == 0) delete this;
}

AP4_Result AP4_InsertionByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    bytes_read = 0;
    if (bytes_to_read == 0) return AP4_SUCCESS;
    if (buffer == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    AP4_LargeSize size = 0;
    AP4_CHECK(GetSize(size));
    if (m_Position >= size) return AP4_ERROR_EOS;
    AP4_UI08* out = static_cast<AP4_UI08*>(buffer);
    // Each pass serves one stretch, from a block or from the source, so a single read can cross
    // several runs.
    while (bytes_read < bytes_to_read && m_Position < size) {
        const AP4_Size wanted = bytes_to_read - bytes_read;
        const auto next = _RunAfter(m_Position);
        AP4_UI64 insertedSoFar = 0;
        if (next != m_Runs.begin()) {
            const Run& run = *(next - 1);
            const AP4_DataBuffer& block = m_Blocks[run.block];
            const AP4_UI64 into = m_Position - run.offset;
            if (into < block.GetDataSize()) {
                // Inside a run's bytes.
                const AP4_Size part = static_cast<AP4_Size>(std::min<AP4_UI64>(wanted, block.GetDataSize() - into));
                std::memcpy(out + bytes_read, block.GetData() + into, part);
                bytes_read += part;
                m_Position += part;
                continue;
            }
            // Past the block, its own bytes count too. In the example above, position 70 is 10
            // into the run at 60, so 60 - 50 + 10 = 20 is taken off and reading resumes at source
            // byte 50.
            insertedSoFar = run.offset - run.source_offset + block.GetDataSize();
        }
        // The source, up to where the next run goes in.
        const AP4_UI64 from = m_Position - insertedSoFar;
        const AP4_UI64 until = next == m_Runs.end() ? size - m_Inserted : next->source_offset;
        if (until <= from) return bytes_read > 0 ? AP4_SUCCESS : AP4_ERROR_INTERNAL;
        const AP4_Size part = static_cast<AP4_Size>(std::min<AP4_UI64>(wanted, until - from));
        // The place in this stream is kept in m_Position alone, so the source is positioned anew
        // for each stretch.
        AP4_CHECK(m_Source->Seek(from));
        AP4_Size got = 0;
        const AP4_Result result = m_Source->ReadPartial(out + bytes_read, part, got);
        // A larger count would push bytes_read past bytes_to_read and make the next unsigned
        // subtraction wrap.
        if (got > part) got = part;
        bytes_read += got;
        m_Position += got;
        // What came is handed back first; a failure shows at the next read.
        if (AP4_FAILED(result) || got < part) return bytes_read > 0 ? AP4_SUCCESS : result;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_InsertionByteStream::WritePartial(const void*, AP4_Size, AP4_Size& bytes_written)
{
    bytes_written = 0;
    return AP4_ERROR_NOT_SUPPORTED;
}

AP4_Result AP4_InsertionByteStream::Seek(AP4_Position position)
{
    AP4_LargeSize size = 0;
    AP4_CHECK(GetSize(size));
    // The end itself is accepted; a nonempty read from there gives AP4_ERROR_EOS.
    if (position > size) return AP4_ERROR_OUT_OF_RANGE;
    m_Position = position;
    return AP4_SUCCESS;
}

AP4_Result AP4_InsertionByteStream::Tell(AP4_Position& position)
{
    position = m_Position;
    return AP4_SUCCESS;
}

AP4_Result AP4_InsertionByteStream::GetSize(AP4_LargeSize& size)
{
    AP4_LargeSize sourceSize = 0;
    AP4_CHECK(m_Source->GetSize(sourceSize));
    if (!AP4_CheckedAdd(sourceSize, m_Inserted, size)) return AP4_ERROR_OUT_OF_RANGE;
    return AP4_SUCCESS;
}
