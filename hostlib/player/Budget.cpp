/*
 * Keeps the bytes taken from each budget under its limit by making callers of Acquire wait.
 * Acquire loops: it asks the verdict, tries to take the bytes, then sleeps, while Release and
 * Changed raise m_changes under the mutex and wake the sleepers. It notes m_changes before asking,
 * so a change made while the verdict is being worked out ends the wait at once. The process-wide
 * counters are for statistics, and no decision here reads them.
 */
#include "hostlib/player/Budget.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace zdplayer {
namespace {

std::atomic<std::size_t> g_highWater{0};
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_waiting{0};

void NoteHeld(std::size_t held)
{
    std::size_t seen = g_highWater.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this value is stored or another
    // thread has stored one at least as high.
    while (held > seen && !g_highWater.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
    }
}

// Counts a waiting request for as long as it lives.
struct WaitingMark {
    WaitingMark() { g_waiting.fetch_add(1, std::memory_order_relaxed); }
    ~WaitingMark() { g_waiting.fetch_sub(1, std::memory_order_relaxed); }
    WaitingMark(const WaitingMark&) = delete;
    WaitingMark& operator=(const WaitingMark&) = delete;
};

}  // namespace

std::size_t ByteBudget::Acquire(std::size_t bytes, std::size_t exemptBytes, const std::function<Verdict()>& verdict)
{
    std::optional<WaitingMark> waiting;
    for (;;) {
        std::uint64_t changes = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            changes = m_changes;
        }
        // Asked without our lock: the verdict takes the engine's, and the
        // engine gives bytes back under its own.
        const Verdict now = verdict();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (now == Verdict::GiveUp) return 0;
        std::size_t taken = 0;
        if (now == Verdict::Proceed) {
            taken = exemptBytes > bytes ? exemptBytes : bytes;
        } else if (bytes <= m_limit && m_held <= m_limit - bytes) {
            // Comparing with m_limit - bytes avoids overflow in a sum: with limit 100 and 70 held,
            // 30 fits (70 <= 70) and 31 waits (70 > 69).
            taken = bytes;
        }
        if (taken != 0) {
            m_held += taken;
            g_held.fetch_add(taken, std::memory_order_relaxed);
            NoteHeld(m_held);
            return taken;
        }
        if (!waiting) waiting.emplace();
        m_wake.wait_for(lock, std::chrono::milliseconds(kRecheckMs), [&] { return m_changes != changes; });
    }
}

void ByteBudget::Release(std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clamped, so giving back more than is held cannot wrap the count.
        const std::size_t given = bytes < m_held ? bytes : m_held;
        m_held -= given;
        g_held.fetch_sub(given, std::memory_order_relaxed);
        ++m_changes;
    }
    m_wake.notify_all();
}

void ByteBudget::Changed()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_changes;
    }
    m_wake.notify_all();
}

BudgetStats CurrentBudgetStats()
{
    BudgetStats stats;
    stats.highWater = g_highWater.load(std::memory_order_relaxed);
    stats.held = g_held.load(std::memory_order_relaxed);
    stats.waiting = g_waiting.load(std::memory_order_relaxed);
    return stats;
}

void ResetBudgetHighWater() { g_highWater.store(0, std::memory_order_relaxed); }

}  // namespace zdplayer
