// The HLS export through the whole stack, as a host runs it: the public
// entry points, our core player engine with its HTTP transfers, and the
// writer. Transport streams made by ffmpeg are cut into their segments and
// served by the loopback test server with playlists written here (master
// playlists, AES-128 keys, injected faults); the output is judged against
// what `ffmpeg -c copy` makes of the same bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "exporter/CorePlayer.h"
#include "host/ZDCorePlayer.h"
#include "host/ZDPlayerSettings.h"
#include "support/RefPtr.h"
#include "sutura/Sutura.h"
#include "sutura/SuturaResults.h"
#include "tests/exporter/ExportChecks.h"
#include "tests/tools/DecryptFile.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/HttpTestServer.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"
#include "tests/tools/Hex.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using sutura::CComPtr;
using testtools::Hex;
using testtools::HttpFault;
using testtools::ProbeResult;
using testtools::TsSource;
using namespace exportchecks;

const Bytes kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// The keys of the AES-128 segments, and the IV an EXT-X-KEY tag names.
const Bytes kSegmentKey1 = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const Bytes kSegmentKey2 = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
const Bytes kTagIv = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Failure guard only.
constexpr auto kGuard = std::chrono::seconds(30);

// ---------------------------------------------------------------- sources

struct Source {
    testtools::TsFixture fixture;
    ProbeResult reference;  // ffprobe of ffmpeg's -c copy of the segments, one after the other
    std::vector<Bytes> segments;
    // The batches the pipeline makes of the segments, each as one segment:
    // a failure after the second of them leaves two decoded batches.
    std::vector<Bytes> batch_segments;
};

std::vector<Bytes> Cut(const Bytes& whole, const std::vector<testtools::ByteRange>& ranges)
{
    std::vector<Bytes> pieces;
    for (const testtools::ByteRange& range : ranges) {
        const auto begin = whole.begin() + static_cast<std::ptrdiff_t>(range.offset);
        pieces.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(range.size));
    }
    return pieces;
}

