// The HLS export end to end through the public entry points, over a fake
// core player engine that serves transport stream segments made by ffmpeg:
// the output is judged against `ffmpeg -c copy` of the same bytes (ffprobe
// packet md5s; our decrypting processor for the keyed export), the ".tmp"
// file and its rename, the failures, progress and the extra boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "exporter/CorePlayer.h"
#include "exporter/EncyptedVideoExporter.h"
#include "sutura/Sutura.h"
#include "sutura/SuturaResults.h"
#include "tests/exporter/ExportChecks.h"
#include "tests/exporter/FakeCorePlayer.h"
#include "tests/tools/DecryptFile.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using fakeplayer::FakeService;
using fakeplayer::Script;
using testtools::ProbeResult;
using testtools::TsSource;
using namespace exportchecks;

// The query part matters: ExpectEngineUsedProperly compares this whole string with what the engine
// received, so an exporter that dropped or rewrote anything after the question mark would be
// noticed.
const wchar_t kUrl[] = L"https://media.example/live/index.m3u8?token=abc";
// Must stay 16 bytes, because Export passes that length to SetKey as a literal. The keyed test
// also decrypts with the same value.
const Bytes kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// ---------------------------------------------------------------- sources

struct Source {
    testtools::TsFixture fixture;
    Bytes whole;
    ProbeResult reference;  // ffprobe of ffmpeg's -c copy of `whole`
    // The fixture's segments, and the batches the pipeline makes of them,
    // each as one segment.
    std::vector<fakeplayer::Segment> segments;
    std::vector<fakeplayer::Segment> batch_segments;
};

// Makes one segment per range, in the order of the ranges. The ranges are not checked against the
// size of the input, so each must lie inside it.
std::vector<fakeplayer::Segment> Cut(const Bytes& whole, const std::vector<testtools::ByteRange>& ranges)
{
    std::vector<fakeplayer::Segment> segments;
    for (size_t i = 0; i < ranges.size(); ++i) {
        fakeplayer::Segment segment;
        const auto begin = whole.begin() + static_cast<std::ptrdiff_t>(ranges[i].offset);
        segment.bytes.assign(begin, begin + static_cast<std::ptrdiff_t>(ranges[i].size));
        // Three segments get 2000, 2010 and 2020 units, which add up to 6030. With equal values a
        // progress sum could not tell a skipped segment from one counted twice.
        segment.units = 2000 + 10 * i;  // distinct, so that sums show which were counted
        segments.push_back(std::move(segment));
    }
    return segments;
}

