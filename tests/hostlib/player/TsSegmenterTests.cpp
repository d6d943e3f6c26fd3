// The transport stream segmenter, judged by FFmpeg's demuxer: each segment
// (and each batch of them, as the writer gets them) demuxed on its own must
// give the packets of the whole file, no more and no fewer.
#include "hostlib/player/TsSegmenter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <tuple>

#include "tests/tools/Fixtures.h"
#include "tests/tools/Hex.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"

namespace {

using testtools::ReadFileBytes;
using testtools::WriteFileBytes;
using zdplayer::TsSegmenter;

const uint64_t kKiB = 1024;

// Made by ffmpeg's own muxer with its defaults: PAT and PMT every 0.1 s,
// several audio frames to a PES, nothing aligned to anything.
struct Source {
    const char* name;
    const char* recipe;  // ffmpeg arguments before "-f mpegts OUT"
    uint64_t target;     // segment size to cut at
    bool keyFrameStarts;  // a random-access point is always within reach
    // How far the total may be from the file's duration, in the main
    // stream's longest packets: ffmpeg's muxer puts about 7 AAC frames in
    // a PES, and the segmenter times the last PES as long as the shortest.
    int durationSlackFrames;
    // Applied to ffmpeg's output, when set.
    std::vector<uint8_t> (*transform)(const std::vector<uint8_t>&) = nullptr;
    uint64_t search = 0;  // how far past the target a cut is looked for (0: the target)
};

// ffmpeg's muxer writes each PES whole; broadcast muxers interleave them.
// This spreads ffmpeg's second stream (PID 0x101) to one packet after every
// 30 others, keeping each PID's packets in order, so that its PES run across
// many PES starts of the first.
std::vector<uint8_t> SpreadSecondStream(const std::vector<uint8_t>& ts)
{
    const int kSecondPid = 0x101;
    const int kSpread = 30;
    std::vector<uint8_t> out;
    std::vector<size_t> queued;  // offsets of its packets not yet written
    size_t next = 0;
    int others = 0;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const auto copy = [&](size_t from) { out.insert(out.end(), ts.begin() + from, ts.begin() + from + 188); };
        if (((ts[at + 1] & 0x1F) << 8 | ts[at + 2]) == kSecondPid) {
            queued.push_back(at);
            continue;
        }
        copy(at);
        if (++others % kSpread == 0 && next < queued.size()) copy(queued[next++]);
    }
    for (; next < queued.size(); ++next)
        out.insert(out.end(), ts.begin() + queued[next], ts.begin() + queued[next] + 188);
    return out;
}

