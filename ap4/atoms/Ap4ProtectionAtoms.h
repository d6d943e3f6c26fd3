// The boxes that describe how a sample entry is protected: 'sinf' and its
// 'frma' (original format), 'schm' (scheme type and version) and 'schi'
// (scheme information); for OMA DCF, 'schi' holds 'odkm' with 'odaf'
// (access-unit format) and 'ohdr' (headers, possibly with 'grpi' children).
//
// Reading rules: a 'schm' of a version other than 0 or smaller than 18
// bytes, an 'odaf' of a version other than 0 or smaller than 15 bytes, and
// an 'ohdr' of a version other than 0 or smaller than 28 bytes are not
// modelled: they decline, and are kept as unknown boxes, byte for byte, so
// looking them up as their class fails.
#ifndef SUTURA_AP4_ATOMS_AP4_PROTECTIONATOMS_H
#define SUTURA_AP4_ATOMS_AP4_PROTECTIONATOMS_H

#include <string>

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/atoms/Ap4SampleEntries.h"

const AP4_Atom::Type AP4_ATOM_TYPE_FRMA = AP4_ATOM_TYPE('f', 'r', 'm', 'a');
const AP4_Atom::Type AP4_ATOM_TYPE_SCHM = AP4_ATOM_TYPE('s', 'c', 'h', 'm');
const AP4_Atom::Type AP4_ATOM_TYPE_SCHI = AP4_ATOM_TYPE('s', 'c', 'h', 'i');
const AP4_Atom::Type AP4_ATOM_TYPE_ODKM = AP4_ATOM_TYPE('o', 'd', 'k', 'm');
const AP4_Atom::Type AP4_ATOM_TYPE_ODAF = AP4_ATOM_TYPE('o', 'd', 'a', 'f');
const AP4_Atom::Type AP4_ATOM_TYPE_OHDR = AP4_ATOM_TYPE('o', 'h', 'd', 'r');
const AP4_Atom::Type AP4_ATOM_TYPE_GRPI = AP4_ATOM_TYPE('g', 'r', 'p', 'i');

// The OMA DRM 2.0 scheme as 'schm' names it.
const AP4_UI32 AP4_PROTECTION_SCHEME_TYPE_OMA = AP4_ATOM_TYPE('o', 'd', 'k', 'm');
const AP4_UI32 AP4_PROTECTION_SCHEME_VERSION_OMA_20 = 0x00000200;

// 'schm' flag: a scheme URI follows the version.
const AP4_UI32 AP4_SCHM_FLAG_HAS_SCHEME_URI = 1;

// ---------------------------------------------------------------- containers

// 'sinf', 'schi' (plain) and 'odkm' (full box, version 0, flags 0): boxes
// made only of boxes.
class AP4_ProtectionContainerAtom : public AP4_ContainerAtom {
public:
    explicit AP4_ProtectionContainerAtom(Type type) : AP4_ContainerAtom(type) {}
    AP4_ProtectionContainerAtom(Type type, AP4_UI08 version, AP4_UI32 flags)
        : AP4_ContainerAtom(type, version, flags)
    {
    }
};

// ---------------------------------------------------------------- frma

// The 4CC the entry had before it was protected; 12 bytes.
class AP4_FrmaAtom : public AP4_Atom {
public:
    explicit AP4_FrmaAtom(AP4_UI32 original_format = 0);

    AP4_UI32 GetOriginalFormat() const { return m_OriginalFormat; }

    void DescribeFields(AP4_FieldIO& io) override;

private:
    AP4_UI32 m_OriginalFormat;
};

// ---------------------------------------------------------------- schm

// Full box, version 0: scheme type (4), scheme version (4), then, with
// flag 1, the scheme URI up to the end of the box (written with a NUL; on
// reading its last byte counts as the NUL whatever it holds). A box of 18
// or 19 bytes is the short form, whose version has 16 bits; it has no URI.
class AP4_SchmAtom : public AP4_Atom {
public:
    // With a URI (even an empty one) flag 1 is set and the URI is written
    // with its NUL.
    AP4_SchmAtom(AP4_UI32 scheme_type = 0, AP4_UI32 scheme_version = 0, const char* scheme_uri = nullptr);

    AP4_UI32 GetSchemeType() const { return m_SchemeType; }
    AP4_UI32 GetSchemeVersion() const { return m_SchemeVersion; }
    // Empty when there is none.
    const std::string& GetSchemeUri() const { return m_SchemeUri; }
    bool HasSchemeUri() const { return (m_Flags & AP4_SCHM_FLAG_HAS_SCHEME_URI) != 0 && !m_ShortForm; }
    bool IsShortForm() const { return m_ShortForm; }

