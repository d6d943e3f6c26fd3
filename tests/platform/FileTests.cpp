/*
 * Checks Windows-style file calls against real files in temporary folders, with failures reported
 * as errno values through GetLastError. The helpers near the top write and read files through the
 * standard library, so what the calls under test did is judged by a second route. A table covers
 * how each disposition treats a present or missing file; later tests cover positions, access, bad
 * handles and the exclusive file. Faults and the write observer are process-wide settings shared
 * by the files of a test, so they have to be cleared before other code writes, reads or flushes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "TempFolder.h"
#include "platform/Event.h"
#include "platform/File.h"
#include "platform/FileTesting.h"

namespace {

namespace fs = std::filesystem;
using sutura_test::TempFolder;

// Closes the handle it holds.
class ScopedHandle {
public:
    // The default is the failure value of CreateFile, so an object that was given nothing closes
    // nothing.
    explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~ScopedHandle()
    {
        if (Valid()) {
            CloseHandle(handle_);
        }
    }
    // Two copies would close the same handle twice, so copying is ruled out.
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE Get() const { return handle_; }
    // Both failure values count as empty: CreateFile answers INVALID_HANDLE_VALUE, CreateEventW
    // answers null.
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

private:
    HANDLE handle_;
};

// Replaces what the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, before a test opens the path by handle.
void WriteDiskFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file also gives an empty string, so tests that care about the difference ask
// fs::exists as well.
std::string ReadDiskFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The caller owns the handle. Nothing runs after CreateFileA, so GetLastError still belongs to the
// open when this returns.
HANDLE Open(const std::string& path, DWORD access, DWORD disposition)
{
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

ULONGLONG SizeOf(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(file, &info));
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 1
    // and low 0x10 give 0x100000010.
    return (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

LONGLONG Seek(HANDLE file, LONGLONG distance, DWORD method)
{
    LARGE_INTEGER to{};
    to.QuadPart = distance;
    LARGE_INTEGER position{};
    // No file position is -1, so a call that claims success without storing a position shows up in
    // the caller's comparison.
    position.QuadPart = -1;
    EXPECT_TRUE(SetFilePointerEx(file, to, &position, method)) << "error " << GetLastError();
    return position.QuadPart;
}

// Returns just the bytes delivered, so one comparison with a string checks both count and content.
// A read that stops at the end of the file gives a shorter string, not a failure.
std::string ReadBytes(HANDLE file, DWORD count)
{
    std::string data(count, '\0');
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, &data[0], count, &read, nullptr)) << "error " << GetLastError();
    data.resize(read);
    return data;
}

// A short write counts as a failure even if WriteFile answers TRUE. Empty data still makes the
// call and passes when 0 bytes are reported.
bool Write(HANDLE file, const std::string& data)
{
    DWORD written = 0;
    BOOL ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    return ok && written == data.size();
}

// One row of the disposition table. The error is checked after successful opens too: CREATE_ALWAYS
// and OPEN_ALWAYS on an existing file succeed and still leave EEXIST.
struct DispositionCase {
    const char* name;
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;
    const char* contentAfter;  // null: no file afterwards
};

// GoogleTest finds this overload through the argument's type and prints the row's name in failures
// instead of its raw bytes.
void PrintTo(const DispositionCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlatformFileDisposition : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(PlatformFileDisposition, OpensCreatesOrTruncatesAsDocumented)
{
    const DispositionCase& c = GetParam();
    TempFolder folder;
    const fs::path path = folder.Path() / "file.bin";
    if (c.exists) {
        WriteDiskFile(path, "old");
    }
    // A value no row expects, so rows with error 0 pass only if a successful open sets the last
    // error itself.
    SetLastError(12345);
    ScopedHandle file(CreateFileW(platform::Utf8ToWide(path.string()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(file.Valid(), c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (file.Valid()) {
        // Rows that open must have a non-null contentAfter, since it is used here without a check.
        EXPECT_EQ(SizeOf(file.Get()), std::strlen(c.contentAfter));
        EXPECT_EQ(ReadBytes(file.Get(), 16), c.contentAfter);  // positioned at the start
    }
    EXPECT_EQ(fs::exists(path), c.contentAfter != nullptr);
    if (c.contentAfter != nullptr) {
        EXPECT_EQ(ReadDiskFile(path), c.contentAfter);
    }
    // Looks at files this call created. The umask may take away group and other bits, so just the
    // owner's read and write bits and the absence of execute bits are fixed.
    if (!c.exists && c.opens) {
        const fs::perms perms = fs::status(path).permissions();
        EXPECT_EQ(perms & (fs::perms::owner_read | fs::perms::owner_write),
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
    }
}

// The row names become parts of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    , PlatformFileDisposition,
    ::testing::Values(DispositionCase{"CreateNewMissing", CREATE_NEW, false, true, 0, ""},
                      DispositionCase{"CreateNewExisting", CREATE_NEW, true, false, EEXIST, "old"},
                      DispositionCase{"CreateAlwaysMissing", CREATE_ALWAYS, false, true, 0, ""},
                      DispositionCase{"CreateAlwaysExisting", CREATE_ALWAYS, true, true, EEXIST, ""},
                      DispositionCase{"OpenExistingMissing", OPEN_EXISTING, false, false, ENOENT, nullptr},
                      DispositionCase{"OpenExistingExisting", OPEN_EXISTING, true, true, 0, "old"},
                      DispositionCase{"OpenAlwaysMissing", OPEN_ALWAYS, false, true, 0, ""},
                      DispositionCase{"OpenAlwaysExisting", OPEN_ALWAYS, true, true, EEXIST, "old"},
                      DispositionCase{"TruncateExistingMissing", TRUNCATE_EXISTING, false, false, ENOENT, nullptr},
                      DispositionCase{"TruncateExistingExisting", TRUNCATE_EXISTING, true, true, 0, ""}),
    [](const ::testing::TestParamInfo<DispositionCase>& info) { return info.param.name; });

// Members are destroyed in reverse order, so the hooks guard ends before the folder is removed,
// and a fault set by one test does not reach the next.
class PlatformFile : public ::testing::Test {
protected:
    TempFolder folder_;
    platform::testing::FileHooksGuard hooks_;
};

TEST_F(PlatformFile, ReadWriteSeekAndResizeRoundTrip)
{
    ScopedHandle file(Open(folder_.Utf8("data.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(file.Valid());
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide block sizes such as 4096, so
        // a block read from the wrong place would differ.
        data[i] = static_cast<char>(i * 7 % 251);
    }
    ASSERT_TRUE(Write(file.Get(), data));

    EXPECT_EQ(Seek(file.Get(), 0, FILE_BEGIN), 0);
    EXPECT_EQ(ReadBytes(file.Get(), 100010), data);  // a read across the end stops there
    EXPECT_EQ(ReadBytes(file.Get(), 10), "");        // at the end: success, nothing read
    // The size is 100000, so -10 from the end is 99990. The read then moves to 100000, and -5 from
    // there is 99995.
    EXPECT_EQ(Seek(file.Get(), -10, FILE_END), 99990);
    EXPECT_EQ(ReadBytes(file.Get(), 10), data.substr(99990));
    EXPECT_EQ(Seek(file.Get(), -5, FILE_CURRENT), 99995);

    // Writing past the end leaves a gap of zeros.
    EXPECT_EQ(Seek(file.Get(), 200000, FILE_BEGIN), 200000);
    // Seeking past the end does not grow the file by itself; the write does, to 200000 + 3.
    EXPECT_EQ(SizeOf(file.Get()), 100000u);
    ASSERT_TRUE(Write(file.Get(), "xyz"));
    EXPECT_EQ(SizeOf(file.Get()), 200003u);
    Seek(file.Get(), 100000, FILE_BEGIN);
    // From 100000 there are 100003 bytes left: the gap of 100000 zeros and the three written
    // bytes. The larger request just stops at the end.
    EXPECT_EQ(ReadBytes(file.Get(), 200000), std::string(100000, '\0') + "xyz");

    // SetEndOfFile cuts or extends at the current position.
    Seek(file.Get(), 50000, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(file.Get()));
    EXPECT_EQ(SizeOf(file.Get()), 50000u);
    // The cut leaves the position at 50000, which is now the end, so there is nothing to read.
    EXPECT_EQ(ReadBytes(file.Get(), 10), "");
    Seek(file.Get(), 60000, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(file.Get()));
    EXPECT_TRUE(SetFileValidData(file.Get(), 60000));
    EXPECT_TRUE(FlushFileBuffers(file.Get()));
    Seek(file.Get(), 0, FILE_BEGIN);
    // Bytes 50000 to 59999 once held pattern data. After the cut and the extension they must read
    // as zeros, not as the old content.
    EXPECT_EQ(ReadBytes(file.Get(), 70000), data.substr(0, 50000) + std::string(10000, '\0'));

    // A seek that fails leaves the position alone.
    Seek(file.Get(), 123, FILE_BEGIN);
    const struct {
        LONGLONG distance;
        DWORD method;
    } badSeeks[] = {{-1, FILE_BEGIN}, {-124, FILE_CURRENT}, {-60001, FILE_END}, {0, 3}};
    // With position 123 and size 60000, the first three each aim at -1: 0 - 1, 123 - 124 and 60000
    // - 60001. The last uses a method that does not exist. The -124 case depends on the position
    // still being 123 after the case before it.
    for (const auto& bad : badSeeks) {
        LARGE_INTEGER to{};
        to.QuadPart = bad.distance;
        EXPECT_FALSE(SetFilePointerEx(file.Get(), to, nullptr, bad.method));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
        EXPECT_EQ(Seek(file.Get(), 0, FILE_CURRENT), 123);
    }
}

// The end is set at 4 GiB + 16 without writing data, so each position there needs both 32-bit
// halves.
TEST_F(PlatformFile, PositionsBeyondFourGigabytesUseTheHighParts)
{
    ScopedHandle file(Open(folder_.Utf8("sparse.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(file.Valid());
    Seek(file.Get(), 0x100000010LL, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(file.Get())) << "error " << GetLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file.Get(), &info));
    EXPECT_EQ(info.nFileSizeHigh, 1u);
    EXPECT_EQ(info.nFileSizeLow, 0x10u);

    Seek(file.Get(), 7, FILE_BEGIN);
    // Without a pointer for the high half, position 0x100000010 cannot be returned. The call has
    // to fail without moving, so the position stays 7.
    EXPECT_EQ(SetFilePointer(file.Get(), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);  // does not fit
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_EQ(Seek(file.Get(), 0, FILE_CURRENT), 7);

    LONG high = 0;
    EXPECT_EQ(SetFilePointer(file.Get(), 0, &high, FILE_END), 0x10u);
    EXPECT_EQ(high, 1);
    high = -1;  // together with the low part: -16
    // High -1 with low -16 forms the 64-bit distance -16. 0x100000010 - 0x10 is 0x100000000,
    // returned as low 0 and high 1.
    EXPECT_EQ(SetFilePointer(file.Get(), -16, &high, FILE_END), 0u);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(SetFilePointer(file.Get(), 5, nullptr, FILE_BEGIN), 5u);
    EXPECT_EQ(SetFilePointer(file.Get(), -2, nullptr, FILE_CURRENT), 3u);  // the low part alone is signed
    high = 0;
    // The low half 0xFFFFFFFF equals INVALID_SET_FILE_POINTER, so a caller can tell success from
    // failure only by the last error. The stale EIO shows that success resets it to 0.
    SetLastError(EIO);
    // With a high pointer given, the low half is taken as unsigned: high 0 and low -1 mean
    // 0xFFFFFFFF, not one before the start.
    EXPECT_EQ(SetFilePointer(file.Get(), -1, &high, FILE_BEGIN), 0xFFFFFFFFu);  // a real position
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(Seek(file.Get(), 0, FILE_CURRENT), 0xFFFFFFFFLL);
}

TEST_F(PlatformFile, WidePathsAreUtf8OnDisk)
{
    // The name mixes UTF-8 sequences of two, three and four bytes, so the conversion from wide
    // characters is tried at each of those lengths.
    const std::string name = "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xAC.bin";
    const std::wstring wide = folder_.Wide(name);
    ScopedHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file.Valid());
    EXPECT_TRUE(Write(file.Get(), "abc"));
    EXPECT_EQ(ReadDiskFile(folder_.Path() / name), "abc");
    // The handle is still open here; the name disappears at once all the same, and a second delete
    // finds nothing.
    EXPECT_TRUE(DeleteFileW(wide.c_str()));
    EXPECT_FALSE(fs::exists(folder_.Path() / name));
    EXPECT_FALSE(DeleteFileW(wide.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

TEST_F(PlatformFile, OpenFailuresReportTheCause)
{
    fs::create_directory(folder_.Path() / "dir");
    WriteDiskFile(folder_.Path() / "file", "x");
    const struct {
        const char* name;
        DWORD access;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"missing/file", GENERIC_READ, OPEN_ALWAYS, ENOENT},
        {"file/below", GENERIC_READ, OPEN_EXISTING, ENOTDIR},
        {"dir", GENERIC_READ, OPEN_EXISTING, EISDIR},
        {"dir", GENERIC_READ, OPEN_ALWAYS, EISDIR},
        {"dir", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, EISDIR},
        {"dir", GENERIC_WRITE, CREATE_NEW, EEXIST},
        {"file", GENERIC_READ, TRUNCATE_EXISTING, EINVAL},  // truncating needs write access
        {"file", 0, OPEN_EXISTING, EINVAL},
        {"file", 0x1, OPEN_EXISTING, EINVAL},
        {"file", GENERIC_READ, 0, EINVAL},
        {"file", GENERIC_READ, 6, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that an error left by the case before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(Open(folder_.Utf8(c.name), c.access, c.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The refused opens, TRUNCATE_EXISTING among them, must not have touched the content.
    EXPECT_EQ(ReadDiskFile(folder_.Path() / "file"), "x");
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    // A lone surrogate has no valid UTF-8 form. The path must be refused in conversion, before
    // OPEN_ALWAYS could create a file under some altered name.
    const wchar_t badPath[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
    EXPECT_EQ(CreateFileW(badPath, GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    // Systems differ in the error for unlinking a directory (EISDIR or EPERM), so any non-zero
    // code is accepted.
    EXPECT_FALSE(DeleteFileA(folder_.Utf8("dir").c_str()));
    EXPECT_NE(GetLastError(), 0u);
}

TEST_F(PlatformFile, OpenWithoutPermissionFails)
{
    const fs::path locked = folder_.Path() / "locked";
    WriteDiskFile(locked, "x");
    fs::permissions(locked, fs::perms::none);
    ScopedHandle opened(Open(locked.string(), GENERIC_READ, OPEN_EXISTING));
    // A superuser passes permission checks, so a successful open here says nothing about the code
    // and the test is skipped.
    if (opened.Valid()) {
        GTEST_SKIP() << "file permissions are not enforced for this user";
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
}

TEST_F(PlatformFile, CallsNeedTheMatchingAccess)
{
    WriteDiskFile(folder_.Path() / "file", "content");
    ScopedHandle readOnly(Open(folder_.Utf8("file"), GENERIC_READ, OPEN_EXISTING));
    ScopedHandle writeOnly(Open(folder_.Utf8("file"), GENERIC_WRITE, OPEN_EXISTING));
    ASSERT_TRUE(readOnly.Valid());
    ASSERT_TRUE(writeOnly.Valid());
    char buffer[8];
    // Starts at a value other than 0, so the check below shows that a refused write resets the
    // count.
    DWORD count = 99;
    EXPECT_FALSE(WriteFile(readOnly.Get(), "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(SetEndOfFile(readOnly.Get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
    EXPECT_FALSE(SetFileValidData(readOnly.Get(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
    EXPECT_FALSE(ReadFile(writeOnly.Get(), buffer, sizeof(buffer), &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
    // The refused calls moved nothing: the read-only handle still starts at byte 0 and the file is
    // unchanged.
    EXPECT_EQ(ReadBytes(readOnly.Get(), 8), "content");
    EXPECT_EQ(ReadDiskFile(folder_.Path() / "file"), "content");
}

TEST_F(PlatformFile, WriteToAFullDeviceReportsNoSpace)
{
    // On Linux this device answers each write with ENOSPC, which gives a real full-disk error
    // without a hook.
    ScopedHandle full(Open("/dev/full", GENERIC_WRITE, OPEN_EXISTING));
    if (!full.Valid()) {
        GTEST_SKIP() << "no /dev/full";
    }
    DWORD written = 99;
    EXPECT_FALSE(WriteFile(full.Get(), "abc", 3, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOSPC));
    EXPECT_EQ(written, 0u);
}

TEST_F(PlatformFile, BadHandlesFailWithoutCrashing)
{
    HANDLE closed = Open(folder_.Utf8("closed"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    int notAHandle = 0;
    ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Null, the failure value, a handle already closed, the address of something that is no
    // handle, and a live handle of another kind.
    const HANDLE handles[] = {nullptr, INVALID_HANDLE_VALUE, closed, &notAHandle, event.Get()};
    for (HANDLE handle : handles) {
        char buffer[4] = {};
        DWORD count = 0;
        LARGE_INTEGER zero{};
        BY_HANDLE_FILE_INFORMATION info{};
        // A braced list is evaluated from left to right, so the last error checked after the loop
        // is that of GetFileInformationByHandle; the other calls are checked for failure alone.
        const BOOL results[] = {
            ReadFile(handle, buffer, sizeof(buffer), &count, nullptr),
            WriteFile(handle, buffer, sizeof(buffer), &count, nullptr),
            SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN),
            SetFilePointer(handle, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER,
            SetFileValidData(handle, 0),
            SetEndOfFile(handle),
            FlushFileBuffers(handle),
            GetFileInformationByHandle(handle, &info),
        };
        for (size_t i = 0; i < std::size(results); ++i) {
            EXPECT_FALSE(results[i]) << "call " << i << " on handle " << handle;
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
    // The event is left out because it is a real handle: closing it here would succeed, and
    // ScopedHandle would close it again.
    for (HANDLE handle :
         {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, closed, static_cast<HANDLE>(&notAHandle)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
}

TEST_F(PlatformFile, WriteObserverSeesEveryCall)
{
    ScopedHandle file(Open(folder_.Utf8("observed"), GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(file.Valid());
    std::mutex mutex;
    std::vector<std::pair<HANDLE, DWORD>> calls;
    // The lambda refers to locals of the test body, which are gone before the fixture's hooks_ is
    // destroyed. The observer therefore has to be removed inside the body.
    platform::testing::SetWriteObserver([&](HANDLE handle, DWORD bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(handle, bytes);
    });
    const std::string big(65536, 'b');
    EXPECT_TRUE(Write(file.Get(), "abc"));
    EXPECT_TRUE(Write(file.Get(), ""));
    EXPECT_TRUE(Write(file.Get(), big));
    platform::testing::SetWriteObserver(nullptr);
    EXPECT_TRUE(Write(file.Get(), "unseen"));
    // The empty write is reported as well, with 0 bytes, and the write after the removal is not.
    const std::vector<std::pair<HANDLE, DWORD>> expected = {{file.Get(), 3}, {file.Get(), 0}, {file.Get(), 65536}};
    EXPECT_EQ(calls, expected);
}

TEST_F(PlatformFile, InjectedWriteFaultCutsTheCrossingCall)
{
    ScopedHandle first(Open(folder_.Utf8("first"), GENERIC_WRITE, CREATE_NEW));
    ScopedHandle second(Open(folder_.Utf8("second"), GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(second.Valid());
    // The limit counts bytes, not calls: 4 and 2 are used up first, which leaves 4 for the next
    // write.
    platform::testing::FailWritesAfter(10, ENOSPC);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(first.Get(), "0123", 4, &written, nullptr));
    EXPECT_EQ(written, 4u);
    EXPECT_TRUE(WriteFile(second.Get(), "45", 2, &written, nullptr));  // the limit is shared by all files
    // Asks for 8 with 4 left: "6789" reaches the file, the count says 4, and the call still fails.
    EXPECT_FALSE(WriteFile(first.Get(), "6789abcd", 8, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOSPC));
    EXPECT_EQ(written, 4u);
    EXPECT_FALSE(WriteFile(first.Get(), "e", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOSPC));
    EXPECT_EQ(written, 0u);
    // An empty write needs nothing from the used-up limit, so it succeeds while the fault is on.
    EXPECT_TRUE(WriteFile(first.Get(), "", 0, &written, nullptr));
    EXPECT_EQ(ReadDiskFile(folder_.Path() / "first"), "01236789");

    platform::testing::ResetWriteFault();
    EXPECT_TRUE(Write(first.Get(), "!"));
    {
        // Leaving this block lifts the fault without an explicit reset, as the write after it
        // shows. A limit of 0 fails the very first byte.
        platform::testing::FileHooksGuard guard;
        platform::testing::FailWritesAfter(0, EIO);
        EXPECT_FALSE(Write(first.Get(), "?"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
    }
    EXPECT_TRUE(Write(first.Get(), "."));
    EXPECT_EQ(ReadDiskFile(folder_.Path() / "first"), "01236789!.");
}

TEST_F(PlatformFile, InjectedFlushFaultFailsTheLaterFlushes)
{
    ScopedHandle first(Open(folder_.Utf8("first"), GENERIC_WRITE, CREATE_NEW));
    ScopedHandle second(Open(folder_.Utf8("second"), GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(second.Valid());
    platform::testing::FileHooksGuard guard;
    platform::testing::FailFlushesAfter(1, EIO);
    // Must not use up the single flush allowed, or the flush of the first file below would fail.
    EXPECT_FALSE(FlushFileBuffers(nullptr)) << "a bad handle fails as ever";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_TRUE(FlushFileBuffers(first.Get()));
    EXPECT_FALSE(FlushFileBuffers(second.Get()));  // the count is shared by all files
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_FALSE(FlushFileBuffers(first.Get()));
    platform::testing::ResetFlushFault();
    EXPECT_TRUE(FlushFileBuffers(first.Get()));
}

TEST_F(PlatformFile, InjectedReadFaultCutsTheCrossingCall)
{
    std::string data(100, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    WriteDiskFile(folder_.Path() / "source", data);
    ScopedHandle file(Open(folder_.Utf8("source"), GENERIC_READ, OPEN_EXISTING));
    ASSERT_TRUE(file.Valid());

    platform::testing::FailReadsAfter(1000, EIO);
    EXPECT_EQ(ReadBytes(file.Get(), 200), data);  // short at the end of the file: no fault

    Seek(file.Get(), 0, FILE_BEGIN);
    // Setting a limit starts a new count: the 100 bytes read above do not weigh against these 30.
    platform::testing::FailReadsAfter(30, EIO);
    EXPECT_EQ(ReadBytes(file.Get(), 20), data.substr(0, 20));
    char buffer[20];
    DWORD read = 0;
    // 20 of 30 bytes are used, so this read of 20 delivers 10 and fails; the next one delivers
    // none.
    EXPECT_FALSE(ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
    ASSERT_EQ(read, 10u);
    EXPECT_EQ(std::string(buffer, read), data.substr(20, 10));
    EXPECT_FALSE(ReadFile(file.Get(), buffer, 1, &read, nullptr));
    EXPECT_EQ(read, 0u);

    platform::testing::ResetFileHooks();
    // The failed read still moved the position past its 10 bytes, so reading goes on at 30, not at
    // 20.
    EXPECT_EQ(ReadBytes(file.Get(), 20), data.substr(30, 20));
}

// One holder at a time, whoever asks (another process, or this one through
// another opening); opening changes nothing in the file; the holder can
// tell when its file is no longer at its path.
TEST(PlatformExclusiveFile, HasOneHolderAndKeepsTheContent)
{
    TempFolder folder;
    const std::string path = folder.Utf8("out.mp4.tmp");
    { std::ofstream(path) << "kept"; }
    platform::ExclusiveFile first;
    ASSERT_EQ(first.Open(path), 0);
    platform::ExclusiveFile second;
    EXPECT_EQ(second.Open(path), platform::ExclusiveFile::kLockedElsewhere);
    // An ordinary stream can still read the file while it is held; the hold works between
    // ExclusiveFile objects.
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
    EXPECT_TRUE(first.StillAt(path));

    fs::rename(path, folder.Utf8("moved"));
    EXPECT_FALSE(first.StillAt(path));
    EXPECT_TRUE(first.StillAt(folder.Utf8("moved")));
    { std::ofstream(path) << "new"; }
    // A file exists at the path again, but it is a different one, so a check of the name alone
    // would be wrong here.
    EXPECT_FALSE(first.StillAt(path));
    first.Close();
    // A refused Open leaves the object usable: it gets the moved file once the first holder
    // closes.
    EXPECT_EQ(second.Open(folder.Utf8("moved")), 0);

    platform::ExclusiveFile missing;
    EXPECT_EQ(missing.Open(folder.Utf8("no-folder/out.mp4.tmp")), ENOENT);
    // An object that holds no file answers false.
    EXPECT_FALSE(missing.StillAt(folder.Utf8("no-folder/out.mp4.tmp")));
}

}  // namespace
