/*
 * Plays a scripted streaming service for tests: a service makes an engine, the engine a source,
 * and the source hands out segment data through Begin and End calls. Begin calls queue a task on
 * one completer thread, which fills in an operation and then invokes the callback; the caller
 * passes that operation to the matching End call for the result. A shared script decides the data
 * and the failures, and a shared record counts completions, live objects and misuse. Misuse such
 * as overlapping reads or calls after Close is counted, so a test can check for it afterwards.
 */
#include "tests/exporter/FakeCorePlayer.h"

#include <algorithm>
#include <cstring>

#include "support/RefPtr.h"

namespace fakeplayer {

using sutura::CComPtr;

// ---------------------------------------------------------------- completer

Completer::Completer() : m_thread([this] { Run(); }) {}

// Tasks already queued still run before the join returns, because Run leaves its loop only once
// the queue is empty.
Completer::~Completer()
{
    {
        // The flag changes under the mutex so that the thread cannot test it, miss the
        // notification and then sleep for ever.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_ready.notify_all();
    m_thread.join();
}

void Completer::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_ready.notify_all();
}

// Returns once the tasks queued before it have finished: the queue is first in, first out, so the
// marker task runs after them. Calling this from a task would deadlock, since the one thread would
// wait for itself.
void Completer::Drain()
{
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    Post([&done] { done.set_value(); });
    ran.wait();
}

void Completer::Run()
{
    for (;;) {
        // Declared inside the loop so that a finished task is destroyed before the next wait. Its
        // captures hold references to callbacks, operations and streams, which would otherwise
        // live on while the queue is idle.
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty()) return;  // stopping, and nothing left to complete
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Run without the lock, because a callback may start another operation, which calls Post
        // and takes the same mutex.
        task();
    }
}

namespace {

// Reference counting and the live-object count of every fake object.
#define FAKE_REFCOUNT                                         \
public:                                                       \
    ULONG AddRef() override { return ++m_refs; }              \
    ULONG Release() override                                  \
    {                                                         \
        const ULONG left = --m_refs;                          \
        if (left == 0) delete this;                           \
        return left;                                          \
    }                                                         \
                                                              \
private:                                                      \
    std::atomic<ULONG> m_refs{1};

// Copied into the fake objects, which therefore share one script, one record and one closed flag
// per engine. The shared pointers keep these alive even when an object outlives the service.
struct Context {
    std::shared_ptr<const Script> script;
    std::shared_ptr<Record> record;
    // Borrowed from the service and not kept alive by the context, so Begin calls need the service
    // to exist still.
    Completer* completer;
    // Set by the engine's Close: later calls are misuse.
    std::shared_ptr<std::atomic<bool>> closed;
};

// Counts its holder as alive from construction to destruction, so the record shows a fake object
// that was not released fully.
class Live {
public:
    explicit Live(std::shared_ptr<Record> record) : m_record(std::move(record)) { ++m_record->live_objects; }
    ~Live() { --m_record->live_objects; }
    // A generated copy would skip the increment and still decrement on destruction, which would
    // make the count too low.
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

private:
    std::shared_ptr<Record> m_record;
};

// The finished operation handed to the callback and back to End....
class Operation final : public IUnknown {
    // The count starts at 1, so whoever creates the object already owns a reference and must adopt
    // it or hand it out. The macro ends in a private section, hence the public label after it.
    FAKE_REFCOUNT
public:
    Operation(const Context& context, const void* owner)
        : m_live(context.record), owner(owner)
    {
    }
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }

private:
    // Private, so that the object can be destroyed through Release but not by a plain delete or on
    // the stack.
    ~Operation() = default;
    Live m_live;

public:
    // Used as an identity to compare with, never dereferenced; it holds no reference to the object
    // that began the operation.
    const void* owner;
    // Filled in before the callback is invoked, so the End call can read it without a lock.
    HRESULT result = S_OK;
    uint32_t bytes = 0;
    CComPtr<ZDCorePlayer::IByteStream> stream;
};

// Completes `operation` through `callback` on the completer's thread.
void Complete(const Context& context, ZDCommon::IAsyncCallback* callback, CComPtr<Operation> operation,
              std::function<void()> before = nullptr)
{
    // A reference of its own keeps the callback alive until Invoke, even if the caller drops its
    // pointer right after the Begin call.
    CComPtr<ZDCommon::IAsyncCallback> held(callback);
    const std::thread::id caller = std::this_thread::get_id();
    std::shared_ptr<Record> record = context.record;
    context.completer->Post([held, operation, before, caller, record] {
        // Runs ahead of Invoke so that the buffer, the result and the stream's state are in place
        // when the callback looks at them.
        if (before) before();
        // Compared with the thread that made the Begin call. An operation begun inside a callback
        // starts on the completer's own thread, so its completion is not counted here.
        if (std::this_thread::get_id() != caller) ++record->completions_off_caller_thread;
        ++record->completions;
        held->Invoke(operation.Get());
    });
}

