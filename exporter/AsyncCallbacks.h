// Waitable callbacks: the core player's Begin... operations complete by
// calling an IAsyncCallback, possibly on one of its own threads; these
// callbacks run the matching End... call there, keep its outcome and signal
// an event, so that the exporter's thread can simply wait.
#ifndef SUTURA_EXPORTER_ASYNC_CALLBACKS_H
#define SUTURA_EXPORTER_ASYNC_CALLBACKS_H

#include <atomic>

#include "host/ZDCommon.h"
#include "host/ZDCorePlayer.h"
#include "support/RefPtr.h"

// The Windows form of a system error code as an HRESULT.
inline HRESULT HResultFromSystemError(DWORD error)
{
    if (static_cast<HRESULT>(error) <= 0) return static_cast<HRESULT>(error);
    return static_cast<HRESULT>((error & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

namespace ZDCommon {
namespace Helper {

// Reference counting and interface queries of a callback.
class AsyncCallbackBase : public IAsyncCallback {
public:
    AsyncCallbackBase() = default;
    AsyncCallbackBase(const AsyncCallbackBase&) = delete;
    AsyncCallbackBase& operator=(const AsyncCallbackBase&) = delete;

    HRESULT QueryInterface(REFIID iid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

protected:
    virtual ~AsyncCallbackBase() = default;

private:
    std::atomic<ULONG> m_ulRefCount{1};
};

// A callback with an event that Invoke signals once OnInvoke has stored the
// operation's outcome.
class WaitableAsyncCallbackBase : public AsyncCallbackBase {
public:
    // *phr becomes 0, or the system error (as an HRESULT) when the event
    // cannot be created.
    explicit WaitableAsyncCallbackBase(HRESULT* phr);

    HRESULT Invoke(IUnknown* operation) override;

    // S_OK once signalled, E_PENDING on time-out, E_ABORT otherwise (the
    // extra handle signalled, or the wait failed).
    HRESULT Wait(DWORD milliseconds, HANDLE extraHandle = nullptr);
    // What OnInvoke returned; E_PENDING before the completion.
    HRESULT GetResult() const { return m_hrResult.load(); }

protected:
    ~WaitableAsyncCallbackBase() override;
    virtual HRESULT OnInvoke(IUnknown* operation) = 0;

private:
    HANDLE m_hEvent = nullptr;
    // Written on the completing thread, read by the waiter.
    std::atomic<HRESULT> m_hrResult{E_PENDING};
};

// Keeps the finished operation for an End... call made by the waiter.
class WaitableAsyncCallback : public WaitableAsyncCallbackBase {
public:
    explicit WaitableAsyncCallback(HRESULT* phr) : WaitableAsyncCallbackBase(phr) {}
    IUnknown* GetOperation() const { return m_spOperation.Get(); }

protected:
    ~WaitableAsyncCallback() override = default;
    HRESULT OnInvoke(IUnknown* operation) override;

private:
    sutura::CComPtr<IUnknown> m_spOperation;
};

}  // namespace Helper
}  // namespace ZDCommon

// Completes an IByteStream::BeginRead with EndRead.
class ReadAsyncCallback : public ZDCommon::Helper::WaitableAsyncCallbackBase {
public:
    ReadAsyncCallback(ZDCorePlayer::IByteStream* pByteStream, HRESULT* phr);
    // 0 after a failed read.
    uint32_t GetBytesRead() const { return FAILED(GetResult()) ? 0u : m_uiBytesRead.load(); }

protected:
    ~ReadAsyncCallback() override = default;
    HRESULT OnInvoke(IUnknown* operation) override;

private:
    sutura::CComPtr<ZDCorePlayer::IByteStream> m_spByteStream;
    std::atomic<uint32_t> m_uiBytesRead{0};
};

// Completes an ISegmentedStream::BeginReadSegmentAsByteStream and keeps the
// segment's byte stream.
class ReadSegmentAsByteStreamCallback : public ZDCommon::Helper::WaitableAsyncCallbackBase {
public:
    ReadSegmentAsByteStreamCallback(ZDCorePlayer::ISegmentedStream* pSegmentedStream, HRESULT* phr);
    // With an added reference, or null.
    sutura::CComPtr<ZDCorePlayer::IByteStream> GetByteStream() const { return m_spByteStream; }

protected:
    ~ReadSegmentAsByteStreamCallback() override = default;
    HRESULT OnInvoke(IUnknown* operation) override;

private:
    sutura::CComPtr<ZDCorePlayer::ISegmentedStream> m_spSegmentedStream;
    sutura::CComPtr<ZDCorePlayer::IByteStream> m_spByteStream;
};

#endif