    void DescribeFields(AP4_FieldIO& io) override;

protected:
    bool IsModelled(AP4_UI64 payload_size) const override;
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    AP4_UI32 m_SchemeType;
    AP4_UI32 m_SchemeVersion;
    bool m_ShortForm = false;
    // The URI field as it is in the box (with its last byte, the NUL).
    AP4_DataBuffer m_SchemeUriField;
    std::string m_SchemeUri;
};

// ---------------------------------------------------------------- odaf

// OMA DRM access-unit format, full box version 0, 15 bytes: the
// selective-encryption byte (top bit; the other bits are kept as read),
// key indicator length, IV length.
class AP4_OdafAtom : public AP4_Atom {
public:
    AP4_OdafAtom(bool selective_encryption = false, AP4_UI08 key_length_indicator = 0, AP4_UI08 iv_length = 0);

    bool GetSelectiveEncryption() const { return (m_SelectiveEncryptionByte & 0x80) != 0; }
    AP4_UI08 GetKeyIndicatorLength() const { return m_KeyIndicatorLength; }
    AP4_UI08 GetIvLength() const { return m_IvLength; }

    void DescribeFields(AP4_FieldIO& io) override;

protected:
    bool IsModelled(AP4_UI64 payload_size) const override;

private:
    AP4_UI08 m_SelectiveEncryptionByte;
    AP4_UI08 m_KeyIndicatorLength;
    AP4_UI08 m_IvLength;
};

// ---------------------------------------------------------------- ohdr

// OMA DRM common headers, full box version 0: encryption method (1),
// padding scheme (1), plaintext length (8), the lengths of the content ID,
// rights issuer URL and textual headers (2 each), those three fields, then
// child boxes ('grpi' ...). When the three lengths run past the end of the
// box, neither the fields nor children are read: the bytes after the
// lengths are kept as they are (and the getters give empty values).
class AP4_OhdrAtom : public AP4_ContainerAtom {
public:
    // Strings and headers longer than 65535 bytes are cut to that length.
    AP4_OhdrAtom(AP4_UI08 encryption_method = 0, AP4_UI08 padding_scheme = 0, AP4_UI64 plaintext_length = 0,
                 const char* content_id = nullptr, const char* rights_issuer_url = nullptr,
                 const AP4_UI08* textual_headers = nullptr, AP4_Size textual_headers_size = 0);

    AP4_UI08 GetEncryptionMethod() const { return m_EncryptionMethod; }
    AP4_UI08 GetPaddingScheme() const { return m_PaddingScheme; }
    AP4_UI64 GetPlaintextLength() const { return m_PlaintextLength; }
    const std::string& GetContentId() const { return m_ContentId; }
    const std::string& GetRightsIssuerUrl() const { return m_RightsIssuerUrl; }
    const AP4_DataBuffer& GetTextualHeaders() const { return m_TextualHeaders; }
    // False when the lengths read ran past the box (see above).
    bool HasFields() const { return m_HasFields; }

    void DescribeFields(AP4_FieldIO& io) override;

protected:
    bool IsModelled(AP4_UI64 payload_size) const override;
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    AP4_UI08 m_EncryptionMethod;
    AP4_UI08 m_PaddingScheme;
    AP4_UI64 m_PlaintextLength;
    // As read; recomputed from the fields when they are written.
    AP4_UI16 m_ContentIdLength = 0;
    AP4_UI16 m_RightsIssuerUrlLength = 0;
    AP4_UI16 m_TextualHeadersLength = 0;
    bool m_HasFields = true;
    std::string m_ContentId;
    std::string m_RightsIssuerUrl;
    AP4_DataBuffer m_TextualHeaders;
};

// ---------------------------------------------------------------- grpi

// OMA DRM group ID, full box version 0, a child of 'ohdr': group ID length
// (2), key encryption method (1), group key length (2), group ID, group
// key. Lengths that run past the box are an invalid format.
class AP4_GrpiAtom : public AP4_Atom {
public:
    // IDs and keys longer than 65535 bytes are cut to that length.
    AP4_GrpiAtom(AP4_UI08 key_encryption_method = 0, const char* group_id = nullptr,
                 const AP4_UI08* group_key = nullptr, AP4_Size group_key_size = 0);

    AP4_UI08 GetKeyEncryptionMethod() const { return m_KeyEncryptionMethod; }
    const std::string& GetGroupId() const { return m_GroupId; }
    const AP4_DataBuffer& GetGroupKey() const { return m_GroupKey; }

    void DescribeFields(AP4_FieldIO& io) override;

private:
    AP4_UI08 m_KeyEncryptionMethod;
    std::string m_GroupId;
    AP4_DataBuffer m_GroupKey;
};

#endif
