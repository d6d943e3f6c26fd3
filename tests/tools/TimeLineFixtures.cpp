/*
 * Makes short HLS transport stream programmes whose clocks restart, jump, overlap or wrap,
 * together with a joined file and an MP4 reference of each. A recipe of clips becomes ffmpeg
 * commands, and those commands also form the key that names the finished folder. When that folder
 * is missing, the segments are made in a private folder, altered or checked where the case needs
 * it, listed in case.txt and then renamed into place. Loading reads only case.txt and the paths
 * beside it, so what the maker writes there and what the loader parses must change together.
 */
#include "tests/tools/TimeLineFixtures.h"

#include <algorithm>
#include <cstdio>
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

// One past the largest 33-bit stamp. At 90000 ticks a second the clock comes back to zero after
// about 95443.7 s.
const int64_t kWrap = int64_t{1} << 33;
// The 33-bit clock's wrap, in seconds.
const double kWrapSeconds = static_cast<double>(kWrap) / 90000.0;
// ffmpeg's transport stream muxer shows a clip's first picture this long
// after the output's time stamp offset.
const double kMuxStart = 1.4;
const size_t kPacket = 188;

// RecipeOf fills this by position, so a new or moved field means changing every brace list there.
struct Clip {
    const char* video;    // the lavfi picture source
    double seconds;       // how long the clip is
    double audioSeconds;  // how long its audio is (ending before its video, as a segmenter cuts it)
    double audioDelay;    // how much later than the video its audio starts
    // Seconds. ClipCommand takes kMuxStart off before handing it to ffmpeg.
    double firstPts;      // when its first picture shows, in the stream's clock
    bool bframes;
    bool tagBefore;  // a discontinuity tag before its first segment
};

struct Recipe {
    std::vector<Clip> clips;
    // The second segment repeats the first one's last two pictures.
    bool overlap = false;
};

// Stamps are chosen against the first clip, which shows from 10 s to 14 s: a second clip at 8 goes
// back 6 s, one at 114 jumps 100 s ahead, one at 11 goes back 3 s, and earlyAudio at 14 carries
// straight on.
Recipe RecipeOf(TimeLineCase which)
{
    // The second clip's audio starts 0.1 s after its video: the video's end
    // places it. Where the second clip's audio starts first (the encoder's
    // priming, 23 ms) and the first clip's audio ends late, the audio's end
    // places it.
    const Clip first = {"testsrc2", 4, 3.95, 0, 10, true, false};
    auto second = [](double firstPts, bool tag) { return Clip{"testsrc", 4, 3.95, 0.1, firstPts, true, tag}; };
    const Clip longAudio = {"testsrc2", 4, 3.99, 0, 10, true, false};
    const Clip earlyAudio = {"testsrc", 4, 3.95, 0, 14, true, true};
    const Clip whole = {"testsrc2", 6, 6, 0, 10, true, false};
    // wrapAfter is how far into the clip the clock reaches zero. With 3.98, the picture at 3.96 s
    // is stamped 1800 ticks before the wrap and the one at 4 s 1800 ticks after it.
    auto wrapping = [](double wrapAfter, bool bframes) {
        return Clip{"testsrc2", 6, 6, 0, kWrapSeconds - wrapAfter, bframes, false};
    };
    switch (which) {
        case TimeLineCase::RestartEarlierAtTag: return {{first, second(8, true)}};
        case TimeLineCase::RestartSameAtTag: return {{longAudio, earlyAudio}};
        case TimeLineCase::ForwardJumpAtTag: return {{first, second(114, true)}};
        case TimeLineCase::BackWithoutTag: return {{first, second(11, false)}};
        case TimeLineCase::TwoFrameOverlap: return {{whole}, true};
        // Segments start every 2 s at a key frame: between the pictures at
        // 3.96 s and 4 s, in the middle of the second segment, and between
        // the decoding (3.92 s) and the presentation (4.0 s) of the third
        // segment's first picture.
        case TimeLineCase::WrapBetweenSegments: return {{wrapping(3.98, false)}};
        case TimeLineCase::WrapInsideSegment: return {{wrapping(3.01, true)}};
        case TimeLineCase::WrapAtSegmentStart: return {{wrapping(3.94, true)}};
    }
    // Reached only by a value outside the enumerators; the empty recipe then fails in Make for
    // having too few segments.
    return {};
}

// Six decimals, so 8.6 becomes 8.600000. The text goes into the folder's key as well as the
// command, so another format changes the key.
std::string Number(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", value);
    return text;
}

