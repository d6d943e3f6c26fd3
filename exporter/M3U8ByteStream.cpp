#include "exporter/M3U8ByteStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sutura/SuturaResults.h"

using sutura::LOG_FAILURE;

CM3U8ByteStream::CM3U8ByteStream(const sutura::CLoggerRef& logger) : m_logger(logger) {}

CM3U8ByteStream::~CM3U8ByteStream()
{
    std::free(m_pData);
}

void CM3U8ByteStream::Empty()
{
    m_uiSize = 0;
    m_uiPosition = 0;
}

uint8_t* CM3U8ByteStream::BeginAppend(uint32_t count)
{
    if (!_Reserve(static_cast<uint64_t>(m_uiSize) + count) || m_pData == nullptr) return nullptr;
    return m_pData + m_uiSize;
}

void CM3U8ByteStream::EndAppend(uint32_t count)
{
    const uint64_t size = static_cast<uint64_t>(m_uiSize) + count;
    m_uiSize = static_cast<uint32_t>(std::min<uint64_t>(size, m_uiCapacity));
}

bool CM3U8ByteStream::_Reserve(uint64_t size)
{
    if (size <= m_uiCapacity) return true;
    if (size > UINT32_MAX) return false;
    // The content grows geometrically so that collecting a batch chunk by
    // chunk copies each byte a bounded number of times (a large block grows
    // in place, or is moved by remapping its pages, rather than copied).
    uint64_t capacity = std::max<uint64_t>(size, static_cast<uint64_t>(m_uiCapacity) * 2);
    capacity = std::min<uint64_t>(capacity, UINT32_MAX);
    void* data = std::realloc(m_pData, static_cast<size_t>(capacity));
    if (data == nullptr) return false;  // the content stays where it was
    m_pData = static_cast<uint8_t*>(data);
    m_uiCapacity = static_cast<uint32_t>(capacity);
    return true;
}

int32_t CM3U8ByteStream::Write(const void* buffer, uint32_t count, uint32_t* /*written*/)
{
    if (count == 0) return 0;
    const uint64_t newSize = static_cast<uint64_t>(m_uiSize) + count;
    if (!_Reserve(newSize)) {
        SUTURA_LOG(m_logger, LOG_FAILURE,
                   L"CM3U8ByteStream::Write -->BYTE *pByte = new  failed. new size = %d BYTE\r\n",
                   static_cast<int32_t>(newSize));
        return -1;
    }
    std::memcpy(m_pData + m_uiSize, buffer, count);
    m_uiSize = static_cast<uint32_t>(newSize);
    return static_cast<int32_t>(count);
}

int32_t CM3U8ByteStream::Read(void* buffer, uint32_t count, uint32_t* read, bool /*returnCount*/)
{
    if (read == nullptr) return sutura::kErrorInvalidArgument;
    uint32_t copied = 0;
    if (m_uiPosition < m_uiSize) {
        copied = std::min(count, m_uiSize - m_uiPosition);
        std::memcpy(buffer, m_pData + m_uiPosition, copied);
        m_uiPosition += copied;
    }
    *read = copied;
    return static_cast<int32_t>(copied);
}

int32_t CM3U8ByteStream::Seek(uint64_t position)
{
    m_uiPosition = static_cast<uint32_t>(position);
    return 0;
}

CByteStream::CByteStream(AP4_ByteStream* stream) : m_pStream(stream)
{
    if (m_pStream != nullptr) m_pStream->AddReference();
}

CByteStream::~CByteStream()
{
    if (m_pStream != nullptr) m_pStream->Release();
}

namespace {

int32_t ToHostResult(AP4_Result result)
{
    return result == AP4_SUCCESS ? 0 : result - sutura::kMediaResultOffset;
}

}  // namespace

int32_t CByteStream::Read(void* buffer, uint32_t count, uint32_t* read, bool /*returnCount*/)
{
    if (m_pStream == nullptr) return ToHostResult(AP4_ERROR_INVALID_STATE);
    AP4_Size got = 0;
    const AP4_Result result = m_pStream->ReadPartial(buffer, count, got);
    if (read != nullptr) *read = got;
    return ToHostResult(result);
}

int32_t CByteStream::Write(const void* buffer, uint32_t count, uint32_t* written)
{
    if (m_pStream == nullptr) return ToHostResult(AP4_ERROR_INVALID_STATE);
    AP4_Size put = 0;
    const AP4_Result result = m_pStream->WritePartial(buffer, count, put);
    if (written != nullptr) *written = put;
    return ToHostResult(result);
}

int32_t CByteStream::Seek(uint64_t position)
{
    if (m_pStream == nullptr) return ToHostResult(AP4_ERROR_INVALID_STATE);
    return ToHostResult(m_pStream->Seek(position));
}

uint64_t CByteStream::Tell()
{
    AP4_Position position = 0;
    if (m_pStream == nullptr || AP4_FAILED(m_pStream->Tell(position))) return 0;
    return position;
}

uint64_t CByteStream::GetSize()
{
    AP4_LargeSize size = 0;
    if (m_pStream == nullptr || AP4_FAILED(m_pStream->GetSize(size))) return 0;
    return size;
}