const Source kSources[] = {
    {"H264Aac",
     "-f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=60:allf=t -f lavfi -i sine=frequency=440:sample_rate=44100 "
     "-t 22 -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p -b:v 4500k -maxrate 4500k -bufsize 4500k "
     "-c:a aac",
     1024 * kKiB, true, 1},
    // Groups of pictures longer than the search for a random-access point.
    {"LongGopH264Aac",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 "
     "-c:v libx264 -preset veryfast -bf 2 -g 250 -pix_fmt yuv420p -c:a aac",
     32 * kKiB, false, 1},
    {"HevcAac",
     "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 "
     "-c:v libx265 -preset veryfast -x265-params log-level=error:keyint=25:bframes=2 -pix_fmt yuv420p -c:a aac",
     32 * kKiB, false, 1},
    // Audio PES in progress at about half the video PES starts.
    {"InterleavedH264Aac",
     "-f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=60:allf=t -f lavfi -i sine=frequency=440:sample_rate=44100 "
     "-t 8 -c:v libx264 -preset veryfast -bf 2 -g 12 -pix_fmt yuv420p -b:v 4500k -maxrate 4500k -bufsize 4500k "
     "-c:a aac",
     256 * kKiB, false, 1, SpreadSecondStream},
    // A second video stream, whose PES (of open-ended length) must be seen to
    // end by its next packet starting one.
    {"InterleavedTwoVideos",
     "-f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=60:allf=t -f lavfi -i testsrc=size=96x64:rate=25 "
     "-map 0 -map 1 -t 6 -c:v libx264 -preset veryfast -bf 2 -g 12 -pix_fmt yuv420p -b:v:0 3000k",
     128 * kKiB, false, 1, SpreadSecondStream},
    {"AudioOnly", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 -c:a aac", 12 * kKiB, false, 8},
    // Groups of pictures longer than the target, within the search.
    {"H264AacLongSearch",
     "-f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=60:allf=t -f lavfi -i sine=frequency=440:sample_rate=44100 "
     "-t 12 -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p -b:v 4500k -maxrate 4500k -bufsize 4500k "
     "-c:a aac",
     128 * kKiB, true, 1, nullptr, 2048 * kKiB},
};

void PrintTo(const Source& source, std::ostream* out) { *out << source.name; }

// Made once and published under a name carrying a hash of the recipe;
// never replaced, so concurrent test processes read the same bytes.
std::filesystem::path MakeSource(const Source& source, std::string& error)
{
    const std::filesystem::path dir = std::filesystem::path(SUTURA_TEST_BINARY_DIR) / "segmenter-fixtures";
    const std::filesystem::path target = dir / (std::string(source.name) + "-" + testtools::RecipeTag(source.recipe) + ".ts");
    if (std::filesystem::exists(target)) return target;
    std::filesystem::create_directories(dir);
    std::random_device random;
    const std::filesystem::path part = dir / (target.stem().string() + ".part" + std::to_string(random()) + ".ts");
    const testtools::CommandResult made =
        testtools::RunCommand(std::string("ffmpeg -nostdin -hide_banner -loglevel error -y ") + source.recipe +
                              " -f mpegts " + testtools::Quote(part.string()) + " 2>&1");
    std::error_code failed;
    if (made.status != 0) {
        error = std::string("ffmpeg failed for ") + source.name + ": " + made.output;
        std::filesystem::remove(part, failed);
        return {};
    }
    if (source.transform != nullptr) WriteFileBytes(part, source.transform(ReadFileBytes(part)));
    std::filesystem::create_hard_link(part, target, failed);
    std::filesystem::remove(part, failed);
    if (!std::filesystem::exists(target)) {
        error = "cannot publish " + target.string();
        return {};
    }
    return target;
}

// --------------------------------------------------------------- demuxing

struct DemuxedPacket {
    int pid = 0;
    int size = 0;
    std::string md5;
    bool key = false;
};

struct Demuxed {
    std::vector<DemuxedPacket> packets;
    int mainPid = -1;  // the first video stream, else the first audio stream
    double mainDurationSeconds = 0;  // first PTS to the last packet's end
    double mainFrameSeconds = 0;     // the longest packet of the main stream
};

struct MemoryInput {
    const std::vector<uint8_t>* bytes;
    size_t position = 0;
};

int ReadMemory(void* opaque, uint8_t* buffer, int size)
{
    MemoryInput* input = static_cast<MemoryInput*>(opaque);
    const size_t left = input->bytes->size() - input->position;
    const size_t count = std::min(left, static_cast<size_t>(size));
    if (count == 0) return AVERROR_EOF;
    std::memcpy(buffer, input->bytes->data() + input->position, count);
    input->position += count;
    return static_cast<int>(count);
}

struct FormatCloser {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct IoFreer {
    void operator()(AVIOContext* io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// FFmpeg's HEVC parser gives the first zero of a four-byte start code to
// the access unit before it, so at a cut that byte moves to the other
// side. Zero bytes before an access unit's first start code, or after its
// last NAL unit, are start code bytes that the MP4 form drops: they are
// left out of the comparison.
void TrimStartCodeZeros(const uint8_t*& data, int& size)
{
    int zeros = 0;
    while (zeros < size && data[zeros] == 0) ++zeros;
    if (zeros >= 2 && zeros < size && data[zeros] == 1) {
        data += zeros - 2;
        size -= zeros - 2;
    }
    while (size > 0 && data[size - 1] == 0) --size;
}

std::string Md5(const uint8_t* data, int size)
{
    uint8_t sum[16];
    av_md5_sum(sum, data, size);
    return testtools::Hex(std::vector<uint8_t>(sum, sum + sizeof(sum)));
}

// Demuxes bytes with a fresh demuxer, as the writer opens each batch.
bool Demux(const std::vector<uint8_t>& bytes, Demuxed& out, std::string& error)
{
    const int kIoSize = 64 * 1024;
    // Pieces without the parameter sets make the decoder complain; the
    // packets are what is judged.
    av_log_set_level(AV_LOG_QUIET);
    MemoryInput input{&bytes};
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoSize));
    std::unique_ptr<AVIOContext, IoFreer> io(avio_alloc_context(buffer, kIoSize, 0, &input, ReadMemory, nullptr, nullptr));
    AVFormatContext* raw = avformat_alloc_context();
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", 0);
    const int opened = avformat_open_input(&raw, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (opened != 0) {
        error = "avformat_open_input failed";
        return false;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        error = "avformat_find_stream_info failed";
        return false;
    }
    int mainIndex = -1;
    for (int pass = 0; pass < 2 && mainIndex < 0; ++pass) {
        const AVMediaType wanted = pass == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        for (unsigned i = 0; i < format->nb_streams && mainIndex < 0; ++i) {
            if (format->streams[i]->codecpar->codec_type == wanted) mainIndex = static_cast<int>(i);
        }
    }
    if (mainIndex >= 0) out.mainPid = format->streams[mainIndex]->id;
    int64_t first = AV_NOPTS_VALUE;
    int64_t end = AV_NOPTS_VALUE;
    int64_t longest = 0;
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        const AVStream* stream = format->streams[packet->stream_index];
        const uint8_t* data = packet->data;
        int size = packet->size;
        const AVCodecID codec = stream->codecpar->codec_id;
        if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) TrimStartCodeZeros(data, size);
        out.packets.push_back({stream->id, size, Md5(data, size), (packet->flags & AV_PKT_FLAG_KEY) != 0});
        if (packet->stream_index == mainIndex && packet->pts != AV_NOPTS_VALUE) {
            if (first == AV_NOPTS_VALUE || packet->pts < first) first = packet->pts;
            if (end == AV_NOPTS_VALUE || packet->pts + packet->duration > end) end = packet->pts + packet->duration;
            longest = std::max(longest, packet->duration);
        }
        av_packet_unref(packet.get());
    }
    if (mainIndex >= 0 && first != AV_NOPTS_VALUE) {
        const double unit = av_q2d(format->streams[mainIndex]->time_base);
        out.mainDurationSeconds = static_cast<double>(end - first) * unit;
        out.mainFrameSeconds = static_cast<double>(longest) * unit;
    }
    return true;
}

using PacketKey = std::tuple<int, int, std::string>;

// The packets one side has more of than the other, as text; empty when the
// two multisets are equal.
std::string PacketDifference(const std::vector<DemuxedPacket>& expected, const std::vector<DemuxedPacket>& actual)
{
    std::map<PacketKey, int> count;
    for (const DemuxedPacket& p : expected) ++count[PacketKey(p.pid, p.size, p.md5)];
    for (const DemuxedPacket& p : actual) --count[PacketKey(p.pid, p.size, p.md5)];
    std::ostringstream text;
    int shown = 0;
    for (const auto& [key, n] : count) {
        if (n == 0 || ++shown > 8) continue;
        text << (n > 0 ? "missing " : "extra ") << std::abs(n) << " x (pid " << std::get<0>(key) << ", "
             << std::get<1>(key) << " bytes, " << std::get<2>(key) << ")\n";
    }
    return text.str();
}

// Segments concatenated without their prefixes give the file; each starts on
// a packet, each after the first opens with a PAT; none is much larger
// than the target.
void ExpectTiling(const TsSegmenter& segmenter, const std::vector<uint8_t>& file, uint64_t target, uint64_t search)
{
    ASSERT_GT(segmenter.SegmentCount(), 0u);
    uint64_t end = 0;
    for (size_t i = 0; i < segmenter.SegmentCount(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(segmenter.ReadSegment(i, bytes, error)) << error;
        ASSERT_EQ(bytes.size(), segmenter.SegmentSize(i));
        const uint64_t offset = segmenter.SegmentFileOffset(i);
        const uint64_t size = segmenter.SegmentFileSize(i);
        ASSERT_EQ(offset, end);
        ASSERT_GT(size, 0u);
        EXPECT_LE(size, target + (search != 0 ? search : target) + 188);
        const uint64_t prefix = bytes.size() - size;
        EXPECT_EQ(prefix % 188, 0u);
        if (i == 0) {
            EXPECT_EQ(prefix, 0u);
        } else {
            ASSERT_GE(prefix, 2 * 188u) << "no PAT and PMT";
            EXPECT_EQ(bytes[0], 0x47);
            EXPECT_EQ((bytes[1] & 0x1F) << 8 | bytes[2], 0) << "the prefix does not open with the PAT";
        }
        EXPECT_EQ(file[offset], 0x47) << "not cut at a packet, offset " << offset;
        ASSERT_LE(offset + size, file.size());
        const auto mismatch = std::mismatch(bytes.begin() + static_cast<std::ptrdiff_t>(prefix), bytes.end(),
                                            file.begin() + static_cast<std::ptrdiff_t>(offset));
        EXPECT_TRUE(mismatch.first == bytes.end())
            << "differs from the file at offset " << offset + (mismatch.first - bytes.begin()) - prefix;
        end = offset + size;
    }
    EXPECT_EQ(end, file.size());
}

// Every segment, and every batch of whole segments of at least
// `batchThreshold` bytes, demuxed on its own: the same packets as the file.
void ExpectSameSamplesAlone(const TsSegmenter& segmenter, const std::vector<uint8_t>& file, uint64_t batchThreshold,
                            bool keyFrameStarts)
{
    Demuxed whole;
    std::string error;
    ASSERT_TRUE(Demux(file, whole, error)) << error;
    ASSERT_FALSE(whole.packets.empty());

    std::vector<DemuxedPacket> alone;
    std::vector<DemuxedPacket> batched;
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < segmenter.SegmentCount(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(segmenter.ReadSegment(i, bytes, error)) << error;
        Demuxed part;
        ASSERT_TRUE(Demux(bytes, part, error)) << error;
        alone.insert(alone.end(), part.packets.begin(), part.packets.end());
        if (keyFrameStarts) {
            const auto video = std::find_if(part.packets.begin(), part.packets.end(),
                                            [&](const DemuxedPacket& p) { return p.pid == whole.mainPid; });
            ASSERT_TRUE(video != part.packets.end());
            EXPECT_TRUE(video->key) << "the segment does not start at a key frame";
        }
        batch.insert(batch.end(), bytes.begin(), bytes.end());
        if (batch.size() >= batchThreshold || i + 1 == segmenter.SegmentCount()) {
            Demuxed joined;
            ASSERT_TRUE(Demux(batch, joined, error)) << error;
            batched.insert(batched.end(), joined.packets.begin(), joined.packets.end());
            batch.clear();
        }
    }
    EXPECT_EQ(PacketDifference(whole.packets, alone), "") << "segments demuxed alone";
    EXPECT_EQ(PacketDifference(whole.packets, batched), "") << "batches demuxed alone";
}

class TsSegmenterSources : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override
    {
        if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        std::string error;
        m_path = MakeSource(GetParam(), error);
        ASSERT_FALSE(m_path.empty()) << error;
        m_file = ReadFileBytes(m_path);
        m_segmenter = std::make_unique<TsSegmenter>(GetParam().target, GetParam().search);
        ASSERT_TRUE(TsSegmenter::LooksLikeTransportStream(m_path));
        ASSERT_TRUE(m_segmenter->Open(m_path, error)) << error;
        ASSERT_GE(m_segmenter->SegmentCount(), 4u) << "too few cuts to judge";
    }

    std::filesystem::path m_path;
    std::vector<uint8_t> m_file;
    std::unique_ptr<TsSegmenter> m_segmenter;
};

TEST_P(TsSegmenterSources, SegmentsTileTheFile)
{
    ExpectTiling(*m_segmenter, m_file, GetParam().target, GetParam().search);
}

// A segment read in pieces, in and across its prefix, gives the bytes read
// whole; a piece past the end is an error.
TEST_P(TsSegmenterSources, RangesOfASegmentAreItsBytes)
{
    for (size_t i : {size_t{0}, size_t{1}, m_segmenter->SegmentCount() - 1}) {
        SCOPED_TRACE("segment " + std::to_string(i));
        std::vector<uint8_t> whole;
        std::string error;
        ASSERT_TRUE(m_segmenter->ReadSegment(i, whole, error)) << error;
        const uint64_t size = whole.size();
        const uint64_t prefix = size - m_segmenter->SegmentFileSize(i);
        const struct {
            uint64_t offset;
            uint64_t length;
        } ranges[] = {{0, size}, {0, 1}, {prefix > 0 ? prefix - 1 : 0, 2}, {prefix > 200 ? uint64_t{200} : uint64_t{0}, 200},
                      {size / 2, size - size / 2}, {size - 1, 1}, {size, 0}};
        for (const auto& range : ranges) {
            std::vector<uint8_t> piece(range.length + 1, 0xAA);
            ASSERT_TRUE(m_segmenter->ReadSegmentRange(i, range.offset, piece.data(), range.length, error))
                << error << " at " << range.offset << "+" << range.length;
            EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(range.length),
                                   whole.begin() + static_cast<std::ptrdiff_t>(range.offset)))
                << "bytes " << range.offset << "+" << range.length;
            EXPECT_EQ(piece.back(), 0xAA) << "wrote past " << range.offset << "+" << range.length;
        }
        uint8_t byte = 0;
        EXPECT_FALSE(m_segmenter->ReadSegmentRange(i, size, &byte, 1, error));
        EXPECT_NE(error.find("past the end"), std::string::npos) << error;
        std::vector<uint8_t> four(4);
        EXPECT_FALSE(m_segmenter->ReadSegmentRange(i, size - 3, four.data(), 4, error));
    }
    uint8_t byte = 0;
    std::string error;
    EXPECT_FALSE(m_segmenter->ReadSegmentRange(m_segmenter->SegmentCount(), 0, &byte, 1, error));
}