// Looks up the operation a caller hands back; misuse when it is not one of
// this object's.
Operation* OwnOperation(const Context& context, IUnknown* operation, const void* owner)
{
    // The cast gives null for a null pointer or for an object of another type; the owner check
    // then catches an operation begun on a different stream.
    Operation* own = dynamic_cast<Operation*>(operation);
    if (own == nullptr || own->owner != owner) {
        ++context.record->misuse;
        return nullptr;
    }
    return own;
}

// Only records the misuse; the call that asked carries on as usual.
void CheckOpen(const Context& context)
{
    if (context.closed->load()) ++context.record->misuse;
}

// Delivers one segment's bytes in pieces, one read at a time. The mutex guards the position and
// the pending flag, which the caller's thread and the completer's both use.
class SegmentStream final : public ZDCorePlayer::IByteStream {
    FAKE_REFCOUNT
public:
    SegmentStream(const Context& context, int index)
        : m_context(context), m_live(context.record), m_segment(context.script->segments[static_cast<size_t>(index)]),
          m_index(index)
    {
        m_deliverable = m_segment.bytes.size();
        // Cuts delivery short while GetLength still reports the whole segment. With 1000 bytes and
        // a truncated size of 600, the stream ends at 600 but claims 1000; a truncated size above
        // 1000 changes nothing.
        if (index == context.script->truncate_segment)
            m_deliverable = std::min<uint64_t>(m_deliverable, context.script->truncated_size);
    }

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != ZDCorePlayer::IID_IByteStream) return E_NOINTERFACE;
        *ppv = static_cast<ZDCorePlayer::IByteStream*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT BeginRead(BYTE* buffer, uint32_t count, ZDCommon::IAsyncCallback* callback,
                      ZDCommon::ICancellationToken* token) override
    {
        CheckOpen(m_context);
        if (buffer == nullptr || callback == nullptr || token == nullptr) {
            ++m_context.record->misuse;
            return E_POINTER;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The position moves only when a read completes, so a second read begun now would start
        // from the same place.
        if (m_pending) {
            ++m_context.record->misuse;  // one read at a time
            return E_UNEXPECTED;
        }
        m_pending = true;
        ++m_reads;
        CComPtr<Operation> operation = CComPtr<Operation>::Adopt(new Operation(m_context, this));  // count 1
        // The second accepted read of the chosen segment fails, so the caller has normally
        // received some data by then. Overlapping reads that were refused do not count.
        const bool fail = m_index == m_context.script->fail_read_in && m_reads == 2;
        const uint64_t left = m_deliverable - m_position;
        // The smallest of the three limits wins: a request for 4096 with a maximum of 1000 and 300
        // bytes left gives 300. At the end nothing is left, and the read succeeds with 0 bytes.
        const uint32_t n =
            fail ? 0 : static_cast<uint32_t>(std::min<uint64_t>({count, m_context.script->max_read, left}));
        // Keeps the stream alive until the read has completed, even if the caller releases it
        // first. The buffer has no such protection and must stay valid until the callback.
        CComPtr<SegmentStream> self(this);
        Complete(m_context, callback, operation, [self, operation, buffer, n, fail] {
            // Held for this step alone and released before Invoke, so the callback can call
            // BeginRead or IsEndOfStream on the same stream without deadlock. It also makes a
            // quick completion wait until BeginRead is done.
            std::lock_guard<std::mutex> lock(self->m_mutex);
            if (fail) {
                operation->result = HRESULT(0x80072EFEu);  // the connection dropped
            } else {
                std::memcpy(buffer, self->m_segment.bytes.data() + self->m_position, n);
                self->m_position += n;
                operation->bytes = n;
            }
            // Cleared for a failed read too, and before the callback, which may therefore begin
            // the next read at once.
            self->m_pending = false;
        });
        return S_OK;
    }
    HRESULT EndRead(IUnknown* operation, uint32_t* read) override
    {
        Operation* own = OwnOperation(m_context, operation, this);
        // Repeating the call with the same operation gives the same answer, since nothing is used
        // up. After a failed read the byte count is 0.
        if (own == nullptr || read == nullptr) return E_INVALIDARG;
        *read = own->bytes;
        return own->result;
    }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    uint64_t GetLength() override { return m_segment.bytes.size(); }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    BOOL IsEndOfStream() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Measured against what will be delivered, not against GetLength, so a truncated stream
        // ends early and an empty one is at its end from the start.
        return m_position >= m_deliverable ? TRUE : FALSE;
    }

