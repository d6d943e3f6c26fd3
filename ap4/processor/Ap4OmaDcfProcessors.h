// The OMA DCF (PDCF) processors: one encrypts the samples of the tracks
// that have a key and protects their first sample entry ('encv'/'enca'
// with a 'sinf'), the other turns such tracks back into clear ones.
#ifndef AP4_OMA_DCF_PROCESSORS_H
#define AP4_OMA_DCF_PROCESSORS_H

#include <memory>
#include <string>
#include <vector>

#include "ap4/crypto/Ap4BlockCipher.h"
#include "ap4/crypto/Ap4OmaDcf.h"
#include "ap4/crypto/Ap4ProtectionKeyMap.h"
#include "ap4/processor/Ap4Processor.h"

class AP4_SampleEntry;

// Encrypts the samples of one track and, in ProcessTrack, protects its
// sample entry: the 'sinf' {frma, schm, schi {odkm {odaf, ohdr}}} becomes
// its last child and its type becomes `format`.
class AP4_OmaDcfTrackEncrypter : public AP4_Processor::TrackHandler {
public:
    // cipher (owned): AES-128, ENCRYPT, in the mode given. salt: the first
    // 8 bytes are used (null: zeros).
    // A protected entry to make, and the type it takes.
    struct Entry {
        AP4_SampleEntry* sample_entry;
        AP4_UI32 format;
    };
    // entries: every entry of the track's 'stsd' to protect (a track whose
    // pieces differ in their parameters has several).
    AP4_OmaDcfTrackEncrypter(AP4_OmaDcfCipherMode cipher_mode, AP4_BlockCipher* cipher, const AP4_UI08* salt,
                             std::vector<Entry> entries, const char* content_id, const char* rights_issuer_url,
                             const AP4_UI08* textual_headers, AP4_Size textual_headers_size);
    // The encrypter for `key` (AES-128) and `iv`, whose first 8 bytes are
    // the salt (zeros where it is shorter or null), its cipher made by
    // `factory`. Null when the factory makes none, with the factory's
    // failure in `result` (AP4_ERROR_INTERNAL when it claimed success).
    static AP4_OmaDcfTrackEncrypter* Create(AP4_OmaDcfCipherMode cipher_mode, AP4_BlockCipherFactory& factory,
                                            const AP4_DataBuffer* key, const AP4_DataBuffer* iv,
                                            std::vector<Entry> entries, const char* content_id = nullptr,
                                            const char* rights_issuer_url = nullptr,
                                            const AP4_UI08* textual_headers = nullptr,
                                            AP4_Size textual_headers_size = 0, AP4_Result* result = nullptr);

    // The entries ProcessTrack protects, for an encrypter made before the
    // track's entries were known.
    void SetEntries(std::vector<Entry> entries) { m_Entries = std::move(entries); }
    // The counter (16-byte blocks of the samples so far) the next sample's
    // IV carries; setting it back lets a caller encrypt samples again that
    // it has dropped.
    AP4_UI64 GetCounter() const { return m_Counter; }
    void SetCounter(AP4_UI64 counter) { m_Counter = counter; }

    AP4_Result ProcessTrack() override;
    AP4_Size GetProcessedSampleSize(AP4_Sample& sample) override;
    // Samples must come in track order, once each (the IV counts blocks).
    // data_in and data_out may be one buffer. A counter that would pass 64
    // bits: AP4_ERROR_OUT_OF_RANGE.
    AP4_Result ProcessSample(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out) override;

private:
    // Appends the 'sinf' to one entry and gives it its protected type.
    AP4_Result _Protect(const Entry& entry);

    AP4_OmaDcfCipherMode m_CipherMode;
    std::unique_ptr<AP4_OmaDcfSampleEncrypter> m_Encrypter;
    std::vector<Entry> m_Entries;
    std::string m_ContentId;
    std::string m_RightsIssuerUrl;
    AP4_DataBuffer m_TextualHeaders;
    AP4_UI64 m_Counter = 0;
};

