// The engine's shared state: one Core for each list of segments being read
// (a media playlist's, or a master playlist's variant and, beside it, its
// audio rendition), shared by the objects handed out and the engine's
// threads. Its work is spread over files by job:
//   EngineLoad.cpp     initialisation: the playlists fetched and checked, the
//                      variant and the audio rendition chosen, the
//                      initialization sections, the list of segments adopted
//   EngineWorkers.cpp  fetch scheduling: the worker threads, the queue and the
//                      window of slots, the memory budget, one segment's fetch
//                      and its key; starting and stopping every thread
//   EngineStore.cpp    the segment store: reads asked for, bodies held, handed
//                      out and let go, the progress they make
//   EngineLive.cpp     live playlists: the reloads, the end of a recording
// Engine.cpp holds the COM objects the host sees over it, SegmentStream.cpp
// the segments' byte streams.
#ifndef SUTURA_HOSTLIB_PLAYER_ENGINE_CORE_H
#define SUTURA_HOSTLIB_PLAYER_ENGINE_CORE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/ZDPlayerSettings.h"
#include "hostlib/player/Body.h"
#include "hostlib/player/Budget.h"
#include "hostlib/player/Decrypt.h"
#include "hostlib/player/EngineOperation.h"
#include "hostlib/player/Fetch.h"
#include "hostlib/player/Playlist.h"
#include "hostlib/player/Settings.h"
#include "hostlib/player/TsSegmenter.h"

namespace zdplayer {
namespace engine {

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
    // Under m_mutex: a live playlist's reload thread, started once.
    void StartReloadingLocked();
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

}  // namespace engine
}  // namespace zdplayer

#endif
