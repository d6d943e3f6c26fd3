// Test hook of the wait calls: lets a test know that another thread has
// entered a wait before it acts on the event.
#ifndef SUTURA_PLATFORM_EVENT_TESTING_H
#define SUTURA_PLATFORM_EVENT_TESTING_H

#include "platform/WinTypes.h"

namespace platform {
namespace testing {

// How many waits are currently blocked on (or checking) a live event; 0 for
// a handle that is not a live event.
DWORD EventWaiterCount(HANDLE event);

}  // namespace testing
}  // namespace platform

#endif
