// `sutura merge` as a user runs it: pieces made by ffmpeg joined with a key
// and an extra box give the pieces' frames after `sutura decrypt`; a piece
// that differs from the first is named with the difference; an existing
// output is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/MergeFixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testtools::Mismatch;
using testtools::Quote;
using testtools::RunCommand;

// 32 hex digits, the length the "BadKey" case expects the command to ask for. The first test gives
// the same key to `merge` and to `decrypt`, which is what lets the frames come back.
const char kKey[] = "00112233445566778899aabbccddeeff";

// The arguments go to the shell as they are, so callers quote each path themselves. Stderr is
// folded into the output: a test can match an error message there, and an empty output means that
// both streams were silent.
testtools::CommandResult Cli(const std::string& args)
{
    return RunCommand(Quote(SUTURA_CLI_PATH) + " " + args + " 2>&1");
}

std::string Q(const fs::path& path)
{
    return Quote(path.string());
}

// The hashes of the decoded video frames, one a line.
std::string VideoFrames(const fs::path& file)
{
    // Only the first video track is decoded. Passthrough keeps ffmpeg from repeating or dropping
    // frames to hold a steady rate, which would change the list.
    const testtools::CommandResult run = RunCommand("ffmpeg -nostdin -v quiet -i " + Q(file) +
                                                    " -map 0:v:0 -fps_mode passthrough -f framemd5 -");
    EXPECT_EQ(run.status, 0) << file;
    std::string frames;
    std::istringstream lines(run.output);
    std::string line;
    // Lines starting with '#' are the framemd5 header. In the others the hash is the last
    // comma-separated field, so "0, 512, 512, 512, 3110400, ab12" adds " ab12". Leaving out the
    // timestamps is what makes a piece comparable with the merged file, where its frames play
    // later.
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#') frames += line.substr(line.rfind(',') + 1) + "\n";
    return frames;
}

// Every path is followed by a space, so the next option can be appended directly, as in
// Pieces(...) + "-o ".
std::string Pieces(const std::vector<fs::path>& pieces)
{
    std::string args;
    for (const fs::path& piece : pieces) args += Q(piece) + " ";
    return args;
}

TEST(MergeCommand, KeyedMergeWithABoxGivesThePiecesFrames)
{
    testtools::PieceSet set;
    SUTURA_REQUIRE_MERGE_PIECES(set, testtools::PieceKind::Mp4);
    testtools::TempDir dir;
    std::string frames;
    // Each piece is decoded alone and the lists are joined in merge order, the order the output
    // must show.
    for (const fs::path& piece : set.pieces) frames += VideoFrames(piece);
    const fs::path box = dir / "box.bin";
    testtools::WriteFileBytes(box, {'s', 'u', 't', 'u', 'r', 'a'});

    const fs::path out = dir / "out.mp4";
    testtools::CommandResult run =
        Cli("merge " + Pieces(set.pieces) + "-o " + Q(out) + " --key " + kKey + " --box free=" + Q(box));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("wrote " + out.string() + " ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3 pieces, video encrypted"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
    const std::vector<uint8_t> bytes = testtools::ReadFileBytes(out);
    // A whole MP4 box: a big-endian size that counts itself, the type, then the payload. 4 + 4 + 6
    // bytes of "sutura" give 14.
    const std::vector<uint8_t> tail = {0, 0, 0, 14, 'f', 'r', 'e', 'e', 's', 'u', 't', 'u', 'r', 'a'};
    // Fatal, because the comparison below steps back 14 bytes from the end and would start before
    // the buffer if the file were shorter.
    ASSERT_GT(bytes.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())))
        << "the box comes last";
    const testtools::CommandResult info = Cli("info " + Q(out));
    // "encv" is the sample entry type of encrypted video. Without this check, an output that was
    // never encrypted might still pass the frame comparison below.
    EXPECT_NE(info.output.find("[encv]"), std::string::npos) << info.output;

    const fs::path decrypted = dir / "decrypted.mp4";
    run = Cli("decrypt " + Q(out) + " -o " + Q(decrypted) + " --key " + kKey);
    ASSERT_EQ(run.status, 0) << run.output;
    // One comparison covers the content, number and order of the frames, across the joins too.
    EXPECT_EQ(VideoFrames(decrypted), frames);
}

TEST(MergeCommand, APieceThatDiffersIsNamedWithTheDifference)
{
    testtools::PieceSet set;
    SUTURA_REQUIRE_MERGE_PIECES(set, testtools::PieceKind::Mp4);
    const struct {
        Mismatch which;
        const char* difference;
    } cases[] = {
        {Mismatch::ExtraTrack, "the track count differs"},
        {Mismatch::MovieTimescale, "the movie timescale differs"},
        {Mismatch::AudioRate, "track 2's media timescale differs"},
        {Mismatch::VideoSize, "track 1's width differs"},
        {Mismatch::SwappedTracks, "track 1's media timescale differs"},  // the first check that differs
        {Mismatch::Codec, "track 1's codec differs"},
    };
    testtools::TempDir dir;
    const fs::path out = dir / "out.mp4";
    for (const auto& c : cases) {
        fs::path piece;
        SUTURA_REQUIRE_MISMATCHED_PIECE(piece, c.which);
        // The odd piece stands between two that match, so the message has to pick out the second
        // path and not just the first or last.
        const testtools::CommandResult run =
            Cli("merge " + Pieces({set.pieces[0], piece, set.pieces[2]}) + "-o " + Q(out) + " -q");
        EXPECT_EQ(run.status, 1) << run.output;
        // The whole output is compared, so nothing else may be printed, and -q must not silence
        // the error itself.
        EXPECT_EQ(run.output, "sutura merge: " + piece.string() + " does not match the first piece: " + c.difference +
                                  "\n");
        EXPECT_FALSE(fs::exists(out)) << c.difference;
        EXPECT_FALSE(fs::exists(out.string() + ".tmp")) << c.difference;
    }
}

