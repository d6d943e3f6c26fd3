/*
 * Implements the Windows-style file calls over POSIX descriptors. Opening a file wraps its
 * descriptor in a reference-counted object entered in the shared handle table; later calls look
 * the object up, check its access rights, loop over the system call and report failure as an errno
 * value through the last-error slot. Reads, writes and flushes first ask process-wide test hooks
 * how much they may transfer, and give back what they did not use. The exclusive lock file at the
 * end stands apart from the handle table and owns its descriptor directly.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/FileTesting.h"
#include "platform/Handles.h"
#include "platform/Utf8.h"

namespace {

using platform::detail::HandleKind;
using platform::detail::HandleObject;

// Largest amount handed to one read() or write() call.
constexpr size_t kMaxTransfer = size_t{1} << 30;
// After this many bytes written the kernel is asked to start writing them
// out, so that a later FlushFileBuffers finds little left to wait for.
constexpr uint64_t kWriteBehindBytes = uint64_t{8} << 20;

// Owns one descriptor on behalf of the handle table. Calls in progress hold a shared_ptr to it, so
// the descriptor cannot be closed and its number reused under a running read or write.
class FileObject final : public HandleObject {
public:
    FileObject(int descriptor, bool canRead, bool canWrite)
        : HandleObject(HandleKind::File), descriptor_(descriptor), canRead_(canRead), canWrite_(canWrite)
    {
    }
    ~FileObject() override
    {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

    // An explicit close can report the error of close(), which the destructor cannot. If another
    // call still holds the object, this returns 0 and the destructor closes the descriptor once
    // that call has finished.
    int OnClose(bool lastReference) override
    {
        // With a call still running on another thread the descriptor stays
        // open until that call lets go of the object.
        if (!lastReference || descriptor_ < 0) {
            return 0;
        }
        int descriptor = descriptor_;
        // Cleared before closing so that the destructor does not close the same number again; by
        // then it could belong to another file.
        descriptor_ = -1;
        // EINTR counts as closed and is not retried: Linux has already released the descriptor at
        // that point.
        if (::close(descriptor) != 0 && errno != EINTR) {
            return errno;
        }
        return 0;
    }

    int Descriptor() const { return descriptor_; }
    bool CanRead() const { return canRead_; }
    bool CanWrite() const { return canWrite_; }

    // Counts written bytes; every kWriteBehindBytes starts the write-out of
    // the file's dirty pages without waiting for it.
    void WroteBytes(size_t count)
    {
        // fetch_add returns the old total, so count is added again to get the new one. With 6 MiB
        // pending, a 3 MiB write makes 9 MiB, which reaches the 8 MiB limit and starts the
        // write-out; a 1 MiB write would return here.
        if (pendingBytes_.fetch_add(count) + count < kWriteBehindBytes) {
            return;
        }
        pendingBytes_ = 0;
#if defined(__linux__)
        ::sync_file_range(descriptor_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }

private:
    std::atomic<uint64_t> pendingBytes_{0};
    int descriptor_;
    bool canRead_;
    bool canWrite_;
};

// Lets a BOOL call set the error and return FALSE in one statement. Successful BOOL calls leave
// the last error as it was, so it is meaningful only after a FALSE.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Null for a closed handle, a made-up one, or one of another kind such as an event; callers turn
// that into EBADF. The kind is checked before the cast, and the returned reference keeps the
// descriptor open for the whole call.
std::shared_ptr<FileObject> LookUpFile(HANDLE handle)
{
    return platform::detail::LookUp<FileObject>(handle, HandleKind::File);
}

// ---- test hooks -----------------------------------------------------------

// Each hook has a flag that is set only while it is armed (or observed),
// read without the lock first: outside the tests that arm them, reads and
// writes never take the hooks' lock.
struct Fault {
    std::atomic<bool> mayFail{false};  // set while `armed`
    bool armed = false;
    ULONGLONG remaining = 0;
    DWORD error = 0;
    // Raised each time the fault is armed or reset, so that a call which reserved under an older
    // setting cannot refund into a newer one.
    unsigned generation = 0;
    ULONGLONG failuresLeft = ~ULONGLONG{0};  // calls that fail before the fault disarms
};

// The mutex guards the observer and the plain fields of the three faults. The atomics are written
// under it too, but read without it as a quick test.
struct Hooks {
    std::mutex mutex;
    std::atomic<bool> observed{false};  // set while `observer` is
    std::shared_ptr<const platform::testing::WriteObserver> observer;
    Fault writeFault;
    Fault readFault;
    Fault flushFault;  // counts calls, not bytes
};

Hooks& FileHooks()
{
    static Hooks hooks;
    return hooks;
}

// What a fault lets one call transfer.
struct Allowance {
    DWORD bytes;
    bool fails;
    DWORD error;
    unsigned generation;
    bool armed;
};

// Takes up to the requested amount from the fault's budget. With 10 bytes remaining, a request for
// 16 is allowed 10 and marked as failing, and the budget drops to 0; the next request for 16 is
// allowed 0 and fails as well. A request for 0 bytes is never short, so it does not fail. The
// pointer to member selects the read, write or flush fault.
Allowance Reserve(Fault Hooks::*which, DWORD requested)
{
    Hooks& hooks = FileHooks();
    Fault& fault = hooks.*which;
    if (!fault.mayFail.load(std::memory_order_acquire)) {
        return Allowance{requested, false, 0, 0, false};
    }
    std::lock_guard<std::mutex> lock(hooks.mutex);
    // Looked at again under the lock, because another thread may have disarmed the fault since the
    // quick test.
    if (!fault.armed) {
        return Allowance{requested, false, 0, fault.generation, false};
    }
    DWORD allowed = static_cast<DWORD>(std::min<ULONGLONG>(requested, fault.remaining));
    fault.remaining -= allowed;
    const bool fails = allowed < requested;
    // With the default count of all ones this does not reach zero in practice, so the fault lasts
    // until it is reset. With a count of 1 the first failing call disarms it, and the next call
    // goes through.
    if (fails && --fault.failuresLeft == 0) {
        fault.armed = false;
        fault.mayFail.store(false, std::memory_order_release);
    }
    return Allowance{allowed, fails, fault.error, fault.generation, true};
}

// Gives back what a call reserved and did not transfer.
void Refund(Fault Hooks::*which, const Allowance& allowance, DWORD unused)
{
    if (!allowance.armed || unused == 0) {
        return;
    }
    Hooks& hooks = FileHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    Fault& fault = hooks.*which;
    if (fault.armed && fault.generation == allowance.generation) {
        fault.remaining += unused;
    }
}

// Serves for both setting and resetting a fault. Each call replaces the whole state, so arming
// twice does not add up the budgets.
void Arm(Fault Hooks::*which, bool armed, ULONGLONG bytes, DWORD error, ULONGLONG failures = ~ULONGLONG{0})
{
    Hooks& hooks = FileHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    Fault& fault = hooks.*which;
    fault.armed = armed;
    fault.mayFail.store(armed, std::memory_order_release);
    fault.remaining = bytes;
    fault.error = error;
    fault.failuresLeft = failures;
    ++fault.generation;
}

void NotifyWrite(HANDLE file, DWORD bytes)
{
    Hooks& hooks = FileHooks();
    if (!hooks.observed.load(std::memory_order_acquire)) {
        return;
    }
    // Copied under the lock and called outside it, so the observer may itself write files or
    // change the hooks without a deadlock. The copy also keeps the function alive if another
    // thread removes it meanwhile; such a call can therefore still be running after the removal
    // returns.
    std::shared_ptr<const platform::testing::WriteObserver> observer;
    {
        std::lock_guard<std::mutex> lock(hooks.mutex);
        observer = hooks.observer;
    }
    if (observer) {
        (*observer)(file, bytes);
    }
}

// ---- opening --------------------------------------------------------------

int OpenRetrying(const char* path, int flags)
{
    for (;;) {
        int descriptor = ::open(path, flags, 0666);
        if (descriptor >= 0 || errno != EINTR) {
            return descriptor;
        }
    }
}

// Shared by the wide and the narrow call. On success the last error is also set: EEXIST when
// CREATE_ALWAYS or OPEN_ALWAYS found an existing file, otherwise 0, so callers can tell a new file
// from an old one.
HANDLE OpenFile(const std::string& path, DWORD access, DWORD disposition)
{
    const bool canRead = (access & GENERIC_READ) != 0;
    const bool canWrite = (access & GENERIC_WRITE) != 0;
    // Only the two generic rights are understood, and at least one is needed; any other access bit
    // is refused rather than ignored.
    if ((access & ~(GENERIC_READ | GENERIC_WRITE)) != 0 || (!canRead && !canWrite)) {
        SetLastError(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    const int base = O_CLOEXEC | (canRead && canWrite ? O_RDWR : canWrite ? O_WRONLY : O_RDONLY);
    const char* name = path.c_str();
    int descriptor = -1;
    bool existed = false;
    switch (disposition) {
    case CREATE_NEW:
        descriptor = OpenRetrying(name, base | O_CREAT | O_EXCL);
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
        // Create exclusively first so that an existing file can be told
        // apart; the file may come and go in between, hence the retries.
        const int existing = base | (disposition == CREATE_ALWAYS ? O_TRUNC : 0);
        // For an existing file the exclusive open gives EEXIST and the plain one succeeds. ENOENT
        // from the plain open means the name vanished in between, so the next round tries to
        // create it again. Any other error ends the loop.
        for (int attempt = 0; attempt < 4 && descriptor < 0; ++attempt) {
            descriptor = OpenRetrying(name, base | O_CREAT | O_EXCL);
            if (descriptor >= 0 || errno != EEXIST) {
                break;
            }
            descriptor = OpenRetrying(name, existing);
            if (descriptor >= 0) {
                existed = true;
            } else if (errno != ENOENT) {
                break;
            }
        }
        if (descriptor < 0 && errno == ENOENT) {
            // A dangling link gives EEXIST to the exclusive open and ENOENT to the plain one in
            // every round. O_CREAT without O_EXCL follows the link and creates its target, which
            // counts as a new file.
            descriptor = OpenRetrying(name, existing | O_CREAT);  // e.g. a dangling link
        }
        break;
    }
    case OPEN_EXISTING:
        descriptor = OpenRetrying(name, base);
        break;
    case TRUNCATE_EXISTING:
        if (!canWrite) {
            SetLastError(EINVAL);
            return INVALID_HANDLE_VALUE;
        }
        descriptor = OpenRetrying(name, base | O_TRUNC);
        break;
    default:
        SetLastError(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    if (descriptor < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat status;
    int statError = ::fstat(descriptor, &status) != 0 ? errno : 0;
    // A directory can be opened read-only without an error, so it has to be refused here. The
    // status is examined only if fstat filled it in.
    if (statError != 0 || S_ISDIR(status.st_mode)) {
        // Picked before close(), which may overwrite errno.
        int error = statError != 0 ? statError : EISDIR;
        ::close(descriptor);
        SetLastError(static_cast<DWORD>(error));
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<FileObject>(descriptor, canRead, canWrite);
    HANDLE handle = platform::detail::RegisterHandle(std::move(object));
    // Set last, after the handle is registered, so that no earlier step can leave another value
    // behind.
    SetLastError(existed ? EEXIST : 0);
    return handle;
}

// The absolute position a seek leads to, without moving.
int SeekTarget(const FileObject& file, LONGLONG distance, DWORD method, LONGLONG* target)
{
    LONGLONG origin = 0;
    switch (method) {
    case FILE_BEGIN:
        break;
    case FILE_CURRENT: {
        off_t current = ::lseek(file.Descriptor(), 0, SEEK_CUR);
        if (current < 0) {
            return errno;
        }
        origin = current;
        break;
    }
    case FILE_END: {
        struct stat status;
        if (::fstat(file.Descriptor(), &status) != 0) {
            return errno;
        }
        origin = status.st_size;
        break;
    }
    default:
        return EINVAL;
    }
    // Catches both overflow and a position before the start. In a file of 100 bytes, FILE_END with
    // a distance of -150 gives -50 and EINVAL. A target beyond the end is allowed.
    if (__builtin_add_overflow(origin, distance, target) || *target < 0) {
        return EINVAL;
    }
    return 0;
}

int SeekTo(const FileObject& file, LONGLONG position)
{
    static_assert(sizeof(off_t) == sizeof(LONGLONG), "64-bit file offsets are needed");
    if (::lseek(file.Descriptor(), static_cast<off_t>(position), SEEK_SET) < 0) {
        return errno;
    }
    return 0;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, void* securityAttributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile)
{
    (void)shareMode;
    (void)securityAttributes;
    (void)flagsAndAttributes;
    (void)templateFile;
    std::string path;
    // The null test must come first, as wcslen would read through the pointer. A name that cannot
    // be converted strictly is refused instead of being opened under an altered name.
    if (name == nullptr || !platform::detail::WideToUtf8Strict(name, std::wcslen(name), path)) {
        SetLastError(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    return OpenFile(path, access, disposition);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, void* securityAttributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile)
{
    (void)shareMode;
    (void)securityAttributes;
    (void)flagsAndAttributes;
    (void)templateFile;
    if (name == nullptr) {
        SetLastError(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    return OpenFile(name, access, disposition);
}

// Loops until the request is filled, the file ends or an error occurs. Reaching the end is a
// success with a smaller count, so 0 bytes read and TRUE means end of file. After a failure *read
// still tells how many bytes arrived.
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped)
{
    if (read != nullptr) {
        *read = 0;
    }
    std::shared_ptr<FileObject> object = LookUpFile(file);
    if (!object) {
        return Fail(EBADF);
    }
    if (overlapped != nullptr || (buffer == nullptr && toRead != 0)) {
        return Fail(EINVAL);
    }
    if (!object->CanRead()) {
        return Fail(EACCES);
    }
    const Allowance allowance = Reserve(&Hooks::readFault, toRead);
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    int error = 0;
    while (done < allowance.bytes) {
        // A request of 4 GiB less one byte, the largest a DWORD holds, takes at least four calls:
        // three of 1 GiB and one of 1 GiB less a byte.
        size_t chunk = std::min<size_t>(allowance.bytes - done, kMaxTransfer);
        ssize_t count = ::read(object->Descriptor(), bytes + done, chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (count == 0) {
            break;  // end of file
        }
        done += static_cast<size_t>(count);
    }
    Refund(&Hooks::readFault, allowance, static_cast<DWORD>(allowance.bytes - done));
    if (read != nullptr) {
        *read = static_cast<DWORD>(done);
    }
    if (error != 0) {
        return Fail(static_cast<DWORD>(error));
    }
    // The injected error shows only if the read got as far as the limit. When the file ended
    // earlier, done is smaller and the call succeeds.
    if (allowance.fails && done == allowance.bytes) {
        return Fail(allowance.error);
    }
    return TRUE;
}

// Unlike a bare write(), a short transfer is continued, so TRUE means that everything was written.
// On failure *written gives the part that reached the file, and the position has moved past it.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped)
{
    NotifyWrite(file, toWrite);
    if (written != nullptr) {
        *written = 0;
    }
    std::shared_ptr<FileObject> object = LookUpFile(file);
    if (!object) {
        return Fail(EBADF);
    }
    if (overlapped != nullptr || (buffer == nullptr && toWrite != 0)) {
        return Fail(EINVAL);
    }
    if (!object->CanWrite()) {
        return Fail(EACCES);
    }
    const Allowance allowance = Reserve(&Hooks::writeFault, toWrite);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    int error = 0;
    while (done < allowance.bytes) {
        size_t chunk = std::min<size_t>(allowance.bytes - done, kMaxTransfer);
        ssize_t count = ::write(object->Descriptor(), bytes + done, chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (count == 0) {
            error = EIO;  // no progress: do not spin
            break;
        }
        done += static_cast<size_t>(count);
    }
    Refund(&Hooks::writeFault, allowance, static_cast<DWORD>(allowance.bytes - done));
    if (written != nullptr) {
        *written = static_cast<DWORD>(done);
    }
    // Called even when the write failed part way, since the bytes that did get through are also
    // waiting to be written out.
    object->WroteBytes(done);
    if (error != 0) {
        return Fail(static_cast<DWORD>(error));
    }
    // No comparison with done is needed here as in ReadFile: without an error the loop ends only
    // when all allowed bytes are written.
    if (allowance.fails) {
        return Fail(allowance.error);
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method)
{
    std::shared_ptr<FileObject> object = LookUpFile(file);
    if (!object) {
        return Fail(EBADF);
    }
    LONGLONG target = 0;
    int error = SeekTarget(*object, distance.QuadPart, method, &target);
    if (error == 0) {
        error = SeekTo(*object, target);
    }
    if (error != 0) {
        return Fail(static_cast<DWORD>(error));
    }
    if (newPosition != nullptr) {
        newPosition->QuadPart = target;
    }
    return TRUE;
}

// The older form, with the distance and the result split into 32-bit halves. A null distanceHigh
// limits the result to positions that fit the return value.
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD method)
{
    std::shared_ptr<FileObject> object = LookUpFile(file);
    if (!object) {
        SetLastError(EBADF);
        return INVALID_SET_FILE_POINTER;
    }
    LONGLONG distance = distanceLow;  // without a high part the low part is signed
    if (distanceHigh != nullptr) {
        // The low half is taken as unsigned when a high half is given. A low part of -1 with high
        // 0 means 4294967295 forward, while without a high part it means one byte back. High -1
        // with low -1 is again one byte back. The combined bits are copied, not converted, to keep
        // the sign.
        uint64_t bits =
            (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) | static_cast<uint32_t>(distanceLow);
        std::memcpy(&distance, &bits, sizeof(distance));
    }
    LONGLONG target = 0;
    int error = SeekTarget(*object, distance, method, &target);
    // Tested before the seek, so a refused position leaves the file where it was.
    if (error == 0 && distanceHigh == nullptr && target > LONGLONG{0xFFFFFFFF}) {
        error = EINVAL;  // the position could not be reported
    }
    if (error == 0) {
        error = SeekTo(*object, target);
    }
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr) {
        *distanceHigh = static_cast<LONG>(target >> 32);
    }
    // A low part of 0xFFFFFFFF is a valid position; the cleared error tells.
    SetLastError(0);
    // A target of 0x100000005 is returned as 5, with 1 stored in *distanceHigh.
    return static_cast<DWORD>(static_cast<uint64_t>(target) & 0xFFFFFFFFu);
}

BOOL SetFileValidData(HANDLE file, LONGLONG validDataLength)
{
    std::shared_ptr<FileObject> object = LookUpFile(file);
    if (!object) {
        return Fail(EBADF);
    }
    if (!object->CanWrite()) {
        return Fail(EACCES);
    }
    if (validDataLength < 0) {
        return Fail(EINVAL);
    }
    // Files here have no separate valid-data length: unwritten ranges read
    // as zeros already.
    return TRUE;
}

// Cuts or extends the file to its current position, so callers seek first. The position itself
// does not change.
BOOL SetEndOfFile(HANDLE file)
{
    std::shared_ptr<FileObject> object = LookUpFile(file);
    if (!object) {
        return Fail(EBADF);
    }
    if (!object->CanWrite()) {
        return Fail(EACCES);
    }
    off_t position = ::lseek(object->Descriptor(), 0, SEEK_CUR);
    if (position < 0) {
        return Fail(static_cast<DWORD>(errno));
    }
    for (;;) {
        if (::ftruncate(object->Descriptor(), position) == 0) {
            return TRUE;
        }
        if (errno != EINTR) {
            return Fail(static_cast<DWORD>(errno));
        }
    }
}

BOOL FlushFileBuffers(HANDLE file)
{
    std::shared_ptr<FileObject> object = LookUpFile(file);
    if (!object) {
        return Fail(EBADF);
    }
    if (!object->CanWrite()) {
        return Fail(EACCES);
    }
    // A flush reserves one unit, so the budget counts calls. With a budget of 2, two flushes pass
    // and the third is allowed 0 of 1 and fails before anything is synced.
    const Allowance allowance = Reserve(&Hooks::flushFault, 1);
    if (allowance.fails) {
        return Fail(allowance.error);
    }
    for (;;) {
        // fdatasync waits for the data and the metadata needed to read it back, such as a new
        // size, but may leave out timestamps.
        if (::fdatasync(object->Descriptor()) == 0) {
            return TRUE;
        }
        if (errno == EINVAL || errno == EROFS) {
            return TRUE;  // a device or pipe that has nothing to flush
        }
        if (errno != EINTR) {
            return Fail(static_cast<DWORD>(errno));
        }
    }
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info)
{
    std::shared_ptr<FileObject> object = LookUpFile(file);
    if (!object) {
        return Fail(EBADF);
    }
    if (info == nullptr) {
        return Fail(EINVAL);
    }
    struct stat status;
    if (::fstat(object->Descriptor(), &status) != 0) {
        return Fail(static_cast<DWORD>(errno));
    }
    // Split into halves as the structure requires: 5 GiB is 0x140000000, giving 1 for the high
    // part and 0x40000000 for the low part.
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    info->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    info->nNumberOfLinks = static_cast<DWORD>(status.st_nlink);
    return TRUE;
}

// Removes the name only. Handles already open on the file keep working, and its space is freed
// after the last one is closed.
BOOL DeleteFileA(LPCSTR name)
{
    if (name == nullptr) {
        return Fail(EINVAL);
    }
    if (::unlink(name) != 0) {
        return Fail(static_cast<DWORD>(errno));
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR name)
{
    std::string path;
    if (name == nullptr || !platform::detail::WideToUtf8Strict(name, std::wcslen(name), path)) {
        return Fail(EINVAL);
    }
    return DeleteFileA(path.c_str());
}

namespace platform {
namespace testing {

void SetWriteObserver(WriteObserver observer)
{
    std::shared_ptr<const WriteObserver> shared;
    if (observer) {
        shared = std::make_shared<const WriteObserver>(std::move(observer));
    }
    Hooks& hooks = FileHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    // Must come before the move below, which leaves shared null.
    hooks.observed.store(shared != nullptr, std::memory_order_release);
    hooks.observer = std::move(shared);
}

void FailWritesAfter(ULONGLONG bytes, DWORD error)
{
    Arm(&Hooks::writeFault, true, bytes, error);
}

void ResetWriteFault()
{
    Arm(&Hooks::writeFault, false, 0, 0);
}

void FailReadsAfter(ULONGLONG bytes, DWORD error)
{
    Arm(&Hooks::readFault, true, bytes, error);
}

void ResetReadFault()
{
    Arm(&Hooks::readFault, false, 0, 0);
}

void FailFlushesAfter(ULONGLONG count, DWORD error)
{
    Arm(&Hooks::flushFault, true, count, error);
}

void FailNextFlush(DWORD error)
{
    // A budget of 0 makes the very next flush fail, and the failure count of 1 disarms the fault
    // in that same call.
    Arm(&Hooks::flushFault, true, 0, error, 1);
}

void ResetFlushFault()
{
    Arm(&Hooks::flushFault, false, 0, 0);
}

// Resets the hooks one after another, each under its own lock, so another thread may see some of
// them already off and others still on.
void ResetFileHooks()
{
    SetWriteObserver(WriteObserver());
    ResetWriteFault();
    ResetReadFault();
    ResetFlushFault();
}

}  // namespace testing
}  // namespace platform

namespace platform {

// Lets go of any file held before, even if the new open then fails. The lock belongs to this
// particular open of the file, so a second object in the same process is refused just like another
// process. O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it
// the lock.
int ExclusiveFile::Open(const std::string& path)
{
    Close();
    const int descriptor = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC);
    if (descriptor < 0) return errno;
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) break;
        // Saved because the close() below may change errno before it is compared.
        const int error = errno;
        if (error == EINTR) continue;
        ::close(descriptor);
        return error == EWOULDBLOCK ? kLockedElsewhere : error;
    }
    // Stored only once the lock is held, so a non-negative descriptor means both open and locked.
    m_descriptor = descriptor;
    return 0;
}

// Compares device and inode, which identify a file whatever its name. The open descriptor keeps
// the inode from being reused, so a match cannot come from a newer file. The file can be replaced
// between the open and the lock in Open, and this detects it afterwards. False as well when
// nothing is held or either lookup fails.
bool ExclusiveFile::StillAt(const std::string& path) const
{
    struct stat held;
    struct stat named;
    return m_descriptor >= 0 && ::fstat(m_descriptor, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void ExclusiveFile::Close()
{
    // Makes repeated calls harmless: Open and the destructor both call this without checking
    // whether a file is held.
    if (m_descriptor < 0) return;
    ::close(m_descriptor);  // lets go of the lock
    m_descriptor = -1;
}

}  // namespace platform
