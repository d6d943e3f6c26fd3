// Loggers made by the shared library: line layout, levels, tags, sinks,
// files, the standard error stream and logging from many threads.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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

// Checks the loggers that write to a given sink, to a file and to standard error. The fixture
// joins a RecordingSink to a logger, so a test logs through the interface and then reads back the
// finished lines with their levels. The creation tests work without the fixture and look at files,
// at bad arguments or at the error output of a child process. Time stamps vary, so the comparisons
// either match them by pattern or cut them off with AfterTimestamp.
class CommonLogger : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, ZDCommon_CreateLoggerFromSink(&sink_, logger_.Out())); }

    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        for (const auto& entry : sink_.Lines()) lines.push_back(entry.second);
        return lines;
    }

    // Declared before the logger on purpose: members are destroyed in reverse order, so the logger
    // gives back its sink reference while the sink still exists.
    RecordingSink sink_;
    Ref<ILogger> logger_;
};

TEST_F(CommonLogger, LineLayout)
{
    // The wide "%s" argument must come out as UTF-8, and the line break at the end of the message
    // must go.
    EXPECT_EQ(S_OK, logger_->Log(2, L"src/Export.cpp", 42, L"Export::Run", L"wrote %u of %s\r\n", 7u, L"Zoë"));
    // Each carriage return or line feed inside the message becomes one blank, so "\r\n" leaves two
    // between "one" and "two"; the breaks at the end are dropped.
    EXPECT_EQ(S_OK, logger_->Log(4, L"a.cpp", 1, L"F", L"one\r\ntwo\nthree\rfour\n\n"));

    const auto lines = sink_.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(2, lines[0].first);
    EXPECT_TRUE(std::regex_match(
        lines[0].second,
        std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} L2 src/Export\.cpp:42 Export::Run: wrote 7 of Zoë)")))
        << lines[0].second;
    EXPECT_EQ(4, lines[1].first);
    EXPECT_EQ("L4 a.cpp:1 F: one  two three four", AfterTimestamp(lines[1].second));
}

void LogThroughList(ILogger* logger, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    logger->LogV(1, L"v.cpp", 3, L"V", format, args);
    va_end(args);
}

TEST_F(CommonLogger, LogVRendersTheList)
{
    // The largest 64-bit value would come out shorter if "%I64u" were read as 32 bits. The
    // precision in "%.8X" pads 0xA to 0000000A.
    LogThroughList(logger_.Get(), L"%I64u/%.8X", 18446744073709551615ull, 0xAu);
    ASSERT_EQ(1u, Lines().size());
    EXPECT_EQ("L1 v.cpp:3 V: 18446744073709551615/0000000A", AfterTimestamp(Lines()[0]));
}

TEST_F(CommonLogger, LevelsAreSharedWithTaggedLoggers)
{
    Ref<ILogger> child;
    ASSERT_EQ(S_OK, logger_->CreateTaggedLogger(L"Child", child.Out()));

    EXPECT_TRUE(logger_->IsEnabled(1));
    EXPECT_FALSE(logger_->IsEnabled(0));
    // Set on the child and seen on the parent: the two share one threshold. At 2, level 1 is off
    // while 2 and 4 are on.
    EXPECT_EQ(S_OK, child->SetLevel(2));
    EXPECT_FALSE(logger_->IsEnabled(1));
    EXPECT_TRUE(logger_->IsEnabled(2));
    EXPECT_TRUE(logger_->IsEnabled(4));

    // A suppressed line is a success, though not necessarily S_OK; the count below proves that
    // neither hidden line reached the sink.
    EXPECT_TRUE(SUCCEEDED(logger_->Log(1, L"f", 1, L"g", L"hidden")));
    EXPECT_TRUE(SUCCEEDED(child->Log(1, L"f", 1, L"g", L"hidden")));
    EXPECT_EQ(S_OK, child->Log(2, L"f", 1, L"g", L"shown"));
    ASSERT_EQ(1u, Lines().size());
    EXPECT_EQ("L2 [Child] f:1 g: shown", AfterTimestamp(Lines()[0]));

    EXPECT_EQ(S_OK, logger_->SetLevel(1));
    EXPECT_TRUE(child->IsEnabled(1));
}