// Called with a real folder to run, and with an empty dir and tag to build the key, so any option
// changed here leads to a new fixture folder.
std::string ClipCommand(const Clip& clip, const std::filesystem::path& dir, const std::string& tag)
{
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    command += "-f lavfi -i " + std::string(clip.video) + "=size=160x120:rate=25 ";
    // ffmpeg applies -itsoffset to the input that follows it, so it has to stand between the
    // picture input and the sine input.
    if (clip.audioDelay > 0) command += "-itsoffset " + Number(clip.audioDelay) + " ";
    command += "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + Number(clip.audioSeconds) + " ";
    // Placed after both inputs, this limits the output; the picture source has no duration of its
    // own and would not end.
    command += "-t " + Number(clip.seconds) + " ";
    // 50 pictures at 25 fps put a key frame every 2 s, and scene cuts add none, so -hls_time 2 can
    // cut exactly there. The wrap cases count on these cut points.
    command += "-c:v libx264 -preset veryfast -g 50 -sc_threshold 0 -pix_fmt yuv420p ";
    command += clip.bframes ? "-bf 2 " : "-bf 0 ";
    // For a first picture at 10 s the offset is 8.6 s, to which the muxer adds its 1.4 s.
    command += "-c:a aac -output_ts_offset " + Number(clip.firstPts - kMuxStart) + " ";
    // List size 0 keeps every segment in the playlist, which Make reads to find them.
    command += "-f hls -hls_time 2 -hls_list_size 0 -hls_segment_type mpegts ";
    command += "-hls_segment_filename " + Quote((dir / (tag + "_%04d.ts")).string()) + " ";
    command += Quote((dir / (tag + ".m3u8")).string());
    return command;
}

// ---------------------------------------------------------------- transport stream packets

uint16_t Pid(const uint8_t* p) { return static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]); }
bool UnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }
// Packets without payload carry only an adaptation field and do not advance the continuity
// counter.
bool HasPayload(const uint8_t* p) { return (p[3] & 0x10) != 0; }

// The payload of a packet that starts a section, from its table id on.
const uint8_t* SectionStart(const uint8_t* p, size_t& size)
{
    // The header takes 4 bytes. An adaptation field's length byte does not count itself: with p[4]
    // = 7 the payload begins at 12.
    size_t at = 4;
    if (p[3] & 0x20) at += 1 + p[4];
    if (!HasPayload(p) || at >= kPacket) return nullptr;
    at += 1 + p[at];  // pointer field
    if (at >= kPacket) return nullptr;
    // Only the bytes within this packet; a section that runs on into the next one is not joined.
    size = kPacket - at;
    return p + at;
}

// The PID of the first H.264 stream named by the program map.
bool VideoPid(const std::vector<uint8_t>& ts, uint16_t& video, std::string& error)
{
    // No 13-bit PID equals 0xFFFF, so nothing passes for the program map until the program
    // association table has named its PID.
    uint16_t pmt = 0xFFFF;
    for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
        const uint8_t* p = ts.data() + at;
        size_t size = 0;
        const uint8_t* s = UnitStart(p) ? SectionStart(p, size) : nullptr;
        // Both branches read up to s[11].
        if (s == nullptr || size < 12) continue;
        if (Pid(p) == 0 && s[0] == 0x00) {
            pmt = static_cast<uint16_t>((s[10] & 0x1F) << 8 | s[11]);
        } else if (Pid(p) == pmt && s[0] == 0x02) {
            // The length counts from behind its own field and includes a 4-byte CRC, so the stream
            // entries end at 3 + length - 4. With length 23 and no program descriptors they fill
            // bytes 12 to 21, two entries of 5.
            const size_t length = static_cast<size_t>((s[1] & 0x0F) << 8 | s[2]);
            const size_t info = static_cast<size_t>((s[10] & 0x0F) << 8 | s[11]);
            for (size_t e = 12 + info; e + 5 <= std::min(size, 3 + length - 4); ) {
                if (s[e] == 0x1B) {
                    video = static_cast<uint16_t>((s[e + 1] & 0x1F) << 8 | s[e + 2]);
                    return true;
                }
                // Steps over the entry's 5 fixed bytes and its descriptors.
                e += 5 + static_cast<size_t>((s[e + 3] & 0x0F) << 8 | s[e + 4]);
            }
        }
    }
    error = "no H.264 stream in the program map";
    return false;
}

