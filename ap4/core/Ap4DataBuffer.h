// A growable byte buffer, owning its storage or using storage it was given.
#ifndef SUTURA_AP4_CORE_AP4_DATA_BUFFER_H
#define SUTURA_AP4_CORE_AP4_DATA_BUFFER_H

#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

// Capacity (buffer size) and data size are tracked separately; data size
// never exceeds capacity. Storage is either owned ("local") or external
// (SetBuffer): an external buffer is never freed and never grows.
// Storage this class allocates starts zeroed, so growth never exposes
// stale heap contents. Allocation failures are returned as
// AP4_ERROR_OUT_OF_MEMORY; a constructor or an assignment that cannot
// allocate leaves an empty buffer.
class AP4_DataBuffer {
public:
    // No storage, both sizes 0.
    AP4_DataBuffer();
    // Capacity buffer_size, data size 0.
    explicit AP4_DataBuffer(AP4_Size buffer_size);
    // A copy of data; capacity = data size = data_size (null data: empty).
    AP4_DataBuffer(const void* data, AP4_Size data_size);
    // A local copy of other's data; capacity = other's data size.
    AP4_DataBuffer(const AP4_DataBuffer& other);
    // Becomes a local copy of other's data, as the copy constructor does
    // (an external buffer held before is let go, not written to).
    AP4_DataBuffer& operator=(const AP4_DataBuffer& other);
    virtual ~AP4_DataBuffer();

    // Same data size and same bytes.
    bool operator==(const AP4_DataBuffer& other) const;
    bool operator!=(const AP4_DataBuffer& other) const { return !(*this == other); }

    // Uses buffer (not owned) of capacity buffer_size; a local buffer held
    // before is freed. The data size is kept, limited to buffer_size.
    AP4_Result SetBuffer(AP4_Byte* buffer, AP4_Size buffer_size);
    // Reallocates to exactly buffer_size, keeping the data. Fails with
    // AP4_FAILURE below the data size, and for an external buffer unless
    // buffer_size is not more than its capacity.
    AP4_Result SetBufferSize(AP4_Size buffer_size);
    AP4_Size GetBufferSize() const { return m_BufferSize; }
    // Ensures capacity >= size: nothing when it already is, else grows to
    // max(2 * capacity + 1024, size), keeping the data. External: AP4_FAILURE.
    AP4_Result Reserve(AP4_Size size);
    // Trades storage and data with other (local or external alike).
    void Swap(AP4_DataBuffer& other) noexcept;

    const AP4_Byte* GetData() const { return m_Buffer; }
    AP4_Byte* UseData() { return m_Buffer; }
    AP4_Size GetDataSize() const { return m_DataSize; }
    // Sets the data size, growing the capacity to exactly data_size when it
    // is larger (external buffer: AP4_FAILURE).
    AP4_Result SetDataSize(AP4_Size data_size);
    // Replaces the data with a copy of data (growing to exactly data_size).
    AP4_Result SetData(const AP4_Byte* data, AP4_Size data_size);
    // Appends a copy of data, growing to exactly the new data size. Null
    // data or a zero size: success, nothing appended. data may point into
    // this buffer.
    AP4_Result AppendData(const AP4_Byte* data, AP4_Size data_size);

private:
    AP4_Result ReallocateBuffer(AP4_Size size);
    void FreeLocal();

    AP4_Byte* m_Buffer;
    bool m_BufferIsLocal;
    AP4_Size m_BufferSize;
    AP4_Size m_DataSize;
};

#endif
