/*
 * Sends FFmpeg's messages to the logger of the innermost scope on the calling thread. Forward is
 * installed once and stays for the life of the process; thread-local state tells it whether to
 * pass a message to FFmpeg's default callback or to gather it until a line is whole. Scopes put
 * back the state they found, so they must end on their own thread, in reverse order.
 */
#include "avlog/AvLog.h"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/CodePage.h"

namespace sutura {

namespace {

// The scope that is active on this thread, if any.
thread_local const CLoggerRef* t_pLogger = nullptr;
thread_local bool t_bActive = false;
// FFmpeg may hand a line over in pieces: they are gathered here.
thread_local std::string t_line;
// FFmpeg's own note between calls: nonzero when the next piece begins a line and so gets the
// context prefix.
thread_local int t_printPrefix = 1;

void EmitLine(const CLoggerRef& logger)
{
    while (!t_line.empty() && (t_line.back() == '\n' || t_line.back() == '\r')) t_line.pop_back();
    // A line of nothing but line breaks is dropped.
    if (!t_line.empty()) {
        const std::wstring wide = platform::Utf8ToWide(t_line);
        SUTURA_LOG(logger, LOG_TRACE, L"[FFmpeg] %s\n", wide.c_str());
    }
    t_line.clear();
}

void Forward(void* context, int level, const char* format, va_list args)
{
    if (!t_bActive) {
        av_log_default_callback(context, level, format, args);
        return;
    }
    // FFmpeg calls the callback whatever the level, so the filtering has to happen here, before
    // the cost of formatting.
    if (level > av_log_get_level() || t_pLogger == nullptr || !*t_pLogger ||
        !(*t_pLogger)->IsEnabled(LOG_TRACE)) {
        return;
    }
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(context, level, format, copy, piece, sizeof(piece), &t_printPrefix);
    va_end(copy);
    t_line += piece;
    if (!t_line.empty() && t_line.back() == '\n') EmitLine(*t_pLogger);
}

}  // namespace

CAvLogScope::CAvLogScope(const CLoggerRef& logger) : m_pPrevious(t_pLogger), m_bPreviousActive(t_bActive)
{
    static std::once_flag installed;
    // Threads may open their first scopes at the same time; call_once lets one of them install and
    // the others wait.
    std::call_once(installed, [] { av_log_set_callback(Forward); });
    // A half-gathered line belongs to the outer scope, so it goes to that logger before the
    // switch.
    if (t_bActive && t_pLogger != nullptr && *t_pLogger) EmitLine(*t_pLogger);
    t_line.clear();
    t_printPrefix = 1;
    t_pLogger = &logger;
    t_bActive = true;
}

CAvLogScope::~CAvLogScope()
{
    // Text that never got its line break is written now, while the scope's logger is still the
    // current one.
    if (t_pLogger != nullptr && *t_pLogger) EmitLine(*t_pLogger);
    t_line.clear();
    t_printPrefix = 1;
    t_pLogger = m_pPrevious;
    t_bActive = m_bPreviousActive;
}

}  // namespace sutura
