/*
 * Provides Windows-style events on top of one mutex and one condition variable shared by all of
 * them. SetEvent and closing a handle change an event's state under the lock and wake every
 * waiter; each waiter then rechecks its own set through Satisfied, which also takes the auto-reset
 * events. The first waiter to get the lock wins such an event, and the others go back to waiting.
 * A wait holds shared pointers to its events, so one closed meanwhile stays alive and ends the
 * wait as abandoned.
 */
#include "platform/Event.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/EventTesting.h"
#include "platform/File.h"
#include "platform/Handles.h"

namespace {

using platform::detail::HandleKind;
using platform::detail::HandleObject;

// One lock and one condition for every event: a wait on several events
// needs to see their states together, and waits are rare enough.
struct EventState {
    std::mutex mutex;
    std::condition_variable changed;
};

EventState& Events()
{
    static EventState state;
    return state;
}

// The fields are guarded by Events().mutex.
class EventObject final : public HandleObject {
public:
    EventObject(bool manualReset, bool signalled)
        : HandleObject(HandleKind::Event), manualReset(manualReset), signalled(signalled)
    {
    }

    int OnClose(bool) override
    {
        EventState& events = Events();
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            closed = true;
        }
        events.changed.notify_all();
        return 0;
    }

    const bool manualReset;
    bool signalled;
    bool closed = false;
    // Waits in progress on this event; a wait-any that lists it twice counts twice.
    DWORD waiters = 0;
};

std::shared_ptr<EventObject> LookUpEvent(HANDLE handle)
{
    return platform::detail::LookUp<EventObject>(handle, HandleKind::Event);
}

// Checks the events under the lock; true with the wait's result when the
// wait is over. A successful wait consumes the auto-reset events it took.
bool Satisfied(const std::shared_ptr<EventObject>* events, DWORD count, bool waitAll, DWORD* result)
{
    // The lowest index that is closed or signalled decides. With event 1 auto-reset and events 1
    // and 2 signalled, the result is WAIT_OBJECT_0 + 1, and event 2 stays signalled for a later
    // wait.
    if (!waitAll) {
        for (DWORD i = 0; i < count; ++i) {
            EventObject& event = *events[i];
            if (event.closed) {
                *result = WAIT_ABANDONED_0 + i;
                return true;
            }
            if (event.signalled) {
                if (!event.manualReset) {
                    event.signalled = false;
                }
                *result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    }
    bool all = true;
    // Nothing is consumed in this pass, so a wait-all still short of one event leaves the others
    // to other threads. It runs on past an unsignalled event because a closed one further along
    // must still end the wait.
    for (DWORD i = 0; i < count; ++i) {
        if (events[i]->closed) {
            *result = WAIT_ABANDONED_0 + i;
            return true;
        }
        all = all && events[i]->signalled;
    }
    if (!all) {
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!events[i]->manualReset) {
            events[i]->signalled = false;
        }
    }
    *result = WAIT_OBJECT_0;
    return true;
}

DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(EINVAL);
        return WAIT_FAILED;
    }
    std::shared_ptr<EventObject> events[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        events[i] = LookUpEvent(handles[i]);
        if (!events[i]) {
            SetLastError(EBADF);
            return WAIT_FAILED;
        }
        for (DWORD j = 0; waitAll && j < i; ++j) {
            if (events[j] == events[i]) {
                SetLastError(EINVAL);  // one event cannot be taken twice at once
                return WAIT_FAILED;
            }
        }
    }

    using Clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    // Fixed once, so wake-ups meant for other events do not lengthen the timeout.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);

    EventState& state = Events();
    std::unique_lock<std::mutex> lock(state.mutex);
    // Built after the lock is taken and destroyed before it is released, so the counts change only
    // under the mutex, on every way out of the loop.
    struct WaiterCount {
        std::shared_ptr<EventObject>* events;
        DWORD count;
        WaiterCount(std::shared_ptr<EventObject>* e, DWORD n) : events(e), count(n)
        {
            for (DWORD i = 0; i < count; ++i) {
                ++events[i]->waiters;
            }
        }
        ~WaiterCount()
        {
            for (DWORD i = 0; i < count; ++i) {
                --events[i]->waiters;
            }
        }
        WaiterCount(const WaiterCount&) = delete;
        WaiterCount& operator=(const WaiterCount&) = delete;
    } waiterCount(events, count);

    for (;;) {
        DWORD result = WAIT_FAILED;
        // Checked before the clock, so a timeout of 0 still polls and takes a ready event, and a
        // wait woken by its deadline looks once more.
        if (Satisfied(events, count, waitAll, &result)) {
            return result;
        }
        if (forever) {
            state.changed.wait(lock);
        } else if (Clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        } else {
            state.changed.wait_until(lock, deadline);
        }
    }
}

}  // namespace

HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    (void)securityAttributes;
    (void)name;
    return platform::detail::RegisterHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event)
{
    std::shared_ptr<EventObject> object = LookUpEvent(event);
    if (!object) {
        SetLastError(EBADF);
        return FALSE;
    }
    EventState& events = Events();
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        // A flag, not a count: two calls before a wait release a single auto-reset waiter.
        object->signalled = true;
    }
    // Waking just one thread could pick a waiter on some other event, and the right one would
    // sleep on.
    events.changed.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    std::shared_ptr<EventObject> object = LookUpEvent(event);
    if (!object) {
        SetLastError(EBADF);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Events().mutex);
    object->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return Wait(1, &handle, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    return Wait(count, handles, waitAll != FALSE, milliseconds);
}

namespace platform {
namespace testing {

DWORD EventWaiterCount(HANDLE event)
{
    std::shared_ptr<EventObject> object = LookUpEvent(event);
    if (!object) {
        return 0;
    }
    // A waiter gives up the mutex only by sleeping or leaving, so a count above 0 read here means
    // it has already reached its sleep.
    std::lock_guard<std::mutex> lock(Events().mutex);
    return object->waiters;
}

}  // namespace testing
}  // namespace platform
