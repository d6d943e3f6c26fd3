/*
 * Makes MPEG-TS test streams with ffmpeg, keeps them on disk and turns ffprobe's JSON into
 * structs. GetTsFixture derives a folder name from a source's recipe and, if that folder exists,
 * only loads it. Otherwise Make encodes the clips, cuts them, joins the segments, checks the
 * result and makes the reference in a temporary folder, which is then renamed into place. Make and
 * Load share nothing but the folder's whole.ts, segments.txt and reference.mp4, so names and
 * format must change in both. ProbeFile also serves CheckSource, which runs before a new folder is
 * renamed.
 */
#include "tests/tools/TsFixtures.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/Hex.h"

namespace testtools {

namespace {

// The command fragments are joined by plain concatenation, so each must end with a space.
const char kFfmpeg[] = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
// The lavfi inputs have no end of their own; the -t in each recipe is what stops the encoder.
const char kSmallVideo[] = "-f lavfi -i testsrc2=size=160x120:rate=25 ";
// Noise keeps the bit rate up, so a short clip reaches the size of three
// batches quickly.
const char kNoisyVideo[] = "-f lavfi -i testsrc2=size=320x240:rate=25,noise=alls=60:allf=t ";
const char kAudio[] = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
// The AAC encoder's first frame starts 1024 samples (its priming) before
// the audio input; moving the input by that much more than 200 ms makes
// the first audio packet start exactly 200 ms after the first picture.
const char kAudioDelayed[] = "-itsoffset 0.2232200 -f lavfi -i sine=frequency=440:sample_rate=44100 ";
// At 25 pictures per second, -g 50 gives a key frame at least every 2 s, which lets kSegment cut
// at its 2 s target without encoding again.
const char kH264[] = "-c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p ";
// x265 keeps a log of its own that -loglevel does not silence, hence log-level=error. keyint=50
// gives the same 2 s key frame limit as -g 50 does for H.264.
const char kHevc[] =
    "-c:v libx265 -preset veryfast -x265-params log-level=error:keyint=50:bframes=2 -pix_fmt yuv420p ";
const char kAac[] = "-c:a aac ";
// Cut at key frames into segments of about 2 s by ffmpeg's HLS muxer, time
// stamps kept; one muxer writes them all, so the continuity counters run on
// from segment to segment and each segment opens with PAT and PMT.
const char kSegment[] = "-map 0 -c copy -f hls -hls_time 2 -hls_list_size 0 -hls_segment_type mpegts ";

struct Recipe {
    // The ffmpeg arguments of each clip, between the command and "-f mpegts
    // OUT"; the clips' segments follow each other in the stream.
    std::vector<std::string> clips;
};

// The returned text is both the ffmpeg arguments and part of the cache key, so editing an option
// here leads to a new folder. With two clips, each is encoded by its own ffmpeg run, which is why
// the time stamps start over at the second.
Recipe RecipeOf(TsSource source)
{
    switch (source) {
        case TsSource::H264Aac:
            // 22 s at 4500 kbit/s is about 12.4 MB of video in some 11 segments of about 1.1 MB.
            // Five of them pass the 5 MiB threshold, so the batches hold about five, five and the
            // rest. A shorter clip or lower rate could lose the third batch.
            return {{std::string(kNoisyVideo) + kAudio + "-t 22 " + kH264 +
                     "-b:v 4500k -maxrate 4500k -bufsize 4500k " + kAac}};
        case TsSource::HevcAac:
            return {{std::string(kSmallVideo) + kAudio + "-t 4 " + kHevc + kAac}};
        case TsSource::VideoOnly:
            return {{std::string(kSmallVideo) + "-t 4 " + kH264}};
        case TsSource::AudioOnly:
            return {{std::string(kAudio) + "-t 4 " + kAac}};
        // -itsoffset acts only on the input after it, so the picture keeps its time and the sound
        // alone moves.
        case TsSource::AudioDelayed:
            return {{std::string(kSmallVideo) + kAudioDelayed + "-t 4 " + kH264 + kAac}};
        case TsSource::Restart:
            // The first clip is longer than the 10 s that make a jump back a
            // discontinuity.
            return {{std::string(kSmallVideo) + kAudio + "-t 12 " + kH264 + kAac,
                     std::string("-f lavfi -i testsrc=size=160x120:rate=25 ") + kAudio + "-t 4 " + kH264 + kAac}};
        // No -ar is given, so the AAC encoder takes over the 48000 Hz of the second clip's input.
        case TsSource::RateChange:
            return {{std::string(kSmallVideo) + kAudio + "-t 12 " + kH264 + kAac,
                     std::string("-f lavfi -i testsrc=size=160x120:rate=25 ") +
                         "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 " + kH264 + kAac}};
        // kH264 is not reused for the second clip because baseline has no B-frames and so cannot
        // go with -bf 2.
        case TsSource::ParameterChange:
            return {{std::string(kSmallVideo) + kAudio + "-t 12 " + kH264 + kAac,
                     std::string(kSmallVideo) + kAudio + "-t 4 -c:v libx264 -preset veryfast -profile:v baseline " +
                         "-g 50 -pix_fmt yuv420p " + kAac}};
    }
    // Reached only with a value outside the enum. The empty recipe then makes Make fail with "no
    // segments".
    return {};
}

std::filesystem::path TsFixtureDir() { return std::filesystem::path(SUTURA_FIXTURE_DIR) / "ts"; }

// The source's own properties, checked once when it is made.
bool CheckSource(TsSource source, const std::filesystem::path& whole, std::string& error)
{
    // For the other sources no property is checked here, so true says nothing about their content.
    if (source != TsSource::AudioDelayed && source != TsSource::Restart) return true;
    ProbeResult probe;
    if (!ProbeFile(whole, probe, error)) return false;
    const ProbeStream* video = probe.Find("video");
    const ProbeStream* audio = probe.Find("audio");
    if (video == nullptr || audio == nullptr || !video->has_start_time || !audio->has_start_time) {
        error = "source without both streams' start times";
        return false;
    }
    if (source == TsSource::AudioDelayed) {
        // Only the difference counts, since the muxer's own start offset is in both times.
        const double offset = audio->start_time - video->start_time;
        // 0.5 ms is 45 ticks of the 90 kHz clock, enough for rounding, while an offset wrong by
        // one AAC frame (1024 / 44100, about 23 ms) fails.
        if (std::fabs(offset - 0.2) > 0.0005) {
            error = "the audio of the delayed source starts " + std::to_string(offset) + " s after the video";
            return false;
        }
        return true;
    }
    // Restart: both streams jump back by more than 10 s once.
    for (const ProbeStream* stream : {video, audio}) {
        // Counted on decoding times, because presentation times go back at B-frames even in an
        // unbroken stream. The 12 s clip followed by a restart gives one step back of about 12 s.
        int jumps = 0;
        for (size_t i = 1; i < stream->packets.size(); ++i) {
            const ProbePacket& before = stream->packets[i - 1];
            const ProbePacket& after = stream->packets[i];
            // kNoTimestamp is the smallest int64_t, so subtracting with it could overflow; pairs
            // with a missing time are left out.
            if (before.dts != kNoTimestamp && after.dts != kNoTimestamp &&
                stream->Seconds(before.dts - after.dts) > 10.0)
                ++jumps;
        }
        if (jumps != 1) {
            error = "the restarting source's " + stream->codec_type + " jumps back " + std::to_string(jumps) +
                    " times by more than 10 s";
            return false;
        }
    }
    return true;
}

// Fills `dir` with the three files Load reads and removes the intermediate ones. On failure it
// returns with whatever is already written, and the caller deletes the folder.
bool Make(TsSource source, const std::filesystem::path& dir, std::string& error)
{
    const Recipe recipe = RecipeOf(source);
    std::vector<std::filesystem::path> segments;
    for (size_t c = 0; c < recipe.clips.size(); ++c) {
        // The clip number keeps file names apart in the shared folder: c0_0000.ts and c1_0000.ts.
        const std::string tag = "c" + std::to_string(c);
        const std::filesystem::path clip = dir / (tag + ".ts");
        if (!RunOrExplain(std::string(kFfmpeg) + recipe.clips[c] + "-f mpegts " + Quote(clip.string()),
                 std::string("ffmpeg for ") + TsSourceName(source), error))
            return false;
        const std::filesystem::path list = dir / (tag + ".m3u8");
        if (!RunOrExplain(std::string(kFfmpeg) + "-i " + Quote(clip.string()) + " " + kSegment + "-hls_segment_filename " +
                     Quote((dir / (tag + "_%04d.ts")).string()) + " " + Quote(list.string()),
                 std::string("segmenting ") + TsSourceName(source), error))
            return false;
        // The playlist's lines that are not tags name the segments in order.
        std::ifstream names(list);
        std::string name;
        while (std::getline(names, name)) {
            if (!name.empty() && name[0] != '#') segments.push_back(dir / name);
        }
        std::filesystem::remove(clip);
        std::filesystem::remove(list);
    }
    // A playlist that cannot be opened simply yields no lines, so that case ends here too.
    if (segments.empty()) {
        error = std::string("no segments for ") + TsSourceName(source);
        return false;
    }
    std::ofstream whole(dir / "whole.ts", std::ios::binary | std::ios::trunc);
    std::ofstream sizes(dir / "segments.txt", std::ios::trunc);
    for (const std::filesystem::path& segment : segments) {
        const std::vector<uint8_t> bytes = ReadFileBytes(segment);
        whole.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // One size per line in stream order; Load derives the offsets by adding them up.
        sizes << bytes.size() << "\n";
        std::filesystem::remove(segment);
    }
    // Closing flushes, so a late write error shows in the stream state tested below, and ffprobe
    // and ffmpeg then read a complete file.
    whole.close();
    sizes.close();
    if (!whole || !sizes) {
        error = "cannot write " + dir.string();
        return false;
    }
    // Checked before the reference is made, so a source without its property is never renamed into
    // the cache.
    if (!CheckSource(source, dir / "whole.ts", error)) return false;
    // The joined file is read as a single input, so the reference shows how ffmpeg itself treats
    // the jumps in time.
    return RunOrExplain(std::string(kFfmpeg) + "-i " + Quote((dir / "whole.ts").string()) + " -c copy " +
                   Quote((dir / "reference.mp4").string()),
               std::string("the reference of ") + TsSourceName(source), error);
}

// Use `fixture` only after true: on failure the paths and sizes are already overwritten while
// `batches` still has its former value.
bool Load(const std::filesystem::path& dir, TsFixture& fixture, std::string& error)
{
    fixture.whole = dir / "whole.ts";
    fixture.reference = dir / "reference.mp4";
    fixture.segment_sizes.clear();
    fixture.segments.clear();
    std::ifstream sizes(dir / "segments.txt");
    uint64_t size = 0;
    uint64_t total = 0;
    // Sizes 100 and 250 give the ranges {0, 100} and {100, 250} and a total of 350, which must
    // equal the size of whole.ts.
    while (sizes >> size) {
        fixture.segment_sizes.push_back(size);
        fixture.segments.push_back({total, size});
        total += size;
    }
    std::error_code failed;
    const uint64_t whole_size = std::filesystem::file_size(fixture.whole, failed);
    if (failed || whole_size != total || fixture.segment_sizes.empty() ||
        !std::filesystem::exists(fixture.reference)) {
        error = "incomplete fixture " + dir.string();
        return false;
    }
    // Batches are computed at each load, not stored, so a new threshold needs no new files.
    fixture.batches = GroupIntoBatches(fixture.segment_sizes);
    return true;
}

// Takes a JSON number or a string holding one, as ffprobe writes times as strings. `ok` tells a
// real 0 from a failure.
double ParseDouble(const nlohmann::json& value, bool& ok)
{
    ok = false;
    if (value.is_number()) {
        ok = true;
        return value.get<double>();
    }
    if (!value.is_string()) return 0;
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be used up: "1.5" passes, "N/A" and "1.5x" do not.
    ok = end != text.c_str() && *end == '\0';
    return ok ? parsed : 0;
}

// Gives `fallback` for a missing key, another type or text with anything after the number, so
// callers choose a value that cannot be mistaken for data.
int64_t ParseInt(const nlohmann::json& object, const char* key, int64_t fallback)
{
    if (!object.contains(key)) return fallback;
    const nlohmann::json& value = object[key];
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        const long long parsed = std::strtoll(text.c_str(), &end, 10);
        if (end != text.c_str() && *end == '\0') return parsed;
    }
    return fallback;
}

std::string ParseString(const nlohmann::json& object, const char* key)
{
    // The key must be tested first, because operator[] on a const object requires it to exist.
    if (!object.contains(key) || !object[key].is_string()) return std::string();
    return object[key].get<std::string>();
}

}  // namespace

