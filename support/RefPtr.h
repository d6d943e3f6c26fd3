// Small holders for reference-counted objects, so that no path leaks a
// reference. CComPtr is for host-style objects (AddRef/Release), CAP4Ptr for
// media-layer objects (AddReference/Release).
#ifndef SUTURA_SUPPORT_REF_PTR_H
#define SUTURA_SUPPORT_REF_PTR_H

#include <utility>

namespace sutura {

struct ComRefPolicy {
    template <typename T> static void Add(T* p) { p->AddRef(); }
    template <typename T> static void Drop(T* p) { p->Release(); }
};

struct Ap4RefPolicy {
    template <typename T> static void Add(T* p) { p->AddReference(); }
    template <typename T> static void Drop(T* p) { p->Release(); }
};

template <typename T, typename Policy>
class CRefPtr {
public:
    CRefPtr() = default;
    // Adds a reference of its own.
    explicit CRefPtr(T* p) : m_p(p) { if (m_p) Policy::Add(m_p); }
    CRefPtr(const CRefPtr& other) : CRefPtr(other.m_p) {}
    CRefPtr(CRefPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~CRefPtr() { Reset(); }

    CRefPtr& operator=(const CRefPtr& other)
    {
        CRefPtr copy(other);
        Swap(copy);
        return *this;
    }
    CRefPtr& operator=(CRefPtr&& other) noexcept
    {
        CRefPtr moved(std::move(other));
        Swap(moved);
        return *this;
    }

    // Takes over a reference the caller already owns.
    static CRefPtr Adopt(T* p)
    {
        CRefPtr r;
        r.m_p = p;
        return r;
    }

    void Reset()
    {
        T* p = m_p;
        m_p = nullptr;
        if (p) Policy::Drop(p);
    }
    // Gives up the reference without dropping it.
    T* Detach()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // For out parameters: drops what is held, then lets a callee store a
    // reference it has added.
    T** Receive()
    {
        Reset();
        return &m_p;
    }
    void Swap(CRefPtr& other) noexcept { std::swap(m_p, other.m_p); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

template <typename T> using CComPtr = CRefPtr<T, ComRefPolicy>;
template <typename T> using CAP4Ptr = CRefPtr<T, Ap4RefPolicy>;

}  // namespace sutura

#endif
