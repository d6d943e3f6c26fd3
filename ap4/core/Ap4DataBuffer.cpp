/*
 * Keeps a run of bytes in storage that it either allocated itself (local) or borrows from a caller
 * through SetBuffer. The data size never exceeds the capacity, and the methods that change either
 * one keep it so. Local storage can be replaced by a larger block; borrowed storage is neither
 * grown nor freed here. The setters report a failed allocation as a result, while the constructors
 * and assignment have none to give and leave the buffer empty.
 */
#include "ap4/core/Ap4DataBuffer.h"

#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace {

// A zeroed block of size bytes, null for size 0 (and on failure).
AP4_Byte* AllocateZeroed(AP4_Size size)
{
    if (size == 0) return nullptr;
    return new (std::nothrow) AP4_Byte[size]();
}

}  // namespace

AP4_DataBuffer::AP4_DataBuffer() : m_Buffer(nullptr), m_BufferIsLocal(true), m_BufferSize(0), m_DataSize(0) {}

AP4_DataBuffer::AP4_DataBuffer(AP4_Size buffer_size) : AP4_DataBuffer()
{
    m_Buffer = AllocateZeroed(buffer_size);
    if (m_Buffer) m_BufferSize = buffer_size;
}

AP4_DataBuffer::AP4_DataBuffer(const void* data, AP4_Size data_size) : AP4_DataBuffer()
{
    if (data == nullptr) return;
    m_Buffer = AllocateZeroed(data_size);
    if (m_Buffer == nullptr) return;
    std::memcpy(m_Buffer, data, data_size);
    m_BufferSize = data_size;
    m_DataSize = data_size;
}

// The copy is sized by the data, not the capacity, and owns its storage even when other borrows.
AP4_DataBuffer::AP4_DataBuffer(const AP4_DataBuffer& other) : AP4_DataBuffer(other.m_Buffer, other.m_DataSize) {}

AP4_DataBuffer& AP4_DataBuffer::operator=(const AP4_DataBuffer& other)
{
    if (this == &other) return *this;
    // Null both for an empty other and for a failed allocation; either way this buffer ends up
    // empty and its old contents are gone.
    AP4_Byte* copy = AllocateZeroed(other.m_DataSize);
    FreeLocal();
    m_BufferIsLocal = true;
    m_Buffer = copy;
    if (copy) {
        std::memcpy(copy, other.m_Buffer, other.m_DataSize);
        m_BufferSize = other.m_DataSize;
        m_DataSize = other.m_DataSize;
    } else {
        m_BufferSize = 0;
        m_DataSize = 0;
    }
    return *this;
}

AP4_DataBuffer::~AP4_DataBuffer()
{
    FreeLocal();
}

void AP4_DataBuffer::FreeLocal()
{
    // The sizes and m_BufferIsLocal are left alone, so a method that goes on using the object must
    // set them itself.
    if (m_BufferIsLocal) delete[] m_Buffer;
    m_Buffer = nullptr;
}

bool AP4_DataBuffer::operator==(const AP4_DataBuffer& other) const
{
    if (m_DataSize != other.m_DataSize) return false;
    return m_DataSize == 0 || std::memcmp(m_Buffer, other.m_Buffer, m_DataSize) == 0;
}

