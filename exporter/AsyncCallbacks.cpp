#include "exporter/AsyncCallbacks.h"

#include "platform/Event.h"
#include "platform/File.h"
#include "support/Log.h"

namespace ZDCommon {
namespace Helper {

HRESULT AsyncCallbackBase::QueryInterface(REFIID iid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAsyncCallback) {
        *ppv = static_cast<IAsyncCallback*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG AsyncCallbackBase::AddRef()
{
    return ++m_ulRefCount;
}

ULONG AsyncCallbackBase::Release()
{
    // The new count is kept in a local because the object, counter included, is gone after the
    // delete.
    const ULONG left = --m_ulRefCount;
    if (left == 0) delete this;
    return left;
}

WaitableAsyncCallbackBase::WaitableAsyncCallbackBase(HRESULT* phr)
{
    HRESULT hr = S_OK;
    // Manual reset, initially unsignalled: once set, the event stays set, so a second Wait on a
    // finished operation returns at once.
    m_hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hEvent == nullptr) {
        hr = HResultFromSystemError(GetLastError());
        // A failure must read as one even when the system left no code.
        if (SUCCEEDED(hr)) hr = E_FAIL;
    }
    if (phr != nullptr) *phr = hr;
}

WaitableAsyncCallbackBase::~WaitableAsyncCallbackBase()
{
    if (m_hEvent != nullptr) CloseHandle(m_hEvent);
}

HRESULT WaitableAsyncCallbackBase::Invoke(IUnknown* operation)
{
    // The result must be stored before the event is set; the other way round a woken waiter could
    // still read E_PENDING.
    m_hrResult = OnInvoke(operation);
    if (m_hEvent != nullptr) SetEvent(m_hEvent);
    return S_OK;
}

HRESULT WaitableAsyncCallbackBase::Wait(DWORD milliseconds, HANDLE extraHandle)
{
    DWORD outcome;
    if (extraHandle == nullptr) {
        outcome = WaitForSingleObject(m_hEvent, milliseconds);
    } else {
        // With both handles signalled the lowest index is reported, so a finished operation wins
        // over the extra handle.
        const HANDLE handles[2] = {m_hEvent, extraHandle};
        outcome = WaitForMultipleObjects(2, handles, FALSE, milliseconds);
    }
    if (outcome == WAIT_OBJECT_0) return S_OK;
    if (outcome == WAIT_TIMEOUT) return E_PENDING;
    return E_ABORT;
}

HRESULT WaitableAsyncCallback::OnInvoke(IUnknown* operation)
{
    m_spOperation = sutura::CComPtr<IUnknown>(operation);
    return S_OK;
}

}  // namespace Helper
}  // namespace ZDCommon

ReadAsyncCallback::ReadAsyncCallback(ZDCorePlayer::IByteStream* pByteStream, HRESULT* phr)
    : WaitableAsyncCallbackBase(phr), m_spByteStream(pByteStream)
{
    SUTURA_ASSERT(pByteStream != NULL);
}

HRESULT ReadAsyncCallback::OnInvoke(IUnknown* operation)
{
    if (!m_spByteStream) return E_POINTER;
    uint32_t read = 0;
    const HRESULT hr = m_spByteStream->EndRead(operation, &read);
    m_uiBytesRead = read;
    return hr;
}

ReadSegmentAsByteStreamCallback::ReadSegmentAsByteStreamCallback(ZDCorePlayer::ISegmentedStream* pSegmentedStream,
                                                                 HRESULT* phr)
    : WaitableAsyncCallbackBase(phr), m_spSegmentedStream(pSegmentedStream)
{
}

HRESULT ReadSegmentAsByteStreamCallback::OnInvoke(IUnknown* operation)
{
    if (!m_spSegmentedStream) return E_POINTER;
    return m_spSegmentedStream->EndReadSegmentAsByteStream(operation, m_spByteStream.Receive());
}
