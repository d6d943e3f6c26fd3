#include "hostlib/player/Engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/ZDPlayerSettings.h"
#include "hostlib/player/Body.h"
#include "hostlib/player/Budget.h"
#include "hostlib/player/Decrypt.h"
#include "hostlib/player/Fetch.h"
#include "hostlib/player/Playlist.h"
#include "hostlib/player/Settings.h"
#include "hostlib/player/TsPackets.h"
#include "hostlib/player/TsSegmenter.h"
#include "hostlib/player/Url.h"
#include "platform/CodePage.h"


namespace zdplayer {
namespace {

using ZDCommon::IAsyncCallback;
using ZDCommon::ICancellationToken;
using ZDCorePlayer::IByteStream;

// The identity under which our operation objects answer, so that an End
// call can tell them from anything else.
// 6B0E2D4A-93C1-4F57-A8E2-5D17C0B4F391
constexpr GUID IID_EngineOperation = {0x6B0E2D4A, 0x93C1, 0x4F57, {0xA8, 0xE2, 0x5D, 0x17, 0xC0, 0xB4, 0xF3, 0x91}};

// A counted reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object, bool addRef = true) : m_object(object)
    {
        if (m_object != nullptr && addRef) m_object->AddRef();
    }
    Ref(const Ref& other) : Ref(other.m_object) {}
    Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    Ref& operator=(Ref other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~Ref()
    {
        if (m_object != nullptr) m_object->Release();
    }
    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Hands the reference out.
    T* Detach() { return std::exchange(m_object, nullptr); }

private:
    T* m_object = nullptr;
};

// Reference counting for our objects (each starts at 1).
class Counted {
protected:
    virtual ~Counted() = default;
    ULONG AddRefImpl() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG ReleaseImpl()
    {
        const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

bool Cancelled(ICancellationToken* token) { return token != nullptr && token->IsCancellationRequested() != 0; }

// A remote playlist may name remote resources only: a file: URI in it must
// not make us read the local disk.
bool MayFetch(const std::string& playlist, const std::string& target)
{
    return IsLocalLocation(playlist) || !IsLocalLocation(target);
}

// Level-2 lines for what had to be bent to read the playlist at `location`.
void WarnOfBentLines(ZDCommon::ILogger* logger, const std::string& location, const Playlist& playlist)
{
    for (const std::string& note : playlist.notes) Warn(logger, LocationForLog(location) + ": " + note);
}

// The finished operation handed to a callback and back to End.
class Operation final : public IUnknown, private Counted {
public:
    enum class Kind { Initialize, ReadSegment, Read };

    Operation(Kind kind, const void* owner) : m_kind(kind), m_owner(owner) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_EngineOperation) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // Ours, of `kind`, begun by `owner`; else null.
    static Operation* From(IUnknown* operation, Kind kind, const void* owner)
    {
        if (operation == nullptr) return nullptr;
        void* found = nullptr;
        if (FAILED(operation->QueryInterface(IID_EngineOperation, &found)) || found == nullptr) return nullptr;
        auto* ours = static_cast<Operation*>(static_cast<IUnknown*>(found));
        ours->Release();  // the caller holds the operation
        return ours->m_kind == kind && ours->m_owner == owner ? ours : nullptr;
    }

    HRESULT result = E_PENDING;
    Ref<IByteStream> stream;
    uint32_t read = 0;

private:
    Kind m_kind;
    const void* m_owner;
};

// Calls the callback with a finished operation.
void Complete(IAsyncCallback* callback, Operation* operation) { callback->Invoke(operation); }

class Core;

// A segment's bytes: a fetched segment's from memory, let go once read in
// full; a recorded transport stream's from its file, as they are asked for.
class SegmentStream final : public IByteStream, private Counted {
public:
    SegmentStream(std::shared_ptr<const BlockBody> data, std::weak_ptr<Core> core, uint32_t index,
                  uint64_t generation)
        : m_data(std::move(data)), m_length(m_data->Size()), m_core(std::move(core)), m_index(index),
          m_generation(generation)
    {
    }
    SegmentStream(std::shared_ptr<const TsSegmenter> file, std::weak_ptr<Core> core, uint32_t index)
        : m_file(std::move(file)), m_length(m_file->SegmentSize(index)), m_core(std::move(core)), m_index(index),
          m_generation(0)
    {
    }

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != ZDCorePlayer::IID_IByteStream) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IByteStream*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT BeginRead(BYTE* buffer, uint32_t count, IAsyncCallback* callback, ICancellationToken* token) override;
    HRESULT EndRead(IUnknown* operation, uint32_t* read) override
    {
        if (read != nullptr) *read = 0;
        Operation* ours = Operation::From(operation, Operation::Kind::Read, this);
        if (ours == nullptr) return E_INVALIDARG;
        if (read != nullptr) *read = ours->read;
        return ours->result;
    }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    uint64_t GetLength() override { return m_length; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    BOOL IsEndOfStream() override
    {
        bool finished = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_position < m_length) return FALSE;
            // An empty segment is read in full without a read.
            finished = !m_finished;
            m_finished = true;
        }
        if (finished) Finish(true);
        return TRUE;
    }

private:
    ~SegmentStream() override;
    void Finish(bool whole);

    std::mutex m_mutex;
    std::shared_ptr<const BlockBody> m_data;  // null once read in full
    std::shared_ptr<const TsSegmenter> m_file;
    const uint64_t m_length;
    uint64_t m_position = 0;
    bool m_finished = false;
    std::weak_ptr<Core> m_core;
    uint32_t m_index;
    uint64_t m_generation;
};

// What one engine shares between its objects and threads.
class Core : public std::enable_shared_from_this<Core> {
public:
    Core(std::string location, Settings settings)
        : m_location(std::move(location)), m_settings(std::move(settings)), m_logger(AcquireLogger(), false),
          m_budget(std::make_shared<ByteBudget>(m_settings.prefetchBytes)), m_pool(std::make_shared<BlockPool>())
    {
    }
    ~Core() = default;

