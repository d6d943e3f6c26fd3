/*
 * Serves small reads of a byte stream from a block held in memory, so that the source sees fewer,
 * larger requests. The methods are tied together by m_SourcePosition, which marks where the source
 * stands, just past the buffered bytes; the caller's own position is derived from it, the buffer's
 * data size and m_BufferPosition. Whatever moves the source must therefore update m_SourcePosition
 * by the same amount, and nobody else may move the source while this stream is reading it.
 */
#include "ap4/core/Ap4BufferedInputStream.h"

#include "ap4/core/Ap4Utils.h"

namespace {

// Piece size for skipping a gap by reading.
const AP4_Size kSkipPieceSize = 4096;

}  // namespace

AP4_BufferedInputStream::AP4_BufferedInputStream(AP4_ByteStream& source, AP4_Size buffer_size,
                                                 AP4_Size seek_as_read_threshold)
    : m_Source(source),
      m_BufferSize(buffer_size ? buffer_size : AP4_BUFFERED_INPUT_STREAM_DEFAULT_BUFFER_SIZE),
      m_SeekAsReadThreshold(seek_as_read_threshold)
{
    m_Source.AddReference();
    // The source may already be part-way through: positions here are the source's own, not counted
    // from where this stream was created. A source that cannot tell is taken to stand at 0.
    if (AP4_FAILED(m_Source.Tell(m_SourcePosition))) m_SourcePosition = 0;
}

AP4_BufferedInputStream::~AP4_BufferedInputStream()
{
    m_Source.Release();
}

void AP4_BufferedInputStream::AddReference()
{
    ++m_ReferenceCount;
}

void AP4_BufferedInputStream::Release()
{
    if (--m_ReferenceCount == 0) delete this;
}

AP4_Result AP4_BufferedInputStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    bytes_read = 0;
    if (bytes_to_read == 0) return AP4_SUCCESS;
    if (m_BufferPosition >= m_Buffer.GetDataSize() && bytes_to_read >= m_BufferSize) {
        // Nothing buffered and at least a buffer's worth wanted: read
        // straight into the caller's memory.
        m_BufferPosition = 0;
        m_Buffer.SetDataSize(0);
        AP4_Size got = 0;
        const AP4_Result result = m_Source.ReadPartial(buffer, bytes_to_read, got);
        if (got > bytes_to_read) return AP4_ERROR_INTERNAL;
        // The source moved by what it gave, failed or not.
        m_SourcePosition += got;
        if (AP4_FAILED(result)) return result;
        bytes_read = got;
        return AP4_SUCCESS;
    }
    if (m_BufferPosition >= m_Buffer.GetDataSize()) {
        // Refill with one read of the source.
        m_BufferPosition = 0;
        m_Buffer.SetDataSize(0);
        // The storage is allocated on the first refill and reused afterwards.
        if (m_Buffer.GetBufferSize() < m_BufferSize && AP4_FAILED(m_Buffer.SetBufferSize(m_BufferSize))) {
            return AP4_ERROR_OUT_OF_MEMORY;
        }
        AP4_Size got = 0;
        const AP4_Result result = m_Source.ReadPartial(m_Buffer.UseData(), m_BufferSize, got);
        if (got > m_BufferSize) return AP4_ERROR_INTERNAL;
        m_SourcePosition += got;
        if (AP4_FAILED(result)) return result;  // the buffer stays empty
        m_Buffer.SetDataSize(got);
        if (got == 0) return AP4_SUCCESS;
    }
    const AP4_Size held = m_Buffer.GetDataSize() - m_BufferPosition;
    const AP4_Size served = held < bytes_to_read ? held : bytes_to_read;
    AP4_CopyMemory(buffer, m_Buffer.GetData() + m_BufferPosition, served);
    m_BufferPosition += served;
    bytes_read = served;
    return AP4_SUCCESS;
}

AP4_Result AP4_BufferedInputStream::WritePartial(const void*, AP4_Size, AP4_Size& bytes_written)
{
    bytes_written = 0;
    return AP4_ERROR_NOT_SUPPORTED;
}

AP4_Result AP4_BufferedInputStream::Seek(AP4_Position position)
{
    // Inside what is buffered: move in the buffer.
    const AP4_Size held = m_Buffer.GetDataSize();
    // With the source at 5000 and 1000 bytes held, the buffer covers 4000 to 5000: a seek to 4200
    // sets m_BufferPosition to 200, and one to 5000 sets it to 1000, so that the next read
    // refills. Bytes already served still count, which lets short backward seeks stay in memory.
    const AP4_Position buffer_start = m_SourcePosition - held;
    if (position >= buffer_start && position <= m_SourcePosition && held != 0) {
        m_BufferPosition = static_cast<AP4_Size>(position - buffer_start);
        return AP4_SUCCESS;
    }
    // Dropped before the source moves, so that after a failure below Tell gives m_SourcePosition.
    m_Buffer.SetDataSize(0);
    m_BufferPosition = 0;
    if (position > m_SourcePosition && position - m_SourcePosition <= m_SeekAsReadThreshold) {
        // A short way ahead: read and drop the gap.
        AP4_UI08 piece[kSkipPieceSize];
        AP4_UI64 gap = position - m_SourcePosition;
        while (gap != 0) {
            const AP4_Size wanted = gap < kSkipPieceSize ? static_cast<AP4_Size>(gap) : kSkipPieceSize;
            AP4_Size got = 0;
            AP4_CHECK(m_Source.ReadPartial(piece, wanted, got));
            if (got == 0 || got > wanted) return AP4_ERROR_INTERNAL;
            // Counted piece by piece, so a failure midway leaves m_SourcePosition at what was
            // really consumed.
            m_SourcePosition += got;
            gap -= got;
        }
        return AP4_SUCCESS;
    }
    if (position == m_SourcePosition) return AP4_SUCCESS;
    AP4_CHECK(m_Source.Seek(position));
    m_SourcePosition = position;
    return AP4_SUCCESS;
}

AP4_Result AP4_BufferedInputStream::Tell(AP4_Position& position)
{
    // With the source at 5000, 1000 bytes held and 200 of them served, this gives 5000 - 1000 +
    // 200 = 4200.
    position = m_SourcePosition - m_Buffer.GetDataSize() + m_BufferPosition;
    return AP4_SUCCESS;
}

AP4_Result AP4_BufferedInputStream::GetSize(AP4_LargeSize& size)
{
    return m_Source.GetSize(size);
}
