// The remux of transport-stream pieces into temporary MP4 files, and the
// probe of AP4_MergedFile::AddStream that sends a piece there or to the MP4
// parser.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "merge/MergedFile.h"
#include "platform/CodePage.h"
#include "platform/FileTesting.h"
#include "streams/Win32FileByteStream.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/MergeFixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace {

using testtools::ProbeResult;
using testtools::ProbeStream;

// The flags keep ffmpeg away from the test runner's input (-nostdin) and let it overwrite an
// output without asking (-y). The trailing space lets callers append their arguments directly.
const char kFfmpeg[] = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

// A transport stream opened the way AddStream opens a piece: FFmpeg reads it
// through a callback and cannot seek.
class OpenedTs {
public:
    // m_bytes is declared before m_stream, so it is already filled when its pointer and size are
    // taken. If a step below fails, m_input ends up null, which Remux checks through Get().
    explicit OpenedTs(const std::filesystem::path& path)
        : m_bytes(testtools::ReadFileBytes(path)), m_stream(m_bytes.data(), m_bytes.size())
    {
        uint8_t* buffer = static_cast<uint8_t*>(av_malloc(32768));
        if (buffer == nullptr) return;
        // Write flag 0 makes the context read-only, and the null last argument, the seek callback,
        // makes it unseekable. From here on the buffer belongs to the context.
        m_io = avio_alloc_context(buffer, 32768, 0, &m_stream, Read, nullptr, nullptr);
        if (m_io == nullptr) {
            av_free(buffer);
            return;
        }
        m_input = avformat_alloc_context();
        if (m_input == nullptr) return;
        // Setting pb before the open makes FFmpeg read through the callback, which is why no file
        // name is given below.
        m_input->pb = m_io;
        // On failure avformat_open_input has already freed the context, so the pointer must not be
        // used or closed again.
        if (avformat_open_input(&m_input, nullptr, nullptr, nullptr) != 0) m_input = nullptr;
    }
    ~OpenedTs()
    {
        // The order matters: the input may still use m_io while it closes, and closing it does not
        // free an I/O context supplied by the caller. The buffer is taken from m_io because FFmpeg
        // may have replaced the one first allocated, and avio_context_free would not free it.
        avformat_close_input(&m_input);
        if (m_io != nullptr) av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    // A copy would free the same FFmpeg contexts a second time.
    OpenedTs(const OpenedTs&) = delete;
    OpenedTs& operator=(const OpenedTs&) = delete;

    AVFormatContext* Get() const { return m_input; }

private:
    static int Read(void* opaque, uint8_t* buffer, int size)
    {
        uint32_t read = 0;
        const int32_t count = static_cast<IWeftByteStream*>(opaque)->Read(buffer, size, &read, true);
        // FFmpeg expects AVERROR_EOF rather than 0 at the end of the input, so a count of zero or
        // below is turned into it.
        return count > 0 ? count : AVERROR_EOF;
    }

    std::vector<uint8_t> m_bytes;
    testtools::MemoryWeftStream m_stream;
    AVIOContext* m_io = nullptr;
    AVFormatContext* m_input = nullptr;
};

// OutPutTmpFile of `ts` into `out`; its result.
int Remux(const std::filesystem::path& ts, const std::filesystem::path& out, testtools::LogCapture& log)
{
    OpenedTs input(ts);
    if (input.Get() == nullptr) {
        // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
        // here, and -1000 then also fails the callers' comparison with 0.
        ADD_FAILURE() << "FFmpeg cannot open " << ts;
        return -1000;
    }
    AP4_MergedFile merged(log.Logger());
    return merged.OutPutTmpFile(input.Get(), out.string().c_str());
}

// The lines (their line ends dropped, as the logger does) that end with
// `tail`: a function name and the message.
std::vector<testtools::CaptureSink::Line> LinesEndingWith(testtools::LogCapture& log, const std::string& tail)
{
    std::vector<testtools::CaptureSink::Line> found;
    for (const auto& line : log.Lines()) {
        // The length check comes first because the subtraction is unsigned and would wrap for a
        // line shorter than the tail.
        if (line.text.size() >= tail.size() && line.text.compare(line.text.size() - tail.size(), tail.size(), tail) == 0)
            found.push_back(line);
    }
    return found;
}

// A failed probe is recorded as a test failure, but the result is still returned and the test goes
// on. Callers therefore check stream counts or null pointers before they rely on it.
ProbeResult Probe(const std::filesystem::path& file)
{
    ProbeResult result;
    std::string error;
    EXPECT_TRUE(testtools::ProbeFile(file, result, error)) << error;
    return result;
}

// Reads a big-endian number, as MP4 box headers store them: 00 00 01 0C gives 268. The caller must
// make sure that four bytes are there.
uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t at)
{
    return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
           bytes[at + 3];
}

