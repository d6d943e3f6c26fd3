/*
 * Checks, on ten known bytes with four runs put in, that the insertion stream reads as one joined
 * sequence and tells how many added bytes lie before or inside a stretch of its source. The
 * fixture registers the runs as blocks first and then inserts them by block number, so every test
 * starts from the same stream. The tests read it back in several step sizes, ask for the added
 * byte counts, and try inserts that must be refused.
 */
#include "merge/InsertionByteStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sutura::CAP4Ptr;

// "0123456789" with "AB" put in before 0, "CD" and then "E" before 4, and
// "FG" at the end.
class Inserted : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string digits = "0123456789";
        source = CAP4Ptr<AP4_MemoryByteStream>::Adopt(
            new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>(digits.data()), 10));
        stream = CAP4Ptr<AP4_InsertionByteStream>::Adopt(new AP4_InsertionByteStream(*source.Get()));
        for (const char* bytes : {"AB", "CD", "E", "FG"}) {
            AP4_Ordinal block = 0;
            const AP4_DataBuffer data(bytes, static_cast<AP4_Size>(std::string(bytes).size()));
            ASSERT_EQ(stream->AddBlock(data, block), AP4_SUCCESS);
            blocks.push_back(block);
        }
        // Positions count source bytes, not joined ones: 4 still means before the digit 4,
        // although "AB" has already moved that digit to 6. A position may repeat, and runs at the
        // same one keep the order of the calls, so "CD" comes before "E".
        ASSERT_EQ(stream->Insert(0, blocks[0]), AP4_SUCCESS);
        ASSERT_EQ(stream->Insert(4, blocks[1]), AP4_SUCCESS);
        ASSERT_EQ(stream->Insert(4, blocks[2]), AP4_SUCCESS);
        ASSERT_EQ(stream->Insert(10, blocks[3]), AP4_SUCCESS);
    }

    // Reads from `position` in reads of `step` bytes until `count` came.
    std::string ReadAt(AP4_Position position, AP4_Size count, AP4_Size step)
    {
        EXPECT_EQ(stream->Seek(position), AP4_SUCCESS);
        std::string text;
        while (text.size() < count) {
            char buffer[32] = {};
            AP4_Size got = 0;
            // Caps the last read at what is still missing. `step` must not exceed the 32 bytes of
            // the buffer.
            const AP4_Size wanted = std::min<AP4_Size>(step, count - static_cast<AP4_Size>(text.size()));
            // A short read is fine and the loop goes on; a failure or an empty read ends it, so a
            // stream at its end gives a shorter text instead of an endless loop.
            if (AP4_FAILED(stream->ReadPartial(buffer, wanted, got)) || got == 0) break;
            text.append(buffer, got);
        }
        return text;
    }

    CAP4Ptr<AP4_MemoryByteStream> source;
    CAP4Ptr<AP4_InsertionByteStream> stream;
    std::vector<AP4_Ordinal> blocks;
};

TEST_F(Inserted, ReadsTheSourceWithTheRunsInTheirPlaces)
{
    const std::string whole = "AB0123CDE456789FG";
    AP4_LargeSize size = 0;
    ASSERT_EQ(stream->GetSize(size), AP4_SUCCESS);
    EXPECT_EQ(size, whole.size());
    for (const AP4_Size step : {1u, 2u, 3u, 5u, 32u}) {
        EXPECT_EQ(ReadAt(0, static_cast<AP4_Size>(whole.size()), step), whole) << "reads of " << step;
    }
    // From inside a run, and across one.
    EXPECT_EQ(ReadAt(7, 4, 32), "DE45");
    EXPECT_EQ(ReadAt(12, 4, 32), "789F");
    // The end.
    AP4_Size got = 9;
    char byte = 0;
    ASSERT_EQ(stream->Seek(whole.size()), AP4_SUCCESS);
    EXPECT_EQ(stream->ReadPartial(&byte, 1, got), AP4_ERROR_EOS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->Seek(whole.size() + 1), AP4_ERROR_OUT_OF_RANGE);
    // Starts at 9 so that the zero expected below has to come from the refused call.
    AP4_Size written = 9;
    EXPECT_EQ(stream->WritePartial("x", 1, written), AP4_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(written, 0u);
}

// Where a stretch of the source lies: runs at its start open it.
TEST_F(Inserted, StretchesOfTheSource)
{
    const struct {
        AP4_UI64 begin;
        AP4_UI64 end;
        AP4_UI64 before;
        AP4_UI64 within;
    } cases[] = {
        {0, 4, 0, 2}, {1, 4, 2, 0}, {4, 5, 2, 3}, {5, 10, 5, 0}, {0, 10, 0, 5}, {10, 10, 5, 0},
    };
    // A stretch leaves out its end: 0..10 counts 2 + 3 = 5 bytes and not the run at 10, while 1..4
    // has none within and the 2 of "AB" before.
    for (const auto& c : cases) {
        EXPECT_EQ(stream->InsertedBefore(c.begin), c.before) << c.begin;
        EXPECT_EQ(stream->InsertedWithin(c.begin, c.end), c.within) << c.begin << ".." << c.end;
    }
}

TEST_F(Inserted, RunsGoInInOrder)
{
    EXPECT_EQ(stream->Insert(9, blocks[0]), AP4_ERROR_INVALID_PARAMETERS) << "before the last run";
    EXPECT_EQ(stream->Insert(11, blocks[0]), AP4_ERROR_OUT_OF_RANGE) << "past the source";
    EXPECT_EQ(stream->Insert(10, 99), AP4_ERROR_INVALID_PARAMETERS) << "no such block";
    // Asks for 32 bytes of 17, so the read runs to the end and would show bytes added by a refused
    // insert.
    EXPECT_EQ(ReadAt(0, 32, 32), "AB0123CDE456789FG");
}

}  // namespace
