// The core player engine end to end: real playlists and segments over a
// loopback HTTP server (with faults), local files, driven the way the
// system drives it: Begin on the test thread, wait for the callback, End.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/ZDCorePlayer.h"
#include "host/ZDPlayerSettings.h"
#include "hostlib/player/Body.h"
#include "hostlib/player/Budget.h"
#include "hostlib/player/Engine.h"
#include "hostlib/player/Fetch.h"
#include "hostlib/player/Settings.h"
#include "hostlib/player/TsSegmenter.h"
#include "platform/CodePage.h"
#include "tests/tools/HttpTestServer.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace {

using testtools::HttpFault;
using testtools::HttpTestServer;
using ZDCorePlayer::IByteStream;
using ZDCorePlayer::IHlsEngine;
using ZDCorePlayer::IInitialize;
using ZDCorePlayer::IRealySourceStream;
using ZDCorePlayer::ISegmentedStream;

// Failure guard only: every wait that should end ends long before.
constexpr auto kGuard = std::chrono::seconds(20);

// Opens real playlists through the engine's interfaces and compares the bytes that come back with
// the bytes served. Session wraps one engine: it creates it, initialises it and reads segments in
// pieces, each time with a WaitCallback that blocks the test thread until the operation is done.
// EngineTest supplies the HTTP server and resets the settings around each test, since they are
// shared by the process; tests set their options before they open a Session. Beyond the bytes, the
// tests check request counts, faults, error messages, log lines, memory held and cancelling.
template <class T>
struct Releaser {
    void operator()(T* object) const
    {
        if (object != nullptr) object->Release();
    }
};
// Takes over a reference the caller already owns: nothing is added on the way in, and one is
// released at the end of the scope. A borrowed pointer needs an AddRef first.
template <class T>
using Held = std::unique_ptr<T, Releaser<T>>;

// A callback that keeps the operation and wakes the waiting test thread.
class WaitCallback final : public ZDCommon::IAsyncCallback {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != ZDCommon::IID_IAsyncCallback) return E_NOINTERFACE;
        // The caller receives a reference of its own together with the pointer and has to release
        // it.
        AddRef();
        *out = static_cast<IAsyncCallback*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // The new count is kept in a local because m_refs may not be read once the object has
        // deleted itself.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT Invoke(IUnknown* operation) override
    {
        // Invoke can come from another thread while the test thread waits, so the count and the
        // operation change together under the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls;
        // The new operation is referenced before the old one is released, so the order holds even
        // if the same operation is delivered twice.
        if (operation != nullptr) operation->AddRef();
        if (m_operation != nullptr) m_operation->Release();
        m_operation = operation;
        m_done.notify_all();
        return S_OK;
    }
    // The operation, once the callback ran (null after the guard).
    IUnknown* Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is the count, not the signal, so a callback that ran before Wait was
        // called is not missed. Once it has run, later calls return at once, which is why each
        // operation gets a fresh callback.
        m_done.wait_for(lock, kGuard, [this] { return m_calls > 0; });
        // Borrowed: the callback keeps the reference, so the operation may be used only while the
        // callback is alive.
        return m_operation;
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    // Private, so that the object can end only through Release and cannot be put on the stack.
    ~WaitCallback()
    {
        if (m_operation != nullptr) m_operation->Release();
    }
    // Starts at one, the reference that the Held made in NewCallback takes over.
    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_calls = 0;
    IUnknown* m_operation = nullptr;
};

Held<WaitCallback> NewCallback() { return Held<WaitCallback>(new WaitCallback()); }

struct TokenSource {
    TokenSource() { ZDCommon_CreateCancellationTokenSource(&raw); }
    ~TokenSource()
    {
        if (raw != nullptr) raw->Release();
    }
    // The tests pass this pointer straight on and do not release it; they keep the source alive
    // until the operation has ended.
    ZDCommon::ICancellationToken* Token() const { return raw->GetToken(); }
    ZDCommon::ICancellationTokenSource* raw = nullptr;
};

// Distinct filler bytes for a segment, shaped as transport stream packets
// (a sync byte at every 188th byte) so that the engine takes them for one.
std::vector<uint8_t> Filler(size_t size, unsigned seed)
{
    std::vector<uint8_t> bytes(size);
    // i * 31 alone repeats every 256 bytes; adding i / 509 shifts the pattern as it goes on, and
    // the seed sets the segments apart, so bytes out of place or from another segment show up in a
    // comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + seed * 97 + i / 509) & 0xFF);
    // Runs after the filling, or the pattern would overwrite the sync bytes. The size need not be
    // whole packets: 70000 bytes are 372 packets and 64 bytes more.
    for (size_t i = 0; i < size; i += 188) bytes[i] = 0x47;
    return bytes;
}

// A box of the four-character `type` around `payload`.
std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(payload.size() + 8);
    for (size_t i = 0; i < 4; ++i) {
        // The size is big-endian and counts the 8 header bytes: a payload of 78 gives 86, written
        // as 0, 0, 0, 0x56.
        out[i] = static_cast<uint8_t>(out.size() >> (24 - 8 * i));
        out[4 + i] = static_cast<uint8_t>(type[i]);
    }
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

// An initialization section: one track whose one sample entry is of
// `entryType`.
std::vector<uint8_t> InitSection(const char* entryType)
{
    // Four bytes of version and flags, then the number of sample entries, 1.
    std::vector<uint8_t> stsd = {0, 0, 0, 0, 0, 0, 0, 1};
    // 78 zero bytes fill the fixed fields that a video sample entry has after its box header; just
    // the type matters to these tests.
    const std::vector<uint8_t> entry = Box(entryType, std::vector<uint8_t>(78, 0));
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    std::vector<uint8_t> init = Box("ftyp", {'i', 's', 'o', '6', 0, 0, 0, 0});
    // Built from the inside out, since each box needs the finished size of what it contains.
    const std::vector<uint8_t> moov = Box("moov", Box("trak", Box("mdia", Box("minf", Box("stbl", Box("stsd", stsd))))));
    init.insert(init.end(), moov.begin(), moov.end());
    return init;
}

std::vector<uint8_t> EncryptCbc(const std::vector<uint8_t>& clear, const uint8_t* key, const uint8_t* iv)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The padding adds 1 to 16 bytes, so 16 more are always enough: 16000 clear bytes become
    // 16016.
    std::vector<uint8_t> out(clear.size() + 16);
    int written = 0;
    int last = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(context, out.data(), &written, clear.data(), static_cast<int>(clear.size()));
    // Writes the padded last block behind what the update produced; the two lengths together are
    // the true size, to which the buffer is then cut.
    EVP_EncryptFinal_ex(context, out.data() + written, &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(written + last));
    return out;
}

// One engine over a location, opened and initialised as the system does.
class Session {
public:
    // The default is the engine linked into the test; the test of the exported entry points passes
    // the shared library's service instead.
    explicit Session(const std::string& location,
                     ZDCorePlayer::ICorePlayerService* service = zdplayer::CorePlayerService())
    {
        IHlsEngine* engine = nullptr;
        create = service->CreateHttpLiveStreamingEngine(
            platform::Utf8ToWide(location).c_str(), 0, 0, &engine);
        m_engine.reset(engine);
        // The interfaces stay null after a failure, and Initialize returns the stored `create`
        // before it would use them.
        if (FAILED(create)) return;
        IUnknown* unknown = nullptr;
        m_engine->GetSourceStream(&unknown);
        // Gives back the reference from GetSourceStream at the end of the constructor; each
        // interface queried below has its own.
        Held<IUnknown> holder(unknown);
        void* out = nullptr;
        unknown->QueryInterface(ZDCorePlayer::IID_IRealySourceStream, &out);
        m_source.reset(static_cast<IRealySourceStream*>(out));
        unknown->QueryInterface(ZDCorePlayer::IID_IInitialize, &out);
        m_init.reset(static_cast<IInitialize*>(out));
    }
    ~Session()
    {
        // The segmented stream goes first, then Close ends what the engine still has running. The
        // other references are released afterwards with the members. A test can hold a stream of
        // its own beyond this point.
        m_segmented.reset();
        if (m_engine) m_engine->Close();
    }

    // Begin, wait, End; the segmented stream on success.
    HRESULT Initialize(ZDCommon::ICancellationToken* token = nullptr)
    {
        if (FAILED(create)) return create;
        Held<WaitCallback> callback = NewCallback();
        HRESULT hr = m_init->BeginInitialize(callback.get(), token);
        if (FAILED(hr)) return hr;
        IUnknown* operation = callback->Wait();
        // The guard ran out without a callback, or it came without an operation. E_PENDING keeps
        // that apart from the results the tests expect of the engine.
        if (operation == nullptr) return E_PENDING;
        hr = m_init->EndInitialize(operation);
        // One Begin must bring exactly one callback.
        EXPECT_EQ(1, callback->Calls());
        if (FAILED(hr)) return hr;
        EXPECT_TRUE(m_source->IsInitialized());
        EXPECT_FALSE(m_source->IsInitializing());
        EXPECT_EQ(ZDCorePlayer::kSourceSegmented, m_source->GetSourceType());
        void* out = nullptr;
        // Asked for after a successful End, when the source has said that it is segmented.
        hr = m_source->GetStreamInterface(ZDCorePlayer::IID_ISegmentedStream, &out);
        m_segmented.reset(static_cast<ISegmentedStream*>(out));
        return hr;
    }

    ISegmentedStream* Segments() { return m_segmented.get(); }
    IRealySourceStream* Source() { return m_source.get(); }
    IInitialize* Init() { return m_init.get(); }