// Whether the file is made of whole top-level boxes and nothing else.
bool BoxesFillFile(const std::filesystem::path& file)
{
    // Hops from box to box by the size in each header. A tail of one to seven bytes ends the loop
    // with `at` short of the size, which gives false; an empty file gives true.
    const std::vector<uint8_t> bytes = testtools::ReadFileBytes(file);
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        uint64_t size = ReadU32(bytes, at);
        // Size 1 means that the real size is the 64-bit number after the box type.
        if (size == 1 && at + 16 <= bytes.size())
            size = (uint64_t(ReadU32(bytes, at + 8)) << 32) | ReadU32(bytes, at + 12);
        // Sizes below 8 cannot cover their own header and would stall or misplace the walk; this
        // also refuses size 0, "up to the end of the file". Comparing with the bytes left avoids
        // an overflow in at + size.
        if (size < 8 || size > bytes.size() - at) return false;
        at += size;
    }
    return at == bytes.size();
}

// Compares payload and key flag in order, but no times. The ASSERT leaves just this helper, so the
// calling test continues after a count mismatch.
void ExpectSamePackets(const ProbeStream& ours, const ProbeStream& reference)
{
    ASSERT_EQ(ours.packets.size(), reference.packets.size()) << ours.codec_type;
    for (size_t i = 0; i < ours.packets.size(); ++i) {
        EXPECT_EQ(ours.packets[i].md5, reference.packets[i].md5) << ours.codec_type << " packet " << i;
        EXPECT_EQ(ours.packets[i].key, reference.packets[i].key) << ours.codec_type << " packet " << i;
    }
}

// Why the pieces could not be made.
std::string& TsPiecesError()
{
    static std::string error;
    return error;
}

// The MPEG-TS pieces of the merge fixtures; made once.
const testtools::PieceSet& TsPieces()
{
    // The set is built on the first call. If that fails, it stays empty for the whole process and
    // later tests report the same stored error.
    static const testtools::PieceSet set = testtools::MergePieces(testtools::PieceKind::Ts, TsPiecesError());
    return set;
}

