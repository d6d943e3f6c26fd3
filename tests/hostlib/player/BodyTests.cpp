// Segment bodies kept in blocks: appended across blocks, read back, and a
// part kept at the front (a server that ignored a byte range).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hostlib/player/Body.h"

namespace {

using zdplayer::BlockBody;
using zdplayer::BodyBlock;
using zdplayer::kBodyBlockBytes;

TEST(BlockBodyTest, KeepsAnyPartAtTheFront)
{
    const size_t size = 3 * kBodyBlockBytes + 1000;
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const struct {
        size_t offset;
        size_t length;
    } cases[] = {
        {0, size},
        {0, 10},
        {1, size - 1},
        {kBodyBlockBytes - 3, kBodyBlockBytes + 7},  // across two block boundaries
        {2 * kBodyBlockBytes + 5, size - 2 * kBodyBlockBytes - 5},
        {100, 2 * kBodyBlockBytes},
        {size, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        BlockBody body;
        size_t given = 0;
        // In uneven pieces, so that appends cross block boundaries.
        for (size_t at = 0; at < size; at += 50000) {
            const size_t n = size - at < 50000 ? size - at : 50000;
            ASSERT_TRUE(body.Append(bytes.data() + at, n, [&given] {
                ++given;
                return BodyBlock(new uint8_t[kBodyBlockBytes]);
            }));
        }
        EXPECT_EQ(4u, given);
        ASSERT_EQ(size, body.Size());
        body.Keep(c.offset, c.length);
        ASSERT_EQ(c.length, body.Size());
        std::vector<uint8_t> read(c.length);
        body.Read(0, read.data(), c.length);
        EXPECT_TRUE(read == std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                                 bytes.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length)));
        EXPECT_EQ(4 - body.BlocksInUse(), body.TakeSpare().size());
    }

    // No block given: what fitted stays, and the append says so.
    BlockBody body;
    int calls = 0;
    const auto once = [&calls] { return ++calls == 1 ? BodyBlock(new uint8_t[kBodyBlockBytes]) : BodyBlock(); };
    EXPECT_FALSE(body.Append(bytes.data(), kBodyBlockBytes + 5, once));
    EXPECT_EQ(kBodyBlockBytes, body.Size());
}

}  // namespace
