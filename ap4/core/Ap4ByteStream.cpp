/*
 * Builds exact-size, big-endian and string transfers on the partial reads and writes that each
 * stream type supplies, and implements a stream over an AP4_DataBuffer. The fixed-width helpers go
 * through Read or Write, which loop over ReadPartial or WritePartial until everything is
 * transferred or a call fails, so byte order and short transfers are dealt with here and not in
 * the stream types. The memory stream keeps only a position of its own; data and size live in the
 * buffer m_Buffer points to, which may be shared with a caller and change between calls.
 */
#include "ap4/core/Ap4ByteStream.h"

#include <cstring>
#include <memory>
#include <new>

#include "ap4/core/Ap4Utils.h"

namespace {

// Large enough that a long copy costs few calls of either stream.
const AP4_Size kCopyChunkSize = 1 << 20;

}  // namespace

// ---------------------------------------------------------------------------
// AP4_ByteStream

AP4_Result AP4_ByteStream::CopyTo(AP4_ByteStream& stream, AP4_LargeSize size)
{
    if (size == 0) return AP4_SUCCESS;
    const AP4_Size chunk_size = size < kCopyChunkSize ? static_cast<AP4_Size>(size) : kCopyChunkSize;
    std::unique_ptr<AP4_UI08[]> chunk(new (std::nothrow) AP4_UI08[chunk_size]);
    if (!chunk) return AP4_ERROR_OUT_OF_MEMORY;

    while (size) {
        const AP4_Size wanted = size < chunk_size ? static_cast<AP4_Size>(size) : chunk_size;
        AP4_Size got = 0;
        AP4_CHECK(ReadPartial(chunk.get(), wanted, got));
        if (got == 0 || got > wanted) return AP4_ERROR_INTERNAL;
        // Only the got bytes are written, since a partial read may fill less than the chunk. If
        // this write fails, the source has already moved past them.
        AP4_CHECK(stream.Write(chunk.get(), got));
        size -= got;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_ByteStream::Flush()
{
    return AP4_SUCCESS;
}

AP4_Result AP4_ByteStream::Read(void* buffer, AP4_Size bytes_to_read)
{
    // Tested before the null check, so a request for 0 bytes succeeds even with a null buffer.
    if (bytes_to_read == 0) return AP4_SUCCESS;
    if (buffer == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    AP4_UI08* cursor = static_cast<AP4_UI08*>(buffer);
    while (bytes_to_read) {
        AP4_Size got = 0;
        AP4_CHECK(ReadPartial(cursor, bytes_to_read, got));
        // Success with nothing read would loop for ever; more than asked
        // means the implementation wrote past our buffer's bookkeeping.
        if (got == 0 || got > bytes_to_read) return AP4_ERROR_INTERNAL;
        cursor += got;
        bytes_to_read -= got;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_ByteStream::Write(const void* buffer, AP4_Size bytes_to_write)
{
    if (bytes_to_write == 0) return AP4_SUCCESS;
    if (buffer == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    const AP4_UI08* cursor = static_cast<const AP4_UI08*>(buffer);
    while (bytes_to_write) {
        AP4_Size put = 0;
        AP4_CHECK(WritePartial(cursor, bytes_to_write, put));
        // A count of 0 would never end the loop, and a count above the request would make the
        // unsigned subtraction below wrap.
        if (put == 0 || put > bytes_to_write) return AP4_ERROR_INTERNAL;
        cursor += put;
        bytes_to_write -= put;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_ByteStream::ReadUI08(AP4_UI08& value)
{
    AP4_UI08 byte = 0;
    const AP4_Result result = Read(&byte, 1);
    value = AP4_SUCCEEDED(result) ? byte : 0;
    return result;
}

AP4_Result AP4_ByteStream::ReadUI16(AP4_UI16& value)
{
    unsigned char bytes[2];
    const AP4_Result result = Read(bytes, sizeof(bytes));
    // The bytes 0x12 0x34 give 0x1234. After a failure the array may be only partly filled, so it
    // is not decoded.
    value = AP4_SUCCEEDED(result) ? AP4_BytesToUInt16BE(bytes) : 0;
    return result;
}

AP4_Result AP4_ByteStream::ReadUI24(AP4_UI32& value)
{
    unsigned char bytes[3];
    const AP4_Result result = Read(bytes, sizeof(bytes));
    value = AP4_SUCCEEDED(result) ? AP4_BytesToUInt24BE(bytes) : 0;
    return result;
}

AP4_Result AP4_ByteStream::ReadUI32(AP4_UI32& value)
{
    unsigned char bytes[4];
    const AP4_Result result = Read(bytes, sizeof(bytes));
    value = AP4_SUCCEEDED(result) ? AP4_BytesToUInt32BE(bytes) : 0;
    return result;
}

AP4_Result AP4_ByteStream::ReadUI64(AP4_UI64& value)
{
    unsigned char bytes[8];
    const AP4_Result result = Read(bytes, sizeof(bytes));
    value = AP4_SUCCEEDED(result) ? AP4_BytesToUInt64BE(bytes) : 0;
    return result;
}

AP4_Result AP4_ByteStream::ReadDouble(double& value)
{
    AP4_UI64 bits = 0;
    const AP4_Result result = ReadUI64(bits);
    static_assert(sizeof(bits) == sizeof(value), "double must be 64 bits");
    std::memcpy(&value, &bits, sizeof(value));  // bits is 0 on failure: 0.0
    return result;
}

AP4_Result AP4_ByteStream::ReadString(char* buffer, AP4_Size size)
{
    if (buffer == nullptr || size == 0) return AP4_ERROR_INVALID_PARAMETERS;
    AP4_Size count = 0;
    // With size 4 and "abcdef" ahead, three characters are stored, the NUL goes into buffer[3] and
    // the next read starts at "d". A string of exactly size - 1 characters leaves its own NUL
    // unread in the stream, and size 1 reads nothing.
    while (count < size - 1) {
        // One byte at a time, because anything read past the NUL would already be taken from
        // whatever follows the string.
        const AP4_Result result = Read(&buffer[count], 1);
        if (AP4_FAILED(result)) {
            buffer[count] = '\0';
            return result;
        }
        if (buffer[count] == '\0') return AP4_SUCCESS;
        ++count;
    }
    buffer[count] = '\0';
    return AP4_SUCCESS;
}

AP4_Result AP4_ByteStream::WriteUI08(AP4_UI08 value)
{
    return Write(&value, 1);
}

AP4_Result AP4_ByteStream::WriteUI16(AP4_UI16 value)
{
    unsigned char bytes[2];
    AP4_BytesFromUInt16BE(bytes, value);
    return Write(bytes, sizeof(bytes));
}

AP4_Result AP4_ByteStream::WriteUI24(AP4_UI32 value)
{
    unsigned char bytes[3];
    AP4_BytesFromUInt24BE(bytes, value);
    return Write(bytes, sizeof(bytes));
}

AP4_Result AP4_ByteStream::WriteUI32(AP4_UI32 value)
{
    unsigned char bytes[4];
    AP4_BytesFromUInt32BE(bytes, value);
    return Write(bytes, sizeof(bytes));
}

AP4_Result AP4_ByteStream::WriteUI64(AP4_UI64 value)
{
    unsigned char bytes[8];
    AP4_BytesFromUInt64BE(bytes, value);
    return Write(bytes, sizeof(bytes));
}

AP4_Result AP4_ByteStream::WriteDouble(double value)
{
    AP4_UI64 bits = 0;
    static_assert(sizeof(bits) == sizeof(value), "double must be 64 bits");
    // The bits are copied unchanged: 1.0 is 0x3FF0000000000000, so WriteUI64 sends 3F F0 and then
    // six zero bytes.
    std::memcpy(&bits, &value, sizeof(bits));
    return WriteUI64(bits);
}

AP4_Result AP4_ByteStream::WriteString(const char* string_value)
{
    if (string_value == nullptr) return AP4_SUCCESS;
    const size_t length = std::strlen(string_value);
    // Write takes its count as an AP4_Size, so a longer length would be cut by the cast below.
    if (length > UINT32_MAX) return AP4_ERROR_INVALID_PARAMETERS;
    return Write(string_value, static_cast<AP4_Size>(length));
}

// ---------------------------------------------------------------------------
// AP4_MemoryByteStream

AP4_MemoryByteStream::AP4_MemoryByteStream(AP4_Size size)
    : m_Buffer(&m_LocalBuffer), m_Position(0), m_ReferenceCount(1)
{
    // Fresh storage is zeroed. If it cannot be had the stream stays empty.
    if (AP4_FAILED(m_LocalBuffer.SetDataSize(size))) m_LocalBuffer.SetDataSize(0);
}

// A null buffer or a failed allocation gives an empty stream, because the AP4_DataBuffer
// constructor then leaves its sizes at 0. GetDataSize tells the caller which it got.
AP4_MemoryByteStream::AP4_MemoryByteStream(const AP4_UI08* buffer, AP4_Size size)
    : m_LocalBuffer(buffer, size), m_Buffer(&m_LocalBuffer), m_Position(0), m_ReferenceCount(1)
{
}

AP4_MemoryByteStream::AP4_MemoryByteStream(AP4_DataBuffer& data_buffer)
    : m_Buffer(&data_buffer), m_Position(0), m_ReferenceCount(1)
{
}

// Ownership passes here: the caller must not delete data_buffer or hand it to a second stream.
AP4_MemoryByteStream::AP4_MemoryByteStream(AP4_DataBuffer* data_buffer)
    : m_OwnedBuffer(data_buffer), m_Buffer(data_buffer ? data_buffer : &m_LocalBuffer), m_Position(0),
      m_ReferenceCount(1)
{
}

AP4_MemoryByteStream::~AP4_MemoryByteStream() {}

void AP4_MemoryByteStream::AddReference()
{
    ++m_ReferenceCount;
}

void AP4_MemoryByteStream::Release()
{
    // The stream must have been created with new, and no member may be touched after the last
    // Release.
    if (--m_ReferenceCount == 0) delete this;
}

AP4_Result AP4_MemoryByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    bytes_read = 0;
    if (bytes_to_read == 0) return AP4_SUCCESS;
    if (buffer == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    const AP4_Size data_size = m_Buffer->GetDataSize();
    // The position can lie past the end if a shared buffer was shrunk.
    if (m_Position >= data_size) return AP4_ERROR_EOS;
    // The cast loses nothing, as the position is below data_size here.
    const AP4_Size available = data_size - static_cast<AP4_Size>(m_Position);
    const AP4_Size count = bytes_to_read < available ? bytes_to_read : available;
    std::memcpy(buffer, m_Buffer->GetData() + m_Position, count);
    m_Position += count;
    bytes_read = count;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::WritePartial(const void* buffer, AP4_Size bytes_to_write,
                                              AP4_Size& bytes_written)
{
    bytes_written = 0;
    if (bytes_to_write == 0) return AP4_SUCCESS;
    if (buffer == nullptr) return AP4_ERROR_INVALID_PARAMETERS;

    AP4_UI64 end = 0;
    // The limit also keeps end small enough for the casts to AP4_Size below. At position 0x3FFFFFF
    // a write of one byte is accepted and a write of two is refused.
    if (!AP4_CheckedAdd(m_Position, bytes_to_write, end) || end > AP4_MEMORY_BYTE_STREAM_MAX_SIZE) {
        return AP4_ERROR_OUT_OF_RANGE;
    }

    AP4_Size count = bytes_to_write;
    if (end > m_Buffer->GetDataSize()) {
        // Reserve grows the capacity beyond the request, whereas SetDataSize alone would
        // reallocate to the exact size, so a run of small writes does not copy the data each time.
        const AP4_Result reserved = m_Buffer->Reserve(static_cast<AP4_Size>(end));
        if (AP4_SUCCEEDED(reserved)) {
            AP4_CHECK(m_Buffer->SetDataSize(static_cast<AP4_Size>(end)));
        } else if (reserved == AP4_FAILURE) {
            // Storage that cannot grow: take what fits in its capacity.
            const AP4_Size capacity = m_Buffer->GetBufferSize();
            if (m_Position >= capacity) return AP4_ERROR_EOS;
            // With a capacity of 100 and the position at 90, a write of 20 bytes stores 10. Write
            // then asks again for the other 10 and gets AP4_ERROR_EOS.
            count = capacity - static_cast<AP4_Size>(m_Position);
            AP4_CHECK(m_Buffer->SetDataSize(capacity));
        } else {
            return reserved;
        }
    }

    // The pointer is fetched only now because Reserve may have moved the storage.
    std::memcpy(m_Buffer->UseData() + m_Position, buffer, count);
    m_Position += count;
    bytes_written = count;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::Seek(AP4_Position position)
{
    if (position > m_Buffer->GetDataSize()) return AP4_FAILURE;
    m_Position = position;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::Tell(AP4_Position& position)
{
    position = m_Position;
    return AP4_SUCCESS;
}

AP4_Result AP4_MemoryByteStream::GetSize(AP4_LargeSize& size)
{
    size = m_Buffer->GetDataSize();
    return AP4_SUCCESS;
}
