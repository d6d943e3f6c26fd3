#include <gtest/gtest.h>

#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "avlog/AvLog.h"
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

}  // namespace