TEST_F(CommonLogger, TagsAreBracketedAndNested)
{
    struct TagCase {
        std::vector<const wchar_t*> tags;
        const char* shown;
    };
    // A tag that already has its brackets is not given a second pair, and nested tags are joined
    // from the outermost inwards.
    const TagCase cases[] = {
        {{L"Sutura"}, "[Sutura]"},
        {{L"[Sutura]"}, "[Sutura]"},
        {{L"Outer", L"Inner"}, "[Outer][Inner]"},
        {{L"[Outer]", L"Inner", L"[Last]"}, "[Outer][Inner][Last]"},
        {{L"Zoë"}, u8"[Zoë]"},
    };
    for (const TagCase& c : cases) {
        // Sized up front because a Ref can be neither copied nor moved into a growing vector. It
        // keeps every logger of the chain alive while the last one logs.
        std::vector<Ref<ILogger>> chain(c.tags.size());
        ILogger* parent = logger_.Get();
        for (size_t i = 0; i < c.tags.size(); ++i) {
            ASSERT_EQ(S_OK, parent->CreateTaggedLogger(c.tags[i], chain[i].Out()));
            parent = chain[i].Get();
        }
        EXPECT_EQ(S_OK, parent->Log(1, L"f.cpp", 9, L"Fn", L"m"));
        EXPECT_EQ(std::string("L1 ") + c.shown + " f.cpp:9 Fn: m", AfterTimestamp(Lines().back()));
    }
    // The parent itself stays untagged.
    EXPECT_EQ(S_OK, logger_->Log(1, L"f.cpp", 9, L"Fn", L"m"));
    EXPECT_EQ("L1 f.cpp:9 Fn: m", AfterTimestamp(Lines().back()));

    Ref<ILogger> child;
    EXPECT_EQ(E_INVALIDARG, logger_->CreateTaggedLogger(nullptr, child.Out()));
    EXPECT_FALSE(child);
    EXPECT_EQ(E_POINTER, logger_->CreateTaggedLogger(L"x", nullptr));
}

TEST_F(CommonLogger, TaggedLoggerOutlivesItsParent)
{
    Ref<ILogger> child;
    ASSERT_EQ(S_OK, logger_->CreateTaggedLogger(L"Kept", child.Out()));
    // From here the child alone holds on to the sink, so it must not depend on its parent being
    // alive.
    logger_.Reset();
    EXPECT_EQ(S_OK, child->Log(4, L"f", 2, L"g", L"after"));
    ASSERT_EQ(1u, Lines().size());
    EXPECT_EQ("L4 [Kept] f:2 g: after", AfterTimestamp(Lines()[0]));
    child.Reset();
    EXPECT_EQ(1u, sink_.References()) << "the sink's reference must be returned";
}

