/*
 * Tests the two adapters between the host's byte stream interface and the AP4 one, one for each
 * direction. A scripted host returns chosen counts and results, which shows how the adapter turns
 * them into AP4 codes and log lines. A memory-backed host shows that adapters sharing one stream
 * keep separate positions. The last test goes the other way and also checks the reference held on
 * the wrapped stream.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "streams/ByteStream.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/MemoryWeftStream.h"

namespace {

// A host stream whose answers a test sets.
class ScriptedStream : public IWeftByteStream {
public:
    int32_t readResult = 0;
    uint32_t readCount = 0;  // bytes reported (and filled)
    // Starts as true, so finding false after a read proves that the adapter passed it.
    bool lastReturnCountFlag = true;
    int32_t writeResult = 0;
    // Reported as it stands, whatever the caller asked for, which lets a test claim a short write
    // with a success result.
    uint32_t writeCount = 0;
    int32_t seekResult = 0;
    uint64_t position = 0;
    uint64_t size = 0;

    // Fills at most the caller's buffer and leaves position alone: Tell changes only through Seek.
    // The shared-stream test relies on this.
    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override
    {
        lastReturnCountFlag = returnCount;
        const uint32_t n = std::min(count, readCount);
        std::memset(buffer, 'x', n);
        *read = n;
        return readResult;
    }
    int32_t Write(const void*, uint32_t, uint32_t* written) override
    {
        *written = writeCount;
        return writeResult;
    }
    int32_t Seek(uint64_t p) override
    {
        // Stored even when seekResult is a failure.
        position = p;
        return seekResult;
    }
    uint64_t Tell() override { return position; }
    uint64_t GetSize() override { return size; }
};

using AdapterPtr = sutura::CAP4Ptr<CAP4_ByteStream>;

// Adopt takes over the reference that comes with the new object. The host is passed as a plain
// pointer, so tests declare it before the adapter and it is destroyed after it.
AdapterPtr Wrap(IWeftByteStream* stream, const sutura::CLoggerRef& logger = sutura::CLoggerRef())
{
    return AdapterPtr::Adopt(new CAP4_ByteStream(stream, logger));
}

TEST(StreamsAdapter, ReadAsksForTheStatusForm)
{
    ScriptedStream host;
    host.readCount = 4;
    AdapterPtr adapter = Wrap(&host);
    uint8_t buffer[8];
    AP4_Size got = 0;
    EXPECT_EQ(adapter->ReadPartial(buffer, 8, got), AP4_SUCCESS);
    EXPECT_EQ(got, 4u);
    EXPECT_FALSE(host.lastReturnCountFlag);
}

TEST(StreamsAdapter, AStreamAnsweringAByteCountFailsTheRead)
{
    ScriptedStream host;
    host.readCount = 4;
    host.readResult = 4;  // the count form, though the status form was asked for
    testtools::LogCapture log;
    AdapterPtr adapter = Wrap(&host, log.Logger());
    uint8_t buffer[8];
    AP4_Size got = 0;
    EXPECT_EQ(adapter->ReadPartial(buffer, 8, got), AP4_ERROR_READ_FAILED);
    // The count survives the failure: 4 bytes did arrive, but a result other than 0 fails the
    // read.
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(log.Find("-->read failed return 4, request [8] bytes, read [4] bytes").size(), 1u);
    EXPECT_EQ(log.Find("CAP4_ByteStream::ReadPartial:").size(), 1u);
}

TEST(StreamsAdapter, AShortWriteFailsEvenWhenTheStreamAnswersSuccess)
{
    ScriptedStream host;
    host.writeCount = 3;
    testtools::LogCapture log;
    AdapterPtr adapter = Wrap(&host, log.Logger());
    AP4_Size written = 0;
    EXPECT_EQ(adapter->WritePartial("abcd", 4, written), AP4_ERROR_WRITE_FAILED);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(log.Find("-->write failed return 0, request [4] bytes, write [3] bytes").size(), 1u);
    host.writeCount = 4;
    EXPECT_EQ(adapter->WritePartial("abcd", 4, written), AP4_SUCCESS);
}

TEST(StreamsAdapter, SeekTellAndSizeForward)
{
    ScriptedStream host;
    host.size = 1234;
    AdapterPtr adapter = Wrap(&host);
    EXPECT_EQ(adapter->Seek(77), AP4_SUCCESS);
    AP4_Position position = 0;
    EXPECT_EQ(adapter->Tell(position), AP4_SUCCESS);
    EXPECT_EQ(position, 77u);
    AP4_LargeSize size = 0;
    EXPECT_EQ(adapter->GetSize(size), AP4_SUCCESS);
    EXPECT_EQ(size, 1234u);
    // The host's own code is not passed on; the adapter answers the general AP4_FAILURE.
    host.seekResult = -20012;
    EXPECT_EQ(adapter->Seek(5), AP4_FAILURE);
}

// Two adapters over one stream (a piece added twice) each read on from
// their own position; when the stream cannot be sought back, the read fails.
TEST(StreamsAdapter, AdaptersSharingAStreamKeepTheirOwnPositions)
{
    std::vector<uint8_t> bytes(100);
    // Each byte holds its own index, so got[0] tells the position a read began at.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    testtools::MemoryWeftStream host(bytes.data(), bytes.size());
    AdapterPtr first = Wrap(&host);
    AdapterPtr second = Wrap(&host);
    uint8_t got[10];
    ASSERT_EQ(first->Read(got, 10), AP4_SUCCESS);
    EXPECT_EQ(got[0], 0);
    ASSERT_EQ(second->Seek(50), AP4_SUCCESS);
    ASSERT_EQ(second->Read(got, 10), AP4_SUCCESS);
    EXPECT_EQ(got[0], 50);
    // The second adapter left the host at 60, so this one has to seek it back to 10 before
    // reading.
    ASSERT_EQ(first->Read(got, 10), AP4_SUCCESS);
    EXPECT_EQ(got[0], 10);
    ASSERT_EQ(second->Read(got, 10), AP4_SUCCESS);
    EXPECT_EQ(got[0], 60);
    AP4_Position position = 0;
    ASSERT_EQ(first->Tell(position), AP4_SUCCESS);
    EXPECT_EQ(position, 20u);

    ScriptedStream fixed;
    fixed.readCount = 4;
    testtools::LogCapture log;
    AdapterPtr adapter = Wrap(&fixed, log.Logger());
    AP4_Size count = 0;
    // Succeeds without a seek, as host and adapter both stand at 0. The adapter then counts 4
    // while the scripted host still says 0, so the next read must seek first.
    ASSERT_EQ(adapter->ReadPartial(got, 4, count), AP4_SUCCESS);
    fixed.seekResult = -20012;  // the stream stayed at 0 and cannot move
    EXPECT_EQ(adapter->ReadPartial(got, 4, count), AP4_ERROR_READ_FAILED);
    // The read stops at the failed seek, before any byte is taken.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log.Find("-->seek back to [4] failed return -20012").size(), 1u);
}

TEST(StreamsAdapter, WithoutAStreamEveryCallIsAnInvalidState)
{
    testtools::LogCapture log;
    AdapterPtr adapter = Wrap(nullptr, log.Logger());
    uint8_t buffer[4];
    // The outputs start at 9 so that the zeros checked below must come from the failing calls.
    AP4_Size count = 9;
    AP4_Position position = 9;
    AP4_LargeSize size = 9;
    EXPECT_EQ(adapter->ReadPartial(buffer, 4, count), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(adapter->WritePartial(buffer, 4, count), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(adapter->Seek(0), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(adapter->Tell(position), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(adapter->GetSize(size), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(size, 0u);
    // Five calls are made: four log this text, and one logs the differently worded line below.
    EXPECT_EQ(log.Find("-->m_pStream is null").size(), 4u);
    EXPECT_EQ(log.Find("-->m_pStream is failed").size(), 1u);
}

TEST(StreamsMediaAdapter, ServesAMediaStreamAndHoldsAReference)
{
    AP4_MemoryByteStream* memory = new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>("0123456789"), 10);
    {
        CByteStream wrapper(memory);
        // Gives up the creator's reference. Had the wrapper not taken its own, the calls below
        // would use a destroyed object.
        memory->Release();  // the wrapper's own reference keeps it alive
        EXPECT_EQ(wrapper.GetSize(), 10u);
        char out[16];
        uint32_t read = 0;
        EXPECT_EQ(wrapper.Read(out, 4, &read, true), 0);  // status form whatever the flag
        EXPECT_EQ(read, 4u);
        EXPECT_EQ(wrapper.Tell(), 4u);
        EXPECT_EQ(wrapper.Seek(8), 0);
        EXPECT_EQ(wrapper.Read(out, 16, &read, false), 0);
        // From position 8 of 10 just 2 bytes are left; a short read is a success, and the next
        // one, with nothing left, reports the end.
        EXPECT_EQ(read, 2u);
        // AP4 codes reach the host side lowered by 20000.
        EXPECT_EQ(wrapper.Read(out, 16, &read, false), AP4_ERROR_EOS - 20000);
        // One past the size of 10 is refused.
        EXPECT_EQ(wrapper.Seek(11), AP4_FAILURE - 20000);
    }
}

}  // namespace
