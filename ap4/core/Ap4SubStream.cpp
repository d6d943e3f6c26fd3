/*
 * Serves reads from a bounded window by seeking the shared container to offset plus position, then
 * reading no more than the window has left. The window keeps its own position, so Seek and Tell
 * leave the container alone, while a read moves the container's position. The constructor takes a
 * reference on the container and the destructor gives it back.
 */
#include "ap4/core/Ap4SubStream.h"

AP4_SubStream::AP4_SubStream(AP4_ByteStream& container, AP4_Position offset, AP4_LargeSize size)
    : m_Container(container), m_Offset(offset), m_Size(size)
{
    // A window that would end past 64 bits ends there.
    if (m_Size > UINT64_MAX - m_Offset) m_Size = UINT64_MAX - m_Offset;
    m_Container.AddReference();
}

AP4_SubStream::~AP4_SubStream()
{
    m_Container.Release();
}

void AP4_SubStream::AddReference()
{
    ++m_ReferenceCount;
}

void AP4_SubStream::Release()
{
    if (--m_ReferenceCount == 0) delete this;
}

AP4_Result AP4_SubStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    bytes_read = 0;
    if (bytes_to_read == 0) return AP4_SUCCESS;
    if (m_Position >= m_Size) return AP4_ERROR_EOS;
    const AP4_LargeSize left = m_Size - m_Position;
    // The cast runs only when left is below a 32-bit count, so it cuts nothing off.
    const AP4_Size wanted = left < bytes_to_read ? static_cast<AP4_Size>(left) : bytes_to_read;
    AP4_CHECK(m_Container.Seek(m_Offset + m_Position));
    AP4_CHECK(m_Container.ReadPartial(buffer, wanted, bytes_read));
    // Tested before m_Position moves, which keeps m_Position from passing m_Size.
    if (bytes_read > wanted) return AP4_ERROR_INTERNAL;
    m_Position += bytes_read;
    return AP4_SUCCESS;
}

AP4_Result AP4_SubStream::WritePartial(const void*, AP4_Size, AP4_Size& bytes_written)
{
    bytes_written = 0;
    return AP4_ERROR_NOT_SUPPORTED;
}

AP4_Result AP4_SubStream::Seek(AP4_Position position)
{
    if (position > m_Size) return AP4_FAILURE;
    m_Position = position;
    return AP4_SUCCESS;
}

AP4_Result AP4_SubStream::Tell(AP4_Position& position)
{
    position = m_Position;
    return AP4_SUCCESS;
}

AP4_Result AP4_SubStream::GetSize(AP4_LargeSize& size)
{
    size = m_Size;
    return AP4_SUCCESS;
}
