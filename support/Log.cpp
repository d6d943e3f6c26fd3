/*
 * Prepares the fixed texts of a log site and fetches the process-wide logger. A CLogSite cuts the
 * source path to its file name and the compiler's signature to a qualified name, and widens both
 * once, so that a log call only passes pointers. QualifiedFunctionName scans forward to the
 * parameter list, then backward from there to the start of the name.
 */
#include "support/Log.h"

#include <cstring>

#include "platform/CodePage.h"

namespace sutura {

namespace {

const char* BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

std::string QualifiedFunctionName(const char* prettyFunction)
{
    const std::string text = prettyFunction ? prettyFunction : "";
    // The parameter list starts at the first '(' outside template brackets;
    // "operator()" keeps its own parentheses.
    size_t open = std::string::npos;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0) {
            if (i >= 8 && text.compare(i - 8, 8, "operator") == 0 && text.compare(i, 2, "()") == 0) {
                // Steps over the ')' of "operator()" as well, so the next '(' found is the
                // parameter list.
                ++i;
                continue;
            }
            // clang names unnamed namespaces "(anonymous namespace)".
            static const char kAnonymous[] = "(anonymous namespace)";
            if (text.compare(i, sizeof(kAnonymous) - 1, kAnonymous) == 0) {
                // Lands on the closing ')', which the loop's ++i then passes; the 2 covers the
                // terminating null and that character.
                i += sizeof(kAnonymous) - 2;
                continue;
            }
            open = i;
            break;
        }
    }
    if (open == std::string::npos) return text;
    // The name starts after the last blank outside template brackets.
    size_t start = 0;
    depth = 0;
    // Going backward, ')' and '>' open a level, so the blank in "(anonymous namespace)" does not
    // end the name.
    for (size_t i = open; i-- > 0;) {
        const char c = text[i];
        if (c == '>' || c == ')') {
            ++depth;
        } else if ((c == '<' || c == '(') && depth > 0) {
            --depth;
        } else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
            start = i + 1;
            break;
        }
    }
    return text.substr(start, open - start);
}

CLogSite::CLogSite(const char* sourcePath, const char* prettyFunction)
    : m_file(platform::Utf8ToWide(BaseName(sourcePath ? sourcePath : ""))),
      m_function(platform::Utf8ToWide(QualifiedFunctionName(prettyFunction)))
{
}

CLoggerRef GetGlobalLogger()
{
    CLoggerRef logger;
    ZDCommon_GetGlobalLogger(logger.Receive());
    return logger;
}

void LogAssertFailure(const CLogSite& site, int line, const wchar_t* expression)
{
    CLoggerRef logger = GetGlobalLogger();
    LogLine(logger, LOG_FAILURE, site, line, L"[ASSERT FAILURE]{%s} at line %d of {%s}\r\n", expression, line,
            site.File());
}

}  // namespace sutura
