// Byte streams: the abstract stream every reader and writer of MP4 data
// goes through, and a stream over memory.
#ifndef SUTURA_AP4_CORE_AP4_BYTE_STREAM_H
#define SUTURA_AP4_CORE_AP4_BYTE_STREAM_H

#include <memory>

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Interfaces.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

// A reference-counted, seekable stream of bytes. Implementations provide
// the partial transfers; the helpers below build exact-size and big-endian
// transfers on them. The destructor is protected: a stream is destroyed by
// its last Release.
class AP4_ByteStream : public AP4_Referenceable {
public:
    void AddReference() override = 0;
    void Release() override = 0;

    // Reads up to bytes_to_read bytes. May return fewer with AP4_SUCCESS.
    // At the end of the stream: AP4_ERROR_EOS with bytes_read = 0. A request
    // for 0 bytes succeeds with bytes_read = 0.
    virtual AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) = 0;
    // Writes up to bytes_to_write bytes; same conventions as ReadPartial.
    virtual AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) = 0;
    virtual AP4_Result Seek(AP4_Position position) = 0;
    virtual AP4_Result Tell(AP4_Position& position) = 0;
    virtual AP4_Result GetSize(AP4_LargeSize& size) = 0;
    // Copies size bytes from the current position to stream, reading in
    // chunks of at most 65536 bytes and writing each with stream.Write.
    // Returns the first failure of either side; a read that answers success
    // with no bytes gives AP4_ERROR_INTERNAL.
    virtual AP4_Result CopyTo(AP4_ByteStream& stream, AP4_LargeSize size);
    // Default: nothing to flush.
    virtual AP4_Result Flush();

    // Reads exactly bytes_to_read bytes by repeated ReadPartial. The first
    // failure is returned as is (bytes already read stay in buffer and the
    // position stays advanced); a ReadPartial that answers success with no
    // bytes gives AP4_ERROR_INTERNAL.
    AP4_Result Read(void* buffer, AP4_Size bytes_to_read);
    // Writes exactly bytes_to_write bytes, the same way over WritePartial.
    AP4_Result Write(const void* buffer, AP4_Size bytes_to_write);

    // Big-endian reads; on failure the value is set to 0.
    AP4_Result ReadUI08(AP4_UI08& value);
    AP4_Result ReadUI16(AP4_UI16& value);
    AP4_Result ReadUI24(AP4_UI32& value);
    AP4_Result ReadUI32(AP4_UI32& value);
    AP4_Result ReadUI64(AP4_UI64& value);
    // An IEEE 754 double stored as a big-endian 64-bit value.
    AP4_Result ReadDouble(double& value);
    // Reads byte by byte until a NUL or size - 1 bytes, and always
    // NUL-terminates buffer (also on failure). A null buffer or size 0:
    // AP4_ERROR_INVALID_PARAMETERS.
    AP4_Result ReadString(char* buffer, AP4_Size size);

    AP4_Result WriteUI08(AP4_UI08 value);
    AP4_Result WriteUI16(AP4_UI16 value);
    // Writes the low 24 bits of value.
    AP4_Result WriteUI24(AP4_UI32 value);
    AP4_Result WriteUI32(AP4_UI32 value);
    AP4_Result WriteUI64(AP4_UI64 value);
    AP4_Result WriteDouble(double value);
    // Writes the characters without the NUL; null or empty: success,
    // nothing written.
    AP4_Result WriteString(const char* string_value);

protected:
    ~AP4_ByteStream() override {}
};

// Largest end position (position + size) a write to a memory stream may
// reach; a write going further writes nothing and fails.
const AP4_Size AP4_MEMORY_BYTE_STREAM_MAX_SIZE = 0x4000000;

// A stream over an AP4_DataBuffer. Created with a reference count of 1; the
// last Release deletes it.
class AP4_MemoryByteStream : public AP4_ByteStream {
public:
    // size zero bytes.
    explicit AP4_MemoryByteStream(AP4_Size size = 0);
    // A copy of size bytes from buffer.
    AP4_MemoryByteStream(const AP4_UI08* buffer, AP4_Size size);
    // Works on data_buffer itself, which must outlive the stream.
    explicit AP4_MemoryByteStream(AP4_DataBuffer& data_buffer);
    // Works on data_buffer and deletes it with the stream (null: a new
    // empty buffer).
    explicit AP4_MemoryByteStream(AP4_DataBuffer* data_buffer);

    AP4_MemoryByteStream(const AP4_MemoryByteStream&) = delete;
    AP4_MemoryByteStream& operator=(const AP4_MemoryByteStream&) = delete;

    void AddReference() override;
    void Release() override;
    // Returns at most what is left before the end of the data; nothing
    // left: AP4_ERROR_EOS.
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    // Writes at the position, growing the data past its end. A write whose
    // end would pass AP4_MEMORY_BYTE_STREAM_MAX_SIZE writes nothing and
    // returns AP4_ERROR_OUT_OF_RANGE. A buffer that cannot grow (external
    // storage) takes what fits in its capacity; nothing fits: AP4_ERROR_EOS.
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    // Positions past the end of the data fail with AP4_FAILURE; the end
    // itself is allowed.
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

    const AP4_UI08* GetData() const { return m_Buffer->GetData(); }
    AP4_UI08* UseData() { return m_Buffer->UseData(); }
    AP4_Size GetDataSize() const { return m_Buffer->GetDataSize(); }

protected:
    ~AP4_MemoryByteStream() override;

private:
    AP4_DataBuffer m_LocalBuffer;                  // storage of the first two constructors
    std::unique_ptr<AP4_DataBuffer> m_OwnedBuffer;  // buffer handed over by pointer
    AP4_DataBuffer* m_Buffer;                      // the buffer in use: one of the above, or a caller's
    AP4_Position m_Position;
    AP4_Cardinal m_ReferenceCount;
};

#endif