// A macro, because GTEST_SKIP and ASSERT_FALSE return from the function they stand in, which has
// to be the test itself. ffmpeg is looked for first, so a machine without it skips instead of
// failing.
#define REQUIRE_TS_PIECES()                                                      \
    do {                                                                         \
        if (!::testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"; \
        ASSERT_FALSE(TsPieces().pieces.empty()) << TsPiecesError();              \
    } while (0)

// Remuxes each piece with OutPutTmpFile and with ffmpeg's own stream copy, then compares the two
// files as the probe sees them.
TEST(RemuxTest, TsPiecesCarryFfmpegsOwnSamplesAndConfiguration)
{
    REQUIRE_TS_PIECES();
    testtools::TempDir dir;
    for (size_t p = 0; p < TsPieces().pieces.size(); ++p) {
        SCOPED_TRACE("piece " + std::to_string(p));
        const std::filesystem::path& piece = TsPieces().pieces[p];
        const std::filesystem::path ours = dir / ("ours" + std::to_string(p) + ".mp4");
        const std::filesystem::path reference = dir / ("ref" + std::to_string(p) + ".mp4");
        // A longer file at the path must not leave its tail behind.
        testtools::WriteFileBytes(ours, std::vector<uint8_t>(4 << 20, 0xAB));

        testtools::LogCapture log;
        ASSERT_EQ(Remux(piece, ours, log), 0);
        const auto end = log.Find("av_read_frame Reach the end");
        // Exactly one such line shows that the read loop stopped at the end of the input and did
        // so once.
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(end[0].level, 1);
        // This catches leftovers of the 4 MiB filler: read as a box size, AB AB AB AB is
        // 2880154539, far more than the file holds, so the walk fails there.
        EXPECT_TRUE(BoxesFillFile(ours));

        // With -c copy ffmpeg repacks the samples without encoding them again, so the checksums of
        // the packets can be compared one by one.
        ASSERT_EQ(testtools::RunCommand(std::string(kFfmpeg) + "-i " + testtools::Quote(piece.string()) +
                                        " -c copy " + testtools::Quote(reference.string()))
                      .status,
                  0);
        const ProbeResult mine = Probe(ours);
        const ProbeResult theirs = Probe(reference);
        for (const char* type : {"video", "audio"}) {
            SCOPED_TRACE(type);
            const ProbeStream* a = mine.Find(type);
            const ProbeStream* b = theirs.Find(type);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(a->codec_tag, b->codec_tag);
            EXPECT_EQ(a->extradata_md5, b->extradata_md5);
            // Without this, two files that both lack a decoder configuration would pass the
            // comparison above.
            EXPECT_FALSE(a->extradata_md5.empty());
            ExpectSamePackets(*a, *b);
            // The piece starts where ffmpeg's copy does: at 0, not at the
            // transport stream's clock.
            ASSERT_TRUE(a->has_start_time && b->has_start_time);
            EXPECT_NEAR(a->start_time, b->start_time, 0.001);
        }
        // Pictures keep their presentation times: with B-frames each one's
        // offset from its decoding time is ffmpeg's.
        const ProbeStream& video = *mine.Find("video");
        const ProbeStream& reference_video = *theirs.Find("video");
        // Counts the reference packets whose presentation and decoding times differ. If there were
        // none, each offset would be 0 and the comparison below would prove nothing.
        size_t reordered = 0;
        // Both bounds are needed, because a count mismatch in ExpectSamePackets does not end this
        // test.
        for (size_t i = 0; i < video.packets.size() && i < reference_video.packets.size(); ++i) {
            const testtools::ProbePacket& a = video.packets[i];
            const testtools::ProbePacket& b = reference_video.packets[i];
            // Comparing the offset and not the times themselves leaves out a constant shift of the
            // track; the start times were checked above.
            EXPECT_EQ(a.pts - a.dts, b.pts - b.dts) << "video packet " << i;
            if (b.pts != b.dts) ++reordered;
        }
        EXPECT_GT(reordered, 0u) << "the pieces have no B-frames to show the point";
        EXPECT_EQ(mine.Find("video")->time_base_den, 90000);
        EXPECT_EQ(mine.Find("audio")->sample_rate, 44100);
    }
}

// ------------------------------------------------------------ packet rules

const int kVideoPid = 0x100;
// FFmpeg's transport stream muxer numbers PIDs upwards from 0x100 in stream order. In RulesTs the
// video is thus 0x100 and the two audio streams 0x101 and 0x102, and pid - kVideoPid is the
// stream's index.
const int kLastAudioPid = 0x102;

// The 33-bit time stamp at `p` (a PTS or DTS field).
int64_t ReadTimestamp(const uint8_t* p)
{
    // The value is split into 3, 15 and 15 bits, each group followed by a marker bit that the
    // shifts drop.
    return (int64_t(p[0] >> 1 & 7) << 30) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
           (int64_t(p[3]) << 7) | (p[4] >> 1);
}

// The inverse of ReadTimestamp. For 90000 the last four bytes become 00 05 BF 21, which read back
// as 65536 + 24448 + 16 = 90000.
void WriteTimestamp(uint8_t* p, int64_t ts)
{
    // The upper four bits are kept, since they tell a PTS from a DTS. The marker bits in bytes 0,
    // 2 and 4 must be 1.
    p[0] = uint8_t((p[0] & 0xF0) | ((ts >> 29) & 0x0E) | 1);
    p[1] = uint8_t(ts >> 22);
    p[2] = uint8_t(((ts >> 14) & 0xFE) | 1);
    p[3] = uint8_t(ts >> 7);
    p[4] = uint8_t(((ts << 1) & 0xFE) | 1);
}

// The PES headers' time stamp fields (the PTS, and the DTS when there is
// one) of one PID, in stream order.
std::vector<std::vector<size_t>> PesTimestampFields(const std::vector<uint8_t>& ts, int pid)
{
    std::vector<std::vector<size_t>> found;
    // Transport packets are 188 bytes long, and the walk relies on the first one starting at
    // offset 0.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        // Keeps packets with the sync byte, the wanted 13-bit PID and the flag that says a PES
        // packet starts here.
        if (p[0] != 0x47 || ((p[1] & 0x1F) << 8 | p[2]) != pid || (p[1] & 0x40) == 0) continue;
        size_t payload = 4;
        // An adaptation field comes before the payload: one length byte, then as many bytes as it
        // says.
        if (p[3] & 0x20) payload += 1 + p[4];
        // Skips packets without payload, or with less than 14 bytes of it: nine of fixed PES
        // header and five for one time stamp.
        if ((p[3] & 0x10) == 0 || payload + 14 > 188) continue;
        const uint8_t* pes = p + payload;
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) continue;
        std::vector<size_t> fields;
        // The PTS field comes right after the nine fixed bytes, and the DTS field five bytes
        // later. A PES without either still adds an empty entry, so the indexes keep counting PES
        // packets.
        if (pes[7] & 0x80) fields.push_back(at + payload + 9);
        if (pes[7] & 0x40) fields.push_back(at + payload + 14);
        found.push_back(fields);
    }
    return found;
}