private:
    ~SegmentStream() = default;
    Context m_context;
    Live m_live;
    const Segment& m_segment;
    const int m_index;
    std::mutex m_mutex;
    uint64_t m_deliverable = 0;
    uint64_t m_position = 0;
    int m_reads = 0;
    bool m_pending = false;
};

class SegmentedStream final : public ZDCorePlayer::ISegmentedStream {
    FAKE_REFCOUNT
public:
    explicit SegmentedStream(const Context& context) : m_context(context), m_live(context.record) {}

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != ZDCorePlayer::IID_ISegmentedStream) return E_NOINTERFACE;
        *ppv = static_cast<ZDCorePlayer::ISegmentedStream*>(this);
        AddRef();
        return S_OK;
    }
    uint64_t GetTotalUnits() override
    {
        uint64_t total = 0;
        for (const Segment& segment : m_context.script->segments) total += segment.units;
        return total;
    }
    uint32_t GetSegmentCount() override { return static_cast<uint32_t>(m_context.script->segments.size()); }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    uint64_t GetSegmentUnits(uint32_t index) override
    {
        // An index past the end is counted as misuse and answered with 0 units, as the return type
        // has no room for an error.
        if (index >= m_context.script->segments.size()) {
            ++m_context.record->misuse;
            return 0;
        }
        return m_context.script->segments[index].units;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT BeginReadSegmentAsByteStream(uint32_t index, ZDCommon::IAsyncCallback* callback,
                                         ZDCommon::ICancellationToken* token) override
    {
        CheckOpen(m_context);
        if (index >= m_context.script->segments.size() || callback == nullptr || token == nullptr) {
            ++m_context.record->misuse;
            return E_INVALIDARG;
        }
        // Counts accepted requests, including the one for the segment that is scripted to fail.
        ++m_context.record->segments_opened;
        CComPtr<Operation> operation = CComPtr<Operation>::Adopt(new Operation(m_context, this));  // count 1
        // The Begin call itself still succeeds; the scripted failure shows up in
        // EndReadSegmentAsByteStream.
        if (static_cast<int>(index) == m_context.script->fail_segment) {
            operation->result = m_context.script->segment_failure;
        } else {
            // A new stream for each request, so opening a segment again reads it from its first
            // byte.
            operation->stream = CComPtr<ZDCorePlayer::IByteStream>::Adopt(
                new SegmentStream(m_context, static_cast<int>(index)));  // count 1, owned by the operation
        }
        Complete(m_context, callback, operation);
        return S_OK;
    }
    HRESULT EndReadSegmentAsByteStream(IUnknown* operation, ZDCorePlayer::IByteStream** stream) override
    {
        Operation* own = OwnOperation(m_context, operation, this);
        if (own == nullptr || stream == nullptr) return E_INVALIDARG;
        *stream = nullptr;
        // The caller's pointer is already null at this point. On success the operation keeps its
        // own reference and the caller gets a second one to release.
        if (FAILED(own->result)) return own->result;
        *stream = own->stream.Get();
        (*stream)->AddRef();
        return S_OK;
    }

private:
    ~SegmentedStream() = default;
    Context m_context;
    Live m_live;
};

