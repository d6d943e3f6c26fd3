// The segment store: a read asked for is answered from the window of slots
// (at once when its segment is there, else once its fetch ends), a body is
// handed out as a segment stream and let go once it is read in full, and
// what the reader has had is counted for the progress reports.
#include <new>
#include <utility>
#include <vector>

#include "hostlib/player/EngineCore.h"
#include "hostlib/player/SegmentStream.h"

namespace zdplayer {
namespace engine {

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

}  // namespace engine
}  // namespace zdplayer
