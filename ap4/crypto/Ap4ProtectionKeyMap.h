// Keys and IVs by track id, and free-form properties by track id.
#ifndef SUTURA_AP4_CRYPTO_AP4_PROTECTION_KEY_MAP_H
#define SUTURA_AP4_CRYPTO_AP4_PROTECTION_KEY_MAP_H

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4List.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

// Entries keep their insertion order; a lookup takes the first match.
// The buffers handed out belong to the map and live as long as it does.
class AP4_ProtectionKeyMap {
public:
    AP4_ProtectionKeyMap() = default;
    AP4_ProtectionKeyMap(const AP4_ProtectionKeyMap&) = delete;
    AP4_ProtectionKeyMap& operator=(const AP4_ProtectionKeyMap&) = delete;
    ~AP4_ProtectionKeyMap();

    // Updates the track's entry or appends one. A null key keeps the key
    // held; a null iv sets the default IV, 16 zero bytes.
    AP4_Result SetKey(AP4_UI32 track_id, const AP4_UI08* key, AP4_Size key_size,
                      const AP4_UI08* iv = nullptr, AP4_Size iv_size = 0);
    // Appends copies of all of other's entries, duplicates included.
    AP4_Result SetKeys(const AP4_ProtectionKeyMap& other);
    // Not found: both null, AP4_ERROR_NO_SUCH_ITEM.
    AP4_Result GetKeyAndIv(AP4_UI32 track_id, const AP4_DataBuffer*& key, const AP4_DataBuffer*& iv);
    // Null when the track has no entry.
    const AP4_DataBuffer* GetKey(AP4_UI32 track_id);

private:
    struct Entry {
        AP4_UI32 m_TrackId = 0;
        AP4_UI08 m_Kid[16] = {};
        AP4_DataBuffer m_Key;
        AP4_DataBuffer m_Iv;
    };
    Entry* FindEntry(AP4_UI32 track_id) const;

    AP4_List<Entry> m_Entries;
};

// (track id, name, value) strings in insertion order; setting a name again
// appends, a lookup takes the first match.
class AP4_TrackPropertyMap {
public:
    AP4_TrackPropertyMap() = default;
    AP4_TrackPropertyMap(const AP4_TrackPropertyMap&) = delete;
    AP4_TrackPropertyMap& operator=(const AP4_TrackPropertyMap&) = delete;
    ~AP4_TrackPropertyMap();

    // Null name or value: AP4_ERROR_INVALID_PARAMETERS.
    AP4_Result SetProperty(AP4_UI32 track_id, const char* name, const char* value);
    // Null when not found.
    const char* GetProperty(AP4_UI32 track_id, const char* name);
    // Every property of the track but "ContentId", "RightsIssuerUrl" and
    // "KID", in order, each as "Name:Value" and one NUL byte; replaces the
    // contents of headers (empty when there are none).
    AP4_Result GetTextualHeaders(AP4_UI32 track_id, AP4_DataBuffer& headers);

private:
    struct Entry {
        AP4_UI32 m_TrackId = 0;
        // NUL-terminated copies.
        AP4_DataBuffer m_Name;
        AP4_DataBuffer m_Value;
    };

    AP4_List<Entry> m_Entries;
};

#endif
