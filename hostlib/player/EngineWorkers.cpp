// Fetch scheduling: the worker threads, the queue of segments to fetch and
// the window of those held (at most `jobs`), the hand-off of a transfer's
// memory with the shared budget (the segment the reader needs next goes
// ahead, others wait or make way), one segment's fetch with its key and its
// checks, and the starting and stopping of every thread of an engine.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostlib/player/Decrypt.h"
#include "hostlib/player/EngineCore.h"
#include "hostlib/player/MediaKinds.h"
#include "hostlib/player/TsPackets.h"
#include "hostlib/player/Url.h"

namespace zdplayer {
namespace engine {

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
    StartReloadingLocked();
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

}  // namespace engine
}  // namespace zdplayer