// Made once per run; null (with a failure) when the fixture cannot be made.
const Source* GetSource(TsSource which)
{
    // The map owns each Source through a unique_ptr, so a pointer handed out earlier stays valid
    // when another source is added. A failed attempt stores nothing, and the next caller tries
    // again.
    static std::map<TsSource, std::unique_ptr<Source>> sources;
    auto found = sources.find(which);
    if (found != sources.end()) return found->second.get();
    auto source = std::make_unique<Source>();
    std::string error;
    if (!testtools::GetTsFixture(which, source->fixture, error) ||
        !testtools::ProbeFile(source->fixture.reference, source->reference, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    source->whole = testtools::ReadFileBytes(source->fixture.whole);
    source->segments = Cut(source->whole, source->fixture.segments);
    source->batch_segments = Cut(source->whole, source->fixture.batches);
    return (sources[which] = std::move(source)).get();
}

// Skips the test without ffmpeg and stops it when the fixture failed. Both GTEST_SKIP and
// ASSERT_NE return from the enclosing function, so this belongs directly in a test body that
// returns void. It declares the variable in the caller's scope and therefore cannot be wrapped in
// braces.
#define LOAD_SOURCE(var, which)                                        \
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"; \
    const Source* var = GetSource(which);                              \
    ASSERT_NE(var, nullptr)

// ---------------------------------------------------------------- running an export

struct Listener : IExportProgressListener {
    // The (done, total) pairs in the order they were reported, so tests can check the sequence as
    // well as the number of calls.
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    int32_t OnExportProgress(uint64_t done, uint64_t total) override
    {
        calls.emplace_back(done, total);
        return 0;
    }
};

// Stands in for the SDK's initialise function. The exporter is given a plain function pointer,
// which can carry no object, so the answer to give and the arguments seen are static and shared by
// all tests in the process. SetUp resets only the count and the answer; the other fields keep the
// values of the last call.
struct InitializeCalls {
    static int count;
    static HRESULT answer;
    static std::string application_id;
    static int32_t deployment;
    static int32_t flags;
    static HRESULT Call(const char* id, int32_t deployment_, int32_t flags_)
    {
        ++count;
        // Constructing a std::string from a null pointer is undefined, so a null id is recorded as
        // a readable marker that no expected id matches.
        application_id = id != nullptr ? id : "(null)";
        deployment = deployment_;
        flags = flags_;
        return answer;
    }
};
int InitializeCalls::count = 0;
HRESULT InitializeCalls::answer = S_OK;
std::string InitializeCalls::application_id;
int32_t InitializeCalls::deployment = 0;
int32_t InitializeCalls::flags = 0;

// The engine the exporter uses while it lives; the real one afterwards.
class UseEngine {
public:
    explicit UseEngine(FakeService& service)
    {
        sutura::SetCorePlayerServiceForTesting(&service, &InitializeCalls::Call);
    }
    // Goes back to the real engine rather than to whichever service was set before, so two of
    // these must not overlap: the end of the inner one would also remove the outer one's service.
    ~UseEngine() { sutura::SetCorePlayerServiceForTesting(nullptr); }
    UseEngine(const UseEngine&) = delete;
    UseEngine& operator=(const UseEngine&) = delete;
};

// The key is borrowed and must outlive the call to Export; null means a clear export. Boxes are
// pairs of type and payload, added in the order given.
struct ExportOptions {
    const Bytes* key = nullptr;
    std::vector<std::pair<uint32_t, Bytes>> boxes;
};

// One export through the entry points, as a host makes it.
int32_t Export(FakeService& service, const fs::path& out, Listener& listener, const ExportOptions& options = {})
{
    // Declared before the exporter is created and destroyed after it has been released, so the
    // fake service is in place for the exporter's whole life.
    UseEngine engine(service);
    IExportEncryptedVideo* exporter = nullptr;
    EXPECT_EQ(WFT_CreateObject_EncryptedVideo(&exporter, nullptr), 0);
    // ASSERT macros cannot be used in a function that returns a value. The failure is recorded by
    // the EXPECT above, and -1 keeps callers from taking the result for a success.
    if (exporter == nullptr) return -1;
    if (options.key != nullptr) {
        EXPECT_EQ(exporter->SetKey(options.key->data(), 16), 0);
    }
    for (const auto& box : options.boxes)
        EXPECT_EQ(exporter->AddBox(box.first, box.second.data(), static_cast<uint32_t>(box.second.size())), 0);
    EXPECT_EQ(exporter->SetProgressListener(&listener), 0);
    const int32_t result = exporter->AddM3U8UrlAndExport(kUrl, out.wstring().c_str());
    // The exporter is destroyed before the result is returned, also after a failed export. Callers
    // can therefore expect no live engine objects as soon as Export is back.
    EXPECT_EQ(WFT_DestroyObject_EncryptedVideo(exporter), 0);
    return result;
}

// How the exporter treated the engine: one engine, closed once, every
// object released, every completion on the engine's thread, no misuse.
void ExpectEngineUsedProperly(FakeService& service)
{
    // Call this only after Export has returned, since the counts of closes and live objects are
    // final only then. It expects exactly one engine, so it does not suit a service shared by
    // several exports.
    fakeplayer::Record& record = service.record();
    EXPECT_EQ(record.engines.load(), 1);
    EXPECT_EQ(record.closes.load(), 1);
    EXPECT_EQ(record.live_objects.load(), 0) << "engine objects still referenced";
    EXPECT_EQ(record.misuse.load(), 0);
    // Comparing with the total number of completions requires every single one to have arrived off
    // the caller's thread, however many the export needed.
    EXPECT_EQ(record.completions_off_caller_thread.load(), record.completions.load());
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_TRUE(record.url == kUrl) << "the URL reaches the engine unchanged";
}

// Gives each test its own folder and log capture, and an environment without the application id
// setting. A setting on the developer's machine thus cannot change results, and it is put back
// afterwards.
class HlsExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv(sutura::kApplicationIdVariable);
        // The text is copied before unsetenv, because the pointer from getenv may not survive a
        // change to the environment. A separate flag records whether the variable existed, so that
        // one set to an empty string is restored as empty and not removed.
        if (old != nullptr) m_oldApplicationId = old;
        m_hadApplicationId = old != nullptr;
        unsetenv(sutura::kApplicationIdVariable);
        InitializeCalls::count = 0;
        InitializeCalls::answer = S_OK;
    }
    void TearDown() override
    {
        // A failed export explains itself in its level-4 lines.
        if (HasFailure()) {
            for (const auto& line : m_log.Lines())
                if (line.level == 4) std::cerr << "  log: " << line.text << "\n";
        }
        if (m_hadApplicationId)
            setenv(sutura::kApplicationIdVariable, m_oldApplicationId.c_str(), 1);
        else
            unsetenv(sutura::kApplicationIdVariable);
    }
    fs::path Out() const { return m_dir / "movie.mp4"; }
    // The path the exporter writes to until the rename: the whole output name with the suffix
    // added, not a replaced extension.
    fs::path Tmp() const { return m_dir / "movie.mp4.tmp"; }

    testtools::LogCapture m_log{true};  // the exporter logs through the global logger
    testtools::TempDir m_dir;
    std::string m_oldApplicationId;
    bool m_hadApplicationId = false;
};