// Puts the last two pictures of `before` (its video packets from the start
// of the last PES but one) at the start of `after`, behind its tables, and
// numbers the video packets' continuity counters on from `before`'s.
bool RepeatLastTwoPictures(const std::vector<uint8_t>& before, std::vector<uint8_t>& after, std::string& error)
{
    // The PID is looked up in `before` alone and used for both segments, which holds because one
    // ffmpeg run wrote them.
    uint16_t video = 0;
    if (!VideoPid(before, video, error)) return false;
    // `packets` holds byte offsets into `before`; `starts` holds indices into `packets`, one for
    // each PES start. With starts 0, 40, 44 and 47 packets, the loop below copies packets 40 to
    // 46.
    std::vector<size_t> packets;
    std::vector<size_t> starts;
    for (size_t at = 0; at + kPacket <= before.size(); at += kPacket) {
        if (Pid(before.data() + at) != video) continue;
        if (UnitStart(before.data() + at)) starts.push_back(packets.size());
        packets.push_back(at);
    }
    if (starts.size() < 3) {
        error = "too few pictures to repeat";
        return false;
    }
    uint8_t counter = before[packets.back() + 3] & 0x0F;
    std::vector<uint8_t> repeated;
    // Packets lie in decoding order, so these are the last two pictures decoded. Audio and tables
    // between them are left out.
    for (size_t k = starts[starts.size() - 2]; k < packets.size(); ++k) {
        repeated.insert(repeated.end(), before.begin() + static_cast<std::ptrdiff_t>(packets[k]),
                        before.begin() + static_cast<std::ptrdiff_t>(packets[k] + kPacket));
    }
    // Behind the tables that open the segment.
    size_t insertAt = 0;
    while (insertAt + kPacket <= after.size()) {
        const uint16_t pid = Pid(after.data() + insertAt);
        if (pid == video || pid == 0x1FFF) break;
        size_t size = 0;
        const uint8_t* s = UnitStart(after.data() + insertAt) ? SectionStart(after.data() + insertAt, size) : nullptr;
        if (s == nullptr || (s[0] != 0x00 && s[0] != 0x02 && s[0] != 0x42)) break;
        insertAt += kPacket;
    }
    // insertAt is a multiple of kPacket and whole packets go in, so the 188-byte grid holds for
    // the loop below.
    after.insert(after.begin() + static_cast<std::ptrdiff_t>(insertAt), repeated.begin(), repeated.end());
    // Runs over the repeated and the original packets alike. The counter has 4 bits: after 14 come
    // 15, 0, 1. The upper half of the byte holds the payload and adaptation flags and must stay as
    // it is.
    for (size_t at = 0; at + kPacket <= after.size(); at += kPacket) {
        uint8_t* p = after.data() + at;
        if (Pid(p) != video || !HasPayload(p)) continue;
        counter = static_cast<uint8_t>((counter + 1) & 0x0F);
        p[3] = static_cast<uint8_t>((p[3] & 0xF0) | counter);
    }
    return true;
}

// ---------------------------------------------------------------- checking a source

struct RawStamps {
    // Both stamps are 90 kHz ticks in 0 .. kWrap - 1. As % keeps the sign in C++, RawVideoStamps
    // adds kWrap and reduces again, which turns -5 into kWrap - 5.
    int64_t dts;
    int64_t pts;
};

// The video packets' time stamps as the file holds them (33 bits, no
// correction of the wrap).
bool RawVideoStamps(const std::filesystem::path& file, std::vector<RawStamps>& stamps, std::string& error)
{
    // Standard error is not merged here, so that no message mixes with the lines parsed below.
    const CommandResult probed = RunCommand("ffprobe -v error -correct_ts_overflow 0 -select_streams v "
                                            "-show_entries packet=dts,pts -of csv=p=0 " +
                                            Quote(file.string()));
    if (probed.status != 0) {
        error = "ffprobe failed on " + file.string();
        return false;
    }
    std::istringstream lines(probed.output);
    std::string line;
    while (std::getline(lines, line)) {
        long long pts = 0;
        long long dts = 0;
        // ffprobe prints pts before dts whatever order -show_entries names them in. Lines without
        // two numbers are passed over.
        if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts) != 2) continue;
        // (FFmpeg may have moved either by the wrap.)
        stamps.push_back({((dts % kWrap) + kWrap) % kWrap, ((pts % kWrap) + kWrap) % kWrap});
    }
    return true;
}

// Means something only for the wrap cases, whose clips start a few seconds before the wrap: stamps
// before it lie near kWrap, those after it near 0. An ordinary clip starting at 10 s would count
// as wrapped throughout.
bool Wrapped(int64_t stamp) { return stamp < kWrap / 2; }