    // Initialisation.
    BOOL IsInitialized()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_init == InitState::Done ? TRUE : FALSE;
    }
    BOOL IsInitializing()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_init == InitState::Running ? TRUE : FALSE;
    }
    HRESULT BeginInitialize(IAsyncCallback* callback, ICancellationToken* token, const void* owner);

    // The segmented stream's answers (valid once initialised).
    uint32_t SegmentCount() const { return static_cast<uint32_t>(m_durations.size()); }
    uint64_t TotalUnits() const { return m_totalUnits; }
    uint64_t SegmentUnits(uint32_t index) const { return index < m_durations.size() ? m_durations[index] : 0; }
    // What the playlist says of the time line (valid once initialised).
    bool IsDiscontinuity(uint32_t index) const
    {
        return !m_localTs && index < m_playlist.segments.size() && m_playlist.segments[index].discontinuity;
    }
    uint64_t TargetUnits() const { return m_targetUnits; }
    HRESULT BeginReadSegment(uint32_t index, IAsyncCallback* callback, ICancellationToken* token,
                             const void* owner);

    // A handed-out segment was read in full (`whole`) or let go.
    void SegmentDone(uint32_t index, uint64_t generation, bool whole);
    // A recorded transport stream's segment stream read `bytes` from the file.
    void FileBytesRead(uint64_t bytes) { m_downloaded.fetch_add(bytes, std::memory_order_relaxed); }
    void FileReadFailed(const std::string& message) { Fail(message); }

    // Stops every thread and ends pending operations with E_ABORT.
    void Shutdown() noexcept;

private:
    enum class InitState { Idle, Running, Done, Failed };
    enum class SlotState { Queued, Running, Done, Failed };

    struct Waiter {
        Ref<IAsyncCallback> callback;
        Ref<ICancellationToken> token;
        const void* owner = nullptr;
    };
    struct Slot {
        SlotState state = SlotState::Queued;
        uint64_t generation = 0;
        std::shared_ptr<const BlockBody> data;
        HRESULT result = E_PENDING;
        bool handedOut = false;
        bool discarded = false;
        std::vector<Waiter> waiters;
    };
    // A finished read to report once the lock is let go.
    struct Delivery {
        Waiter waiter;
        HRESULT result = E_PENDING;
        std::shared_ptr<const BlockBody> data;
        uint32_t index = 0;
        uint64_t generation = 0;
    };

    HRESULT Initialize(ICancellationToken* token, std::string& error);
    // A request with the engine's settings (headers, retries, time-out).
    FetchRequest NewRequest(const std::string& location, const std::function<bool()>& abort);
    HRESULT LoadMediaPlaylist(Fetcher& fetcher, const std::function<bool()>& abort, std::string& error);
    HRESULT CheckPlaylist(std::string& error) const;
    HRESULT FetchSegment(Fetcher& fetcher, uint32_t index, const std::function<bool()>& abort,
                         const std::function<BodyBlock(std::size_t)>& block, BlockBody& out,
                         std::string& error);
    HRESULT KeyFor(Fetcher& fetcher, const Key& key, const std::function<bool()>& abort, AesKey& out,
                   std::string& error);
    void Fail(const std::string& message) { ReportFailure(m_logger.Get(), message); }

    void WorkerLoop();
    // Whether the transfer of the slot (index, generation), waiting for
    // memory, may take it now; `yielded` is set when it is to make way.
    ByteBudget::Verdict BudgetVerdict(uint32_t index, uint64_t generation, bool& yielded);
    // Bytes of the budget a transfer took, given back unless handed on.
    struct Grant {
        ByteBudget& budget;
        std::size_t bytes = 0;
        ~Grant() { GiveBack(); }
        void GiveBack()
        {
            if (bytes != 0) budget.Release(bytes);
            bytes = 0;
        }
    };
    // The fetched body, holding the grant until its last holder lets it go.
    std::shared_ptr<const BlockBody> Keep(BlockBody&& bytes, Grant& grant);
    // Under m_mutex: queue segments until `jobs` are held.
    void ScheduleLocked();
    // Under m_mutex: hands the segment to the waiter when it is there, else
    // makes sure it is being fetched and adds the waiter to its slot.
    void ReadFetchedLocked(uint32_t index, Waiter waiter, std::vector<Delivery>& deliveries);
    void StartWorkersLocked();
    void Deliver(std::vector<Delivery>& deliveries);
    void DeliverOne(Delivery& delivery);

    const std::string m_location;
    const Settings m_settings;
    Ref<ZDCommon::ILogger> m_logger;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    InitState m_init = InitState::Idle;
    bool m_stopping = false;
    std::atomic<bool> m_shutdown{false};
    std::thread m_initThread;
    std::vector<std::thread> m_workers;

    // Set by initialisation before its state becomes Done, read-only after.
    MediaPlaylist m_playlist;
    std::vector<uint64_t> m_durations;
    uint64_t m_totalUnits = 0;
    uint64_t m_targetUnits = 0;
    bool m_localTs = false;
    std::shared_ptr<const TsSegmenter> m_ts;

    // Prefetch, under m_mutex.
    std::map<uint32_t, Slot> m_window;
    std::deque<uint32_t> m_queue;
    uint32_t m_next = 0;
    uint64_t m_generations = 0;
    std::size_t m_idleWorkers = 0;
    // The memory of the bodies, fetched and being fetched, and their blocks.
    const std::shared_ptr<ByteBudget> m_budget;
    const std::shared_ptr<BlockPool> m_pool;

    // Keys by URI, fetched once each.
    std::mutex m_keyMutex;
    std::map<std::string, AesKey> m_keys;

    // Progress.
    std::atomic<uint64_t> m_downloaded{0};
    uint32_t m_segmentsDelivered = 0;
    uint64_t m_unitsDelivered = 0;
    uint64_t m_bytesDelivered = 0;
};

