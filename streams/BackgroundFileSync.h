#ifndef SUTURA_STREAMS_BACKGROUND_FILE_SYNC_H
#define SUTURA_STREAMS_BACKGROUND_FILE_SYNC_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/File.h"

// Puts a file on disk while it is being written, on a thread of its own, so
// that the writer's final flush waits for the last bytes only instead of
// the whole file. The writer tells it of every write (Wrote); the thread
// then syncs the file, and again as long as writes go on. It only ever
// syncs the handle: the writer's buffers are its own business, and its
// final flush still puts everything on disk.
class CBackgroundFileSync {
public:
    CBackgroundFileSync() = default;
    ~CBackgroundFileSync();
    CBackgroundFileSync(const CBackgroundFileSync&) = delete;
    CBackgroundFileSync& operator=(const CBackgroundFileSync&) = delete;

    // Starts syncing the file open for writing under handle, which must
    // stay open until Stop. False when no thread can be started: the final
    // flush then does all the work, as it would without this.
    bool Start(HANDLE handle);
    // Bytes were written to the file (cheap: wakes the thread only when it
    // waits). Does nothing unless started.
    void Wrote();
    // Stops and joins the thread; with finishPending, once it has synced
    // the file after the last Wrote before this call (without, a file
    // given up is not waited for). 0, or the system error of the first
    // sync that failed, once only (the system may report a failed
    // write-out to one sync only, so the writer must take this one as its
    // own).
    DWORD Stop(bool finishPending = true);
    // Whether a sync has failed and Stop has not yet given its error: a
    // cheap look, for a writer that gives up as soon as the file is lost.
    bool HasFailed() const { return m_bFailed.load(); }

private:
    void _Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::thread m_thread;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bWanted{false};
    std::atomic<bool> m_bFailed{false};
    bool m_bStop = false;
    bool m_bFinishPending = true;
    DWORD m_error = 0;
};

#endif