// ---------------------------------------------------------------- complete exports

TEST_F(HlsExport, ClearAndKeyedExportsMatchFfmpegCopy)
{
    LOAD_SOURCE(source, TsSource::H264Aac);
    ASSERT_GE(source->fixture.batches.size(), 3u);
    // With more segments than batches, at least one batch has to hold several segments, so the
    // export really exercises the gathering.
    ASSERT_GT(source->segments.size(), source->fixture.batches.size()) << "segments are gathered into batches";
    Script script;
    script.segments = source->segments;

    // Without a key: clear video, one progress call per segment.
    {
        FakeService service(script);
        Listener listener;
        ASSERT_EQ(Export(service, Out(), listener), 0);
        ExpectEngineUsedProperly(service);
        EXPECT_FALSE(fs::exists(Tmp())) << "the .tmp file is renamed";
        ExpectSamePackets(Out(), source->reference, "clear");
        EXPECT_FALSE(HasProtectedVideo(Out()));
        uint64_t total = 0;
        for (const auto& segment : script.segments) total += segment.units;
        ASSERT_EQ(listener.calls.size(), script.segments.size());
        uint64_t done = 0;
        for (size_t i = 0; i < listener.calls.size(); ++i) {
            // The segment is added before the comparison, because a call reports the state after
            // its segment. Units of 2000, 2010 and 2020 would give (2000, 6030), (4010, 6030) and
            // (6030, 6030).
            done += script.segments[i].units;
            EXPECT_EQ(listener.calls[i], std::make_pair(done, total)) << "progress call " << i;
        }
    }

    // With a key: the video is protected, nothing reaches the listener, and
    // decrypted it is ffmpeg's again.
    {
        FakeService service(script);
        Listener listener;
        ExportOptions options;
        options.key = &kKey;
        // Writes to the same path as the clear export above, so this run also replaces a finished
        // file.
        ASSERT_EQ(Export(service, Out(), listener, options), 0);
        ExpectEngineUsedProperly(service);
        EXPECT_TRUE(listener.calls.empty()) << listener.calls.size() << " progress calls with a key";
        EXPECT_TRUE(HasProtectedVideo(Out()));
        const fs::path decrypted = m_dir / "decrypted.mp4";
        // Packets of protected video cannot be compared with the reference directly, so the file
        // is decrypted first with the key given to the exporter. Equal packets then show that the
        // encryption changed nothing else in them.
        testtools::WriteFileBytes(decrypted, DecryptVideo(testtools::ReadFileBytes(Out()), kKey));
        ExpectSamePackets(decrypted, source->reference, "keyed, decrypted");
    }
    // Covers both exports, since the capture lasts for the whole test.
    EXPECT_TRUE(m_log.Find("[ASSERT FAILURE]").empty());
}

