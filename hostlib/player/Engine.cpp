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
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/ZDPlayerSettings.h"
#include "hostlib/player/Body.h"
#include "hostlib/player/Budget.h"
#include "hostlib/player/Decrypt.h"
#include "hostlib/player/Fetch.h"
#include "hostlib/player/LivePlaylist.h"
#include "hostlib/player/MediaKinds.h"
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

// A read that succeeds without a stream: the segment has no media.
bool NoMedia(HRESULT hr) { return hr == ZDCorePlayer::S_SEGMENT_GAP || hr == ZDCorePlayer::S_SEGMENT_LOST; }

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
    // The variant's core (or a media playlist's); the audio rendition's
    // shares its memory budget and block pool.
    Core(std::string location, Settings settings)
        : Core(std::move(location), std::move(settings), nullptr, nullptr)
    {
    }
    Core(std::string location, Settings settings, std::shared_ptr<ByteBudget> budget, std::shared_ptr<BlockPool> pool)
        : m_location(std::move(location)), m_settings(std::move(settings)), m_logger(AcquireLogger(), false),
          m_budget(budget ? std::move(budget) : std::make_shared<ByteBudget>(m_settings.prefetchBytes)),
          m_pool(pool ? std::move(pool) : std::make_shared<BlockPool>())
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

    // The segmented stream's answers (valid once initialised; a live
    // playlist's grow as it is reloaded).
    uint32_t SegmentCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return SegmentCountLocked();
    }
    uint64_t TotalUnits()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_totalUnits;
    }
    uint64_t SegmentUnits(uint32_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return SegmentUnitsLocked(index);
    }
    // What the playlist says of the time line (valid once initialised).
    bool IsDiscontinuity(uint32_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_localTs && index < m_playlist.segments.size() && m_playlist.segments[index].discontinuity;
    }
    uint64_t TargetUnits() const { return m_targetUnits; }
    bool IsGrowing()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_listEnded;
    }
    // The initialization sections (valid once initialised).
    int32_t InitSectionOf(uint32_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return index < m_playlist.segments.size() ? m_playlist.segments[index].mapIndex : -1;
    }
    uint32_t InitSectionSize(int32_t section);
    HRESULT CopyInitSection(int32_t section, BYTE* buffer, uint32_t size);
    // The audio of the chosen variant (valid once initialised).
    bool IsAudioDeclared() const { return m_audioDeclared; }
    bool IsAudioWanted() const { return !m_settings.videoOnly; }
    Core* Rendition() const { return m_rendition.get(); }
    bool IsRenditionChosen() const { return m_renditionChosen; }
    const std::string& AudioDescription() const { return m_audioDescription; }

    HRESULT BeginReadSegment(uint32_t index, IAsyncCallback* callback, ICancellationToken* token,
                             const void* owner);

    // A handed-out segment was read in full (`whole`) or let go.
    void SegmentDone(uint32_t index, uint64_t generation, bool whole);
    // A recorded transport stream's segment stream read `bytes` from the file.
    void FileBytesRead(uint64_t bytes) { m_downloaded->fetch_add(bytes, std::memory_order_relaxed); }
    void FileReadFailed(const std::string& message) { Fail(message); }

    // A live recording ends with the segments being fetched; true when it
    // was one and had not ended yet.
    bool EndRecording();
    // A rendition's core, initialised by the variant's: its state becomes
    // Done and it starts fetching.
    void Start();
    // A rendition's live playlist ends after its next reload (the
    // variant's has ended).
    void EndAfterNextReload();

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
    // What a worker needs of a segment to fetch it, copied under the lock.
    struct SegmentJob {
        Segment segment;
        bool haveKey = false;
        Key key;
        bool unlisted = false;
        bool fragment = false;  // it follows an initialization section
    };

    HRESULT Initialize(ICancellationToken* token, std::string& error);
    // A request with the engine's settings (headers, retries, time-out).
    FetchRequest NewRequest(const std::string& location, const std::function<bool()>& abort);
    // A media playlist at `location`, into `out`; a master playlist is
    // refused unless `master` is given, which then gets it.
    // The lines it had to bend are noted at level 2 unless told otherwise.
    HRESULT LoadPlaylist(Fetcher& fetcher, const std::string& location, const std::function<bool()>& abort,
                         MediaPlaylist& out, std::string& fetchedFrom, Playlist* master, std::string& error,
                         bool noteBentLines = true);
    // The variant's (or the media playlist's) list of segments, and the
    // audio rendition to fetch beside it.
    HRESULT LoadMediaPlaylist(Fetcher& fetcher, const std::function<bool()>& abort, zdplayer::Rendition& rendition,
                              bool& haveRendition, std::string& error);
    // The rendition's core, its playlist loaded and checked; a live one
    // starts `skippedMs` into its playlist, as the variant does.
    HRESULT StartRendition(Fetcher& fetcher, const std::function<bool()>& abort, const zdplayer::Rendition& rendition,
                           uint64_t skippedMs, std::string& error);
    HRESULT CheckPlaylist(const MediaPlaylist& playlist, std::string& error) const;
    // Fetches the initialization sections of `maps` (indices into
    // m_playlist.maps) that are not held yet.
    HRESULT FetchInitSections(Fetcher& fetcher, const std::vector<std::size_t>& maps,
                              const std::function<bool()>& abort, std::string& error);
    // Takes the loaded playlist as the list of segments: where a live
    // recording starts (its live edge when asked; `alignMs` into it, for a
    // rendition to start where the variant does) and where one of the set
    // length ends. The media left out before the start, in ms.
    uint64_t AdoptPlaylist(std::optional<uint64_t> alignMs);
    HRESULT FetchSegment(Fetcher& fetcher, uint32_t index, const SegmentJob& job, const std::function<bool()>& abort,
                         const std::function<BodyBlock(std::size_t)>& block, BlockBody& out, std::string& error);
    HRESULT KeyFor(Fetcher& fetcher, const Key& key, const std::function<bool()>& abort, AesKey& out,
                   std::string& error);
    void Fail(const std::string& message) { ReportFailure(m_logger.Get(), message); }

    uint32_t SegmentCountLocked() const { return static_cast<uint32_t>(m_durations.size()); }
    uint64_t SegmentUnitsLocked(uint32_t index) const { return index < m_durations.size() ? m_durations[index] : 0; }
    // Under m_mutex: appends a segment's entry to the lists read by index.
    void AppendSegmentLocked(std::uint64_t durationMs);
    // Under m_mutex: the list ends where it is (or at `limit`, when lower);
    // reads waiting beyond it end.
    void EndListLocked(uint32_t limit, std::vector<Delivery>& deliveries);
    // Under m_mutex: hands the reads waiting for segments the list now has
    // to them.
    void WakeWaitingBeyondLocked(std::vector<Delivery>& deliveries);

    // Whether the segment has left its live playlist.
    bool LeftPlaylist(const Segment& segment);
    // Live playlists: reloads until the list ends.
    void ReloadLoop();
    void ReloadUntilTheEnd();
    // One reload: S_OK (segments may have been added), or why it failed.
    HRESULT Reload(Fetcher& fetcher, bool& changed, std::string& error);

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
    // Under m_mutex: a segment was delivered (its bytes, 0 for one without
    // media); fills `progress` and says whether to report it.
    bool CountDeliveredLocked(uint32_t index, uint64_t bytes, ZDPlayer_Progress& progress);
    void Report(const ZDPlayer_Progress& progress) { m_settings.progress(&progress, m_settings.progressContext); }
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

    // The list of segments. Set by initialisation before its state becomes
    // Done; a live playlist's grows under m_mutex.
    MediaPlaylist m_playlist;
    std::vector<uint64_t> m_durations;
    // True for placeholders of segments a live playlist dropped unlisted.
    std::vector<bool> m_unlisted;
    uint64_t m_totalUnits = 0;
    uint64_t m_targetUnits = 0;
    bool m_localTs = false;
    std::shared_ptr<const TsSegmenter> m_ts;
    // Initialization sections, by map index; fetched before the segments
    // that follow them are listed.
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> m_inits;

    // A live playlist: where it is reloaded from, the next sequence number
    // it is to list, the first one it lists now, and whether the list has
    // ended (always, for a playlist with EXT-X-ENDLIST).
    std::string m_mediaLocation;
    uint64_t m_nextSequence = 0;
    uint64_t m_windowStart = 0;
    bool m_listEnded = true;
    bool m_wasLive = false;
    // Media listed, against the "live-duration" setting.
    uint64_t m_listedMs = 0;
    std::thread m_reloadThread;
    std::condition_variable m_reloadWake;
    std::atomic<bool> m_endAfterReload{false};
    // Reads of segments the list does not have yet.
    std::vector<std::pair<uint32_t, Waiter>> m_waitingBeyond;

    // The audio: what the master playlist says, and the rendition's core.
    bool m_audioDeclared = false;
    bool m_renditionChosen = false;
    std::string m_audioDescription;
    std::shared_ptr<Core> m_rendition;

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
    // Bytes received, playlists and keys included (the rendition's count
    // with the variant's).
    std::shared_ptr<std::atomic<uint64_t>> m_downloaded = std::make_shared<std::atomic<uint64_t>>(0);
    uint32_t m_segmentsDelivered = 0;
    uint64_t m_unitsDelivered = 0;
    uint64_t m_bytesDelivered = 0;
};

