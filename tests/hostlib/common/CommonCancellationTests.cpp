// Cancellation sources and tokens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "host/ZDCommon.h"
#include "hostlib/common/Cancellation.h"
#include "platform/Event.h"
#include "tests/hostlib/common/CommonTestSupport.h"

namespace {

using common_test::Ref;
using ZDCommon::ICancellationToken;
using ZDCommon::ICancellationTokenSource;

// Upper limit for waits that are expected to succeed. They return as soon as the token is
// signalled, so the minute is spent only when a test fails, which then ends instead of hanging.
constexpr DWORD kFailureGuardMs = 60000;

// Gives each test a new source and its token. A failed ASSERT in SetUp keeps the test body from
// running, so tests use both pointers unchecked. The token is borrowed: it is not released here
// and is valid only while source_ lives.
class CommonCancellation : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, ZDCommon::internal::CreateCancellationTokenSource(source_.Out()));
        token_ = source_->GetToken();
        ASSERT_NE(nullptr, token_);
    }

    Ref<ICancellationTokenSource> source_;
    ICancellationToken* token_ = nullptr;  // the source's reference
};

TEST_F(CommonCancellation, CancelSignalsOnceAndStays)
{
    EXPECT_FALSE(source_->IsCancellationRequested());
    EXPECT_FALSE(token_->IsCancellationRequested());
    EXPECT_FALSE(token_->WaitForCancellation(0));

    // Cancelling through the source must show on both objects, as the token is only a view of the
    // same state.
    EXPECT_EQ(S_OK, source_->Cancel());
    EXPECT_TRUE(source_->IsCancellationRequested());
    EXPECT_TRUE(token_->IsCancellationRequested());
    // Manual reset: every wait sees it.
    EXPECT_TRUE(token_->WaitForCancellation(0));
    EXPECT_TRUE(token_->WaitForCancellation(0));

    // Cancelling again is a success, not an error, and changes nothing. The source also keeps
    // handing out the same token.
    EXPECT_EQ(S_OK, source_->Cancel());
    EXPECT_TRUE(token_->IsCancellationRequested());
    EXPECT_EQ(source_->GetToken(), token_);
}

TEST_F(CommonCancellation, InterfacesAndReferences)
{
    // The count of 2 is the source's own reference plus this one; it would be 3 if GetToken added
    // its own.
    EXPECT_EQ(2u, token_->AddRef()) << "GetToken adds no reference";
    token_->Release();

    void* object = nullptr;
    // A successful QueryInterface adds a reference, so each one here is paired with a Release.
    ASSERT_EQ(S_OK, token_->QueryInterface(ZDCommon::IID_ICancellationToken, &object));
    EXPECT_EQ(token_, object);
    token_->Release();
    ASSERT_EQ(S_OK, token_->QueryInterface(IID_IUnknown, &object));
    EXPECT_EQ(static_cast<IUnknown*>(token_), object);
    token_->Release();
    // object still holds the pointer from the query before, so the null check shows that a failed
    // query clears the output. There is nothing to release after it.
    EXPECT_EQ(E_NOINTERFACE, token_->QueryInterface(ZDCommon::IID_ILogger, &object));
    EXPECT_EQ(nullptr, object);

    ASSERT_EQ(S_OK, source_->QueryInterface(IID_IUnknown, &object));
    EXPECT_EQ(static_cast<IUnknown*>(source_.Get()), object);
    source_->Release();
}

TEST_F(CommonCancellation, CancelFromOtherThreadsWakesAWaiter)
{
    std::vector<std::thread> cancellers;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element.
    std::vector<HRESULT> results(4, E_FAIL);
    for (size_t i = 0; i < results.size(); ++i) {
        cancellers.emplace_back([this, &results, i] { results[i] = source_->Cancel(); });
    }
    // It doesn't matter whether a canceller runs before or after this wait begins, because the
    // signal stays set.
    EXPECT_TRUE(token_->WaitForCancellation(kFailureGuardMs));
    EXPECT_TRUE(token_->IsCancellationRequested());
    for (std::thread& thread : cancellers) thread.join();
    // Read only after the joins. All four calls must report success, not just the one that came
    // first.
    for (HRESULT result : results) EXPECT_EQ(S_OK, result);
}