// H.264 without B-frames and two AAC streams, one audio frame per PES;
// made once. Empty when it could not be made.
const std::vector<uint8_t>& RulesTs()
{
    static std::vector<uint8_t> bytes;
    // A failed attempt leaves the vector empty, so the next call tries again.
    if (!bytes.empty()) return bytes;
    const std::filesystem::path folder = std::filesystem::path(SUTURA_TEST_BINARY_DIR) / "remux-rules";
    std::filesystem::create_directories(folder);
    // A name of this process's own: test processes run side by side.
    std::random_device random;
    const std::filesystem::path out = folder / ("base-" + std::to_string(random()) + ".ts");
    // At 25 pictures a second one picture lasts 90000 / 25 = 3600 ticks, which the offsets in
    // kRuleCases build on. One frame per PES lets a PES index serve as a packet index too.
    if (testtools::RunCommand(std::string(kFfmpeg) +
                              "-f lavfi -i testsrc2=size=160x120:rate=25 "
                              "-f lavfi -i sine=frequency=440:sample_rate=44100 "
                              "-f lavfi -i sine=frequency=880:sample_rate=44100 -t 1 -map 0 -map 1 -map 2 "
                              "-c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p -c:a aac "
                              "-pes_payload_size 0 -f mpegts " +
                              testtools::Quote(out.string()))
            .status == 0)
        bytes = testtools::ReadFileBytes(out);
    // The overload with an error code does not throw when ffmpeg failed and left no file.
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    return bytes;
}

struct RuleCase {
    const char* name;
    int pid;
    // Also the index of the packet expected to be missing from the output when `dropped` is set.
    size_t pes;      // the PES whose time stamps are moved
    size_t from;     // ... to those of this PES
    int64_t offset;  // plus this (90 kHz); kStrip: taken out
    bool dropped;
};

// Works as a marker because the real offsets in the table are zero or more.
const int64_t kStrip = -1;

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

// The video cases pin the limit at half a picture, 1800 of 3600 ticks: a packet 1800 after its
// predecessor is dropped, one 1801 after it is kept. For audio an equal time is kept and an
// earlier one dropped.
const RuleCase kRuleCases[] = {
    {"VideoEqualDts", kVideoPid, 5, 4, 0, true},
    {"VideoHalfFrameLater", kVideoPid, 5, 4, 1800, true},
    {"VideoMoreThanHalfFrameLater", kVideoPid, 5, 4, 1801, false},
    {"AudioDtsBackwards", kLastAudioPid, 5, 3, 0, true},
    {"AudioEqualDts", kLastAudioPid, 5, 4, 0, false},
    // Nothing to take its time from.
    {"FirstVideoKeyFrameWithoutTimeStamps", kVideoPid, 0, 0, kStrip, true},
};

class RemuxRulesTest : public ::testing::TestWithParam<RuleCase> {};

