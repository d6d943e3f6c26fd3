// FFmpeg's reads of our byte streams: what a stream's answers become.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "avglue/AvInput.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/MemoryWeftStream.h"

namespace {

// A stream of `size` bytes that answers every read with `answer`, counting
// `counted` bytes, and stands at `position`.
class AnsweringStream final : public IWeftByteStream {
public:
    AnsweringStream(int32_t answer, uint32_t counted, uint64_t position, uint64_t size)
        : m_answer(answer), m_counted(counted), m_position(position), m_size(size)
    {
    }
    int32_t Read(void*, uint32_t, uint32_t* read, bool) override
    {
        *read = m_counted;
        return m_answer;
    }
    int32_t Write(const void*, uint32_t, uint32_t*) override { return -1; }
    int32_t Seek(uint64_t) override { return -1; }
    uint64_t Tell() override { return m_position; }
    uint64_t GetSize() override { return m_size; }

private:
    int32_t m_answer;
    uint32_t m_counted;
    uint64_t m_position;
    uint64_t m_size;
};

TEST(AvReadStream, AStreamsAnswersBecomeCountsTheEndOrAFailure)
{
    struct Case {
        const char* name;
        int32_t answer;
        uint32_t counted;
        uint64_t position;
        int expected;
    };
    const Case cases[] = {
        {"bytes read", 100, 100, 0, 100},
        {"nothing left", 0, 0, 1000, AVERROR_EOF},
        {"a failure code at the end", -20001, 0, 1000, AVERROR_EOF},
        {"a failure code before the end", -20001, 0, 500, AVERROR(EIO)},
        {"a positive system error", 5, 0, 500, AVERROR(EIO)},
        {"more than was asked for", 4097, 4097, 0, AVERROR(EIO)},
    };
    std::vector<uint8_t> buffer(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringStream stream(c.answer, c.counted, c.position, 1000);
        EXPECT_EQ(AvReadStream(&stream, buffer.data(), static_cast<int>(buffer.size())), c.expected);
    }
    EXPECT_EQ(AvReadStream(nullptr, buffer.data(), 16), AVERROR_EOF);
}

// Bytes FFmpeg cannot make out are no input; the probe leaves them for a
// demultiplexer of a known kind, which then reads from the start.
TEST(AvInput, ProbesAndOpensFromTheStart)
{
    testtools::LogCapture log;
    std::vector<uint8_t> text(64 * 1024);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("no media here\\n"[i % 14]);
    testtools::MemoryWeftStream garbage(text.data(), text.size());
    CAvInput input(log.Logger());
    ASSERT_EQ(input.Attach(&garbage), 0);
    EXPECT_EQ(input.Probe(), nullptr);

    // ADTS frames (header only, no payload) of a 44.1 kHz stereo stream.
    std::vector<uint8_t> adts;
    for (int i = 0; i < 64; ++i) adts.insert(adts.end(), {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC});
    testtools::MemoryWeftStream frames(adts.data(), adts.size());
    ASSERT_EQ(input.Attach(&frames), 0);
    const AVInputFormat* format = input.Probe();
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format->name, "aac");
    ASSERT_EQ(input.Open(format, nullptr), 0);
    ASSERT_NE(input.Format(), nullptr);
    EXPECT_EQ(input.Format()->nb_streams, 1u);
    input.Close();
    EXPECT_EQ(input.Format(), nullptr);
    EXPECT_TRUE(log.Lines().empty());

    // Without an I/O context there is nothing to open.
    EXPECT_EQ(input.Open(nullptr, nullptr), -19201);
    EXPECT_EQ(log.Find("Alloc AVFormatContext failed: out of memory.").size(), 1u);
}

}  // namespace
