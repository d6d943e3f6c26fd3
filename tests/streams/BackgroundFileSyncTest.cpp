#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/File.h"
#include "platform/FileTesting.h"
#include "streams/BackgroundFileSync.h"
#include "tests/tools/TempDir.h"

namespace {

class BackgroundFileSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_handle = CreateFileW((m_dir / "out.bin").wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(m_handle, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(m_handle, "abc", 3, &written, nullptr));
    }
    void TearDown() override { CloseHandle(m_handle); }

    testtools::TempDir m_dir;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// A write-out that fails on the thread is given to the writer by Stop, and
// only once; a sync asked for just before Stop is still made.
TEST_F(BackgroundFileSyncTest, StopReportsAFailedSyncOnce)
{
    platform::testing::FileHooksGuard hooks;
    CBackgroundFileSync sync;
    ASSERT_TRUE(sync.Start(m_handle));
    platform::testing::FailFlushesAfter(0, EIO);
    EXPECT_FALSE(sync.HasFailed());
    sync.Wrote();
    // The failure shows before Stop, as soon as the thread has met it.
    for (int i = 0; i < 10000 && !sync.HasFailed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(sync.HasFailed());
    EXPECT_EQ(sync.Stop(), static_cast<DWORD>(EIO));
    EXPECT_FALSE(sync.HasFailed());
    EXPECT_EQ(sync.Stop(), 0u);

    // Started again, it syncs again; a healthy file stops with 0.
    platform::testing::ResetFlushFault();
    ASSERT_TRUE(sync.Start(m_handle));
    for (int i = 0; i < 100; ++i) sync.Wrote();
    EXPECT_EQ(sync.Stop(), 0u);
}

// Nothing happens to a file it was never started on, nor after Stop.
TEST_F(BackgroundFileSyncTest, IdleUnlessStarted)
{
    platform::testing::FileHooksGuard hooks;
    platform::testing::FailFlushesAfter(0, EIO);
    CBackgroundFileSync sync;
    sync.Wrote();
    EXPECT_EQ(sync.Stop(), 0u);
    ASSERT_TRUE(sync.Start(m_handle));
    EXPECT_EQ(sync.Stop(), 0u);  // nothing written: no sync
    sync.Wrote();
    EXPECT_EQ(sync.Stop(), 0u);
}

}  // namespace