// Changes the time stamps of one PES, remuxes both the untouched and the crafted stream, and
// expects the outputs to differ by at most the packet the case names.
TEST_P(RemuxRulesTest, DropsOnlyWhatTheRuleSays)
{
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const RuleCase& c = GetParam();
    testtools::TempDir dir;
    ASSERT_FALSE(RulesTs().empty());
    testtools::WriteFileBytes(dir / "base.ts", RulesTs());
    std::vector<uint8_t> ts = RulesTs();
    const auto fields = PesTimestampFields(ts, c.pid);
    // Guards the indexing below; in the table `from` is never above `pes`.
    ASSERT_GT(fields.size(), c.pes);
    ASSERT_FALSE(fields[c.from].empty());
    int64_t moved = testtools::kNoTimestamp;
    if (c.offset == kStrip) {
        // The PES header keeps its length: the time stamps become stuffing.
        const size_t flags = fields[c.pes][0] - 2;
        // The first time stamp lies nine bytes into the PES header and the flags byte seven, hence
        // the 2. Clearing its top two bits declares that neither PTS nor DTS is present.
        ts[flags] &= 0x3F;
        // The byte after the flags holds the length of the optional header, which starts right
        // behind it. 0xFF is the stuffing value, so the payload stays where it was.
        std::memset(&ts[flags + 2], 0xFF, ts[flags + 1]);
    } else {
        moved = ReadTimestamp(&ts[fields[c.from][0]]) + c.offset;
        // PTS and DTS get the same value, which fits a stream without B-frames.
        for (size_t field : fields[c.pes]) WriteTimestamp(&ts[field], moved);
    }
    testtools::WriteFileBytes(dir / "crafted.ts", ts);
    const ProbeResult input = Probe(dir / "crafted.ts");
    ASSERT_EQ(input.streams.size(), 3u);
    const int stream = c.pid - kVideoPid;
    ASSERT_GT(input.streams[stream].packets.size(), c.pes);
    // FFmpeg may correct or fill in time stamps by itself. If it did so here, the case would no
    // longer test the rule it names.
    ASSERT_EQ(input.streams[stream].packets[c.pes].dts, moved) << "the demuxer did not take the crafted time stamp";

    testtools::LogCapture log;
    ASSERT_EQ(Remux(dir / "base.ts", dir / "base.mp4", log), 0);
    ASSERT_EQ(Remux(dir / "crafted.ts", dir / "crafted.mp4", log), 0);
    // The packet has to be dropped before it reaches the muxer; a write that the muxer refused
    // would look the same in the packet counts.
    EXPECT_TRUE(log.Find("av_write_frame failed").empty());
    const ProbeResult base = Probe(dir / "base.mp4");
    const ProbeResult crafted = Probe(dir / "crafted.mp4");
    // Of two audio streams the last is copied; the other gets a stream
    // without packets, which the muxer leaves out of the movie.
    ASSERT_EQ(base.streams.size(), 2u);
    ASSERT_EQ(crafted.streams.size(), 2u);
    const ProbeStream& copiedAudio = input.streams[kLastAudioPid - kVideoPid];
    // The untouched stream must lose nothing, or its output could not serve as the expectation
    // below. MP4 stores bare AAC frames, so each packet is smaller than its input by the 7-byte
    // ADTS header.
    ASSERT_EQ(base.Find("audio")->packets.size(), copiedAudio.packets.size());
    for (size_t i = 0; i < copiedAudio.packets.size(); ++i)
        EXPECT_EQ(base.Find("audio")->packets[i].size + 7, copiedAudio.packets[i].size) << "ADTS header, packet " << i;
    EXPECT_EQ(base.Find("video")->packets.size(), input.streams[0].packets.size());

    for (const char* type : {"video", "audio"}) {
        SCOPED_TRACE(type);
        std::vector<testtools::ProbePacket> expected = base.Find(type)->packets;
        // True when the loop is at the kind of stream that the case changed. The other kind must
        // come through complete even when a packet is dropped.
        if ((c.pid == kVideoPid) == (std::string(type) == "video") && c.dropped)
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.pes));
        const auto& got = crafted.Find(type)->packets;
        ASSERT_EQ(got.size(), expected.size());
        // Checksums alone are compared, because the crafted times differ on purpose.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].md5, expected[i].md5) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, RemuxRulesTest, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- AddStream

// A read stream on a file, as the exporter hands pieces in.
struct FileStream {
    explicit FileStream(const std::filesystem::path& path, const sutura::CLoggerRef& logger)
        : stream(CWin32FileByteStream::CreateInstance(platform::Utf8ToWide(path.string()).c_str(), GENERIC_READ,
                                                      nullptr, logger))
    {
    }
    ~FileStream()
    {
        // Gives back the reference obtained from CreateInstance. Copying is disabled below because
        // a copy would release it twice.
        if (stream != nullptr) stream->Release();
    }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    IWeftByteStream* Get() const { return stream; }
    CWin32FileByteStream* stream;
};

