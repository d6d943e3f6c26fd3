/*
 * Checks what the logging macros write and how a compiler's full function signature is cut down to
 * its qualified name. The tests log through a LogCapture and then search its lines for the
 * expected text. Expected line numbers come from __LINE__ beside the logging statement, so code
 * may move within the file as long as those two stay together.
 */
#include <gtest/gtest.h>

#include "support/Log.h"
#include "tests/tools/LogCapture.h"

namespace {

TEST(SupportLog, QualifiedFunctionNames)
{
    // The rows cover blanks inside template arguments, the parentheses of operator() itself, and
    // anonymous namespaces in two spellings; a plain cut at the first '(' or the last blank would
    // get several of these wrong. Text without parentheses comes back unchanged.
    const struct {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"virtual int32_t CEncyptedVideoExporter::SetKey(const uint8_t*, uint32_t)", "CEncyptedVideoExporter::SetKey"},
        {"AP4_Result CAP4_ByteStream::ReadPartial(void*, AP4_Size, AP4_Size&)", "CAP4_ByteStream::ReadPartial"},
        {"CM3U8ByteStream::CM3U8ByteStream(const CLoggerRef&)", "CM3U8ByteStream::CM3U8ByteStream"},
        {"int32_t WFT_CreateObject_EncryptedVideo(IExportEncryptedVideo**, IHostContext*)",
         "WFT_CreateObject_EncryptedVideo"},
        {"const char* ns::Holder<std::pair<int, int> >::Get() const", "ns::Holder<std::pair<int, int> >::Get"},
        {"bool Cmp::operator()(int) const", "Cmp::operator()"},
        {"int (anonymous namespace)::Site::LogHere(const sutura::CLoggerRef &)", "(anonymous namespace)::Site::LogHere"},
        {"int {anonymous}::Site::LogHere(const CLoggerRef&)", "{anonymous}::Site::LogHere"},
        {"void* Pool::Take(int)", "Pool::Take"},
        {"no parentheses", "no parentheses"},
    };
    for (const auto& c : cases) EXPECT_EQ(sutura::QualifiedFunctionName(c.pretty), c.expected) << c.pretty;
}

}  // namespace

namespace logtest {

struct Site {
    int LogHere(const sutura::CLoggerRef& logger)
    {
        SUTURA_LOG(logger, sutura::LOG_TRACE, L"value %d of %s\r\n", 42, L"Zoë");
        // Must stay directly below the macro: it hands the test the number of the line that
        // logged.
        return __LINE__ - 1;
    }
};

}  // namespace logtest

namespace {

TEST(SupportLog, LinesCarryUnitLineAndQualifiedFunction)
{
    testtools::LogCapture log;
    const int line = logtest::Site().LogHere(log.Logger());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    const std::string tail = "LogTest.cpp:" + std::to_string(line) + " logtest::Site::LogHere: value 42 of Zoë";
    EXPECT_NE(lines[0].text.find(tail), std::string::npos) << lines[0].text;
}

TEST(SupportLog, DisabledLevelsAndNullLoggersWriteNothing)
{
    testtools::LogCapture log;
    // Level 4 lets the failure through and holds back the trace and the warning. The fourth call
    // checks that an empty logger reference can be passed.
    log.Logger()->SetLevel(4);
    SUTURA_LOG(log.Logger(), sutura::LOG_TRACE, L"trace\n");
    SUTURA_LOG(log.Logger(), sutura::LOG_WARNING, L"warning\n");
    SUTURA_LOG(log.Logger(), sutura::LOG_FAILURE, L"failure\n");
    SUTURA_LOG(sutura::CLoggerRef(), sutura::LOG_FAILURE, L"nowhere\n");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("failure"), std::string::npos);
}

int AssertAndContinue(int value, int& reached)
{
    SUTURA_ASSERT(value > 10);
    // Reached only when the assertion above lets control go on; records that assertion's line for
    // the expected message.
    reached = __LINE__ - 1;
    return value + 1;
}

TEST(SupportLog, AFalseAssertionLogsOneLineAndGoesOn)
{
    testtools::LogCapture global(true);
    int line = 0;
    EXPECT_EQ(AssertAndContinue(20, line), 21);
    EXPECT_TRUE(global.Lines().empty());
    EXPECT_EQ(AssertAndContinue(3, line), 4);
    const auto lines = global.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    const std::string message =
        "[ASSERT FAILURE]{value > 10} at line " + std::to_string(line) + " of {LogTest.cpp}";
    EXPECT_NE(lines[0].text.find(message), std::string::npos) << lines[0].text;
}

TEST(SupportLog, AssertionsWithoutAGlobalLoggerAreSilent)
{
    ZDCommon_SetGlobalLogger(nullptr);
    int line = 0;
    EXPECT_EQ(AssertAndContinue(1, line), 2);
}

}  // namespace
