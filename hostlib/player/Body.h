// Segment bodies in blocks of one size, and the pool the blocks come from.
//
// A body of many megabytes in one allocation is mapped for it by the C
// library and, once freed, makes the library keep later large allocations
// in its heaps, where freed memory lingers. Blocks of one small size are
// reused whole from one segment to the next, by the engine's own pool and,
// past the few it keeps, by the C library, so that the memory the engine
// takes follows what its segments hold.
#ifndef SUTURA_HOSTLIB_PLAYER_BODY_H
#define SUTURA_HOSTLIB_PLAYER_BODY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zdplayer {

// A multiple of the AES block size.
inline constexpr std::size_t kBodyBlockBytes = 64 * 1024;
using BodyBlock = std::unique_ptr<std::uint8_t[]>;

class BlockBody {
public:
    std::size_t Size() const { return m_size; }
    // Blocks held: those in use and the spare ones after them.
    std::size_t BlockCount() const { return m_blocks.size(); }

    // Appends `count` bytes; `more` gives a block whenever the body needs
    // one. False when it gave none (what fitted is appended).
    bool Append(const std::uint8_t* data, std::size_t count, const std::function<BodyBlock()>& more);
    // Copies `count` bytes from `offset` (within Size()).
    void Read(std::size_t offset, std::uint8_t* out, std::size_t count) const;
    // Keeps bytes [offset, offset + length) (within Size()), moved to the front.
    void Keep(std::size_t offset, std::size_t length);
    // Forgets the bytes; the blocks stay, spare.
    void Clear() { m_size = 0; }
    void Truncate(std::size_t size)
    {
        if (size < m_size) m_size = size;
    }

    // The blocks in use, one by one, for work in place: block `index`'s
    // bytes and how many of them are in use.
    std::uint8_t* BlockData(std::size_t index) { return m_blocks[index].get(); }
    std::size_t BlockUsed(std::size_t index) const;
    std::size_t BlocksInUse() const { return (m_size + kBodyBlockBytes - 1) / kBodyBlockBytes; }

    // Hands out the spare blocks, or every block (the body is empty then).
    std::vector<BodyBlock> TakeSpare();
    std::vector<BodyBlock> TakeAll();

private:
    std::vector<BodyBlock> m_blocks;
    std::size_t m_size = 0;
};

// Blocks given back, for the next body; thread-safe. It keeps a few: the
// rest go back to the C library, where the reader's buffers of the same
// size take them up (a block of one size is reused whole), rather than
// staying with the engine at the most it ever held.
class BlockPool {
public:
    static constexpr std::size_t kMaxSpareBlocks = 16;

    // A spare block, or a new one; null when out of memory.
    BodyBlock Take();
    void Give(std::vector<BodyBlock>& blocks);

private:
    mutable std::mutex m_mutex;
    std::vector<BodyBlock> m_spare;
};

}  // namespace zdplayer

#endif
