// FFmpeg writes its own messages (a stream it can hardly make out, a
// damaged packet) to stderr unless told otherwise, which would mix them
// into a host's console. While a CAvLogScope lives on a thread, what FFmpeg
// says on that thread goes to the scope's logger instead, as trace lines.
//
// FFmpeg has one log callback for the process. The bridge's own is in
// place only while a scope lives on some thread: the first scope puts it
// there and the last to end puts back the one it replaced. Messages of the
// threads without a scope go to that one meanwhile. FFmpeg has no way to
// be asked for its callback, so the bridge keeps its own record of what it
// replaced: FFmpeg's default, which a process has until it sets one (this
// library sets none elsewhere). A callback that the program sets while
// scopes live is the program's: the last scope leaves it in place, and
// the bridge's own is not put back.
#ifndef SUTURA_AVGLUE_AV_LOG_H
#define SUTURA_AVGLUE_AV_LOG_H

#include "support/Log.h"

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
