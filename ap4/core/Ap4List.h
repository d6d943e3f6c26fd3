// A doubly linked list of pointers.
#ifndef SUTURA_AP4_CORE_AP4_LIST_H
#define SUTURA_AP4_CORE_AP4_LIST_H

#include <new>

#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

// The list owns its items (the links) but not the data they point to:
// removing an item or destroying the list never deletes data, except
// through DeleteReferences. Not copyable.
template <typename T>
class AP4_List {
public:
    class Item {
    public:
        // An action applied to each element by Apply; a failure stops it.
        class Operator {
        public:
            virtual ~Operator() {}
            virtual AP4_Result Action(T* data) const = 0;
        };
        // A test for Find: AP4_SUCCESS means "this one".
        class Finder {
        public:
            virtual ~Finder() {}
            virtual AP4_Result Test(T* data) const = 0;
        };

        explicit Item(T* data) : m_Data(data), m_Next(nullptr), m_Prev(nullptr) {}
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;

        T* GetData() { return m_Data; }
        Item* GetNext() { return m_Next; }
        Item* GetPrev() { return m_Prev; }

    private:
        friend class AP4_List<T>;
        T* m_Data;
        Item* m_Next;
        Item* m_Prev;
    };

    AP4_List() : m_ItemCount(0), m_Head(nullptr), m_Tail(nullptr) {}
    AP4_List(const AP4_List&) = delete;
    AP4_List& operator=(const AP4_List&) = delete;
    // Frees the items, not the data.
    ~AP4_List() { Clear(); }

    // Appends data.
    AP4_Result Add(T* data)
    {
        Item* item = new (std::nothrow) Item(data);
        if (item == nullptr) return AP4_ERROR_OUT_OF_MEMORY;
        return Add(item);
    }

    // Appends item, which must not be in a list; the list takes it over.
    AP4_Result Add(Item* item)
    {
        if (item == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
        Link(item, nullptr);
        return AP4_SUCCESS;
    }

    // Inserts data before where, which must be an item of this list; a null
    // where appends. So Insert(FirstItem(), data) puts data at the front,
    // also of an empty list.
    AP4_Result Insert(Item* where, T* data)
    {
        Item* item = new (std::nothrow) Item(data);
        if (item == nullptr) return AP4_ERROR_OUT_OF_MEMORY;
        Link(item, where);
        return AP4_SUCCESS;
    }

    // Removes the first item holding data (the data is not deleted).
    // Not found: AP4_ERROR_NO_SUCH_ITEM.
    AP4_Result Remove(T* data)
    {
        for (Item* item = m_Head; item; item = item->m_Next) {
            if (item->m_Data == data) return Remove(item);
        }
        return AP4_ERROR_NO_SUCH_ITEM;
    }

    // Removes and frees item, which must be an item of this list (the data
    // is not deleted).
    AP4_Result Remove(Item* item)
    {
        if (item == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
        Unlink(item);
        delete item;
        return AP4_SUCCESS;
    }

    // Removes the first element and hands back its data; empty:
    // AP4_ERROR_LIST_EMPTY with data = null.
    AP4_Result PopHead(T*& data)
    {
        data = nullptr;
        if (m_Head == nullptr) return AP4_ERROR_LIST_EMPTY;
        data = m_Head->m_Data;
        return Remove(m_Head);
    }

    // The data at index; out of range: AP4_ERROR_NO_SUCH_ITEM with data = null.
    AP4_Result Get(AP4_Ordinal index, T*& data) const
    {
        data = nullptr;
        if (index >= m_ItemCount) return AP4_ERROR_NO_SUCH_ITEM;
        Item* item = m_Head;
        for (AP4_Ordinal i = 0; i < index; ++i) item = item->m_Next;
        data = item->m_Data;
        return AP4_SUCCESS;
    }

    AP4_Cardinal ItemCount() const { return m_ItemCount; }
    Item* FirstItem() const { return m_Head; }
    Item* LastItem() const { return m_Tail; }

    // Calls op.Action on every element in order; stops at the first failure
    // and returns it. The action may remove the element it is given.
    AP4_Result Apply(const typename Item::Operator& op) const
    {
        for (Item* item = m_Head; item;) {
            Item* next = item->m_Next;
            AP4_CHECK(op.Action(item->m_Data));
            item = next;
        }
        return AP4_SUCCESS;
    }

    // The first element for which finder.Test succeeds; none:
    // AP4_ERROR_NO_SUCH_ITEM with data = null.
    AP4_Result Find(const typename Item::Finder& finder, T*& data) const
    {
        return FindIf([&finder](T* candidate) { return AP4_SUCCEEDED(finder.Test(candidate)); }, data);
    }

    // The first element for which pred(T*) is true; none:
    // AP4_ERROR_NO_SUCH_ITEM with data = null.
    template <typename Pred>
    AP4_Result FindIf(Pred pred, T*& data) const
    {
        for (Item* item = m_Head; item; item = item->m_Next) {
            if (pred(item->m_Data)) {
                data = item->m_Data;
                return AP4_SUCCESS;
            }
        }
        data = nullptr;
        return AP4_ERROR_NO_SUCH_ITEM;
    }

    // Deletes every element's data and empties the list.
    AP4_Result DeleteReferences()
    {
        for (Item* item = m_Head; item;) {
            Item* next = item->m_Next;
            delete item->m_Data;
            delete item;
            item = next;
        }
        Reset();
        return AP4_SUCCESS;
    }

    // Empties the list without deleting the data.
    AP4_Result Clear()
    {
        for (Item* item = m_Head; item;) {
            Item* next = item->m_Next;
            delete item;
            item = next;
        }
        Reset();
        return AP4_SUCCESS;
    }

private:
    // Puts item before where (null: at the end).
    void Link(Item* item, Item* where)
    {
        item->m_Next = where;
        item->m_Prev = where ? where->m_Prev : m_Tail;
        if (item->m_Prev) {
            item->m_Prev->m_Next = item;
        } else {
            m_Head = item;
        }
        if (where) {
            where->m_Prev = item;
        } else {
            m_Tail = item;
        }
        ++m_ItemCount;
    }

    void Unlink(Item* item)
    {
        if (item->m_Prev) {
            item->m_Prev->m_Next = item->m_Next;
        } else {
            m_Head = item->m_Next;
        }
        if (item->m_Next) {
            item->m_Next->m_Prev = item->m_Prev;
        } else {
            m_Tail = item->m_Prev;
        }
        item->m_Next = nullptr;
        item->m_Prev = nullptr;
        --m_ItemCount;
    }

    void Reset()
    {
        m_Head = nullptr;
        m_Tail = nullptr;
        m_ItemCount = 0;
    }

    AP4_Cardinal m_ItemCount;
    Item* m_Head;
    Item* m_Tail;
};

#endif
