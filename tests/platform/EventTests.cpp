/*
 * Exercises Win32-style events: manual and automatic reset, waits on one or many handles, and what
 * closing an event does to a thread blocked on it. ScopedEvent owns the handles. In the threaded
 * tests AwaitWaiter polls a test hook until a thread is registered as waiting, and only then does
 * the test set or close the event. Without that order the event could change before the wait
 * began, and the wake-up path would go untested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "platform/Event.h"
#include "platform/EventTesting.h"
#include "platform/File.h"
#include "platform/Time.h"

namespace {

// Waits in these tests are bounded only to keep a broken build from hanging.
constexpr DWORD kGuardMilliseconds = 30000;

// Owns one event handle and closes it at most once: Close clears handle_, so the destructor does
// nothing after an explicit Close. Copying is deleted because two owners would close the same
// handle.
class ScopedEvent {
public:
    ScopedEvent(bool manualReset, bool signalled)
        : handle_(CreateEventW(nullptr, manualReset ? TRUE : FALSE, signalled ? TRUE : FALSE, nullptr))
    {
    }
    ~ScopedEvent() { Close(); }
    ScopedEvent(const ScopedEvent&) = delete;
    ScopedEvent& operator=(const ScopedEvent&) = delete;

    HANDLE Get() const { return handle_; }
    // Returns what CloseHandle reports, or FALSE when nothing is held any more. Get() gives null
    // afterwards, so a test that needs the stale value has to save it first.
    BOOL Close()
    {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle != nullptr ? CloseHandle(handle) : FALSE;
    }

private:
    HANDLE handle_;
};

// Blocks until some thread waits on the event.
bool AwaitWaiter(HANDLE event)
{
    // The result is false once the guard time has passed, so callers check it. A count above zero
    // says that some thread waits on this event, not which one.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMilliseconds);
    while (platform::testing::EventWaiterCount(event) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(PlatformEvent, InitialStateAndReset)
{
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        ScopedEvent on(manual, true);
        ScopedEvent off(manual, false);
        ASSERT_NE(on.Get(), nullptr);
        // A timeout of 0 tests the state without blocking, and on an auto-reset event a successful
        // test also takes the signal.
        EXPECT_EQ(WaitForSingleObject(on.Get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(off.Get(), 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(off.Get(), 20), WAIT_TIMEOUT);

        // A manual-reset event stays set until reset; an auto-reset one is
        // taken by one wait, however often it was set.
        EXPECT_TRUE(SetEvent(off.Get()));
        EXPECT_TRUE(SetEvent(off.Get()));
        EXPECT_EQ(WaitForSingleObject(off.Get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(off.Get(), 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // A reset has to withdraw a signal that no wait has taken. The manual event was still set
        // at this point, the auto-reset one already clear.
        EXPECT_TRUE(SetEvent(off.Get()));
        EXPECT_TRUE(ResetEvent(off.Get()));
        EXPECT_EQ(WaitForSingleObject(off.Get(), 0), WAIT_TIMEOUT);
    }
}

TEST(PlatformEvent, WaitAnyTakesTheLowestSignalledIndex)
{
    std::vector<HANDLE> handles;
    // ScopedEvent can be neither copied nor moved, so the growing vector holds pointers.
    std::vector<std::unique_ptr<ScopedEvent>> events;
    for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        // Auto-reset, so each wait uses up the event it reports and the next wait moves on to the
        // following index.
        events.push_back(std::make_unique<ScopedEvent>(false, false));
        handles.push_back(events.back()->Get());
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0), WAIT_TIMEOUT);
    // Set from the highest index down, so that reporting in the order of setting would give 63
    // first instead of 2.
    SetEvent(handles[63]);
    SetEvent(handles[5]);
    SetEvent(handles[2]);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0), WAIT_OBJECT_0 + 5);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0), WAIT_TIMEOUT);

    // The same event twice is fine when any one will do.
    const HANDLE twice[] = {handles[0], handles[0]};
    SetEvent(handles[0]);
    // Both places hold the signalled event, and the lower index is the one reported.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

TEST(PlatformEvent, WaitAllTakesAllOrNothing)
{
    ScopedEvent first(false, true);
    ScopedEvent manual(true, false);
    ScopedEvent last(false, true);
    const HANDLE handles[] = {first.Get(), manual.Get(), last.Get()};
    // Two of the three are set. If the wait took first before finding manual unset, that signal
    // would be lost and the wait for all three below would time out.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 10), WAIT_TIMEOUT);
    SetEvent(manual.Get());
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_OBJECT_0);  // nothing was taken before
    // The successful wait used up both auto-reset events, while the manual one stays set.
    EXPECT_EQ(WaitForSingleObject(first.Get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(last.Get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_OBJECT_0);
}

TEST(PlatformEvent, SetOnAnotherThreadWakesTheWaiter)
{
    for (BOOL waitAll : {FALSE, TRUE}) {
        SCOPED_TRACE(waitAll ? "all" : "any");
        ScopedEvent first(false, false);
        ScopedEvent second(true, false);
        const HANDLE handles[] = {first.Get(), second.Get()};
        DWORD result = WAIT_FAILED;
        // The thread writes result and the test reads it after join, which orders the two accesses
        // without a lock.
        std::thread waiter([&] { result = WaitForMultipleObjects(2, handles, waitAll, INFINITE); });
        // second is in the handle list in both modes, so its waiter count shows that the wait has
        // begun.
        EXPECT_TRUE(AwaitWaiter(second.Get()));
        // When waiting for all, first is set before second, so the wait can end only with the last
        // set. When waiting for any, first stays clear and the result must name index 1.
        if (waitAll) {
            SetEvent(first.Get());
        }
        SetEvent(second.Get());
        waiter.join();
        EXPECT_EQ(result, waitAll ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1);
    }
}

TEST(PlatformEvent, AutoResetReleasesOneWaiterPerSet)
{
    ScopedEvent event(false, false);
    constexpr int kWaiters = 4;
    std::atomic<int> finished{0};
    // Sized before the threads start, because each one writes its own element without a lock and
    // the vector must not grow under them.
    std::vector<DWORD> results(kWaiters, WAIT_FAILED);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // i is captured by value, since the loop changes it while the threads run.
        waiters.emplace_back([&, i] {
            results[i] = WaitForSingleObject(event.Get(), kGuardMilliseconds);
            ++finished;
        });
    }
    // (The waiters give up after the guard time, so the joins always end.)
    for (int i = 1; i < kWaiters; ++i) {
        EXPECT_TRUE(AwaitWaiter(event.Get()));
        SetEvent(event.Get());
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMilliseconds);
        // The next set has to wait until this one has been taken. Two sets in a row on an
        // auto-reset event merge into one signal, and a waiter would then stay blocked.
        while (finished < i && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        EXPECT_EQ(finished, i);
    }
    // One waiter is left, and no set is left over for it.
    EXPECT_TRUE(AwaitWaiter(event.Get()));
    // This poll would itself take a leftover signal, so a timeout proves that there is none.
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(finished, kWaiters - 1);
    // Releases the fourth thread, so that the joins need not wait for the guard time.
    SetEvent(event.Get());
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(results, std::vector<DWORD>(kWaiters, WAIT_OBJECT_0));
}

TEST(PlatformEvent, ClosingAnEventAbandonsItsWaiters)
{
    const struct {
        const char* name;
        DWORD count;
        BOOL waitAll;
        // In the two-handle rows the closed event sits at index 1, hence the + 1, for a wait on
        // all as well.
        DWORD expected;
    } cases[] = {
        {"single", 1, FALSE, WAIT_ABANDONED},
        {"any", 2, FALSE, WAIT_ABANDONED_0 + 1},
        {"all", 2, TRUE, WAIT_ABANDONED_0 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEvent other(true, false);
        ScopedEvent closed(true, false);
        const HANDLE handles[] = {c.count == 1 ? closed.Get() : other.Get(), closed.Get()};
        // Close clears the handle inside ScopedEvent, so a copy is kept for the checks afterwards.
        const HANDLE closedHandle = closed.Get();
        DWORD result = WAIT_FAILED;
        std::thread waiter([&] {
            result = c.count == 1 ? WaitForSingleObject(handles[0], kGuardMilliseconds)
                                  : WaitForMultipleObjects(c.count, handles, c.waitAll, kGuardMilliseconds);
        });
        // The thread must be blocked before the close. A wait that starts on a closed handle gives
        // WAIT_FAILED, as checked below, and not an abandoned result.
        EXPECT_TRUE(AwaitWaiter(closedHandle));
        EXPECT_TRUE(closed.Close());
        waiter.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(WaitForSingleObject(closedHandle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
}

TEST(PlatformEvent, BadArgumentsFail)
{
    ScopedEvent event(true, true);
    ScopedEvent closed(true, true);
    const HANDLE closedHandle = closed.Get();
    closed.Close();
    sutura_test::TempFolder folder;
    // A live handle of another kind, which the event calls must refuse just like a stale one.
    HANDLE file = CreateFileW(folder.Wide("file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // One entry above the limit. The entries are null, but the count is refused first, so the
    // error is EINVAL and not EBADF.
    const HANDLE many[MAXIMUM_WAIT_OBJECTS + 1] = {};
    const HANDLE duplicate[] = {event.Get(), event.Get()};
    int notAHandle = 0;

    const struct {
        const char* name;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
        DWORD error;
    } cases[] = {
        {"none", 0, duplicate, FALSE, EINVAL},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, EINVAL},
        {"null array", 1, nullptr, FALSE, EINVAL},
        {"duplicate when all", 2, duplicate, TRUE, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    for (HANDLE bad :
         {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, closedHandle, file, static_cast<HANDLE>(&notAHandle)}) {
        // The signalled event comes first, so a wait that returned at the first hit would miss the
        // bad handle behind it.
        const HANDLE pair[] = {event.Get(), bad};
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);  // even with event signalled
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
        // With INFINITE, a call that blocked instead of checking the handle would hang here.
        EXPECT_EQ(WaitForSingleObject(bad, INFINITE), WAIT_FAILED);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_FALSE(ResetEvent(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
    EXPECT_TRUE(CloseHandle(file));
}

}  // namespace
