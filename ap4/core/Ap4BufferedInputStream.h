// A read-only stream that reads its source in blocks.
#ifndef SUTURA_AP4_CORE_AP4_BUFFERED_INPUT_STREAM_H
#define SUTURA_AP4_CORE_AP4_BUFFERED_INPUT_STREAM_H

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"

const AP4_Size AP4_BUFFERED_INPUT_STREAM_DEFAULT_BUFFER_SIZE = 4096;
// A forward seek by at most this much is done by reading and dropping the
// gap, which is cheaper than a seek on sources such as network streams.
const AP4_Size AP4_BUFFERED_INPUT_STREAM_DEFAULT_SEEK_AS_READ_THRESHOLD = 131072;

// Holds a reference to the source. Created with a reference count of 1.
class AP4_BufferedInputStream : public AP4_ByteStream {
public:
    explicit AP4_BufferedInputStream(AP4_ByteStream& source,
                                     AP4_Size buffer_size = AP4_BUFFERED_INPUT_STREAM_DEFAULT_BUFFER_SIZE,
                                     AP4_Size seek_as_read_threshold =
                                         AP4_BUFFERED_INPUT_STREAM_DEFAULT_SEEK_AS_READ_THRESHOLD);
    AP4_BufferedInputStream(const AP4_BufferedInputStream&) = delete;
    AP4_BufferedInputStream& operator=(const AP4_BufferedInputStream&) = delete;

    void AddReference() override;
    void Release() override;
    // Serves what is buffered; an empty buffer is refilled by one read of
    // the source (whose failure is returned, the buffer left empty). With
    // nothing buffered, a request of at least the buffer's size is one read
    // of the source straight into the caller's memory. A read never passes
    // what is buffered, so it may return fewer bytes than asked before the
    // end.
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    // AP4_ERROR_NOT_SUPPORTED.
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    // Inside the buffer: moves in it. Otherwise drops it; ahead of the
    // source by at most the threshold: reads and drops the gap; else seeks
    // the source.
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

protected:
    ~AP4_BufferedInputStream() override;

private:
    AP4_ByteStream& m_Source;
    AP4_DataBuffer m_Buffer;
    AP4_Size m_BufferSize;
    AP4_Size m_BufferPosition = 0;  // next byte to serve in m_Buffer
    AP4_Size m_SeekAsReadThreshold;
    AP4_Position m_SourcePosition = 0;  // where the source stands (after the buffered bytes)
    AP4_Cardinal m_ReferenceCount = 1;
};

#endif