// Each enum value needs an entry: TsSourceName looks names up here, and they become part of the
// cache folder's name.
const std::vector<TsSourceInfo>& AllTsSources()
{
    static const std::vector<TsSourceInfo> sources = {
        {TsSource::H264Aac, "H264Aac"},       {TsSource::HevcAac, "HevcAac"},
        {TsSource::VideoOnly, "VideoOnly"},   {TsSource::AudioOnly, "AudioOnly"},
        {TsSource::AudioDelayed, "AudioDelayed"}, {TsSource::Restart, "Restart"},
        {TsSource::RateChange, "RateChange"}, {TsSource::ParameterChange, "ParameterChange"},
    };
    return sources;
}

const char* TsSourceName(TsSource source)
{
    for (const TsSourceInfo& info : AllTsSources()) {
        if (info.source == source) return info.name;
    }
    return "unknown";
}

// With a threshold of 5, sizes 3, 3, 0 and 4 give {0, 6} and {6, 4}: a batch closes with the
// segment that reaches the threshold and is never split inside one.
std::vector<ByteRange> GroupIntoBatches(const std::vector<uint64_t>& segment_sizes, uint64_t threshold)
{
    std::vector<ByteRange> batches;
    ByteRange current;
    for (uint64_t size : segment_sizes) {
        if (size == 0) continue;
        current.size += size;
        if (current.size >= threshold) {
            batches.push_back(current);
            // Starting where the last batch ended keeps the ranges free of gaps and overlaps.
            current = ByteRange{current.offset + current.size, 0};
        }
    }
    if (current.size > 0) batches.push_back(current);
    return batches;
}