TEST_P(TsSegmenterSources, EverySegmentAndBatchDemuxesAloneWithoutLoss)
{
    // The writer takes 5 MiB batches of 4 MiB segments.
    ExpectSameSamplesAlone(*m_segmenter, m_file, GetParam().target * 5 / 4, GetParam().keyFrameStarts);
}

TEST_P(TsSegmenterSources, DurationsAddUpToTheFilesWithinAFrame)
{
    Demuxed whole;
    std::string error;
    ASSERT_TRUE(Demux(m_file, whole, error)) << error;
    uint64_t sum = 0;
    for (size_t i = 0; i < m_segmenter->SegmentCount(); ++i) {
        EXPECT_GT(m_segmenter->SegmentDurationMs(i), 0u) << "segment " << i;
        sum += m_segmenter->SegmentDurationMs(i);
    }
    EXPECT_EQ(sum, m_segmenter->TotalDurationMs());
    EXPECT_NEAR(static_cast<double>(m_segmenter->TotalDurationMs()), whole.mainDurationSeconds * 1000,
                whole.mainFrameSeconds * 1000 * GetParam().durationSlackFrames + 1);
}

INSTANTIATE_TEST_SUITE_P(, TsSegmenterSources, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return info.param.name; });

// ------------------------------------------------- damaged and odd input