TEST(MergeCommand, FailuresAreOneLineWithTheirCause)
{
    testtools::PieceSet set;
    SUTURA_REQUIRE_MERGE_PIECES(set, testtools::PieceKind::Mp4);
    testtools::TempDir dir;
    const fs::path out = dir / "out.mp4";
    const fs::path existing = dir / "existing.mp4";
    // Three bytes that are easy to recognise: any write to the file shows in the comparison after
    // the loop.
    testtools::WriteFileBytes(existing, {1, 2, 3});
    const fs::path text = dir / "notes.txt";
    testtools::WriteFileBytes(text, std::vector<uint8_t>(4096, 'x'));
    const std::string first = Q(set.pieces[0]) + " ";
    // An output whose ".tmp" name cannot be created: a folder has it (so
    // that this holds for every user, root too).
    const fs::path blocked = dir / "blocked.mp4";
    fs::create_directory(dir / "blocked.mp4.tmp");
    // A piece under the name the output is written as until it is complete.
    const fs::path victim = dir / "victim.mp4";
    fs::copy_file(set.pieces[1], dir / "victim.mp4.tmp");
    // Ten packets of a transport stream: FFmpeg has much to say about it,
    // none of which may reach the console.
    testtools::PieceSet ts;
    SUTURA_REQUIRE_MERGE_PIECES(ts, testtools::PieceKind::Ts);
    std::vector<uint8_t> packets = testtools::ReadFileBytes(ts.pieces[1]);
    // Ten packets of 188 bytes each.
    packets.resize(1880);
    const fs::path damaged = dir / "damaged.ts";
    testtools::WriteFileBytes(damaged, packets);
    // Status 2 goes with a command line that is itself wrong, status 1 with files or folders that
    // cannot be used. "PieceIsOutput" passes --overwrite so that the existing-output refusal
    // cannot answer in its place.
    const struct {
        const char* name;
        std::string args;  // after "sutura merge"
        int status;
        std::string message;  // part of the one line on stderr
    } cases[] = {
        {"NoPieces", "-o " + Q(out), 2, "no pieces given"},
        {"NoOutput", first, 2, "no output file given"},
        {"BadKey", first + "-o " + Q(out) + " --key 1234", 2, "32 hex digits"},
        {"UnknownOption", first + "-o " + Q(out) + " --fast", 2, "unknown option"},
        {"ExistingOutput", first + "-o " + Q(existing), 1, "exists (--overwrite replaces it)"},
        {"MissingPiece", first + Q(dir / "missing.mp4") + " -o " + Q(out), 1, "no such file"},
        {"NotMedia", first + Q(text) + " -o " + Q(out), 1, text.string() + " is not an MP4 or MPEG-TS file"},
        {"NoSuchFolder", first + "-o " + Q(dir / "missing" / "out.mp4"), 1, "does not exist"},
        {"Uncreatable", first + "-o " + Q(blocked), 1, "cannot create the output file " + blocked.string() + ".tmp"},
        {"DamagedTs", first + Q(damaged) + " -o " + Q(out), 1, "cannot read " + damaged.string()},
        {"PieceIsOutput", first + Q(existing) + " -o " + Q(existing) + " --overwrite", 1, "is the output"},
        {"LogIsPartialOutput", first + "-o " + Q(dir / "logged.mp4") + " --log " + Q(dir / "logged.mp4.tmp"), 1,
         "is where the output is written until it is complete"},
        {"PieceIsPartialOutput", first + Q(dir / "victim.mp4.tmp") + " -o " + Q(victim), 1,
         "is where the output is written until it is complete"},
    };
    for (const auto& c : cases) {
        const testtools::CommandResult run = Cli("merge " + c.args);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
        // Exactly one newline, counted over stdout and stderr together, so a stray library message
        // fails the case even when the expected text is there.
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.name << ": " << run.output;
        // The cases share this output path, so a file left by one would also disturb those after
        // it.
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
    // Two cases aimed at this file, one of them with --overwrite, and neither may have touched it.
    EXPECT_EQ(testtools::ReadFileBytes(existing), (std::vector<uint8_t>{1, 2, 3})) << "the existing file is kept";
    // The piece must survive byte for byte: opening the partial output under this name would have
    // destroyed the input.
    EXPECT_EQ(testtools::ReadFileBytes(dir / "victim.mp4.tmp"), testtools::ReadFileBytes(set.pieces[1]));

    // --overwrite replaces it.
    const testtools::CommandResult run = Cli("merge " + Pieces(set.pieces) + "-o " + Q(existing) + " --overwrite -q");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    // Larger than the three bytes written at the start, so the old content is gone.
    EXPECT_GT(fs::file_size(existing), 3u);
}

}  // namespace
