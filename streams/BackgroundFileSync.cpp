/*
 * Runs FlushFileBuffers on a worker thread, driven by two flags: Wrote raises m_bWanted, and the
 * worker clears it and syncs; Stop raises m_bStop under m_lock and joins. The worker ends at its
 * first failed sync, and Stop then hands that error over and clears it. Start calls Stop first, so
 * a restart cannot overlap a running worker.
 */
#include "streams/BackgroundFileSync.h"

#include <cerrno>
#include <system_error>

CBackgroundFileSync::~CBackgroundFileSync()
{
    Stop(false);
}

bool CBackgroundFileSync::Start(HANDLE handle)
{
    Stop(false);
    std::lock_guard<std::mutex> lock(m_lock);
    m_handle = handle;
    m_bStop = false;
    m_bFinishPending = true;
    m_error = 0;
    m_bWanted = false;
    m_bFailed = false;
    try {
        m_thread = std::thread(&CBackgroundFileSync::_Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    m_bStarted = true;
    return true;
}

void CBackgroundFileSync::Wrote()
{
    // The exchange lets only the first write since the worker last cleared the flag pay for the
    // lock and the wake-up.
    if (!m_bStarted.load(std::memory_order_relaxed) || m_bWanted.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);  // so that a waiting thread cannot miss it
    }
    m_wake.notify_one();
}

DWORD CBackgroundFileSync::Stop(bool finishPending)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
        m_bFinishPending = finishPending;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    m_bStarted = false;
    std::lock_guard<std::mutex> lock(m_lock);
    const DWORD error = m_error;
    m_error = 0;
    m_bFailed = false;
    return error;
}

void CBackgroundFileSync::_Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_bStop || m_bWanted.load(); });
        // A sync asked for before Stop is still made, unless the file is
        // given up.
        if (m_bStop && (!m_bFinishPending || !m_bWanted.load())) return;
        // Writes from here on ask for the next sync.
        m_bWanted = false;
        // Unlocked during the sync, so that neither Wrote nor Stop waits for the disk to get the
        // lock.
        lock.unlock();
        const BOOL synced = FlushFileBuffers(m_handle);
        const DWORD error = synced ? 0 : GetLastError();
        lock.lock();
        if (!synced) {
            m_error = error != 0 ? error : EIO;
            m_bFailed = true;
            return;
        }
    }
}