// Ends the engine's work when its last outside object goes.
struct CoreHandle {
    explicit CoreHandle(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ~CoreHandle() { core->Shutdown(); }
    std::shared_ptr<Core> core;
};

// ------------------------------------------------------------ initialisation

HRESULT Core::BeginInitialize(IAsyncCallback* callback, ICancellationToken* token, const void* owner)
{
    if (callback == nullptr) return E_POINTER;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping) return E_ABORT;
    if (m_init == InitState::Running) return E_UNEXPECTED;
    if (m_init == InitState::Done) {
        lock.unlock();
        Ref<Operation> operation(new Operation(Operation::Kind::Initialize, owner), false);
        operation->result = S_OK;
        Complete(callback, operation.Get());
        return S_OK;
    }
    m_init = InitState::Running;
    if (m_initThread.joinable()) {
        // A failed attempt, already over (or calling us from its callback).
        if (m_initThread.get_id() == std::this_thread::get_id()) {
            m_initThread.detach();
        } else {
            m_initThread.join();
        }
    }
    Ref<IAsyncCallback> heldCallback(callback);
    Ref<ICancellationToken> heldToken(token);
    std::shared_ptr<Core> self = shared_from_this();
    try {
        m_initThread = std::thread([self, heldCallback, heldToken, owner]() {
            std::string error;
            HRESULT hr = E_FAIL;
            try {
                hr = self->Initialize(heldToken.Get(), error);
            } catch (...) {
                hr = E_OUTOFMEMORY;
                error = "out of memory";
            }
            if (FAILED(hr) && hr != E_ABORT) self->Fail(error);
            {
                std::lock_guard<std::mutex> guard(self->m_mutex);
                self->m_init = SUCCEEDED(hr) ? InitState::Done : InitState::Failed;
                if (SUCCEEDED(hr)) {
                    self->StartWorkersLocked();
                    self->ScheduleLocked();
                }
            }
            Ref<Operation> operation(new (std::nothrow) Operation(Operation::Kind::Initialize, owner), false);
            if (!operation) return;  // out of memory: nothing to report with
            operation->result = hr;
            Complete(heldCallback.Get(), operation.Get());
        });
    } catch (...) {
        m_init = InitState::Failed;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT Core::Initialize(ICancellationToken* token, std::string& error)
{
    const std::function<bool()> abort = [this, token]() { return m_shutdown.load() || Cancelled(token); };
    if (!InitializeCurl()) {
        error = "the transfer library could not be set up";
        return E_FAIL;
    }
    Fetcher fetcher;
    m_durations.clear();
    m_totalUnits = 0;

    if (IsLocalLocation(m_location)) {
        // A bare transport stream (told by its content, not its name) is
        // cut into segments; anything else is read as a playlist.
        std::string path;
        if (!LocalPathFromLocation(m_location, path, error)) {
            error = LocationForLog(m_location) + ": " + error;
            return ZDPLAYER_E_FILE;
        }
        if (TsSegmenter::LooksLikeTransportStream(std::filesystem::path(path))) {
            auto segmenter = std::make_shared<TsSegmenter>(kRecordingSegmentBytes, kRecordingSearchBytes);
            if (!segmenter->Open(std::filesystem::path(path), error)) {
                error = LocationForLog(m_location) + ": " + error;
                return ZDPLAYER_E_FILE;
            }
            if (segmenter->SegmentCount() == 0 || segmenter->SegmentCount() > UINT32_MAX) {
                error = LocationForLog(m_location) + ": no transport stream packets";
                return ZDPLAYER_E_FILE;
            }
            m_durations.resize(segmenter->SegmentCount());
            for (std::size_t i = 0; i < m_durations.size(); ++i) m_durations[i] = segmenter->SegmentDurationMs(i);
            m_totalUnits = segmenter->TotalDurationMs();
            m_targetUnits = *std::max_element(m_durations.begin(), m_durations.end());
            m_ts = std::move(segmenter);
            m_localTs = true;
            return S_OK;
        }
    }

    HRESULT hr = LoadMediaPlaylist(fetcher, abort, error);
    if (FAILED(hr)) return hr;
    hr = CheckPlaylist(error);
    if (FAILED(hr)) return hr;
    m_durations.reserve(m_playlist.segments.size());
    for (const Segment& segment : m_playlist.segments) m_durations.push_back(segment.durationMs);
    m_totalUnits = m_playlist.totalDurationMs;
    m_targetUnits = m_playlist.targetDurationSeconds * 1000;
    if (m_targetUnits == 0 && !m_durations.empty()) m_targetUnits = *std::max_element(m_durations.begin(), m_durations.end());
    return S_OK;
}

FetchRequest Core::NewRequest(const std::string& location, const std::function<bool()>& abort)
{
    FetchRequest request;
    request.location = location;
    request.headers = &m_settings.headers;
    request.abort = abort;
    request.received = &m_downloaded;
    request.retries = m_settings.retries;
    request.stallSeconds = m_settings.stallSeconds;
    return request;
}

HRESULT Core::LoadMediaPlaylist(Fetcher& fetcher, const std::function<bool()>& abort, std::string& error)
{
    FetchRequest request = NewRequest(m_location, abort);
    request.maxBytes = kMaxPlaylistBytes;
    FetchResult fetched;
    Trace(m_logger.Get(), "playlist " + LocationForLog(m_location));
    HRESULT hr = fetcher.Fetch(request, fetched);
    if (FAILED(hr)) {
        error = fetched.error;
        return hr;
    }
    Playlist playlist;
    std::string parseError;
    const std::string_view text(reinterpret_cast<const char*>(fetched.body.data()), fetched.body.size());
    if (!ParsePlaylist(text, fetched.location, playlist, parseError)) {
        error = LocationForLog(fetched.location) + ": " + parseError;
        return ZDPLAYER_E_PLAYLIST;
    }
    WarnOfBentLines(m_logger.Get(), fetched.location, playlist);
    if (playlist.kind == PlaylistKind::Master) {
        std::size_t index = 0;
        if (!ChooseVariant(playlist.master, m_settings.variant, index, parseError)) {
            error = LocationForLog(fetched.location) + ": " + parseError;
            return ZDPLAYER_E_PLAYLIST;
        }
        const Variant& variant = playlist.master.variants[index];
        if (!MayFetch(m_location, variant.uri)) {
            error = LocationForLog(fetched.location) + ": a remote playlist names a local file";
            return ZDPLAYER_E_PLAYLIST;
        }
        // Only the variant's own segments are exported: an audio rendition
        // in a playlist of its own is not merged in yet, since the system's
        // writer takes a single transport stream.
        if (AudioRenditionFor(playlist.master, variant) != nullptr) {
            Warn(m_logger.Get(), "the variant's audio rendition in a playlist of its own is not fetched");
        }
        Trace(m_logger.Get(), "variant " + std::to_string(index) + " (" + std::to_string(variant.bandwidth) +
                                  " bit/s) " + LocationForLog(variant.uri));
        request.location = variant.uri;
        hr = fetcher.Fetch(request, fetched);
        if (FAILED(hr)) {
            error = fetched.error;
            return hr;
        }
        Playlist media;
        const std::string_view mediaText(reinterpret_cast<const char*>(fetched.body.data()), fetched.body.size());
        if (!ParsePlaylist(mediaText, fetched.location, media, parseError)) {
            error = LocationForLog(fetched.location) + ": " + parseError;
            return ZDPLAYER_E_PLAYLIST;
        }
        WarnOfBentLines(m_logger.Get(), fetched.location, media);
        if (media.kind != PlaylistKind::Media) {
            error = LocationForLog(fetched.location) + ": a variant names another master playlist";
            return ZDPLAYER_E_PLAYLIST;
        }
        m_playlist = std::move(media.media);
    } else {
        m_playlist = std::move(playlist.media);
    }
    return S_OK;
}

HRESULT Core::CheckPlaylist(std::string& error) const
{
    const std::string shown = LocationForLog(m_location);
    if (m_playlist.segments.empty()) {
        error = shown + ": the playlist lists no segments";
        return ZDPLAYER_E_PLAYLIST;
    }
    if (m_playlist.segments.size() > UINT32_MAX) {
        error = shown + ": too many segments";
        return ZDPLAYER_E_PLAYLIST;
    }
    if (!m_playlist.maps.empty()) {
        error = shown + ": EXT-X-MAP (fragmented MP4 segments) is not supported";
        return ZDPLAYER_E_UNSUPPORTED;
    }
    for (const Segment& segment : m_playlist.segments) {
        if (!MayFetch(m_location, segment.uri)) {
            error = shown + ": a remote playlist names a local file";
            return ZDPLAYER_E_PLAYLIST;
        }
        const Key* key = KeyOf(m_playlist, segment);
        if (key == nullptr || key->method == KeyMethod::None) continue;
        if (key->method != KeyMethod::Aes128) {
            error = shown + ": encryption METHOD=" + key->methodName + " is not supported";
            return ZDPLAYER_E_UNSUPPORTED;
        }
        if (key->keyFormat != "identity") {
            error = shown + ": KEYFORMAT=\"" + key->keyFormat + "\" is not supported";
            return ZDPLAYER_E_UNSUPPORTED;
        }
        if (key->uri.empty()) {
            error = shown + ": an AES-128 key without a URI";
            return ZDPLAYER_E_PLAYLIST;
        }
        if (!MayFetch(m_location, key->uri)) {
            error = shown + ": a remote playlist names a local key file";
            return ZDPLAYER_E_PLAYLIST;
        }
    }
    return S_OK;
}

// ------------------------------------------------------------ segments

HRESULT Core::KeyFor(Fetcher& fetcher, const Key& key, const std::function<bool()>& abort, AesKey& out,
                     std::string& error)
{
    if (key.inlineData) {  // a data: URI, read from the playlist
        if (key.inlineData->size() != out.size()) {
            error = "key " + LocationForLog(key.uri) + ": " + std::to_string(key.inlineData->size()) +
                    " bytes, not 16";
            return ZDPLAYER_E_DECRYPT;
        }
        std::memcpy(out.data(), key.inlineData->data(), out.size());
        return S_OK;
    }
    // Held while fetching, so each key is fetched once.
    std::lock_guard<std::mutex> lock(m_keyMutex);
    const auto found = m_keys.find(key.uri);
    if (found != m_keys.end()) {
        out = found->second;
        return S_OK;
    }
    FetchRequest request = NewRequest(key.uri, abort);
    request.maxBytes = kMaxKeyBytes;
    FetchResult fetched;
    const HRESULT hr = fetcher.Fetch(request, fetched);
    if (FAILED(hr)) {
        error = "key " + fetched.error;
        return hr;
    }
    if (fetched.body.size() != out.size()) {
        error = "key " + LocationForLog(key.uri) + ": " + std::to_string(fetched.body.size()) +
                " bytes, not 16";
        return ZDPLAYER_E_DECRYPT;
    }
    std::memcpy(out.data(), fetched.body.data(), out.size());
    m_keys.emplace(key.uri, out);
    return S_OK;
}

HRESULT Core::FetchSegment(Fetcher& fetcher, uint32_t index, const std::function<bool()>& abort,
                           const std::function<BodyBlock(std::size_t)>& block, BlockBody& out,
                           std::string& error)
{
    if (m_localTs) {  // not fetched: its segment streams read the file
        error = "segment " + std::to_string(index) + " " + LocationForLog(m_location) + ": read from the file";
        return E_UNEXPECTED;
    }
    const Segment& segment = m_playlist.segments[index];
    const std::string name = "segment " + std::to_string(index) + " ";
    const Key* key = KeyOf(m_playlist, segment);
    const bool encrypted = key != nullptr && key->method == KeyMethod::Aes128;
    AesKey bytes{};
    if (encrypted) {
        const HRESULT hr = KeyFor(fetcher, *key, abort, bytes, error);
        if (FAILED(hr)) return hr;
    }
    FetchRequest request = NewRequest(segment.uri, abort);
    request.range = segment.range ? &*segment.range : nullptr;
    request.block = block;
    // A segment counts once it is what the playlist promises, after its
    // decryption: a transport stream. Anything else (an empty answer, a
    // login page) is a failed attempt.
    request.check = [&](FetchResult& answer, std::string& why) -> HRESULT {
        const std::string what = DescribeAnswer(answer);
        if (encrypted && !DecryptAes128Cbc(bytes, segment.iv, answer.blocks, why)) {
            why = what + ": " + why;
            return ZDPLAYER_E_DECRYPT;
        }
        if (!ts::LooksLikeTransportStream(answer.blocks)) {
            why = what + ", not an MPEG transport stream";
            return ZDPLAYER_E_NOT_MEDIA;
        }
        return S_OK;
    };
    FetchResult fetched;
    Trace(m_logger.Get(), name + LocationForLog(segment.uri));
    const HRESULT hr = fetcher.Fetch(request, fetched);
    if (FAILED(hr)) {
        error = name + fetched.error;
        return hr;
    }
    // A body cut short under a matching length cannot be seen over HTTP:
    // its media cover less of the time the playlist gives it.
    const std::int64_t covered = ts::MediaSpanMs(fetched.blocks);
    if (covered >= 0 && segment.durationMs > 0 && static_cast<std::uint64_t>(covered) * 2 < segment.durationMs) {
        char times[96];
        std::snprintf(times, sizeof(times), "its media cover %.1f s of the %.1f s the playlist gives it",
                      static_cast<double>(covered) / 1000, static_cast<double>(segment.durationMs) / 1000);
        Warn(m_logger.Get(), name + LocationForLog(segment.uri) + ": " + times);
    }
    out = std::move(fetched.blocks);
    return S_OK;
}

void Core::StartWorkersLocked()
{
    // A recorded file is read as the reader asks, on its own thread: read
    // ahead it would only take memory, the file being as near as a copy.
    if (!m_workers.empty() || m_stopping || m_localTs) return;
    const std::size_t jobs = m_settings.jobs < 1 ? 1 : m_settings.jobs;
    std::shared_ptr<Core> self = shared_from_this();
    for (std::size_t i = 0; i < jobs; ++i) {
        try {
            m_workers.emplace_back([self]() {
                try {
                    self->WorkerLoop();
                } catch (...) {
                    // Out of memory outside a fetch: this worker stops, the others go on.
                }
            });
        } catch (...) {
            break;  // fewer workers; at least the ones started run
        }
    }
}

void Core::ScheduleLocked()
{
    if (m_localTs) return;
    const std::size_t jobs = m_settings.jobs < 1 ? 1 : m_settings.jobs;
    while (m_window.size() < jobs && m_next < SegmentCount()) {
        if (m_window.count(m_next) != 0) {  // handed out before and not read yet
            ++m_next;
            continue;
        }
        Slot& slot = m_window[m_next];
        slot.generation = ++m_generations;
        m_queue.push_back(m_next);
        ++m_next;
    }
    m_wake.notify_all();
}

void Core::WorkerLoop()
{
    Fetcher fetcher;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idleWorkers;
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idleWorkers;
        if (m_stopping) return;
        const uint32_t index = m_queue.front();
        m_queue.pop_front();
        auto found = m_window.find(index);
        if (found == m_window.end() || found->second.state != SlotState::Queued) continue;
        Slot& claimed = found->second;
        claimed.state = SlotState::Running;
        const uint64_t generation = claimed.generation;
        lock.unlock();

        // Ends the transfer when the engine stops, the slot is dropped, or
        // every reader waiting for it has cancelled.
        const std::function<bool()> abort = [this, index, generation]() {
            if (m_shutdown.load()) return true;
            std::lock_guard<std::mutex> guard(m_mutex);
            const auto slot = m_window.find(index);
            if (slot == m_window.end() || slot->second.generation != generation || slot->second.discarded) {
                return true;
            }
            const std::vector<Waiter>& waiters = slot->second.waiters;
            if (waiters.empty()) return false;
            for (const Waiter& waiter : waiters) {
                if (!Cancelled(waiter.token.Get())) return false;
            }
            return true;
        };
        // The body's memory comes out of the budget; a wait for it ends as
        // soon as the transfer would be aborted.
        bool yielded = false;
        bool noBlock = false;  // out of memory for one
        Grant grant{*m_budget};
        // A transfer that need not wait takes what the rest of its body is
        // announced to need at once, so that others fill no more than the
        // budget meanwhile.
        std::size_t reserved = 0;  // taken, and not in blocks yet
        const std::function<BodyBlock(std::size_t)> block = [this, index, generation, &abort, &yielded, &noBlock,
                                                             &grant, &reserved](std::size_t expected) {
            if (reserved < kBodyBlockBytes) {
                const std::size_t whole = (expected + kBodyBlockBytes - 1) / kBodyBlockBytes * kBodyBlockBytes;
                const std::size_t taken = m_budget->Acquire(kBodyBlockBytes, whole, [&]() {
                    if (abort()) return ByteBudget::Verdict::GiveUp;
                    return BudgetVerdict(index, generation, yielded);
                });
                if (taken == 0) return BodyBlock();
                grant.bytes += taken;
                reserved += taken;
            }
            BodyBlock given = m_pool->Take();
            if (given) {
                reserved -= kBodyBlockBytes;
            } else {
                noBlock = true;
            }
            return given;
        };
        BlockBody bytes;
        std::string error;
        HRESULT hr = E_FAIL;
        try {
            hr = FetchSegment(fetcher, index, abort, block, bytes, error);
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
        if (hr == E_OUTOFMEMORY || (hr == E_ABORT && noBlock)) {
            hr = E_OUTOFMEMORY;
            error = "segment " + std::to_string(index) + ": out of memory";
        }
        if (FAILED(hr) && hr != E_ABORT) Fail(error);
        // The body takes its part of the budget along; the rest goes back.
        std::shared_ptr<const BlockBody> kept;
        if (SUCCEEDED(hr)) {
            std::vector<BodyBlock> spare = bytes.TakeSpare();
            m_pool->Give(spare);
            const std::size_t used = bytes.BlockCount() * kBodyBlockBytes;
            if (grant.bytes > used) {
                m_budget->Release(grant.bytes - used);
                grant.bytes = used;
            }
            try {
                kept = Keep(std::move(bytes), grant);
            } catch (...) {
                hr = E_OUTOFMEMORY;
                error = "segment " + std::to_string(index) + ": out of memory";
                Fail(error);
            }
        }
        if (!kept) {
            std::vector<BodyBlock> blocks = bytes.TakeAll();
            m_pool->Give(blocks);
            grant.GiveBack();
        }

        std::vector<Delivery> deliveries;
        lock.lock();
        found = m_window.find(index);
        if (found == m_window.end() || found->second.generation != generation) continue;
        Slot& slot = found->second;
        if (hr == E_ABORT && yielded && !m_stopping && !slot.discarded) {
            // Made way for a segment no worker had taken: fetched again later.
            slot.state = SlotState::Queued;
            m_queue.push_back(index);
            m_wake.notify_all();
        } else if (hr == E_ABORT) {
            // Dropped, or its readers gave up: nothing is kept, so a later
            // request fetches it again.
            for (Waiter& waiter : slot.waiters) deliveries.push_back({std::move(waiter), E_ABORT, nullptr, index, 0});
            m_window.erase(found);
            if (!m_stopping) ScheduleLocked();
        } else {
            slot.result = hr;
            if (SUCCEEDED(hr)) {
                slot.state = SlotState::Done;
                slot.data = std::move(kept);
            } else {
                slot.state = SlotState::Failed;
            }
            for (Waiter& waiter : slot.waiters) {
                deliveries.push_back({std::move(waiter), hr, slot.data, index, generation});
            }
            slot.waiters.clear();
            if (!deliveries.empty()) {
                if (SUCCEEDED(hr)) {
                    slot.handedOut = true;
                } else {
                    m_window.erase(found);
                    ScheduleLocked();
                }
            }
        }
        m_budget->Changed();
        lock.unlock();
        Deliver(deliveries);
        lock.lock();
    }
}

ByteBudget::Verdict Core::BudgetVerdict(uint32_t index, uint64_t generation, bool& yielded)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto slot = m_window.find(index);
    if (m_stopping || slot == m_window.end() || slot->second.generation != generation) {
        return ByteBudget::Verdict::GiveUp;
    }
    // The segment a reader waits for, and the first one the reader has not
    // read in full, go ahead: everything held is for segments after them,
    // which the reader reads only once it has these.
    const uint32_t first = m_window.begin()->first;
    if (!slot->second.waiters.empty() || index == first) return ByteBudget::Verdict::Proceed;
    // Such a segment that no worker has taken, while every worker is busy:
    // this transfer makes way.
    if (m_idleWorkers == 0) {
        for (const auto& entry : m_window) {
            if (entry.second.state == SlotState::Queued && (entry.first == first || !entry.second.waiters.empty())) {
                yielded = true;
                return ByteBudget::Verdict::GiveUp;
            }
        }
    }
    return ByteBudget::Verdict::Wait;
}

std::shared_ptr<const BlockBody> Core::Keep(BlockBody&& bytes, Grant& grant)
{
    // A fetched body and its part of the budget: its blocks go back to the
    // pool and the bytes to the budget once it is let go.
    struct Kept {
        Kept(BlockBody&& fetched, std::shared_ptr<ByteBudget> from, std::shared_ptr<BlockPool> to,
             std::size_t bytes)
            : body(std::move(fetched)), budget(std::move(from)), pool(std::move(to)), granted(bytes)
        {
        }
        ~Kept()
        {
            std::vector<BodyBlock> blocks = body.TakeAll();
            pool->Give(blocks);
            budget->Release(granted);
        }
        Kept(const Kept&) = delete;
        Kept& operator=(const Kept&) = delete;
        BlockBody body;
        std::shared_ptr<ByteBudget> budget;
        std::shared_ptr<BlockPool> pool;
        std::size_t granted;
    };
    auto kept = std::make_shared<Kept>(std::move(bytes), m_budget, m_pool, grant.bytes);
    grant.bytes = 0;  // the body's now
    return std::shared_ptr<const BlockBody>(kept, &kept->body);
}

void Core::Deliver(std::vector<Delivery>& deliveries)
{
    for (Delivery& delivery : deliveries) DeliverOne(delivery);
    deliveries.clear();
}

void Core::DeliverOne(Delivery& delivery)
{
    Ref<Operation> operation(new (std::nothrow) Operation(Operation::Kind::ReadSegment, delivery.waiter.owner),
                             false);
    if (!operation) return;  // cannot report; the reader's wait is its own affair
    operation->result = delivery.result;
    if (SUCCEEDED(delivery.result)) {
        if (Cancelled(delivery.waiter.token.Get())) {
            operation->result = E_ABORT;
        } else if (m_localTs) {
            operation->stream =
                Ref<IByteStream>(new (std::nothrow) SegmentStream(m_ts, weak_from_this(), delivery.index), false);
            if (!operation->stream) operation->result = E_OUTOFMEMORY;
        } else {
            operation->stream = Ref<IByteStream>(
                new (std::nothrow)
                    SegmentStream(std::move(delivery.data), weak_from_this(), delivery.index, delivery.generation),
                false);
            if (!operation->stream) operation->result = E_OUTOFMEMORY;
        }
    }
    Complete(delivery.waiter.callback.Get(), operation.Get());
}

HRESULT Core::BeginReadSegment(uint32_t index, IAsyncCallback* callback, ICancellationToken* token,
                               const void* owner)
{
    if (callback == nullptr) return E_POINTER;
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_init != InitState::Done) return E_UNEXPECTED;
        if (m_stopping) return E_ABORT;
        if (index >= SegmentCount()) return E_INVALIDARG;
        Waiter waiter{Ref<IAsyncCallback>(callback), Ref<ICancellationToken>(token), owner};
        if (m_localTs) {
            // Nothing to fetch: the stream reads the file as it is read.
            deliveries.push_back({std::move(waiter), S_OK, nullptr, index, 0});
        } else {
            ReadFetchedLocked(index, std::move(waiter), deliveries);
        }
    }
    Deliver(deliveries);
    return S_OK;
}

