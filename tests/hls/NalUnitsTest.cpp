// The Annex B -> MP4 conversion and the decoder configuration records,
// judged against FFmpeg's MP4 muxer: streams encoded by ffmpeg at test time
// and `ffmpeg -c copy` of them, FFmpeg's muxer run in this process on bytes
// made here, and small hand-made inputs.
#include "hls/NalUnits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4Sample.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4Track.h"
#include "tests/tools/BoxBytes.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/Hex.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testtools::FromHex;
using testtools::Hex;
using testtools::box_bytes::ToBytes;

// Empty when equal, else where they first differ.
std::string Difference(const Bytes& expected, const Bytes& actual)
{
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    if (i == expected.size() && i == actual.size()) return "";
    return "first difference at byte " + std::to_string(i) + " (expected " + std::to_string(expected.size()) +
           " bytes, got " + std::to_string(actual.size()) + ")";
}

using Builder = AP4_Result (*)(const AP4_UI08*, AP4_Size, AP4_DataBuffer&);

AP4_Result Apply(Builder build, const Bytes& in, Bytes& out)
{
    AP4_DataBuffer buffer;
    const AP4_Result result = build(in.data(), static_cast<AP4_Size>(in.size()), buffer);
    out = ToBytes(buffer);
    return result;
}

// --- Reading an MP4 with our layer -------------------------------------------

struct Mp4Video {
    Bytes record;  // the avcC / hvcC payload
    std::vector<Bytes> samples;
};

bool ReadMp4Video(const std::filesystem::path& path, Mp4Video& video, std::string& error)
{
    const Bytes file_bytes = testtools::ReadFileBytes(path);
    std::unique_ptr<AP4_MemoryByteStream, void (*)(AP4_MemoryByteStream*)> stream(
        new AP4_MemoryByteStream(file_bytes.data(), static_cast<AP4_Size>(file_bytes.size())),
        [](AP4_MemoryByteStream* s) { s->Release(); });
    AP4_File file(*stream);
    AP4_Track* track = file.GetMovie() ? file.GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO) : nullptr;
    AP4_SampleDescription* description = track ? track->GetSampleDescription(0) : nullptr;
    if (file.GetParseResult() != AP4_SUCCESS || description == nullptr) {
        error = "no video track in " + path.string();
        return false;
    }
    if (description->GetType() == AP4_SampleDescription::TYPE_AVC)
        video.record = ToBytes(static_cast<AP4_AvcSampleDescription*>(description)->GetRawBytes());
    else if (description->GetType() == AP4_SampleDescription::TYPE_HEVC)
        video.record = ToBytes(static_cast<AP4_HevcSampleDescription*>(description)->GetRawBytes());
    else {
        error = "video track of " + path.string() + " is neither H.264 nor H.265";
        return false;
    }
    for (AP4_Ordinal i = 0; i < track->GetSampleCount(); ++i) {
        AP4_Sample sample;
        AP4_DataBuffer data;
        if (track->ReadSample(i, sample, data) != AP4_SUCCESS) {
            error = "cannot read sample " + std::to_string(i);
            return false;
        }
        video.samples.push_back(ToBytes(data));
    }
    return true;
}

// --- FFmpeg in this process ------------------------------------------------

struct FormatInput {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct FormatOutput {
    void operator()(AVFormatContext* context) const
    {
        avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

struct Demuxed {
    Bytes extradata;
    std::vector<Bytes> packets;
    std::vector<bool> key;
};

bool DemuxVideo(const std::filesystem::path& path, Demuxed& out, std::string& error)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        error = "cannot open " + path.string();
        return false;
    }
    std::unique_ptr<AVFormatContext, FormatInput> input(raw);
    const int stream = avformat_find_stream_info(input.get(), nullptr) < 0
                           ? -1
                           : av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        error = "no video stream in " + path.string();
        return false;
    }
    const AVCodecParameters* parameters = input->streams[stream]->codecpar;
    out.extradata.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            out.packets.emplace_back(packet->data, packet->data + packet->size);
            out.key.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
        }
        av_packet_unref(packet.get());
    }
    return true;
}

