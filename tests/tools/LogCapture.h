// Captures the lines a logger writes, through the common library's own
// sink logger, so tests see lines exactly as a host would.
#ifndef SUTURA_TESTS_TOOLS_LOG_CAPTURE_H
#define SUTURA_TESTS_TOOLS_LOG_CAPTURE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host/ZDCommon.h"
#include "support/Log.h"

namespace testtools {

// Keeps what is written to it in memory until Clear. Writers and readers may be on different
// threads: m_mutex guards m_lines, and readers get copies, so a line logged later does not change
// what a test is looking at.
class CaptureSink final : public ZDCommon::ILogSink {
public:
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == ZDCommon::IID_ILogSink) {
            *ppv = static_cast<ZDCommon::ILogSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        // After the delete no member may be touched, so the result comes from the local copy.
        if (left == 0) delete this;
        return left;
    }
    HRESULT WriteLine(int level, const char* line) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({level, line});
        return S_OK;
    }

    struct Line {
        int level;
        std::string text;
    };
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Lines whose text contains `part`.
    std::vector<Line> Find(const std::string& part)
    {
        std::vector<Line> found;
        // Lines() locks and returns a copy, so the search itself runs unlocked; holding the lock
        // here would take a non-recursive mutex twice. An empty part matches every line.
        for (const Line& line : Lines())
            if (line.text.find(part) != std::string::npos) found.push_back(line);
        return found;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    // Private, so that the object ends through Release and cannot live on the stack.
    ~CaptureSink() = default;
    // The creator's reference, which LogCapture takes over with Adopt.
    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// A logger whose lines land in a capture sink; optionally the process-wide
// logger for its lifetime.
class LogCapture {
public:
    explicit LogCapture(bool asGlobal = false) : m_global(asGlobal)
    {
        ZDCommon_CreateLoggerFromSink(m_sink.Get(), m_logger.Receive());
        if (m_global) ZDCommon_SetGlobalLogger(m_logger.Get());
    }
    ~LogCapture()
    {
        // Runs while m_logger still exists, since members are destroyed after this body. A global
        // logger set earlier is not put back.
        if (m_global) ZDCommon_SetGlobalLogger(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const sutura::CLoggerRef& Logger() const { return m_logger; }
    CaptureSink& Sink() { return *m_sink.Get(); }
    IUnknown* SinkUnknown() { return m_sink.Get(); }
    std::vector<CaptureSink::Line> Lines() { return m_sink->Lines(); }
    std::vector<CaptureSink::Line> Find(const std::string& part) { return m_sink->Find(part); }

private:
    bool m_global;
    // Declared before m_logger, so it is built before it and released after it.
    sutura::CComPtr<CaptureSink> m_sink = sutura::CComPtr<CaptureSink>::Adopt(new CaptureSink());
    sutura::CLoggerRef m_logger;
};

}  // namespace testtools

#endif
