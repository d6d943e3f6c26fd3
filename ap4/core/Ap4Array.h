// A growable array of values.
#ifndef SUTURA_AP4_CORE_AP4_ARRAY_H
#define SUTURA_AP4_CORE_AP4_ARRAY_H

#include <cassert>
#include <cstddef>
#include <new>
#include <utility>

#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

// Elements live in one block, constructed in place. Operations that need
// memory return AP4_ERROR_OUT_OF_MEMORY when they cannot have it and leave
// the array as it was; a copy that cannot allocate is empty. Indexing is
// not range-checked in release builds: check ItemCount() first.
template <typename T>
class AP4_Array {
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned element types are not supported");

public:
    AP4_Array() : m_AllocatedCount(0), m_ItemCount(0), m_Items(nullptr) {}
    AP4_Array(const T* items, AP4_Cardinal count) : AP4_Array()
    {
        if (items == nullptr || AP4_FAILED(EnsureCapacity(count))) return;
        for (AP4_Cardinal i = 0; i < count; ++i) new (&m_Items[i]) T(items[i]);
        m_ItemCount = count;
    }
    AP4_Array(const AP4_Array& other) : AP4_Array(other.m_Items, other.m_ItemCount) {}
    AP4_Array& operator=(const AP4_Array& other)
    {
        if (this == &other) return *this;
        Clear();
        if (AP4_SUCCEEDED(EnsureCapacity(other.m_ItemCount))) {
            for (AP4_Cardinal i = 0; i < other.m_ItemCount; ++i) new (&m_Items[i]) T(other.m_Items[i]);
            m_ItemCount = other.m_ItemCount;
        }
        return *this;
    }
    ~AP4_Array() { Clear(); }

    AP4_Cardinal ItemCount() const { return m_ItemCount; }

    T& operator[](AP4_Ordinal index)
    {
        assert(index < m_ItemCount);
        return m_Items[index];
    }
    const T& operator[](AP4_Ordinal index) const
    {
        assert(index < m_ItemCount);
        return m_Items[index];
    }

    // Appends a copy of item (which may be an element of this array).
    AP4_Result Append(const T& item)
    {
        if (m_ItemCount == kMaxCount) return AP4_ERROR_OUT_OF_RANGE;
        if (m_ItemCount < m_AllocatedCount) {
            new (&m_Items[m_ItemCount]) T(item);
            ++m_ItemCount;
            return AP4_SUCCESS;
        }
        AP4_Cardinal grown = m_AllocatedCount ? m_AllocatedCount * 2 : kInitialCount;
        if (grown <= m_AllocatedCount || grown > kMaxCount) grown = kMaxCount;
        T* items = Allocate(grown);
        if (items == nullptr) return AP4_ERROR_OUT_OF_MEMORY;
        // Copy first: item may live in the old block.
        new (&items[m_ItemCount]) T(item);
        MoveTo(items);
        m_AllocatedCount = grown;
        ++m_ItemCount;
        return AP4_SUCCESS;
    }

    // Removes the last element; an empty array gives AP4_ERROR_OUT_OF_RANGE.
    AP4_Result RemoveLast()
    {
        if (m_ItemCount == 0) return AP4_ERROR_OUT_OF_RANGE;
        --m_ItemCount;
        m_Items[m_ItemCount].~T();
        return AP4_SUCCESS;
    }

    // Destroys every element and frees the storage.
    AP4_Result Clear()
    {
        for (AP4_Cardinal i = 0; i < m_ItemCount; ++i) m_Items[i].~T();
        ::operator delete(m_Items);
        m_Items = nullptr;
        m_ItemCount = 0;
        m_AllocatedCount = 0;
        return AP4_SUCCESS;
    }

    // Makes room for count elements in all (exactly count when it grows).
    AP4_Result EnsureCapacity(AP4_Cardinal count)
    {
        if (count <= m_AllocatedCount) return AP4_SUCCESS;
        T* items = Allocate(count);
        if (items == nullptr) return AP4_ERROR_OUT_OF_MEMORY;
        MoveTo(items);
        m_AllocatedCount = count;
        return AP4_SUCCESS;
    }

    // Shrinks (destroying the tail) or grows (adding value-initialised
    // elements: 0 for numbers) to item_count elements.
    AP4_Result SetItemCount(AP4_Cardinal item_count)
    {
        while (m_ItemCount > item_count) RemoveLast();
        if (item_count == m_ItemCount) return AP4_SUCCESS;
        AP4_CHECK(EnsureCapacity(item_count));
        for (; m_ItemCount < item_count; ++m_ItemCount) new (&m_Items[m_ItemCount]) T();
        return AP4_SUCCESS;
    }

private:
    static const AP4_Cardinal kInitialCount = 16;
    static const AP4_Cardinal kMaxCount = static_cast<AP4_Cardinal>(~static_cast<AP4_Cardinal>(0));

    static T* Allocate(AP4_Cardinal count)
    {
        if (static_cast<size_t>(count) > static_cast<size_t>(-1) / sizeof(T)) return nullptr;
        return static_cast<T*>(::operator new(static_cast<size_t>(count) * sizeof(T), std::nothrow));
    }

    // Moves the elements into items and frees the old block.
    void MoveTo(T* items)
    {
        for (AP4_Cardinal i = 0; i < m_ItemCount; ++i) {
            new (&items[i]) T(std::move(m_Items[i]));
            m_Items[i].~T();
        }
        ::operator delete(m_Items);
        m_Items = items;
    }

    AP4_Cardinal m_AllocatedCount;
    AP4_Cardinal m_ItemCount;
    T* m_Items;
};

#endif
