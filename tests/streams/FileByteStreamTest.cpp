/*
 * Drives CWin32FileByteStream against real files in a temporary directory and compares its answers
 * with what is on disk. Open makes the stream; the tests then call its AP4 methods or, through a
 * cast, the IWeftByteStream interface. Both work on one position, one write buffer and one error
 * state. Reading past the end, seeking out of range, passing a null buffer and failing to write
 * each leave a code that later calls repeat, so a failed stream cannot be used to test anything
 * else.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/FileTesting.h"
#include "streams/Win32FileByteStream.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/TempDir.h"

namespace {

using testtools::LogCapture;
using testtools::TempDir;

// Keeps repeated sizes too, so a test checks how often the listener was called as well as with
// what. Tests declare it before the stream, which is given a plain pointer to it, so that it is
// destroyed later.
struct SizeRecorder : CWin32FileByteStream::IFileInfoListener {
    std::vector<uint64_t> sizes;
    void OnFileSizeChanged(uint64_t size) override { sizes.push_back(size); }
};

// Owns the stream's creation reference.
using FilePtr = sutura::CAP4Ptr<CWin32FileByteStream>;

FilePtr Open(const std::filesystem::path& path, DWORD access, CWin32FileByteStream::IFileInfoListener* listener,
             const sutura::CLoggerRef& logger = sutura::CLoggerRef())
{
    // The temporary wide string lives until the end of this full expression, so its pointer is
    // good only while CreateInstance runs.
    return FilePtr::Adopt(CWin32FileByteStream::CreateInstance(path.wstring().c_str(), access, listener, logger));
}

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    // Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, 256 neighbouring bytes all differ, so
    // data shifted by a few bytes does not compare equal. A shorter pattern is a prefix of a
    // longer one.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

TEST(StreamsFile, WriteAccessEmptiesAnExistingFile)
{
    TempDir dir;
    testtools::WriteFileBytes(dir / "a.bin", Pattern(100));
    SizeRecorder listener;
    FilePtr file = Open(dir / "a.bin", GENERIC_WRITE, &listener);
    EXPECT_EQ(file->GetSize(), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir / "a.bin"), 0u);
    // The two calls with 0 come without a write; ListenerHearsEveryGrowth expects the same pair
    // before its own sizes.
    EXPECT_EQ(listener.sizes, (std::vector<uint64_t>{0, 0}));
}

TEST(StreamsFile, MissingFileForReadingLogsBothLinesAndRetriesLater)
{
    TempDir dir;
    LogCapture log;
    FilePtr file = Open(dir / "late.bin", GENERIC_READ, nullptr, log.Logger());
    EXPECT_EQ(log.Find("CWin32FileByteStream::_CreateFile() ----CreateFileW failed ").size(), 1u);
    // An ASSERT, because the next line indexes the first match.
    ASSERT_EQ(log.Find("-->_CreateFile error first time").size(), 1u);
    EXPECT_EQ(log.Find("-->_CreateFile error first time")[0].level, 4);

    // Starts at 7 so that the 0 below shows that Tell sets its output even when it fails.
    AP4_Position position = 7;
    EXPECT_EQ(file->Tell(position), -1);  // the retry fails too
    EXPECT_EQ(position, 0u);

    testtools::WriteFileBytes(dir / "late.bin", Pattern(10));
    AP4_LargeSize size = 0;
    ASSERT_EQ(file->GetSize(size), AP4_SUCCESS);  // now the retry opens it
    EXPECT_EQ(size, 10u);
    uint8_t buffer[10];
    ASSERT_EQ(file->Read(buffer, 10), AP4_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), Pattern(10));
}

TEST(StreamsFile, ListenerHearsEveryGrowth)
{
    TempDir dir;
    SizeRecorder listener;
    FilePtr file = Open(dir / "grow.bin", GENERIC_WRITE, &listener);
    const std::vector<uint8_t> data = Pattern(10);
    ASSERT_EQ(file->Write(data.data(), 10), AP4_SUCCESS);
    ASSERT_EQ(file->Write(data.data(), 5), AP4_SUCCESS);
    ASSERT_EQ(file->Seek(0), AP4_SUCCESS);
    ASSERT_EQ(file->Write(data.data(), 3), AP4_SUCCESS);  // inside the file: no growth
    // 10 after the first write and 10 + 5 = 15 after the second. The last write covers bytes 0 to
    // 2 and adds no entry.
    EXPECT_EQ(listener.sizes, (std::vector<uint64_t>{0, 0, 10, 15}));
}

TEST(StreamsFile, ReadingPastTheEndPoisonsTheStream)
{
    TempDir dir;
    testtools::WriteFileBytes(dir / "r.bin", Pattern(100));
    FilePtr file = Open(dir / "r.bin", GENERIC_READ, nullptr);
    std::vector<uint8_t> buffer(100);
    ASSERT_EQ(file->Read(buffer.data(), 100), AP4_SUCCESS);
    EXPECT_EQ(buffer, Pattern(100));

    AP4_Size got = 1;
    // The read before stopped exactly at byte 100 without an error; asking for one more byte
    // fails. This first failure returns AP4_ERROR_EOS, while the code kept for later calls is
    // -20007.
    EXPECT_EQ(file->ReadPartial(buffer.data(), 1, got), AP4_ERROR_EOS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(file->GetLastSysError(), -20007);
    // Sticky: every later read, seek and flush answers the same state.
    EXPECT_EQ(file->ReadPartial(buffer.data(), 1, got), -20007);
    EXPECT_EQ(file->Seek(0), -20007);
    EXPECT_EQ(file->Flush(), -20007);
    uint32_t count = 5;
    EXPECT_EQ(static_cast<IWeftByteStream*>(file.Get())->Read(buffer.data(), 1, &count, true), -20007);
    EXPECT_EQ(count, 0u);
    // Tell and GetSize ignore the error state.
    EXPECT_EQ(static_cast<IWeftByteStream*>(file.Get())->Tell(), 100u);
}

TEST(StreamsFile, HostReadGivesByteCountOrStatus)
{
    TempDir dir;
    testtools::WriteFileBytes(dir / "h.bin", Pattern(10));
    FilePtr file = Open(dir / "h.bin", GENERIC_READ, nullptr);
    IWeftByteStream* host = file.Get();
    uint8_t buffer[8];
    uint32_t read = 0;
    EXPECT_EQ(host->Read(buffer, 4, &read, true), 4);
    EXPECT_EQ(read, 4u);
    // With false as the last argument the result is a status and the count comes through the
    // pointer alone; with true, as above, the result is the count itself. Four of ten bytes are
    // gone, so a request for 8 gets 6.
    EXPECT_EQ(host->Read(buffer, 8, &read, false), 0);
    EXPECT_EQ(read, 6u);  // clamped to the end
    EXPECT_EQ(host->Read(buffer, 1, nullptr, true), -20003);
    // The stream stands at byte 10 of 10, so this is the end-of-file code. Had the null count
    // pointer above set the error state, the answer here would still be -20003.
    EXPECT_EQ(host->Read(buffer, 1, &read, true), -20007);
}

TEST(StreamsFile, WritesGoOutInWholeBlocks)
{
    TempDir dir;
    platform::testing::FileHooksGuard hooks;
    std::vector<DWORD> writes;
    platform::testing::SetWriteObserver([&](HANDLE, DWORD bytes) { writes.push_back(bytes); });

    // Opened after the observer and its vector are in place, so the stream is destroyed first and
    // the vector outlives its last write.
    FilePtr file = Open(dir / "w.bin", GENERIC_WRITE, nullptr);
    const std::vector<uint8_t> data = Pattern(65537);
    AP4_Size written = 0;
    ASSERT_EQ(file->WritePartial(data.data(), 65537, written), AP4_SUCCESS);
    EXPECT_EQ(written, 65537u);
    // 65537 bytes are one block of 65536 and one byte over. The size on disk shows only the block,
    // while GetSize counts the buffered byte too.
    EXPECT_EQ(writes, (std::vector<DWORD>{65536}));
    EXPECT_EQ(std::filesystem::file_size(dir / "w.bin"), 65536u);  // one byte still buffered
    EXPECT_EQ(file->GetSize(), 65537u);

    ASSERT_EQ(file->Flush(), AP4_SUCCESS);
    EXPECT_EQ(writes, (std::vector<DWORD>{65536, 1}));
    EXPECT_EQ(testtools::ReadFileBytes(dir / "w.bin"), data);

    // With nothing buffered, every whole block of a long write goes out in
    // one call; the rest waits in the buffer.
    writes.clear();
    const std::vector<uint8_t> more = Pattern(3 * 65536 + 5);
    ASSERT_EQ(file->WritePartial(more.data(), static_cast<AP4_Size>(more.size()), written), AP4_SUCCESS);
    EXPECT_EQ(written, more.size());
    // Of the 196613 bytes, 196608 go out at once and 5 stay behind for the Flush.
    EXPECT_EQ(writes, (std::vector<DWORD>{3 * 65536}));
    ASSERT_EQ(file->Flush(), AP4_SUCCESS);
    std::vector<uint8_t> all = data;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(testtools::ReadFileBytes(dir / "w.bin"), all);
}

TEST(StreamsFile, DestructionWritesOutTheBuffer)
{
    TempDir dir;
    {
        // The inner block drops the reference before the file is read back. With no Flush call,
        // the bytes reach the disk only when the stream goes away.
        FilePtr file = Open(dir / "d.bin", GENERIC_WRITE, nullptr);
        ASSERT_EQ(file->Write("abc", 3), AP4_SUCCESS);
    }
    EXPECT_EQ(testtools::ReadFileBytes(dir / "d.bin"), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(StreamsFile, SeekWritesPendingBytesWhereTheyBelong)
{
    TempDir dir;
    FilePtr file = Open(dir / "s.bin", GENERIC_WRITE, nullptr);
    ASSERT_EQ(file->Write("0000XXXX", 8), AP4_SUCCESS);
    // The eight buffered bytes belong at offset 0, so they have to be written before the position
    // moves; written afterwards they would start at 4. The next four bytes then replace XXXX and
    // leave the position at 8, just where the second Seek goes.
    ASSERT_EQ(file->Seek(4), AP4_SUCCESS);  // without a flush first
    ASSERT_EQ(file->Write("abcd", 4), AP4_SUCCESS);
    ASSERT_EQ(file->Seek(8), AP4_SUCCESS);
    ASSERT_EQ(file->Write("!", 1), AP4_SUCCESS);
    ASSERT_EQ(file->Flush(), AP4_SUCCESS);
    const std::vector<uint8_t> expected = {'0', '0', '0', '0', 'a', 'b', 'c', 'd', '!'};
    EXPECT_EQ(testtools::ReadFileBytes(dir / "s.bin"), expected);
}

TEST(StreamsFile, SeekPastTheSizeIsOutOfRangeAndSticks)
{
    TempDir dir;
    LogCapture log;
    FilePtr file = Open(dir / "o.bin", GENERIC_WRITE, nullptr, log.Logger());
    ASSERT_EQ(file->Write("abc", 3), AP4_SUCCESS);
    EXPECT_EQ(file->Seek(3), AP4_SUCCESS);  // the same position
    // A position equal to the size is allowed, one more is not. This call returns
    // AP4_ERROR_OUT_OF_RANGE, but -20012 is what is kept and repeated by later writes through both
    // interfaces.
    EXPECT_EQ(file->Seek(4), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(log.Find("-->new position[4] larger than file size[3]").size(), 1u);
    EXPECT_EQ(file->GetLastSysError(), -20012);
    EXPECT_EQ(file->Write("d", 1), -20012);
    uint32_t written = 9;
    EXPECT_EQ(static_cast<IWeftByteStream*>(file.Get())->Write("d", 1, &written), -20012);
    EXPECT_EQ(written, 0u);
}

TEST(StreamsFile, AFailedWriteReportsTheSystemErrorAndSticks)
{
    TempDir dir;
    LogCapture log;
    platform::testing::FileHooksGuard hooks;
    // Lets 65636 bytes through, a number off the block boundary, so the failure comes in the
    // middle of a block. The log line below shows it: 196608 requested, 65636 written.
    platform::testing::FailWritesAfter(65536 + 100, ENOSPC);
    FilePtr file = Open(dir / "full.bin", GENERIC_WRITE, nullptr, log.Logger());
    const std::vector<uint8_t> data = Pattern(3 * 65536);
    AP4_Size written = 0;
    EXPECT_EQ(file->WritePartial(data.data(), static_cast<AP4_Size>(data.size()), written), ENOSPC);
    EXPECT_EQ(file->GetLastSysError(), ENOSPC);
    EXPECT_EQ(log.Find("-->write file failed, sys error[28], request[196608], written[65636]").size(), 1u);
    EXPECT_EQ(file->Flush(), ENOSPC);
    uint32_t count = 0;
    EXPECT_EQ(static_cast<IWeftByteStream*>(file.Get())->Write(data.data(), 1, &count), ENOSPC);
}

TEST(StreamsFile, FlushReportsAFailedWrite)
{
    TempDir dir;
    platform::testing::FileHooksGuard hooks;
    FilePtr file = Open(dir / "f.bin", GENERIC_WRITE, nullptr);
    ASSERT_EQ(file->Write("abcdef", 6), AP4_SUCCESS);
    // Set only after Write, whose six bytes stay in the buffer and so succeed. The failure appears
    // when Flush sends them and just 2 may pass.
    platform::testing::FailWritesAfter(2, EIO);
    EXPECT_EQ(file->Flush(), EIO);
    EXPECT_EQ(file->GetLastSysError(), EIO);
}

TEST(StreamsFile, InvalidArgumentsSetTheErrorState)
{
    TempDir dir;
    FilePtr writer = Open(dir / "i.bin", GENERIC_WRITE, nullptr);
    AP4_Size count = 0;
    EXPECT_EQ(writer->WritePartial(nullptr, 4, count), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(writer->GetLastSysError(), -20003);
    // A valid call, refused because of the null pointer before it. The reader below is a separate
    // stream with its own state.
    EXPECT_EQ(writer->WritePartial("a", 1, count), -20003);

    testtools::WriteFileBytes(dir / "j.bin", Pattern(4));
    FilePtr reader = Open(dir / "j.bin", GENERIC_READ, nullptr);
    EXPECT_EQ(reader->ReadPartial(nullptr, 4, count), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(reader->GetLastSysError(), -20003);
}

TEST(StreamsFile, EmptyNameIsAnInvalidState)
{
    LogCapture log;
    // A null name still gives an object; the error shows when it is used.
    FilePtr file = FilePtr::Adopt(CWin32FileByteStream::CreateInstance(nullptr, GENERIC_WRITE, nullptr, log.Logger()));
    EXPECT_EQ(file->Write("a", 1), AP4_ERROR_INVALID_STATE);
    EXPECT_FALSE(log.Find("-->file name is empyt").empty());
}

TEST(StreamsFile, AClosedFileIsNotReopened)
{
    TempDir dir;
    FilePtr file = Open(dir / "c.bin", GENERIC_WRITE, nullptr);
    ASSERT_EQ(file->Write("abc", 3), AP4_SUCCESS);
    ASSERT_EQ(file->Flush(), AP4_SUCCESS);
    file->Close();
    AP4_LargeSize size = 0;
    // A missing file is tried again later, but a closed stream stays closed. Reopening with
    // GENERIC_WRITE would empty the file, and the bytes compared at the end would be lost.
    EXPECT_EQ(file->GetSize(size), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(file->Write("d", 1), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(testtools::ReadFileBytes(dir / "c.bin"), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