TEST_F(HlsExport, TruncatedSegmentContributesOnlyTheBytesThatArrived)
{
    LOAD_SOURCE(source, TsSource::H264Aac);
    Script script;
    script.segments = source->segments;
    // A segment from the middle, so that whole segments come before and after the gap and the
    // export has to carry on past it.
    script.truncate_segment = static_cast<int>(script.segments.size() / 2);
    // Half the segment, rounded down to whole transport stream packets of 188 bytes. A segment of
    // 10000 bytes would give 5000, then 26 packets, so 4888 bytes. The cut therefore loses packets
    // but never splits one.
    script.truncated_size = script.segments[static_cast<size_t>(script.truncate_segment)].bytes.size() / 2 / 188 * 188;
    // What ffmpeg makes of the bytes that were delivered.
    const fs::path delivered = m_dir / "delivered.ts";
    const fs::path reference = m_dir / "reference.mp4";
    // The fake player itself says which bytes it will deliver for this script, so the reference
    // and the export start from the same input.
    testtools::WriteFileBytes(delivered, fakeplayer::DeliveredBytes(script));
    const testtools::CommandResult made = testtools::RunCommand(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + testtools::Quote(delivered.string()) + " -c copy " +
        testtools::Quote(reference.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    ProbeResult expected;
    std::string error;
    ASSERT_TRUE(testtools::ProbeFile(reference, expected, error)) << error;

    FakeService service(script);
    Listener listener;
    ASSERT_EQ(Export(service, Out(), listener), 0);
    ExpectEngineUsedProperly(service);
    ExpectSamePackets(Out(), expected, "truncated segment");
}

// The exporter hands its table of extra boxes to the writer, whose test
// checks how they are written.
TEST_F(HlsExport, ExtraBoxesArePassedToTheWriter)
{
    LOAD_SOURCE(source, TsSource::VideoOnly);
    Script script;
    script.segments = source->segments;
    FakeService service(script);
    Listener listener;
    ExportOptions options;
    options.boxes = {{0x736B6970, {1, 2, 3}}, {0x66726565, {4, 5}}};  // 'skip', 'free'
    ASSERT_EQ(Export(service, Out(), listener, options), 0);
    const std::vector<TopBox> boxes = TopLevelBoxes(testtools::ReadFileBytes(Out()));
    const std::string types = Types(boxes);
    // Only the presence of the boxes is checked here, not their order or content.
    EXPECT_NE(types.find("moov"), std::string::npos) << types;
    EXPECT_NE(types.find("free"), std::string::npos) << types;
    EXPECT_NE(types.find("skip"), std::string::npos) << types;
    ExpectSamePackets(Out(), source->reference, "with extra boxes");
}

// On this platform the rename replaces a file already at the output path.
TEST_F(HlsExport, TheFinishedFileReplacesAnExistingOutput)
{
    LOAD_SOURCE(source, TsSource::VideoOnly);
    // Filler that is no valid MP4. If any of it survived at the output path, the exact list of
    // boxes expected below would not match.
    testtools::WriteFileBytes(Out(), Bytes(100, 0xEE));
    Script script;
    script.segments = source->segments;
    FakeService service(script);
    Listener listener;
    ASSERT_EQ(Export(service, Out(), listener), 0);
    EXPECT_FALSE(fs::exists(Tmp()));
    // An exact match, so a missing, additional or reordered top-level box fails the test.
    EXPECT_EQ(Types(TopLevelBoxes(testtools::ReadFileBytes(Out()))), "ftyp mdat moov");
    EXPECT_EQ(m_log.Find("AddM3U8UrlAndExport end:  " + Out().string() + ", consuming time = ").size(), 1u);
}

TEST_F(HlsExport, AFailedRenameIsAnErrorAndKeepsTheCompleteTmpFile)
{
    LOAD_SOURCE(source, TsSource::VideoOnly);
    // A folder with something in it cannot be replaced by a file.
    fs::create_directory(Out());
    testtools::WriteFileBytes(Out() / "keep", Bytes{1});
    Script script;
    script.segments = source->segments;
    FakeService service(script);
    Listener listener;
    EXPECT_EQ(Export(service, Out(), listener), sutura::kErrorRenameOutput);
    // Stops here if the file is missing, because the checks below read it.
    ASSERT_TRUE(fs::exists(Tmp()));
    EXPECT_EQ(Types(TopLevelBoxes(testtools::ReadFileBytes(Tmp()))), "ftyp mdat moov");
    // The rename is the last step, so a failure there leaves a playable file: the moov box is
    // already written and the packets match the reference.
    ExpectSamePackets(Tmp(), source->reference, "the kept .tmp file");
    EXPECT_TRUE(fs::is_directory(Out()));
    const auto lines = m_log.Find("rename error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
}

// ---------------------------------------------------------------- the core player's initialisation

TEST_F(HlsExport, CoreSdkIsInitialisedUntilOneCallSucceeds)
{
    LOAD_SOURCE(source, TsSource::VideoOnly);
    Script script;
    // One segment is enough, because this test looks at the initialisation and exports four times.
    script.segments = {source->segments.front()};
    // Each row is one export, and the count is cumulative. Two failures and then a success make 1,
    // 2 and 3 calls; the fourth row stays at 3 because initialisation has already succeeded, so
    // its E_FAIL is never asked for.
    const struct {
        HRESULT answer;
        int calls_after;  // InitializeSDK calls in the process so far
        const char* application_id;  // the setting, or null
    } exports[] = {
        {E_FAIL, 1, nullptr},
        {E_FAIL, 2, "{0123ABCD-4567-89EF-0123-456789ABCDEF}"},
        {S_OK, 3, "not a guid"},
        {E_FAIL, 3, nullptr},
    };
    FakeService service(script);
    // Export is not used in the loop, because it would install and remove the service around each
    // export.
    UseEngine engine(service);  // one engine for the whole table: one process
    for (size_t i = 0; i < std::size(exports); ++i) {
        SCOPED_TRACE("export " + std::to_string(i));
        InitializeCalls::answer = exports[i].answer;
        if (exports[i].application_id != nullptr)
            setenv(sutura::kApplicationIdVariable, exports[i].application_id, 1);
        else
            unsetenv(sutura::kApplicationIdVariable);
        CEncyptedVideoExporter exporter(nullptr);
        // The initialisation's outcome does not stop the export.
        EXPECT_EQ(exporter.AddM3U8UrlAndExport(kUrl, Out().wstring().c_str()), 0);
        EXPECT_EQ(InitializeCalls::count, exports[i].calls_after);
        // A malformed setting counts as none.
        const std::string expected_id = i == 1 ? exports[i].application_id : sutura::kDefaultApplicationId;
        EXPECT_EQ(InitializeCalls::application_id, expected_id);
        EXPECT_EQ(InitializeCalls::deployment, 101);
        EXPECT_EQ(InitializeCalls::flags, 1);
    }
}

TEST_F(HlsExport, AnInitialisedSourceIsNotInitialisedAgain)
{
    LOAD_SOURCE(source, TsSource::VideoOnly);
    Script script;
    script.segments = source->segments;
    script.already_initialized = true;
    FakeService service(script);
    Listener listener;
    ASSERT_EQ(Export(service, Out(), listener), 0);
    // The counter shows that the step was not started at all, and the missing log line shows that
    // the exporter did not report timing it either.
    EXPECT_EQ(service.record().begin_initialize.load(), 0);
    EXPECT_TRUE(m_log.Find("[Performance]Initialize source stream spend").empty());
    ExpectSamePackets(Out(), source->reference, "initialised source");
}

// ---------------------------------------------------------------- failures

enum class TmpFile {
    Empty,        // created, nothing written
    FirstBatches  // the batches before the failing segment, as in a complete export
};

// One way for an export to fail. The script function is a lambda without captures, so it converts
// to a plain pointer, and it changes a script that is otherwise good. Every case makes the export
// return the same error, so the log line and WriteMData's own result are what tell the causes
// apart.
struct FailureCase {
    const char* name;
    void (*script)(Script&);
    int32_t write_mdata;  // WriteMData's own result (only logged by the driver)
    TmpFile tmp;
    // One call for each segment completed before the failure: a failure in segment index 2 leaves
    // two calls, for indexes 0 and 1.
    size_t progress_calls;
    const char* log;  // a level-4 line
};

// GoogleTest finds this by overload and prints the case's name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Segment indexes count from zero, so 2 is the third segment. Some log lines show an HRESULT as a
// signed decimal: E_FAIL, 0x80004005, appears as -2147467259, and 0x80072EFE as -2147012866.
const FailureCase kFailures[] = {
    {"PlaylistCannotBeLoaded", [](Script& s) { s.end_initialize = HRESULT(0x80190194u); }, HRESULT(0x80190194u),
     TmpFile::Empty, 0, "spInitialize->EndInitialize failed: hr = 0x80190194"},
    {"InitialisationCancelled", [](Script& s) { s.end_initialize = E_ABORT; }, E_ABORT, TmpFile::Empty, 0,
     "spInitialize->EndInitialize failed: hr = 0x80004004"},
    {"EngineCannotBeCreated", [](Script& s) { s.create_engine = E_OUTOFMEMORY; }, sutura::kErrorCreateEngine,
     TmpFile::Empty, 0, "CreateHttpLiveStreamingEngine failed: hr = 0x8007000E"},
    {"SingleByteStreamSource", [](Script& s) { s.source_type = ZDCorePlayer::kSourceByteStream; },
     sutura::kErrorSourceNotSegmented, TmpFile::Empty, 0, "Source stream type 1 (a single byte stream)"},
    {"UnknownSourceType", [](Script& s) { s.source_type = 3; }, E_UNEXPECTED, TmpFile::Empty, 0,
     "Unknown source stream type: 3"},
    {"ThirdSegmentCannotBeOpened", [](Script& s) { s.fail_segment = 2; }, E_FAIL, TmpFile::FirstBatches, 2,
     "ISegmentedStream: Read segment as byte stream failed: hr = -2147467259, segment_index = 2"},
    {"ThirdSegmentBreaksOff", [](Script& s) { s.fail_read_in = 2; }, sutura::kErrorReadByteStream,
     TmpFile::FirstBatches, 2, "[Sutura] Read data failed: hr = 0x80072EFE, -2147012866"},
};

class HlsExportFailure : public HlsExport, public ::testing::WithParamInterface<FailureCase> {
protected:
    // A complete clear export of the same segments, made once.
    static const Bytes& CompleteExport(const Source& source)
    {
        // Kept as bytes because the temporary folder disappears at the end of the block. The
        // export in here installs its own engine, so call this only while no other UseEngine is
        // alive; the test does so between its two runs.
        static Bytes complete;
        if (complete.empty()) {
            testtools::TempDir dir;
            Script script;
            script.segments = source.batch_segments;
            FakeService service(script);
            Listener listener;
            EXPECT_EQ(Export(service, dir / "complete.mp4", listener), 0);
            complete = testtools::ReadFileBytes(dir / "complete.mp4");
        }
        return complete;
    }
};

TEST_P(HlsExportFailure, EndsWithWriteMDataErrorAndKeepsTheTmpFile)
{
    const FailureCase& c = GetParam();
    LOAD_SOURCE(source, TsSource::H264Aac);
    // Each batch is one segment, so the segments before the failing one are
    // decoded before it fails.
    ASSERT_EQ(source->batch_segments.size(), 3u);
    Script script;
    script.segments = source->batch_segments;
    // Applied last, on top of the complete list of segments, so each case differs from a good
    // export only in its one fault.
    c.script(script);

    FakeService service(script);
    Listener listener;
    EXPECT_EQ(Export(service, Out(), listener), sutura::kErrorWriteMData);
    // Compared with each other instead of with 1, because one case fails while the engine is being
    // created.
    EXPECT_EQ(service.record().closes.load(), service.record().engines.load());
    EXPECT_EQ(service.record().live_objects.load(), 0);
    EXPECT_EQ(service.record().misuse.load(), 0);
    EXPECT_FALSE(fs::exists(Out()));
    ASSERT_TRUE(fs::exists(Tmp()));
    const Bytes tmp = testtools::ReadFileBytes(Tmp());
    if (c.tmp == TmpFile::Empty) {
        EXPECT_TRUE(tmp.empty()) << tmp.size() << " bytes";
    } else {
        // The amount of input in segments 0 and 1, which were decoded before the failure. The
        // partial file is judged against the start of a complete export of the same segments.
        const size_t two_batches = source->batch_segments[0].bytes.size() + source->batch_segments[1].bytes.size();
        ExpectStartOfExport(tmp, CompleteExport(*source), two_batches);
    }
    EXPECT_EQ(listener.calls.size(), c.progress_calls);
    // The log is checked before the direct run below, which meets the same failure and would add
    // to the lines counted here.
    const auto lines = m_log.Find(c.log);
    ASSERT_EQ(lines.size(), 1u) << c.log;
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(m_log.Find("WriteMData error ").size(), 1u);

    // WriteMData's own result, which the driver only logs.
    FakeService again(script);
    UseEngine engine(again);
    CEncyptedVideoExporter exporter(nullptr);
    // WriteMData needs an open export file, which the public entry point would otherwise have
    // created. A different name keeps this run away from the files checked above.
    ASSERT_EQ(exporter.CreateExportFile((m_dir / "direct.mp4").wstring().c_str()), 0);
    EXPECT_EQ(exporter.WriteMData(kUrl), c.write_mdata);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, HlsExportFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
