// What the player engine's COM objects share: a counted reference to an
// interface, the reference count of our own objects, and the finished
// operation that a Begin call hands to its callback and its End call takes
// back.
#ifndef SUTURA_HOSTLIB_PLAYER_ENGINE_OPERATION_H
#define SUTURA_HOSTLIB_PLAYER_ENGINE_OPERATION_H

#include <atomic>
#include <cstdint>
#include <utility>

#include "host/ZDCorePlayer.h"

namespace zdplayer {
namespace engine {

using ZDCommon::IAsyncCallback;
using ZDCommon::ICancellationToken;
using ZDCorePlayer::IByteStream;

// The identity under which our operation objects answer, so that an End
// call can tell them from anything else.
// 6B0E2D4A-93C1-4F57-A8E2-5D17C0B4F391
inline constexpr GUID IID_EngineOperation = {0x6B0E2D4A, 0x93C1, 0x4F57, {0xA8, 0xE2, 0x5D, 0x17, 0xC0, 0xB4, 0xF3, 0x91}};

// A counted reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object, bool addRef = true) : m_object(object)
    {
        if (m_object != nullptr && addRef) m_object->AddRef();
    }
    Ref(const Ref& other) : Ref(other.m_object) {}
    Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    Ref& operator=(Ref other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~Ref()
    {
        if (m_object != nullptr) m_object->Release();
    }
    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Hands the reference out.
    T* Detach() { return std::exchange(m_object, nullptr); }

private:
    T* m_object = nullptr;
};

// Reference counting for our objects (each starts at 1).
class Counted {
protected:
    virtual ~Counted() = default;
    ULONG AddRefImpl() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG ReleaseImpl()
    {
        const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

inline bool Cancelled(ICancellationToken* token) { return token != nullptr && token->IsCancellationRequested() != 0; }

// A read that succeeds without a stream: the segment has no media.
inline bool NoMedia(HRESULT hr) { return hr == ZDCorePlayer::S_SEGMENT_GAP || hr == ZDCorePlayer::S_SEGMENT_LOST; }

// The finished operation handed to a callback and back to End.
class Operation final : public IUnknown, private Counted {
public:
    enum class Kind { Initialize, ReadSegment, Read };

    Operation(Kind kind, const void* owner) : m_kind(kind), m_owner(owner) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_EngineOperation) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // Ours, of `kind`, begun by `owner`; else null.
    static Operation* From(IUnknown* operation, Kind kind, const void* owner)
    {
        if (operation == nullptr) return nullptr;
        void* found = nullptr;
        if (FAILED(operation->QueryInterface(IID_EngineOperation, &found)) || found == nullptr) return nullptr;
        auto* ours = static_cast<Operation*>(static_cast<IUnknown*>(found));
        ours->Release();  // the caller holds the operation
        return ours->m_kind == kind && ours->m_owner == owner ? ours : nullptr;
    }

    HRESULT result = E_PENDING;
    Ref<IByteStream> stream;
    uint32_t read = 0;

private:
    Kind m_kind;
    const void* m_owner;
};

// Calls the callback with a finished operation.
inline void Complete(IAsyncCallback* callback, Operation* operation) { callback->Invoke(operation); }

}  // namespace engine
}  // namespace zdplayer

#endif