std::vector<uint8_t> Junk(size_t size)
{
    std::mt19937 random(7);
    std::vector<uint8_t> junk(size);
    for (uint8_t& byte : junk) {
        byte = static_cast<uint8_t>(random());
        if (byte == 0x47) byte = 0;
    }
    return junk;
}

std::vector<uint8_t> Repacketed(const std::vector<uint8_t>& ts, size_t before, size_t after)
{
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        out.insert(out.end(), before, 0);
        out.insert(out.end(), ts.begin() + static_cast<std::ptrdiff_t>(at),
                   ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
        out.insert(out.end(), after, 0xFF);
    }
    return out;
}

std::vector<uint8_t> Inserted(std::vector<uint8_t> ts, size_t at, const std::vector<uint8_t>& bytes)
{
    ts.insert(ts.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    return ts;
}

struct DamageCase {
    const char* name;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> make;  // from a clean stream
    uint64_t target;
    bool looksLikeTs;
    const char* error;  // expected in Open's error; null when Open succeeds
    size_t segments;    // when Open succeeds: exactly this many, or 0 for "several"
};

const size_t kInside = 40 * 188 + 77;  // in the middle of a packet

const DamageCase kDamageCases[] = {
    {"Empty", [](const auto&) { return std::vector<uint8_t>(); }, 32 * kKiB, false, "is empty", 0},
    {"Junk", [](const auto&) { return Junk(64 * kKiB); }, 32 * kKiB, false, "not an MPEG transport stream", 0},
    {"Playlist",
     [](const auto&) {
         const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n";
         return std::vector<uint8_t>(text.begin(), text.end());
     },
     32 * kKiB, false, "not an MPEG transport stream", 0},
    {"M2ts192", [](const auto& ts) { return Repacketed(ts, 4, 0); }, 32 * kKiB, true, "192-byte packets", 0},
    {"Packets204", [](const auto& ts) { return Repacketed(ts, 0, 16); }, 32 * kKiB, true, "204-byte packets", 0},
    {"LongLostSync",
     [](const auto& ts) { return Inserted(ts, kInside, Junk(zdplayer::kMaxLostSyncBytes + 1000)); }, 32 * kKiB, true,
     "lost packet sync at offset", 0},
    // Documented behaviour: the incomplete packet ends the last segment.
    {"TruncatedLastPacket", [](const auto& ts) { return std::vector<uint8_t>(ts.begin(), ts.end() - 100); },
     32 * kKiB, true, nullptr, 0},
    // Documented behaviour: resync, the junk stays in its segment.
    {"JunkInside", [](const auto& ts) { return Inserted(ts, kInside, Junk(1000)); }, 32 * kKiB, true, nullptr, 0},
    {"JunkAtTheEnd", [](const auto& ts) { return Inserted(ts, ts.size(), Junk(1000)); }, 32 * kKiB, true, nullptr,
     0},
    {"ShorterThanOneSegment", [](const auto& ts) { return ts; }, zdplayer::kDefaultTsSegmentBytes, true, nullptr, 1},
    {"OnePacket", [](const auto& ts) { return std::vector<uint8_t>(ts.begin(), ts.begin() + 188); }, 32 * kKiB, true,
     nullptr, 1},
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class TsSegmenterDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(TsSegmenterDamage, FailsClearlyOrKeepsEveryByte)
{
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const DamageCase& c = GetParam();
    std::string error;
    const std::filesystem::path clean = MakeSource(kSources[1], error);
    ASSERT_FALSE(clean.empty()) << error;
    testtools::TempDir dir;
    const std::filesystem::path path = dir / "input.ts";
    const std::vector<uint8_t> file = c.make(ReadFileBytes(clean));
    WriteFileBytes(path, file);

    EXPECT_EQ(TsSegmenter::LooksLikeTransportStream(path), c.looksLikeTs);
    TsSegmenter segmenter(c.target);
    const bool opened = segmenter.Open(path, error);
    if (c.error != nullptr) {
        ASSERT_FALSE(opened);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(path.string()), std::string::npos) << "the message names no file: " << error;
        EXPECT_EQ(segmenter.SegmentCount(), 0u);
        return;
    }
    ASSERT_TRUE(opened) << error;
    if (c.segments != 0)
        EXPECT_EQ(segmenter.SegmentCount(), c.segments);
    else
        EXPECT_GE(segmenter.SegmentCount(), 4u);
    ExpectTiling(segmenter, file, std::max(c.target, zdplayer::kMinTsSegmentBytes), 0);
    if (file.size() > 188) ExpectSameSamplesAlone(segmenter, file, c.target * 5 / 4, false);
}

INSTANTIATE_TEST_SUITE_P(, TsSegmenterDamage, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST(TsSegmenter, MissingFileAndSegmentOutOfRangeAreErrors)
{
    testtools::TempDir dir;
    TsSegmenter segmenter;
    std::string error;
    EXPECT_FALSE(TsSegmenter::LooksLikeTransportStream(dir / "missing.ts"));
    EXPECT_FALSE(segmenter.Open(dir / "missing.ts", error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;

    std::vector<uint8_t> packet(188, 0xFF);
    packet[0] = 0x47;
    packet[1] = 0x1F;
    packet[2] = 0xFF;
    packet[3] = 0x10;
    WriteFileBytes(dir / "null.ts", packet);
    ASSERT_TRUE(segmenter.Open(dir / "null.ts", error)) << error;
    std::vector<uint8_t> out;
    EXPECT_FALSE(segmenter.ReadSegment(1, out, error));
    EXPECT_NE(error.find("no segment 1"), std::string::npos) << error;
}

}  // namespace