    // One segment, read the way the system reads it (in pieces).
    HRESULT ReadSegment(uint32_t index, std::vector<uint8_t>& out, ZDCommon::ICancellationToken* token = nullptr)
    {
        Held<WaitCallback> callback = NewCallback();
        HRESULT hr = m_segmented->BeginReadSegmentAsByteStream(index, callback.get(), token);
        if (FAILED(hr)) return hr;
        IUnknown* operation = callback->Wait();
        if (operation == nullptr) return E_PENDING;
        IByteStream* raw = nullptr;
        hr = m_segmented->EndReadSegmentAsByteStream(operation, &raw);
        // Taken over before the result is looked at, so a stream is released on every way out.
        Held<IByteStream> stream(raw);
        // (Also a segment without media, or none past a live playlist's end.)
        if (hr != S_OK) return hr;
        const uint64_t length = stream->GetLength();
        std::vector<uint8_t> buffer(static_cast<size_t>(length));
        uint64_t offset = 0;
        while (!stream->IsEndOfStream()) {
            // A callback stays signalled after its first call, so every piece needs its own; a
            // used one would let the wait end too early.
            Held<WaitCallback> reader = NewCallback();
            // At most 100000 bytes a turn: a segment of 250000 is read as 100000, 100000 and
            // 50000.
            const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(length - offset, 100000));
            hr = stream->BeginRead(buffer.data() + offset, chunk, reader.get(), nullptr);
            if (FAILED(hr)) return hr;
            uint32_t read = 0;
            hr = stream->EndRead(reader->Wait(), &read);
            if (FAILED(hr)) return hr;
            // Zero bytes before the end of the stream would make this loop run for ever, so that
            // is a failure.
            if (read == 0) return E_FAIL;
            offset += read;
        }
        EXPECT_EQ(length, offset);
        // Appended once the segment is complete, so a failed or cancelled read leaves `out` as it
        // was, and reading segment after segment builds their concatenation.
        out.insert(out.end(), buffer.begin(), buffer.end());
        return S_OK;
    }

    HRESULT ReadAll(std::vector<uint8_t>& out)
    {
        for (uint32_t i = 0; i < m_segmented->GetSegmentCount(); ++i) {
            const HRESULT hr = ReadSegment(i, out);
            // Stops at errors only. A success code other than S_OK means a segment that gave no
            // bytes, and the reading goes on.
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    HRESULT create = E_FAIL;

private:
    // Members are released in reverse order, so the engine goes last, after the interfaces taken
    // from its stream.
    Held<IHlsEngine> m_engine;
    Held<IRealySourceStream> m_source;
    Held<IInitialize> m_init;
    Held<ISegmentedStream> m_segmented;
};

class EngineTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        // The settings belong to the process, so whatever an earlier test changed must be undone
        // before this one opens an engine.
        ASSERT_EQ(S_OK, zdplayer::SetOption("reset", ""));
    }
    void TearDown() override { zdplayer::SetOption("reset", ""); }

    // Serves `segments` as s<i>.ts beside a media playlist listing them at
    // `path`; returns their concatenation.
    std::vector<uint8_t> ServeMedia(const std::vector<std::vector<uint8_t>>& segments,
                                    const std::string& path = "/media.m3u8", const std::string& prefix = "s")
    {
        std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
        std::vector<uint8_t> whole;
        // Keeps the slash: "/hls/media.m3u8" gives "/hls/", so the bare segment names in the
        // playlist resolve to the files added here.
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        for (size_t i = 0; i < segments.size(); ++i) {
            const std::string name = prefix + std::to_string(i) + ".ts";
            server.AddFile(folder + name, segments[i]);
            // The durations rise with the index, 2.5, 3.5, 4.5 seconds, so a duration taken from
            // the wrong segment is noticed.
            playlist += "#EXTINF:" + std::to_string(2 + i) + ".5,\n" + name + "\n";
            whole.insert(whole.end(), segments[i].begin(), segments[i].end());
        }
        // The end tag makes the playlist complete; without it the engine would take it for a live
        // one and look for more.
        server.AddText(path, playlist + "#EXT-X-ENDLIST\n");
        return whole;
    }

    HttpTestServer server;
};

std::vector<std::vector<uint8_t>> SmallSegments(size_t count, size_t size = 70000)
{
    std::vector<std::vector<uint8_t>> segments;
    // Each segment is 1000 bytes longer than the one before and has its own seed, so neither a
    // swap nor a repeat can pass a comparison.
    for (size_t i = 0; i < count; ++i) segments.push_back(Filler(size + i * 1000, static_cast<unsigned>(i)));
    return segments;
}

// The real transport stream, cut as the fixture cuts it, read back through
// the engine from every kind of location gives the source's bytes.
TEST_F(EngineTest, MediaPlaylistGivesTheSegmentsInOrderFromEveryKindOfLocation)
{
    testtools::TsFixture fixture;
    std::string error;
    ASSERT_TRUE(testtools::GetTsFixture(testtools::TsSource::VideoOnly, fixture, error)) << error;
    std::ifstream in(fixture.whole, std::ios::binary);
    const std::vector<uint8_t> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> segments;
    uint64_t offset = 0;
    for (uint64_t size : fixture.segment_sizes) {
        segments.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                              whole.begin() + static_cast<std::ptrdiff_t>(offset + size));
        offset += size;
    }
    // Checks the fixture as well: the pieces cut by its sizes must add up to the whole file, or
    // the later comparisons would mean nothing.
    ASSERT_EQ(whole, ServeMedia(segments, "/hls/media.m3u8"));

    // The same playlist on disk, naming its segments relative to itself.
    testtools::TempDir dir;
    // The blank in the folder name makes the file URL need an escape, while the plain path keeps
    // the blank.
    std::filesystem::create_directories(dir / "a b");
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    for (size_t i = 0; i < segments.size(); ++i) {
        std::ofstream(dir / "a b" / ("s" + std::to_string(i) + ".ts"), std::ios::binary)
            .write(reinterpret_cast<const char*>(segments[i].data()), static_cast<std::streamsize>(segments[i].size()));
        playlist += "#EXTINF:2.5,\ns" + std::to_string(i) + ".ts\n";
    }
    std::ofstream(dir / "a b" / "media.m3u8") << playlist << "#EXT-X-ENDLIST\n";
    const std::string path = (dir / "a b" / "media.m3u8").string();
    std::string fileUrl = "file://";
    // Only the blank is escaped, as the paths used here need no more: "a b" becomes "a%20b".
    for (char c : path) fileUrl += c == ' ' ? std::string("%20") : std::string(1, c);
    // A redirect: segments resolve against the playlist's final location.
    server.AddRedirect("/moved.m3u8", "/hls/media.m3u8");

    // The same segments by URL, through a redirect, by file URL and by plain path; all four must
    // give the same bytes.
    for (const std::string& location : {server.Url("/hls/media.m3u8"), server.Url("/moved.m3u8"), fileUrl, path}) {
        SCOPED_TRACE(location);
        Session session(location);
        ASSERT_EQ(S_OK, session.Initialize());
        ISegmentedStream* stream = session.Segments();
        ASSERT_EQ(segments.size(), stream->GetSegmentCount());
        // ServeMedia gives segment 1 a length of 3.5 s, while the playlist on disk gives every
        // segment 2.5 s. Only the server's locations begin with "http".
        EXPECT_EQ(location.find("http") == 0 ? 3500u : 2500u, stream->GetSegmentUnits(1));
        // An index one past the last segment has a length of zero.
        EXPECT_EQ(0u, stream->GetSegmentUnits(stream->GetSegmentCount()));
        std::vector<uint8_t> read;
        ASSERT_EQ(S_OK, session.ReadAll(read));
        EXPECT_TRUE(read == whole) << "read " << read.size() << " bytes of " << whole.size();
    }
}