void Core::ReadFetchedLocked(uint32_t index, Waiter waiter, std::vector<Delivery>& deliveries)
{
    auto found = m_window.find(index);
    if (found == m_window.end() && index >= m_next) {
        // The reader skipped ahead: what was fetched for the segments in
        // between is dropped (a running fetch sees its slot gone and stops).
        for (auto it = m_window.begin(); it != m_window.end();) {
            if (it->second.handedOut || !it->second.waiters.empty()) {
                ++it;
            } else {
                it = m_window.erase(it);
            }
        }
        m_queue.clear();
        for (const auto& entry : m_window) {
            if (entry.second.state == SlotState::Queued) m_queue.push_back(entry.first);
        }
        m_next = index;
        ScheduleLocked();
        found = m_window.find(index);
    }
    if (found == m_window.end()) {
        // Fetched before and let go, or the window is full of segments
        // handed out and not read yet: fetched next, one over the limit.
        Slot& slot = m_window[index];
        slot.generation = ++m_generations;
        m_queue.push_front(index);
        if (m_next <= index) m_next = index + 1;
        m_wake.notify_all();
        found = m_window.find(index);
    }
    Slot& slot = found->second;
    if (slot.state == SlotState::Done || slot.state == SlotState::Failed) {
        deliveries.push_back({std::move(waiter), slot.result, slot.data, index, slot.generation});
        if (slot.state == SlotState::Done) {
            slot.handedOut = true;
        } else {
            m_window.erase(found);
            ScheduleLocked();
        }
    } else {
        slot.waiters.push_back(std::move(waiter));
        m_budget->Changed();  // its transfer need not wait for memory now
    }
}