TEST(RemuxAddStreamTest, TsPieceIsRemuxedAddedAndItsFileDeletedWithTheMergedFile)
{
    REQUIRE_TS_PIECES();
    testtools::TempDir dir;
    const std::string temp = (dir / "piece.mp4").string();
    testtools::WriteFileBytes(temp, {});
    testtools::LogCapture log;
    {
        // The inner scope ends the life of `merged` before the last check, since its destructor is
        // what deletes the temporary file. `piece` is declared later and so is released first.
        AP4_MergedFile merged(log.Logger());
        FileStream piece(TsPieces().pieces[1], log.Logger());
        ASSERT_EQ(merged.AddStream(piece.Get(), temp.c_str(), AP4_MergedFile::kAppend), 0);
        EXPECT_EQ(merged.GetPieceCount(), 1u);
        EXPECT_TRUE(merged.HasTemporaryFile(temp));
        const auto timing = log.Find("transcoding time is : ");
        ASSERT_EQ(timing.size(), 1u);
        EXPECT_EQ(timing[0].level, 1);
        // The file stream answers a read at its end with its end-of-stream
        // code: that is the end of the piece, not a failed read.
        const auto end = log.Find("av_read_frame Reach the end");
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(end[0].level, 1);
        EXPECT_TRUE(log.Find("av_read_frame end or failed").empty());
        AP4_File* file = merged.GetPiece(0);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(file->GetMovie(), nullptr);
        EXPECT_EQ(file->GetMovie()->GetTracks().ItemCount(), 2u);
        EXPECT_TRUE(std::filesystem::exists(temp));
    }
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// The first piece sets a track layout that the transport stream does not match. The refusal comes
// after the remux has written its file, so `merged` must still know the file in order to delete
// it.
TEST(RemuxAddStreamTest, RejectedTsPieceKeepsItsFileForDeletion)
{
    REQUIRE_TS_PIECES();
    std::filesystem::path odd;
    SUTURA_REQUIRE_MISMATCHED_PIECE(odd, testtools::Mismatch::ExtraTrack);
    testtools::TempDir dir;
    const std::string temp = (dir / "piece.mp4").string();
    testtools::LogCapture log;
    {
        AP4_MergedFile merged(log.Logger());
        FileStream first(odd, log.Logger());
        ASSERT_EQ(merged.AddStream(first.Get(), nullptr, AP4_MergedFile::kAppend), 0);
        // A null path must not be recorded as an empty name.
        EXPECT_FALSE(merged.HasTemporaryFile(std::string()));
        FileStream piece(TsPieces().pieces[0], log.Logger());
        EXPECT_EQ(merged.AddStream(piece.Get(), temp.c_str(), AP4_MergedFile::kAppend), AP4_ERROR_INVALID_PARAMETERS);
        EXPECT_EQ(merged.GetPieceCount(), 1u);
        EXPECT_TRUE(merged.HasTemporaryFile(temp));
    }
    EXPECT_FALSE(std::filesystem::exists(temp));
}

enum class Input { None, TsPiece, Mp4Piece, Garbage };

struct AddCase;
// Declared ahead of the struct so that GoogleTest's printing sees it wherever AddCase is used.
void PrintTo(const AddCase& c, std::ostream* out);

struct AddCase {
    const char* name;
    Input input;
    // An empty string is passed on as such, which AddStream answers differently from a null
    // pointer.
    const char* temp;  // relative to a fresh folder; "<null>" for none
    int result;
    const char* line;  // a level-4 line, or null
};

// The MP4 case succeeds without a path because no temporary file is needed for it. The folder
// "missing" is never created, so opening the output there fails.
const AddCase kAddCases[] = {
    {"NullStream", Input::None, "t.mp4", AP4_ERROR_INVALID_PARAMETERS, "IByteStream * pStream is NULL."},
    {"TsWithoutPath", Input::TsPiece, "<null>", AP4_ERROR_INVALID_PARAMETERS, nullptr},
    {"TsWithEmptyPath", Input::TsPiece, "", -1, "AP4_MergedFile::AddStream MultiByteToWideChar Error!!"},
    {"TsIntoMissingFolder", Input::TsPiece, "missing/t.mp4", -1, "Transcoding Error!!"},
    {"Garbage", Input::Garbage, "t.mp4", -19202, "ZDE_SPLIT_OPEN_STREAM-> Open Input Stream Error!!"},
    {"Mp4GoesToTheMp4Parser", Input::Mp4Piece, "<null>", 0, nullptr},
};

void PrintTo(const AddCase& c, std::ostream* out) { *out << c.name; }

class RemuxAddStreamCases : public ::testing::TestWithParam<AddCase> {};

TEST_P(RemuxAddStreamCases, ResultAndLine)
{
    const AddCase& c = GetParam();
    testtools::TempDir dir;
    std::filesystem::path source;
    if (c.input == Input::TsPiece) {
        REQUIRE_TS_PIECES();
        source = TsPieces().pieces[0];
    } else if (c.input == Input::Mp4Piece) {
        testtools::PieceSet mp4;
        SUTURA_REQUIRE_MERGE_PIECES(mp4, testtools::PieceKind::Mp4);
        source = mp4.pieces[0];
    } else if (c.input == Input::Garbage) {
        std::string text;
        // 4000 lines of 29 bytes make 116000 bytes of plain text, so the refusal is not due to an
        // input that is merely too short.
        for (int i = 0; i < 4000; ++i) text += "this is no media file at all\n";
        source = dir / "garbage.bin";
        testtools::WriteFileBytes(source, std::vector<uint8_t>(text.begin(), text.end()));
    }
    const bool nullPath = std::strcmp(c.temp, "<null>") == 0;
    // Joining the folder with an empty name would give the folder's own path, so the empty case is
    // handled apart.
    const std::string temp = *c.temp == '\0' ? std::string() : (dir / c.temp).string();

    testtools::LogCapture log;
    AP4_MergedFile merged(log.Logger());
    std::unique_ptr<FileStream> stream;
    // For Input::None the source stays empty, and AddStream then gets a null stream.
    if (!source.empty()) stream.reset(new FileStream(source, log.Logger()));
    EXPECT_EQ(merged.AddStream(stream ? stream->Get() : nullptr, nullPath ? nullptr : temp.c_str(),
                               AP4_MergedFile::kAppend),
              c.result);
    EXPECT_EQ(merged.GetPieceCount(), c.result == 0 ? 1u : 0u);
    // Holds for the whole table: the failing cases stop before a file is recorded, and the MP4
    // case makes none.
    EXPECT_FALSE(merged.HasTemporaryFile(temp));
    if (c.line != nullptr) {
        const auto lines = LinesEndingWith(log, std::string("AP4_MergedFile::AddStream: ") + c.line);
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].level, 4);
    }
    // Of the table, TsIntoMissingFolder alone gets here. Its open error must name the path and
    // ENOENT.
    if (c.input == Input::TsPiece && !nullPath && !temp.empty()) {
        // The remux was timed, whatever came of it.
        EXPECT_EQ(log.Find("transcoding time is : ").size(), 1u);
        const std::string created = "AP4_MergedFile::OutPutTmpFile:  AP4_MergedFile::OutPutTmpFile -> CreateFileA error" +
                                    temp + " -- " + std::to_string(ENOENT);
        EXPECT_EQ(LinesEndingWith(log, created).size(), 1u) << created;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RemuxAddStreamCases, ::testing::ValuesIn(kAddCases),
                         [](const ::testing::TestParamInfo<AddCase>& info) { return std::string(info.param.name); });

