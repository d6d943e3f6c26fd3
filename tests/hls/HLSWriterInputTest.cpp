// The writer on input it cannot use, and on an output it cannot write: each
// case gives its code and a level-4 line, and leaves no media data behind
// the header it could not write.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "hls/HLSFileByteStream.h"
#include "platform/FileTesting.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct WriterRelease {
    void operator()(AP4_HLSFileByteStream* writer) const { writer->Release(); }
};
using WriterPtr = std::unique_ptr<AP4_HLSFileByteStream, WriterRelease>;

// A transport stream made by ffmpeg in `dir`; empty when it cannot be made.
Bytes MakeStream(const std::filesystem::path& dir, const std::string& name, const std::string& args)
{
    const std::filesystem::path out = dir / name;
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " -f mpegts " + testtools::Quote(out.string());
    if (testtools::RunCommand(command).status != 0) return {};
    return testtools::ReadFileBytes(out);
}

// An ADTS frame (AAC LC, 44100 Hz, one channel) of silence-sized payload.
Bytes AdtsFrame()
{
    const size_t length = 7 + 10;
    Bytes frame = {0xFF, 0xF1, 0x50, 0x40, static_cast<uint8_t>(length >> 3), static_cast<uint8_t>((length & 7) << 5 | 0x1F),
                   0xFC};
    frame.resize(length, 0);
    return frame;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct BadInput {
    const char* name;
    // The bytes of the one batch (made at run time when `ffmpeg` is set).
    const char* ffmpeg;
    Bytes bytes;
    int expected;
    const char* line;  // part of the level-4 line
};

void PrintTo(const BadInput& input, std::ostream* out)
{
    *out << input.name;
}

class HlsWriterInput : public testing::TestWithParam<BadInput> {};

TEST_P(HlsWriterInput, GivesItsCodeAndWritesNoMedia)
{
    const BadInput& input = GetParam();
    testtools::TempDir dir;
    Bytes bytes = input.bytes;
    if (input.ffmpeg != nullptr) {
        if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is missing";
        bytes = MakeStream(dir.Path(), "in.ts", input.ffmpeg);
        ASSERT_FALSE(bytes.empty()) << "ffmpeg could not make the input";
    }
    testtools::LogCapture log;
    WriterPtr writer(new AP4_HLSFileByteStream(log.Logger()));
    const std::filesystem::path out = dir.Path() / "out.mp4";
    ASSERT_EQ(writer->CreateExportFile(out.wstring().c_str()), 0);
    ASSERT_EQ(writer->PrepareForEncrypting({}), 0);
    testtools::MemoryWeftStream stream(bytes.data(), bytes.size());
    EXPECT_EQ(writer->DecodeM3U8ByteStream(&stream), input.expected);
    EXPECT_FALSE(log.Find(input.line).empty()) << "no line with \"" << input.line << "\"";
    writer->CloseExportFile();
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
    // Nothing to build a movie of.
    EXPECT_EQ(writer->WriteMoov(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HlsWriterInput,
    testing::Values(
        BadInput{"Empty", nullptr, {}, -19202, "ZDE_SPLIT_OPEN_STREAM"},
        BadInput{"NotATransportStream", nullptr, Bytes(100000, 0x5A), -19202, "ZDE_SPLIT_OPEN_STREAM"},
        BadInput{"Mpeg2Video", "-f lavfi -i testsrc=size=64x48:rate=25 -t 0.5 -c:v mpeg2video", {}, -19711,
                 "unsupported video codec"},
        BadInput{"PackedAudioWithoutATimeStamp", nullptr, Cat({AdtsFrame(), AdtsFrame()}), -19202,
                 "packed audio without a time stamp"},
        BadInput{"PackedAudioOfOtherBytes", nullptr,
                 Cat({{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 10}, Bytes(10, 0), Bytes(300, 0x42)}), -19202,
                 "starts neither an ADTS frame nor an ID3 tag"},
        BadInput{"Mp2Audio",
                 "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.5 "
                 "-c:v libx264 -pix_fmt yuv420p -c:a mp2",
                 {}, -19711, "unsupported audio codec: mp2"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(HlsWriterInput, NoStreamIsRefused)
{
    testtools::LogCapture log;
    WriterPtr writer(new AP4_HLSFileByteStream(log.Logger()));
    EXPECT_EQ(writer->DecodeM3U8ByteStream(nullptr), -3);
    EXPECT_FALSE(log.Find("IByteStream * pStream is NULL.").empty());
}

// A full disk while a batch is written fails that batch with the writer's
// code; the export can then be abandoned without a crash.
TEST(HlsWriterInput, AFailedWriteFailsTheBatch)
{
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is missing";
    testtools::TempDir dir;
    // Noise: more media than the file stream's 64 KiB buffer holds.
    const Bytes bytes = MakeStream(dir.Path(), "in.ts",
                                   "-f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=60:allf=t -t 1 "
                                   "-c:v libx264 -pix_fmt yuv420p");
    ASSERT_FALSE(bytes.empty());
    testtools::LogCapture log;
    WriterPtr writer(new AP4_HLSFileByteStream(log.Logger()));
    const std::filesystem::path out = dir.Path() / "out.mp4";
    ASSERT_EQ(writer->CreateExportFile(out.wstring().c_str()), 0);
    ASSERT_EQ(writer->PrepareForEncrypting({}), 0);
    platform::testing::FileHooksGuard hooks;
    platform::testing::FailWritesAfter(1000, ENOSPC);
    testtools::MemoryWeftStream stream(bytes.data(), bytes.size());
    EXPECT_EQ(writer->DecodeM3U8ByteStream(&stream), -19711);
    EXPECT_FALSE(log.Find("DecodeM3U8ByteStream--> WritePartial error").empty());
    EXPECT_EQ(writer->WriteMoov(), -1);
    writer->CloseExportFile();
}

// The last bytes of a batch are written out while the next batch is
// demultiplexed. When that fails, the next batch fails with the writer's
// code: the failure is not lost.
TEST(HlsWriterInput, AFailureWritingOutABatchFailsTheNext)
{
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is missing";
    testtools::TempDir dir;
    const Bytes bytes = MakeStream(dir.Path(), "in.ts",
                                   "-f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=60:allf=t -t 2 "
                                   "-c:v libx264 -g 25 -pix_fmt yuv420p -pat_period 3600");
    ASSERT_FALSE(bytes.empty());
    // Two batches, split at the first program association table after the
    // middle: the muxer writes one only in front of a key frame.
    size_t split = bytes.size() / 2 / 188 * 188;
    while (split + 188 <= bytes.size() && ((bytes[split + 1] & 0x1F) << 8 | bytes[split + 2]) != 0) split += 188;
    ASSERT_LT(split, bytes.size());
    const std::filesystem::path out = dir.Path() / "out.mp4";
    auto start = [&](testtools::LogCapture& log) {
        WriterPtr writer(new AP4_HLSFileByteStream(log.Logger()));
        EXPECT_EQ(writer->CreateExportFile(out.wstring().c_str()), 0);
        EXPECT_EQ(writer->PrepareForEncrypting({}), 0);
        return writer;
    };
    testtools::MemoryWeftStream first(bytes.data(), split);
    testtools::MemoryWeftStream second(bytes.data() + split, bytes.size() - split);

    // What the first batch writes in all (releasing the writer writes out
    // what it holds).
    uintmax_t firstBytes = 0;
    {
        testtools::LogCapture log;
        WriterPtr writer = start(log);
        ASSERT_EQ(writer->DecodeM3U8ByteStream(&first), 0);
        writer.reset();
        firstBytes = std::filesystem::file_size(out);
    }
    ASSERT_GT(firstBytes, 65536u);

    // Its very last byte cannot be written.
    testtools::LogCapture log;
    WriterPtr writer = start(log);
    platform::testing::FileHooksGuard hooks;
    platform::testing::FailWritesAfter(firstBytes - 1, ENOSPC);
    ASSERT_TRUE(first.Seek(0) == 0);
    EXPECT_EQ(writer->DecodeM3U8ByteStream(&first), 0) << "the batch's own writes should fit";
    EXPECT_EQ(writer->DecodeM3U8ByteStream(&second), -19711);
    EXPECT_FALSE(log.Find("DecodeM3U8ByteStream--> WritePartial error").empty());
    EXPECT_EQ(writer->WriteMoov(), -1);
    writer->CloseExportFile();

    // The sync after the first batch fails (the file's creation, its type
    // box and its media data header flush first). It runs while the next
    // batch is demultiplexed, so that batch, or at the latest the movie
    // box, fails.
    testtools::LogCapture syncLog;
    WriterPtr synced = start(syncLog);
    platform::testing::ResetWriteFault();
    platform::testing::FailFlushesAfter(2, EIO);
    ASSERT_TRUE(first.Seek(0) == 0);
    ASSERT_TRUE(second.Seek(0) == 0);
    EXPECT_EQ(synced->DecodeM3U8ByteStream(&first), 0);
    const int next = synced->DecodeM3U8ByteStream(&second);
    EXPECT_TRUE(next == 0 || next == -19711) << next;
    EXPECT_EQ(synced->WriteMoov(), -1);
    EXPECT_FALSE(syncLog.Find("-->FlushFileBuffers failed").empty());
    synced->CloseExportFile();
}

}  // namespace
