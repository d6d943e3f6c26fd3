/*
 * Pairs a cancellation flag with a manual-reset event, so that work can either poll for
 * cancellation or sleep until it comes. A source owns one reference to its token and forwards to
 * it; the token counts its own references and closes the event when the last one goes. Creation
 * lists the token in a process-wide registry and its destructor takes it out, both under the
 * registry's mutex, which CancelAll holds while it walks the list.
 */
#include "hostlib/common/Cancellation.h"

#include <atomic>
#include <mutex>
#include <new>
#include <set>

#include "platform/Event.h"
#include "platform/File.h"

namespace ZDCommon {
namespace internal {
namespace {

class CancellationToken;

// Every token alive, so that CancelAll reaches them.
struct Registry {
    std::mutex mutex;
    // Plain pointers that hold no reference: an entry can be used only while the mutex is held,
    // because the destructor must take it to erase the entry.
    std::set<CancellationToken*> tokens;
    // Read and written under the mutex, so a token created while CancelAll runs is either in the
    // set it walks or finds this flag set.
    bool cancelledAll = false;
};

Registry& Tokens()
{
    static Registry* registry = new Registry;  // intentionally never freed: tokens may outlive statics
    return *registry;
}

class CancellationToken final : public ICancellationToken {
public:
    // Takes over `event`, a manual-reset event not yet signalled.
    explicit CancellationToken(HANDLE event) : event_(event) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ICancellationToken) {
            AddRef();
            *object = static_cast<ICancellationToken*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override
    {
        // fetch_sub returns the count before the decrement: 1 gives 0 left, and that caller
        // deletes.
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    BOOL IsCancellationRequested() override { return cancelled_.load(std::memory_order_acquire) ? TRUE : FALSE; }

    BOOL WaitForCancellation(DWORD milliseconds) override
    {
        if (IsCancellationRequested()) return TRUE;
        // The event stays signalled once set, so one Cancel wakes every waiter; a time-out gives
        // FALSE.
        return WaitForSingleObject(event_, milliseconds) == WAIT_OBJECT_0 ? TRUE : FALSE;
    }

    // Takes no registry lock, as its callers may already hold it. The first call alone signals the
    // event; later ones return S_OK at once.
    HRESULT Cancel()
    {
        // The flag is set before the event so a woken waiter sees it.
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return S_OK;
        return SetEvent(event_) ? S_OK : E_FAIL;
    }

private:
    ~CancellationToken()
    {
        {
            Registry& registry = Tokens();
            std::lock_guard<std::mutex> lock(registry.mutex);
            // Does nothing for a token whose insertion failed.
            registry.tokens.erase(this);
        }
        CloseHandle(event_);
    }

    std::atomic<ULONG> refs_{1};
    std::atomic<bool> cancelled_{false};
    HANDLE event_;
};

class CancellationTokenSource final : public ICancellationTokenSource {
public:
    // Takes over the reference to `token`.
    explicit CancellationTokenSource(CancellationToken* token) : token_(token) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<ICancellationTokenSource*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override
    {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    BOOL IsCancellationRequested() override { return token_->IsCancellationRequested(); }

    // Lends the pointer without AddRef; a caller that keeps it beyond the source must add its own
    // reference.
    ICancellationToken* GetToken() override { return token_; }

    HRESULT Cancel() override { return token_->Cancel(); }

private:
    ~CancellationTokenSource() { token_->Release(); }

    std::atomic<ULONG> refs_{1};
    CancellationToken* token_;
};

}  // namespace

HRESULT CreateCancellationTokenSource(ICancellationTokenSource** source) noexcept
{
    if (source == nullptr) return E_POINTER;
    *source = nullptr;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return E_FAIL;
    CancellationToken* token = new (std::nothrow) CancellationToken(event);
    if (token == nullptr) {
        CloseHandle(event);
        return E_OUTOFMEMORY;
    }
    bool listed = false;
    {
        Registry& registry = Tokens();
        std::lock_guard<std::mutex> lock(registry.mutex);
        try {
            // The insertion may throw for lack of memory, which must not leave this noexcept
            // function.
            listed = registry.tokens.insert(token).second;
        } catch (...) {
            listed = false;
        }
        if (listed && registry.cancelledAll) token->Cancel();
    }
    // Waits until the block above has unlocked, as the mutex is not recursive.
    if (!listed) {
        token->Release();  // its destructor takes the registry's lock
        return E_OUTOFMEMORY;
    }
    *source = new (std::nothrow) CancellationTokenSource(token);
    if (*source == nullptr) {
        // Drops the only reference, which unlists the token and closes its event.
        token->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CancelAll() noexcept
{
    Registry& registry = Tokens();
    // A token whose last reference goes meanwhile waits for the lock before
    // it lets go of its event.
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.cancelledAll = true;
    HRESULT result = S_OK;
    for (CancellationToken* token : registry.tokens) {
        // One failure is remembered but does not stop the loop, so the remaining tokens are still
        // cancelled.
        if (FAILED(token->Cancel())) result = E_FAIL;
    }
    return result;
}

}  // namespace internal
}  // namespace ZDCommon
