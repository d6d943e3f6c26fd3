/*
 * Keeps two lists of heap-allocated entries keyed by track id, one for keys with their IVs and one
 * for name and value strings. A new entry is built in a unique_ptr, its buffers are filled, and it
 * goes to the list as the last step, so a failed copy frees that entry and never leaves it
 * half-filled in the list. From then on the list's pointers own the entries and the destructors
 * delete them. Lookups walk the list from the front and return pointers into the entries, so the
 * caller has nothing to free.
 */
#include "ap4/crypto/Ap4ProtectionKeyMap.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

const AP4_UI08 kDefaultIv[16] = {};

// A NUL-terminated copy of text.
AP4_Result CopyString(const char* text, AP4_DataBuffer& buffer)
{
    const size_t length = std::strlen(text);
    // The stored size counts the NUL, so length + 1 must still fit the 32-bit AP4_Size; a length
    // of 0xFFFFFFFF would turn into size 0 in the cast.
    if (length >= 0xFFFFFFFFu) return AP4_ERROR_INVALID_PARAMETERS;
    return buffer.SetData(reinterpret_cast<const AP4_UI08*>(text), static_cast<AP4_Size>(length + 1));
}

const char* AsString(const AP4_DataBuffer& buffer)
{
    return reinterpret_cast<const char*>(buffer.GetData());
}

}  // namespace

// ---------------------------------------------------------------------------
// AP4_ProtectionKeyMap

AP4_ProtectionKeyMap::~AP4_ProtectionKeyMap() { m_Entries.DeleteReferences(); }

// SetKey, GetKeyAndIv and GetKey share this scan, so with duplicate track ids they agree on the
// entry added first. The entry comes back mutable from a const method because SetKey edits it in
// place.
AP4_ProtectionKeyMap::Entry* AP4_ProtectionKeyMap::FindEntry(AP4_UI32 track_id) const
{
    for (AP4_List<Entry>::Item* item = m_Entries.FirstItem(); item; item = item->GetNext()) {
        if (item->GetData()->m_TrackId == track_id) return item->GetData();
    }
    return nullptr;
}