class Source final : public ZDCorePlayer::IRealySourceStream, public ZDCorePlayer::IInitialize {
    FAKE_REFCOUNT
public:
    explicit Source(const Context& context) : m_context(context), m_live(context.record) {}

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // Both bases derive from IUnknown, so a plain conversion would be ambiguous. A query for
        // IUnknown goes through the same base each time, because COM compares objects by that
        // pointer.
        if (iid == IID_IUnknown || iid == ZDCorePlayer::IID_IRealySourceStream) {
            *ppv = static_cast<ZDCorePlayer::IRealySourceStream*>(this);
        } else if (iid == ZDCorePlayer::IID_IInitialize) {
            *ppv = static_cast<ZDCorePlayer::IInitialize*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    BOOL IsInitialized() override { return m_initialized.load() ? TRUE : FALSE; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    BOOL IsInitializing() override { return FALSE; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    int32_t GetSourceType() override { return m_context.script->source_type; }
    HRESULT GetStreamInterface(REFIID iid, void** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        // Asking for the stream before initialization has been finished through EndInitialize is
        // misuse, unless the script says the source starts out initialized.
        if (!m_initialized.load()) {
            ++m_context.record->misuse;
            return E_UNEXPECTED;
        }
        const int32_t type = m_context.script->source_type;
        // The interface must match the scripted source type; asking a segmented source for a byte
        // stream ends in E_NOINTERFACE below.
        if (iid == ZDCorePlayer::IID_ISegmentedStream && type == ZDCorePlayer::kSourceSegmented) {
            *stream = static_cast<ZDCorePlayer::ISegmentedStream*>(new SegmentedStream(m_context));  // count 1
            return S_OK;
        }
        if (iid == ZDCorePlayer::IID_IByteStream && type == ZDCorePlayer::kSourceByteStream &&
            !m_context.script->segments.empty()) {
            *stream = static_cast<ZDCorePlayer::IByteStream*>(new SegmentStream(m_context, 0));  // count 1
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT BeginInitialize(ZDCommon::IAsyncCallback* callback, ZDCommon::ICancellationToken* token) override
    {
        CheckOpen(m_context);
        // Counted ahead of the argument check, so refused calls are included.
        ++m_context.record->begin_initialize;
        if (callback == nullptr || token == nullptr) {
            ++m_context.record->misuse;
            return E_POINTER;
        }
        CComPtr<Operation> operation = CComPtr<Operation>::Adopt(new Operation(m_context, this));  // count 1
        operation->result = m_context.script->end_initialize;
        Complete(m_context, callback, operation);
        return S_OK;
    }
    HRESULT EndInitialize(IUnknown* operation) override
    {
        Operation* own = OwnOperation(m_context, operation, this);
        if (own == nullptr) return E_INVALIDARG;
        // Set here rather than on completion, so a caller that skips EndInitialize does not get a
        // stream. A failed result leaves the source uninitialized.
        if (SUCCEEDED(own->result)) m_initialized = true;
        return own->result;
    }

    void MarkInitialized() { m_initialized = true; }

private:
    ~Source() = default;
    Context m_context;
    Live m_live;
    std::atomic<bool> m_initialized{false};
};

class Engine final : public ZDCorePlayer::IHlsEngine {
    FAKE_REFCOUNT
public:
    explicit Engine(const Context& context) : m_context(context), m_live(context.record) {}

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT GetSourceStream(IUnknown** stream) override
    {
        CheckOpen(m_context);
        if (stream == nullptr) return E_POINTER;
        // A second call gives a separate source that has to be initialized on its own.
        Source* source = new Source(m_context);  // count 1, handed out
        if (m_context.script->already_initialized) source->MarkInitialized();
        *stream = static_cast<ZDCorePlayer::IRealySourceStream*>(source);
        return S_OK;
    }
    HRESULT Close() override
    {
        // The exchange returns the earlier value: false on the first call, true on a repeat, which
        // is counted as misuse. The flag is shared with the sources and streams made from this
        // engine, so their Begin calls notice the closing too.
        if (m_context.closed->exchange(true)) ++m_context.record->misuse;  // closed twice
        ++m_context.record->closes;
        return S_OK;
    }

private:
    ~Engine() = default;
    Context m_context;
    Live m_live;
};

}  // namespace

// ---------------------------------------------------------------- service

FakeService::FakeService(Script script) : m_script(std::make_shared<const Script>(std::move(script))) {}

FakeService::~FakeService() = default;

HRESULT FakeService::QueryInterface(REFIID, void** ppv)
{
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT FakeService::CreateHttpLiveStreamingEngine(const wchar_t* url, int32_t reserved1, int32_t reserved2,
                                                   ZDCorePlayer::IHlsEngine** engine)
{
    if (engine == nullptr || url == nullptr || reserved1 != 0 || reserved2 != 0) {
        ++m_record->misuse;
        return E_INVALIDARG;
    }
    *engine = nullptr;
    {
        // The URL is a string that a test may read from another thread, so it changes under the
        // record's mutex.
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->url = url;
    }
    // The URL has been recorded by now, but a scripted failure counts no engine and leaves the
    // caller's pointer null.
    if (FAILED(m_script->create_engine)) return m_script->create_engine;
    ++m_record->engines;
    // Each engine gets a closed flag of its own, so closing one does not turn calls on another
    // into misuse.
    const Context context{m_script, m_record, &m_completer, std::make_shared<std::atomic<bool>>(false)};
    *engine = new Engine(context);  // count 1, handed out
    return S_OK;
}

// Joins the segments as a complete download would deliver them, with the same cut as
// SegmentStream. Segments of 1000 and 800 bytes with the first truncated to 600 give 1400 bytes.
// Scripted failures are not taken into account.
std::vector<uint8_t> DeliveredBytes(const Script& script)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < script.segments.size(); ++i) {
        const std::vector<uint8_t>& segment = script.segments[i].bytes;
        size_t size = segment.size();
        if (static_cast<int>(i) == script.truncate_segment)
            size = std::min<size_t>(size, static_cast<size_t>(script.truncated_size));
        bytes.insert(bytes.end(), segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return bytes;
}

}  // namespace fakeplayer
