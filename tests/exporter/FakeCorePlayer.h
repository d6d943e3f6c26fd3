// A core player engine for the exporter's tests: the engine's interfaces
// over segments held in memory, completing every Begin... operation on a
// thread of its own, with failures a test can script. It checks how it is
// called (End... with the operation it handed out, reads within the
// buffer, nothing after Close) and counts its live objects.
#ifndef SUTURA_TESTS_EXPORTER_FAKE_CORE_PLAYER_H
#define SUTURA_TESTS_EXPORTER_FAKE_CORE_PLAYER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ZDCorePlayer.h"

namespace fakeplayer {

struct Segment {
    std::vector<uint8_t> bytes;
    uint64_t units = 2000;  // milliseconds of media
};

// What the engine does; every failure is off unless set.
struct Script {
    std::vector<Segment> segments;
    int32_t source_type = ZDCorePlayer::kSourceSegmented;
    HRESULT create_engine = S_OK;  // CreateHttpLiveStreamingEngine
    bool already_initialized = false;
    HRESULT end_initialize = S_OK;  // E_ABORT: the initialisation was cancelled
    int fail_segment = -1;          // EndReadSegmentAsByteStream fails for it...
    HRESULT segment_failure = E_FAIL;
    int fail_read_in = -1;  // the second read of this segment's stream fails
    int truncate_segment = -1;  // announces its length, ends after truncated_size bytes
    uint64_t truncated_size = 0;
    uint32_t max_read = 256 * 1024;  // the most one read delivers
};

// What a test can check afterwards.
struct Record {
    std::atomic<int> live_objects{0};
    std::atomic<int> engines{0};
    std::atomic<int> closes{0};
    std::atomic<int> begin_initialize{0};
    std::atomic<int> segments_opened{0};
    std::atomic<int> completions_off_caller_thread{0};
    std::atomic<int> completions{0};
    // Contract breaches: End... with a foreign operation, a read past the
    // buffer, a call after Close, ...
    std::atomic<int> misuse{0};
    std::mutex mutex;
    std::wstring url;
};

// Runs completions in order on one thread.
class Completer {
public:
    Completer();
    ~Completer();
    Completer(const Completer&) = delete;
    Completer& operator=(const Completer&) = delete;
    void Post(std::function<void()> task);
    // Returns once every task posted before has run and been destroyed.
    void Drain();

private:
    void Run();
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_thread;
};

// The service a test hands to the exporter. Outlives every object it made.
class FakeService final : public ZDCorePlayer::ICorePlayerService {
public:
    explicit FakeService(Script script);
    ~FakeService();

    HRESULT QueryInterface(REFIID iid, void** ppv) override;
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT CreateHttpLiveStreamingEngine(const wchar_t* url, int32_t reserved1, int32_t reserved2,
                                          ZDCorePlayer::IHlsEngine** engine) override;

    // Once the completions have all run (their references dropped).
    Record& record()
    {
        m_completer.Drain();
        return *m_record;
    }

private:
    const std::shared_ptr<const Script> m_script;
    const std::shared_ptr<Record> m_record = std::make_shared<Record>();
    Completer m_completer;
};

// The concatenation of the segments' bytes as the engine delivers them.
std::vector<uint8_t> DeliveredBytes(const Script& script);

}  // namespace fakeplayer

#endif