// Safe to change only with the order kept: build in a folder of its own, rename, then load. A
// folder under the final name is taken as finished.
bool GetTsFixture(TsSource source, TsFixture& fixture, std::string& error)
{
    // Holds back other threads of this process only; other processes are dealt with by the random
    // folder name and the rename.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    // Covers the segmenting options and the clips. Changes to kFfmpeg, CheckSource or the
    // reference command leave the key as it is, so existing folders stay in use until deleted.
    std::string key = std::string(kSegment) + "|";
    for (const std::string& clip : RecipeOf(source).clips) key += clip + "|";
    const std::filesystem::path target =
        TsFixtureDir() / (std::string(TsSourceName(source)) + "-" + RecipeTag(key));
    if (std::filesystem::exists(target)) return Load(target, fixture, error);

    std::error_code failed;
    std::filesystem::create_directories(TsFixtureDir(), failed);
    if (failed) {
        error = "cannot create " + TsFixtureDir().string() + ": " + failed.message();
        return false;
    }
    std::random_device random;
    // Placed beside the target, so the rename stays within one file system.
    const std::filesystem::path part = target.string() + ".part" + std::to_string(random());
    std::filesystem::create_directory(part, failed);
    if (failed) {
        error = "cannot create " + part.string() + ": " + failed.message();
        return false;
    }
    const bool made = Make(source, part, error);
    if (made) {
        // Published whole: another test process may have made it meanwhile,
        // and then its copy stays.
        std::filesystem::rename(part, target, failed);
    }
    // After a successful rename there is nothing left to remove. A rename error is not reported
    // here; if no other process left a target, Load fails on the missing files.
    std::filesystem::remove_all(part, failed);
    if (!made) return false;
    return Load(target, fixture, error);
}

