// Live playlists (no EXT-X-ENDLIST): reloaded on a thread of their own until
// they end, their new segments joining the list (and the reads waiting for
// them), the segments they dropped noted, and the recording ended by the
// playlist, its set length, failed reloads or the host; with it the audio
// rendition's, after one more reload.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostlib/player/Engine.h"
#include "hostlib/player/EngineCore.h"
#include "hostlib/player/LivePlaylist.h"
#include "hostlib/player/Url.h"

namespace zdplayer {
namespace engine {
namespace {

// The cores recording a live playlist, for ZDPlayer_EndLiveRecordings.
struct LiveRecordings {
    // Guards `cores`. StartReloadingLocked takes it while a core's m_mutex is held, so no code may
    // lock an m_mutex while holding this one, or the two could deadlock.
    std::mutex mutex;
    // Weak, so that being listed here does not keep a core alive.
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

}  // namespace

void Core::StartReloadingLocked()
{
    // Does nothing for a list that has ended, a thread already started or a core being stopped, so
    // a repeated call is harmless.
    if (m_listEnded || m_reloadThread.joinable() || m_stopping) return;
    std::shared_ptr<Core> self = shared_from_this();
    try {
        // The lambda's shared_ptr makes the core outlive its thread. The thread therefore ends
        // when the list ends or the core is stopped, not because the host's references are gone.
        m_reloadThread = std::thread([self]() { self->ReloadLoop(); });
        LiveRecordings& recordings = Recordings();
        std::lock_guard<std::mutex> lock(recordings.mutex);
        // Entries of cores that are gone are swept out at each registration, which keeps the list
        // from growing with every recording.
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

bool Core::LeftPlaylist(const Segment& segment)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With m_windowStart at 105, the segment of sequence 104 has left the playlist and 105 is
    // still in it.
    return m_wasLive && segment.sequence < m_windowStart;
}

void Core::EndListLocked(uint32_t limit, std::vector<Delivery>& deliveries)
{
    // On a list that has already ended nothing is cut; the call just wakes the reload thread and
    // settles the reads still waiting.
    if (!m_listEnded) {
        m_listEnded = true;
        // The lists read by index are cut together, or an index would mean different segments in
        // them. Durations of 6000, 6000 and 4000 with a limit of 2 leave two segments and a total
        // of 12000.
        if (limit < SegmentCountLocked()) {
            m_playlist.segments.resize(limit);
            m_durations.resize(limit);
            m_unlisted.resize(limit);
            m_totalUnits = 0;
            for (const uint64_t units : m_durations) m_totalUnits += units;
            for (auto it = m_window.begin(); it != m_window.end();) {
                // A slot that is handed out or has waiters stays, even past the new end, because a
                // stream or a callback still depends on it.
                if (it->first >= limit && !it->second.handedOut && it->second.waiters.empty()) {
                    it->second.discarded = true;
                    it = m_window.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    // The reload thread then sees m_listEnded and returns instead of sleeping out its delay.
    m_reloadWake.notify_all();
    WakeWaitingBeyondLocked(deliveries);
}

void Core::WakeWaitingBeyondLocked(std::vector<Delivery>& deliveries)
{
    std::vector<std::pair<uint32_t, Waiter>> waiting;
    // Emptied by the swap first, because the loop below puts reads that must go on waiting back
    // into m_waitingBeyond, which would upset a walk over that same vector.
    waiting.swap(m_waitingBeyond);
    for (auto& entry : waiting) {
        // When the list grows from 10 segments to 12, a waiting read of segment 11 is served here;
        // one of segment 12 waits on, or gets S_NO_MORE_SEGMENTS if the list has ended.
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
    // Done before m_mutex is taken, so this function does not hold both cores' mutexes at once.
    // The result speaks of this core's recording alone.
    if (m_rendition) m_rendition->EndRecording();
    std::vector<Delivery> deliveries;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The cut is made at m_next: with 12 segments listed and m_next at 9, segments 0 to 8 stay
        // and 9 to 11 go. A second call finds the list ended and returns false.
        if (!m_listEnded && !m_stopping) {
            ended = true;
            Trace(m_logger.Get(), "the live recording ends with segment " + std::to_string(m_next));
            // What is being fetched is kept; nothing after it is waited for.
            EndListLocked(m_next, deliveries);
        }
    }
    // Outside the lock, because the callbacks run in here and may call back into the core, whose
    // mutex one thread cannot lock twice.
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
    // Atomic, as it is set without m_mutex. It is read after a reload returns, so a reload already
    // under way at this moment counts as the last one.
    m_endAfterReload = true;
    m_reloadWake.notify_all();
}

void Core::ReloadUntilTheEnd()
{
    Fetcher fetcher;
    int failures = 0;
    // In milliseconds. The first wait is a whole target duration, as initialisation has just
    // loaded the playlist; the floor of 500 keeps a very small or zero target from causing reloads
    // without a pause.
    int delayMs = static_cast<int>(std::max<uint64_t>(m_targetUnits, 500));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            // The end of the wait is fixed beforehand, so waking up every 100 ms, or on a
            // notification, does not start the delay anew.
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
                    // The walk over m_waitingBeyond is finished before the lock goes, since other
                    // threads may change the vector while the callbacks run. The loop's conditions
                    // are then tested again under the lock.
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
        // The core is shutting down, which is no failed reload: nothing is counted or logged, and
        // Shutdown itself ends the pending reads.
        if (hr == E_ABORT) return;
        // Tested before the result is looked at: the rendition's list ends here even when this
        // last reload failed, so that its waiting reads are settled.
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
            // A target of 6000 ms gives a wait of 6000 after new segments and 3000 after none.
            delayMs = static_cast<int>(changed ? target : target / 2);
            continue;
        }
        ++failures;
        std::vector<Delivery> deliveries;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The limit is the present count, so what is already listed can still be read. The
            // loop's next pass finds m_listEnded set and returns without waiting.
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
        // From 6000 ms the waits after failures are 12000 and 24000; from 10000 they are 20000 and
        // then 30000, where doubling would give 40000.
        delayMs = std::min(kMaxReloadBackoffMs, delayMs * 2);
    }
}

// Fetches and checks the playlist, merges it, fetches new initialization sections, then lists the
// new segments. The transfers run without m_mutex, so reads and workers go on meanwhile. No
// segment is listed before the last step, so a failure on the way leaves the list of segments as
// it was.
HRESULT Core::Reload(Fetcher& fetcher, bool& changed, std::string& error)
{
    changed = false;
    const std::function<bool()> abort = [this]() { return m_shutdown.load(); };
    MediaPlaylist fresh;
    std::string from;
    // With no master given, a master playlist at this location is refused; the last argument keeps
    // bent lines from being noted again at each reload.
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
        // A copy, written back together with the new segments. If a section cannot be fetched,
        // m_nextSequence has not moved and the next reload looks for the same segments again.
        next = m_nextSequence;
    }
    LiveMerge merge;
    if (!MergeReload(merged, unlisted, next, fresh, merge, error)) {
        error = LocationForLog(from) + ": " + error;
        return ZDPLAYER_E_PLAYLIST;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // FetchInitSections takes indices into m_playlist.maps, so the new maps have to be in
        // place before it is called.
        m_playlist.keys = merged.keys;
        m_playlist.maps = merged.maps;
    }
    hr = FetchInitSections(fetcher, merge.newMaps, abort, error);
    if (FAILED(hr)) return hr;
    if (merge.unlistedCount > 0) {
        // An estimate from the target duration, as the dropped segments' own lengths are not
        // known: 3 segments at 6 s give "about 18.0 s missing", and with unlistedFrom at 100 the
        // warning names 100 to 102.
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
        // Looked at again, as the recording may have been ended while the sections were fetched;
        // adding segments now would contradict reads already told that there are no more.
        if (m_listEnded) return S_OK;
        m_windowStart = merge.windowStart;
        m_nextSequence = next;
        bool limited = false;
        for (std::size_t i = 0; i < merged.segments.size(); ++i) {
            m_playlist.segments.push_back(std::move(merged.segments[i]));
            m_unlisted.push_back(unlisted[i]);
            AppendSegmentLocked(m_playlist.segments.back().durationMs);
            changed = true;
            // Tested after the segment is added, so the one that crosses the limit is kept: with a
            // limit of 60000 ms and segments of 8000, the recording ends after the eighth, at
            // 64000. A setting of 0 means no limit.
            if (m_settings.liveDurationMs > 0 && m_listedMs >= m_settings.liveDurationMs) {
                limited = true;
                break;
            }
        }
        if (changed) {
            ScheduleLocked();
            // Reads that waited for the new segments are served before the list may be ended
            // below.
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

}  // namespace engine

HRESULT EndLiveRecordings()
{
    // Strong references are collected first and the registry's mutex let go, because EndRecording
    // locks each core's m_mutex, the reverse of the order in StartReloadingLocked. They also keep
    // the cores alive during the calls.
    std::vector<std::shared_ptr<engine::Core>> cores;
    {
        engine::LiveRecordings& recordings = engine::Recordings();
        std::lock_guard<std::mutex> lock(recordings.mutex);
        for (const std::weak_ptr<engine::Core>& weak : recordings.cores) {
            if (std::shared_ptr<engine::Core> core = weak.lock()) cores.push_back(std::move(core));
        }
    }
    bool ended = false;
    // EndRecording stands first in the `||`, or short-circuiting would skip the remaining cores
    // once one had ended. A rendition's core may be listed here as well as reached through its
    // variant; its second call changes nothing.
    for (const std::shared_ptr<engine::Core>& core : cores) ended = core->EndRecording() || ended;
    // S_FALSE when no recording was still running.
    return ended ? S_OK : S_FALSE;
}

}  // namespace zdplayer
