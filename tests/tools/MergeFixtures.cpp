/*
 * Builds small video files by running ffmpeg through the shell and caches them on disk.
 * MergePieces and MismatchedPiece each put together a list of commands, which doubles as the cache
 * key, and hand it to MadeOnce. MadeOnce returns the finished folder if one exists, or else runs
 * the commands in a temporary folder and renames it into place. Checks on the result are part of
 * the command list, so a set that fails them is never published. Failures come back as an empty
 * result with the error text filled in.
 */
#include "tests/tools/MergeFixtures.h"

#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include "tests/tools/RunCommand.h"

namespace testtools {

namespace {

// With only errors logged, the output captured from a failed command is short enough to go into
// the error text.
const char kFfmpeg[] = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
const char kVideoIn[] = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char kAudioIn[] = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
// A key frame every second exactly, so that pieces can be cut there.
const char kH264[] = "-c:v libx264 -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p ";
const char kAac[] = "-c:a aac ";
const char kMp4[] = "-video_track_timescale 90000 ";

std::filesystem::path MergeFixtureDir()
{
    return std::filesystem::path(SUTURA_FIXTURE_DIR) / "merge";
}

std::string Hex(size_t value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Runs `commands` (shell lines, run in order in a fresh folder) once per
// recipe and returns the folder holding what they made. The folder is
// published whole by a rename, so a test never sees half of a set.
std::filesystem::path MadeOnce(const std::string& name, const std::vector<std::string>& commands,
                               std::string& error)
{
    // Serialises threads of this process only; the rename below settles races between processes.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    std::string recipe;
    for (const std::string& command : commands) recipe += command + "\n";
    // The commands are hashed into the folder name, so editing any of them leads to a new folder
    // instead of a stale set.
    const std::filesystem::path target = MergeFixtureDir() / (name + "-" + Hex(std::hash<std::string>()(recipe)));
    if (std::filesystem::exists(target)) return target;

    std::error_code failed;
    std::filesystem::create_directories(MergeFixtureDir(), failed);
    std::random_device random;
    // The random suffix keeps processes apart, and sharing the parent folder with the target lets
    // the rename stay a plain move.
    const std::filesystem::path part = MergeFixtureDir() / (name + ".part" + std::to_string(random()));
    std::filesystem::create_directories(part, failed);
    if (failed) {
        error = "cannot create " + part.string() + ": " + failed.message();
        return {};
    }
    for (const std::string& command : commands) {
        const CommandResult made = RunCommand("cd " + Quote(part.string()) + " && " + command + " 2>&1");
        if (made.status != 0) {
            error = "making " + name + " failed: " + command + ": " + made.output;
            std::filesystem::remove_all(part, failed);
            return {};
        }
    }
    // Renaming onto a folder that already has files in it fails, which is how losing the race
    // shows up.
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

// Both generated inputs are endless, so `-t 6` sets the length. With ownScale the muxer picks the
// time scale: it doubles 25 until it reaches at least 10000, giving 25 * 512 = 12800.
std::string SourceCommand(bool ownScale = false)
{
    return std::string(kFfmpeg) + kVideoIn + kAudioIn + "-t 6 " + kH264 + kAac + (ownScale ? "" : kMp4) +
           "source.mp4";
}

}  // namespace

PieceSet MergePieces(PieceKind kind, std::string& error)
{
    // Streams are copied, so cuts can only fall on key frames. With one every 25 frames at 25 fps,
    // 2 s and 4 s both hit one, and 6 s splits into 0-2, 2-4 and 4-6.
    const std::string cut = std::string(kFfmpeg) + "-i source.mp4 -map 0 -c copy -f segment -segment_times 2,4 ";
    std::vector<std::string> commands = {SourceCommand(kind == PieceKind::Mp4OwnScale)};
    const char* extension = kind == PieceKind::Ts ? "ts" : "mp4";
    if (kind == PieceKind::Mp4) {
        commands.push_back(cut + "-reset_timestamps 1 -segment_format mp4 -segment_format_options "
                                 "video_track_timescale=90000 piece%d.mp4");
    } else if (kind == PieceKind::Mp4OwnScale) {
        commands.push_back(cut + "-reset_timestamps 1 -segment_format mp4 piece%d.mp4");
        // Makes the recipe fail if ffmpeg picks another time scale than the one tests count on.
        commands.push_back("test \"$(ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 "
                           "piece0.mp4)\" = 1/12800");
    } else {
        // No -reset_timestamps here, so times run on from piece to piece. The filter turns
        // length-prefixed H.264 into the start-code form that MPEG-TS carries.
        commands.push_back(cut + "-bsf:v h264_mp4toannexb -segment_format mpegts piece%d.ts");
    }
    // Each cut must hold both streams (a transport stream lists them under
    // its program too).
    for (int i = 0; i < 3; ++i) {
        // `sort -u` drops repeats and puts audio first, `grep .` drops blank lines, and `tr` joins
        // the rest with spaces, hence the trailing space in the expected text.
        commands.push_back("test \"$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 piece" +
                           std::to_string(i) + "." + extension + " | sort -u | grep . | tr '\\n' ' ')\" = 'audio video '");
    }
    // A fourth piece would mean an extra cut, so its presence fails the recipe.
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
    // The defaults match the Mp4 pieces; each case below replaces one part of the command.
    std::string video = kVideoIn;
    std::string codec = kH264;
    std::string audio = kAudioIn;
    std::string maps = "-map 0:v -map 1:a ";
    std::string extra;
    const char* name = "";
    switch (which) {
        case Mismatch::ExtraTrack:
            name = "extra-track";
            // Mapping the same audio input twice yields the third track.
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

}  // namespace testtools
