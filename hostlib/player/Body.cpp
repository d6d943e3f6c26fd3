/*
 * Stores a segment's bytes across a row of equal blocks and recycles those blocks through a locked
 * pool. A byte position maps to a block by division and to a place inside it by remainder, and
 * each copy is cut where a block ends. Shrinking a body only lowers its size; the blocks left over
 * stay as spares until Append reuses them or they are taken out, for instance to be given to the
 * pool.
 */
#include "hostlib/player/Body.h"

#include <cstring>
#include <new>
#include <utility>

namespace zdplayer {

bool BlockBody::Append(const std::uint8_t* data, std::size_t count, const std::function<BodyBlock()>& more)
{
    while (count > 0) {
        const std::size_t index = m_size / kBodyBlockBytes;
        const std::size_t at = m_size % kBodyBlockBytes;
        // True only when every held block is full, so spare blocks are used up before a new one is
        // requested.
        if (index == m_blocks.size()) {
            BodyBlock block = more ? more() : BodyBlock();
            // The size already counts what was copied in earlier rounds, so the body stays
            // consistent after a failure.
            if (!block) return false;
            m_blocks.push_back(std::move(block));
        }
        const std::size_t room = kBodyBlockBytes - at;
        // With 65000 bytes held, appending 1000 puts 536 into block 0 and 464 into block 1.
        const std::size_t n = count < room ? count : room;
        std::memcpy(m_blocks[index].get() + at, data, n);
        m_size += n;
        data += n;
        count -= n;
    }
    return true;
}

void BlockBody::Read(std::size_t offset, std::uint8_t* out, std::size_t count) const
{
    while (count > 0) {
        const std::size_t index = offset / kBodyBlockBytes;
        const std::size_t at = offset % kBodyBlockBytes;
        const std::size_t room = kBodyBlockBytes - at;
        const std::size_t n = count < room ? count : room;
        std::memcpy(out, m_blocks[index].get() + at, n);
        offset += n;
        out += n;
        count -= n;
    }
}

void BlockBody::Keep(std::size_t offset, std::size_t length)
{
    // Front to back: the bytes move towards the start only.
    std::size_t to = 0;
    // With offset 0 the bytes are already in place and only the size changes.
    while (to < length && offset != 0) {
        const std::size_t from = offset + to;
        const std::size_t fromRoom = kBodyBlockBytes - from % kBodyBlockBytes;
        const std::size_t toRoom = kBodyBlockBytes - to % kBodyBlockBytes;
        std::size_t n = length - to;
        // Bounded by what is left in both blocks, so one move crosses no block edge. Keeping 70000
        // bytes from offset 100 moves 65436, then 100, then 4464.
        if (n > fromRoom) n = fromRoom;
        if (n > toRoom) n = toRoom;
        // Source and target may overlap within one block, which memcpy does not allow.
        std::memmove(m_blocks[to / kBodyBlockBytes].get() + to % kBodyBlockBytes,
                     m_blocks[from / kBodyBlockBytes].get() + from % kBodyBlockBytes, n);
        to += n;
    }
    m_size = length;
}

std::size_t BlockBody::BlockUsed(std::size_t index) const
{
    const std::size_t start = index * kBodyBlockBytes;
    // Also keeps the unsigned subtraction below from wrapping around for a spare block.
    if (start >= m_size) return 0;
    const std::size_t left = m_size - start;
    return left < kBodyBlockBytes ? left : kBodyBlockBytes;
}

std::vector<BodyBlock> BlockBody::TakeSpare()
{
    std::vector<BodyBlock> spare;
    const std::size_t used = BlocksInUse();
    // The blocks are moved out before the resize, which would otherwise free them.
    for (std::size_t i = used; i < m_blocks.size(); ++i) spare.push_back(std::move(m_blocks[i]));
    m_blocks.resize(used);
    return spare;
}

std::vector<BodyBlock> BlockBody::TakeAll()
{
    std::vector<BodyBlock> all = std::move(m_blocks);
    m_blocks.clear();
    m_size = 0;
    return all;
}

BodyBlock BlockPool::Take()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_spare.empty()) {
            BodyBlock block = std::move(m_spare.back());
            m_spare.pop_back();
            return block;
        }
    }
    // Allocated after the lock is dropped, so other threads need not wait for it. The bytes are
    // not initialised.
    return BodyBlock(new (std::nothrow) std::uint8_t[kBodyBlockBytes]);
}

void BlockPool::Give(std::vector<BodyBlock>& blocks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        for (BodyBlock& block : blocks) {
            // Null entries are skipped and the pool stops growing at its limit; blocks not moved
            // stay in `blocks` and are freed by the clear below.
            if (block && m_spare.size() < kMaxSpareBlocks) m_spare.push_back(std::move(block));
        }
    } catch (...) {
        // No room to keep them: the rest are freed with `blocks`.
    }
    blocks.clear();
}

}  // namespace zdplayer