void Core::SegmentDone(uint32_t index, uint64_t generation, bool whole)
{
    ZDPlayer_Progress progress{};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint64_t bytes = 0;
        if (m_localTs) {
            if (!whole) return;
            bytes = m_ts->SegmentSize(index);
        } else {
            const auto found = m_window.find(index);
            if (found == m_window.end() || found->second.generation != generation ||
                !found->second.waiters.empty()) {
                return;
            }
            const bool counted = whole && found->second.data;
            if (counted) bytes = found->second.data->Size();
            m_window.erase(found);
            m_budget->Changed();
            if (!m_stopping) ScheduleLocked();
            if (!counted) return;
        }
        ++m_segmentsDelivered;
        m_unitsDelivered += SegmentUnits(index);
        m_bytesDelivered += bytes;
        if (m_settings.progress == nullptr) return;
        progress.segmentsDelivered = m_segmentsDelivered;
        progress.segmentCount = SegmentCount();
        progress.unitsDelivered = m_unitsDelivered;
        progress.totalUnits = m_totalUnits;
        progress.bytesDelivered = m_bytesDelivered;
        progress.bytesDownloaded = m_downloaded.load();
    }
    m_settings.progress(&progress, m_settings.progressContext);
}

void Core::Shutdown() noexcept
{
    std::vector<Delivery> deliveries;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_shutdown = true;
        try {
            threads.reserve(m_workers.size() + 1);
            for (auto& entry : m_window) {
                for (Waiter& waiter : entry.second.waiters) {
                    deliveries.push_back({std::move(waiter), E_ABORT, nullptr, entry.first, 0});
                }
                entry.second.waiters.clear();
            }
        } catch (...) {
            // Out of memory: some pending readers miss their call.
        }
        m_window.clear();
        m_queue.clear();
        if (threads.capacity() > m_workers.size()) {  // moved without allocating
            for (std::thread& worker : m_workers) threads.push_back(std::move(worker));
            m_workers.clear();
            if (m_initThread.joinable()) threads.push_back(std::move(m_initThread));
        }
    }
    m_wake.notify_all();
    m_budget->Changed();  // transfers waiting for memory give up now
    Deliver(deliveries);
    for (std::thread& thread : threads) {
        // The last reference can go on one of our own threads (from a
        // callback); that thread ends by itself once it returns.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

// ------------------------------------------------------------ byte stream

HRESULT SegmentStream::BeginRead(BYTE* buffer, uint32_t count, IAsyncCallback* callback, ICancellationToken* token)
{
    if (callback == nullptr || (buffer == nullptr && count != 0)) return E_POINTER;
    Ref<Operation> operation(new (std::nothrow) Operation(Operation::Kind::Read, this), false);
    if (!operation) return E_OUTOFMEMORY;
    bool finished = false;
    std::string error;
    if (Cancelled(token)) {
        operation->result = E_ABORT;
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t left = m_length - m_position;
        const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
        operation->result = S_OK;
        if (n != 0 && m_data) {
            m_data->Read(static_cast<std::size_t>(m_position), buffer, n);
        } else if (n != 0) {
            try {
                if (!m_file->ReadSegmentRange(m_index, m_position, buffer, n, error)) {
                    operation->result = ZDPLAYER_E_FILE;
                }
            } catch (...) {
                operation->result = E_OUTOFMEMORY;  // nothing escapes to the reader
                error.clear();
            }
        }
        if (SUCCEEDED(operation->result)) {
            m_position += n;
            operation->read = n;
        }
        if (m_position == m_length && !m_finished) {
            m_finished = true;
            finished = true;
            m_data.reset();  // the reader has every byte: the memory goes now
        }
    }
    if (m_file && (operation->read != 0 || !error.empty())) {
        std::shared_ptr<Core> core = m_core.lock();
        if (core && !error.empty()) {
            try {
                core->FileReadFailed("segment " + std::to_string(m_index) + ": " + error);
            } catch (...) {
                // Out of memory for the message: the result still says it.
            }
        }
        if (core) core->FileBytesRead(operation->read);
    }
    if (finished) Finish(true);
    Complete(callback, operation.Get());
    return S_OK;
}

void SegmentStream::Finish(bool whole)
{
    try {
        if (std::shared_ptr<Core> core = m_core.lock()) core->SegmentDone(m_index, m_generation, whole);
    } catch (...) {
        // Out of memory while fetching more: the next request starts it again.
    }
}

SegmentStream::~SegmentStream()
{
    if (!m_finished) Finish(false);
}

// ------------------------------------------------------------ COM objects

class SegmentedStream final : public ZDCorePlayer::ISegmentedStream,
                              public ZDCorePlayer::ISegmentTimeLine,
                              private Counted {
public:
    explicit SegmentedStream(std::shared_ptr<CoreHandle> handle) : m_handle(std::move(handle)) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == ZDCorePlayer::IID_ISegmentedStream) {
            *out = static_cast<ISegmentedStream*>(this);
        } else if (iid == ZDCorePlayer::IID_ISegmentTimeLine) {
            *out = static_cast<ISegmentTimeLine*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    uint64_t GetTotalUnits() override { return m_handle->core->TotalUnits(); }
    uint32_t GetSegmentCount() override { return m_handle->core->SegmentCount(); }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    uint64_t GetSegmentUnits(uint32_t index) override { return m_handle->core->SegmentUnits(index); }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT BeginReadSegmentAsByteStream(uint32_t index, IAsyncCallback* callback,
                                         ICancellationToken* token) override
    {
        try {
            return m_handle->core->BeginReadSegment(index, callback, token, this);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT EndReadSegmentAsByteStream(IUnknown* operation, IByteStream** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        Operation* ours = Operation::From(operation, Operation::Kind::ReadSegment, this);
        if (ours == nullptr) return E_INVALIDARG;
        if (FAILED(ours->result)) return ours->result;
        if (!ours->stream) return E_UNEXPECTED;
        ours->stream->AddRef();
        *stream = ours->stream.Get();
        return S_OK;
    }

    // ISegmentTimeLine
    BOOL IsDiscontinuity(uint32_t index) override { return m_handle->core->IsDiscontinuity(index) ? TRUE : FALSE; }
    uint64_t GetTargetUnits() override { return m_handle->core->TargetUnits(); }

private:
    ~SegmentedStream() override = default;
    std::shared_ptr<CoreHandle> m_handle;
};

class SourceStream final : public ZDCorePlayer::IRealySourceStream,
                           public ZDCorePlayer::IInitialize,
                           private Counted {
public:
    explicit SourceStream(std::shared_ptr<CoreHandle> handle) : m_handle(std::move(handle)) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == ZDCorePlayer::IID_IRealySourceStream) {
            *out = static_cast<IRealySourceStream*>(this);
        } else if (iid == ZDCorePlayer::IID_IInitialize) {
            *out = static_cast<IInitialize*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // IRealySourceStream
    BOOL IsInitialized() override { return m_handle->core->IsInitialized(); }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    BOOL IsInitializing() override { return m_handle->core->IsInitializing(); }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    int32_t GetSourceType() override
    {
        return m_handle->core->IsInitialized() ? ZDCorePlayer::kSourceSegmented : 0;
    }
    HRESULT GetStreamInterface(REFIID iid, void** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        if (iid != ZDCorePlayer::IID_ISegmentedStream) return E_NOINTERFACE;
        if (!m_handle->core->IsInitialized()) return E_UNEXPECTED;
        auto* segmented = new (std::nothrow) SegmentedStream(m_handle);
        if (segmented == nullptr) return E_OUTOFMEMORY;
        *stream = static_cast<ZDCorePlayer::ISegmentedStream*>(segmented);
        return S_OK;
    }

    // IInitialize
    HRESULT BeginInitialize(IAsyncCallback* callback, ICancellationToken* token) override
    {
        try {
            return m_handle->core->BeginInitialize(callback, token, this);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT EndInitialize(IUnknown* operation) override
    {
        Operation* ours = Operation::From(operation, Operation::Kind::Initialize, this);
        return ours == nullptr ? E_INVALIDARG : ours->result;
    }

private:
    ~SourceStream() override = default;
    std::shared_ptr<CoreHandle> m_handle;
};

class HlsEngine final : public ZDCorePlayer::IHlsEngine, private Counted {
public:
    explicit HlsEngine(std::shared_ptr<CoreHandle> handle) : m_handle(std::move(handle)) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IHlsEngine*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT GetSourceStream(IUnknown** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_source) {
            m_source = Ref<SourceStream>(new (std::nothrow) SourceStream(m_handle), false);
            if (!m_source) return E_OUTOFMEMORY;
        }
        m_source->AddRef();
        *stream = static_cast<ZDCorePlayer::IRealySourceStream*>(m_source.Get());
        return S_OK;
    }
    HRESULT Close() override
    {
        m_handle->core->Shutdown();
        return S_OK;
    }

private:
    ~HlsEngine() override = default;
    std::mutex m_mutex;
    std::shared_ptr<CoreHandle> m_handle;
    Ref<SourceStream> m_source;
};

class Service final : public ZDCorePlayer::ICorePlayerService {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *out = static_cast<ICorePlayerService*>(this);
        return S_OK;
    }
    // Process-wide and never destroyed.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT CreateHttpLiveStreamingEngine(const wchar_t* url, int32_t, int32_t,
                                          ZDCorePlayer::IHlsEngine** engine) override
    {
        if (engine == nullptr) return E_POINTER;
        *engine = nullptr;
        if (url == nullptr) return E_POINTER;
        try {
            const std::string location = platform::WideToUtf8(url);
            if (location.empty() || location.size() > kMaxLocationBytes) return E_INVALIDARG;
            if (FAILED(InitializeTransfers())) return E_FAIL;
            auto core = std::make_shared<Core>(location, CurrentSettings());
            auto handle = std::make_shared<CoreHandle>(std::move(core));
            *engine = new HlsEngine(std::move(handle));
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
};

}  // namespace

HRESULT InitializeTransfers() { return InitializeCurl() ? S_OK : E_FAIL; }

ZDCorePlayer::ICorePlayerService* CorePlayerService()
{
    static Service* service = new Service;  // intentionally never freed
    return service;
}

}  // namespace zdplayer
