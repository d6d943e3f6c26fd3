/*
 * Makes small media files with the ffmpeg command line and measures where flashes and beeps lie in
 * one. The piece functions put shell lines together from the option fragments below and pass them
 * to MadeOnce, which runs them in a scratch folder and publishes the result under a name derived
 * from the commands. Later calls with the same commands find that folder and run nothing. On
 * failure the caller gets an empty path or set, with the reason in error. MeasureMarks reads flash
 * and beep times from ffmpeg's log, and AudioMinusVideo pairs them.
 */
#include "tests/tools/MergeFixtures.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include "tests/tools/RunCommand.h"
#include "tests/tools/Hex.h"

namespace testtools {

namespace {

// Each fragment ends in a space because they are joined as they stand. Errors alone are logged,
// which keeps the output quoted in a failure message short.
const char kFfmpeg[] = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
// Given before the audio, so video is input 0 and audio input 1; the -map options in
// MismatchedPiece count on it.
const char kVideoIn[] = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char kAudioIn[] = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
// A key frame every second exactly, so that pieces can be cut there.
const char kH264[] = "-c:v libx264 -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p ";
const char kAac[] = "-c:a aac ";
// At 25 frames a second, one frame lasts 3600 ticks.
const char kMp4[] = "-video_track_timescale 90000 ";

std::filesystem::path MergeFixtureDir()
{
    return std::filesystem::path(SUTURA_FIXTURE_DIR) / "merge";
}

// Runs `commands` (shell lines, run in order in a fresh folder) once per
// recipe and returns the folder holding what they made. The folder is
// published whole by a rename, so a test never sees half of a set.
std::filesystem::path MadeOnce(const std::string& name, const std::vector<std::string>& commands,
                               std::string& error)
{
    // Serialises threads of this process; other processes are dealt with at the rename.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    std::string recipe;
    for (const std::string& command : commands) recipe += command + "\n";
    // The tag is computed from all the commands, so an edited recipe does not pick up the folder
    // of the old one.
    const std::filesystem::path target = MergeFixtureDir() / (name + "-" + RecipeTag(recipe));
    if (std::filesystem::exists(target)) return target;

    std::error_code failed;
    std::filesystem::create_directories(MergeFixtureDir(), failed);
    std::random_device random;
    // The random suffix keeps processes apart while they work, and being next to the target lets
    // the rename stay within one file system.
    const std::filesystem::path part = MergeFixtureDir() / (name + ".part" + std::to_string(random()));
    std::filesystem::create_directories(part, failed);
    // Checking the second call is enough, as it also creates any parent the first could not.
    if (failed) {
        error = "cannot create " + part.string() + ": " + failed.message();
        return {};
    }
    for (const std::string& command : commands) {
        const CommandResult made = RunCommand("cd " + Quote(part.string()) + " && " + command + " 2>&1");
        // The "test" lines in a recipe end up here too: a set that fails its own check is removed
        // and never published.
        if (made.status != 0) {
            error = "making " + name + " failed: " + command + ": " + made.output;
            std::filesystem::remove_all(part, failed);
            return {};
        }
    }
    std::filesystem::rename(part, target, failed);
    if (failed) {
        // Another test process published the same set first.
        std::filesystem::remove_all(part, failed);
        if (!std::filesystem::exists(target)) {
            error = "cannot publish " + target.string();
            return {};
        }
    }
    return target;
}

// Six seconds, or 150 frames with a key frame every 25. With ownScale the muxer picks the video
// timescale itself.
std::string SourceCommand(bool ownScale = false)
{
    return std::string(kFfmpeg) + kVideoIn + kAudioIn + "-t 6 " + kH264 + kAac + (ownScale ? "" : kMp4) +
           "source.mp4";
}

}  // namespace

PieceSet MergePieces(PieceKind kind, std::string& error)
{
    // Stream copy can cut only at key frames; 2 and 4 seconds are key frames, which gives three
    // pieces of two seconds.
    const std::string cut = std::string(kFfmpeg) + "-i source.mp4 -map 0 -c copy -f segment -segment_times 2,4 ";
    std::vector<std::string> commands = {SourceCommand(kind == PieceKind::Mp4OwnScale)};
    const char* extension = kind == PieceKind::Ts ? "ts" : "mp4";
    if (kind == PieceKind::Mp4) {
        commands.push_back(cut + "-reset_timestamps 1 -segment_format mp4 -segment_format_options "
                                 "video_track_timescale=90000 piece%d.mp4");
    } else if (kind == PieceKind::Mp4OwnScale) {
        commands.push_back(cut + "-reset_timestamps 1 -segment_format mp4 piece%d.mp4");
        // Confirms the timescale the muxer picked: 12800 is 25 times 512, so it differs from the
        // 90000 of the other MP4 kind.
        commands.push_back("test \"$(ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 "
                           "piece0.mp4)\" = 1/12800");
    } else {
        // MP4 stores H.264 with length prefixes and a transport stream needs start codes, hence
        // the filter. Timestamps are not reset here, so they run on from piece to piece.
        commands.push_back(cut + "-bsf:v h264_mp4toannexb -segment_format mpegts piece%d.ts");
    }
    // Each cut must hold both streams (a transport stream lists them under
    // its program too).
    for (int i = 0; i < 3; ++i) {
        // Sorting without duplicates and dropping blank lines leaves "audio video " with its
        // trailing space; a piece without sound gives "video " and fails.
        commands.push_back("test \"$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 piece" +
                           std::to_string(i) + "." + extension + " | sort -u | grep . | tr '\\n' ' ')\" = 'audio video '");
    }
    // A fourth piece would mean a cut at an unexpected place.
    commands.push_back(std::string("test ! -e piece3.") + extension);

    const char* name = kind == PieceKind::Mp4 ? "pieces-mp4" : kind == PieceKind::Ts ? "pieces-ts" : "pieces-mp4-own";
    const std::filesystem::path folder = MadeOnce(name, commands, error);
    PieceSet set;
    if (folder.empty()) return set;
    set.source = folder / "source.mp4";
    for (int i = 0; i < 3; ++i) set.pieces.push_back(folder / ("piece" + std::to_string(i) + "." + extension));
    return set;
}

std::filesystem::path MismatchedPiece(Mismatch which, std::string& error)
{
    std::string video = kVideoIn;
    std::string codec = kH264;
    std::string audio = kAudioIn;
    std::string maps = "-map 0:v -map 1:a ";
    std::string extra;
    const char* name = "";
    // Each case changes one aspect of a two-second piece that otherwise uses the settings of the
    // Mp4 pieces.
    switch (which) {
        case Mismatch::ExtraTrack:
            name = "extra-track";
            maps = "-map 0:v -map 1:a -map 1:a ";
            break;
        case Mismatch::MovieTimescale:
            name = "movie-timescale";
            extra = "-movie_timescale 600 ";
            break;
        case Mismatch::AudioRate:
            name = "audio-rate";
            audio = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
            break;
        case Mismatch::VideoSize:
            name = "video-size";
            video = "-f lavfi -i testsrc=size=176x144:rate=25 ";
            break;
        case Mismatch::SwappedTracks:
            name = "swapped-tracks";
            maps = "-map 1:a -map 0:v ";
            break;
        case Mismatch::Codec:
            name = "codec";
            codec = "-c:v libx265 -x265-params log-level=error:keyint=25:min-keyint=25 -pix_fmt yuv420p ";
            break;
        // Also HEVC, but without B-frames and with one reference frame, so its encoder settings
        // differ from the Codec case.
        case Mismatch::HevcOther:
            name = "hevc-other";
            codec = "-c:v libx265 -x265-params log-level=error:keyint=25:min-keyint=25:bframes=0:ref=1 "
                    "-pix_fmt yuv420p ";
            break;
        // Still H.264 at the same size and rate, but in the Baseline profile, which has no
        // B-frames; that is why -bf 2 is left out.
        case Mismatch::AvccOnly:
            name = "avcc-only";
            codec = "-c:v libx264 -profile:v baseline -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p ";
            break;
    }
    const std::string command =
        std::string(kFfmpeg) + video + audio + "-t 2 " + maps + codec + kAac + kMp4 + extra + "piece.mp4";
    const std::filesystem::path folder = MadeOnce(std::string("mismatch-") + name, {command}, error);
    if (folder.empty()) return {};
    return folder / "piece.mp4";
}

// ---------------------------------------------------------------- the marked programme

namespace {

// The check for cut9 and cut10 in MarkedPieces spells out this count and must change with it.
const int kMarkedPieces = 10;

// The programme from `offset` seconds on: a white flash of one frame and a
// beep of 50 ms at every odd second.
std::string MarkedInputs(int offset)
{
    const std::string t = "(t+" + std::to_string(offset) + ")";
    // The gte guards the first second: at time 0, mod(-1,2) is -1, which is below the limit and
    // would count as a mark. With offset 4, t=1 is programme time 5 and mod(4,2) is 0, so the mark
    // begins there.
    const std::string mark = "gte(" + t + ",1)*lt(mod(" + t + "-1,2),";
    return "-f lavfi -i \"color=c=black:s=64x48:r=25,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='" + mark +
           "0.02)'\" -f lavfi -i \"aevalsrc='if(" + mark + "0.05),0.5*sin(2*PI*1000*" + t + "),0)':s=48000\" ";
}

// A key frame every 50 frames is one every two seconds, where the pieces are cut.
const char kMarkedCodecs[] = "-c:v libx264 -bf 2 -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac ";

// Pulls "name:value" or "name: value" out of a filter's log line.
bool ValueAfter(const std::string& line, const std::string& name, double& value)
{
    // For "black_start:0 black_end:1" and the name "black_end" this gives 1. When no number
    // follows, value is still overwritten, so callers use it only on true.
    const size_t at = line.find(name);
    if (at == std::string::npos) return false;
    size_t from = at + name.size();
    while (from < line.size() && (line[from] == ':' || line[from] == ' ')) ++from;
    char* end = nullptr;
    value = std::strtod(line.c_str() + from, &end);
    return end != line.c_str() + from;
}

}  // namespace

MarkedSet MarkedPieces(MarkedKind kind, std::string& error)
{
    std::string times;
    for (int k = 1; k < kMarkedPieces; ++k) times += (k > 1 ? "," : "") + std::to_string(2 * k);
    const std::string cut = std::string(kFfmpeg) + "-i source.mp4 -map 0 -c copy -f segment -segment_times " + times + " ";
    std::vector<std::string> commands = {
        std::string(kFfmpeg) + MarkedInputs(0) + "-t " + std::to_string(2 * kMarkedPieces) + " " + kMarkedCodecs + kMp4 +
            "source.mp4",
        cut + "-reset_timestamps 1 -segment_format mp4 -segment_format_options video_track_timescale=90000 cut%d.mp4",
        cut + "-bsf:v h264_mp4toannexb -segment_format mpegts cut%d.ts",
        "test -e cut9.mp4 -a ! -e cut10.mp4 -a -e cut9.ts -a ! -e cut10.ts",
    };
    // Each of these is encoded by itself from its place in the programme: piece 3 starts at 6
    // seconds and has its mark at 7, one second in.
    for (int k = 0; k < kMarkedPieces; ++k) {
        commands.push_back(std::string(kFfmpeg) + MarkedInputs(2 * k) + "-t 2 " + kMarkedCodecs + kMp4 + "one" +
                           std::to_string(k) + ".mp4");
    }
    const std::filesystem::path folder = MadeOnce("marked", commands, error);
    MarkedSet set;
    if (folder.empty()) return set;
    set.source = folder / "source.mp4";
    for (int k = 0; k < kMarkedPieces; ++k) {
        // All kinds are made by the one recipe; kind only selects which files are returned.
        const std::string name = kind == MarkedKind::OneByOne ? "one" : "cut";
        const char* extension = kind == MarkedKind::CutTs ? ".ts" : ".mp4";
        set.pieces.push_back(folder / (name + std::to_string(k) + extension));
    }
    return set;
}

bool MeasureMarks(const std::filesystem::path& file, Marks& marks, std::string& error)
{
    marks = Marks();
    // Does not use kFfmpeg, because the detectors report at the info level, which its log level
    // would hide.
    const CommandResult run = RunCommand("ffmpeg -nostdin -hide_banner -nostats -i " + Quote(file.string()) +
                                         " -map 0:v:0 -vf blackdetect=d=0.01:pix_th=0.5 -map 0:a:0"
                                         " -af silencedetect=n=-30dB:d=0.01 -f null - 2>&1");
    if (run.status != 0) {
        error = "measuring " + file.string() + " failed: " + run.output;
        return false;
    }
    // A mark begins where black or silence ends and counts once the next
    // black or silence has begun.
    double flash = -1;
    double beep = -1;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        double value = 0;
        // The start is handled before the end because one line holds both. After flash 1,
        // "black_start:1.04 black_end:3" first stores 1 and then opens 3; the other way round, 1
        // would be lost. A flash with no black after it is not counted.
        if (ValueAfter(line, "black_start", value) && flash >= 0) {
            marks.flashes.push_back(flash);
            flash = -1;
        }
        if (ValueAfter(line, "black_end", value)) flash = value;
        if (ValueAfter(line, "silence_start", value) && beep >= 0) {
            marks.beeps.push_back(beep);
            beep = -1;
        }
        if (ValueAfter(line, "silence_end", value)) beep = value;
    }
    return true;
}

std::vector<double> AudioMinusVideo(const Marks& marks)
{
    std::vector<double> offsets;
    for (double flash : marks.flashes) {
        double offset = std::nan("");
        // Marks are two seconds apart, so a beep half a second or more away is no match, and the
        // entry stays NaN.
        double closest = 0.5;
        for (double beep : marks.beeps) {
            if (std::fabs(beep - flash) < closest) {
                closest = std::fabs(beep - flash);
                offset = beep - flash;
            }
        }
        offsets.push_back(offset);
    }
    return offsets;
}

}  // namespace testtools