// Made once per run; null (with a failure) when the fixture cannot be made.
const Source* GetSource(TsSource which)
{
    static std::map<TsSource, std::unique_ptr<Source>> sources;
    const auto found = sources.find(which);
    if (found != sources.end()) return found->second.get();
    auto source = std::make_unique<Source>();
    std::string error;
    if (!testtools::GetTsFixture(which, source->fixture, error) ||
        !testtools::ProbeFile(source->fixture.reference, source->reference, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    const Bytes whole = testtools::ReadFileBytes(source->fixture.whole);
    source->segments = Cut(whole, source->fixture.segments);
    source->batch_segments = Cut(whole, source->fixture.batches);
    return (sources[which] = std::move(source)).get();
}

#define LOAD_SOURCE(var, which)        \
    const Source* var = GetSource(which); \
    ASSERT_NE(var, nullptr)

Bytes EncryptCbc(const Bytes& clear, const Bytes& key, const Bytes& iv)
{
    Bytes out(clear.size() + 16);
    int written = 0;
    int last = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const bool done = context != nullptr &&
                      EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                      EVP_EncryptUpdate(context, out.data(), &written, clear.data(), static_cast<int>(clear.size())) ==
                          1 &&
                      EVP_EncryptFinal_ex(context, out.data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    EXPECT_TRUE(done) << "encrypting a segment";
    out.resize(static_cast<size_t>(written + last));
    return out;
}

// The IV of a segment without an IV attribute: its media sequence number.
Bytes SequenceIv(uint64_t sequence)
{
    Bytes iv(16, 0);
    for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<uint8_t>(sequence >> (8 * i));
    return iv;
}

// ---------------------------------------------------------------- playlists

// Each segment's EXTINF, distinct so that progress sums show which were counted.
uint64_t SegmentMs(size_t index) { return 2000 + 10 * index; }

std::string SegmentPath(const std::string& folder, size_t index)
{
    return folder + "/seg" + std::to_string(index) + ".ts";
}
std::string PlaylistPath(const std::string& folder) { return folder + "/index.m3u8"; }

// Serves `segments` as folder/seg<i>.ts with the media playlist
// folder/index.m3u8 (relative URIs). `tags` follow the header; `before(i)`
// gives the lines ahead of segment i's EXTINF.
void ServeMedia(testtools::HttpTestServer& server, const std::string& folder, const std::vector<Bytes>& segments,
                const std::string& tags = "", const std::function<std::string(size_t)>& before = nullptr)
{
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n" + tags;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (before) text += before(i);
        char extinf[64];
        std::snprintf(extinf, sizeof(extinf), "#EXTINF:%llu.%03llu,\n",
                      static_cast<unsigned long long>(SegmentMs(i) / 1000),
                      static_cast<unsigned long long>(SegmentMs(i) % 1000));
        text += extinf + std::string("seg") + std::to_string(i) + ".ts\n";
        server.AddFile(SegmentPath(folder, i), segments[i], "video/mp2t");
    }
    text += "#EXT-X-ENDLIST\n";
    server.AddText(PlaylistPath(folder), text, "application/vnd.apple.mpegurl");
}

// ---------------------------------------------------------------- exporting

struct Listener : IExportProgressListener {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    int32_t OnExportProgress(uint64_t done, uint64_t total) override
    {
        calls.emplace_back(done, total);
        return 0;
    }
};

// One export through the entry points, as a host makes it.
int32_t Export(const std::string& url, const fs::path& out, Listener& listener, const Bytes* key = nullptr)
{
    return exportchecks::Export(url, out, key, &listener).result;
}

// ---------------------------------------------------------------- the suite

class HlsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_EQ(ZDPlayer_SetOption("reset", ""), S_OK);
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override
    {
        ZDPlayer_SetOption("reset", "");
        // A failed export explains itself in its level-4 lines.
        if (HasFailure()) {
            for (const auto& line : m_log.Lines())
                if (line.level >= 4) std::cerr << "  log: " << line.text << "\n";
        }
    }
    fs::path Out() const { return m_dir / "movie.mp4"; }
    fs::path Tmp() const { return m_dir / "movie.mp4.tmp"; }
    std::string Url(const std::string& path) const { return m_server.Url(path); }

    // A clear export of `segments` without faults, made once per source and form.
    const Bytes& Baseline(const std::string& name, const std::vector<Bytes>& segments)
    {
        static std::map<std::string, Bytes> made;
        Bytes& bytes = made[name];
        if (bytes.empty()) {
            testtools::HttpTestServer server;
            EXPECT_TRUE(server.Start());
            ServeMedia(server, "/base", segments);
            testtools::TempDir dir;
            Listener listener;
            EXPECT_EQ(Export(server.Url(PlaylistPath("/base")), dir / "base.mp4", listener), 0) << "baseline";
            bytes = testtools::ReadFileBytes(dir / "base.mp4");
        }
        return bytes;
    }

    testtools::LogCapture m_log{true};  // the exporter and the engine log through the global logger
    testtools::HttpTestServer m_server;
    testtools::TempDir m_dir;
};

// ---------------------------------------------------------------- a master playlist

struct VariantCase {
    const char* name;
    const char* option;  // the "variant" setting, or null for the default
    size_t chosen;
};

void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.name; }

// Three variants of different sources, so the output shows which one it is.
const TsSource kVariantSources[] = {TsSource::VideoOnly, TsSource::H264Aac, TsSource::HevcAac};
const char kMaster[] =
    "#EXTM3U\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n"
    "v0/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\n"
    "v1/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1200000,RESOLUTION=960x540\n"
    "v2/index.m3u8\n";