// The record FFmpeg's MP4 muxer writes for a stream that has no extra data
// and starts with `first_packet` (it takes the first packet's parameter sets).
bool FfmpegRecordFor(const Bytes& first_packet, bool hevc, Bytes& record, std::string& error)
{
    av_log_set_level(AV_LOG_ERROR);
    testtools::TempDir dir;
    const std::string path = (dir / "record.mp4").string();
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()) < 0) {
        error = "no mp4 muxer";
        return false;
    }
    std::unique_ptr<AVFormatContext, FormatOutput> output(raw);
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    stream->time_base = AVRational{1, 25};
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    stream->codecpar->width = 64;
    stream->codecpar->height = 48;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(output.get(), nullptr) < 0 ||
        av_new_packet(packet.get(), static_cast<int>(first_packet.size())) < 0) {
        error = "cannot start the mp4 muxer";
        return false;
    }
    std::copy(first_packet.begin(), first_packet.end(), packet->data);
    packet->pts = packet->dts = 0;
    packet->flags = AV_PKT_FLAG_KEY;
    if (av_write_frame(output.get(), packet.get()) < 0 || av_write_trailer(output.get()) < 0) {
        error = "FFmpeg's muxer refused the packet";
        return false;
    }
    output.reset();
    Mp4Video video;
    if (!ReadMp4Video(path, video, error)) return false;
    record = video.record;
    return true;
}

// --- Streams encoded by ffmpeg --------------------------------------------

struct Encode {
    const char* name;
    const char* size;
    const char* codec;
    bool hevc;
    bool optional;  // skipped when the installed encoder cannot make it
};

void PrintTo(const Encode& encode, std::ostream* out)
{
    *out << encode.name;
}