TEST_F(CommonLogger, InterfacesAndReferences)
{
    void* object = nullptr;
    ASSERT_EQ(S_OK, logger_->QueryInterface(IID_IUnknown, &object));
    EXPECT_EQ(static_cast<IUnknown*>(logger_.Get()), object);
    ASSERT_EQ(S_OK, logger_->QueryInterface(ZDCommon::IID_ILogger, &object));
    EXPECT_EQ(logger_.Get(), object);
    // Creation and the two successful queries make three references; these two calls go down to 2
    // and then 1, the one logger_ still owns.
    EXPECT_EQ(2u, logger_->Release());
    EXPECT_EQ(1u, logger_->Release());

    // Any non-null value will do: the failed query has to overwrite it with null.
    object = &object;
    EXPECT_EQ(E_NOINTERFACE, logger_->QueryInterface(ZDCommon::IID_ILogSink, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(E_POINTER, logger_->QueryInterface(IID_IUnknown, nullptr));

    // Two: the count the sink starts with and the one the logger holds.
    EXPECT_EQ(2u, sink_.References());
    logger_.Reset();
    EXPECT_EQ(1u, sink_.References());
}

TEST_F(CommonLogger, SinkFailureIsReported)
{
    // The sink still records the line but returns this code, which Log must hand on to its caller.
    sink_.FailWith(E_ABORT);
    EXPECT_EQ(E_ABORT, logger_->Log(1, L"f", 1, L"g", L"m"));
}

// An object without the sink interface.
class PlainObject final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        *object = iid == IID_IUnknown ? this : nullptr;
        if (*object == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    // Counts without deleting, since the object lives on the test's stack; a count other than 1
    // afterwards means a reference was kept or returned twice.
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

TEST(CommonLoggerCreation, SinkArgumentsAreChecked)
{
    PlainObject plain;
    ILogger* logger = common_test::NotNull<ILogger>();
    EXPECT_EQ(E_NOINTERFACE, ZDCommon_CreateLoggerFromSink(&plain, &logger));
    EXPECT_EQ(nullptr, logger);
    EXPECT_EQ(1u, plain.refs);

    RecordingSink sink;
    EXPECT_EQ(E_POINTER, ZDCommon_CreateLoggerFromSink(&sink, nullptr));
    EXPECT_TRUE(FAILED(ZDCommon_CreateLoggerFromSink(nullptr, &logger)));
    EXPECT_EQ(nullptr, logger);
    EXPECT_EQ(1u, sink.References());
}

TEST(CommonLoggerCreation, FileLoggerMakesFoldersAndAppends)
{
    const std::filesystem::path folder = common_test::TestFolder();
    const std::filesystem::path path = folder / "new" / "deeper" / "log.txt";
    {
        // The scope releases the first logger before the second opens the same path, so the second
        // finds a file with a line in it and has to add to it.
        Ref<ILogger> first;
        ASSERT_EQ(S_OK, ZDCommon_CreateSimpleLogger(path.wstring().c_str(), first.Out()));
        EXPECT_EQ(S_OK, first->Log(1, L"a.cpp", 1, L"A", L"first %d", 1));
    }
    {
        Ref<ILogger> second;
        ASSERT_EQ(S_OK, ZDCommon_CreateSimpleLogger(path.wstring().c_str(), second.Out()));
        EXPECT_EQ(S_OK, second->Log(2, L"b.cpp", 2, L"B", L"second\n"));
    }
    const std::string text = common_test::ReadAll(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    const auto lines = common_test::SplitLines(text);
    ASSERT_EQ(2u, lines.size()) << text;
    EXPECT_EQ("L1 a.cpp:1 A: first 1", AfterTimestamp(lines[0]));
    EXPECT_EQ("L2 b.cpp:2 B: second", AfterTimestamp(lines[1]));
}

TEST(CommonLoggerCreation, FileLoggerFailures)
{
    const std::filesystem::path folder = common_test::TestFolder();
    std::filesystem::create_directories(folder / "taken");
    const std::filesystem::path blocker = folder / "file";
    { std::ofstream(blocker) << "x"; }

    // Three ways a path can fail: it is empty, it names a folder, or one of its parents is a file,
    // so the folders above the log cannot be made.
    const std::wstring paths[] = {
        L"",
        (folder / "taken").wstring(),              // a folder, not a file
        (blocker / "below" / "log.txt").wstring(),  // a parent is a file
    };
    for (const std::wstring& path : paths) {
        ILogger* logger = common_test::NotNull<ILogger>();
        EXPECT_TRUE(FAILED(ZDCommon_CreateSimpleLogger(path.c_str(), &logger)));
        EXPECT_EQ(nullptr, logger);
    }
    ILogger* logger = common_test::NotNull<ILogger>();
    EXPECT_TRUE(FAILED(ZDCommon_CreateSimpleLogger(nullptr, &logger)));
    EXPECT_EQ(nullptr, logger);
    EXPECT_EQ(E_POINTER, ZDCommon_CreateSimpleLogger(L"x", nullptr));
    EXPECT_EQ(E_POINTER, ZDCommon_CreateStderrLogger(nullptr));
}

// Every line from many threads, each on its own tagged logger over one
// file, arrives whole and exactly once.
TEST(CommonLoggerCreation, ConcurrentLinesStayWhole)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    const std::filesystem::path path = common_test::TestFolder() / "threads.log";
    Ref<ILogger> logger;
    ASSERT_EQ(S_OK, ZDCommon_CreateSimpleLogger(path.wstring().c_str(), logger.Out()));

    const std::wstring payload(120, L'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it; the rest is used by reference, which holds
        // because the threads are joined before those locals end.
        threads.emplace_back([&, t] {
            Ref<ILogger> tagged;
            // A thread that gets no logger writes nothing, which the line count below reveals.
            if (FAILED(logger->CreateTaggedLogger((L"T" + std::to_wstring(t)).c_str(), tagged.Out()))) return;
            for (int i = 0; i < kLines; ++i) {
                // The thread's number goes into the tag, the line number and the text, so a line
                // mixed from two threads shows digits that disagree.
                tagged->Log(1, L"w.cpp", t, L"Worker", L"%d %d %s", t, i, payload.c_str());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    logger.Reset();

    // One digit is enough for threads 0 to 7. Exactly 120 x at the end rule out a payload that was
    // cut or run together with another.
    const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} L1 \[T(\d)\] w\.cpp:(\d) Worker: (\d) (\d+) x{120})");
    std::set<std::pair<int, int>> seen;
    const auto lines = common_test::SplitLines(common_test::ReadAll(path));
    EXPECT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        ASSERT_EQ(match[1], match[2]);
        ASSERT_EQ(match[1], match[3]);
        // The insert fails for a pair seen before, so a line written twice is caught; with the
        // count of 8 * 2000 = 16000 this also shows that none is lost.
        EXPECT_TRUE(seen.emplace(std::stoi(match[3]), std::stoi(match[4])).second) << line;
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}

TEST(CommonLoggerCreation, StderrLoggerWritesLines)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each exit code names the step that failed. The pattern takes only the milliseconds of the
    // time stamp and expects the message's own line break to appear once.
    EXPECT_EXIT(
        {
            ILogger* logger = nullptr;
            if (ZDCommon_CreateStderrLogger(&logger) != S_OK) std::_Exit(1);
            ILogger* tagged = nullptr;
            if (logger->CreateTaggedLogger(L"Err", &tagged) != S_OK) std::_Exit(2);
            tagged->Log(4, L"main.cpp", 3, L"Run", L"to stderr %d\n", 5);
            tagged->Release();
            logger->Release();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "\\.[0-9]{3} L4 \\[Err\\] main\\.cpp:3 Run: to stderr 5\n");
}

}  // namespace