class HlsEndToEndVariant : public HlsEndToEnd, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(HlsEndToEndVariant, ExportsTheChosenVariantOnly)
{
    const VariantCase& c = GetParam();
    std::vector<const Source*> sources;
    for (size_t i = 0; i < 3; ++i) {
        LOAD_SOURCE(source, kVariantSources[i]);
        sources.push_back(source);
        ServeMedia(m_server, "/v" + std::to_string(i), source->segments);
    }
    m_server.AddText("/master.m3u8", kMaster, "application/vnd.apple.mpegurl");
    if (c.option != nullptr) {
        ASSERT_EQ(ZDPlayer_SetOption("variant", c.option), S_OK) << c.option;
    }

    Listener listener;
    ASSERT_EQ(Export(Url("/master.m3u8"), Out(), listener), 0);
    ExpectSamePackets(Out(), sources[c.chosen]->reference, "variant " + std::to_string(c.chosen));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(m_server.RequestCount(PlaylistPath("/v" + std::to_string(i))), i == c.chosen ? 1 : 0)
            << "requests for the playlist of variant " << i;
    EXPECT_EQ(listener.calls.size(), sources[c.chosen]->segments.size());
}

INSTANTIATE_TEST_SUITE_P(Choices, HlsEndToEndVariant,
                         ::testing::Values(VariantCase{"DefaultIsTheHighestBandwidth", nullptr, 1},
                                           VariantCase{"Worst", "worst", 0},
                                           VariantCase{"ByIndex", "2", 2},
                                           VariantCase{"ByResolution", "640x360", 0},
                                           VariantCase{"ByClosestBandwidth", "1300000bps", 2}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- a media playlist

TEST_F(HlsEndToEnd, ClearAndKeyedExportsMatchFfmpegCopyAndOnlyTheClearOneReportsProgress)
{
    LOAD_SOURCE(source, TsSource::H264Aac);
    ASSERT_GT(source->segments.size(), source->fixture.batches.size()) << "segments are gathered into batches";
    ServeMedia(m_server, "/m", source->segments);
    const std::string url = Url(PlaylistPath("/m"));

    // Without a key: clear video, one progress call per segment in EXTINF
    // milliseconds.
    Listener clear;
    ASSERT_EQ(Export(url, Out(), clear), 0);
    EXPECT_FALSE(fs::exists(Tmp())) << "the .tmp file is renamed";
    ExpectSamePackets(Out(), source->reference, "clear");
    EXPECT_FALSE(HasProtectedVideo(Out()));
    uint64_t total = 0;
    for (size_t i = 0; i < source->segments.size(); ++i) total += SegmentMs(i);
    ASSERT_EQ(clear.calls.size(), source->segments.size()) << "progress calls";
    uint64_t done = 0;
    for (size_t i = 0; i < clear.calls.size(); ++i) {
        done += SegmentMs(i);
        EXPECT_EQ(clear.calls[i], std::make_pair(done, total)) << "progress call " << i;
    }

    // With a key: protected video, a silent listener, and decrypted it is
    // ffmpeg's again.
    Listener keyed;
    ASSERT_EQ(Export(url, Out(), keyed, &kKey), 0);
    EXPECT_EQ(keyed.calls.size(), 0u) << "progress calls with a key";
    EXPECT_TRUE(HasProtectedVideo(Out()));
    const fs::path decrypted = m_dir / "decrypted.mp4";
    testtools::WriteFileBytes(decrypted, DecryptVideo(testtools::ReadFileBytes(Out()), kKey));
    ExpectSamePackets(decrypted, source->reference, "keyed, decrypted");
    EXPECT_TRUE(m_log.Find("[ASSERT FAILURE]").empty());
}

// ---------------------------------------------------------------- AES-128 segments

enum class Keying { Clear, Key1TagIv, Key1SequenceIv, Key2SequenceIv };

struct AesCase {
    const char* name;
    uint64_t media_sequence;
    Keying thirds[3];  // how each third of the segments is keyed
    int key1_requests;
    int key2_requests;
};

void PrintTo(const AesCase& c, std::ostream* out) { *out << c.name; }

class HlsEndToEndAes : public HlsEndToEnd, public ::testing::WithParamInterface<AesCase> {};

// The keys, their URIs and the decryption of whole segments through to the
// output. A wrong IV would garble only the first 16 bytes of a segment (its
// service description packet, which demuxing drops): the IV itself is
// judged byte for byte in the engine's own tests.

TEST_P(HlsEndToEndAes, ExportsTheFramesOfItsClearTwin)
{
    const AesCase& c = GetParam();
    LOAD_SOURCE(source, TsSource::H264Aac);
    const std::vector<Bytes>& segments = source->segments;
    const size_t count = segments.size();
    ASSERT_GE(count, 3u);
    auto keying = [&](size_t i) { return c.thirds[std::min<size_t>(2, i * 3 / count)]; };

    std::vector<Bytes> encrypted;
    for (size_t i = 0; i < count; ++i) {
        const Keying k = keying(i);
        const Bytes& key = k == Keying::Key2SequenceIv ? kSegmentKey2 : kSegmentKey1;
        const Bytes iv = k == Keying::Key1TagIv ? kTagIv : SequenceIv(c.media_sequence + i);
        encrypted.push_back(k == Keying::Clear ? segments[i] : EncryptCbc(segments[i], key, iv));
    }
    m_server.AddFile("/keys/1.key", kSegmentKey1, "application/octet-stream");
    m_server.AddFile("/keys/2.key", kSegmentKey2, "application/octet-stream");
    // A key tag wherever the keying changes.
    auto before = [&](size_t i) -> std::string {
        if (i > 0 && keying(i) == keying(i - 1)) return "";
        switch (keying(i)) {
            case Keying::Clear: return "#EXT-X-KEY:METHOD=NONE\n";
            case Keying::Key1TagIv: return "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/1.key\",IV=0x" + Hex(kTagIv) + "\n";
            case Keying::Key1SequenceIv: return "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/1.key\"\n";
            case Keying::Key2SequenceIv: return "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/2.key\"\n";
        }
        return "";
    };
    ServeMedia(m_server, "/aes", encrypted, "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(c.media_sequence) + "\n",
               before);

    Listener listener;
    ASSERT_EQ(Export(Url(PlaylistPath("/aes")), Out(), listener), 0);
    EXPECT_TRUE(testtools::ReadFileBytes(Out()) == Baseline("segments", segments))
        << "the export differs from its clear twin's";
    EXPECT_EQ(m_server.RequestCount("/keys/1.key"), c.key1_requests) << "each key is fetched once";
    EXPECT_EQ(m_server.RequestCount("/keys/2.key"), c.key2_requests) << "each key is fetched once";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, HlsEndToEndAes,
    ::testing::Values(
        AesCase{"IvFromTheTag", 0, {Keying::Key1TagIv, Keying::Key1TagIv, Keying::Key1TagIv}, 1, 0},
        AesCase{"IvFromTheSequenceNumber", 7, {Keying::Key1SequenceIv, Keying::Key1SequenceIv, Keying::Key1SequenceIv},
                1, 0},
        AesCase{"KeysChangeWithClearSegmentsBetween", 300, {Keying::Key1TagIv, Keying::Clear, Keying::Key2SequenceIv},
                1, 1}),
    [](const ::testing::TestParamInfo<AesCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- faults that retries survive

struct FaultCase {
    const char* name;
    int segment;  // the segment the fault hits, or -1 for the playlist
    HttpFault fault;
    int requests;  // of the faulty path
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

std::string FaultPath(const std::string& folder, int segment)
{
    return segment < 0 ? PlaylistPath(folder) : SegmentPath(folder, static_cast<size_t>(segment));
}

// libcurl may resend a request silently when a reused connection is closed
// before the answer: a dropped connection counts its faults in requests, so
// two of them still leave attempts to spare.
const FaultCase kSurvived[] = {
    {"PlaylistAnswers500Twice", -1, HttpFault::Status(500, 2), 3},
    {"PlaylistBreaksOffMidBody", -1, HttpFault::DropMidBody(), 2},
    {"SegmentAnswers503Twice", 1, HttpFault::Status(503, 2), 3},
    {"SegmentBreaksOffMidBodyTwice", 2, HttpFault::DropMidBody(2), 3},
    {"SegmentShorterThanAnnounced", 0, HttpFault::WrongLength(), 2},
    {"SegmentConnectionDroppedTwice", 3, HttpFault::Drop(2), 3},
};

class HlsEndToEndFault : public HlsEndToEnd, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HlsEndToEndFault, IsSurvivedWithTheSameOutput)
{
    const FaultCase& c = GetParam();
    LOAD_SOURCE(source, TsSource::H264Aac);
    ASSERT_GT(source->segments.size(), 3u);
    ServeMedia(m_server, "/f", source->segments);
    m_server.AddFault(FaultPath("/f", c.segment), c.fault);

    Listener listener;
    ASSERT_EQ(Export(Url(PlaylistPath("/f")), Out(), listener), 0);
    EXPECT_EQ(m_server.RequestCount(FaultPath("/f", c.segment)), c.requests);
    EXPECT_TRUE(testtools::ReadFileBytes(Out()) == Baseline("segments", source->segments))
        << "the export differs from the one without faults";
    EXPECT_EQ(listener.calls.size(), source->segments.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, HlsEndToEndFault, ::testing::ValuesIn(kSurvived),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- failures

struct FailureCase {
    const char* name;
    int segment;  // as above
    HttpFault fault;
    int requests;
    size_t progress_calls;  // 0: the .tmp file stays empty; else the batches decoded before
    const char* status;     // in the engine's last error message
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const FailureCase kFailures[] = {
    {"PlaylistNotFound", -1, HttpFault::Status(404), 1, 0, "404"},
    {"ThirdSegmentNotFound", 2, HttpFault::Status(404), 1, 2, "404"},
    {"ThirdSegmentFailsEveryAttempt", 2, HttpFault::Status(500, HttpFault::kAlways), 3, 2, "500"},
};

class HlsEndToEndFailure : public HlsEndToEnd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HlsEndToEndFailure, GivesWriteMDataErrorAndLeavesOnlyTheTmpFile)
{
    const FailureCase& c = GetParam();
    LOAD_SOURCE(source, TsSource::H264Aac);
    ASSERT_EQ(source->batch_segments.size(), 3u);
    ServeMedia(m_server, "/x", source->batch_segments);
    m_server.AddFault(FaultPath("/x", c.segment), c.fault);
    ASSERT_EQ(ZDPlayer_SetOption("retries", "2"), S_OK);  // three attempts, for a short test

    Listener listener;
    EXPECT_EQ(Export(Url(PlaylistPath("/x")), Out(), listener), sutura::kErrorWriteMData);
    EXPECT_EQ(m_server.RequestCount(FaultPath("/x", c.segment)), c.requests) << "4xx fails at once, 5xx is retried";
    EXPECT_EQ(listener.calls.size(), c.progress_calls);
    EXPECT_FALSE(fs::exists(Out())) << "no output file";
    ASSERT_TRUE(fs::exists(Tmp()));
    const Bytes tmp = testtools::ReadFileBytes(Tmp());
    if (c.progress_calls == 0) {
        EXPECT_TRUE(tmp.empty()) << tmp.size() << " bytes in the .tmp file";
    } else {
        const size_t two_batches = source->batch_segments[0].size() + source->batch_segments[1].size();
        ExpectStartOfExport(tmp, Baseline("batches", source->batch_segments), two_batches);
    }
    char message[512];
    ASSERT_EQ(ZDPlayer_GetLastErrorMessage(message, sizeof(message)), S_OK);
    EXPECT_NE(std::string(message).find(FaultPath("/x", c.segment)), std::string::npos) << message;
    EXPECT_NE(std::string(message).find(c.status), std::string::npos) << message;
    EXPECT_EQ(m_log.Find("WriteMData error ").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HlsEndToEndFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- a cancelled initialisation

// The exporter keeps its cancellation token to itself, so a host cannot
// cancel. To see what a cancelled initialisation does, these wrappers stand
// between the exporter and the real engine and hand the engine's
// initialisation a token the test cancels.
template <class... Interfaces>
class Counted : public Interfaces... {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Counted() = default;

private:
    std::atomic<ULONG> m_refs{1};
};

class TokenSwappingSource final : public Counted<ZDCorePlayer::IRealySourceStream, ZDCorePlayer::IInitialize> {
public:
    TokenSwappingSource(CComPtr<ZDCorePlayer::IRealySourceStream> source,
                        CComPtr<ZDCorePlayer::IInitialize> initialize, ZDCommon::ICancellationToken* token)
        : m_source(std::move(source)), m_initialize(std::move(initialize)), m_token(token)
    {
    }
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == ZDCorePlayer::IID_IRealySourceStream) {
            *out = static_cast<ZDCorePlayer::IRealySourceStream*>(this);
        } else if (iid == ZDCorePlayer::IID_IInitialize) {
            *out = static_cast<ZDCorePlayer::IInitialize*>(this);
        } else {
            return m_source->QueryInterface(iid, out);
        }
        AddRef();
        return S_OK;
    }
    BOOL IsInitialized() override { return m_source->IsInitialized(); }
    HRESULT Reserved4() override { return m_source->Reserved4(); }
    BOOL IsInitializing() override { return m_source->IsInitializing(); }
    HRESULT Reserved6() override { return m_source->Reserved6(); }
    int32_t GetSourceType() override { return m_source->GetSourceType(); }
    HRESULT GetStreamInterface(REFIID iid, void** stream) override { return m_source->GetStreamInterface(iid, stream); }
    HRESULT BeginInitialize(ZDCommon::IAsyncCallback* callback, ZDCommon::ICancellationToken*) override
    {
        return m_initialize->BeginInitialize(callback, m_token);
    }
    HRESULT EndInitialize(IUnknown* operation) override { return m_initialize->EndInitialize(operation); }

private:
    CComPtr<ZDCorePlayer::IRealySourceStream> m_source;
    CComPtr<ZDCorePlayer::IInitialize> m_initialize;
    ZDCommon::ICancellationToken* m_token;  // the test's, outlives the export
};

class TokenSwappingEngine final : public Counted<ZDCorePlayer::IHlsEngine> {
public:
    TokenSwappingEngine(CComPtr<ZDCorePlayer::IHlsEngine> engine, ZDCommon::ICancellationToken* token)
        : m_engine(std::move(engine)), m_token(token)
    {
    }
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT Reserved3() override { return m_engine->Reserved3(); }
    HRESULT Reserved4() override { return m_engine->Reserved4(); }
    HRESULT GetSourceStream(IUnknown** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        CComPtr<IUnknown> real;
        CComPtr<ZDCorePlayer::IRealySourceStream> source;
        CComPtr<ZDCorePlayer::IInitialize> initialize;
        HRESULT hr = m_engine->GetSourceStream(real.Receive());
        if (SUCCEEDED(hr))
            hr = real->QueryInterface(ZDCorePlayer::IID_IRealySourceStream, reinterpret_cast<void**>(source.Receive()));
        if (SUCCEEDED(hr))
            hr = source->QueryInterface(ZDCorePlayer::IID_IInitialize, reinterpret_cast<void**>(initialize.Receive()));
        if (FAILED(hr)) return hr;
        auto* wrapper = new TokenSwappingSource(std::move(source), std::move(initialize), m_token);  // count 1, handed out
        *stream = static_cast<ZDCorePlayer::IRealySourceStream*>(wrapper);
        return S_OK;
    }
    HRESULT Close() override { return m_engine->Close(); }

private:
    CComPtr<ZDCorePlayer::IHlsEngine> m_engine;
    ZDCommon::ICancellationToken* m_token;
};

// Owned by the test; the exporter uses it while it is set.
class TokenSwappingService final : public ZDCorePlayer::ICorePlayerService {
public:
    explicit TokenSwappingService(ZDCommon::ICancellationToken* token) : m_token(token) {}
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = iid == IID_IUnknown ? static_cast<IUnknown*>(this) : nullptr;
        return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT CreateHttpLiveStreamingEngine(const wchar_t* url, int32_t reserved1, int32_t reserved2,
                                          ZDCorePlayer::IHlsEngine** engine) override
    {
        if (engine == nullptr) return E_POINTER;
        *engine = nullptr;
        ZDCorePlayer::ICorePlayerService* real = ZDPlayer_GetCoreFactory();
        if (real == nullptr) return E_POINTER;
        CComPtr<ZDCorePlayer::IHlsEngine> created;
        const HRESULT hr = real->CreateHttpLiveStreamingEngine(url, reserved1, reserved2, created.Receive());
        if (FAILED(hr)) return hr;
        *engine = new TokenSwappingEngine(std::move(created), m_token);  // count 1, handed out
        return S_OK;
    }

private:
    ZDCommon::ICancellationToken* m_token;
};

TEST_F(HlsEndToEnd, CancelledInitialisationEndsTheExportWithWriteMDataError)
{
    LOAD_SOURCE(source, TsSource::VideoOnly);
    ServeMedia(m_server, "/c", source->segments);
    // The playlist is held back for the guard's time: only the cancellation
    // can end its transfer sooner (else the export succeeds, and fails here).
    m_server.AddFault(PlaylistPath("/c"),
                      HttpFault::Delay(static_cast<int>(std::chrono::milliseconds(kGuard).count())));

    CComPtr<ZDCommon::ICancellationTokenSource> tokens;
    ASSERT_EQ(ZDCommon_CreateCancellationTokenSource(tokens.Receive()), S_OK);
    TokenSwappingService service(tokens->GetToken());
    sutura::SetCorePlayerServiceForTesting(&service, &ZDPlayer_InitializeSDK);
    // Cancels once the playlist's transfer is under way.
    std::thread canceller([&] {
        const auto until = std::chrono::steady_clock::now() + kGuard;
        while (m_server.RequestCount(PlaylistPath("/c")) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tokens->Cancel();
    });
    Listener listener;
    const int32_t result = Export(Url(PlaylistPath("/c")), Out(), listener);
    canceller.join();
    sutura::SetCorePlayerServiceForTesting(nullptr);

    // The engine answers the initialisation with E_ABORT; the exporter logs
    // it and the host sees WriteMData's error, as for any failed read.
    EXPECT_EQ(result, sutura::kErrorWriteMData);
    EXPECT_EQ(m_server.RequestCount(PlaylistPath("/c")), 1) << "a cancelled transfer is not retried";
    EXPECT_EQ(m_server.RequestCount(SegmentPath("/c", 0)), 0);
    const auto aborted = m_log.Find("spInitialize->EndInitialize failed: hr = 0x80004004");
    ASSERT_EQ(aborted.size(), 1u) << "the engine's E_ABORT reaches the exporter";
    EXPECT_EQ(aborted[0].level, 4);
    EXPECT_EQ(m_log.Find("WriteMData error ").size(), 1u);
    EXPECT_FALSE(fs::exists(Out()));
    ASSERT_TRUE(fs::exists(Tmp()));
    EXPECT_EQ(fs::file_size(Tmp()), 0u);
    EXPECT_EQ(listener.calls.size(), 0u);
}

}  // namespace