// ---------------------------------------------------------------- MemoryWeftStream

// ---------------------------------------------------------------- ffprobe

double ProbeStream::Seconds(int64_t ticks) const
{
    // A stream without a usable time base has a denominator of 0 and gives 0 s. With 1/90000, 3600
    // ticks are 0.04 s.
    if (time_base_den == 0) return 0;
    return static_cast<double>(ticks) * static_cast<double>(time_base_num) / static_cast<double>(time_base_den);
}

// 0 when there are no packets or none has a duration.
double ProbeStream::LongestPacket() const
{
    int64_t longest = 0;
    for (const ProbePacket& packet : packets) longest = std::max(longest, packet.duration);
    return Seconds(longest);
}

// The pointer leads into `streams` and is void once that vector changes, for example when the same
// result is probed again.
const ProbeStream* ProbeResult::Find(const std::string& codec_type) const
{
    for (const ProbeStream& stream : streams) {
        if (stream.codec_type == codec_type) return &stream;
    }
    return nullptr;
}

// Streams are read before packets, since each packet is filed under a stream already known. After
// false, `result` may be partly filled.
bool ProbeFile(const std::filesystem::path& file, ProbeResult& result, std::string& error)
{
    result.streams.clear();
    const CommandResult probed =
        RunCommand("ffprobe -v error -show_packets -show_data_hash md5 -show_streams -of json " + Quote(file.string()));
    if (probed.status != 0) {
        error = "ffprobe failed on " + file.string();
        return false;
    }
    // The last argument turns exceptions off; bad text comes back as a discarded value.
    const nlohmann::json parsed = nlohmann::json::parse(probed.output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = "ffprobe's answer for " + file.string() + " is not JSON";
        return false;
    }
    if (parsed.contains("streams") && parsed["streams"].is_array()) {
        for (const nlohmann::json& s : parsed["streams"]) {
            ProbeStream stream;
            stream.index = static_cast<int>(ParseInt(s, "index", -1));
            stream.codec_type = ParseString(s, "codec_type");
            stream.codec_name = ParseString(s, "codec_name");
            stream.codec_tag = ParseString(s, "codec_tag_string");
            stream.extradata_md5 = ParseString(s, "extradata_hash");
            stream.sample_rate = static_cast<int>(ParseInt(s, "sample_rate", 0));
            const std::string time_base = ParseString(s, "time_base");
            const size_t slash = time_base.find('/');
            // "1/90000" becomes 1 and 90000. Without a slash both stay 0, which Seconds handles.
            if (slash != std::string::npos) {
                stream.time_base_num = std::strtoll(time_base.substr(0, slash).c_str(), nullptr, 10);
                stream.time_base_den = std::strtoll(time_base.substr(slash + 1).c_str(), nullptr, 10);
            }
            if (s.contains("start_time")) stream.start_time = ParseDouble(s["start_time"], stream.has_start_time);
            if (s.contains("duration")) stream.duration = ParseDouble(s["duration"], stream.has_duration);
            result.streams.push_back(stream);
        }
    }
    if (parsed.contains("packets") && parsed["packets"].is_array()) {
        for (const nlohmann::json& p : parsed["packets"]) {
            const int64_t index = ParseInt(p, "stream_index", -1);
            auto stream = std::find_if(result.streams.begin(), result.streams.end(),
                                       [index](const ProbeStream& s) { return s.index == index; });
            // Skipping such a packet would leave a list that looks complete but is not, so the
            // probe fails.
            if (stream == result.streams.end()) {
                error = "ffprobe names a packet of an unknown stream " + std::to_string(index);
                return false;
            }
            ProbePacket packet;
            // A missing time must not become 0, which is a valid time stamp.
            packet.pts = ParseInt(p, "pts", kNoTimestamp);
            packet.dts = ParseInt(p, "dts", kNoTimestamp);
            packet.duration = ParseInt(p, "duration", 0);
            packet.size = static_cast<uint64_t>(ParseInt(p, "size", 0));
            packet.key = ParseString(p, "flags").find('K') != std::string::npos;
            packet.md5 = ParseString(p, "data_hash");
            stream->packets.push_back(packet);
        }
    }
    return true;
}

}  // namespace testtools