TEST(RemuxAddStreamTest, FullDiskFailsThePieceInsteadOfCuttingItShort)
{
    REQUIRE_TS_PIECES();
    testtools::TempDir dir;
    const std::string temp = (dir / "piece.mp4").string();
    testtools::LogCapture global(true);
    testtools::LogCapture log;
    AP4_MergedFile merged(log.Logger());
    FileStream piece(TsPieces().pieces[2], log.Logger());
    // Set up after the piece is opened and destroyed before the objects declared above it.
    platform::testing::FileHooksGuard hooks;
    platform::testing::FailWritesAfter(2000, ENOSPC);
    EXPECT_EQ(merged.AddStream(piece.Get(), temp.c_str(), AP4_MergedFile::kAppend), -1);
    EXPECT_EQ(merged.GetPieceCount(), 0u);
    // Unlike a piece refused for its tracks, one whose remux failed is not recorded for deletion.
    EXPECT_FALSE(merged.HasTemporaryFile(temp));
    EXPECT_EQ(log.Find("Transcoding Error!!").size(), 1u);
    const auto asserts = global.Find("[ASSERT FAILURE]{ret} at line ");
    ASSERT_FALSE(asserts.empty());
    // The failure must be noticed where the data is written, not at some later step.
    EXPECT_NE(asserts[0].text.find(" write_buffer: [ASSERT FAILURE]{ret} at line "), std::string::npos)
        << asserts[0].text;
}

