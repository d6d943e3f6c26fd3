// The waitable callbacks on their own: interface queries and reference
// counts, and what a wait answers.
#include <gtest/gtest.h>

#include <thread>

#include "exporter/AsyncCallbacks.h"
#include "platform/Event.h"
#include "platform/File.h"
#include "tests/tools/LogCapture.h"

namespace {

using ZDCommon::Helper::WaitableAsyncCallback;
using ZDCommon::Helper::WaitableAsyncCallbackBase;

// Records its destruction and answers Invoke with a chosen result.
class Probe final : public WaitableAsyncCallbackBase {
public:
    Probe(HRESULT answer, bool& destroyed, HRESULT* phr)
        : WaitableAsyncCallbackBase(phr), m_answer(answer), m_destroyed(destroyed)
    {
    }

protected:
    ~Probe() override { m_destroyed = true; }
    HRESULT OnInvoke(IUnknown*) override { return m_answer; }

private:
    HRESULT m_answer;
    bool& m_destroyed;
};

// A finished operation whose references can be counted.
class Operation final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

TEST(AsyncCallbacks, InterfacesAndReferenceCounts)
{
    bool destroyed = false;
    HRESULT hr = E_FAIL;
    Probe* probe = new Probe(S_OK, destroyed, &hr);  // count 1, released below
    EXPECT_EQ(hr, S_OK);

    EXPECT_EQ(probe->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    void* out = nullptr;
    EXPECT_EQ(probe->QueryInterface(ZDCommon::IID_ILogger, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    for (const GUID& iid : {IID_IUnknown, ZDCommon::IID_IAsyncCallback}) {
        out = nullptr;
        ASSERT_EQ(probe->QueryInterface(iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<ZDCommon::IAsyncCallback*>(probe));
    }
    // Two references from the queries.
    EXPECT_EQ(probe->Release(), 2u);
    EXPECT_EQ(probe->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(probe->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(AsyncCallbacks, WaitAnswers)
{
    bool destroyed = false;
    HRESULT hr = E_FAIL;
    sutura::CComPtr<Probe> probe = sutura::CComPtr<Probe>::Adopt(new Probe(HRESULT(0x80070005u), destroyed, &hr));
    ASSERT_EQ(hr, S_OK);

    // Not completed: a time-out, and no result yet.
    EXPECT_EQ(probe->Wait(0), E_PENDING);
    EXPECT_EQ(probe->GetResult(), E_PENDING);

    // A signalled extra handle ends the wait as an abort.
    HANDLE extra = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(probe->Wait(INFINITE, extra), E_ABORT);
    CloseHandle(extra);

    // Completed on another thread: the wait ends with S_OK and the result
    // is what OnInvoke returned, for every later wait too.
    Operation operation;
    std::thread completer([&] { EXPECT_EQ(probe->Invoke(&operation), S_OK); });
    EXPECT_EQ(probe->Wait(INFINITE), S_OK);
    completer.join();
    EXPECT_EQ(probe->GetResult(), HRESULT(0x80070005u));
    EXPECT_EQ(probe->Wait(0), S_OK);
}

TEST(AsyncCallbacks, WaitableCallbackKeepsTheOperation)
{
    HRESULT hr = E_FAIL;
    Operation operation;
    {
        sutura::CComPtr<WaitableAsyncCallback> callback =
            sutura::CComPtr<WaitableAsyncCallback>::Adopt(new WaitableAsyncCallback(&hr));
        ASSERT_EQ(hr, S_OK);
        std::thread completer([&] { callback->Invoke(&operation); });
        ASSERT_EQ(callback->Wait(INFINITE), S_OK);
        completer.join();
        EXPECT_EQ(callback->GetResult(), S_OK);
        EXPECT_EQ(callback->GetOperation(), &operation);
        EXPECT_EQ(operation.refs, 2u);
    }
    EXPECT_EQ(operation.refs, 1u) << "the callback releases the operation";
}

TEST(AsyncCallbacks, ReadCallbackWithoutAStreamAsserts)
{
    testtools::LogCapture global(true);
    HRESULT hr = E_FAIL;
    sutura::CComPtr<ReadAsyncCallback> callback =
        sutura::CComPtr<ReadAsyncCallback>::Adopt(new ReadAsyncCallback(nullptr, &hr));
    EXPECT_EQ(hr, S_OK);
    const auto lines = global.Find("[ASSERT FAILURE]{pByteStream != NULL} at line ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    // Completing it anyway reports a failure and no bytes.
    callback->Invoke(nullptr);
    EXPECT_TRUE(FAILED(callback->GetResult()));
    EXPECT_EQ(callback->GetBytesRead(), 0u);
}

}  // namespace
