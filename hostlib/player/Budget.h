// The bound on the memory that one engine's segment bodies take.
//
// A body asks before it grows (by the bytes its storage grows by) and gives
// the bytes back when it is freed. A request that does not fit waits until
// earlier bodies are freed, unless it is exempt: the engine exempts the body
// of the segment the reader needs next, so that the reader is never kept
// waiting by segments it will read later. The bytes held therefore stay
// within the limit plus the one exempt body.
#ifndef SUTURA_HOSTLIB_PLAYER_BUDGET_H
#define SUTURA_HOSTLIB_PLAYER_BUDGET_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zdplayer {

class ByteBudget {
public:
    // What a waiting request is to do now.
    enum class Verdict {
        Wait,     // wait for the bytes
        Proceed,  // exempt: take them whatever is held
        GiveUp,   // end the request
    };

    explicit ByteBudget(std::size_t limit) : m_limit(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Asks `verdict`, then takes `bytes` when they fit, or the larger of
    // `bytes` and `exemptBytes` when it said Proceed; else waits and asks
    // again whenever bytes are given back or Changed() is called, and at
    // least every kRecheckMs. `verdict` is called without the budget's lock
    // held, so it may take locks of its own. The bytes taken, or 0 when it
    // said GiveUp.
    std::size_t Acquire(std::size_t bytes, std::size_t exemptBytes, const std::function<Verdict()>& verdict);
    void Release(std::size_t bytes);
    // The grounds of the verdicts changed: waiting requests ask again.
    void Changed();

    static constexpr int kRecheckMs = 100;

private:
    const std::size_t m_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::size_t m_held = 0;
    std::uint64_t m_changes = 0;
};

// What the engines' budgets saw, process-wide, for tests: the most bytes one
// budget held at once since the last reset, the bytes all of them hold now,
// and the requests waiting now.
struct BudgetStats {
    std::size_t highWater = 0;
    std::size_t held = 0;
    std::size_t waiting = 0;
};
BudgetStats CurrentBudgetStats();
void ResetBudgetHighWater();

}  // namespace zdplayer

#endif