const Encode kEncodes[] = {
    {"H264Baseline", "64x48", "-c:v libx264 -profile:v baseline -pix_fmt yuv420p", false, false},
    {"H264Main", "64x48", "-c:v libx264 -profile:v main -pix_fmt yuv420p", false, false},
    {"H264HighBFrames", "64x48", "-c:v libx264 -profile:v high -bf 3 -pix_fmt yuv420p", false, false},
    {"H264High422TenBit", "64x48", "-c:v libx264 -profile:v high422 -pix_fmt yuv422p10le", false, true},
    {"HevcMain", "64x48", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p", true, false},
    {"HevcMain10", "64x48", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le", true, true},
    // Two temporal sub-layers, HRD parameters for each in the VPS and the VUI.
    {"HevcTemporalLayersHrd", "64x48",
     "-c:v libx265 -x265-params log-level=error:temporal-layers=1:hrd=1:vbv-bufsize=100:vbv-maxrate=100 "
     "-pix_fmt yuv420p",
     true, true},
    // 4:4:4 (separate_colour_plane_flag read) and a conformance window.
    {"Hevc444Cropped", "66x50", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv444p", true, true},
};

struct EncodeFiles {
    std::filesystem::path ts;
    std::filesystem::path mp4;
};

// Made once in the build folder: the folder name carries a hash of the
// recipe, and a finished pair is moved into place whole.
bool MakeEncode(const Encode& encode, EncodeFiles& files, std::string& error)
{
    const std::string recipe = std::string("-f lavfi -i testsrc=size=") + encode.size + ":rate=25 -t 0.5 " +
                               encode.codec + " -f mpegts";
    const std::filesystem::path base = std::filesystem::path(SUTURA_TEST_BINARY_DIR) / "nal-fixtures";
    const std::filesystem::path folder =
        base / (std::string(encode.name) + "-" + std::to_string(std::hash<std::string>()(recipe) % 1000000007));
    files = {folder / "in.ts", folder / "ref.mp4"};
    if (std::filesystem::exists(files.mp4)) return true;

    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    const std::filesystem::path part = folder.string() + ".part" + std::to_string(std::random_device()());
    std::filesystem::create_directories(part, ignored);
    const std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const testtools::CommandResult made =
        testtools::RunCommand(ffmpeg + recipe + " " + testtools::Quote((part / "in.ts").string()) + " 2>&1");
    const testtools::CommandResult copied =
        made.status != 0 ? made
                         : testtools::RunCommand(ffmpeg + "-i " + testtools::Quote((part / "in.ts").string()) +
                                                 " -c copy " + testtools::Quote((part / "ref.mp4").string()) +
                                                 " 2>&1");
    if (made.status != 0 || copied.status != 0) {
        error = "ffmpeg failed: " + copied.output;
        std::filesystem::remove_all(part, ignored);
        return false;
    }
    std::filesystem::rename(part, folder, ignored);  // fails when another process was first
    std::filesystem::remove_all(part, ignored);
    if (!std::filesystem::exists(files.mp4)) error = "cannot publish " + folder.string();
    return error.empty();
}

class NalUnitsAgainstFfmpeg : public testing::TestWithParam<Encode> {};

TEST_P(NalUnitsAgainstFfmpeg, RecordsAndSamplesAreFfmpegsBytes)
{
    const Encode& encode = GetParam();
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    EncodeFiles files;
    std::string error;
    if (!MakeEncode(encode, files, error)) {
        if (encode.optional) GTEST_SKIP() << "the installed encoder cannot make this: " << error;
        FAIL() << error;
    }
    Demuxed demuxed;
    ASSERT_TRUE(DemuxVideo(files.ts, demuxed, error)) << error;
    Mp4Video reference;
    ASSERT_TRUE(ReadMp4Video(files.mp4, reference, error)) << error;
    ASSERT_FALSE(demuxed.packets.empty());
    ASSERT_TRUE(demuxed.key[0]);
    const Builder build = encode.hevc ? HLS_BuildHevcConfiguration : HLS_BuildAvcConfiguration;

    Bytes record;
    ASSERT_EQ(Apply(build, demuxed.extradata, record), AP4_SUCCESS) << Hex(demuxed.extradata);
    EXPECT_EQ(Hex(record), Hex(reference.record)) << "record from the extra data";

    // From the key frame FFmpeg also keeps SEI NAL units in an 'hvcC'.
    Bytes expected_from_key;
    ASSERT_TRUE(FfmpegRecordFor(demuxed.packets[0], encode.hevc, expected_from_key, error)) << error;
    ASSERT_EQ(Apply(build, demuxed.packets[0], record), AP4_SUCCESS);
    EXPECT_EQ(Hex(record), Hex(expected_from_key)) << "record from the first key frame";

    ASSERT_EQ(demuxed.packets.size(), reference.samples.size());
    for (size_t i = 0; i < demuxed.packets.size(); ++i) {
        Bytes sample;
        ASSERT_EQ(Apply(HLS_AnnexBToLengthPrefixed, demuxed.packets[i], sample), AP4_SUCCESS);
        const std::string difference = Difference(reference.samples[i], sample);
        ASSERT_EQ(difference, "") << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Encodes, NalUnitsAgainstFfmpeg, testing::ValuesIn(kEncodes),
                         [](const testing::TestParamInfo<Encode>& info) { return std::string(info.param.name); });

// --- Hand-made parameter sets, judged by FFmpeg's muxer ------------------------
//
// x265 puts no reference picture sets, long-term pictures, scaling lists,
// PCM or bitstream restrictions in its SPS, and no tiles in its PPS; these
// are written here bit by bit.

class BitWriter {
public:
    void Bits(uint64_t value, unsigned count)
    {
        for (unsigned i = count; i-- > 0;) Bit((value >> i) & 1);
    }
    void Ue(uint32_t value)
    {
        const uint64_t code = uint64_t(value) + 1;
        unsigned length = 0;
        while ((code >> length) > 1) ++length;
        Bits(0, length);
        Bits(code, length + 1);
    }
    void Se(int32_t value) { Ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * int64_t(value))); }
    // rbsp_trailing_bits, emulation prevention, and a 4-byte start code.
    Bytes Nal(const Bytes& header)
    {
        Bit(1);
        while (m_Count % 8) Bit(0);
        Bytes nal;
        nal.reserve(4 + header.size() + m_Bytes.size() * 3 / 2 + 1);
        nal = {0, 0, 0, 1};
        nal.insert(nal.end(), header.begin(), header.end());
        unsigned zeros = 0;
        for (uint8_t b : m_Bytes) {
            if (zeros >= 2 && b <= 3) {
                nal.push_back(3);
                zeros = 0;
            }
            nal.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return nal;
    }

private:
    void Bit(uint64_t bit)
    {
        if (m_Count % 8 == 0) m_Bytes.push_back(0);
        m_Bytes.back() |= static_cast<uint8_t>(bit << (7 - m_Count % 8));
        ++m_Count;
    }
    Bytes m_Bytes;
    unsigned m_Count = 0;
};

// An x265 VPS (one sub-layer).
const char kVps[] = "0000000140010c01ffff01600000030090000003000003001e959809";

struct SpsShape {
    unsigned tier;
    unsigned level;
    uint32_t compatibility;
    unsigned min_spatial_segmentation;  // 0: no bitstream restrictions
    bool nested;
};

Bytes HevcSps(const SpsShape& shape)
{
    BitWriter w;
    w.Bits(0, 4);            // sps_video_parameter_set_id
    w.Bits(2, 3);            // sps_max_sub_layers_minus1
    w.Bits(shape.nested, 1);
    w.Bits(0, 2);            // profile_tier_level: general_profile_space
    w.Bits(shape.tier, 1);
    w.Bits(1, 5);
    w.Bits(shape.compatibility, 32);
    w.Bits(0x900000000000ull, 48);
    w.Bits(shape.level, 8);
    w.Bits(0b11, 2);         // sub-layer 0: profile and level present
    w.Bits(0b01, 2);         // sub-layer 1: level only
    w.Bits(0, 2 * 6);        // reserved_zero_2bits
    w.Bits(0x123456789ABCDEull, 56);
    w.Bits(0x13579BDF, 32);  // the 88 bits of sub-layer 0's profile
    w.Bits(90, 8);
    w.Bits(60, 8);
    w.Ue(0);                 // sps_seq_parameter_set_id
    w.Ue(1);                 // chroma_format_idc
    w.Ue(64);
    w.Ue(48);
    w.Bits(1, 1);            // conformance window
    for (uint32_t offset : {0, 2, 1, 3}) w.Ue(offset);
    w.Ue(2);                 // bit_depth_luma_minus8
    w.Ue(1);                 // bit_depth_chroma_minus8
    w.Ue(4);                 // log2_max_pic_order_cnt_lsb_minus4
    w.Bits(1, 1);            // sub-layer ordering for all three
    for (uint32_t v : {2, 0, 0, 3, 1, 0, 4, 2, 5}) w.Ue(v);
    for (uint32_t v : {0, 1, 0, 2, 1, 1}) w.Ue(v);
    w.Bits(0b11, 2);         // scaling lists enabled and sent
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
        for (unsigned matrix = 0; matrix < 6; matrix += size_id == 3 ? 3 : 1) {
            const bool explicit_list = (size_id + matrix) % 2 == 0;
            w.Bits(explicit_list, 1);
            if (!explicit_list) {
                w.Ue(matrix > 0 ? 1 : 0);
                continue;
            }
            if (size_id > 1) w.Se(-3);
            for (unsigned i = 0; i < (size_id == 0 ? 16u : 64u); ++i) w.Se(static_cast<int32_t>(i % 5) - 2);
        }
    }
    w.Bits(0b11, 2);         // amp, sample adaptive offset
    w.Bits(1, 1);            // PCM
    w.Bits(7, 4);
    w.Bits(7, 4);
    w.Ue(0);
    w.Ue(1);
    w.Bits(1, 1);
    w.Ue(4);                 // short-term reference picture sets
    w.Ue(2);                 // set 0: two before, one after
    w.Ue(1);
    for (uint32_t delta : {0, 1, 0}) {
        w.Ue(delta);
        w.Bits(1, 1);
    }
    // Sets 1 to 3, each predicted from the one before: an entry counts
    // when it is used (1) or kept (01), not when dropped (00).
    w.Bits(1, 1);            // set 1: 4 entries, two pictures
    w.Bits(0, 1);
    w.Ue(0);
    w.Bits(0b1, 1);
    w.Bits(0b01, 2);
    w.Bits(0b00, 2);
    w.Bits(0b00, 2);
    w.Bits(1, 1);            // set 2: 3 entries, two pictures
    w.Bits(1, 1);
    w.Ue(1);
    w.Bits(0b01, 2);
    w.Bits(0b1, 1);
    w.Bits(0b00, 2);
    w.Bits(1, 1);            // set 3: 3 entries
    w.Bits(0, 1);
    w.Ue(2);
    w.Bits(0b111, 3);
    w.Bits(1, 1);            // long-term pictures
    w.Ue(2);
    w.Bits(0xA5, 8);
    w.Bits(1, 1);
    w.Bits(0x5A, 8);
    w.Bits(0, 1);
    w.Bits(0b11, 2);         // temporal MVP, strong intra smoothing
    w.Bits(1, 1);            // VUI
    w.Bits(1, 1);            // aspect ratio 255 with its size
    w.Bits(255, 8);
    w.Bits(0x00100009, 32);
    w.Bits(0b11, 2);         // overscan
    w.Bits(1, 1);            // video signal type with colour description
    w.Bits(0b1010, 4);
    w.Bits(1, 1);
    w.Bits(0x010101, 24);
    w.Bits(1, 1);            // chroma locations
    w.Ue(1);
    w.Ue(1);
    w.Bits(0, 3);
    w.Bits(1, 1);            // default display window
    for (uint32_t offset : {1, 2, 3, 4}) w.Ue(offset);
    w.Bits(1, 1);            // timing
    w.Bits(1, 32);
    w.Bits(25, 32);
    w.Bits(1, 1);
    w.Ue(0);
    w.Bits(1, 1);            // HRD: NAL and VCL, with sub-picture parameters
    w.Bits(0b111, 3);
    w.Bits(0x12345, 19);
    w.Bits(0x21, 8);
    w.Bits(3, 4);
    w.Bits(0x1ABC, 15);
    // Sub-layer 0: fixed rate within the sequence, two CPBs; 1: one CPB;
    // 2: low delay. (A fixed general rate is left out: FFmpeg reads the
    // bits after it as if the rate were not fixed.)
    w.Bits(0b01, 2);
    w.Ue(0);
    w.Ue(1);
    for (int layer_copy = 0; layer_copy < 4; ++layer_copy) {
        for (uint32_t v : {1000, 2000, 300, 400}) w.Ue(v);
        w.Bits(layer_copy % 2, 1);
    }
    w.Bits(0b00, 2);
    w.Bits(0, 1);
    w.Ue(0);
    for (int copy = 0; copy < 2; ++copy) {
        for (uint32_t v : {7, 8, 9, 10}) w.Ue(v);
        w.Bits(1, 1);
    }
    w.Bits(0b00, 2);
    w.Bits(1, 1);
    for (int copy = 0; copy < 2; ++copy) {
        for (uint32_t v : {5, 6, 7, 8}) w.Ue(v);
        w.Bits(0, 1);
    }
    w.Bits(shape.min_spatial_segmentation > 0, 1);
    if (shape.min_spatial_segmentation > 0) {
        w.Bits(0b101, 3);
        w.Ue(shape.min_spatial_segmentation);
        for (uint32_t v : {2, 1, 15, 15}) w.Ue(v);
    }
    w.Bits(0, 1);            // sps_extension_present_flag
    return w.Nal({0x42, 0x01});
}

Bytes HevcPps(bool tiles, bool wavefronts)
{
    BitWriter w;
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 7);
    w.Ue(0);
    w.Ue(0);
    w.Se(-4);                // init_qp_minus26
    w.Bits(0, 2);
    w.Bits(1, 1);            // cu_qp_delta_enabled_flag
    w.Ue(1);
    w.Se(2);
    w.Se(-2);
    w.Bits(0, 4);
    w.Bits(tiles, 1);
    w.Bits(wavefronts, 1);
    if (tiles) {             // uniform 2x1 tiles
        w.Ue(1);
        w.Ue(0);
        w.Bits(0b11, 2);
    }
    w.Bits(0, 4);            // the rest of a plain PPS
    w.Ue(0);
    w.Bits(0, 2);
    return w.Nal({0x44, 0x01});
}

struct HandMade {
    const char* name;
    std::vector<SpsShape> sps;
    bool tiles;
    bool wavefronts;
    const char* segmentation_and_parallelism;  // the record's bytes 13 to 15
    bool pps_first = false;                    // the arrays follow the order of first appearance
};

void PrintTo(const HandMade& made, std::ostream* out)
{
    *out << made.name;
}

const HandMade kHandMade[] = {
    {"Wavefronts", {{0, 93, 0x60000000, 150, true}}, false, true, "f096ff"},
    {"Tiles", {{0, 93, 0x60000000, 4095, false}}, true, false, "fffffe"},
    {"TilesAndWavefronts", {{0, 93, 0x60000000, 1, true}}, true, true, "f001fc"},
    {"SlicesWithoutRestrictions", {{0, 93, 0x60000000, 0, false}}, false, false, "f000fc"},
    // Two SPS: a rise in tier takes the new (here lower) level, else the
    // higher level stays; the flags both set, the smaller segmentation and
    // the last nesting flag are kept.
    {"TwoSpsMerged", {{0, 120, 0x60000000, 300, true}, {1, 60, 0x40000001, 200, false}}, true, false, "f0c8fe"},
    {"PpsBeforeVps", {{0, 93, 0x60000000, 150, true}}, false, true, "f096ff", true},
};

class HevcHandMade : public testing::TestWithParam<HandMade> {};

TEST_P(HevcHandMade, RecordIsFfmpegsBytes)
{
    const Bytes pps = HevcPps(GetParam().tiles, GetParam().wavefronts);
    Bytes annexb = GetParam().pps_first ? pps : Bytes();
    const Bytes vps = FromHex(kVps);
    annexb.insert(annexb.end(), vps.begin(), vps.end());
    for (const SpsShape& shape : GetParam().sps) {
        const Bytes sps = HevcSps(shape);
        annexb.insert(annexb.end(), sps.begin(), sps.end());
    }
    if (!GetParam().pps_first) annexb.insert(annexb.end(), pps.begin(), pps.end());

    Bytes expected;
    std::string error;
    ASSERT_TRUE(FfmpegRecordFor(annexb, true, expected, error)) << error;
    Bytes record;
    ASSERT_EQ(Apply(HLS_BuildHevcConfiguration, annexb, record), AP4_SUCCESS);
    EXPECT_EQ(Hex(record), Hex(expected));
    // FFmpeg read the hand-made sets to their end: the bitstream restriction
    // and the PPS flags reached the record.
    EXPECT_EQ(Hex(expected).substr(26, 6), GetParam().segmentation_and_parallelism);
}

INSTANTIATE_TEST_SUITE_P(ParameterSets, HevcHandMade, testing::ValuesIn(kHandMade),
                         [](const testing::TestParamInfo<HandMade>& info) { return std::string(info.param.name); });

// --- The converter on edge inputs ------------------------------------------
//
// The expected bytes are what FFmpeg 5.1's MP4 muxer writes for each input.

struct EdgeCase {
    const char* name;
    const char* input;
    const char* expected;
};

const EdgeCase kEdgeCases[] = {
    {"FourByteStartCode", "00000001 6588", "00000002 6588"},
    {"ThreeAndFourByteStartCodes", "000001 6588 00000001 41aa", "00000002 6588 00000002 41aa"},
    {"ZerosBeforeAFourByteStartCodeStayInTheNal", "000001 6588 0000000001 41aa", "00000003 658800 00000002 41aa"},
    {"TrailingZerosAreKept", "000001 6588aa 0000", "00000005 6588aa0000"},
    {"LeadingGarbageIsDropped", "ffee 000001 65aa", "00000002 65aa"},
    {"StartCodesInARowGiveAnEmptyNal", "000001 000001 65aa", "00000000 00000002 65aa"},
    {"AStartCodeEndingTheInputIsData", "000001 65aa 000001", "00000005 65aa000001"},
    {"NoStartCode", "6588aa", ""},
    {"OnlyAStartCode", "00000001", ""},
    {"Empty", "", ""},
};

TEST(AnnexBToLengthPrefixed, EdgeInputsGiveFfmpegsBytes)
{
    for (const EdgeCase& edge : kEdgeCases) {
        const Bytes input = FromHex(edge.input);
        AP4_DataBuffer out(reinterpret_cast<const AP4_UI08*>("stale"), 5);  // replaced, not appended to
        EXPECT_EQ(HLS_AnnexBToLengthPrefixed(input.data(), static_cast<AP4_Size>(input.size()), out), AP4_SUCCESS)
            << edge.name;
        EXPECT_EQ(Hex(ToBytes(out)), Hex(FromHex(edge.expected))) << edge.name;
    }
    EXPECT_TRUE(HLS_IsAnnexB(FromHex("00000001 65").data(), 5));
    EXPECT_TRUE(HLS_IsAnnexB(FromHex("000001 65").data(), 4));
    EXPECT_FALSE(HLS_IsAnnexB(FromHex("00000002 65").data(), 5));
    EXPECT_FALSE(HLS_IsAnnexB(nullptr, 0));
}

// --- Corrupt parameter sets ---------------------------------------------------

// x265's SPS and PPS for 64x48 main (see kVps).
const char kSps[] =
    "42010101600000030090000003000003001ea02083165959ae4caf016808000003000800000300c840";
const char kPps[] = "4401c173d089";
const char kAvcSps[] = "6742c00ad9047b011000000300100000030320f1226480";
const char kAvcPps[] = "68cb83cb20";

std::string Nal(const std::string& hex)
{
    return "00000001" + hex;
}

struct CorruptCase {
    const char* name;
    bool hevc;
    std::string input;
};

TEST(ConfigurationRecords, CorruptParameterSetsFailCleanly)
{
    const std::string vps = std::string(kVps).substr(8);
    const std::string sps = kSps;
    // An SPS whose six sub-layers claim profile and level data it does not hold.
    const std::string lying_sps = "420d01600000009000000000001effff";
    const CorruptCase cases[] = {
        {"AvcEmpty", false, ""},
        {"AvcNoPps", false, Nal(kAvcSps)},
        {"AvcNoSps", false, Nal(kAvcPps)},
        {"AvcSpsShorterThanItsFixedBytes", false, Nal("6742c0") + Nal(kAvcPps)},
        {"AvcHighSpsCutBeforeTheBitDepths", false, Nal("6764000a") + Nal(kAvcPps)},
        {"HevcEmpty", true, ""},
        {"HevcNoVps", true, Nal(sps) + Nal(kPps)},
        {"HevcNoPps", true, Nal(vps) + Nal(sps)},
        {"HevcSpsOnlyItsHeader", true, Nal(vps) + Nal("4201") + Nal(kPps)},
        {"HevcSpsWithLyingSubLayers", true, Nal(vps) + Nal(lying_sps) + Nal(kPps)},
        {"HevcPpsOnlyItsHeader", true, Nal(vps) + Nal(sps) + Nal("4401")},
        {"HevcVpsCutInItsProfile", true, Nal(vps.substr(0, 16)) + Nal(sps) + Nal(kPps)},
    };
    for (const CorruptCase& c : cases) {
        Bytes record;
        EXPECT_EQ(Apply(c.hevc ? HLS_BuildHevcConfiguration : HLS_BuildAvcConfiguration, FromHex(c.input), record),
                  AP4_ERROR_INVALID_FORMAT)
            << c.name;
    }
    // Every cut of the SPS short of its last byte loses a field the record needs.
    for (size_t bytes = 2; bytes + 1 < sps.size() / 2; ++bytes) {
        Bytes record;
        EXPECT_EQ(Apply(HLS_BuildHevcConfiguration, FromHex(Nal(vps) + Nal(sps.substr(0, 2 * bytes)) + Nal(kPps)),
                      record),
                  AP4_ERROR_INVALID_FORMAT)
            << "SPS cut to " << bytes << " bytes";
    }
    Bytes record;
    EXPECT_EQ(Apply(HLS_BuildHevcConfiguration, FromHex(Nal(vps) + Nal(sps) + Nal(kPps)), record), AP4_SUCCESS);
}

}  // namespace