AP4_Result AP4_ProtectionKeyMap::SetKey(AP4_UI32 track_id, const AP4_UI08* key, AP4_Size key_size,
                                        const AP4_UI08* iv, AP4_Size iv_size)
{
    Entry* entry = FindEntry(track_id);
    // Set only while a new entry is being built: it frees the entry on an early return and tells
    // the end of the method whether there is something to append.
    std::unique_ptr<Entry> added;
    if (entry == nullptr) {
        added.reset(new (std::nothrow) Entry);
        if (!added) return AP4_ERROR_OUT_OF_MEMORY;
        added->m_TrackId = track_id;
        entry = added.get();
    }
    // A new entry made with a null key is still appended, with no key data in its buffer.
    if (key != nullptr) AP4_CHECK(entry->m_Key.SetData(key, key_size));
    if (iv != nullptr) {
        AP4_CHECK(entry->m_Iv.SetData(iv, iv_size));
    } else {
        AP4_CHECK(entry->m_Iv.SetData(kDefaultIv, sizeof(kDefaultIv)));
    }
    if (added) {
        AP4_CHECK(m_Entries.Add(added.get()));
        added.release();
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_ProtectionKeyMap::SetKeys(const AP4_ProtectionKeyMap& other)
{
    // Nothing is looked up here, so an entry already held wins: if track 1 has key A and other
    // brings key B for it, GetKey(1) still gives A. A failure midway keeps the copies added so
    // far.
    for (AP4_List<Entry>::Item* item = other.m_Entries.FirstItem(); item; item = item->GetNext()) {
        const Entry& source = *item->GetData();
        std::unique_ptr<Entry> copy(new (std::nothrow) Entry);
        if (!copy) return AP4_ERROR_OUT_OF_MEMORY;
        copy->m_TrackId = source.m_TrackId;
        std::memcpy(copy->m_Kid, source.m_Kid, sizeof(copy->m_Kid));
        AP4_CHECK(copy->m_Key.SetData(source.m_Key.GetData(), source.m_Key.GetDataSize()));
        AP4_CHECK(copy->m_Iv.SetData(source.m_Iv.GetData(), source.m_Iv.GetDataSize()));
        AP4_CHECK(m_Entries.Add(copy.get()));
        copy.release();
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_ProtectionKeyMap::GetKeyAndIv(AP4_UI32 track_id, const AP4_DataBuffer*& key,
                                             const AP4_DataBuffer*& iv)
{
    const Entry* entry = FindEntry(track_id);
    if (entry == nullptr) {
        key = nullptr;
        iv = nullptr;
        return AP4_ERROR_NO_SUCH_ITEM;
    }
    // These point into the entry itself, so a later SetKey for the same track changes what the
    // caller sees through them.
    key = &entry->m_Key;
    iv = &entry->m_Iv;
    return AP4_SUCCESS;
}

const AP4_DataBuffer* AP4_ProtectionKeyMap::GetKey(AP4_UI32 track_id)
{
    const Entry* entry = FindEntry(track_id);
    // Null means no entry; an entry set without a key gives a buffer that is not null.
    return entry == nullptr ? nullptr : &entry->m_Key;
}

// ---------------------------------------------------------------------------
// AP4_TrackPropertyMap

AP4_TrackPropertyMap::~AP4_TrackPropertyMap() { m_Entries.DeleteReferences(); }

AP4_Result AP4_TrackPropertyMap::SetProperty(AP4_UI32 track_id, const char* name, const char* value)
{
    if (name == nullptr || value == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    std::unique_ptr<Entry> entry(new (std::nothrow) Entry);
    if (!entry) return AP4_ERROR_OUT_OF_MEMORY;
    entry->m_TrackId = track_id;
    AP4_CHECK(CopyString(name, entry->m_Name));
    AP4_CHECK(CopyString(value, entry->m_Value));
    AP4_CHECK(m_Entries.Add(entry.get()));
    entry.release();
    return AP4_SUCCESS;
}

const char* AP4_TrackPropertyMap::GetProperty(AP4_UI32 track_id, const char* name)
{
    if (name == nullptr) return nullptr;
    for (AP4_List<Entry>::Item* item = m_Entries.FirstItem(); item; item = item->GetNext()) {
        const Entry& entry = *item->GetData();
        if (entry.m_TrackId == track_id && std::strcmp(AsString(entry.m_Name), name) == 0) {
            return AsString(entry.m_Value);
        }
    }
    return nullptr;
}

AP4_Result AP4_TrackPropertyMap::GetTextualHeaders(AP4_UI32 track_id, AP4_DataBuffer& headers)
{
    // Headers is emptied first, so a track without properties succeeds with size 0.
    AP4_CHECK(headers.SetDataSize(0));
    for (AP4_List<Entry>::Item* item = m_Entries.FirstItem(); item; item = item->GetNext()) {
        const Entry& entry = *item->GetData();
        if (entry.m_TrackId != track_id) continue;
        const char* name = AsString(entry.m_Name);
        // The comparison is exact and case-sensitive: "contentid" would be written out.
        if (std::strcmp(name, "ContentId") == 0 || std::strcmp(name, "RightsIssuerUrl") == 0 ||
            std::strcmp(name, "KID") == 0) {
            continue;
        }
        static const AP4_UI08 kColon = ':';
        // Both copies end in a NUL: the name's is left out, the value's kept.
        AP4_CHECK(headers.AppendData(entry.m_Name.GetData(), entry.m_Name.GetDataSize() - 1));
        AP4_CHECK(headers.AppendData(&kColon, 1));
        // The name "A" with the value "b" adds four bytes: A, colon, b and NUL.
        AP4_CHECK(headers.AppendData(entry.m_Value.GetData(), entry.m_Value.GetDataSize()));
    }
    return AP4_SUCCESS;
}
