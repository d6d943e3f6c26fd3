#include "avglue/AvLog.h"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/CodePage.h"

namespace sutura {

namespace {

typedef void (*LogCallback)(void*, int, const char*, va_list);

// A level no callback shows (above every level FFmpeg has): the bridge's
// question whether its own callback is still FFmpeg's.
const int kProbeLevel = AV_LOG_TRACE + 8;

// The logger of the scope that is active on this thread; null when none is.
thread_local const CLoggerRef* t_pLogger = nullptr;
// FFmpeg may hand a line over in pieces: they are gathered here.
thread_local std::string t_line;
thread_local int t_printPrefix = 1;
// Set while this thread asks whether the bridge's callback is in place;
// the callback clears it when it is.
thread_local bool t_probing = false;

// The scopes alive in the process, and whether the bridge's callback is in
// place because of them.
std::mutex s_installLock;
unsigned s_uiScopes = 0;
bool s_bInstalled = false;
// What the bridge's callback replaces (see the header): FFmpeg's default.
const LogCallback kReplaced = av_log_default_callback;

// Gives what is gathered to the active scope's logger, and starts afresh.
void EmitLine()
{
    while (!t_line.empty() && (t_line.back() == '\n' || t_line.back() == '\r')) t_line.pop_back();
    if (!t_line.empty() && t_pLogger != nullptr && *t_pLogger) {
        const std::wstring wide = platform::Utf8ToWide(t_line);
        SUTURA_LOG(*t_pLogger, LOG_TRACE, L"[FFmpeg] %s\n", wide.c_str());
    }
    t_line.clear();
    t_printPrefix = 1;
}

void Forward(void* context, int level, const char* format, va_list args)
{
    if (t_probing && level == kProbeLevel) {
        t_probing = false;
        return;
    }
    if (t_pLogger == nullptr) {
        kReplaced(context, level, format, args);
        return;
    }
    // A level may carry a colour in its second byte.
    if ((level >= 0 ? level & 0xff : level) > av_log_get_level() || !*t_pLogger ||
        !(*t_pLogger)->IsEnabled(LOG_TRACE)) {
        return;
    }
    char piece[1024];
    const int prefix = t_printPrefix;
    va_list copy;
    va_copy(copy, args);
    const int length = av_log_format_line2(context, level, format, copy, piece, sizeof(piece), &t_printPrefix);
    va_end(copy);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof(piece)) {
        t_line += piece;
    } else {
        // Longer than the piece: formatted again, whole.
        std::string whole(static_cast<size_t>(length) + 1, '\0');
        t_printPrefix = prefix;
        va_copy(copy, args);
        av_log_format_line2(context, level, format, copy, &whole[0], static_cast<int>(whole.size()), &t_printPrefix);
        va_end(copy);
        whole.resize(static_cast<size_t>(length));
        t_line += whole;
    }
    if (!t_line.empty() && t_line.back() == '\n') EmitLine();
}

// Whether FFmpeg's callback is still the bridge's: a message only it
// recognises is sent; another callback drops it for its level.
bool ForwardIsInstalled()
{
    t_probing = true;
    av_log(nullptr, kProbeLevel, "%s", "");
    const bool ours = !t_probing;
    t_probing = false;
    return ours;
}

}  // namespace

CAvLogScope::CAvLogScope(const CLoggerRef& logger) : m_pPrevious(t_pLogger)
{
    {
        std::lock_guard<std::mutex> lock(s_installLock);
        if (s_uiScopes++ == 0) {
            av_log_set_callback(Forward);
            s_bInstalled = true;
        }
    }
    EmitLine();  // an outer scope's unfinished line is its own
    t_pLogger = &logger;
}

CAvLogScope::~CAvLogScope()
{
    EmitLine();
    t_pLogger = m_pPrevious;
    std::lock_guard<std::mutex> lock(s_installLock);
    if (--s_uiScopes == 0 && s_bInstalled) {
        if (ForwardIsInstalled()) av_log_set_callback(kReplaced);
        s_bInstalled = false;
    }
}

}  // namespace sutura
