#ifndef SUTURA_EXPORTER_M3U8_BYTE_STREAM_H
#define SUTURA_EXPORTER_M3U8_BYTE_STREAM_H

#include <cstdint>

#include "ap4/core/Ap4ByteStream.h"
#include "streams/Log.h"
#include "sutura/Sutura.h"

// The growing memory buffer into which the HLS pipeline collects downloaded
// segments until a batch is large enough to demultiplex.
class CM3U8ByteStream : public IWeftByteStream {
public:
    static const uint32_t kBatchSize = 0x500000;

    explicit CM3U8ByteStream(const sutura::CLoggerRef& logger);
    ~CM3U8ByteStream() override;
    CM3U8ByteStream(const CM3U8ByteStream&) = delete;
    CM3U8ByteStream& operator=(const CM3U8ByteStream&) = delete;

    // Appends the bytes and returns the count (the out counter is not
    // written); -1 when memory runs out, the content then unchanged.
    int32_t Write(const void* buffer, uint32_t count, uint32_t* written) override;
    // Copies from the read position and returns the number of bytes copied.
    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override;
    int32_t Seek(uint64_t position) override;
    uint64_t Tell() override { return m_uiPosition; }
    uint64_t GetSize() override { return m_uiSize; }

    bool IsFull() const { return m_uiSize >= kBatchSize; }
    // Empties the buffer for the next batch; its storage is kept, so that
    // every batch does not allocate (and fault in) its own.
    void Empty();
    // Room for `count` more bytes after the content, for a reader to fill in
    // place (the content is unchanged); null when memory runs out.
    // EndAppend then takes the first `count` of them into the content.
    uint8_t* BeginAppend(uint32_t count);
    void EndAppend(uint32_t count);
    const uint8_t* GetData() const { return m_pData; }

private:
    // Grows the storage to hold `size` bytes; false when memory runs out.
    bool _Reserve(uint64_t size);

    uint8_t* m_pData = nullptr;
    uint32_t m_uiSize = 0;
    uint32_t m_uiCapacity = 0;
    uint32_t m_uiPosition = 0;
    sutura::CLoggerRef m_logger;
};

// Presents a media-layer stream as a host byte stream; holds a reference.
class CByteStream : public IWeftByteStream {
public:
    explicit CByteStream(AP4_ByteStream* stream);
    ~CByteStream() override;
    CByteStream(const CByteStream&) = delete;
    CByteStream& operator=(const CByteStream&) = delete;

    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override;
    int32_t Write(const void* buffer, uint32_t count, uint32_t* written) override;
    int32_t Seek(uint64_t position) override;
    uint64_t Tell() override;
    uint64_t GetSize() override;

private:
    AP4_ByteStream* m_pStream;
};

#endif
