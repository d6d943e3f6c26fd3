// Cancellation sources and their tokens.
#ifndef SUTURA_HOSTLIB_COMMON_CANCELLATION_H
#define SUTURA_HOSTLIB_COMMON_CANCELLATION_H

#include "host/ZDCommon.h"

namespace ZDCommon {
namespace internal {

// Stores a new source (reference count 1) or null; never throws. The token
// is reference counted on its own and outlives the source while held.
HRESULT CreateCancellationTokenSource(ICancellationTokenSource** source) noexcept;

// Cancels every source alive, and every one created from now on starts
// cancelled. For a host that is stopping; it cannot be undone.
HRESULT CancelAll() noexcept;

}  // namespace internal
}  // namespace ZDCommon

#endif