// The wrap is where the case says: checked on the segments' own bytes.
bool CheckWrap(TimeLineCase which, const std::vector<std::filesystem::path>& segments, std::string& error)
{
    if (which != TimeLineCase::WrapBetweenSegments && which != TimeLineCase::WrapInsideSegment &&
        which != TimeLineCase::WrapAtSegmentStart) {
        return true;
    }
    if (segments.size() < 3) {
        error = "fewer than three segments";
        return false;
    }
    std::vector<RawStamps> second;
    std::vector<RawStamps> third;
    if (!RawVideoStamps(segments[1], second, error) || !RawVideoStamps(segments[2], third, error)) return false;
    // Decoded before the wrap and shown after it, which takes B-frames.
    auto straddles = [](const RawStamps& s) { return !Wrapped(s.dts) && Wrapped(s.pts); };
    bool ok = false;
    if (which == TimeLineCase::WrapBetweenSegments) {
        ok = std::none_of(second.begin(), second.end(), [](const RawStamps& s) { return Wrapped(s.dts) || Wrapped(s.pts); }) &&
             std::all_of(third.begin(), third.end(), [](const RawStamps& s) { return Wrapped(s.dts) && Wrapped(s.pts); });
    } else if (which == TimeLineCase::WrapInsideSegment) {
        // Besides a straddling picture, some decoding stamp must have wrapped too, so that both
        // clocks cross inside this segment.
        ok = std::any_of(second.begin(), second.end(), straddles) &&
             std::any_of(second.begin(), second.end(), [](const RawStamps& s) { return Wrapped(s.dts); });
    } else {
        // The third segment's first packet decodes at 3.92 s, 1800 ticks before a wrap at 3.94 s,
        // and shows at 4 s, 5400 ticks after it.
        ok = std::none_of(second.begin(), second.end(), [](const RawStamps& s) { return Wrapped(s.dts); }) &&
             !third.empty() && straddles(third.front());
    }
    if (!ok) error = std::string("the clock does not wrap as ") + TimeLineCaseName(which) + " says";
    return ok;
}

// Returns 0 both when ffprobe fails and when there is no video; Make gives up on either.
size_t VideoPacketCount(const std::filesystem::path& file, std::string& error)
{
    std::vector<RawStamps> stamps;
    return RawVideoStamps(file, stamps, error) ? stamps.size() : 0;
}

// ---------------------------------------------------------------- making and loading

bool Make(TimeLineCase which, const std::filesystem::path& dir, std::string& error)
{
    const Recipe recipe = RecipeOf(which);
    std::ofstream index(dir / "case.txt", std::ios::trunc);
    std::vector<std::filesystem::path> segments;
    for (size_t c = 0; c < recipe.clips.size(); ++c) {
        const Clip& clip = recipe.clips[c];
        const std::string tag = "c" + std::to_string(c);
        if (!RunOrExplain(ClipCommand(clip, dir, tag), std::string("ffmpeg for ") + TimeLineCaseName(which), error)) return false;
        // A section is the index of its clip's first segment, counted over all clips.
        index << "section " << segments.size() << "\n";
        std::ifstream list(dir / (tag + ".m3u8"));
        std::string line;
        std::string extinf;
        bool first = true;
        while (std::getline(list, line)) {
            if (line.rfind("#EXTINF:", 0) == 0) {
                // The text between the 8 characters of the tag and the comma, kept as written:
                // "#EXTINF:2.000000," gives 2.000000.
                extinf = line.substr(8, line.find(',') - 8);
            } else if (!line.empty() && line[0] != '#') {
                segments.push_back(dir / line);
                // Only the bare file name is stored, because the folder is renamed afterwards;
                // Load puts the final folder in front.
                index << "segment " << line << " " << extinf << " " << (first && clip.tagBefore ? 1 : 0) << "\n";
                first = false;
            }
        }
        std::filesystem::remove(dir / (tag + ".m3u8"));
    }
    if (segments.size() < 2) {
        error = std::string("too few segments for ") + TimeLineCaseName(which);
        return false;
    }
    if (recipe.overlap) {
        // Must come before whole.ts is joined, so that the joined file and the reference made from
        // it contain the repeat too.
        std::vector<uint8_t> after = ReadFileBytes(segments[1]);
        if (!RepeatLastTwoPictures(ReadFileBytes(segments[0]), after, error)) return false;
        WriteFileBytes(segments[1], after);
        // Counting the programme's video packets from 0, the repeats come right behind the first
        // segment's: with 50 there, they are 50 and 51.
        const size_t count = VideoPacketCount(segments[0], error);
        if (count == 0) return false;
        index << "repeated " << count << "\nrepeated " << count + 1 << "\n";
    }
    if (!CheckWrap(which, segments, error)) return false;
    std::vector<uint8_t> whole;
    // Transport streams have no file header, so their bytes can simply be joined in play order.
    for (const std::filesystem::path& segment : segments) {
        const std::vector<uint8_t> bytes = ReadFileBytes(segment);
        whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    WriteFileBytes(dir / "whole.ts", whole);
    // Closing flushes what is buffered, so the test below also catches a write that fails only
    // then.
    index.close();
    if (!index) {
        error = "cannot write " + dir.string();
        return false;
    }
    return RunOrExplain("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + Quote((dir / "whole.ts").string()) +
                   " -c copy " + Quote((dir / "reference.mp4").string()),
               std::string("the reference of ") + TimeLineCaseName(which), error);
}

bool Load(const std::filesystem::path& dir, TimeLineSource& source, std::string& error)
{
    source = TimeLineSource();
    source.whole = dir / "whole.ts";
    source.reference = dir / "reference.mp4";
    std::ifstream index(dir / "case.txt");
    std::string kind;
    // Fields are split at white space, which the generated names (c0_0000.ts) do not contain.
    while (index >> kind) {
        if (kind == "segment") {
            std::string name, extinf;
            int tag = 0;
            index >> name >> extinf >> tag;
            source.segments.push_back(dir / name);
            source.extinf.push_back(extinf);
            source.discontinuity.push_back(tag != 0);
        } else if (kind == "section" || kind == "repeated") {
            size_t value = 0;
            index >> value;
            (kind == "section" ? source.sections : source.repeated_video).push_back(value);
        }
    }
    // Make writes the reference last, so its absence marks a folder that was not finished.
    if (source.segments.empty() || source.sections.empty() || !std::filesystem::exists(source.reference)) {
        error = "incomplete fixture " + dir.string();
        return false;
    }
    return true;
}

}  // namespace