AP4_Result AP4_DataBuffer::SetBuffer(AP4_Byte* buffer, AP4_Size buffer_size)
{
    if (buffer == nullptr && buffer_size != 0) return AP4_ERROR_INVALID_PARAMETERS;
    FreeLocal();
    m_Buffer = buffer;
    m_BufferIsLocal = false;
    m_BufferSize = buffer_size;
    // Nothing is copied: bytes already in the new storage become the data. With 50 bytes of data
    // before, an 80-byte block starts out with its first 50 bytes as data.
    if (m_DataSize > buffer_size) m_DataSize = buffer_size;
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::SetBufferSize(AP4_Size buffer_size)
{
    if (buffer_size < m_DataSize) return AP4_FAILURE;
    if (!m_BufferIsLocal) {
        if (buffer_size > m_BufferSize) return AP4_FAILURE;
        // Only the recorded capacity changes, so borrowed storage narrowed here cannot be widened
        // again by this method.
        m_BufferSize = buffer_size;
        return AP4_SUCCESS;
    }
    return ReallocateBuffer(buffer_size);
}

AP4_Result AP4_DataBuffer::Reserve(AP4_Size size)
{
    if (size <= m_BufferSize) return AP4_SUCCESS;
    if (!m_BufferIsLocal) return AP4_FAILURE;
    // Computed in 64 bits, as doubling a large capacity would wrap in 32. From 4096, a request for
    // 5000 gives 9216 and one for 20000 gives exactly 20000.
    AP4_UI64 grown = 2 * static_cast<AP4_UI64>(m_BufferSize) + 1024;
    if (grown < size) grown = size;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    return ReallocateBuffer(static_cast<AP4_Size>(grown));
}

void AP4_DataBuffer::Swap(AP4_DataBuffer& other) noexcept
{
    std::swap(m_Buffer, other.m_Buffer);
    std::swap(m_BufferIsLocal, other.m_BufferIsLocal);
    std::swap(m_BufferSize, other.m_BufferSize);
    std::swap(m_DataSize, other.m_DataSize);
}

AP4_Result AP4_DataBuffer::SetDataSize(AP4_Size data_size)
{
    if (data_size > m_BufferSize) {
        if (!m_BufferIsLocal) return AP4_FAILURE;
        // Grows to exactly data_size, without the spare room Reserve adds.
        AP4_CHECK(ReallocateBuffer(data_size));
    }
    m_DataSize = data_size;
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::SetData(const AP4_Byte* data, AP4_Size data_size)
{
    if (data == nullptr && data_size != 0) return AP4_ERROR_INVALID_PARAMETERS;
    if (data_size > m_BufferSize) {
        // The old contents are replaced: allocate without copying them.
        if (!m_BufferIsLocal) return AP4_FAILURE;
        AP4_Byte* fresh = AllocateZeroed(data_size);
        if (fresh == nullptr) return AP4_ERROR_OUT_OF_MEMORY;
        FreeLocal();
        m_Buffer = fresh;
        m_BufferSize = data_size;
    }
    // data may lie inside the current buffer.
    if (data_size) std::memmove(m_Buffer, data, data_size);
    m_DataSize = data_size;
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::AppendData(const AP4_Byte* data, AP4_Size data_size)
{
    if (data == nullptr || data_size == 0) return AP4_SUCCESS;
    const AP4_Size old_size = m_DataSize;
    if (data_size > UINT32_MAX - old_size) return AP4_ERROR_OUT_OF_RANGE;

    // Growing moves the storage; remember where data was if it was ours.
    const std::less<const AP4_Byte*> before;
    // std::less orders pointers into different blocks consistently, which the built-in < does not
    // promise.
    const bool inside =
        m_Buffer != nullptr && !before(data, m_Buffer) && before(data, m_Buffer + m_BufferSize);
    const AP4_Size inside_offset = inside ? static_cast<AP4_Size>(data - m_Buffer) : 0;

    AP4_CHECK(SetDataSize(old_size + data_size));
    // Data that began at offset 10 of the old block is read from offset 10 of the new one, as the
    // old block may be freed by now.
    const AP4_Byte* source = inside ? m_Buffer + inside_offset : data;
    std::memmove(m_Buffer + old_size, source, data_size);
    return AP4_SUCCESS;
}

AP4_Result AP4_DataBuffer::ReallocateBuffer(AP4_Size size)
{
    if (size < m_DataSize) return AP4_FAILURE;
    AP4_Byte* fresh = nullptr;
    if (size) {
        // The new block is complete before the old one is freed, so a failed allocation leaves the
        // buffer as it was.
        fresh = new (std::nothrow) AP4_Byte[size];
        if (fresh == nullptr) return AP4_ERROR_OUT_OF_MEMORY;
        if (m_DataSize) std::memcpy(fresh, m_Buffer, m_DataSize);
        std::memset(fresh + m_DataSize, 0, size - m_DataSize);
    }
    FreeLocal();
    m_Buffer = fresh;
    m_BufferIsLocal = true;
    m_BufferSize = size;
    return AP4_SUCCESS;
}
