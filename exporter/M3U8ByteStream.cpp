/*
 * Maps a linear offset to memory by division: the quotient by the block size picks the block, the
 * remainder the byte in it. Bytes come in by BeginAppend and EndAppend, either directly or through
 * Write, which loops over the pair; Read follows with a position of its own. Freed blocks leave
 * null entries behind, so later offsets still find their block. Empty must come before the storage
 * is used for another batch, since only it restarts the offsets at zero.
 */
#include "exporter/M3U8ByteStream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sutura/SuturaResults.h"

using sutura::LOG_FAILURE;

namespace {

std::atomic<uint32_t> g_batchSizeForTesting{0};

}  // namespace

bool CM3U8ByteStream::IsFull() const
{
    const uint32_t testing = g_batchSizeForTesting.load(std::memory_order_relaxed);
    return m_uiSize >= (testing != 0 ? testing : kBatchSize);
}

void CM3U8ByteStream::SetBatchSizeForTesting(uint32_t bytes)
{
    g_batchSizeForTesting.store(bytes, std::memory_order_relaxed);
}

CM3U8ByteStream::CM3U8ByteStream(const sutura::CLoggerRef& logger) : m_logger(logger) {}

CM3U8ByteStream::~CM3U8ByteStream()
{
    Empty();
}

void CM3U8ByteStream::Empty()
{
    // Entries already let go are null, which free ignores.
    for (uint8_t* block : m_aBlocks) std::free(block);
    m_aBlocks.clear();
    m_uiFirstBlock = 0;
    m_bReleaseRead = false;
    m_uiSize = 0;
    m_uiPosition = 0;
}

void CM3U8ByteStream::ReleaseReadBytes()
{
    m_bReleaseRead = true;
    _FreeBlocksBefore(m_uiPosition);
}

void CM3U8ByteStream::_FreeBlocksBefore(uint64_t offset)
{
    // Whole blocks of content only: a position past the end keeps the
    // block that later bytes are appended to.
    offset = std::min<uint64_t>(offset, m_uiSize);
    // Rounds down, so a partly read block stays: at offset 0x18000 the quotient is 1 and only
    // block 0 goes.
    const size_t end = std::min<size_t>(static_cast<size_t>(offset / kBlockBytes), m_aBlocks.size());
    for (; m_uiFirstBlock < end; ++m_uiFirstBlock) {
        std::free(m_aBlocks[m_uiFirstBlock]);
        m_aBlocks[m_uiFirstBlock] = nullptr;
    }
}

// Adds at most one block, which is enough because the caller passes the content's size, and
// EndAppend never lets that exceed the blocks held.
bool CM3U8ByteStream::_HaveBlockAt(uint64_t offset)
{
    const size_t index = static_cast<size_t>(offset / kBlockBytes);
    if (index < m_aBlocks.size()) return true;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(kBlockBytes));
    if (block == nullptr) return false;
    try {
        m_aBlocks.push_back(block);
    } catch (const std::bad_alloc&) {
        std::free(block);
        return false;
    }
    return true;
}

uint8_t* CM3U8ByteStream::BeginAppend(uint32_t count, uint32_t& room)
{
    room = 0;
    // Subtracting from the maximum keeps the 32-bit size from wrapping, which adding count first
    // could do.
    if (count == 0 || count > UINT32_MAX - m_uiSize || !_HaveBlockAt(m_uiSize)) return nullptr;
    const uint32_t at = m_uiSize % kBlockBytes;
    // Room ends at the block's edge: with 0x1FFF0 bytes held and 100 wanted, at is 0xFFF0 and room
    // is 16.
    room = std::min(count, kBlockBytes - at);
    return m_aBlocks[m_uiSize / kBlockBytes] + at;
}

void CM3U8ByteStream::EndAppend(uint32_t count)
{
    // Within the room BeginAppend gave: up to the end of the last block.
    const uint64_t limit = static_cast<uint64_t>(m_aBlocks.size()) * kBlockBytes;
    m_uiSize = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(m_uiSize) + count, limit));
}

int32_t CM3U8ByteStream::Write(const void* buffer, uint32_t count, uint32_t* /*written*/)
{
    // BeginAppend answers null for zero bytes, which the loop below would take for a failure.
    if (count == 0) return 0;
    const uint32_t oldSize = m_uiSize;
    const size_t oldBlocks = m_aBlocks.size();
    const uint8_t* from = static_cast<const uint8_t*>(buffer);
    uint32_t left = count;
    while (left > 0) {
        uint32_t room = 0;
        uint8_t* to = BeginAppend(left, room);
        if (to == nullptr) {
            SUTURA_LOG(m_logger, LOG_FAILURE,
                       L"CM3U8ByteStream::Write -->BYTE *pByte = new  failed. new size = %d BYTE\r\n",
                       static_cast<int32_t>(static_cast<uint64_t>(oldSize) + count));
            // The content as it was.
            for (size_t i = oldBlocks; i < m_aBlocks.size(); ++i) std::free(m_aBlocks[i]);
            m_aBlocks.resize(oldBlocks);
            m_uiSize = oldSize;
            return -1;
        }
        std::memcpy(to, from, room);
        EndAppend(room);
        from += room;
        left -= room;
    }
    return static_cast<int32_t>(count);
}

int32_t CM3U8ByteStream::Read(void* buffer, uint32_t count, uint32_t* read, bool /*returnCount*/)
{
    if (read == nullptr) return sutura::kErrorInvalidArgument;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t copied = 0;
    while (copied < count && m_uiPosition < m_uiSize) {
        const uint32_t at = m_uiPosition % kBlockBytes;
        // Stops at whichever comes first: the caller's count, the end of the content or the
        // block's edge.
        const uint32_t n = std::min({count - copied, m_uiSize - m_uiPosition, kBlockBytes - at});
        std::memcpy(out + copied, m_aBlocks[m_uiPosition / kBlockBytes] + at, n);
        copied += n;
        m_uiPosition += n;
    }
    if (m_bReleaseRead) _FreeBlocksBefore(m_uiPosition);
    *read = copied;
    return static_cast<int32_t>(copied);
}

int32_t CM3U8ByteStream::Seek(uint64_t position)
{
    // Past the end is allowed, and Read then copies nothing. With two blocks let go, the lowest
    // position accepted is 0x20000.
    if (position < static_cast<uint64_t>(m_uiFirstBlock) * kBlockBytes || position > UINT32_MAX) return -1;
    m_uiPosition = static_cast<uint32_t>(position);
    return 0;
}