// The cores recording a live playlist, for ZDPlayer_EndLiveRecordings.
struct LiveRecordings {
    std::mutex mutex;
    std::vector<std::weak_ptr<Core>> cores;
};

LiveRecordings& Recordings()
{
    static LiveRecordings* recordings = new LiveRecordings;  // intentionally never freed: used during exit
    return *recordings;
}

// Reloads that fail one after the other (each after its own retries)
// before a live recording gives up and ends where it is.
constexpr int kMaxFailedReloads = 3;
// The longest wait between reloads after failures.
constexpr int kMaxReloadBackoffMs = 30000;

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
            m_unlisted.assign(m_durations.size(), false);
            m_totalUnits = segmenter->TotalDurationMs();
            m_targetUnits = *std::max_element(m_durations.begin(), m_durations.end());
            m_ts = std::move(segmenter);
            m_localTs = true;
            return S_OK;
        }
    }

    zdplayer::Rendition rendition;
    bool haveRendition = false;
    HRESULT hr = LoadMediaPlaylist(fetcher, abort, rendition, haveRendition, error);
    if (FAILED(hr)) return hr;
    hr = CheckPlaylist(m_playlist, error);
    if (FAILED(hr)) return hr;
    std::vector<std::size_t> maps(m_playlist.maps.size());
    for (std::size_t i = 0; i < maps.size(); ++i) maps[i] = i;
    hr = FetchInitSections(fetcher, maps, abort, error);
    if (FAILED(hr)) return hr;
    const uint64_t skipped = AdoptPlaylist(std::nullopt);
    if (haveRendition) {
        hr = StartRendition(fetcher, abort, rendition, skipped, error);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

FetchRequest Core::NewRequest(const std::string& location, const std::function<bool()>& abort)
{
    FetchRequest request;
    request.location = location;
    request.headers = &m_settings.headers;
    request.abort = abort;
    request.received = m_downloaded.get();
    request.retries = m_settings.retries;
    request.stallSeconds = m_settings.stallSeconds;
    return request;
}

HRESULT Core::LoadPlaylist(Fetcher& fetcher, const std::string& location, const std::function<bool()>& abort,
                           MediaPlaylist& out, std::string& fetchedFrom, Playlist* master, std::string& error,
                           bool noteBentLines)
{
    FetchRequest request = NewRequest(location, abort);
    request.maxBytes = kMaxPlaylistBytes;
    FetchResult fetched;
    Trace(m_logger.Get(), "playlist " + LocationForLog(location));
    const HRESULT hr = fetcher.Fetch(request, fetched);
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
    // A reload repeats what the first reading noted.
    if (noteBentLines) WarnOfBentLines(m_logger.Get(), fetched.location, playlist);
    fetchedFrom = fetched.location;
    if (playlist.kind == PlaylistKind::Master) {
        if (master == nullptr) {
            error = LocationForLog(fetched.location) + ": a master playlist where a media playlist belongs";
            return ZDPLAYER_E_PLAYLIST;
        }
        *master = std::move(playlist);
        return S_OK;
    }
    out = std::move(playlist.media);
    return S_OK;
}

HRESULT Core::LoadMediaPlaylist(Fetcher& fetcher, const std::function<bool()>& abort, zdplayer::Rendition& rendition,
                                bool& haveRendition, std::string& error)
{
    Playlist top;
    top.kind = PlaylistKind::Media;
    std::string from;
    HRESULT hr = LoadPlaylist(fetcher, m_location, abort, m_playlist, from, &top, error);
    if (FAILED(hr)) return hr;
    m_mediaLocation = from;
    if (top.kind != PlaylistKind::Master) return S_OK;

    const MasterPlaylist& master = top.master;
    const std::string shown = LocationForLog(from);
    std::size_t index = 0;
    std::string why;
    if (!ChooseVariant(master, m_settings.variant, index, why)) {
        error = shown + ": " + why;
        return ZDPLAYER_E_PLAYLIST;
    }
    const Variant& variant = master.variants[index];
    if (IsAudioOnly(variant)) {
        error = shown + ": variant " + std::to_string(index) + " has no video (its CODECS \"" + variant.codecs +
                "\" name audio only)";
        return ZDPLAYER_E_UNSUPPORTED;
    }
    if (!MayFetch(m_location, variant.uri)) {
        error = shown + ": a remote playlist names a local file";
        return ZDPLAYER_E_PLAYLIST;
    }
    m_audioDeclared = ClassifyCodecs(variant.codecs).audio || !variant.audioGroup.empty();
    if (!variant.codecs.empty()) m_audioDescription = "CODECS=\"" + variant.codecs + "\"";
    if (!variant.audioGroup.empty()) {
        if (!m_audioDescription.empty()) m_audioDescription += ", ";
        m_audioDescription += "AUDIO=\"" + variant.audioGroup + "\"";
    }
    if (!m_settings.videoOnly) {
        const zdplayer::Rendition* chosen = nullptr;
        if (!m_settings.audioLanguage.empty() || !m_settings.audioName.empty()) {
            if (!FindAudioRendition(master, variant, m_settings.audioLanguage, m_settings.audioName, chosen, why)) {
                error = shown + ": " + why;
                return ZDPLAYER_E_PLAYLIST;
            }
            // One without a URI is the variant's own audio.
            m_renditionChosen = !chosen->uri.empty();
            if (chosen->uri.empty()) chosen = nullptr;
        } else {
            chosen = AudioRenditionFor(master, variant);
        }
        if (chosen != nullptr) {
            if (!MayFetch(m_location, chosen->uri)) {
                error = shown + ": a remote playlist names a local file";
                return ZDPLAYER_E_PLAYLIST;
            }
            rendition = *chosen;
            haveRendition = true;
            m_audioDescription += ", the audio rendition NAME=\"" + chosen->name + "\"";
            if (!chosen->language.empty()) m_audioDescription += " LANGUAGE=\"" + chosen->language + "\"";
        }
    }
    Trace(m_logger.Get(), "variant " + std::to_string(index) + " (" + std::to_string(variant.bandwidth) +
                              " bit/s) " + LocationForLog(variant.uri));
    hr = LoadPlaylist(fetcher, variant.uri, abort, m_playlist, m_mediaLocation, nullptr, error);
    if (FAILED(hr)) return hr;
    return S_OK;
}

HRESULT Core::StartRendition(Fetcher& fetcher, const std::function<bool()>& abort,
                             const zdplayer::Rendition& rendition, uint64_t skippedMs, std::string& error)
{
    Trace(m_logger.Get(), "audio rendition \"" + rendition.name + "\" (" +
                              (rendition.language.empty() ? std::string("no language") : rendition.language) + ") " +
                              LocationForLog(rendition.uri));
    // Its segments are the variant's companions: what it fetches counts
    // with the variant's, and the progress is the variant's.
    Settings settings = m_settings;
    settings.progress = nullptr;
    settings.progressContext = nullptr;
    auto core = std::make_shared<Core>(rendition.uri, std::move(settings), m_budget, m_pool);
    core->m_downloaded = m_downloaded;
    std::string from;
    HRESULT hr = core->LoadPlaylist(fetcher, rendition.uri, abort, core->m_playlist, from, nullptr, error);
    if (FAILED(hr)) {
        error = "the audio rendition's " + error;
        return hr;
    }
    core->m_mediaLocation = from;
    hr = core->CheckPlaylist(core->m_playlist, error);
    if (SUCCEEDED(hr)) {
        std::vector<std::size_t> maps(core->m_playlist.maps.size());
        for (std::size_t i = 0; i < maps.size(); ++i) maps[i] = i;
        hr = core->FetchInitSections(fetcher, maps, abort, error);
    }
    if (FAILED(hr)) {
        error = "the audio rendition: " + error;
        return hr;
    }
    // A live rendition starts where the variant does.
    core->AdoptPlaylist(!m_playlist.endList ? std::optional<uint64_t>(skippedMs) : std::nullopt);
    m_rendition = std::move(core);
    return S_OK;
}

HRESULT Core::CheckPlaylist(const MediaPlaylist& playlist, std::string& error) const
{
    const std::string shown = LocationForLog(m_location);
    if (playlist.segments.empty()) {
        error = shown + ": the playlist lists no segments";
        return ZDPLAYER_E_PLAYLIST;
    }
    if (playlist.segments.size() > UINT32_MAX) {
        error = shown + ": too many segments";
        return ZDPLAYER_E_PLAYLIST;
    }
    for (const MediaInit& map : playlist.maps) {
        if (!MayFetch(m_location, map.uri)) {
            error = shown + ": a remote playlist names a local file";
            return ZDPLAYER_E_PLAYLIST;
        }
        const Key* key = map.keyIndex >= 0 ? &playlist.keys[static_cast<std::size_t>(map.keyIndex)] : nullptr;
        if (key != nullptr && key->method == KeyMethod::Aes128 && !key->hasIv) {
            error = shown + ": an EXT-X-MAP encrypted with AES-128 whose key has no IV";
            return ZDPLAYER_E_PLAYLIST;
        }
    }
    for (const Segment& segment : playlist.segments) {
        if (!MayFetch(m_location, segment.uri)) {
            error = shown + ": a remote playlist names a local file";
            return ZDPLAYER_E_PLAYLIST;
        }
        const Key* key = KeyOf(playlist, segment);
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

HRESULT Core::FetchInitSections(Fetcher& fetcher, const std::vector<std::size_t>& maps,
                                const std::function<bool()>& abort, std::string& error)
{
    std::vector<std::pair<std::size_t, std::shared_ptr<const std::vector<std::uint8_t>>>> fetched;
    for (const std::size_t index : maps) {
        MediaInit map;
        Key key;
        bool encrypted = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            map = m_playlist.maps[index];
            if (map.keyIndex >= 0) {
                key = m_playlist.keys[static_cast<std::size_t>(map.keyIndex)];
                encrypted = key.method == KeyMethod::Aes128;
            }
        }
        const std::string name = "initialization section (EXT-X-MAP) " + LocationForLog(map.uri);
        FetchRequest request = NewRequest(map.uri, abort);
        request.range = map.range ? &*map.range : nullptr;
        request.maxBytes = media::kMaxInitSectionBytes;
        FetchResult answer;
        Trace(m_logger.Get(), name);
        HRESULT hr = fetcher.Fetch(request, answer);
        if (FAILED(hr)) {
            error = "the initialization section " + answer.error;
            return hr;
        }
        if (encrypted) {
            AesKey bytes{};
            hr = KeyFor(fetcher, key, abort, bytes, error);
            if (FAILED(hr)) return hr;
            BlockBody body;
            const bool appended = body.Append(answer.body.data(), answer.body.size(), [this] { return m_pool->Take(); });
            if (!appended || !DecryptAes128Cbc(bytes, key.iv, body, error)) {
                error = name + ": " + (appended ? error : std::string("out of memory"));
                std::vector<BodyBlock> blocks = body.TakeAll();
                m_pool->Give(blocks);
                return appended ? ZDPLAYER_E_DECRYPT : E_OUTOFMEMORY;
            }
            answer.body.resize(body.Size());
            body.Read(0, answer.body.data(), body.Size());
            std::vector<BodyBlock> blocks = body.TakeAll();
            m_pool->Give(blocks);
        }
        const media::InitSection section = media::ReadInitSection(answer.body);
        if (!section.isMovie || section.sampleEntries.empty()) {
            error = name + ": " + DescribeAnswer(answer) + ", not an MP4 initialization section (no movie box with tracks)";
            return ZDPLAYER_E_NOT_MEDIA;
        }
        for (const std::uint32_t entry : section.sampleEntries) {
            const std::string type = media::FourCc(entry);
            if (type == "encv" || type == "enca" || type == "encs" || type == "enct") {
                error = name + ": its samples are encrypted (a protected '" + type +
                        "' sample entry), which is not supported";
                return ZDPLAYER_E_UNSUPPORTED;
            }
        }
        fetched.emplace_back(index, std::make_shared<const std::vector<std::uint8_t>>(std::move(answer.body)));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inits.size() < m_playlist.maps.size()) m_inits.resize(m_playlist.maps.size());
    for (auto& entry : fetched) m_inits[entry.first] = std::move(entry.second);
    return S_OK;
}

uint64_t Core::AdoptPlaylist(std::optional<uint64_t> alignMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool live = !m_playlist.endList;
    std::size_t start = 0;
    if (live && alignMs) {
        start = SegmentStartingAt(m_playlist, *alignMs);
    } else if (live && m_settings.liveEdge) {
        start = LiveEdgeStart(m_playlist);
    }
    if (start >= m_playlist.segments.size()) start = m_playlist.segments.empty() ? 0 : m_playlist.segments.size() - 1;
    uint64_t skipped = 0;
    for (std::size_t i = 0; i < start; ++i) skipped += m_playlist.segments[i].durationMs;
    if (start > 0) {
        Trace(m_logger.Get(), "the recording starts at the live edge: segment " + std::to_string(start) + " of " +
                                  std::to_string(m_playlist.segments.size()) + " of the playlist");
        m_playlist.segments.erase(m_playlist.segments.begin(), m_playlist.segments.begin() + static_cast<std::ptrdiff_t>(start));
    }
    m_windowStart = m_playlist.mediaSequence;
    m_nextSequence = m_playlist.segments.empty() ? m_playlist.mediaSequence : m_playlist.segments.back().sequence + 1;
    m_listEnded = !live;
    m_wasLive = live;
    m_durations.clear();
    m_unlisted.clear();
    m_totalUnits = 0;
    m_listedMs = 0;
    std::size_t keep = m_playlist.segments.size();
    for (std::size_t i = 0; i < m_playlist.segments.size(); ++i) {
        AppendSegmentLocked(m_playlist.segments[i].durationMs);
        if (live && m_settings.liveDurationMs > 0 && m_listedMs >= m_settings.liveDurationMs) {
            keep = i + 1;
            break;
        }
    }
    if (keep < m_playlist.segments.size()) m_playlist.segments.resize(keep);
    if (live && m_settings.liveDurationMs > 0 && m_listedMs >= m_settings.liveDurationMs) m_listEnded = true;
    m_targetUnits = m_playlist.targetDurationSeconds * 1000;
    if (m_targetUnits == 0 && !m_durations.empty()) {
        m_targetUnits = *std::max_element(m_durations.begin(), m_durations.end());
    }
    return skipped;
}

void Core::AppendSegmentLocked(std::uint64_t durationMs)
{
    m_durations.push_back(durationMs);
    if (m_unlisted.size() < m_durations.size()) m_unlisted.push_back(false);
    m_totalUnits += durationMs;
    m_listedMs += durationMs;
}

uint32_t Core::InitSectionSize(int32_t section)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (section < 0 || static_cast<std::size_t>(section) >= m_inits.size() || !m_inits[static_cast<std::size_t>(section)]) {
        return 0;
    }
    return static_cast<uint32_t>(m_inits[static_cast<std::size_t>(section)]->size());
}

HRESULT Core::CopyInitSection(int32_t section, BYTE* buffer, uint32_t size)
{
    if (buffer == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (section < 0 || static_cast<std::size_t>(section) >= m_inits.size() || !m_inits[static_cast<std::size_t>(section)]) {
        return E_INVALIDARG;
    }
    const std::vector<std::uint8_t>& bytes = *m_inits[static_cast<std::size_t>(section)];
    if (size < bytes.size()) return E_INVALIDARG;
    std::memcpy(buffer, bytes.data(), bytes.size());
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

HRESULT Core::FetchSegment(Fetcher& fetcher, uint32_t index, const SegmentJob& job, const std::function<bool()>& abort,
                           const std::function<BodyBlock(std::size_t)>& block, BlockBody& out, std::string& error)
{
    if (m_localTs) {  // not fetched: its segment streams read the file
        error = "segment " + std::to_string(index) + " " + LocationForLog(m_location) + ": read from the file";
        return E_UNEXPECTED;
    }
    // Nothing to fetch: a gap, or a segment the playlist dropped unlisted.
    if (job.segment.gap) return job.unlisted ? ZDCorePlayer::S_SEGMENT_LOST : ZDCorePlayer::S_SEGMENT_GAP;
    const Segment& segment = job.segment;
    const std::string name = "segment " + std::to_string(index) + " ";
    const bool encrypted = job.haveKey && job.key.method == KeyMethod::Aes128;
    AesKey bytes{};
    if (encrypted) {
        const HRESULT hr = KeyFor(fetcher, job.key, abort, bytes, error);
        if (FAILED(hr)) return hr;
    }
    FetchRequest request = NewRequest(segment.uri, abort);
    request.range = segment.range ? &*segment.range : nullptr;
    request.block = block;
    // A segment counts once it is what the playlist promises, after its
    // decryption: a transport stream (or packed audio), a fragment of
    // fragmented MP4 behind an EXT-X-MAP. Anything else (an empty answer,
    // a login page) is a failed attempt.
    request.check = [&](FetchResult& answer, std::string& why) -> HRESULT {
        const std::string what = DescribeAnswer(answer);
        if (encrypted && !DecryptAes128Cbc(bytes, segment.iv, answer.blocks, why)) {
            why = what + ": " + why;
            return ZDPLAYER_E_DECRYPT;
        }
        if (job.fragment) {
            if (!media::LooksLikeFragment(answer.blocks)) {
                why = what + ", not a fragment of fragmented MP4";
                return ZDPLAYER_E_NOT_MEDIA;
            }
        } else if (!ts::LooksLikeTransportStream(answer.blocks) && !media::LooksLikePackedAudio(answer.blocks)) {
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
    const bool transportStream = !job.fragment && ts::LooksLikeTransportStream(fetched.blocks);
    const std::int64_t covered = transportStream ? ts::MediaSpanMs(fetched.blocks) : -1;
    if (covered >= 0 && segment.durationMs > 0 && static_cast<std::uint64_t>(covered) * 2 < segment.durationMs) {
        char times[96];
        std::snprintf(times, sizeof(times), "its media cover %.1f s of the %.1f s the playlist gives it",
                      static_cast<double>(covered) / 1000, static_cast<double>(segment.durationMs) / 1000);
        Warn(m_logger.Get(), name + LocationForLog(segment.uri) + ": " + times);
    }
    out = std::move(fetched.blocks);
    return S_OK;
}

void Core::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_init == InitState::Done) return;
    m_init = InitState::Done;
    StartWorkersLocked();
    ScheduleLocked();
}

void Core::StartWorkersLocked()
{
    if (m_rendition) {
        m_rendition->Start();
        if (m_listEnded) m_rendition->EndAfterNextReload();
    }
    if (!m_listEnded && !m_reloadThread.joinable() && !m_stopping) {
        std::shared_ptr<Core> self = shared_from_this();
        try {
            m_reloadThread = std::thread([self]() { self->ReloadLoop(); });
            LiveRecordings& recordings = Recordings();
            std::lock_guard<std::mutex> lock(recordings.mutex);
            recordings.cores.erase(std::remove_if(recordings.cores.begin(), recordings.cores.end(),
                                                  [](const std::weak_ptr<Core>& core) { return core.expired(); }),
                                   recordings.cores.end());
            recordings.cores.push_back(self);
        } catch (...) {
            // No thread: the recording is what the playlist lists now.
            Warn(m_logger.Get(), "the live playlist cannot be reloaded: the recording is what it lists now");
            m_listEnded = true;
        }
    }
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
    while (m_window.size() < jobs && m_next < SegmentCountLocked()) {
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
        SegmentJob job;
        job.segment = m_playlist.segments[index];
        if (const Key* key = KeyOf(m_playlist, job.segment)) {
            job.key = *key;
            job.haveKey = true;
        }
        job.unlisted = m_unlisted[index];
        job.fragment = job.segment.mapIndex >= 0;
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
            hr = FetchSegment(fetcher, index, job, abort, block, bytes, error);
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
        if (hr == E_OUTOFMEMORY || (hr == E_ABORT && noBlock)) {
            hr = E_OUTOFMEMORY;
            error = "segment " + std::to_string(index) + ": out of memory";
        }
        if (FAILED(hr) && hr != E_ABORT && hr != E_OUTOFMEMORY && LeftPlaylist(job.segment)) {
            // Gone from a live playlist before it could be had: a hole in
            // the recording, not a failure.
            char missing[64];
            std::snprintf(missing, sizeof(missing), "%.1f s missing",
                          static_cast<double>(job.segment.durationMs) / 1000);
            Warn(m_logger.Get(), "segment " + std::to_string(index) + " " + LocationForLog(job.segment.uri) +
                                     " left the playlist before it could be fetched: " + missing);
            hr = ZDCorePlayer::S_SEGMENT_LOST;
        }
        if (FAILED(hr) && hr != E_ABORT) Fail(error);
        // The body takes its part of the budget along; the rest goes back.
        std::shared_ptr<const BlockBody> kept;
        if (hr == S_OK) {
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
                if (hr == S_OK) {
                    slot.handedOut = true;
                } else {
                    // Nothing to read: the segment is done with once told.
                    ZDPlayer_Progress ignored{};
                    if (NoMedia(hr)) CountDeliveredLocked(index, 0, ignored);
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
    if (delivery.result == S_OK) {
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
        if (index >= SegmentCountLocked() && !m_wasLive) return E_INVALIDARG;
        Waiter waiter{Ref<IAsyncCallback>(callback), Ref<ICancellationToken>(token), owner};
        if (index >= SegmentCountLocked()) {
            // A live playlist's segment it does not list yet: waited for,
            // unless the list has ended.
            if (m_listEnded) {
                deliveries.push_back({std::move(waiter), ZDCorePlayer::S_NO_MORE_SEGMENTS, nullptr, index, 0});
            } else {
                m_waitingBeyond.emplace_back(index, std::move(waiter));
                m_reloadWake.notify_all();
            }
        } else if (m_localTs) {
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
        if (slot.state == SlotState::Done && slot.result == S_OK) {
            slot.handedOut = true;
        } else {
            ZDPlayer_Progress ignored{};
            if (NoMedia(slot.result)) CountDeliveredLocked(index, 0, ignored);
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
        if (!CountDeliveredLocked(index, bytes, progress)) return;
    }
    Report(progress);
}

bool Core::CountDeliveredLocked(uint32_t index, uint64_t bytes, ZDPlayer_Progress& progress)
{
    ++m_segmentsDelivered;
    m_unitsDelivered += SegmentUnitsLocked(index);
    m_bytesDelivered += bytes;
    if (m_settings.progress == nullptr) return false;
    progress.segmentsDelivered = m_segmentsDelivered;
    progress.segmentCount = SegmentCountLocked();
    progress.unitsDelivered = m_unitsDelivered;
    progress.totalUnits = m_totalUnits;
    progress.bytesDelivered = m_bytesDelivered;
    progress.bytesDownloaded = m_downloaded->load();
    return true;
}

bool Core::LeftPlaylist(const Segment& segment)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wasLive && segment.sequence < m_windowStart;
}

void Core::Shutdown() noexcept
{
    if (m_rendition) m_rendition->Shutdown();
    std::vector<Delivery> deliveries;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_shutdown = true;
        m_listEnded = true;
        try {
            threads.reserve(m_workers.size() + 2);
            for (auto& entry : m_window) {
                for (Waiter& waiter : entry.second.waiters) {
                    deliveries.push_back({std::move(waiter), E_ABORT, nullptr, entry.first, 0});
                }
                entry.second.waiters.clear();
            }
            for (auto& entry : m_waitingBeyond) {
                deliveries.push_back({std::move(entry.second), E_ABORT, nullptr, entry.first, 0});
            }
            m_waitingBeyond.clear();
        } catch (...) {
            // Out of memory: some pending readers miss their call.
        }
        m_window.clear();
        m_queue.clear();
        if (threads.capacity() > m_workers.size() + 1) {  // moved without allocating
            for (std::thread& worker : m_workers) threads.push_back(std::move(worker));
            m_workers.clear();
            if (m_initThread.joinable()) threads.push_back(std::move(m_initThread));
            if (m_reloadThread.joinable()) threads.push_back(std::move(m_reloadThread));
        }
    }
    m_wake.notify_all();
    m_reloadWake.notify_all();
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

// ------------------------------------------------------------ live playlists


void Core::EndListLocked(uint32_t limit, std::vector<Delivery>& deliveries)
{
    if (!m_listEnded) {
        m_listEnded = true;
        if (limit < SegmentCountLocked()) {
            m_playlist.segments.resize(limit);
            m_durations.resize(limit);
            m_unlisted.resize(limit);
            m_totalUnits = 0;
            for (const uint64_t units : m_durations) m_totalUnits += units;
            for (auto it = m_window.begin(); it != m_window.end();) {
                if (it->first >= limit && !it->second.handedOut && it->second.waiters.empty()) {
                    it->second.discarded = true;
                    it = m_window.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    m_reloadWake.notify_all();
    WakeWaitingBeyondLocked(deliveries);
}

void Core::WakeWaitingBeyondLocked(std::vector<Delivery>& deliveries)
{
    std::vector<std::pair<uint32_t, Waiter>> waiting;
    waiting.swap(m_waitingBeyond);
    for (auto& entry : waiting) {
        if (entry.first < SegmentCountLocked()) {
            ReadFetchedLocked(entry.first, std::move(entry.second), deliveries);
        } else if (m_listEnded) {
            deliveries.push_back({std::move(entry.second), ZDCorePlayer::S_NO_MORE_SEGMENTS, nullptr, entry.first, 0});
        } else {
            m_waitingBeyond.push_back(std::move(entry));
        }
    }
}

bool Core::EndRecording()
{
    if (m_rendition) m_rendition->EndRecording();
    std::vector<Delivery> deliveries;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_listEnded && !m_stopping) {
            ended = true;
            Trace(m_logger.Get(), "the live recording ends with segment " + std::to_string(m_next));
            // What is being fetched is kept; nothing after it is waited for.
            EndListLocked(m_next, deliveries);
        }
    }
    Deliver(deliveries);
    return ended;
}

void Core::ReloadLoop()
{
    ReloadUntilTheEnd();
    // The variant's playlist has ended: its rendition's may list what is
    // left of its time in one more reload, and ends then, so that no read
    // waits for audio the video will not have.
    if (m_rendition && !m_shutdown.load()) m_rendition->EndAfterNextReload();
}

void Core::EndAfterNextReload()
{
    m_endAfterReload = true;
    m_reloadWake.notify_all();
}

void Core::ReloadUntilTheEnd()
{
    Fetcher fetcher;
    int failures = 0;
    int delayMs = static_cast<int>(std::max<uint64_t>(m_targetUnits, 500));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            while (!m_stopping && !m_listEnded && std::chrono::steady_clock::now() < until) {
                // Reads waiting beyond the list may be cancelled meanwhile.
                m_reloadWake.wait_for(lock, std::chrono::milliseconds(100));
                std::vector<Delivery> cancelled;
                for (auto it = m_waitingBeyond.begin(); it != m_waitingBeyond.end();) {
                    if (Cancelled(it->second.token.Get())) {
                        cancelled.push_back({std::move(it->second), E_ABORT, nullptr, it->first, 0});
                        it = m_waitingBeyond.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (!cancelled.empty()) {
                    lock.unlock();
                    Deliver(cancelled);
                    lock.lock();
                }
            }
            if (m_stopping || m_listEnded) return;
        }
        bool changed = false;
        std::string error;
        HRESULT hr = E_FAIL;
        try {
            hr = Reload(fetcher, changed, error);
        } catch (...) {
            hr = E_OUTOFMEMORY;
            error = "out of memory";
        }
        if (hr == E_ABORT) return;
        if (m_endAfterReload) {
            std::vector<Delivery> deliveries;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_listEnded) {
                    Trace(m_logger.Get(), "the audio rendition ends with the variant, with segment " +
                                              std::to_string(SegmentCountLocked()));
                    EndListLocked(SegmentCountLocked(), deliveries);
                }
            }
            Deliver(deliveries);
            return;
        }
        if (SUCCEEDED(hr)) {
            failures = 0;
            // Unchanged: sooner next time, as the playlist's clients do.
            const uint64_t target = std::max<uint64_t>(m_targetUnits, 500);
            delayMs = static_cast<int>(changed ? target : target / 2);
            continue;
        }
        ++failures;
        std::vector<Delivery> deliveries;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (failures >= kMaxFailedReloads) {
                Warn(m_logger.Get(), "the live playlist " + LocationForLog(m_mediaLocation) + " could not be reloaded (" +
                                         error + "): the recording ends with segment " +
                                         std::to_string(SegmentCountLocked()));
                EndListLocked(SegmentCountLocked(), deliveries);
            } else {
                Warn(m_logger.Get(), "reloading the live playlist failed (" + error + "); it is tried again");
            }
        }
        Deliver(deliveries);
        delayMs = std::min(kMaxReloadBackoffMs, delayMs * 2);
    }
}

HRESULT Core::Reload(Fetcher& fetcher, bool& changed, std::string& error)
{
    changed = false;
    const std::function<bool()> abort = [this]() { return m_shutdown.load(); };
    MediaPlaylist fresh;
    std::string from;
    HRESULT hr = LoadPlaylist(fetcher, m_mediaLocation, abort, fresh, from, nullptr, error, false);
    if (FAILED(hr)) return hr;
    hr = CheckPlaylist(fresh, error);
    if (FAILED(hr)) return hr;

    // Merged into a copy: the new maps' sections are fetched before the
    // segments that follow them are listed.
    MediaPlaylist merged;
    std::vector<bool> unlisted;
    uint64_t next = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_listEnded) return S_OK;
        merged.keys = m_playlist.keys;
        merged.maps = m_playlist.maps;
        merged.targetDurationSeconds = m_playlist.targetDurationSeconds;
        next = m_nextSequence;
    }
    LiveMerge merge;
    if (!MergeReload(merged, unlisted, next, fresh, merge, error)) {
        error = LocationForLog(from) + ": " + error;
        return ZDPLAYER_E_PLAYLIST;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_playlist.keys = merged.keys;
        m_playlist.maps = merged.maps;
    }
    hr = FetchInitSections(fetcher, merge.newMaps, abort, error);
    if (FAILED(hr)) return hr;
    if (merge.unlistedCount > 0) {
        char missing[64];
        std::snprintf(missing, sizeof(missing), "about %.1f s missing",
                      static_cast<double>(merge.unlistedCount * merged.targetDurationSeconds));
        Warn(m_logger.Get(), "the live playlist dropped " + std::to_string(merge.unlistedCount) +
                                 " segments before they could be listed (media sequence " +
                                 std::to_string(merge.unlistedFrom) + " to " +
                                 std::to_string(merge.unlistedFrom + merge.unlistedCount - 1) + "): " + missing);
    }
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_listEnded) return S_OK;
        m_windowStart = merge.windowStart;
        m_nextSequence = next;
        bool limited = false;
        for (std::size_t i = 0; i < merged.segments.size(); ++i) {
            m_playlist.segments.push_back(std::move(merged.segments[i]));
            m_unlisted.push_back(unlisted[i]);
            AppendSegmentLocked(m_playlist.segments.back().durationMs);
            changed = true;
            if (m_settings.liveDurationMs > 0 && m_listedMs >= m_settings.liveDurationMs) {
                limited = true;
                break;
            }
        }
        if (changed) {
            ScheduleLocked();
            WakeWaitingBeyondLocked(deliveries);
        }
        if (merge.ended || limited) {
            Trace(m_logger.Get(), merge.ended ? "the live playlist has ended (EXT-X-ENDLIST)"
                                              : "the live recording has reached its set length");
            EndListLocked(SegmentCountLocked(), deliveries);
        }
    }
    Deliver(deliveries);
    return S_OK;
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
                              public ZDCorePlayer::IMediaInitialization,
                              public ZDCorePlayer::IVariantAudio,
                              private Counted {
public:
    // The segments of `core`: the engine's own, or its audio rendition's.
    SegmentedStream(std::shared_ptr<CoreHandle> handle, Core* core) : m_handle(std::move(handle)), m_core(core) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == ZDCorePlayer::IID_ISegmentedStream) {
            *out = static_cast<ISegmentedStream*>(this);
        } else if (iid == ZDCorePlayer::IID_ISegmentTimeLine) {
            *out = static_cast<ISegmentTimeLine*>(this);
        } else if (iid == ZDCorePlayer::IID_IMediaInitialization) {
            *out = static_cast<IMediaInitialization*>(this);
        } else if (iid == ZDCorePlayer::IID_IVariantAudio && m_core == m_handle->core.get()) {
            *out = static_cast<IVariantAudio*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    uint64_t GetTotalUnits() override { return m_core->TotalUnits(); }
    uint32_t GetSegmentCount() override { return m_core->SegmentCount(); }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    uint64_t GetSegmentUnits(uint32_t index) override { return m_core->SegmentUnits(index); }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT BeginReadSegmentAsByteStream(uint32_t index, IAsyncCallback* callback,
                                         ICancellationToken* token) override
    {
        try {
            return m_core->BeginReadSegment(index, callback, token, this);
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
        if (NoMedia(ours->result) || ours->result == ZDCorePlayer::S_NO_MORE_SEGMENTS) return ours->result;
        if (!ours->stream) return E_UNEXPECTED;
        ours->stream->AddRef();
        *stream = ours->stream.Get();
        return S_OK;
    }

    // ISegmentTimeLine
    BOOL IsDiscontinuity(uint32_t index) override { return m_core->IsDiscontinuity(index) ? TRUE : FALSE; }
    uint64_t GetTargetUnits() override { return m_core->TargetUnits(); }
    BOOL IsGrowing() override { return m_core->IsGrowing() ? TRUE : FALSE; }

    // IMediaInitialization
    int32_t GetInitializationIndex(uint32_t index) override { return m_core->InitSectionOf(index); }
    uint32_t GetInitializationSize(int32_t section) override { return m_core->InitSectionSize(section); }
    HRESULT CopyInitialization(int32_t section, BYTE* buffer, uint32_t size) override
    {
        return m_core->CopyInitSection(section, buffer, size);
    }

    // IVariantAudio
    BOOL IsAudioDeclared() override { return m_core->IsAudioDeclared() ? TRUE : FALSE; }
    BOOL IsAudioWanted() override { return m_core->IsAudioWanted() ? TRUE : FALSE; }
    HRESULT GetRenditionStream(ZDCorePlayer::ISegmentedStream** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        Core* rendition = m_core->Rendition();
        if (rendition == nullptr) return S_FALSE;
        auto* segmented = new (std::nothrow) SegmentedStream(m_handle, rendition);
        if (segmented == nullptr) return E_OUTOFMEMORY;
        *stream = static_cast<ZDCorePlayer::ISegmentedStream*>(segmented);
        return S_OK;
    }
    BOOL IsRenditionChosen() override { return m_core->IsRenditionChosen() ? TRUE : FALSE; }
    HRESULT DescribeAudio(char* buffer, uint32_t size) override
    {
        if (buffer == nullptr || size == 0) return E_POINTER;
        const std::string& text = m_core->AudioDescription();
        const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = 0;
        return text.empty() ? S_FALSE : S_OK;
    }

private:
    ~SegmentedStream() override = default;
    std::shared_ptr<CoreHandle> m_handle;  // keeps every core alive
    Core* m_core;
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
        auto* segmented = new (std::nothrow) SegmentedStream(m_handle, m_handle->core.get());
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

HRESULT EndLiveRecordings()
{
    std::vector<std::shared_ptr<Core>> cores;
    {
        LiveRecordings& recordings = Recordings();
        std::lock_guard<std::mutex> lock(recordings.mutex);
        for (const std::weak_ptr<Core>& weak : recordings.cores) {
            if (std::shared_ptr<Core> core = weak.lock()) cores.push_back(std::move(core));
        }
    }
    bool ended = false;
    for (const std::shared_ptr<Core>& core : cores) ended = core->EndRecording() || ended;
    return ended ? S_OK : S_FALSE;
}

ZDCorePlayer::ICorePlayerService* CorePlayerService()
{
    static Service* service = new Service;  // intentionally never freed
    return service;
}

}  // namespace zdplayer