// A piece whose reading fails half way is refused: cut short, it would pass
// for the whole piece.
TEST(RemuxAddStreamTest, AFailedReadFailsThePieceInsteadOfCuttingItShort)
{
    REQUIRE_TS_PIECES();
    testtools::TempDir dir;
    const std::string temp = (dir / "piece.mp4").string();
    // The whole programme as one 6 s piece: FFmpeg's look at its start
    // (5 s) passes, the failure comes in the remux.
    std::vector<uint8_t> whole;
    for (const std::filesystem::path& part : TsPieces().pieces) {
        const std::vector<uint8_t> bytes = testtools::ReadFileBytes(part);
        // Transport stream pieces can be joined byte by byte, as they consist of self-contained
        // packets.
        whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    testtools::WriteFileBytes(dir / "whole.ts", whole);
    testtools::LogCapture log;
    AP4_MergedFile merged(log.Logger());
    FileStream piece(dir / "whole.ts", log.Logger());
    platform::testing::FileHooksGuard hooks;
    // Reading fails after 95 % of the bytes; for 1000000 bytes that would be at 950000. This lies
    // beyond FFmpeg's opening look, so the error meets the packet loop.
    platform::testing::FailReadsAfter(whole.size() - whole.size() / 20, EIO);
    EXPECT_EQ(merged.AddStream(piece.Get(), temp.c_str(), AP4_MergedFile::kAppend), -1);
    EXPECT_EQ(merged.GetPieceCount(), 0u);
    // This line tells a read error from the normal end of the piece, which is logged differently.
    EXPECT_EQ(log.Find("reading the piece failed before its end").size(), 1u);
    EXPECT_EQ(log.Find("Transcoding Error!!").size(), 1u);
}

// Damaged pieces come from outside too: whatever FFmpeg makes of them, the
// remux finishes and the result is either a parsed piece or a failure.
TEST(RemuxAddStreamTest, DamagedTsPiecesAreAddedOrRefused)
{
    REQUIRE_TS_PIECES();
    const std::vector<uint8_t> whole = testtools::ReadFileBytes(TsPieces().pieces[0]);
    // Makes sure that the cuts below, such as size - 100 and 1000, stay within the piece.
    ASSERT_GT(whole.size(), 20000u);
    struct Damage {
        size_t keep;    // bytes kept from the start
        size_t stride;  // every stride-th byte flipped (0: none)
    };
    // A cut in the middle, a cut inside the last packet, sparse damage about once in five packets,
    // dense damage about three times in each packet, and a stub of barely more than five packets.
    const Damage damages[] = {{whole.size() / 2, 0}, {whole.size() - 100, 0}, {whole.size(), 997}, {whole.size(), 61},
                              {1000, 0}};
    testtools::TempDir dir;
    for (const Damage& damage : damages) {
        SCOPED_TRACE("keep " + std::to_string(damage.keep) + ", stride " + std::to_string(damage.stride));
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(damage.keep));
        // Starting at `stride` leaves the first byte intact, and the test for 0 keeps the loop
        // from running forever. XOR with a non-zero value changes each byte it hits.
        for (size_t i = damage.stride; damage.stride != 0 && i < bytes.size(); i += damage.stride) bytes[i] ^= 0x5A;
        testtools::WriteFileBytes(dir / "damaged.ts", bytes);
        const std::string temp = (dir / "damaged.mp4").string();
        testtools::LogCapture log;
        AP4_MergedFile merged(log.Logger());
        FileStream piece(dir / "damaged.ts", log.Logger());
        const int result = merged.AddStream(piece.Get(), temp.c_str(), AP4_MergedFile::kAppend);
        // Either result is accepted; what must hold is that the piece count agrees with it.
        EXPECT_EQ(merged.GetPieceCount(), result == 0 ? 1u : 0u) << result;
    }
}

}  // namespace
