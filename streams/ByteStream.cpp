/*
 * Translates calls between the two stream interfaces, in both directions. CAP4_ByteStream compares
 * its own position with the host stream's before a transfer and advances it by the bytes moved;
 * CByteStream keeps no position and forwards to the stream it holds a reference on. Host errors
 * collapse into a few AP4 codes, while AP4 errors are shifted by an offset for the host. Without a
 * wrapped stream the calls report an invalid state, except the host-side Tell and GetSize, which
 * give 0.
 */
#include "streams/ByteStream.h"

#include "sutura/SuturaResults.h"

using sutura::LOG_TRACE;

// Starts at the stream's current position rather than at 0, so wrapping a stream midway carries on
// from there.
CAP4_ByteStream::CAP4_ByteStream(IWeftByteStream* stream, const sutura::CLoggerRef& logger)
    : m_pStream(stream), m_logger(logger), m_position(stream != nullptr ? stream->Tell() : 0)
{
}

bool CAP4_ByteStream::_Reposition()
{
    if (m_pStream->Tell() == m_position) return true;
    const int32_t result = m_pStream->Seek(m_position);
    if (result == 0) return true;
    SUTURA_LOG(m_logger, LOG_TRACE, L"-->seek back to [%I64u] failed return %d\n", m_position, result);
    return false;
}

AP4_Result CAP4_ByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    bytes_read = 0;
    if (m_pStream == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->m_pStream is null\n");
        return AP4_ERROR_INVALID_STATE;
    }
    if (!_Reposition()) return AP4_ERROR_READ_FAILED;
    uint32_t count = 0;
    const int32_t result = m_pStream->Read(buffer, bytes_to_read, &count, false);
    bytes_read = count;
    // Advanced before the result is looked at: bytes delivered ahead of an error still count, and
    // the next _Reposition compares against the place after them.
    m_position += count;
    // A short read with result 0 is a success; the caller learns of it from bytes_read alone.
    if (result == 0) return AP4_SUCCESS;
    SUTURA_LOG(m_logger, LOG_TRACE, L"-->read failed return %d, request [%u] bytes, read [%u] bytes\n", result,
               bytes_to_read, count);
    return AP4_ERROR_READ_FAILED;
}

AP4_Result CAP4_ByteStream::WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written)
{
    bytes_written = 0;
    if (m_pStream == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->m_pStream is failed\n");
        return AP4_ERROR_INVALID_STATE;
    }
    if (!_Reposition()) return AP4_ERROR_WRITE_FAILED;
    uint32_t count = 0;
    const int32_t result = m_pStream->Write(buffer, bytes_to_write, &count);
    bytes_written = count;
    m_position += count;
    // Unlike a read, a short write is a failure even with result 0.
    if (result == 0 && count == bytes_to_write) return AP4_SUCCESS;
    SUTURA_LOG(m_logger, LOG_TRACE, L"-->write failed return %d, request [%u] bytes, write [%u] bytes\n", result,
               bytes_to_write, count);
    return AP4_ERROR_WRITE_FAILED;
}

AP4_Result CAP4_ByteStream::Seek(AP4_Position position)
{
    if (m_pStream == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->m_pStream is null\n");
        return AP4_ERROR_INVALID_STATE;
    }
    if (m_pStream->Seek(position) != 0) return AP4_FAILURE;
    // Set only once the seek has worked, so after a failed one the next transfer goes back to the
    // old position.
    m_position = position;
    return AP4_SUCCESS;
}

AP4_Result CAP4_ByteStream::Tell(AP4_Position& position)
{
    position = 0;
    if (m_pStream == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->m_pStream is null\n");
        return AP4_ERROR_INVALID_STATE;
    }
    position = m_position;
    return AP4_SUCCESS;
}

AP4_Result CAP4_ByteStream::GetSize(AP4_LargeSize& size)
{
    size = 0;
    if (m_pStream == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->m_pStream is null\n");
        return AP4_ERROR_INVALID_STATE;
    }
    size = m_pStream->GetSize();
    return AP4_SUCCESS;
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
    // Success needs its own case, since subtracting the offset would turn it into an error code.
    return result == AP4_SUCCESS ? 0 : result - sutura::kMediaResultOffset;
}

}  // namespace

int32_t CByteStream::Read(void* buffer, uint32_t count, uint32_t* read, bool /*returnCount*/)
{
    if (m_pStream == nullptr) return ToHostResult(AP4_ERROR_INVALID_STATE);
    AP4_Size got = 0;
    const AP4_Result result = m_pStream->ReadPartial(buffer, count, got);
    // Stored on failure too, so the caller sees what arrived before the error.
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
    // There is no way to return an error here, so a failure looks like position 0.
    if (m_pStream == nullptr || AP4_FAILED(m_pStream->Tell(position))) return 0;
    return position;
}

uint64_t CByteStream::GetSize()
{
    AP4_LargeSize size = 0;
    if (m_pStream == nullptr || AP4_FAILED(m_pStream->GetSize(size))) return 0;
    return size;
}