// An engine may keep the token after the host has let go of the source.
TEST_F(CommonCancellation, TokenOutlivesItsSource)
{
    // Runs with and without a cancel, so it also shows that dropping the source doesn't itself
    // cancel the token.
    for (const bool cancelFirst : {false, true}) {
        Ref<ICancellationTokenSource> source;
        ASSERT_EQ(S_OK, ZDCommon::internal::CreateCancellationTokenSource(source.Out()));
        ICancellationToken* token = source->GetToken();
        // The token from GetToken belongs to the source, so it needs its own reference before the
        // source goes.
        token->AddRef();
        if (cancelFirst) source->Cancel();
        source.Reset();

        EXPECT_EQ(cancelFirst, token->IsCancellationRequested() != FALSE);
        EXPECT_EQ(cancelFirst, token->WaitForCancellation(0) != FALSE);
        // Zero means that this was the last reference, so the source gave up its own when it was
        // destroyed.
        EXPECT_EQ(0u, token->Release());
    }
}

TEST(CommonCancellationExport, CreatesWorkingSources)
{
    Ref<ICancellationTokenSource> source;
    ASSERT_EQ(S_OK, ZDCommon_CreateCancellationTokenSource(source.Out()));
    ICancellationToken* token = source->GetToken();
    ASSERT_NE(nullptr, token);
    token->AddRef();
    // With nothing cancelled the wait runs out after 1 ms and must report FALSE.
    EXPECT_FALSE(token->WaitForCancellation(1));
    std::thread canceller([&] { source->Cancel(); });
    EXPECT_TRUE(token->WaitForCancellation(kFailureGuardMs));
    canceller.join();
    source.Reset();
    EXPECT_TRUE(token->IsCancellationRequested());
    EXPECT_EQ(0u, token->Release());

    EXPECT_EQ(E_POINTER, ZDCommon_CreateCancellationTokenSource(nullptr));
}

// Cancelling everything is for good, so it runs in a child process: every
// source alive is cancelled, a waiter wakes, and a source made afterwards
// starts cancelled; a source let go before leaves nothing behind.
TEST(CommonCancellationExportDeathTest, CancelAllReachesEverySourceForGood)
{
    // The threadsafe style starts the test program again for the child instead of only forking,
    // which matters because the statement below creates a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child collects its checks in ok and reports them through its exit code, as gtest
    // failures recorded there would not reach the parent. The waiter is joined before woken is
    // read, and also when a step has failed, since destroying a joinable thread would terminate
    // the process.
    EXPECT_EXIT(
        {
            Ref<ICancellationTokenSource> first;
            Ref<ICancellationTokenSource> second;
            Ref<ICancellationTokenSource> gone;
            bool ok = ZDCommon_CreateCancellationTokenSource(first.Out()) == S_OK &&
                      ZDCommon_CreateCancellationTokenSource(second.Out()) == S_OK &&
                      ZDCommon_CreateCancellationTokenSource(gone.Out()) == S_OK;
            gone.Reset();
            ICancellationToken* token = ok ? first->GetToken() : nullptr;
            bool woken = false;
            std::thread waiter([&] { woken = token != nullptr && token->WaitForCancellation(kFailureGuardMs); });
            ok = ok && ZDCommon_CancelAll() == S_OK;
            waiter.join();
            Ref<ICancellationTokenSource> later;
            ok = ok && woken && second->IsCancellationRequested() &&
                 ZDCommon_CreateCancellationTokenSource(later.Out()) == S_OK && later->IsCancellationRequested() &&
                 later->GetToken()->WaitForCancellation(0);
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
