// Basic COM-style types shared by the library and its hosts: result values,
// interface identities and the reference-counted base interface.
#ifndef SUTURA_SUTURA_TYPES_H
#define SUTURA_SUTURA_TYPES_H

#include <cstdint>
#include <cstring>

typedef int32_t HRESULT;
typedef uint32_t ULONG;

// The cast goes through uint32_t so that a code with the top bit set becomes a negative HRESULT:
// 0x80004005 turns into -2147467259. SUCCEEDED and FAILED rely on that sign.
#define SUTURA_HRESULT(v) (static_cast<HRESULT>(static_cast<uint32_t>(v)))

#ifndef S_OK
// The whole group depends on S_OK alone: when a header included earlier defines it, none of these
// are defined here.
#define S_OK           SUTURA_HRESULT(0x00000000u)
#define S_FALSE        SUTURA_HRESULT(0x00000001u)
#define E_NOTIMPL      SUTURA_HRESULT(0x80004001u)
#define E_NOINTERFACE  SUTURA_HRESULT(0x80004002u)
#define E_POINTER      SUTURA_HRESULT(0x80004003u)
#define E_ABORT        SUTURA_HRESULT(0x80004004u)
#define E_FAIL         SUTURA_HRESULT(0x80004005u)
#define E_PENDING      SUTURA_HRESULT(0x8000000Au)
#define E_UNEXPECTED   SUTURA_HRESULT(0x8000FFFFu)
#define E_OUTOFMEMORY  SUTURA_HRESULT(0x8007000Eu)
#define E_INVALIDARG   SUTURA_HRESULT(0x80070057u)
// Only the sign counts, so S_FALSE, which is 1, is a success.
#define SUCCEEDED(hr)  (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr)     (static_cast<HRESULT>(hr) < 0)
#endif

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;

inline bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }
inline bool IsEqualIID(const GUID& a, const GUID& b) { return a == b; }

// 00000000-0000-0000-C000-000000000046
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Slot 0 QueryInterface, 1 AddRef, 2 Release.
class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected, so an object cannot be deleted through an IUnknown pointer and its users have to
    // call Release. It is not virtual and so takes no slot in the table.
    ~IUnknown() = default;
};

#endif
