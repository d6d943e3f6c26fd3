// Transport streams made by ffmpeg for the tests of the HLS writer, cut into
// HLS-like segments and grouped into batches the way the segment pipeline
// hands them to the writer, with the reference MP4 that `ffmpeg -c copy`
// makes of the same bytes; a memory byte stream to feed a batch; and
// ffprobe's view of a file.
//
// Each source is made the first time a test asks for it and kept in the
// build folder (its folder name carries a hash of the recipe).
#ifndef SUTURA_TESTS_TOOLS_TS_FIXTURES_H
#define SUTURA_TESTS_TOOLS_TS_FIXTURES_H

#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "sutura/Sutura.h"
#include "tests/tools/MemoryWeftStream.h"

namespace testtools {

enum class TsSource {
    H264Aac,       // H.264 with B-frames + AAC, about 12 MiB: three batches
    HevcAac,       // HEVC with B-frames + AAC
    VideoOnly,     // H.264 alone
    AudioOnly,     // AAC alone
    AudioDelayed,  // H.264 + AAC, the audio starting 200 ms after the video
    Restart,       // two clips (12 s and 4 s) whose time stamps both start at
                   // the muxer's usual start, one after the other
    RateChange,    // as Restart, the second clip's audio at 48 kHz, not 44.1
    ParameterChange,  // as Restart, the second clip encoded with other
                      // settings (other SPS and PPS)
};

struct TsSourceInfo {
    TsSource source;
    const char* name;  // usable as a test name
};

const std::vector<TsSourceInfo>& AllTsSources();
const char* TsSourceName(TsSource source);

inline void PrintTo(TsSource source, std::ostream* out) { *out << TsSourceName(source); }

// The pipeline hands a batch to the writer once it holds this many bytes.
const uint64_t kBatchThreshold = 0x500000;

struct ByteRange {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Whole segments appended until a batch holds at least `threshold` bytes;
// the rest is the last batch. Empty segments are skipped.
std::vector<ByteRange> GroupIntoBatches(const std::vector<uint64_t>& segment_sizes,
                                        uint64_t threshold = kBatchThreshold);

struct TsFixture {
    std::filesystem::path whole;      // the segments, one after the other
    std::filesystem::path reference;  // ffmpeg -i whole -c copy reference.mp4
    std::vector<uint64_t> segment_sizes;
    std::vector<ByteRange> segments;  // ranges of `whole`, one per segment
    std::vector<ByteRange> batches;   // ranges of `whole`
};

// The source's files, making them if needed; false (with `error` set) when
// they could not be made.
bool GetTsFixture(TsSource source, TsFixture& fixture, std::string& error);

// ---------------------------------------------------------------- ffprobe

const int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();

struct ProbePacket {
    int64_t pts = kNoTimestamp;
    int64_t dts = kNoTimestamp;
    int64_t duration = 0;  // in the stream's time base
    uint64_t size = 0;
    bool key = false;
    std::string md5;  // of the packet data
};

struct ProbeStream {
    int index = -1;
    std::string codec_type;  // "video", "audio", ...
    std::string codec_name;  // "h264", "hevc", "aac", ...
    std::string codec_tag;   // "avc1", "hev1", "mp4a", "encv", ...
    int64_t time_base_num = 0;
    int64_t time_base_den = 0;
    double start_time = 0;  // seconds; valid when has_start_time
    bool has_start_time = false;
    double duration = 0;  // seconds; valid when has_duration
    bool has_duration = false;
    int sample_rate = 0;
    std::string extradata_md5;
    std::vector<ProbePacket> packets;  // in demux order

    double Seconds(int64_t ticks) const;
    // The longest packet duration, in seconds: "one frame".
    double LongestPacket() const;
};

struct ProbeResult {
    std::vector<ProbeStream> streams;
    // The first stream of the type, or null.
    const ProbeStream* Find(const std::string& codec_type) const;
};

// ffprobe's streams and packets (with data md5s) of a file.
bool ProbeFile(const std::filesystem::path& file, ProbeResult& result, std::string& error);

}  // namespace testtools

#endif
