#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "avglue/AvLog.h"
#include "tests/tools/LogCapture.h"

namespace {

// FFmpeg's messages on a thread with a scope go to its logger as whole
// lines; an inner scope takes them until it ends; other threads and the
// time after the scope are left to FFmpeg's own output.
TEST(AvLog, MessagesGoToTheScopesLoggerLineByLine)
{
    testtools::LogCapture outer;
    testtools::LogCapture inner;
    {
        const sutura::CAvLogScope scope(outer.Logger());
        av_log(nullptr, AV_LOG_ERROR, "a line in %d ", 2);
        av_log(nullptr, AV_LOG_ERROR, "pieces\n");
        {
            const sutura::CAvLogScope nested(inner.Logger());
            av_log(nullptr, AV_LOG_WARNING, "inner\n");
            av_log(nullptr, AV_LOG_DEBUG, "below FFmpeg's level\n");
        }
        const std::string longLine(1500, 'x');
        av_log(nullptr, AV_LOG_ERROR, "%s\n", longLine.c_str());
        av_log(nullptr, AV_LOG_ERROR | (2 << 8), "tinted\n");  // a level with a colour
        av_log(nullptr, AV_LOG_ERROR, "outer again, unfinished");
        std::thread other([] { av_log(nullptr, AV_LOG_ERROR, "elsewhere (on stderr, as it should be)\n"); });
        other.join();
    }
    av_log(nullptr, AV_LOG_ERROR, "after (on stderr, as it should be)\n");

    EXPECT_EQ(outer.Find("[FFmpeg] a line in 2 pieces").size(), 1u);
    EXPECT_EQ(outer.Find("[FFmpeg] outer again, unfinished").size(), 1u);  // given at the scope's end
    EXPECT_EQ(outer.Find("[FFmpeg] " + std::string(1500, 'x')).size(), 1u);     // whole, and a line of its own
    EXPECT_TRUE(outer.Find("xtinted").empty());
    EXPECT_EQ(outer.Find("[FFmpeg] tinted").size(), 1u);
    EXPECT_TRUE(outer.Find("inner").empty());
    EXPECT_EQ(inner.Find("[FFmpeg] inner").size(), 1u);
    EXPECT_TRUE(inner.Find("below").empty());
    EXPECT_TRUE(outer.Find("elsewhere").empty());
    EXPECT_TRUE(outer.Find("after").empty());
    ASSERT_FALSE(outer.Lines().empty());
    EXPECT_EQ(outer.Lines()[0].level, 1);
}

// A callback of the program's own, counting the messages it is given.
std::atomic<int> g_programMessages{0};
void ProgramCallback(void*, int level, const char*, va_list)
{
    if (level <= AV_LOG_ERROR) ++g_programMessages;
}

// The bridge's callback is FFmpeg's while any scope lives, on any thread:
// one thread's scope ending leaves another's working. A callback the
// program sets while a scope lives is left in place when the last ends.
TEST(AvLog, TheBridgeStaysWhileAnyScopeLivesAndLeavesTheProgramsCallback)
{
    testtools::LogCapture mine;
    testtools::LogCapture theirs;
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
    auto waitFor = [&](int wanted) {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return step >= wanted; });
    };
    auto advance = [&] {
        {
            std::lock_guard<std::mutex> held(lock);
            ++step;
        }
        changed.notify_all();
    };
    std::thread other([&] {
        {
            const sutura::CAvLogScope scope(theirs.Logger());
            advance();  // 1: both scopes live
            waitFor(2);
            av_log(nullptr, AV_LOG_ERROR, "theirs\n");
        }
        advance();  // 3: this thread's scope has ended
    });
    {
        const sutura::CAvLogScope scope(mine.Logger());
        waitFor(1);
        advance();  // 2
        waitFor(3);
        other.join();
        av_log(nullptr, AV_LOG_ERROR, "mine, after the other scope ended\n");
        // The program sets a callback of its own meanwhile.
        av_log_set_callback(ProgramCallback);
    }
    EXPECT_EQ(theirs.Find("[FFmpeg] theirs").size(), 1u);
    EXPECT_EQ(mine.Find("[FFmpeg] mine, after the other scope ended").size(), 1u);
    av_log(nullptr, AV_LOG_ERROR, "for the program's callback\n");
    EXPECT_EQ(g_programMessages.load(), 1);
    EXPECT_TRUE(mine.Find("for the program").empty());
    av_log_set_callback(av_log_default_callback);
}

}  // namespace