// The name becomes part of the fixture folder's name and of error messages.
const char* TimeLineCaseName(TimeLineCase which)
{
    switch (which) {
        case TimeLineCase::RestartEarlierAtTag: return "RestartEarlierAtTag";
        case TimeLineCase::RestartSameAtTag: return "RestartSameAtTag";
        case TimeLineCase::ForwardJumpAtTag: return "ForwardJumpAtTag";
        case TimeLineCase::BackWithoutTag: return "BackWithoutTag";
        case TimeLineCase::TwoFrameOverlap: return "TwoFrameOverlap";
        case TimeLineCase::WrapBetweenSegments: return "WrapBetweenSegments";
        case TimeLineCase::WrapInsideSegment: return "WrapInsideSegment";
        case TimeLineCase::WrapAtSegmentStart: return "WrapAtSegmentStart";
    }
    return "unknown";
}

bool GetTimeLineSource(TimeLineCase which, TimeLineSource& source, std::string& error)
{
    // Keeps threads of this process from making the same fixture twice; other processes are dealt
    // with by the rename below.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const Recipe recipe = RecipeOf(which);
    std::string key = recipe.overlap ? "overlap|" : "|";
    for (const Clip& clip : recipe.clips) {
        // The overlap and the tag do not show in the ffmpeg command, so they are added by hand.
        // Steps in Make outside these commands are not in the key: after a change there, folders
        // already made are still used.
        key += ClipCommand(clip, "", "") + (clip.tagBefore ? "|tag|" : "|");
    }
    const std::filesystem::path base = std::filesystem::path(SUTURA_FIXTURE_DIR) / "timeline";
    const std::filesystem::path target =
        base / (std::string(TimeLineCaseName(which)) + "-" + RecipeTag(key));
    // A folder gets this name only by the rename below, after Make has succeeded.
    if (std::filesystem::exists(target)) return Load(target, source, error);

    std::error_code failed;
    std::filesystem::create_directories(base, failed);
    std::random_device random;
    // Beside the target, so the rename stays within one file system; the random suffix keeps
    // processes apart.
    const std::filesystem::path part = target.string() + ".part" + std::to_string(random());
    std::filesystem::create_directory(part, failed);
    // Also covers a base folder that could not be created, since create_directory does not make
    // parents.
    if (failed) {
        error = "cannot create " + part.string() + ": " + failed.message();
        return false;
    }
    const bool made = Make(which, part, error);
    // Published whole: another test process may have made it meanwhile,
    // and then its copy stays.
    if (made) std::filesystem::rename(part, target, failed);
    // Does nothing after a successful rename; otherwise it clears away a failed attempt, or a copy
    // that came second because a non-empty target cannot be replaced.
    std::filesystem::remove_all(part, failed);
    if (!made) return false;
    return Load(target, source, error);
}

}  // namespace testtools
