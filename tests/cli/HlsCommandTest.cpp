// `sutura hls` and `sutura remux` as a user runs them: the bundled sample
// over a loopback server, clear and with a key, gives the frames of the
// source; every failure is one line naming its cause with a non-zero
// status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/Fixtures.h"
#include "tests/tools/HlsFormFixtures.h"
#include "tests/tools/HttpTestServer.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TimeLineFixtures.h"

namespace {

namespace fs = std::filesystem;
using testtools::Quote;
using testtools::RunCommand;

// Used for the keyed export and again to decrypt it, so both commands must read the hex digits
// alike.
const char kKey[] = "000102030405060708090a0b0c0d0e0f";

testtools::CommandResult Cli(const std::string& args)
{
    return RunCommand(Quote(SUTURA_CLI_PATH) + " " + args + " 2>&1");
}

std::string Q(const fs::path& path)
{
    return Quote(path.string());
}

// Gives one hash per decoded frame. Only the last column is kept, because time stamps may differ
// between a playlist and the MP4 made from it while the pictures and sound are the same. A failing
// ffmpeg is recorded as a test failure, but the function still returns.
std::string FrameMd5(const std::string& input)
{
    const testtools::CommandResult result = RunCommand("ffmpeg -v error -i " + Quote(input) + " -f framemd5 - 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    // The frames' hashes, without the header lines that name the input.
    std::string frames;
    size_t at = 0;
    while (at < result.output.size()) {
        // The last line may lack a line end. Then end is npos, substr takes the rest and the break
        // below leaves the loop, as end + 1 would wrap to zero and start over.
        const size_t end = result.output.find('\n', at);
        const std::string line = result.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // For a line such as "0, 0, 0, 1, 38016, abc" the part after the last comma is " abc".
        // Lines that begin with '#' are the header.
        if (!line.empty() && line[0] != '#') frames += line.substr(line.rfind(',') + 1) + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return frames;
}

// Each test gets a new server and a new temporary folder, so faults and files set up by one do not
// reach another.
class HlsCommand : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
        // rely on ffmpeg, the sample and a started server.
        if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is missing";
        ASSERT_TRUE(fs::is_directory(kSample)) << kSample;
        ASSERT_TRUE(server.AddDirectory("/sample", kSample));
        ASSERT_TRUE(server.Start());
        url = server.Url("/sample/playlist.m3u8");
    }

    const fs::path kSample = fs::path(SUTURA_SOURCE_DIR) / "samples" / "hls";
    testtools::HttpTestServer server;
    testtools::TempDir dir;
    std::string url;
};

TEST_F(HlsCommand, ClearAndKeyedExportsGiveTheSourceFrames)
{
    // The reference is what ffmpeg reads straight from the disk, without the server or the program
    // under test.
    const std::string source = FrameMd5((kSample / "playlist.m3u8").string());

    const fs::path clear = dir.Path() / "clear.mp4";
    testtools::CommandResult run = Cli("hls " + Quote(url) + " -o " + Q(clear) + " -q");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(FrameMd5(clear.string()), source);
    // The output is written under this name until it is complete, so after a success nothing may
    // be left there.
    EXPECT_FALSE(fs::exists(clear.string() + ".tmp"));

    const fs::path keyed = dir.Path() / "keyed.mp4";
    // The content of the extra box can be any file; the playlist is simply at hand. This run has
    // no -q, so the closing "wrote" line must appear.
    run = Cli("hls " + Quote(url) + " -o " + Q(keyed) + " --key " + kKey + " --box skip=" + Q(kSample / "playlist.m3u8"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("wrote"), std::string::npos) << run.output;
    const testtools::CommandResult info = Cli("info " + Q(keyed));
    // The protected video entry shows as 'encv', and the file given with --box as a 'skip' box.
    EXPECT_NE(info.output.find("[encv]"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("[skip]"), std::string::npos) << info.output;
    const fs::path decrypted = dir.Path() / "decrypted.mp4";
    run = Cli("decrypt " + Q(keyed) + " -o " + Q(decrypted) + " --key " + kKey);
    ASSERT_EQ(run.status, 0) << run.output;
    // Decrypting must lead back to the same frames as the clear export, so protection changed
    // nothing but the bytes stored.
    EXPECT_EQ(FrameMd5(decrypted.string()), source);
}

TEST_F(HlsCommand, RemuxOfARecordingGivesItsFrames)
{
    // The sample's segments joined: a recording as a user would have it.
    const fs::path recording = dir.Path() / "recording.ts";
    // Transport stream segments can be joined byte by byte, so the shell's cat is enough to make
    // one recording.
    const testtools::CommandResult joined =
        RunCommand("cat " + Q(kSample / "segment0.ts") + " " + Q(kSample / "segment1.ts") + " " +
                   Q(kSample / "segment2.ts") + " > " + Q(recording));
    ASSERT_EQ(joined.status, 0);
    const fs::path out = dir.Path() / "remux.mp4";
    const testtools::CommandResult run = Cli("remux " + Q(recording) + " -o " + Q(out) + " -q");
    ASSERT_EQ(run.status, 0) << run.output;
    // The reference is the joined recording, not the playlist, so any effect of the joining is on
    // both sides.
    EXPECT_EQ(FrameMd5(out.string()), FrameMd5(recording.string()));
}

// One failing command line, with the exit status and a fragment of the message expected from it.
struct Failure {
    const char* name;
    std::string args;     // after "sutura"; URL / OUT stand for the sample and the output
    int status;
    const char* message;  // part of the one line on stderr
};

TEST_F(HlsCommand, FailuresAreOneLineWithTheirCause)
{
    const fs::path out = dir.Path() / "out.mp4";
    const fs::path existing = dir.Path() / "existing.mp4";
    testtools::WriteFileBytes(existing, {1, 2, 3});
    server.AddFault("/sample/missing.m3u8", testtools::HttpFault::Status(404, 100));
    // A recording under the name the output is written as until it is
    // complete: the export would empty it.
    const fs::path partial = dir.Path() / "rec.mp4.tmp";
    testtools::WriteFileBytes(partial, {4, 5, 6});
    const std::vector<Failure> cases = {
        {"NoOutput", "hls URL", 2, "no output file given"},
        {"BadKey", "hls URL -o OUT --key 1234", 2, "32 hex digits"},
        {"BadBox", "hls URL -o OUT --box toolong=x", 2, "four-character TYPE"},
        {"UnknownOption", "hls URL -o OUT --fast", 2, "unknown option"},
        {"ExistingOutput", "hls URL -o EXISTING", 1, "exists"},
        {"MissingPlaylist", "hls MISSING -o OUT", 1, "404"},
        {"NoSuchFolder", "hls URL -o /nonexistent-folder/out.mp4", 1, "the folder /nonexistent-folder does not exist"},
        {"RemuxOfNothing", "remux /nonexistent.ts -o OUT", 1, "is not a file"},
        {"RemuxOfThePartialOutput", "remux " + Q(partial) + " -o " + Q(dir.Path() / "rec.mp4"), 1,
         "is where the output is written until it is complete"},
    };
    for (const Failure& failure : cases) {
        std::string args = failure.args;
        auto replace = [&args](const std::string& what, const std::string& with) {
            const size_t at = args.find(what);
            if (at != std::string::npos) args.replace(at, what.size(), with);
        };
        replace("MISSING", Quote(server.Url("/sample/missing.m3u8")));
        replace("EXISTING", Q(existing));
        replace("URL", Quote(url));
        replace("OUT", Q(out));
        const testtools::CommandResult run = Cli(args);
        EXPECT_EQ(run.status, failure.status) << failure.name << ": " << run.output;
        EXPECT_NE(run.output.find(failure.message), std::string::npos) << failure.name << ": " << run.output;
        EXPECT_FALSE(fs::exists(out)) << failure.name;
    }
    EXPECT_EQ(testtools::ReadFileBytes(existing), (std::vector<uint8_t>{1, 2, 3})) << "the existing file is kept";
    EXPECT_EQ(testtools::ReadFileBytes(partial), (std::vector<uint8_t>{4, 5, 6}));
}

// The summary gives the video's length, says what was left out and why, and
// warns (the export still succeeds) when the playlist promised much more.
TEST_F(HlsCommand, TheSummaryGivesTheLengthWhatWasLeftOutAndAShortfall)
{
    testtools::CommandResult run = Cli("hls " + Quote(url) + " -o " + Q(dir.Path() / "plain.mp4"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("video clear, 6.0 s)"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("left out"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;

    // A segment that repeats the last two pictures of the one before.
    testtools::TimeLineSource overlap;
    std::string error;
    ASSERT_TRUE(testtools::GetTimeLineSource(testtools::TimeLineCase::TwoFrameOverlap, overlap, error)) << error;
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (size_t i = 0; i < overlap.segments.size(); ++i) {
        const std::string name = "/overlap/" + std::to_string(i) + ".ts";
        server.AddFile(name, testtools::ReadFileBytes(overlap.segments[i]), "video/mp2t");
        playlist += "#EXTINF:" + overlap.extinf[i] + ",\n" + name + "\n";
    }
    server.AddText("/overlap/index.m3u8", playlist + "#EXT-X-ENDLIST\n");
    run = Cli("hls " + Quote(server.Url("/overlap/index.m3u8")) + " -o " + Q(dir.Path() / "overlap.mp4"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\n2 video and 0 audio packets repeated earlier time stamps and were left out\n"),
              std::string::npos)
        << run.output;

    // The sample's 2 s segments listed as 3 s each: 6 s of 9, more than a
    // target duration short (each segment still covers over half of its
    // EXTINF, so that no segment is warned of on its own).
    server.AddText("/sample/long.m3u8",
                   "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:3,\nsegment0.ts\n#EXTINF:3,\nsegment1.ts\n"
                   "#EXTINF:3,\nsegment2.ts\n#EXT-X-ENDLIST\n");
    run = Cli("hls " + Quote(server.Url("/sample/long.m3u8")) + " -o " + Q(dir.Path() / "short.mp4") + " -q");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "sutura hls: warning: the video lasts 6.0 s, the playlist 9.0 s\n");
}

// A recording whose clock wraps at 33 bits 14.3 s in, with B-frames, keeps
// every frame, remuxed and as a piece of a merge.
TEST_F(HlsCommand, ARecordingThatWrapsKeepsEveryFrameRemuxedAndMerged)
{
    const fs::path recording = dir.Path() / "wrap.ts";
    // The 33-bit clock wraps at 95443.717689 s; ffmpeg shows the first
    // picture 1.4 s after the offset.
    const testtools::CommandResult made = RunCommand(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 30 -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p "
        "-c:a aac -output_ts_offset 95428.017689 -f mpegts " + Q(recording) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string frames = FrameMd5(recording.string());
    ASSERT_EQ(std::count(frames.begin(), frames.end(), '\n'), 750 + 1293) << "frames of the recording";

    const fs::path remuxed = dir.Path() / "remuxed.mp4";
    testtools::CommandResult run = Cli("remux " + Q(recording) + " -o " + Q(remuxed));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(", 30.0 s)"), std::string::npos) << run.output;
    EXPECT_EQ(FrameMd5(remuxed.string()), frames) << "remuxed";

    const fs::path merged = dir.Path() / "merged.mp4";
    run = Cli("merge " + Q(recording) + " -o " + Q(merged) + " -q");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(FrameMd5(merged.string()), frames) << "merged";
}

// A playlist in the forms players read though RFC 8216 does not allow them
// (comments before the header, a session key, a segment without EXTINF, a
// byte range with an empty offset, a last EXTINF without a URI), its first
// segment under a key written into the playlist as a data: URI: the export
// gives the sample's frames, names each bent line on stderr and shows no
// key.
TEST_F(HlsCommand, ATolerantPlaylistWithADataKeyGivesTheSourceFrames)
{
    const char* iv = "0f0e0d0c0b0a09080706050403020100";
    const fs::path encrypted = dir.Path() / "segment0.enc";
    const testtools::CommandResult enc = RunCommand("openssl enc -aes-128-cbc -K " + std::string(kKey) + " -iv " + iv +
                                                    " -in " + Q(kSample / "segment0.ts") + " -out " + Q(encrypted) +
                                                    " 2>&1");
    ASSERT_EQ(enc.status, 0) << enc.output;
    server.AddFile("/sample/enc/segment0.ts", testtools::ReadFileBytes(encrypted), "video/mp2t");
    const std::string base64Key = "AAECAwQFBgcICQoLDA0ODw==";  // kKey
    const std::string size2 = std::to_string(fs::file_size(kSample / "segment2.ts"));
    server.AddText("/sample/tolerant.m3u8",
                   "# written by hand\n\n#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                   "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"session.key\"\n"
                   "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64," + base64Key + "\",IV=0x" + iv + "\n"
                   "#EXTINF:2.0,\nenc/segment0.ts\n"
                   "#EXT-X-KEY:METHOD=NONE\nsegment1.ts\n"
                   "#EXTINF:2.0,\n#EXT-X-BYTERANGE:" + size2 + "@\nsegment2.ts\n"
                   "#EXTINF:2.0,\n#EXT-X-ENDLIST\n");
    const fs::path out = dir.Path() / "tolerant.mp4";
    const testtools::CommandResult run =
        Cli("hls " + Quote(server.Url("/sample/tolerant.m3u8")) + " -o " + Q(out) + " -q");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(FrameMd5(out.string()), FrameMd5((kSample / "playlist.m3u8").string()));
    const std::string playlist = "sutura hls: warning: " + server.Url("/sample/tolerant.m3u8") + ": ";
    for (const std::string& bent : std::vector<std::string>{
             "line 3: #EXTM3U follows blank or comment lines; the playlist is read from here",
             "line 10: segment URI without EXTINF; read with no duration",
             "line 12: EXT-X-BYTERANGE:" + size2 + "@ has an empty offset; read without one",
             "line 12: EXT-X-BYTERANGE without an offset follows no range; read from byte 0",
             "line 14: the last EXTINF has no segment URI; it is left out",
             "line 5: EXT-X-SESSION-KEY in a media playlist is ignored",
         }) {
        EXPECT_NE(run.output.find(playlist + bent + "\n"), std::string::npos) << bent << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find(base64Key), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("AAECAwQF"), std::string::npos) << run.output;
}

// A stream that lacks a track its playlist promises fails with a line
// that says what is missing and what to do; --video-only takes the video
// alone on purpose; best and worst pass over an audio-only variant, and one
// chosen by its index says plainly that it has no video.
TEST(HlsCommandTracks, AMissingTrackIsNamedAndVideoOnlyAcceptsIt)
{
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is missing";
    testtools::HlsFormSource source;
    std::string error;
    ASSERT_TRUE(testtools::GetHlsForm(testtools::HlsForm::RenditionsTs, source, error)) << error;
    testtools::HttpTestServer server;
    ASSERT_TRUE(server.AddDirectory("/f", source.dir));
    // The video variant (p0) has no audio of its own; p1 is the English audio.
    const std::string media = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",URI=\"p1.m3u8\"\n";
    server.AddText("/f/declared.m3u8",
                   "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=90000,CODECS=\"avc1.64000b,mp4a.40.2\"\np0.m3u8\n");
    server.AddText("/f/audio-only-first.m3u8",
                   "#EXTM3U\n" + media + "#EXT-X-STREAM-INF:BANDWIDTH=30000,CODECS=\"mp4a.40.2\"\np1.m3u8\n" +
                       "#EXT-X-STREAM-INF:BANDWIDTH=90000,CODECS=\"avc1.64000b,mp4a.40.2\",AUDIO=\"aud\"\np0.m3u8\n");
    ASSERT_TRUE(server.Start());
    testtools::TempDir dir;
    const std::string declared = Quote(server.Url("/f/declared.m3u8"));
    const std::string audioOnlyFirst = Quote(server.Url("/f/audio-only-first.m3u8"));
    const struct {
        const char* name;
        std::string args;  // OUT stands for the output
        int status;
        std::string line;  // the whole of stderr, or (status 0) the streams of the file
    } cases[] = {
        {"AudioDeclaredButMissing", "hls " + declared + " -o OUT -q", 1,
         "sutura hls: the stream lacks a track: the stream has no audio, though its playlist declares it "
         "(CODECS=\"avc1.64000b,mp4a.40.2\"); --video-only exports the video alone (code -19717)\n"},
        {"VideoOnlyOnPurpose", "hls " + declared + " -o OUT -q --video-only", 0, "video"},
        {"WorstPassesOverAudioOnly", "hls " + audioOnlyFirst + " -o OUT -q --variant worst", 0, "audio,video"},
        {"AudioOnlyByIndex", "hls " + audioOnlyFirst + " -o OUT -q --variant 0", 1,
         "sutura hls: reading the stream failed: " + server.Url("/f/audio-only-first.m3u8") +
             ": variant 0 has no video (its CODECS \"mp4a.40.2\" name audio only) (code -19708)\n"},
        {"AMediaPlaylistOfAudio", "hls " + Quote(server.Url("/f/p1.m3u8")) + " -o OUT -q", 1,
         "sutura hls: the stream lacks a track: the stream has no video: its first segments hold no video stream "
         "(code -19717)\n"},
        {"NoSuchLanguage", "hls " + audioOnlyFirst + " -o OUT -q --audio-lang de", 1,
         "sutura hls: reading the stream failed: " + server.Url("/f/audio-only-first.m3u8") +
             ": no audio rendition has the language \"de\" (the variant's group \"aud\" has \"English\" (en)) "
             "(code -19708)\n"},
        {"VideoOnlyWithALanguage", "hls " + declared + " -o OUT --video-only --audio-lang fr", 2,
         "sutura hls: --video-only takes no audio: --audio-lang and --audio do not go with it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir.Path() / (std::string(c.name) + ".mp4");
        std::string args = c.args;
        args.replace(args.find("OUT"), 3, Q(out));
        const testtools::CommandResult run = RunCommand(Quote(SUTURA_CLI_PATH) + " " + args + " 2>&1");
        EXPECT_EQ(run.status, c.status) << run.output;
        if (c.status != 0) {
            EXPECT_EQ(run.output, c.line);
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
            continue;
        }
        const testtools::CommandResult streams =
            RunCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + Q(out) + " | sort | paste -sd,");
        EXPECT_EQ(streams.output, c.line + "\n");
    }
}

// What the playlist did not give is said: the gaps it marks in the summary,
// the segments a live playlist dropped before they could be had in a
// warning (shown with -q too).
TEST(HlsCommandTracks, TheSummarySaysWhatThePlaylistDidNotGive)
{
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is missing";
    testtools::HlsFormSource gap;
    testtools::HlsFormSource live;
    std::string error;
    ASSERT_TRUE(testtools::GetHlsForm(testtools::HlsForm::Gap, gap, error)) << error;
    ASSERT_TRUE(testtools::GetHlsForm(testtools::HlsForm::ShortSegments, live, error)) << error;
    testtools::HttpTestServer server;
    ASSERT_TRUE(server.AddDirectory("/gap", gap.dir));
    ASSERT_TRUE(server.AddDirectory("/live", live.dir));
    // Listed 0 and 1, then (on the first reload) 4 and 5 and the end: 2 and
    // 3 were never listed.
    auto window = [&](size_t first, size_t last, bool ended) {
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        for (size_t i = first; i <= last; ++i) text += "#EXTINF:" + live.extinf[i] + ",\n" + live.uris[i] + "\n";
        return text + (ended ? "#EXT-X-ENDLIST\n" : "");
    };
    server.AddText("/live/l.m3u8", window(0, 1, false));
    ASSERT_TRUE(server.Start());
    testtools::TempDir dir;
    testtools::CommandResult run =
        Cli("hls " + Quote(server.Url("/gap/" + gap.playlist)) + " -o " + Q(dir.Path() / "gap.mp4"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\nthe playlist marks gaps: 12.0 s of video missing (6 segments)\n"), std::string::npos)
        << run.output;
    std::thread slide([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.AddText("/live/l.m3u8", window(4, 5, true));
    });
    run = Cli("hls " + Quote(server.Url("/live/l.m3u8")) + " -o " + Q(dir.Path() / "live.mp4") + " -q");
    slide.join();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("sutura hls: warning: the live playlist dropped 2 segments before they could be listed "
                              "(media sequence 2 to 3): about 2.0 s missing\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("sutura hls: warning: the live playlist dropped segments before they could be fetched: "
                              "2.0 s of video missing (2 segments)\n"),
              std::string::npos)
        << run.output;
}

}  // namespace