TEST_F(EngineTest, DurationsAreMillisecondsOfEXTINF)
{
    ServeMedia(SmallSegments(3));
    Session session(server.Url("/media.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    EXPECT_EQ(2500u, session.Segments()->GetSegmentUnits(0));
    EXPECT_EQ(4500u, session.Segments()->GetSegmentUnits(2));
    // The total is the sum of the three: 10500 ms.
    EXPECT_EQ(2500u + 3500u + 4500u, session.Segments()->GetTotalUnits());
}

// What the playlist says of its time line: where its discontinuity tags
// are and its target duration (without the tag, its longest segment).
TEST_F(EngineTest, TheTimeLineInterfaceGivesTheTagsAndTheTargetDuration)
{
    const std::vector<std::vector<uint8_t>> segments = SmallSegments(4);
    for (size_t i = 0; i < segments.size(); ++i) server.AddFile("/t/s" + std::to_string(i) + ".ts", segments[i]);
    const std::string list = "#EXTINF:2,\ns0.ts\n#EXTINF:2,\ns1.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:3.5,\ns2.ts\n"
                             "#EXTINF:2,\ns3.ts\n#EXT-X-ENDLIST\n";
    server.AddText("/t/tagged.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n" + list);
    server.AddText("/t/untargeted.m3u8", "#EXTM3U\n" + list);
    // The same list with and without the target tag: 4 s are taken from the tag, and without it
    // the longest segment, 3.5 s, stands in.
    for (const auto& [path, target] : {std::pair<std::string, uint64_t>{"/t/tagged.m3u8", 4000},
                                       std::pair<std::string, uint64_t>{"/t/untargeted.m3u8", 3500}}) {
        SCOPED_TRACE(path);
        Session session(server.Url(path));
        ASSERT_EQ(S_OK, session.Initialize());
        void* out = nullptr;
        ASSERT_EQ(S_OK, session.Segments()->QueryInterface(ZDCorePlayer::IID_ISegmentTimeLine, &out));
        Held<ZDCorePlayer::ISegmentTimeLine> timeLine(static_cast<ZDCorePlayer::ISegmentTimeLine*>(out));
        std::vector<bool> tags;
        // Runs to index 4, one past the last segment, which must not count as a discontinuity. The
        // tag stands before s2, so index 2 alone is true.
        for (uint32_t i = 0; i <= segments.size(); ++i) tags.push_back(timeLine->IsDiscontinuity(i) != FALSE);
        EXPECT_EQ(tags, (std::vector<bool>{false, false, true, false, false}));
        EXPECT_EQ(timeLine->GetTargetUnits(), target);
    }
}

TEST_F(EngineTest, MasterPlaylistExportsTheChosenVariant)
{
    std::string master = "#EXTM3U\n";
    const struct {
        const char* bandwidth;
        // Neither rising nor falling in bandwidth, so that a choice by position cannot be mistaken
        // for a choice by quality.
        const char* resolution;
    } variants[] = {{"800000", "640x360"}, {"5000000", "1920x1080"}, {"2500000", "1280x720"}};
    std::vector<std::vector<uint8_t>> bytes;
    for (size_t v = 0; v < 3; ++v) {
        // All variants share one folder, so each has its own prefix, such as "v0_"; otherwise
        // their segments would replace one another.
        bytes.push_back(ServeMedia({Filler(5000, static_cast<unsigned>(10 + v))}, "/v" + std::to_string(v) + ".m3u8",
                                   "v" + std::to_string(v) + "_"));
        master += std::string("#EXT-X-STREAM-INF:BANDWIDTH=") + variants[v].bandwidth +
                  ",RESOLUTION=" + variants[v].resolution + "\nv" + std::to_string(v) + ".m3u8\n";
    }
    server.AddText("/master.m3u8", master);

    const struct {
        const char* setting;  // null: the default
        // "best" and the default take 5000000, "worst" takes 800000. "2" is a position counted
        // from zero, and the resolution names that same variant. "900000bps" leads to 800000,
        // below the figure given.
        size_t variant;
    } cases[] = {{nullptr, 1}, {"best", 1}, {"worst", 0}, {"2", 2}, {"1280x720", 2}, {"900000bps", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "default");
        // Each case starts from the defaults, or the choice of the one before would still hold.
        zdplayer::SetOption("reset", "");
        if (c.setting != nullptr) {
            ASSERT_EQ(S_OK, zdplayer::SetOption("variant", c.setting));
        }
        Session session(server.Url("/master.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        ASSERT_EQ(S_OK, session.ReadAll(read));
        EXPECT_TRUE(read == bytes[c.variant]);
    }
    zdplayer::SetOption("variant", "7");
    Session missing(server.Url("/master.m3u8"));
    // There are three variants, so position 7 names none; this comes out when the master playlist
    // is read, as a playlist error.
    EXPECT_EQ(ZDPLAYER_E_PLAYLIST, missing.Initialize());
}

TEST_F(EngineTest, Aes128SegmentsAreDecryptedWithTheKeyFetchedOnce)
{
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t explicitIv[16] = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B};
    server.AddFile("/keys/k1", std::vector<uint8_t>(key, key + 16));
    std::vector<std::vector<uint8_t>> clear = SmallSegments(4);
    // One byte short of two blocks: the padding adds one, so the encrypted segment ends exactly at
    // a block's edge, where an error of one byte would show.
    clear[2].resize(2 * zdplayer::kBodyBlockBytes - 1);  // fills the engine's storage blocks to the byte
    clear[3].resize(16 * 1000);  // whole blocks: the padding is a block of its own
    std::string playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k1?session=secret\"\n";
    std::vector<uint8_t> whole;
    for (size_t i = 0; i < clear.size(); ++i) {
        // Zeroed for every segment, since both cases below start from a clean vector.
        uint8_t iv[16] = {0};
        if (i == 2) {
            // From here on the tag's own IV.
            playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k1?session=secret\",IV=0xA000000000000000000000000000000B\n";
        }
        if (i >= 2) {
            std::memcpy(iv, explicitIv, 16);
        } else {
            // Without an IV in the tag, the segment's media sequence number serves as a big-endian
            // 128-bit number. The playlist starts at 7, so segment 0 ends in 7 and segment 1 in 8.
            iv[15] = static_cast<uint8_t>(7 + i);  // the media sequence number
        }
        server.AddFile("/e" + std::to_string(i) + ".ts", EncryptCbc(clear[i], key, iv));
        playlist += "#EXTINF:2,\ne" + std::to_string(i) + ".ts\n";
        whole.insert(whole.end(), clear[i].begin(), clear[i].end());
    }
    // METHOD=NONE ends the encryption for what follows, so the last segment is served and expected
    // in the clear.
    playlist += "#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\nclear.ts\n#EXT-X-ENDLIST\n";
    server.AddFile("/clear.ts", clear[0]);
    whole.insert(whole.end(), clear[0].begin(), clear[0].end());
    server.AddText("/enc.m3u8", playlist);

    Session session(server.Url("/enc.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    std::vector<uint8_t> read;
    ASSERT_EQ(S_OK, session.ReadAll(read));
    EXPECT_TRUE(read == whole);
    // Four encrypted segments under two key tags with the same URI cost one request for the key.
    EXPECT_EQ(1, server.RequestCount("/keys/k1"));

    // A wrong key fails the segment, and the message holds neither key nor query.
    server.AddFile("/keys/k1", std::vector<uint8_t>(16, 0x55));
    // Without retries, the first attempt's failure is the result.
    ASSERT_EQ(S_OK, zdplayer::SetOption("retries", "0"));
    // A new engine reads the key anew and so gets the wrong one now served; its initialisation
    // still succeeds, as the failure belongs to the segment.
    Session wrong(server.Url("/enc.m3u8"));
    ASSERT_EQ(S_OK, wrong.Initialize());
    std::vector<uint8_t> ignored;
    EXPECT_EQ(ZDPLAYER_E_DECRYPT, wrong.ReadSegment(0, ignored));
    const std::string message = zdplayer::LastErrorMessage();
    EXPECT_NE(std::string::npos, message.find("does not decrypt")) << message;
    // The key's URI has a query with this word in it, which must not get into the message.
    EXPECT_EQ(std::string::npos, message.find("secret")) << message;
}

TEST_F(EngineTest, ByteRangesAreFetchedWithRangeRequests)
{
    // Ranges of whole packets: 5 from packet 27, 100 after them, the last one.
    const std::vector<uint8_t> resource = Filler(1600 * 188, 3);
    // 1600 packets of 188 are 300800 bytes, so the range at 300612 is exactly the last packet.
    server.AddFile("/all.ts", resource);
    server.AddText("/ranges.m3u8",
                   "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:4\n"
                   "#EXTINF:2,\n#EXT-X-BYTERANGE:940@5076\nall.ts\n"
                   "#EXTINF:2,\n#EXT-X-BYTERANGE:18800\nall.ts\n"  // goes on at 6016
                   "#EXTINF:2,\n#EXT-X-BYTERANGE:188@300612\nall.ts\n#EXT-X-ENDLIST\n");
    // The first two ranges touch: 940 bytes from 5076 end at 6016, where the second, without an
    // offset, goes on for 18800 bytes to 24816.
    std::vector<uint8_t> expected(resource.begin() + 5076, resource.begin() + 24816);
    expected.insert(expected.end(), resource.end() - 188, resource.end());

    Session session(server.Url("/ranges.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    std::vector<uint8_t> read;
    ASSERT_EQ(S_OK, session.ReadAll(read));
    EXPECT_TRUE(read == expected);
    // One request for each range, though all three name the same file.
    EXPECT_EQ(3, server.RequestCount("/all.ts"));
    // Only the ranges crossed the wire (the playlist aside).
    EXPECT_LT(server.BytesSent(), expected.size() + 1000);
}

TEST_F(EngineTest, TransientFailuresAreRetried)
{
    const struct {
        const char* name;
        HttpFault fault;
        // The failed answers and the good one: two 500s make three requests, a single 503 makes
        // two.
        int requests;  // of the segment, in all
    } cases[] = {
        {"two 500s", HttpFault::Status(500, 2), 3},
        {"503", HttpFault::Status(503), 2},
        {"dropped connections", HttpFault::Drop(2), 3},
        {"dropped mid-body", HttpFault::DropMidBody(), 2},
        {"short body", HttpFault::WrongLength(), 2},
    };
    const std::vector<uint8_t> whole = ServeMedia(SmallSegments(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves all cases, so faults and counts left by the case before have to go
        // first.
        server.ClearFaults();
        server.ResetCounters();
        server.AddFault("/s1.ts", c.fault);
        // The same fault for the playlist, which shows that the loading of the playlist is retried
        // like that of a segment.
        server.AddFault("/media.m3u8", c.fault);
        Session session(server.Url("/media.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        ASSERT_EQ(S_OK, session.ReadAll(read));
        EXPECT_TRUE(read == whole);
        EXPECT_EQ(c.requests, server.RequestCount("/s1.ts"));
        EXPECT_EQ(c.requests, server.RequestCount("/media.m3u8"));
    }
}

TEST_F(EngineTest, FailuresEndTheOperationWithTheStatus)
{
    ServeMedia(SmallSegments(4));
    // Two retries make three attempts at most. A 404 or 403 is final after one, while a 500 or a
    // dropped connection uses all three.
    ASSERT_EQ(S_OK, zdplayer::SetOption("retries", "2"));
    const struct {
        const char* name;
        std::string path;
        HttpFault fault;
        HRESULT expected;
        int requests;
    } cases[] = {
        {"404 at once", "/s2.ts", HttpFault::Status(404, HttpFault::kAlways), ZDPLAYER_E_HTTP_STATUS(404), 1},
        {"403 at once", "/s2.ts", HttpFault::Status(403, HttpFault::kAlways), ZDPLAYER_E_HTTP_STATUS(403), 1},
        {"500 three times", "/s2.ts", HttpFault::Status(500, HttpFault::kAlways), ZDPLAYER_E_HTTP_STATUS(500), 3},
        {"dropped three times", "/s2.ts", HttpFault::Drop(HttpFault::kAlways), ZDPLAYER_E_TRANSFER, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearFaults();
        server.ResetCounters();
        server.AddFault(c.path, c.fault);
        Session session(server.Url("/media.m3u8?token=secret"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        // The segments before the broken one must still come, even if the engine has already met
        // the fault while fetching ahead.
        EXPECT_EQ(S_OK, session.ReadSegment(0, read));
        EXPECT_EQ(S_OK, session.ReadSegment(1, read));
        EXPECT_EQ(c.expected, session.ReadSegment(2, read));
        if (c.fault.action == HttpFault::Action::Drop) {
            // libcurl itself sends a request again once when a reused
            // connection closes without an answer.
            EXPECT_GE(server.RequestCount(c.path), c.requests);
            // Up to twice as many, since each of the three attempts may be sent a second time by
            // libcurl: 3 to 6 requests.
            EXPECT_LE(server.RequestCount(c.path), 2 * c.requests);
        } else {
            EXPECT_EQ(c.requests, server.RequestCount(c.path));
        }
        const std::string message = zdplayer::LastErrorMessage();
        // The message names the segment that failed, not the playlist.
        EXPECT_NE(std::string::npos, message.find(server.Url(c.path))) << message;
    }

    // A missing playlist fails the initialisation at once, status and URL
    // (without its query) in the message.
    server.ClearFaults();
    server.ResetCounters();
    Session missing(server.Url("/gone.m3u8?token=secret"));
    EXPECT_EQ(ZDPLAYER_E_HTTP_STATUS(404), missing.Initialize());
    EXPECT_FALSE(missing.Source()->IsInitialized());
    EXPECT_EQ(1, server.RequestCount("/gone.m3u8"));
    // Compared as a whole, so the query with the token cannot be there.
    EXPECT_EQ(server.Url("/gone.m3u8") + ": HTTP 404", zdplayer::LastErrorMessage());
}

// A segment counts once its body is a transport stream: an empty answer, a
// web page or random bytes is a failed attempt, tried again, and named with
// what came back once every attempt has failed.
TEST_F(EngineTest, ABodyThatIsNoTransportStreamIsAFailedAttempt)
{
    const std::vector<std::vector<uint8_t>> segments = SmallSegments(3);
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    std::vector<uint8_t> whole;
    for (size_t i = 0; i < segments.size(); ++i) {
        server.AddFile("/s" + std::to_string(i) + ".ts", segments[i]);
        // The query is part of the segment's location but must not turn up in the message expected
        // below.
        playlist += "#EXTINF:2,\ns" + std::to_string(i) + ".ts?sig=secret\n";
        whole.insert(whole.end(), segments[i].begin(), segments[i].end());
    }
    server.AddText("/signed.m3u8", playlist + "#EXT-X-ENDLIST\n");
    // One retry, so two attempts, the number the message below gives.
    ASSERT_EQ(S_OK, zdplayer::SetOption("retries", "1"));

    const std::string page = "<html><body>Please log in</body></html>\n";
    std::vector<uint8_t> html;
    while (html.size() < 5120) html.insert(html.end(), page.begin(), page.end());
    // Cut to a round size, because the message quotes the number of bytes.
    html.resize(5120);
    std::vector<uint8_t> noise(4000);
    // A fixed seed gives the same bytes in every run, so the outcome cannot change by chance.
    std::mt19937 random(7);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    noise[0] = 0x47;  // one sync byte is not a stream
    const struct {
        const char* name;
        std::vector<uint8_t> body;
        const char* type;
        const char* answer;
    } cases[] = {
        {"empty", {}, "video/mp2t", "HTTP 200 with 0 bytes of video/mp2t"},
        {"web page", html, "text/html", "HTTP 200 with 5120 bytes of text/html"},
        {"random bytes", noise, "application/octet-stream", "HTTP 200 with 4000 bytes of application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearFaults();
        server.ResetCounters();
        // The bad body is answered once; the second request gets the real segment, hence two
        // requests and the whole stream.
        server.AddFault("/s1.ts", HttpFault::Answer(c.body, c.type));
        {
            Session session(server.Url("/signed.m3u8"));
            ASSERT_EQ(S_OK, session.Initialize());
            std::vector<uint8_t> read;
            ASSERT_EQ(S_OK, session.ReadAll(read));
            EXPECT_TRUE(read == whole);
            EXPECT_EQ(2, server.RequestCount("/s1.ts"));
        }
        // Now every attempt gets the bad body, so the read fails. The first session has closed by
        // then, so none of its requests meets this fault.
        server.AddFault("/s1.ts", HttpFault::Answer(c.body, c.type, HttpFault::kAlways));
        Session session(server.Url("/signed.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        EXPECT_EQ(ZDPLAYER_E_NOT_MEDIA, session.ReadSegment(1, read));
        // The whole message: index, location without its query, status, size and type of the
        // answer, the verdict and the attempts.
        EXPECT_EQ("segment 1 " + server.Url("/s1.ts") + ": " + c.answer +
                      ", not an MPEG transport stream (after 2 attempts)",
                  zdplayer::LastErrorMessage());
    }
}

// A transfer that trickles fails within the time-out window (a retry then
// brings the segment), and a segment without an end is refused at the
// largest size the engine holds, its memory taken back.
TEST_F(EngineTest, StalledAndEndlessTransfersEnd)
{
    const std::vector<uint8_t> whole = ServeMedia(SmallSegments(2));
    // The shortest time-out allowed, so that a stalled transfer is given up after about a second.
    ASSERT_EQ(S_OK, zdplayer::SetOption("timeout", "1"));
    ASSERT_EQ(S_OK, zdplayer::SetOption("retries", "1"));
    {
        // The first transfer trickles and is given up; the retry gets the segment at full speed,
        // which makes two requests.
        server.AddFault("/s1.ts", HttpFault::Trickle(200));
        Session session(server.Url("/media.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        ASSERT_EQ(S_OK, session.ReadAll(read));
        EXPECT_TRUE(read == whole);
        EXPECT_EQ(2, server.RequestCount("/s1.ts"));
    }
    {
        server.ClearFaults();
        server.AddFault("/s1.ts", HttpFault::Trickle(200, HttpFault::kAlways));
        Session session(server.Url("/media.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZDPLAYER_E_TRANSFER, session.ReadSegment(1, read));
        // The time-out must end the read. If it did not, the wait would run into the guard.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
        const std::string message = zdplayer::LastErrorMessage();
        EXPECT_NE(std::string::npos, message.find("segment 1 " + server.Url("/s1.ts") +
                                                  ": the transfer stalled (under 4096 bytes a second for 1 s)"))
            << message;
    }
    {
        server.ClearFaults();
        server.AddFault("/s1.ts", HttpFault::Endless(HttpFault::kAlways));
        // The highest mark is kept for the whole process, so it is set back before the one read
        // that is to be measured.
        zdplayer::ResetBudgetHighWater();
        Session session(server.Url("/media.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        EXPECT_EQ(ZDPLAYER_E_TOO_LARGE, session.ReadSegment(1, read));
        EXPECT_EQ("segment 1 " + server.Url("/s1.ts") + ": more than 128 MiB, the most taken",
                  zdplayer::LastErrorMessage());
        // The most that may be held: one segment of the largest size, the budget for fetching
        // ahead, and one block, as memory is taken in blocks.
        EXPECT_LE(zdplayer::CurrentBudgetStats().highWater,
                  zdplayer::kMaxSegmentBytes + zdplayer::kDefaultPrefetchBytes + zdplayer::kBodyBlockBytes);
    }
    // All sessions are closed here, so the refused segment's memory has to be back as well.
    EXPECT_EQ(0u, zdplayer::CurrentBudgetStats().held);
}

// A segment cut short under a length that matches it passes over HTTP; its
// media cover less than half the time the playlist gives it, which the
// engine warns of.
TEST_F(EngineTest, ASegmentWhoseMediaCoverLessThanHalfItsDurationIsWarnedOf)
{
    const std::filesystem::path sample = std::filesystem::path(SUTURA_SOURCE_DIR) / "samples" / "hls";
    ASSERT_TRUE(server.AddDirectory("/hls", sample));
    std::ifstream in(sample / "segment1.ts", std::ios::binary);
    std::vector<uint8_t> cut((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A quarter, cut down to whole packets, so the shortening leaves a valid stream: 100000 bytes
    // would give 25000 and then 132 * 188 = 24816.
    cut.resize(cut.size() / 4 / 188 * 188);  // its first half second or so
    // Takes the place of the file that the directory put at this path; the playlist still states
    // the full length.
    server.AddFile("/hls/segment1.ts", cut);
    testtools::CaptureSink* sink = new testtools::CaptureSink();
    ZDCommon::ILogger* logger = nullptr;
    ASSERT_EQ(S_OK, ZDCommon_CreateLoggerFromSink(sink, &logger));
    zdplayer::SetLogger(logger);
    // The test gives up its own reference; from here the logger lives through the one the engine
    // keeps until SetLogger(nullptr).
    logger->Release();

    Session session(server.Url("/hls/playlist.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    std::vector<uint8_t> read;
    // The short segment is warned of but still delivered, so the read succeeds.
    ASSERT_EQ(S_OK, session.ReadAll(read));
    std::vector<testtools::CaptureSink::Line> warnings;
    for (const auto& line : sink->Lines()) {
        if (line.level == ZDCommon::kLogWarning) warnings.push_back(line);
    }
    ASSERT_EQ(1u, warnings.size());
    // The figure is matched only up to "0.", as the exact time covered depends on where the cut
    // fell.
    EXPECT_NE(std::string::npos, warnings[0].text.find("segment 1 " + server.Url("/hls/segment1.ts") +
                                                       ": its media cover 0."))
        << warnings[0].text;
    EXPECT_NE(std::string::npos, warnings[0].text.find("of the 2.0 s the playlist gives it")) << warnings[0].text;
    // The engine drops the logger before the test gives up its sink, so nothing later is written
    // to it.
    zdplayer::SetLogger(nullptr);
    sink->Release();
}

TEST_F(EngineTest, UnsupportedStreamsAreRefusedAtInitialisation)
{
    const struct {
        const char* name;
        // Put between the playlist's header and its one segment; null serves a web page in place
        // of a playlist.
        const char* tag;
        HRESULT expected;
        const char* message;
    } cases[] = {
        {"fMP4 already encrypted", "#EXT-X-MAP:URI=\"encv.mp4\"\n", ZDPLAYER_E_UNSUPPORTED,
         "its samples are encrypted (a protected 'encv' sample entry)"},
        {"fMP4 behind a web page", "#EXT-X-MAP:URI=\"page.mp4\"\n", ZDPLAYER_E_NOT_MEDIA,
         "not an MP4 initialization section"},
        {"SAMPLE-AES", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n", ZDPLAYER_E_UNSUPPORTED, "SAMPLE-AES"},
        {"SAMPLE-AES-CTR", "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\"\n", ZDPLAYER_E_UNSUPPORTED,
         "METHOD=SAMPLE-AES-CTR"},
        {"unknown method", "#EXT-X-KEY:METHOD=FOO-128,URI=\"k\"\n", ZDPLAYER_E_UNSUPPORTED, "FOO-128"},
        {"key format", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.example\"\n", ZDPLAYER_E_UNSUPPORTED,
         "KEYFORMAT"},
        {"local segment", "#EXTINF:2,\nfile:///etc/hostname\n", ZDPLAYER_E_PLAYLIST, "local file"},
        {"local key", "#EXT-X-KEY:METHOD=AES-128,URI=\"file:///etc/hostname\"\n", ZDPLAYER_E_PLAYLIST,
         "local key"},
        {"not a playlist", nullptr, ZDPLAYER_E_PLAYLIST, "bad.m3u8"},
    };
    // An initialization section whose one track's samples are protected.
    server.AddFile("/encv.mp4", InitSection("encv"));
    // Answered with status 200, so the content alone can give it away.
    server.AddText("/page.mp4", "<html>log in first</html>\n", "text/html");
    testtools::CaptureSink* sink = new testtools::CaptureSink();
    ZDCommon::ILogger* logger = nullptr;
    ASSERT_EQ(S_OK, ZDCommon_CreateLoggerFromSink(sink, &logger));
    zdplayer::SetLogger(logger);
    logger->Release();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink is shared by all cases, so old lines must go before the failures of this one
        // are counted.
        sink->Clear();
        if (c.tag != nullptr) {
            server.AddText("/bad.m3u8", std::string("#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n") + c.tag +
                                            "#EXTINF:2,\ns0.ts\n#EXT-X-ENDLIST\n");
        } else {
            server.AddText("/bad.m3u8", "<html>not found</html>\n");
        }
        Session session(server.Url("/bad.m3u8"));
        EXPECT_EQ(c.expected, session.Initialize());
        EXPECT_FALSE(session.Source()->IsInitialized());
        const std::string message = zdplayer::LastErrorMessage();
        EXPECT_NE(std::string::npos, message.find(c.message)) << message;
        int failures = 0;
        for (const auto& line : sink->Find(c.message)) failures += line.level == ZDCommon::kLogFailure ? 1 : 0;
        // A refusal is logged once at failure level, not again by each layer it passes through.
        EXPECT_EQ(1, failures);
    }
    zdplayer::SetLogger(nullptr);
    sink->Release();
}

// A key written into the playlist as a data: URI is used as it stands and
// never fetched; one of the wrong size fails its segment with a message
// that shows the URI's form, not its content. What the lenient reading
// never bends: a variant naming another master playlist, and a segment at
// a location that is not http, https or file.
TEST_F(EngineTest, DataKeysAreReadAndTheRefusalsThatProtectStay)
{
    const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Ends in 5 because the playlist starts at media sequence 5 and its first key tag has no IV.
    // The second segment would be number 6, so its tag states IV=0x5, a short form filled up with
    // zeros on the left.
    const uint8_t iv[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    std::vector<std::vector<uint8_t>> clear = SmallSegments(2);
    server.AddFile("/d0.ts", EncryptCbc(clear[0], key, iv));
    server.AddFile("/d1.ts", EncryptCbc(clear[1], key, iv));
    // The same key in both forms a data URI can take here, once as base64 and once as hexadecimal
    // text, each for one segment.
    server.AddText("/data.m3u8",
                   "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n"
                   "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAECAwQFBgcICQoLDA0ODw==\"\n"
                   "#EXTINF:2,\nd0.ts\n"
                   "#EXT-X-KEY:METHOD=AES-128,URI=\"data:,000102030405060708090a0b0c0d0e0f\",IV=0x5\n"
                   "#EXTINF:2,\nd1.ts\n#EXT-X-ENDLIST\n");
    Session session(server.Url("/data.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    std::vector<uint8_t> read;
    ASSERT_EQ(S_OK, session.ReadAll(read));
    std::vector<uint8_t> whole = clear[0];
    whole.insert(whole.end(), clear[1].begin(), clear[1].end());
    EXPECT_TRUE(read == whole);

    server.AddText("/short-key.m3u8",
                   "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"data:;base64,AAECAwQFBgc=\"\n#EXTINF:2,\nd0.ts\n");
    Session shortKey(server.Url("/short-key.m3u8"));
    // Succeeds although the key is too short: a key is looked at when a segment that needs it is
    // read.
    ASSERT_EQ(S_OK, shortKey.Initialize());
    EXPECT_EQ(ZDPLAYER_E_DECRYPT, shortKey.ReadSegment(0, read));
    // The data after "base64," is replaced by dots, so the message tells the form and the size but
    // not the key.
    EXPECT_EQ("key data:;base64,...: 8 bytes, not 16", zdplayer::LastErrorMessage());

    // The master's one variant is the master itself. The second load must be refused as not being
    // a media playlist, or it would go round for ever.
    server.AddText("/loop.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nloop.m3u8\n");
    Session loop(server.Url("/loop.m3u8"));
    EXPECT_EQ(ZDPLAYER_E_PLAYLIST, loop.Initialize());
    EXPECT_NE(std::string::npos, zdplayer::LastErrorMessage().find("a master playlist where a media playlist belongs"))
        << zdplayer::LastErrorMessage();

    // No retries, so each refusal comes at once.
    ASSERT_EQ(S_OK, zdplayer::SetOption("retries", "0"));
    for (const char* uri : {"ftp://127.0.0.1/d0.ts", "data:video/mp2t;base64,RwAAEA=="}) {
        SCOPED_TRACE(uri);
        server.AddText("/scheme.m3u8", std::string("#EXTM3U\n#EXTINF:2,\n") + uri + "\n");
        Session scheme(server.Url("/scheme.m3u8"));
        // The playlist itself is accepted; the location is refused when its segment is read.
        ASSERT_EQ(S_OK, scheme.Initialize());
        EXPECT_TRUE(FAILED(scheme.ReadSegment(0, read)));
        const std::string message = zdplayer::LastErrorMessage();
        EXPECT_NE(std::string::npos, message.find("not an http, https or file location")) << message;
        // Part of the second URI's data, which must not be copied into the message.
        EXPECT_EQ(std::string::npos, message.find("RwAAEA")) << message;
    }
}

TEST_F(EngineTest, CancellingEndsPendingTransfersWithAbort)
{
    const std::vector<uint8_t> whole = ServeMedia(SmallSegments(3));
    // Far longer than any guard: only cancellation can end these waits.
    server.AddFault("/slow.m3u8", HttpFault::Delay(120000, HttpFault::kAlways));
    server.AddText("/slow.m3u8", "#EXTM3U\n");
    {
        Session session(server.Url("/slow.m3u8"));
        TokenSource source;
        Held<WaitCallback> callback = NewCallback();
        ASSERT_EQ(S_OK, session.Init()->BeginInitialize(callback.get(), source.Token()));
        // The answer is held back for two minutes, so the initialisation is surely still running
        // here.
        EXPECT_TRUE(session.Source()->IsInitializing());
        // Cancelled before the wait, so the callback has to come because of it; the operation then
        // ends with E_ABORT.
        source.raw->Cancel();
        IUnknown* operation = callback->Wait();
        ASSERT_NE(nullptr, operation);
        EXPECT_EQ(E_ABORT, session.Init()->EndInitialize(operation));
    }
    {
        // Just the first request is held back. The read after the cancelling sends a new one,
        // which is answered at once.
        server.AddFault("/s1.ts", HttpFault::Delay(120000));
        Session session(server.Url("/media.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        ASSERT_EQ(S_OK, session.ReadSegment(0, read));
        TokenSource source;
        // ReadSegment blocks this thread, so another has to cancel; the short sleep lets the read
        // get under way first.
        std::thread canceller([&source] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            source.raw->Cancel();
        });
        EXPECT_EQ(E_ABORT, session.ReadSegment(1, read, source.Token()));
        // Joined inside the scope, since the thread uses the token source by reference.
        canceller.join();
        // The segment is fetched again for a later reader.
        EXPECT_EQ(S_OK, session.ReadSegment(1, read));
        EXPECT_EQ(S_OK, session.ReadSegment(2, read));
        // Segments 0, 1 and 2 once each: the cancelled read added nothing to `read`.
        EXPECT_TRUE(read == whole);
    }
    // Closing the engine ends a read in progress.
    server.AddFault("/s0.ts", HttpFault::Delay(120000));
    auto session = std::make_unique<Session>(server.Url("/media.m3u8"));
    ASSERT_EQ(S_OK, session->Initialize());
    Held<WaitCallback> callback = NewCallback();
    Held<ISegmentedStream> segments(session->Segments());
    // The session owns the pointer too, so this reference has to be added before either holder
    // releases its own. It keeps the stream alive after the session is gone.
    segments->AddRef();
    ASSERT_EQ(S_OK, segments->BeginReadSegmentAsByteStream(0, callback.get(), nullptr));
    // The session's destructor closes the engine while segment 0 is still on its way, and that
    // must bring the callback with E_ABORT.
    session.reset();
    IUnknown* operation = callback->Wait();
    ASSERT_NE(nullptr, operation);
    IByteStream* stream = nullptr;
    EXPECT_EQ(E_ABORT, segments->EndReadSegmentAsByteStream(operation, &stream));
    EXPECT_EQ(nullptr, stream);
}

// Guards progressSeen, since the reports may come on a thread other than the test's.
std::mutex progressMutex;
std::vector<ZDPlayer_Progress> progressSeen;
void OnProgress(const ZDPlayer_Progress* progress, void* context)
{
    // The context has to come back as it was registered, here the list's own address.
    EXPECT_EQ(&progressSeen, context);
    std::lock_guard<std::mutex> lock(progressMutex);
    // Stored as a copy, so the checks do not depend on the engine's struct after the call.
    progressSeen.push_back(*progress);
}

TEST_F(EngineTest, SegmentsAreFetchedAheadWithinTheJobLimit)
{
    // Two places: segment 0, held unread, takes one and segment 1 the other, so segment 2 has to
    // wait.
    ASSERT_EQ(S_OK, zdplayer::SetOption("jobs", "2"));
    {
        std::lock_guard<std::mutex> lock(progressMutex);
        progressSeen.clear();
    }
    zdplayer::SetProgressCallback(OnProgress, &progressSeen);
    const std::vector<uint8_t> whole = ServeMedia(SmallSegments(6));
    Session session(server.Url("/media.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    // Hold segment 0 unread: the two fetched ahead are all there is.
    Held<WaitCallback> callback = NewCallback();
    ASSERT_EQ(S_OK, session.Segments()->BeginReadSegmentAsByteStream(0, callback.get(), nullptr));
    IByteStream* raw = nullptr;
    ASSERT_EQ(S_OK, session.Segments()->EndReadSegmentAsByteStream(callback->Wait(), &raw));
    Held<IByteStream> held(raw);
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    // The fetch of segment 1 runs by itself, so its request is polled for, with the guard as the
    // limit.
    while (server.RequestCount("/s1.ts") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(1, server.RequestCount("/s1.ts"));
    // Nothing was read yet, so nothing more may be fetched.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, server.RequestCount("/s2.ts"));
    // Segment 2 waits for a free place; reading everything frees them.
    std::vector<uint8_t> read;
    // Begins again at 0. Its stream was handed out before but not read, so asking again must
    // neither fail nor fetch it a second time.
    for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(S_OK, session.ReadSegment(i, read));
    EXPECT_TRUE(read == whole);
    // One request each: fetching ahead and reading share the same transfer.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(1, server.RequestCount("/s" + std::to_string(i) + ".ts"));

    // One report per segment read in full (segment 0 once: its first stream
    // was let go unread).
    zdplayer::SetProgressCallback(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(progressMutex);
    // Six reports for six segments; the last one has to show everything delivered.
    ASSERT_EQ(6u, progressSeen.size());
    const ZDPlayer_Progress& last = progressSeen.back();
    EXPECT_EQ(6u, last.segmentsDelivered);
    EXPECT_EQ(6u, last.segmentCount);
    EXPECT_EQ(last.totalUnits, last.unitsDelivered);
    EXPECT_EQ(whole.size(), last.bytesDelivered);
    // At least the delivered bytes, since a download count may include more than the segments.
    EXPECT_GE(last.bytesDownloaded, whole.size());
}

// Waits (as a failure guard only) until `count` transfers wait for memory.
bool TransfersWaitingForMemory(size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    // Waits for the exact number, so more transfers than expected fail as well once the guard runs
    // out.
    while (zdplayer::CurrentBudgetStats().waiting != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Segments larger than the prefetch budget, from the network and from disk:
// each arrives whole and in order, fetched once, and the engine never holds
// more than the budget and one segment.
TEST_F(EngineTest, SegmentsLargerThanTheBudgetComeWholeWithinIt)
{
    std::vector<std::vector<uint8_t>> segments;
    size_t largest = 0;
    for (size_t i = 0; i < 8; ++i) {
        // Uneven sizes from 150000 to 225000 bytes: i = 1 gives 187000, and i = 3 wraps round to
        // 151000. None is a full multiple of the next.
        segments.push_back(Filler(150000 + (i * 37000) % 110000, static_cast<unsigned>(i)));
        largest = std::max(largest, segments.back().size());
    }
    const std::vector<uint8_t> whole = ServeMedia(segments);
    testtools::TempDir dir;
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    for (size_t i = 0; i < segments.size(); ++i) {
        std::ofstream(dir / ("s" + std::to_string(i) + ".ts"), std::ios::binary)
            .write(reinterpret_cast<const char*>(segments[i].data()), static_cast<std::streamsize>(segments[i].size()));
        playlist += "#EXTINF:2,\ns" + std::to_string(i) + ".ts\n";
    }
    std::ofstream(dir / "media.m3u8") << playlist << "#EXT-X-ENDLIST\n";

    // Memory is taken in whole blocks, so the largest segment is rounded up to them before it goes
    // into the limit.
    const size_t oneSegment = (largest + zdplayer::kBodyBlockBytes - 1) / zdplayer::kBodyBlockBytes *
                              zdplayer::kBodyBlockBytes;
    const struct {
        const char* jobs;
        // 100000 is less than any one segment, 0 leaves no room for fetching ahead, and 400000 has
        // room for at least one segment.
        size_t budget;
    } cases[] = {{"4", 100000}, {"4", 0}, {"2", 400000}};
    for (const std::string& location : {server.Url("/media.m3u8"), (dir / "media.m3u8").string()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(location + " jobs " + c.jobs + " budget " + std::to_string(c.budget));
            ASSERT_EQ(S_OK, zdplayer::SetOption("jobs", c.jobs));
            ASSERT_EQ(S_OK, zdplayer::SetOption("prefetch-bytes", std::to_string(c.budget).c_str()));
            zdplayer::ResetBudgetHighWater();
            Session session(location);
            ASSERT_EQ(S_OK, session.Initialize());
            std::vector<uint8_t> read;
            ASSERT_EQ(S_OK, session.ReadAll(read));
            EXPECT_TRUE(read == whole);
            // A segment is held whole before it is delivered, so the mark must reach the largest.
            // This also shows that the statistics do count.
            EXPECT_GE(zdplayer::CurrentBudgetStats().highWater, largest);
            // The budget may be exceeded by one segment, the one being waited for; otherwise a
            // segment larger than the budget could not come at all.
            EXPECT_LE(zdplayer::CurrentBudgetStats().highWater, c.budget + oneSegment);
        }
        // Every byte taken was given back.
        EXPECT_EQ(0u, zdplayer::CurrentBudgetStats().held);
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        // Three cases read over HTTP, each fetching a segment once. The reads from disk send no
        // requests, so they add nothing.
        EXPECT_EQ(3, server.RequestCount("/s" + std::to_string(i) + ".ts")) << i;
    }
}

// A transfer waiting for memory ends once its segment is no longer wanted,
// and when the engine closes.
TEST_F(EngineTest, TransfersWaitingForMemoryEndWhenNotWanted)
{
    const std::vector<std::vector<uint8_t>> segments = SmallSegments(8, 200000);
    ServeMedia(segments);
    ASSERT_EQ(S_OK, zdplayer::SetOption("jobs", "4"));
    // With no budget, memory for one segment is all there is, and segment 0 holds it.
    ASSERT_EQ(S_OK, zdplayer::SetOption("prefetch-bytes", "0"));
    // The two ways a waiting transfer can lose its purpose: the reader goes elsewhere, or the
    // engine closes.
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "skip ahead");
        auto session = std::make_unique<Session>(server.Url("/media.m3u8"));
        ASSERT_EQ(S_OK, session->Initialize());
        // Segment 0 held unread: the three fetched after it wait for memory.
        Held<WaitCallback> callback = NewCallback();
        ASSERT_EQ(S_OK, session->Segments()->BeginReadSegmentAsByteStream(0, callback.get(), nullptr));
        IByteStream* raw = nullptr;
        ASSERT_EQ(S_OK, session->Segments()->EndReadSegmentAsByteStream(callback->Wait(), &raw));
        Held<IByteStream> held(raw);
        // Four jobs less the place of segment 0 leave three transfers, and all of them have to be
        // waiting before the step under test.
        ASSERT_TRUE(TransfersWaitingForMemory(3));
        if (close) {
            // Closed on another thread so that the time it takes can be limited: Close must wake
            // the transfers that wait for memory.
            auto closing = std::async(std::launch::async, [&session] { session.reset(); });
            ASSERT_EQ(std::future_status::ready, closing.wait_for(kGuard));
            EXPECT_EQ(0u, zdplayer::CurrentBudgetStats().waiting);
            // The stream outlives the engine and still holds the segment's memory, so the count
            // can reach zero only after the last reference to it goes.
            held.reset();
            callback.reset();  // its operation holds the stream too
            EXPECT_EQ(0u, zdplayer::CurrentBudgetStats().held);
        } else {
            // Skipping ahead drops them, and frees their workers for the
            // segment asked for.
            std::vector<uint8_t> read;
            // Segment 6 can come only if the three waiting transfers give up their places, as
            // together with segment 0 they take all four jobs.
            ASSERT_EQ(S_OK, session->ReadSegment(6, read));
            EXPECT_TRUE(read == segments[6]);
        }
    }
}

TEST_F(EngineTest, HostSettingsReachTheRequests)
{
    ServeMedia(SmallSegments(1));
    ASSERT_EQ(S_OK, zdplayer::SetOption("header", "Cookie: session=abc"));
    // A second header adds to the first: both must arrive, with the playlist's request as well as
    // the segment's.
    ASSERT_EQ(S_OK, zdplayer::SetOption("header", "User-Agent: SuturaTest/1"));
    Session session(server.Url("/media.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    std::vector<uint8_t> read;
    ASSERT_EQ(S_OK, session.ReadAll(read));
    for (const char* path : {"/media.m3u8", "/s0.ts"}) {
        // The server's map has its names in lower case. It is copied here because looking up with
        // [] may insert.
        auto headers = server.LastRequestHeaders(path);
        EXPECT_EQ("session=abc", headers["cookie"]) << path;
        EXPECT_EQ("SuturaTest/1", headers["user-agent"]) << path;
    }
    // Values just outside the limits, such as 0 and 17 jobs or one byte over 1 GiB, numbers with
    // letters behind them, and a header whose line break would add a second header to the request.
    for (const auto& bad : {std::pair<const char*, const char*>{"jobs", "0"},
                            {"jobs", "17"},
                            {"jobs", "4x"},
                            {"prefetch-bytes", "-1"},
                            {"prefetch-bytes", "8M"},
                            {"prefetch-bytes", "1073741825"},
                            {"retries", "21"},
                            {"retries", "-1"},
                            {"timeout", "0"},
                            {"timeout", "3601"},
                            {"variant", "sideways"},
                            {"header", "no colon"},
                            {"header", "A: b\r\nInjected: yes"},
                            {"unknown", "1"}}) {
        EXPECT_EQ(E_INVALIDARG, zdplayer::SetOption(bad.first, bad.second)) << bad.first << "=" << bad.second;
    }
}

TEST_F(EngineTest, LocalTransportStreamFilesAreSegmented)
{
    testtools::TsFixture fixture;
    std::string error;
    ASSERT_TRUE(testtools::GetTsFixture(testtools::TsSource::H264Aac, fixture, error)) << error;
    // Named like a playlist: the content decides.
    testtools::TempDir dir;
    const std::filesystem::path copy = dir / "recording.m3u8";
    std::filesystem::copy_file(fixture.whole, copy);
    // Cut with the engine's own two constants, so the engine is compared with the segmenter itself
    // and not with fixed figures.
    zdplayer::TsSegmenter segmenter(zdplayer::kRecordingSegmentBytes, zdplayer::kRecordingSearchBytes);
    ASSERT_TRUE(segmenter.Open(copy, error)) << error;
    // The checks on segment 1 below need at least two segments.
    ASSERT_GT(segmenter.SegmentCount(), 1u);
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < segmenter.SegmentCount(); ++i) {
        std::vector<uint8_t> segment;
        ASSERT_TRUE(segmenter.ReadSegment(i, segment, error)) << error;
        expected.insert(expected.end(), segment.begin(), segment.end());
    }

    Session session(copy.string());
    ASSERT_EQ(S_OK, session.Initialize());
    ASSERT_EQ(segmenter.SegmentCount(), session.Segments()->GetSegmentCount());
    EXPECT_EQ(segmenter.TotalDurationMs(), session.Segments()->GetTotalUnits());
    EXPECT_EQ(segmenter.SegmentDurationMs(1), session.Segments()->GetSegmentUnits(1));
    // A recording has no tags; its longest segment stands for the target duration.
    void* out = nullptr;
    ASSERT_EQ(S_OK, session.Segments()->QueryInterface(ZDCorePlayer::IID_ISegmentTimeLine, &out));
    Held<ZDCorePlayer::ISegmentTimeLine> timeLine(static_cast<ZDCorePlayer::ISegmentTimeLine*>(out));
    // Found from the segmenter's own durations, as there is no target tag to compare with.
    uint64_t longest = 0;
    for (size_t i = 0; i < segmenter.SegmentCount(); ++i) {
        longest = std::max(longest, segmenter.SegmentDurationMs(i));
        EXPECT_FALSE(timeLine->IsDiscontinuity(static_cast<uint32_t>(i)));
    }
    EXPECT_EQ(timeLine->GetTargetUnits(), longest);
    std::vector<uint8_t> read;
    ASSERT_EQ(S_OK, session.ReadAll(read));
    EXPECT_TRUE(read == expected);
}

// The shared library, as a host sees it: the entry points and settings of
// its own copy of the engine.
TEST_F(EngineTest, ExportedEntryPointsServeEngines)
{
    EXPECT_EQ(S_OK, ZDPlayer_InitializeSDK("{00000000-0000-0000-0000-000000000000}", 101, 1));
    ZDCorePlayer::ICorePlayerService* service = ZDPlayer_GetCoreFactory();
    ASSERT_NE(nullptr, service);
    EXPECT_EQ(service, ZDPlayer_GetCoreFactory());
    // The shared library has its own copy of the engine, so its service is another object and its
    // settings are apart from those of zdplayer::SetOption.
    EXPECT_NE(static_cast<void*>(service), static_cast<void*>(zdplayer::CorePlayerService()));

    EXPECT_EQ(E_INVALIDARG, ZDPlayer_SetOption("jobs", "0"));
    EXPECT_EQ(E_POINTER, ZDPlayer_SetOption(nullptr, "1"));
    // "worst" takes the variant of bandwidth 9, low.m3u8.
    ASSERT_EQ(S_OK, ZDPlayer_SetOption("variant", "worst"));
    server.AddText("/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9\nlow.m3u8\n"
                                   "#EXT-X-STREAM-INF:BANDWIDTH=99\nhigh.m3u8\n");
    {
        Session session(server.Url("/master.m3u8"), service);
        // Neither variant is served, so the location in the 404 message tells which one was
        // chosen.
        EXPECT_EQ(ZDPLAYER_E_HTTP_STATUS(404), session.Initialize());
    }
    char message[256];
    ASSERT_EQ(S_OK, ZDPlayer_GetLastErrorMessage(message, sizeof message));
    EXPECT_EQ(server.Url("/low.m3u8") + ": HTTP 404", std::string(message));
    char tiny[4];
    ASSERT_EQ(S_OK, ZDPlayer_GetLastErrorMessage(tiny, sizeof tiny));
    // Three characters and the terminator fill the four bytes: the text is cut short, and the call
    // still succeeds.
    EXPECT_EQ("htt", std::string(tiny));
    // A size of 0 has no room even for the terminator, so it is refused like a null pointer.
    EXPECT_EQ(E_POINTER, ZDPlayer_GetLastErrorMessage(message, 0));
    // The fixture resets the linked engine only; the library's copy must be reset here, or "worst"
    // would stay set for later tests.
    ZDPlayer_SetOption("reset", "");
}

// ---------------------------------------------------------------- live playlists and renditions

// A live playlist that slides on faster than its segments come: a segment
// it listed and dropped before its (slow) fetch ended, and those it dropped
// before a reload listed them, are holes of their length (a target
// duration each for the unlisted), warned of at level 2; the segments
// after them come as ever, and past the end of the list there are none.
TEST_F(EngineTest, ALivePlaylistThatDropsSegmentsLeavesHoles)
{
    const std::vector<std::vector<uint8_t>> segments = SmallSegments(7, 20000);
    for (size_t i = 0; i < segments.size(); ++i) server.AddFile("/live/s" + std::to_string(i) + ".ts", segments[i]);
    // A playlist listing segments `first` to `last`, with `first` as its media sequence number;
    // without the end tag it counts as live.
    auto window = [](unsigned first, unsigned last, bool ended) {
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        for (unsigned i = first; i <= last; ++i) text += "#EXTINF:0.8,\ns" + std::to_string(i) + ".ts\n";
        return text + (ended ? "#EXT-X-ENDLIST\n" : "");
    };
    server.AddText("/live/index.m3u8", window(0, 1, false));
    // Segment 1 answers after the playlist has moved on, and then not at all.
    server.AddFault("/live/s1.ts", HttpFault::Status(404, HttpFault::kAlways).After(2500));
    // After 300 ms the list jumps from 0 and 1 to 5 and 6 and ends. Segments 2 to 4 are never
    // listed, and segment 1, whose answer takes 2500 ms, is gone by the time it fails.
    std::thread slide([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.AddText("/live/index.m3u8", window(5, 6, true));
    });
    testtools::CaptureSink* sink = new testtools::CaptureSink();
    ZDCommon::ILogger* logger = nullptr;
    ASSERT_EQ(S_OK, ZDCommon_CreateLoggerFromSink(sink, &logger));
    zdplayer::SetLogger(logger);
    logger->Release();
    {
        Session session(server.Url("/live/index.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        void* out = nullptr;
        ASSERT_EQ(S_OK, session.Segments()->QueryInterface(ZDCorePlayer::IID_ISegmentTimeLine, &out));
        Held<ZDCorePlayer::ISegmentTimeLine> timeLine(static_cast<ZDCorePlayer::ISegmentTimeLine*>(out));
        // Holds as long as the playlist seen so far has no end tag; after the last read it must be
        // false.
        EXPECT_TRUE(timeLine->IsGrowing());
        // The index goes on as the media sequence number does, so lost segments keep their places,
        // and 5 and 6 are found at 5 and 6.
        const HRESULT expected[] = {S_OK,
                                    ZDCorePlayer::S_SEGMENT_LOST,
                                    ZDCorePlayer::S_SEGMENT_LOST,
                                    ZDCorePlayer::S_SEGMENT_LOST,
                                    ZDCorePlayer::S_SEGMENT_LOST,
                                    S_OK,
                                    S_OK,
                                    ZDCorePlayer::S_NO_MORE_SEGMENTS};
        // Segment 1 was listed and keeps its 0.8 s. Segments 2 to 4 were not, so each counts as
        // one target duration of 1 s.
        const uint64_t units[] = {800, 800, 1000, 1000, 1000, 800, 800};
        std::vector<uint8_t> read;
        // The three that came, in order; a lost segment adds no bytes to `read`.
        std::vector<uint8_t> wanted = segments[0];
        wanted.insert(wanted.end(), segments[5].begin(), segments[5].end());
        wanted.insert(wanted.end(), segments[6].begin(), segments[6].end());
        for (uint32_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(session.ReadSegment(i, read), expected[i]);
            if (i < 7) {
                EXPECT_EQ(session.Segments()->GetSegmentUnits(i), units[i]);
            }
        }
        EXPECT_TRUE(read == wanted);
        EXPECT_FALSE(timeLine->IsGrowing());
    }
    // The thread uses the server and `window` by reference, so it has to end before they do.
    slide.join();
    std::vector<std::string> warnings;  // of what is missing (the filler's media say nothing)
    for (const auto& line : sink->Lines()) {
        if (line.level == ZDCommon::kLogWarning && line.text.find(" missing") != std::string::npos) {
            warnings.push_back(line.text);
        }
    }
    ASSERT_EQ(warnings.size(), 2u) << (warnings.empty() ? "" : warnings[0]);
    // Comes first, as the gap is noticed at the reload, before the slow fetch of segment 1 has
    // failed. Three segments of 1 s make the 3.0 s.
    EXPECT_NE(warnings[0].find("the live playlist dropped 3 segments before they could be listed (media sequence 2 "
                               "to 4): about 3.0 s missing"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("segment 1 " + server.Url("/live/s1.ts") +
                               " left the playlist before it could be fetched: 0.8 s missing"),
              std::string::npos)
        << warnings[1];
    zdplayer::SetLogger(nullptr);
    sink->Release();
}

// From its live edge, a recording starts three target durations before the
// playlist's end; ending it (as an interrupt does) leaves nothing to wait
// for: a read past its segments has none.
TEST_F(EngineTest, ALiveRecordingFromItsEdgeEndsWhenTold)
{
    const std::vector<std::vector<uint8_t>> segments = SmallSegments(10, 20000);
    // No end tag is added, so the playlist is a live one although it does not change.
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (size_t i = 0; i < segments.size(); ++i) {
        server.AddFile("/edge/s" + std::to_string(i) + ".ts", segments[i]);
        playlist += "#EXTINF:2,\ns" + std::to_string(i) + ".ts\n";
    }
    server.AddText("/edge/index.m3u8", playlist);
    ASSERT_EQ(S_OK, zdplayer::SetOption("live-edge", "1"));
    EXPECT_EQ(S_FALSE, zdplayer::EndLiveRecordings()) << "nothing is recorded yet";
    Session session(server.Url("/edge/index.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    // Three target durations are 6 s, and at 2 s a segment that is the last three of ten: s7, s8
    // and s9.
    ASSERT_EQ(3u, session.Segments()->GetSegmentCount());
    std::vector<uint8_t> read;
    ASSERT_EQ(S_OK, session.ReadSegment(0, read));
    // Index 0 is the first segment recorded, s7, not the first in the playlist.
    EXPECT_TRUE(read == segments[7]);
    std::thread stop([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(S_OK, zdplayer::EndLiveRecordings());
    });
    // Past the list: waited for until the recording ends.
    const auto start = std::chrono::steady_clock::now();
    // Index 3 lies past the list, so the read waits for the playlist to grow until the other
    // thread ends the recording.
    EXPECT_EQ(ZDCorePlayer::S_NO_MORE_SEGMENTS, session.ReadSegment(3, read));
    // Well above the 200 ms after which the recording is ended, yet short enough to show that the
    // read does not wait on for more segments.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    stop.join();
    EXPECT_EQ(S_FALSE, zdplayer::EndLiveRecordings()) << "ended once";
    // Index 2 is s9, listed before the end, so it can still be read.
    EXPECT_EQ(S_OK, session.ReadSegment(2, read)) << "what was listed stays";
}

// A master playlist's variant and its audio rendition: the rendition is a
// segmented stream of its own beside the variant's (its DEFAULT one, or the
// one the settings name), which replaces the variant's own audio only when
// chosen; the video alone takes none.
TEST_F(EngineTest, TheAudioRenditionIsASegmentedStreamBesideTheVariant)
{
    const std::vector<uint8_t> video = ServeMedia(SmallSegments(2), "/m/v.m3u8", "v");
    // The renditions differ in size, 5000 bytes and up for English and 6000 and up for French, so
    // taking the wrong one cannot go unnoticed.
    const std::vector<uint8_t> english = ServeMedia(SmallSegments(3, 5000), "/m/en.m3u8", "en");
    const std::vector<uint8_t> french = ServeMedia(SmallSegments(3, 6000), "/m/fr.m3u8", "fr");
    server.AddText("/m/master.m3u8",
                   "#EXTM3U\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,URI=\"en.m3u8\"\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"French\",LANGUAGE=\"fr\",URI=\"fr.m3u8\"\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=100,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"a\"\nv.m3u8\n");
    const struct {
        const char* setting;
        const char* value;
        // Null also tells the loop to expect no rendition stream and to stop after that check.
        const std::vector<uint8_t>* audio;  // null: no rendition
        bool chosen;
        const char* described;
    } cases[] = {
        {nullptr, nullptr, &english, false,
         "CODECS=\"avc1.64001f,mp4a.40.2\", AUDIO=\"a\", the audio rendition NAME=\"English\" LANGUAGE=\"en\""},
        {"audio-lang", "fr", &french, true,
         "CODECS=\"avc1.64001f,mp4a.40.2\", AUDIO=\"a\", the audio rendition NAME=\"French\" LANGUAGE=\"fr\""},
        {"video-only", "1", nullptr, false, "CODECS=\"avc1.64001f,mp4a.40.2\", AUDIO=\"a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting == nullptr ? "default" : c.setting);
        ASSERT_EQ(S_OK, zdplayer::SetOption("reset", ""));
        if (c.setting != nullptr) {
            ASSERT_EQ(S_OK, zdplayer::SetOption(c.setting, c.value));
        }
        Session session(server.Url("/m/master.m3u8"));
        ASSERT_EQ(S_OK, session.Initialize());
        std::vector<uint8_t> read;
        ASSERT_EQ(S_OK, session.ReadAll(read));
        // The variant's own segments are the same in every case; the choice of audio does not
        // touch them.
        EXPECT_TRUE(read == video);
        void* out = nullptr;
        ASSERT_EQ(S_OK, session.Segments()->QueryInterface(ZDCorePlayer::IID_IVariantAudio, &out));
        Held<ZDCorePlayer::IVariantAudio> audio(static_cast<ZDCorePlayer::IVariantAudio*>(out));
        EXPECT_TRUE(audio->IsAudioDeclared());
        EXPECT_EQ(audio->IsAudioWanted() != FALSE, c.audio != nullptr);
        // True only for "audio-lang": the DEFAULT rendition is offered but does not count as
        // chosen.
        EXPECT_EQ(audio->IsRenditionChosen() != FALSE, c.chosen);
        char described[256];
        EXPECT_EQ(S_OK, audio->DescribeAudio(described, sizeof(described)));
        EXPECT_STREQ(described, c.described);
        ZDCorePlayer::ISegmentedStream* raw = nullptr;
        const HRESULT got = audio->GetRenditionStream(&raw);
        Held<ISegmentedStream> rendition(raw);
        if (c.audio == nullptr) {
            // Having no rendition is a success with a null stream, not an error.
            EXPECT_EQ(S_FALSE, got);
            EXPECT_EQ(nullptr, raw);
            continue;
        }
        ASSERT_EQ(S_OK, got);
        ASSERT_EQ(3u, rendition->GetSegmentCount());
        // Its segments, read as the variant's are.
        std::vector<uint8_t> sound;
        // Read by hand, because Session reads from its own stream only. One read takes each small
        // segment in full, which the byte count confirms.
        for (uint32_t i = 0; i < 3; ++i) {
            Held<WaitCallback> callback = NewCallback();
            ASSERT_EQ(S_OK, rendition->BeginReadSegmentAsByteStream(i, callback.get(), nullptr));
            IByteStream* stream = nullptr;
            ASSERT_EQ(S_OK, rendition->EndReadSegmentAsByteStream(callback->Wait(), &stream));
            Held<IByteStream> held(stream);
            std::vector<uint8_t> bytes(static_cast<size_t>(stream->GetLength()));
            Held<WaitCallback> reader = NewCallback();
            ASSERT_EQ(S_OK, stream->BeginRead(bytes.data(), static_cast<uint32_t>(bytes.size()), reader.get(), nullptr));
            uint32_t got_bytes = 0;
            ASSERT_EQ(S_OK, stream->EndRead(reader->Wait(), &got_bytes));
            EXPECT_EQ(got_bytes, bytes.size());
            sound.insert(sound.end(), bytes.begin(), bytes.end());
        }
        EXPECT_TRUE(sound == *c.audio);
        out = nullptr;
        EXPECT_EQ(E_NOINTERFACE, rendition->QueryInterface(ZDCorePlayer::IID_IVariantAudio, &out))
            << "a rendition has no rendition of its own";
    }
}

// The initialization sections of fragmented MP4 segments come with the
// engine's initialisation: one in the clear as it is, one encrypted with
// AES-128 (its key has an IV) decrypted; each segment says which it follows.
TEST_F(EngineTest, InitializationSectionsAreFetchedAndDecrypted)
{
    const std::vector<uint8_t> init = InitSection("avc1");
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const uint8_t iv[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A};
    // The same section is served twice, in the clear and encrypted, so both must come out of the
    // engine as `init`.
    server.AddFile("/f/clear.mp4", init);
    server.AddFile("/f/secret.mp4", EncryptCbc(init, key, iv));
    server.AddFile("/f/key", std::vector<uint8_t>(key, key + 16));
    // A box of 208 bytes, 8 of header and 200 of zeros. That is 13 cipher blocks, so the encrypted
    // form grows by a full block of padding to 224.
    const std::vector<uint8_t> fragment = Box("moof", std::vector<uint8_t>(200, 0));
    server.AddFile("/f/a.m4s", fragment);
    server.AddFile("/f/b.m4s", EncryptCbc(fragment, key, iv));
    // The key tag stands before the second map tag, so it covers that section and segment b. It
    // states its IV because a section has no media sequence number to take one from.
    server.AddText("/f/index.m3u8",
                   "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"clear.mp4\"\n#EXTINF:2,\na.m4s\n"
                   "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"key\",IV=0x2A\n"
                   "#EXT-X-MAP:URI=\"secret.mp4\"\n#EXTINF:2,\nb.m4s\n#EXT-X-ENDLIST\n");
    Session session(server.Url("/f/index.m3u8"));
    ASSERT_EQ(S_OK, session.Initialize());
    void* out = nullptr;
    ASSERT_EQ(S_OK, session.Segments()->QueryInterface(ZDCorePlayer::IID_IMediaInitialization, &out));
    Held<ZDCorePlayer::IMediaInitialization> sections(static_cast<ZDCorePlayer::IMediaInitialization*>(out));
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const int32_t section = sections->GetInitializationIndex(i);
        // Segment 0 follows the first map tag and segment 1 the second, so each index equals the
        // segment's here.
        ASSERT_EQ(section, static_cast<int32_t>(i));
        // The size without the padding, also for the encrypted section: the engine has already
        // decrypted it.
        ASSERT_EQ(sections->GetInitializationSize(section), init.size());
        std::vector<uint8_t> bytes(init.size());
        ASSERT_EQ(S_OK, sections->CopyInitialization(section, bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_TRUE(bytes == init);
        // A buffer smaller than the section is refused instead of being filled in part.
        EXPECT_EQ(E_INVALIDARG, sections->CopyInitialization(section, bytes.data(), 10)) << "too small";
    }
    // There are two sections, 0 and 1, so index 2 has a size of zero.
    EXPECT_EQ(0u, sections->GetInitializationSize(2));
    std::vector<uint8_t> read;
    ASSERT_EQ(S_OK, session.ReadAll(read));
    std::vector<uint8_t> both = fragment;
    both.insert(both.end(), fragment.begin(), fragment.end());
    // The segments alone: the initialization sections come through their own interface and are not
    // put in front of the data.
    EXPECT_TRUE(read == both);
}

}  // namespace
