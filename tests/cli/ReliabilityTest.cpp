// What the command line does when things go wrong around it, tried as a
// user meets it: bad answers from the server, an outage, a trickle, a
// second export to the same output, signals, a full disk and the system's
// own refusals. Each case looks at the exit status, the one line on stderr
// and what is left on disk (the output folder and $TMPDIR).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/Fixtures.h"
#include "tests/tools/HlsFormFixtures.h"
#include "tests/tools/HttpTestServer.h"
#include "tests/tools/MergeFixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace {

namespace fs = std::filesystem;
using testtools::HttpFault;

using Clock = std::chrono::steady_clock;
// Failure guard only: every wait that should end ends long before.
constexpr auto kGuard = std::chrono::seconds(60);

// The command line run as a child process of its own, so that it can be
// signalled, limited and watched while it runs.
class Child {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to (or replacing) this process's
        rlim_t file_limit = RLIM_INFINITY;       // largest file it may write
        int stderr_pipe_bytes = 0;                // room in its stderr pipe (0: the system's)
    };

    Child(const std::vector<std::string>& args, const Options& options)
    {
        // Everything the child needs is made before it is forked: between
        // fork and exec only async-signal-safe calls.
        std::vector<std::string> argv_text = {SUTURA_CLI_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = options.env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const size_t equals = text.find('=');
            if (equals != std::string::npos) env.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
        std::vector<std::string> env_text;
        for (const auto& entry : env) env_text.push_back(entry.first + "=" + entry.second);
        std::vector<char*> argv;
        for (std::string& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);

        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        if (options.stderr_pipe_bytes > 0) fcntl(ends[0], F_SETPIPE_SZ, options.stderr_pipe_bytes);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        const rlimit limit = {options.file_limit, options.file_limit};
        m_pid = fork();
        if (m_pid == 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(ends[1], 2);
            if (options.file_limit != RLIM_INFINITY) {
                // A write past the limit then fails with EFBIG, as a full
                // disk fails with ENOSPC, instead of ending the process.
                signal(SIGXFSZ, SIG_IGN);
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(null);
        close(ends[1]);
        m_stderr = ends[0];
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Finish();
        }
        if (m_stderr >= 0) close(m_stderr);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0 && m_stderr >= 0; }
    void Signal(int signal) const { kill(m_pid, signal); }
    // Bytes waiting in its stderr pipe, unread.
    int Unread() const
    {
        int bytes = 0;
        return ioctl(m_stderr, FIONREAD, &bytes) == 0 ? bytes : -1;
    }

    // Reads its stderr to the end and waits for it: the exit status, or
    // -1 when it did not exit by itself.
    int Finish()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(m_stderr, buffer, sizeof(buffer));
            if (got > 0) {
                m_output.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        int raw = 0;
        while (waitpid(m_pid, &raw, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return m_status;
    }
    const std::string& Output() const { return m_output; }
    // Its stderr without the log lines -v sends there (they start with the date).
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < m_output.size()) {
            const size_t end = m_output.find('\n', at);
            const std::string line = m_output.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && !(line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-'))
                lines.push_back(line);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }

private:
    pid_t m_pid = -1;
    int m_stderr = -1;
    int m_status = -1;
    std::string m_output;
};

// Waits (as a failure guard only) until `done` holds.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = Clock::now() + kGuard;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A tmpfs of `bytes` at `at` (read-only when asked), unmounted when it goes;
// not mounted when this process may not mount.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, size_t bytes, bool read_only) : m_at(at)
    {
        fs::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes);
        m_mounted = mount("tmpfs", at.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted) umount2(m_at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    fs::path m_at;
    bool m_mounted = false;
};

const char kKey[] = "000102030405060708090a0b0c0d0e0f";

// The bundled sample over the loopback server: its own playlist at
// /sample/playlist.m3u8, and /signed.m3u8 naming the same segments with a
// query string that must never be shown.
class Reliability : public testing::Test {
public:
    void SetUp() override
    {
        if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is missing";
        ASSERT_TRUE(server.AddDirectory("/sample", kSample));
        std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
        for (int i = 0; i < 3; ++i) {
            playlist += "#EXTINF:2.0,\nsample/segment" + std::to_string(i) + ".ts?sig=secret\n";
        }
        server.AddText("/signed.m3u8", playlist + "#EXT-X-ENDLIST\n");
        ASSERT_TRUE(server.Start());
        fs::create_directory(tmp);
    }

    std::string SegmentUrl(int index) const { return server.Url("/sample/segment" + std::to_string(index) + ".ts"); }
    Child::Options WithTmpDir(Child::Options options = {}) const
    {
        options.env["TMPDIR"] = tmp.string();
        return options;
    }
    // The export of the signed playlist, undisturbed.
    std::vector<uint8_t> Undisturbed()
    {
        const fs::path out = dir / "undisturbed.mp4";
        Child child({"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q", "--key", kKey}, WithTmpDir());
        EXPECT_EQ(child.Finish(), 0) << child.Output();
        std::vector<uint8_t> bytes = testtools::ReadFileBytes(out);
        fs::remove(out);
        return bytes;
    }
    // Nothing is left but the files named.
    void ExpectLeft(const std::vector<std::string>& names, const std::string& what)
    {
        std::vector<std::string> expected = names;
        expected.push_back("tmp");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(dir.Path()), expected) << what;
        EXPECT_TRUE(Names(tmp).empty()) << what << ": $TMPDIR holds " << Join(Names(tmp));
    }

    const fs::path kSample = fs::path(SUTURA_SOURCE_DIR) / "samples" / "hls";
    testtools::HttpTestServer server;
    testtools::TempDir dir;
    const fs::path tmp = dir / "tmp";
};

// ---------------------------------------------------------------- answers that fail, once and for good

struct AnswerCase {
    const char* name;
    std::function<HttpFault()> fault;  // on segment 1, every time
    std::vector<std::string> options;  // besides the URL, -o and -q
    std::string line;                  // the one line on stderr, with URL for the segment's
    std::vector<std::string> left = {};  // in the output folder afterwards
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

std::vector<uint8_t> WebPage()
{
    const std::string page = "<html><body>Please log in</body></html>\n";
    std::vector<uint8_t> html;
    while (html.size() < 5120) html.insert(html.end(), page.begin(), page.end());
    html.resize(5120);
    return html;
}

std::vector<uint8_t> Noise()
{
    std::vector<uint8_t> bytes(4000);
    std::mt19937 random(11);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

const std::string kNotTs = ", not an MPEG transport stream (after 2 attempts) (code -19708)";
const AnswerCase kAnswers[] = {
    {"EmptyBody", [] { return HttpFault::Answer({}, "video/mp2t", HttpFault::kAlways); }, {"--retries", "1"},
     "sutura hls: reading the stream failed: segment 1 URL: HTTP 200 with 0 bytes of video/mp2t" + kNotTs},
    {"WebPage", [] { return HttpFault::Answer(WebPage(), "text/html", HttpFault::kAlways); }, {"--retries", "1"},
     "sutura hls: reading the stream failed: segment 1 URL: HTTP 200 with 5120 bytes of text/html" + kNotTs},
    {"RandomBytes", [] { return HttpFault::Answer(Noise(), "application/octet-stream", HttpFault::kAlways); },
     {"--retries", "1"},
     "sutura hls: reading the stream failed: segment 1 URL: HTTP 200 with 4000 bytes of application/octet-stream" +
         kNotTs},
    {"Trickle", [] { return HttpFault::Trickle(2, HttpFault::kAlways); }, {"--retries", "0", "--timeout", "3"},
     "sutura hls: reading the stream failed: segment 1 URL: the transfer stalled (under 4096 bytes a second for 3 s) "
     "(code -19708)"},
    {"WebPageKeepingThePartialFile", [] { return HttpFault::Answer(WebPage(), "text/html", HttpFault::kAlways); },
     {"--retries", "0", "--keep-partial"},
     "sutura hls: reading the stream failed: segment 1 URL: HTTP 200 with 5120 bytes of text/html, not an MPEG "
     "transport stream (code -19708)",
     {"out.mp4.tmp"}},
};

class ReliabilityAnswer : public Reliability, public testing::WithParamInterface<AnswerCase> {};

TEST_P(ReliabilityAnswer, FailsNamingTheSegmentAndLeavesNothing)
{
    const AnswerCase& c = GetParam();
    server.AddFault("/sample/segment1.ts", c.fault());
    const fs::path out = dir / "out.mp4";
    std::vector<std::string> args = {"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto start = Clock::now();
    Child child(args, WithTmpDir());
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Finish(), 1) << child.Output();
    EXPECT_LT(Clock::now() - start, kGuard);
    std::string line = c.line;
    line.replace(line.find("URL"), 3, SegmentUrl(1));
    EXPECT_EQ(child.Output(), line + "\n");
    EXPECT_EQ(child.Output().find("secret"), std::string::npos);
    ExpectLeft(c.left, c.name);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReliabilityAnswer, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// A bad answer that a retry mends costs nothing: the file is the one an
// undisturbed export makes. A segment cut short under a length that
// matches it passes too, with a warning on stderr that names it.
TEST_F(Reliability, MendedAnswersGiveTheSameFileAndAShortSegmentIsWarnedOf)
{
    const std::vector<uint8_t> undisturbed = Undisturbed();
    ASSERT_FALSE(undisturbed.empty());
    server.ResetCounters();
    const fs::path out = dir / "out.mp4";
    server.AddFault("/sample/segment1.ts", HttpFault::Answer(WebPage(), "text/html", 2));
    server.AddFault("/sample/segment2.ts", HttpFault::Answer({}, "video/mp2t"));
    {
        Child child({"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q", "--key", kKey}, WithTmpDir());
        EXPECT_EQ(child.Finish(), 0) << child.Output();
        EXPECT_EQ(child.Output(), "");
        EXPECT_TRUE(testtools::ReadFileBytes(out) == undisturbed) << "the mended export differs";
        EXPECT_EQ(server.RequestCount("/sample/segment1.ts"), 3);
    }
    fs::remove(out);

    std::vector<uint8_t> cut = testtools::ReadFileBytes(kSample / "segment1.ts");
    cut.resize(cut.size() / 4 / 188 * 188);
    server.AddFile("/sample/segment1.ts", cut, "video/mp2t");
    Child child({"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q"}, WithTmpDir());
    EXPECT_EQ(child.Finish(), 0) << child.Output();
    ASSERT_EQ(child.Lines().size(), 1u) << child.Output();
    EXPECT_EQ(child.Lines()[0].rfind("sutura hls: warning: segment 1 " + SegmentUrl(1) + ": its media cover 0.", 0),
              0u)
        << child.Output();
    ExpectLeft({"out.mp4"}, "a short segment");
}

// ---------------------------------------------------------------- an outage

// The server goes away for 3 s while segment 0 is on its way: the retries
// outlast it and the file is the one an undisturbed export makes.
TEST_F(Reliability, AServerDownForThreeSecondsCostsNothing)
{
    const std::vector<uint8_t> undisturbed = Undisturbed();
    ASSERT_FALSE(undisturbed.empty());
    server.ResetCounters();
    server.SetRequestDelay(300);
    const uint16_t port = server.Port();
    const fs::path out = dir / "out.mp4";
    Child child({"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q", "--key", kKey, "--jobs", "1"},
                WithTmpDir());
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitUntil([&] { return server.RequestCount("/sample/segment0.ts") > 0; }));
    server.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server.SetRequestDelay(0);
    ASSERT_TRUE(server.Start(port));
    EXPECT_EQ(child.Finish(), 0) << child.Output();
    EXPECT_EQ(child.Output(), "");
    EXPECT_TRUE(testtools::ReadFileBytes(out) == undisturbed) << "the export across the outage differs";
    ExpectLeft({"out.mp4"}, "an outage");
}

// ---------------------------------------------------------------- two exports, one output

TEST_F(Reliability, ASecondExportToTheSameOutputFailsAtOnce)
{
    const std::vector<uint8_t> undisturbed = Undisturbed();
    ASSERT_FALSE(undisturbed.empty());
    server.ResetCounters();
    // Held until the second exports have been refused.
    server.AddFault("/sample/segment1.ts", HttpFault::Delay(60000));
    const fs::path out = dir / "same.mp4";
    Child first({"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q", "--key", kKey}, WithTmpDir());
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(WaitUntil([&] { return server.RequestCount("/sample/segment1.ts") > 0; }));
    ASSERT_TRUE(fs::exists(out.string() + ".tmp"));

    for (const std::vector<std::string>& second :
         {std::vector<std::string>{"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q"},
          std::vector<std::string>{"merge", (kSample / "segment0.ts").string(), "-o", out.string(), "-q"}}) {
        Child child(second, WithTmpDir());
        EXPECT_EQ(child.Finish(), 1) << child.Output();
        EXPECT_EQ(child.Output(), "sutura " + second[0] + ": another export is writing " + out.string() + "\n");
        EXPECT_TRUE(fs::exists(out.string() + ".tmp")) << "the first export's file stays";
    }
    server.ReleaseDelays();
    EXPECT_EQ(first.Finish(), 0) << first.Output();
    EXPECT_TRUE(testtools::ReadFileBytes(out) == undisturbed) << "the first export's file was disturbed";
    ExpectLeft({"same.mp4"}, "two exports");
}

// ---------------------------------------------------------------- signals

struct SignalCase {
    const char* name;
    int signal;
    int status;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

const SignalCase kSignals[] = {{"Interrupt", SIGINT, 130}, {"Termination", SIGTERM, 143}, {"HangUp", SIGHUP, 129}};

class ReliabilitySignal : public Reliability, public testing::WithParamInterface<SignalCase> {};

// An HLS export waiting for a slow segment stops at once, leaving nothing.
TEST_P(ReliabilitySignal, EndsAnHlsExportCleanly)
{
    const SignalCase& c = GetParam();
    server.AddFault("/sample/segment1.ts", HttpFault::Delay(30000));
    const fs::path out = dir / "out.mp4";
    Child child({"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q", "--key", kKey}, WithTmpDir());
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitUntil([&] { return server.RequestCount("/sample/segment1.ts") > 0; }));
    ASSERT_TRUE(fs::exists(out.string() + ".tmp"));
    const auto signalled = Clock::now();
    child.Signal(c.signal);
    EXPECT_EQ(child.Finish(), c.status) << child.Output();
    const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    EXPECT_LT(seconds, 5.0) << "stopping took " << seconds << " s";
    EXPECT_EQ(child.Output(), "sutura hls: cancelled\n");
    ExpectLeft({}, c.name);
}

// A merge of transport-stream pieces stops in the middle, its temporary
// pieces and its output's ".tmp" file gone. It is held in the middle by
// its own log: -v sends the log to stderr, whose pipe has little room, and
// the merge waits in a write there until the test reads it.
TEST_P(ReliabilitySignal, EndsAMergeOfTransportStreamsCleanly)
{
    const SignalCase& c = GetParam();
    testtools::PieceSet ts;
    SUTURA_REQUIRE_MERGE_PIECES(ts, testtools::PieceKind::Ts);
    const fs::path out = dir / "out.mp4";
    std::vector<std::string> args = {"merge"};
    for (int i = 0; i < 30; ++i) args.push_back(ts.pieces[static_cast<size_t>(i) % 3].string());
    args.insert(args.end(), {"-o", out.string(), "-v"});
    Child::Options options = WithTmpDir();
    options.stderr_pipe_bytes = 4096;
    Child child(args, options);
    ASSERT_TRUE(child.Started());
    // Blocked on a full pipe, with pieces remuxed to $TMPDIR.
    // (a line goes into the pipe whole, so the pipe may keep a little room)
    ASSERT_TRUE(WaitUntil([&] { return child.Unread() >= 3500; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Names(tmp).empty()) << "no temporary piece yet";
    EXPECT_TRUE(fs::exists(out.string() + ".tmp"));
    child.Signal(c.signal);
    EXPECT_EQ(child.Finish(), c.status) << child.Output().substr(0, 2000);
    EXPECT_EQ(Join(child.Lines()), "sutura merge: cancelled\n");
    ExpectLeft({}, c.name);
}

INSTANTIATE_TEST_SUITE_P(Signals, ReliabilitySignal, testing::ValuesIn(kSignals),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// A live playlist that lists one more segment every second and never
// ends: an interrupt ends the recording, and the file is finished with what
// was recorded, kept and playable (its packets the stream's first); a
// termination request still cancels it, leaving nothing.
TEST_F(Reliability, AnInterruptFinishesALiveRecordingATerminationCancelsIt)
{
    testtools::HlsFormSource source;
    std::string error;
    ASSERT_TRUE(testtools::GetHlsForm(testtools::HlsForm::ShortSegments, source, error)) << error;
    ASSERT_TRUE(server.AddDirectory("/live", source.dir));
    std::atomic<bool> stop{false};
    auto publish = [&](size_t count) {
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (size_t i = 0; i < count; ++i) text += "#EXTINF:" + source.extinf[i] + ",\n" + source.uris[i] + "\n";
        server.AddText("/live/l.m3u8", text);
    };
    publish(1);
    std::thread grower([&] {
        for (size_t count = 2; count <= source.uris.size() && !stop; ++count) {
            for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            publish(count);
        }
    });
    struct StopCase {
        int signal;
        int status;
    };
    for (const StopCase& c : {StopCase{SIGINT, 0}, StopCase{SIGTERM, 143}}) {
        SCOPED_TRACE(c.signal == SIGINT ? "interrupt" : "termination");
        server.ResetCounters();
        const fs::path out = dir / "live.mp4";
        Child child({"hls", server.Url("/live/l.m3u8"), "-o", out.string()}, WithTmpDir());
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(WaitUntil([&] { return server.RequestCount("/live/" + source.uris[2]) > 0; }));
        const auto signalled = Clock::now();
        child.Signal(c.signal);
        EXPECT_EQ(child.Finish(), c.status) << child.Output();
        const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
        EXPECT_LT(seconds, 5.0) << "stopping took " << seconds << " s";
        if (c.status != 0) {
            ASSERT_FALSE(child.Lines().empty());
            EXPECT_EQ(child.Lines().back(), "sutura hls: cancelled") << child.Output();
            ExpectLeft({}, "a cancelled live recording");
            continue;
        }
        const std::string lines = Join(child.Lines());
        EXPECT_NE(lines.find("wrote " + out.string()), std::string::npos) << lines;
        EXPECT_NE(lines.find("the live recording was ended by an interrupt"), std::string::npos) << lines;
        ExpectLeft({"live.mp4"}, "a live recording ended by an interrupt");
        // Playable, and the stream's first packets.
        const testtools::CommandResult decoded =
            testtools::RunCommand("ffmpeg -nostdin -v error -i " + testtools::Quote(out.string()) + " -f null - 2>&1");
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.output, "");
        testtools::ProbeResult ours;
        testtools::ProbeResult reference;
        ASSERT_TRUE(testtools::ProbeFile(out, ours, error)) << error;
        ASSERT_TRUE(testtools::ProbeFile(source.sections[0][0].reference, reference, error)) << error;
        for (const char* type : {"video", "audio"}) {
            const testtools::ProbeStream* got = ours.Find(type);
            const testtools::ProbeStream* all = reference.Find(type);
            ASSERT_TRUE(got != nullptr && all != nullptr) << type;
            EXPECT_GE(got->packets.size(), all->packets.size() / source.uris.size() * 2) << type;
            ASSERT_LE(got->packets.size(), all->packets.size()) << type;
            for (size_t i = 0; i < got->packets.size(); ++i) {
                if (got->packets[i].md5 != all->packets[i].md5) {
                    ADD_FAILURE() << type << " packet " << i << " is not the stream's";
                    break;
                }
            }
        }
        fs::remove(out);
    }
    stop = true;
    grower.join();
}

// ---------------------------------------------------------------- the system's refusals

// A full disk: a small tmpfs gives ENOSPC when this process may mount one;
// a file-size limit gives EFBIG everywhere. Either way the message names
// the cause and the file, and nothing is left.
TEST_F(Reliability, AFullDiskSaysSoAndLeavesNothing)
{
    {
        SmallDisk disk(dir / "small", 64 * 1024, false);
        if (disk.Mounted()) {
            const fs::path out = dir / "small" / "out.mp4";
            Child child({"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q", "--key", kKey}, WithTmpDir());
            EXPECT_EQ(child.Finish(), 1) << child.Output();
            EXPECT_EQ(child.Output(), "sutura hls: no space left on device while writing " + out.string() + ".tmp\n");
            EXPECT_TRUE(Names(dir / "small").empty()) << Join(Names(dir / "small"));
        }
    }
    fs::remove(dir / "small");
    const fs::path out = dir / "out.mp4";
    Child::Options limited = WithTmpDir();
    limited.file_limit = 100 * 1024;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hls", server.Url("/signed.m3u8"), "-o", out.string(), "-q", "--key", kKey},
          std::vector<std::string>{"merge", (kSample / "segment0.ts").string(), (kSample / "segment1.ts").string(),
                                   (kSample / "segment2.ts").string(), "-o", out.string(), "-q"}}) {
        Child child(args, limited);
        EXPECT_EQ(child.Finish(), 1) << child.Output();
        EXPECT_EQ(child.Output(), "sutura " + args[0] + ": file too large while writing " + out.string() + ".tmp\n");
        ExpectLeft({}, args[0] + " over the file-size limit");
    }
}

struct RefusalCase {
    const char* name;
    std::function<std::vector<std::string>(Reliability&)> args;
    std::map<std::string, std::string> env;
    std::string line;  // <dir> stands for the test's folder, <piece0> for the first piece
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ReliabilityRefusal : public Reliability, public testing::WithParamInterface<RefusalCase> {
public:
    static fs::path Piece(int index)
    {
        testtools::PieceSet ts;
        std::string error;
        ts = testtools::MergePieces(testtools::PieceKind::Ts, error);
        return ts.pieces.empty() ? fs::path() : ts.pieces[static_cast<size_t>(index)];
    }
};

const RefusalCase kRefusals[] = {
    {"MissingFolder",
     [](Reliability& r) {
         return std::vector<std::string>{"hls", r.server.Url("/signed.m3u8"), "-o", (r.dir / "no" / "out.mp4").string()};
     },
     {},
     "sutura hls: the folder <dir>/no does not exist"},
    {"MissingTmpDir",
     [](Reliability& r) {
         return std::vector<std::string>{"merge", ReliabilityRefusal::Piece(0).string(),
                                         ReliabilityRefusal::Piece(1).string(), "-o", (r.dir / "out.mp4").string()};
     },
     {{"TMPDIR", "/nonexistent-tmpdir"}},
     "sutura merge: cannot remux <piece0>: the temporary folder /nonexistent-tmpdir does not exist (TMPDIR)"},
    {"RemuxOfText",
     [](Reliability& r) {
         testtools::WriteFileBytes(r.dir / "notes.ts", std::vector<uint8_t>{'h', 'i', '\n'});
         return std::vector<std::string>{"remux", (r.dir / "notes.ts").string(), "-o", (r.dir / "out.mp4").string()};
     },
     {},
     "sutura remux: '<dir>/notes.ts' is not an MPEG transport stream"},
    {"RemuxOfNothing",
     [](Reliability& r) {
         testtools::WriteFileBytes(r.dir / "empty.ts", {});
         return std::vector<std::string>{"remux", (r.dir / "empty.ts").string(), "-o", (r.dir / "out.mp4").string()};
     },
     {},
     "sutura remux: '<dir>/empty.ts' is not an MPEG transport stream"},
    {"CutPiece",
     [](Reliability& r) {
         // A piece whose movie box comes first and whose media are cut off.
         testtools::PieceSet mp4;
         std::string error;
         mp4 = testtools::MergePieces(testtools::PieceKind::Mp4, error);
         const fs::path faststart = r.dir / "faststart.mp4";
         testtools::RunCommand("ffmpeg -nostdin -v error -y -i " + testtools::Quote(mp4.pieces[1].string()) +
                               " -c copy -movflags +faststart " + testtools::Quote(faststart.string()));
         std::vector<uint8_t> bytes = testtools::ReadFileBytes(faststart);
         bytes.resize(bytes.size() * 2 / 3);
         testtools::WriteFileBytes(r.dir / "cut.mp4", bytes);
         fs::remove(faststart);
         return std::vector<std::string>{"merge", mp4.pieces[0].string(), (r.dir / "cut.mp4").string(), "-o",
                                         (r.dir / "out.mp4").string()};
     },
     {},
     "sutura merge: <dir>/cut.mp4 is cut short: its movie describes media past its end"},
};

TEST_P(ReliabilityRefusal, NamesTheCauseAndLeavesNothing)
{
    const RefusalCase& c = GetParam();
    const std::vector<std::string> args = c.args(*this);
    Child::Options options = WithTmpDir();
    for (const auto& entry : c.env) options.env[entry.first] = entry.second;
    Child child(args, options);
    EXPECT_EQ(child.Finish(), 1) << child.Output();
    std::string line = c.line;
    for (const auto& [mark, with] : {std::pair<std::string, std::string>{"<dir>", dir.Path().string()},
                                     {"<piece0>", Piece(0).string()}}) {
        for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at + with.size()))
            line.replace(at, mark.size(), with);
    }
    EXPECT_EQ(child.Output(), line + "\n");
    std::vector<std::string> inputs;
    for (const std::string& name : Names(dir.Path()))
        if (name != "tmp" && name.find("out.mp4") == std::string::npos) inputs.push_back(name);
    ExpectLeft(inputs, c.name);
}

INSTANTIATE_TEST_SUITE_P(Causes, ReliabilityRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A read-only file system is named as such (when this process may mount one).
TEST_F(Reliability, AReadOnlyFileSystemIsNamed)
{
    SmallDisk disk(dir / "ro", 64 * 1024, true);
    if (!disk.Mounted()) GTEST_SKIP() << "this process may not mount a file system";
    const fs::path out = dir / "ro" / "out.mp4";
    Child child({"hls", server.Url("/signed.m3u8"), "-o", out.string()}, WithTmpDir());
    EXPECT_EQ(child.Finish(), 1) << child.Output();
    EXPECT_EQ(child.Output(),
              "sutura hls: cannot create the output file " + out.string() + ".tmp: read-only file system\n");
}

}  // namespace
