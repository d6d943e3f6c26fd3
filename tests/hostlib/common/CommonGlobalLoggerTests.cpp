// The process-wide logger. Its first use reads the environment once per
// process, so the tests that depend on that run in a fresh child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/ZDCommon.h"
#include "tests/hostlib/common/CommonTestSupport.h"

namespace {

using common_test::AfterTimestamp;
using common_test::Ref;
using common_test::RecordingSink;
using ZDCommon::ILogger;

// Checks how the process-wide logger is first made, shared, replaced and released. The tests that
// depend on the environment run their body in a child process, mostly through InChild, and the
// exit code tells which check failed; the parent then looks at the file the child left or did not
// leave. A child must set its variables before its first call for the global logger, since that
// call reads them. The last test runs in the test process itself: it sets the logger explicitly,
// counts references and leaves the slot null.
class CommonGlobalLoggerDeathTest : public testing::Test {
protected:
    // The "threadsafe" style starts the test binary anew for the child, so no logger state made
    // earlier in the parent reaches it. The code before the death test runs again in that child,
    // TestFolder included.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A child process that reads SUTURA_LOG as given (null: unset), then runs
// `check`, whose result is the exit code.
template <typename Check>
void InChild(const char* log, const char* level, Check check)
{
    // `check` returns 0 for success and another number for each failed step. _Exit ends the child
    // without running destructors or exit handlers, and the empty pattern accepts whatever went to
    // standard error.
    EXPECT_EXIT(
        {
            if (log != nullptr) {
                setenv("SUTURA_LOG", log, 1);
            } else {
                // The child inherits the environment of whoever runs the tests, so a variable set
                // there must be removed for the unset case.
                unsetenv("SUTURA_LOG");
            }
            if (level != nullptr) {
                setenv("SUTURA_LOG_LEVEL", level, 1);
            } else {
                unsetenv("SUTURA_LOG_LEVEL");
            }
            std::_Exit(check());
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(CommonGlobalLoggerDeathTest, FileFromEnvironmentIsCreatedOnceAcrossThreads)
{
    const std::filesystem::path path = common_test::TestFolder() / "env" / "global.log";
    const std::string target = path.string();
    InChild(target.c_str(), "2", [] {
        constexpr int kThreads = 8;
        // Each thread writes its own element and the vector keeps its size, so no lock is needed.
        std::vector<ILogger*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&seen, t] { ZDCommon_GetGlobalLogger(&seen[t]); });
        }
        for (std::thread& thread : threads) thread.join();
        for (ILogger* logger : seen) {
            if (logger == nullptr || logger != seen[0]) return 1;
        }
        // Level "2" is the threshold: 1 is off and 2 is on.
        if (seen[0]->IsEnabled(1) || !seen[0]->IsEnabled(2)) return 2;
        if (seen[0]->Log(2, L"g.cpp", 5, L"Global", L"from %s", L"env") != S_OK) return 3;
        // The pointers are equal, but each Get handed out a reference, so eight are given back.
        for (ILogger* logger : seen) logger->Release();
        return 0;
    });
    const auto lines = common_test::SplitLines(common_test::ReadAll(path));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("L2 g.cpp:5 Global: from env", AfterTimestamp(lines[0]));
}

TEST_F(CommonGlobalLoggerDeathTest, StderrFromEnvironment)
{
    // InChild accepts any output; here the pattern has to match what went to standard error.
    EXPECT_EXIT(
        {
            setenv("SUTURA_LOG", "stderr", 1);
            setenv("SUTURA_LOG_LEVEL", "9", 1);  // out of range: the default
            ILogger* logger = nullptr;
            if (ZDCommon_GetGlobalLogger(&logger) != S_OK || logger == nullptr) std::_Exit(1);
            logger->Log(1, L"s.cpp", 8, L"Err", L"to stderr");
            logger->Release();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "\\.[0-9]{3} L1 s\\.cpp:8 Err: to stderr\n");
}

TEST_F(CommonGlobalLoggerDeathTest, UnsetOrEmptyMeansNoLogger)
{
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        InChild(value, nullptr, [] {
            // Starts non-null, so exit code 2 shows an out parameter that was not cleared.
            ILogger* logger = common_test::NotNull<ILogger>();
            if (FAILED(ZDCommon_GetGlobalLogger(&logger))) return 1;
            return logger == nullptr ? 0 : 2;
        });
    }
}

// Once a host has set the logger, the environment no longer counts, and a
// simple logger never becomes the global one.
TEST_F(CommonGlobalLoggerDeathTest, SetBeforeFirstUseOverridesEnvironment)
{
    const std::filesystem::path path = common_test::TestFolder() / "unused.log";
    const std::string target = path.string();
    const std::wstring simple = (path.parent_path() / "simple.log").wstring();
    InChild(target.c_str(), nullptr, [&simple] {
        // Setting null counts as setting: the later Get must give null, not the logger SUTURA_LOG
        // names.
        if (ZDCommon_SetGlobalLogger(nullptr) != S_OK) return 1;
        ILogger* simpleLogger = nullptr;
        if (ZDCommon_CreateSimpleLogger(simple.c_str(), &simpleLogger) != S_OK) return 2;
        ILogger* logger = common_test::NotNull<ILogger>();
        if (FAILED(ZDCommon_GetGlobalLogger(&logger)) || logger != nullptr) return 3;
        simpleLogger->Release();
        return 0;
    });
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CommonGlobalLogger, SetReplacesAndHoldsReferences)
{
    RecordingSink sink;
    Ref<ILogger> first;
    Ref<ILogger> second;
    ASSERT_EQ(S_OK, ZDCommon_CreateLoggerFromSink(&sink, first.Out()));
    ASSERT_EQ(S_OK, ZDCommon_CreateLoggerFromSink(&sink, second.Out()));

    ASSERT_EQ(S_OK, ZDCommon_SetGlobalLogger(first.Get()));
    // Three: the one `first` owns, the slot's, and the one this AddRef just took, which the next
    // line returns.
    EXPECT_EQ(3u, first->AddRef()) << "the global slot holds one reference";
    first->Release();
    {
        Ref<ILogger> global;
        ASSERT_EQ(S_OK, ZDCommon_GetGlobalLogger(global.Out()));
        EXPECT_EQ(first.Get(), global.Get());
        EXPECT_EQ(4u, first->AddRef()) << "Get adds a reference";
        first->Release();
    }

    ASSERT_EQ(S_OK, ZDCommon_SetGlobalLogger(second.Get()));
    EXPECT_EQ(2u, first->AddRef()) << "the old logger is released";
    first->Release();
    Ref<ILogger> global;
    ASSERT_EQ(S_OK, ZDCommon_GetGlobalLogger(global.Out()));
    EXPECT_EQ(second.Get(), global.Get());
    // Let go here so that the count of 2 below is `second` and the AddRef alone.
    global.Reset();

    ASSERT_EQ(S_OK, ZDCommon_SetGlobalLogger(nullptr));
    EXPECT_EQ(2u, second->AddRef());
    second->Release();
    // A copy without a reference, so there is nothing to release once Get has overwritten it with
    // null.
    ILogger* none = second.Get();
    EXPECT_TRUE(SUCCEEDED(ZDCommon_GetGlobalLogger(&none)));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(E_POINTER, ZDCommon_GetGlobalLogger(nullptr));
}

}  // namespace