class AP4_OmaDcfEncryptingProcessor : public AP4_Processor {
public:
    // factory null: AP4_DefaultBlockCipherFactory::Instance.
    explicit AP4_OmaDcfEncryptingProcessor(AP4_OmaDcfCipherMode cipher_mode = AP4_OMA_DCF_CIPHER_MODE_CTR,
                                           AP4_BlockCipherFactory* block_cipher_factory = nullptr);

    // Keys (and IVs, whose first 8 bytes are the salt) by track id.
    AP4_ProtectionKeyMap& GetKeyMap() { return m_KeyMap; }
    // "ContentId", "RightsIssuerUrl" and textual headers by track id.
    AP4_TrackPropertyMap& GetPropertyMap() { return m_PropertyMap; }

    // The 'ftyp' gains 'opf2' (one is made when there is none) and goes first.
    AP4_Result Initialize(AP4_AtomParent& top_level, AP4_ByteStream& stream,
                          ProgressListener* listener = nullptr) override;
    // Null (the track is copied in the clear) when the track has no key, no
    // sample entry, a first entry of a kind not protected, or a key the
    // cipher factory refuses. Otherwise every entry of a protected kind is
    // protected (a track may carry several descriptions).
    TrackHandler* CreateTrackHandler(AP4_TrakAtom* trak) override;

private:
    AP4_OmaDcfCipherMode m_CipherMode;
    AP4_BlockCipherFactory* m_BlockCipherFactory;
    AP4_ProtectionKeyMap m_KeyMap;
    AP4_TrackPropertyMap m_PropertyMap;
};

// Decrypts one protected track and gives its first sample entry back its
// original type, without the 'sinf'.
class AP4_OmaDcfTrackDecrypter : public AP4_Processor::TrackHandler {
public:
    // A protected entry to restore, and the type it had.
    struct Entry {
        AP4_SampleEntry* sample_entry;
        AP4_UI32 original_format;
    };
    AP4_OmaDcfTrackDecrypter(AP4_OmaDcfSampleDecrypter* decrypter /* owned */, std::vector<Entry> entries);

    AP4_Result ProcessTrack() override;
    AP4_Size GetProcessedSampleSize(AP4_Sample& sample) override;
    AP4_Result ProcessSample(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out) override;

private:
    std::unique_ptr<AP4_OmaDcfSampleDecrypter> m_Decrypter;
    std::vector<Entry> m_Entries;
};

// Decrypts PDCF files (the form the encrypting processor writes): every
// track whose first entry is 'encv'/'enca' under the 'odkm' scheme and
// whose track id has a key; every entry protected as the first is restored. A track whose protection boxes do not allow a
// decrypter is copied as it is.
class AP4_OmaDcfDecryptingProcessor : public AP4_Processor {
public:
    // key_map: copied (null: none; add keys with GetKeyMap). factory null:
    // AP4_DefaultBlockCipherFactory::Instance.
    explicit AP4_OmaDcfDecryptingProcessor(const AP4_ProtectionKeyMap* key_map = nullptr,
                                           AP4_BlockCipherFactory* block_cipher_factory = nullptr);

    AP4_ProtectionKeyMap& GetKeyMap() { return m_KeyMap; }
    // Restores only a track's first sample entry, as decrypters that know
    // one entry per track do: the samples of every entry are decrypted, and
    // the other entries stay protected. For checking that a file reads
    // whole through such decrypters.
    void SetRestoreFirstEntryOnly(bool first_only) { m_FirstEntryOnly = first_only; }

    // 'opf2' leaves the compatible brands; the 'ftyp' goes first.
    AP4_Result Initialize(AP4_AtomParent& top_level, AP4_ByteStream& stream,
                          ProgressListener* listener = nullptr) override;
    TrackHandler* CreateTrackHandler(AP4_TrakAtom* trak) override;

private:
    AP4_BlockCipherFactory* m_BlockCipherFactory;
    AP4_ProtectionKeyMap m_KeyMap;
    bool m_FirstEntryOnly = false;
};

#endif
