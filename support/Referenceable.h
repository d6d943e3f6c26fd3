#ifndef SUTURA_SUPPORT_REFERENCEABLE_H
#define SUTURA_SUPPORT_REFERENCEABLE_H

#include <cstdint>

// Reference counting for the system's own objects. The count starts at 1
// and is not interlocked: such an object is used by one thread at a time.
class CReferenceable {
public:
    CReferenceable() = default;
    CReferenceable(const CReferenceable&) = delete;
    CReferenceable& operator=(const CReferenceable&) = delete;

    virtual ~CReferenceable() {}
    virtual void AddRef();
    // Deletes the object when the count reaches 0; a count already at 0 or
    // below is left alone.
    virtual void Release();

    int32_t GetReferenceCount() const { return m_nRefCount; }

private:
    int32_t m_nRefCount = 1;
};

#endif
