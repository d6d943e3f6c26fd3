/*
 * Keeps live objects in one process-wide table under opaque keys, with a mutex around each access,
 * and a last-error value per thread. A lookup hands out another shared_ptr, so an object survives
 * for a call in progress even after CloseHandle has taken its entry out.
 */
#include "platform/Handles.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/File.h"

namespace platform {
namespace detail {
namespace {

struct HandleTable {
    std::mutex mutex;
    uintptr_t next = 0x10000;  // aligned like an address, far from null and -1
    std::unordered_map<HANDLE, std::shared_ptr<HandleObject>> objects;
};

HandleTable& Table()
{
    static HandleTable table;
    return table;
}

thread_local DWORD tLastError = 0;

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object)
{
    if (!object) {
        return nullptr;
    }
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Keys run 0x10000, 0x10010, 0x10020; drawing and stepping under one lock keeps two threads
    // from getting the same key.
    HANDLE handle = reinterpret_cast<HANDLE>(table.next);
    table.next += 16;
    table.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<HandleObject> LookUpHandle(HANDLE handle, HandleKind kind)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(handle);
    // LookUp casts the result without a check of its own, so a live handle of the other kind must
    // be refused here.
    if (it == table.objects.end() || it->second->Kind() != kind) {
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<HandleObject> UnregisterHandle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
        return nullptr;
    }
    std::shared_ptr<HandleObject> object = std::move(it->second);
    table.objects.erase(it);
    return object;
}

}  // namespace detail
}  // namespace platform

DWORD GetLastError()
{
    return platform::detail::tLastError;
}

void SetLastError(DWORD error)
{
    platform::detail::tLastError = error;
}

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<platform::detail::HandleObject> object = platform::detail::UnregisterHandle(handle);
    if (!object) {
        SetLastError(EBADF);
        return FALSE;
    }
    // The table lock is already released here. The local pointer counts as one reference, so a
    // count of 1 means that no lookup result is still held. The handle is gone even if OnClose
    // fails.
    int error = object->OnClose(object.use_count() == 1);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    return TRUE;
}
