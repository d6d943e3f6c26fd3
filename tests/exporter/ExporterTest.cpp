/*
 * Exercises an exporter object directly: which settings it accepts, when it stops taking them, how
 * progress reaches a listener and where its log lines go. The tests share a fixture that redirects
 * the data folder and resets the global logger before and after them. Refusals are judged by the
 * returned code and, in several tests, by the line that was logged. Order of calls matters here:
 * setting a key changes which progress calls get through, and a started export makes later
 * configuration calls succeed without effect. The logger tests vary what a fake host offers, from
 * a sink to nothing at all.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "exporter/EncyptedVideoExporter.h"
#include "sutura/SuturaResults.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/TempDir.h"

namespace {

using testtools::LogCapture;

// Points the application-data folder at a temporary folder and clears the
// global logger, so that no test depends on the machine's own settings.
class ExporterTest : public ::testing::Test {
protected:
    // The folder must be redirected before a test builds an exporter, because building one without
    // a logger creates the log file under this folder.
    void SetUp() override
    {
        const char* old = std::getenv("XDG_DATA_HOME");
        // Copied into a string at once, since the pointer from getenv may become invalid when
        // setenv changes the same variable below.
        if (old) m_oldDataHome = old;
        // Kept apart from the text so that a variable that was unset is not restored as an empty
        // one.
        m_hadDataHome = old != nullptr;
        setenv("XDG_DATA_HOME", m_dataHome.Path().c_str(), 1);
        ZDCommon_SetGlobalLogger(nullptr);
    }
    void TearDown() override
    {
        if (m_hadDataHome)
            setenv("XDG_DATA_HOME", m_oldDataHome.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        // The logger a test installed must not stay behind for the next test in this process.
        ZDCommon_SetGlobalLogger(nullptr);
    }
    std::filesystem::path LogFile() const { return m_dataHome.Path() / "Norvane/Halcyte/Log/Sutura.log"; }

    // Destroyed with the fixture, which is after TearDown, so the variable no longer names the
    // folder when it goes away.
    testtools::TempDir m_dataHome;
    std::string m_oldDataHome;
    bool m_hadDataHome = false;
};

// Records a call before answering it, so a call that is answered with a stop is in the list too.
// An answer of 0 lets the export go on.
struct RecordingListener : IExportProgressListener {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    int32_t answer = 0;
    int32_t OnExportProgress(uint64_t done, uint64_t total) override
    {
        calls.emplace_back(done, total);
        return answer;
    }
};

// One byte longer than an accepted key, so that the refused length of 17 still describes memory
// that exists.
const uint8_t kKey[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(ExporterTest, SetKeyTakesExactlySixteenBytes)
{
    LogCapture log(true);
    CEncyptedVideoExporter exporter(nullptr);
    const struct {
        // The last entry repeats a wrong length after the good one, to show that a refusal does
        // not clear a key already set.
        uint32_t length;
        int32_t result;
    } cases[] = {{15, -20003}, {17, -20003}, {0, -20003}, {16, 0}, {15, -20003}};
    for (const auto& c : cases) EXPECT_EQ(exporter.SetKey(kKey, c.length), c.result) << c.length;
    // The 16-byte key stays in place after the later refusal.
    EXPECT_EQ(exporter.GetKey(), std::vector<uint8_t>(kKey, kKey + 16));
    // Two lines, because the table tries length 15 both before and after the accepted key.
    EXPECT_EQ(log.Find("-->key len[15] error").size(), 2u);
    EXPECT_EQ(log.Find("-->key len[17] error").size(), 1u);
    // The right length does not make up for a missing buffer.
    EXPECT_EQ(exporter.SetKey(nullptr, 16), -20003);
}

TEST_F(ExporterTest, ThereIsNoExportSummaryBeforeAnHlsExportNorForABadArgument)
{
    CEncyptedVideoExporter exporter(nullptr);
    EXPECT_EQ(exporter.GetExportSummary(nullptr), sutura::kErrorInvalidArgument);
    SuturaExportSummary summary = {};
    // The caller states the size of its structure in this field, so the same object is first
    // refused and then, with its full size, gets as far as the missing summary.
    summary.size = sizeof(uint32_t);
    EXPECT_EQ(exporter.GetExportSummary(&summary), sutura::kErrorInvalidArgument) << "too small to hold anything";
    summary.size = sizeof(summary);
    EXPECT_EQ(exporter.GetExportSummary(&summary), sutura::kErrorFailure);
    EXPECT_EQ(exporter.AddM3U8UrlAndExport(nullptr, L"out.mp4"), sutura::kErrorInvalidArgument);
    EXPECT_EQ(exporter.GetExportSummary(&summary), sutura::kErrorFailure) << "after a failed export";
}

TEST_F(ExporterTest, ExtraBoxesAreKeptInAscendingTypeOrder)
{
    CEncyptedVideoExporter exporter(nullptr);
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {9, 9, 9, 9, 9};
    // Added in the order uuid, free, meta; the expected order below is numeric, 0x66726565 before
    // 0x6D657461 before 0x75756964.
    ASSERT_EQ(exporter.AddBox(0x75756964, a, 3), 0);  // 'uuid'
    ASSERT_EQ(exporter.AddBox(0x66726565, b, 5), 0);  // 'free'
    ASSERT_EQ(exporter.AddBox(0x6D657461, nullptr, 0), 0);  // 'meta', header only
    std::vector<uint32_t> order;
    for (const auto& entry : exporter.GetExtraBoxes()) order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x66726565, 0x6D657461, 0x75756964}));
    // A box counts as its payload plus an 8-byte header: 11 + 13 + 8 = 32 bytes.
    EXPECT_EQ(exporter.GetExtraBoxBytes(), (3u + 8) + (5u + 8) + 8);
    EXPECT_TRUE(exporter.GetExtraBoxes().at(0x6D657461).empty());
}

TEST_F(ExporterTest, AddingATypeAgainKeepsOnlyTheSecondPayload)
{
    CEncyptedVideoExporter exporter(nullptr);
    const uint8_t first[] = {1, 2, 3, 4, 5, 6};
    const uint8_t second[] = {7, 8};
    ASSERT_EQ(exporter.AddBox(0x66726565, first, 6), 0);
    ASSERT_EQ(exporter.AddBox(0x66726565, second, 2), 0);
    EXPECT_EQ(exporter.GetExtraBoxes().size(), 1u);
    EXPECT_EQ(exporter.GetExtraBoxes().at(0x66726565), std::vector<uint8_t>(second, second + 2));
    // The replaced payload must leave the total as well: 2 + 8 = 10, not 10 plus the 14 bytes of
    // the first box.
    EXPECT_EQ(exporter.GetExtraBoxBytes(), 2u + 8);
}

TEST_F(ExporterTest, AddBoxRefusesMissingDataAndOversizedBoxes)
{
    LogCapture log(true);
    CEncyptedVideoExporter exporter(nullptr);
    EXPECT_EQ(exporter.AddBox(0x66726565, nullptr, 5), -20003);
    EXPECT_EQ(log.Find("-->pData is null, but length is larger than zero").size(), 1u);
    const uint8_t byte = 0;
    // The payload and its 8-byte header would make 0x100000000 bytes, one more than a 32-bit size
    // can hold. A single real byte is enough because the refusal has to come before the payload is
    // read.
    EXPECT_EQ(exporter.AddBox(0x66726565, &byte, 0xFFFFFFF8u), -20003);
    EXPECT_TRUE(exporter.GetExtraBoxes().empty());
    EXPECT_EQ(exporter.GetExtraBoxBytes(), 0u);
}

TEST_F(ExporterTest, OnceRunningConfigurationIsIgnored)
{
    LogCapture log(true);
    CEncyptedVideoExporter exporter(nullptr);
    RecordingListener listener;
    ASSERT_EQ(exporter.SetKey(kKey, 16), 0);
    // Any non-null value will do: it is there to show that Export2 clears the output pointer, and
    // it is not used as a stream.
    IWeftByteStream* merged = reinterpret_cast<IWeftByteStream*>(&listener);
    exporter.Export2(&merged);
    EXPECT_EQ(merged, nullptr);
    ASSERT_TRUE(exporter.IsRunning());

    const uint8_t other[16] = {};
    // While running, the setters answer 0 and change nothing. That holds even for arguments they
    // refuse otherwise, such as a 3-byte key or a null payload with a length.
    EXPECT_EQ(exporter.SetKey(other, 16), 0);
    EXPECT_EQ(exporter.SetKey(other, 3), 0);
    EXPECT_EQ(exporter.AddBox(0x66726565, nullptr, 5), 0);
    EXPECT_EQ(exporter.SetProgressListener(&listener), 0);
    EXPECT_EQ(exporter.AddStream(nullptr), 0);
    EXPECT_EQ(exporter.GetKey(), std::vector<uint8_t>(kKey, kKey + 16));
    EXPECT_TRUE(exporter.GetExtraBoxes().empty());
    // One line for each of the five calls above. Counted before the two exports below, whose own
    // lines begin with the same text.
    EXPECT_EQ(log.Find("-->running").size(), 5u);

    EXPECT_EQ(exporter.Export(L"out.mp4"), -20014);
    EXPECT_EQ(exporter.Export2(&merged), -20014);
    EXPECT_EQ(log.Find("-->running(1), key length(16)").size(), 2u);
}

TEST_F(ExporterTest, ExportChecksItsArgumentsBeforeRunning)
{
    CEncyptedVideoExporter exporter(nullptr);
    EXPECT_EQ(exporter.Export(nullptr), -20003);
    EXPECT_EQ(exporter.Export2(nullptr), -20003);
    // A refused argument must not set the running state, which would lock the configuration for
    // good.
    EXPECT_FALSE(exporter.IsRunning());
}

TEST_F(ExporterTest, EncryptingProcessorProgressNeedsAKey)
{
    CEncyptedVideoExporter exporter(nullptr);
    RecordingListener listener;
    exporter.SetProgressListener(&listener);
    const uint8_t box[4] = {};
    exporter.AddBox(0x66726565, box, 4);  // 12 extra bytes
    // Without a key this route fails before it reaches the listener, hence the empty list.
    EXPECT_EQ(exporter.OnProgress(1, 10), AP4_FAILURE);
    EXPECT_TRUE(listener.calls.empty());

    exporter.SetKey(kKey, 16);
    EXPECT_EQ(exporter.OnProgress(0, 10), AP4_SUCCESS);
    EXPECT_EQ(exporter.OnProgress(5, 10), AP4_SUCCESS);
    // The total is the processor's 10 plus the 12 extra bytes, 22. Step 5 arrives as 4, while step
    // 0 stays 0.
    EXPECT_EQ(listener.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 22}, {4, 22}}));
    EXPECT_EQ(exporter.GetProgressTotal(), 22u);
    listener.answer = 1;  // stop
    // The listener's nonzero answer becomes a failure code, which is how a stop gets back to the
    // processor.
    EXPECT_EQ(exporter.OnProgress(6, 10), AP4_FAILURE);
}

TEST_F(ExporterTest, EncryptingProcessorProgressWithoutListener)
{
    CEncyptedVideoExporter exporter(nullptr);
    exporter.SetKey(kKey, 16);
    EXPECT_EQ(exporter.OnProgress(3, 10), AP4_SUCCESS);
}

TEST_F(ExporterTest, FileAndHlsProgressReachTheListenerOnlyWithoutAKey)
{
    CEncyptedVideoExporter exporter(nullptr);
    exporter.OnFileSizeChanged(5);  // no listener yet: nothing happens
    RecordingListener listener;
    exporter.SetProgressListener(&listener);
    // A file size has no known total, so it arrives with 0 as the second number; ReportProgress
    // passes both of its numbers on.
    exporter.OnFileSizeChanged(100);
    exporter.ReportProgress(3, 9);
    EXPECT_EQ(listener.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 0}, {3, 9}}));

    exporter.SetKey(kKey, 16);
    exporter.OnFileSizeChanged(200);
    exporter.ReportProgress(4, 9);
    // Still the two calls from before the key: with a key set, neither of these routes reports.
    EXPECT_EQ(listener.calls.size(), 2u);
}

// A host context that offers a log sink, answering the logger interface
// itself or not.
class FakeHostContext : public IHostContext {
public:
    // The service is borrowed without a reference, so the object given here must outlive the
    // context.
    explicit FakeHostContext(IUnknown* service) : m_service(service) {}
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed answers, because the context lives on the test's stack and must not be deleted through
    // its count.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT Reserved12() override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT QueryService(REFGUID service, REFIID iid, void** ppv) override
    {
        // Counted before the checks, so refused queries are included.
        ++queries;
        *ppv = nullptr;
        if (service != ZDCommon::SID_LogService || iid != ZDCommon::IID_ILogSink || m_service == nullptr)
            return E_NOINTERFACE;
        // The pointer handed out carries a reference of its own, which the receiver releases.
        m_service->AddRef();
        *ppv = m_service;
        return S_OK;
    }
    int queries = 0;

private:
    IUnknown* m_service;
};

TEST_F(ExporterTest, LoggerFromTheHostsSink)
{
    LogCapture sinkOwner;  // the common library wraps this sink
    FakeHostContext host(sinkOwner.SinkUnknown());
    {
        CEncyptedVideoExporter exporter(&host);
        // Refused for its length, which gives a line between the constructor's and the
        // destructor's.
        exporter.SetKey(kKey, 3);
    }
    EXPECT_EQ(host.queries, 1);
    // Read after the inner scope has ended, so that the destructor's line is among them.
    const auto lines = sinkOwner.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].text.find("[Sutura] EncyptedVideoExporter.cpp:"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("CEncyptedVideoExporter::CEncyptedVideoExporter: CEncyptedVideoExporter Constructed"),
              std::string::npos);
    EXPECT_NE(lines[1].text.find("CEncyptedVideoExporter::SetKey: -->key len[3] error"), std::string::npos);
    EXPECT_NE(lines[2].text.find("CEncyptedVideoExporter Destructed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

TEST_F(ExporterTest, LoggerThatTheHostOffersDirectly)
{
    LogCapture log;
    // The service object is itself a logger.
    FakeHostContext host(log.Logger().Get());
    { CEncyptedVideoExporter exporter(&host); }
    // The constructor's line and the destructor's.
    EXPECT_EQ(log.Find("[Sutura]").size(), 2u);
}

TEST_F(ExporterTest, GlobalLoggerWhenTheHostHasNone)
{
    LogCapture global(true);
    FakeHostContext host(nullptr);
    { CEncyptedVideoExporter exporter(&host); }
    EXPECT_EQ(global.Find("[Sutura]").size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

TEST_F(ExporterTest, WithoutAnyLoggerTheFileLoggerIsMadeAndNothingIsLogged)
{
    RecordingListener listener;
    {
        CEncyptedVideoExporter exporter(nullptr);
        EXPECT_FALSE(exporter.GetLogger());
        // Behaves the same without a logger.
        EXPECT_EQ(exporter.SetKey(kKey, 5), -20003);
        EXPECT_EQ(exporter.SetKey(kKey, 16), 0);
        EXPECT_EQ(exporter.SetProgressListener(&listener), 0);
        EXPECT_EQ(exporter.OnProgress(2, 4), AP4_SUCCESS);
    }
    EXPECT_EQ(listener.calls.size(), 1u);
    ASSERT_TRUE(std::filesystem::exists(LogFile()));
    // The file is created but stays empty, even though a refused key was among the calls.
    EXPECT_EQ(std::filesystem::file_size(LogFile()), 0u);
}

}  // namespace
