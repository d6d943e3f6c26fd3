// The table of live kernel handles shared by files and events. A handle is
// an opaque key into the table, never reused within the process, so a
// closed or made-up handle is refused (and cannot reach an object opened
// later) instead of being dereferenced.
#ifndef SUTURA_PLATFORM_HANDLES_H
#define SUTURA_PLATFORM_HANDLES_H

#include <memory>

#include "platform/WinTypes.h"

namespace platform {
namespace detail {

enum class HandleKind { File, Event };

class HandleObject {
public:
    explicit HandleObject(HandleKind kind) : kind_(kind) {}
    virtual ~HandleObject() = default;
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;

    HandleKind Kind() const { return kind_; }

    // Called once by CloseHandle after the handle has left the table.
    // lastReference is false while other threads still use the object (a
    // call in progress). Returns 0 or an errno value.
    virtual int OnClose(bool lastReference)
    {
        (void)lastReference;
        return 0;
    }

private:
    HandleKind kind_;
};

// Enters an object into the table; returns its handle (null when the
// object is null).
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);

// The object of a live handle of the given kind, or null.
std::shared_ptr<HandleObject> LookUpHandle(HANDLE handle, HandleKind kind);

template <class T>
std::shared_ptr<T> LookUp(HANDLE handle, HandleKind kind)
{
    return std::static_pointer_cast<T>(LookUpHandle(handle, kind));
}

// Removes a handle from the table; returns its object, or null when the
// handle was not live.
std::shared_ptr<HandleObject> UnregisterHandle(HANDLE handle);

}  // namespace detail
}  // namespace platform

#endif
