/*
 * Exercises a byte stream that appends at its end and reads from a separate position. Writes grow
 * the content, and reads copy from the position and move it on. BeginAppend and EndAppend add
 * bytes in place, and Empty starts a new batch at size and position zero. ReleaseReadBytes gives
 * up blocks already read, after which seeking into them fails. Each test builds its own stream, so
 * no state passes between them, but within a test the order of reads and seeks matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "exporter/M3U8ByteStream.h"

namespace {

// The whole content, read from the start.
std::vector<uint8_t> Content(CM3U8ByteStream& buffer)
{
    // The read position is left at the end, so a caller that reads on must seek first. It needs
    // the first block still held, since the seek to 0 fails once that block is let go.
    std::vector<uint8_t> all(buffer.GetSize());
    uint32_t read = 0;
    EXPECT_EQ(buffer.Seek(0), 0);
    EXPECT_EQ(buffer.Read(all.data(), static_cast<uint32_t>(all.size()), &read, true),
              static_cast<int32_t>(all.size()));
    // A short read shortens the result, so it cannot pass as content padded with zeros.
    all.resize(read);
    return all;
}

TEST(ExporterSegmentBuffer, WritesAppendAndReadsDrain)
{
    CM3U8ByteStream buffer{sutura::CLoggerRef()};
    uint32_t unused = 99;
    EXPECT_EQ(buffer.Write("abc", 3, &unused), 3);
    EXPECT_EQ(buffer.Write("defg", 4, &unused), 4);
    // A write of no bytes is not an error and adds nothing: the size stays 3 + 4 = 7.
    EXPECT_EQ(buffer.Write("x", 0, &unused), 0);
    EXPECT_EQ(unused, 99u);  // the out counter is not written
    EXPECT_EQ(buffer.GetSize(), 7u);

    char out[10] = {};
    uint32_t read = 0;
    // Asking for 10 bytes with 7 left gives those 7, not an error.
    EXPECT_EQ(buffer.Read(out, 10, &read, false), 7);
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(std::string(out, 7), "abcdefg");
    EXPECT_EQ(buffer.Read(out, 10, &read, true), 0);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(buffer.Tell(), 7u);
    // Unlike Write, Read insists on a counter, and says so even here, where the position is at the
    // end.
    EXPECT_EQ(buffer.Read(out, 1, nullptr, true), -20003);
}

TEST(ExporterSegmentBuffer, SeekIsUncheckedAndReadsNothingPastTheEnd)
{
    CM3U8ByteStream buffer{sutura::CLoggerRef()};
    buffer.Write("abc", 3, nullptr);
    EXPECT_EQ(buffer.Seek(100), 0);
    EXPECT_EQ(buffer.Tell(), 100u);
    char out[4];
    uint32_t read = 5;
    EXPECT_EQ(buffer.Read(out, 4, &read, true), 0);
    EXPECT_EQ(read, 0u);
    // From position 1 of 3 bytes, two are left, so a request for 4 gives 2.
    EXPECT_EQ(buffer.Seek(1), 0);
    EXPECT_EQ(buffer.Read(out, 4, &read, true), 2);
}

TEST(ExporterSegmentBuffer, FullAtExactlyFiveMebibytes)
{
    CM3U8ByteStream buffer{sutura::CLoggerRef()};
    const std::vector<uint8_t> chunk(65536, 0x47);
    uint64_t total = 0;
    // The loop stops after 79 chunks, 5177344 bytes, because one more would make 5242880. The
    // write after it adds the remaining 65535, leaving the content one byte short of the limit.
    while (total + chunk.size() < 5242879) {
        ASSERT_EQ(buffer.Write(chunk.data(), static_cast<uint32_t>(chunk.size()), nullptr), 65536);
        total += chunk.size();
    }
    buffer.Write(chunk.data(), static_cast<uint32_t>(5242879 - total), nullptr);
    EXPECT_EQ(buffer.GetSize(), 5242879u);
    EXPECT_FALSE(buffer.IsFull());
    // The limit itself counts as full: this byte brings the size to exactly 5242880.
    buffer.Write(chunk.data(), 1, nullptr);
    EXPECT_TRUE(buffer.IsFull());
    // Content survives the growth.
    EXPECT_EQ(Content(buffer), std::vector<uint8_t>(5242880, 0x47));
}

// The pipeline empties the buffer after each batch: the next batch shows
// only what is written to it, from the start, and grows from there.
TEST(ExporterSegmentBuffer, AnEmptiedBufferShowsOnlyTheNextBatch)
{
    CM3U8ByteStream buffer{sutura::CLoggerRef()};
    const std::vector<uint8_t> old(3 * 65536, 0x11);
    ASSERT_EQ(buffer.Write(old.data(), static_cast<uint32_t>(old.size()), nullptr), static_cast<int32_t>(old.size()));
    uint8_t first[8];
    uint32_t read = 0;
    // Moves the position off zero, so that the check of Tell after Empty proves a reset.
    ASSERT_EQ(buffer.Read(first, sizeof first, &read, true), 8);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        buffer.Empty();
        EXPECT_EQ(buffer.GetSize(), 0u);
        EXPECT_EQ(buffer.Tell(), 0u);
        uint8_t out[8];
        read = 7;
        EXPECT_EQ(buffer.Read(out, sizeof out, &read, true), 0);
        EXPECT_EQ(read, 0u);

        std::vector<uint8_t> expected;
        for (uint32_t size : {3u, 65536u, 4u * 65536u + 5u}) {  // within, then past the storage kept
            // The fill differs for each size and never equals the old 0x11, so stale bytes would
            // show. Round 0 uses 0x23, 0x22 and 0x26.
            const std::vector<uint8_t> chunk(size, static_cast<uint8_t>(0x20 + round + size % 7));
            ASSERT_EQ(buffer.Write(chunk.data(), size, nullptr), static_cast<int32_t>(size));
            expected.insert(expected.end(), chunk.begin(), chunk.end());
        }
        ASSERT_EQ(buffer.GetSize(), expected.size());
        EXPECT_TRUE(Content(buffer) == expected);
        ASSERT_EQ(buffer.Seek(0), 0);
        // One byte more than the content, so the read has to stop at the content's end by itself.
        std::vector<uint8_t> drained(expected.size() + 1);
        EXPECT_EQ(buffer.Read(drained.data(), static_cast<uint32_t>(drained.size()), &read, true),
                  static_cast<int32_t>(expected.size()));
        drained.resize(read);
        EXPECT_TRUE(drained == expected);
    }
}

// A reader fills room behind the content in place, up to the end of a
// block at a time; only what it reports becomes content.
TEST(ExporterSegmentBuffer, AppendsInPlaceOnlyWhatArrives)
{
    CM3U8ByteStream buffer{sutura::CLoggerRef()};
    ASSERT_EQ(buffer.Write("ab", 2, nullptr), 2);
    uint32_t room = 0;
    uint8_t* at = buffer.BeginAppend(100000, room);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(room, CM3U8ByteStream::kBlockBytes - 2) << "up to the end of the block";
    std::memcpy(at, "cde", 3);
    EXPECT_EQ(buffer.GetSize(), 2u) << "nothing is content before EndAppend";
    buffer.EndAppend(3);
    ASSERT_EQ(buffer.GetSize(), 5u);
    // An ordinary write goes right behind the three reported bytes, not behind the room that was
    // offered.
    ASSERT_EQ(buffer.Write("f", 1, nullptr), 1);
    const std::vector<uint8_t> content = Content(buffer);
    EXPECT_EQ(std::string(content.begin(), content.end()), "abcdef");

    // Filling a block to its end, then the next one.
    std::vector<uint8_t> expected = content;
    while (buffer.GetSize() < CM3U8ByteStream::kBlockBytes + 10) {
        at = buffer.BeginAppend(7, room);
        ASSERT_NE(at, nullptr);
        // Room of zero would keep the size from growing, and the loop would never end.
        ASSERT_GE(room, 1u);
        ASSERT_LE(room, 7u);
        std::memset(at, static_cast<int>(buffer.GetSize() % 251), room);
        // The fill is taken from the size, so it has to be worked out before EndAppend changes
        // that size.
        expected.insert(expected.end(), room, static_cast<uint8_t>(buffer.GetSize() % 251));
        buffer.EndAppend(room);
    }
    EXPECT_TRUE(Content(buffer) == expected);
    EXPECT_EQ(buffer.BeginAppend(0, room), nullptr);
    EXPECT_EQ(room, 0u);
}

// Once told, the buffer lets go of what has been read: it cannot be read
// again, what follows reads as ever, and an emptied buffer starts afresh.
TEST(ExporterSegmentBuffer, LetsGoOfWhatWasReadOnceTold)
{
    CM3U8ByteStream buffer{sutura::CLoggerRef()};
    std::vector<uint8_t> bytes(3 * CM3U8ByteStream::kBlockBytes + 100);
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1. A block read from the wrong place would then differ.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_EQ(buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr),
              static_cast<int32_t>(bytes.size()));
    // Ends five bytes into the second block, so a release here has one finished block to drop and
    // one partly read block to keep.
    const uint32_t first = CM3U8ByteStream::kBlockBytes + 5;
    std::vector<uint8_t> out(bytes.size());
    uint32_t read = 0;
    ASSERT_EQ(buffer.Read(out.data(), first, &read, true), static_cast<int32_t>(first));
    ASSERT_EQ(buffer.Seek(0), 0) << "nothing is let go before it is asked";

    ASSERT_EQ(buffer.Read(out.data(), first, &read, true), static_cast<int32_t>(first));
    buffer.ReleaseReadBytes();
    EXPECT_EQ(buffer.Seek(0), -1) << "the first block is gone";
    EXPECT_EQ(buffer.Seek(CM3U8ByteStream::kBlockBytes), 0) << "the block being read stays";
    // Brings the position back to where the release found it. These five bytes land at the start
    // of out, which the comparison below does not look at.
    ASSERT_EQ(buffer.Read(out.data(), 5, &read, true), 5);
    ASSERT_EQ(buffer.Read(out.data() + first, static_cast<uint32_t>(bytes.size()), &read, true),
              static_cast<int32_t>(bytes.size() - first));
    EXPECT_TRUE(std::equal(bytes.begin() + first, bytes.end(), out.begin() + first));
    // ReleaseReadBytes was called only once: later reads let go of the blocks they pass without
    // being told again.
    EXPECT_EQ(buffer.Seek(3 * CM3U8ByteStream::kBlockBytes - 1), -1) << "read past, so let go";
    EXPECT_EQ(buffer.Seek(3 * CM3U8ByteStream::kBlockBytes), 0);
    // Released bytes still count, so sizes and positions keep their meaning from the start of the
    // batch.
    EXPECT_EQ(buffer.GetSize(), bytes.size());

    // Empty also ends the letting go, which is why the seek to 0 after the next read succeeds.
    buffer.Empty();
    ASSERT_EQ(buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr),
              static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(buffer.Read(out.data(), first, &read, true), static_cast<int32_t>(first));
    EXPECT_EQ(buffer.Seek(0), 0) << "the next batch keeps its bytes until told";
    EXPECT_TRUE(Content(buffer) == bytes);

    // A position past the end lets go of whole blocks of content only: what
    // is appended then joins the block the content ends in.
    ASSERT_EQ(buffer.Seek(bytes.size() + 5 * CM3U8ByteStream::kBlockBytes), 0);
    buffer.ReleaseReadBytes();
    ASSERT_EQ(buffer.Write("tail", 4, nullptr), 4);
    // This is the start of the fourth block, 3 * kBlockBytes. It holds the last 100 bytes and now
    // the 4 of the tail, which makes the 104 read below.
    ASSERT_EQ(buffer.Seek(bytes.size() - 100), 0) << "the last block stays";
    std::vector<uint8_t> end(104);
    ASSERT_EQ(buffer.Read(end.data(), 104, &read, true), 104);
    EXPECT_TRUE(std::equal(bytes.end() - 100, bytes.end(), end.begin()));
    EXPECT_EQ(std::string(end.end() - 4, end.end()), "tail");
}

}  // namespace
