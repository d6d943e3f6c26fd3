#ifndef SUTURA_EXPORTER_M3U8_BYTE_STREAM_H
#define SUTURA_EXPORTER_M3U8_BYTE_STREAM_H

#include <cstdint>
#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "streams/HLSReleasableStream.h"
#include "support/Log.h"
#include "sutura/Sutura.h"

// The memory buffer into which the HLS pipeline collects downloaded
// segments until a batch is large enough to demultiplex. The content is
// kept in blocks of one size, allocated as it grows; once the reader says
// it will not go back, the blocks it has read past are freed at once, so
// that a batch being demultiplexed gives its memory over to the segments
// being fetched meanwhile.
class CM3U8ByteStream : public IWeftByteStream, public IHLSReleasableStream {
public:
    static const uint32_t kBatchSize = 0x500000;
    static const uint32_t kBlockBytes = 0x10000;

    explicit CM3U8ByteStream(const sutura::CLoggerRef& logger);
    ~CM3U8ByteStream() override;
    CM3U8ByteStream(const CM3U8ByteStream&) = delete;
    CM3U8ByteStream& operator=(const CM3U8ByteStream&) = delete;

    // Appends the bytes and returns the count (the out counter is not
    // written); -1 when memory runs out, the content then unchanged.
    int32_t Write(const void* buffer, uint32_t count, uint32_t* written) override;
    // Copies from the read position and returns the number of bytes copied.
    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override;
    // Any position, except one before bytes already let go (-1).
    int32_t Seek(uint64_t position) override;
    uint64_t Tell() override { return m_uiPosition; }
    uint64_t GetSize() override { return m_uiSize; }

    // IHLSReleasableStream: until the next Empty(), bytes read are let go.
    void ReleaseReadBytes() override;

    bool IsFull() const;
    // For tests: batches full from this many bytes on (0: kBatchSize), so
    // that small inputs make several batches.
    static void SetBatchSizeForTesting(uint32_t bytes);
    // Empties the buffer for the next batch.
    void Empty();
    // Room after the content for a reader to fill in place: at least one
    // byte and at most `count` (`room` says how many); null when memory
    // runs out. The content is unchanged until EndAppend takes the first
    // `count` of them into it.
    uint8_t* BeginAppend(uint32_t count, uint32_t& room);
    void EndAppend(uint32_t count);

private:
    // The block that holds `offset` exists; false when memory runs out.
    bool _HaveBlockAt(uint64_t offset);
    void _FreeBlocksBefore(uint64_t offset);

    // Null once let go.
    std::vector<uint8_t*> m_aBlocks;
    // The blocks before this one are let go.
    size_t m_uiFirstBlock = 0;
    bool m_bReleaseRead = false;
    uint32_t m_uiSize = 0;
    uint32_t m_uiPosition = 0;
    sutura::CLoggerRef m_logger;
};

#endif
