// FFmpeg writes its own messages (a stream it can hardly make out, a
// damaged packet) to stderr unless told otherwise, which would mix them
// into a host's console. While a CAvLogScope lives on a thread, what FFmpeg
// says on that thread goes to the scope's logger instead, as trace lines.
// Elsewhere, FFmpeg's messages go where FFmpeg sends them by default. The
// first scope puts the process-wide FFmpeg log callback in place.
#ifndef SUTURA_AVLOG_AV_LOG_H
#define SUTURA_AVLOG_AV_LOG_H

#include "streams/Log.h"

namespace sutura {

class CAvLogScope {
public:
    // The logger must outlive the scope; null drops FFmpeg's messages.
    explicit CAvLogScope(const CLoggerRef& logger);
    ~CAvLogScope();
    CAvLogScope(const CAvLogScope&) = delete;
    CAvLogScope& operator=(const CAvLogScope&) = delete;

private:
    const CLoggerRef* m_pPrevious;
};

}  // namespace sutura

#endif
