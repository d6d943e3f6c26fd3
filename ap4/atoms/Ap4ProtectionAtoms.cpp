#include "ap4/atoms/Ap4ProtectionAtoms.h"

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/core/Ap4Limits.h"

namespace {

// Lengths of texts, keys and headers are stored in 16 bits. The constructors cut their input to
// this limit, so the casts to AP4_UI16 in DescribeFields lose nothing.
const AP4_UI32 kMaxFieldLength = 0xFFFF;

// A text field of `length` bytes, no NUL.
AP4_Result DescribeText(AP4_FieldIO& io, const char* name, std::string& text, AP4_UI16 length)
{
    if (io.IsInspecting()) {
        bool terminated = false;
        return io.String(name, text, terminated);
    }
    // The bytes pass through a buffer in both directions: it is filled from `text` before Bytes
    // when writing, and copied to `text` after Bytes when reading.
    AP4_DataBuffer bytes;
    // `length` must not exceed `text.size()` here. The callers ensure this by taking the length
    // from the text when they write.
    if (io.IsWriting()) bytes.SetData(reinterpret_cast<const AP4_UI08*>(text.data()), length);
    io.Bytes(name, bytes, length);
    // A failed read leaves `text` as it was. The explicit size keeps NUL bytes inside the text.
    if (io.IsReading() && AP4_SUCCEEDED(io.GetResult())) {
        text.assign(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetDataSize());
    }
    return io.GetResult();
}

// Null gives an empty string, and a text of 70000 bytes is cut to its first 65535.
std::string Truncated(const char* text)
{
    std::string value = text ? text : "";
    if (value.size() > kMaxFieldLength) value.resize(kMaxFieldLength);
    return value;
}

}  // namespace

// ---------------------------------------------------------------- family

AP4_Atom* AP4_CreateProtectionAtom(AP4_Atom::Type type, AP4_Atom::Type)
{
    switch (type) {
        case AP4_ATOM_TYPE_SINF:
        case AP4_ATOM_TYPE_SCHI:
            return new AP4_ProtectionContainerAtom(type);
        case AP4_ATOM_TYPE_ODKM:
            return new AP4_ProtectionContainerAtom(type, 0, 0);
        case AP4_ATOM_TYPE_FRMA:
            return new AP4_FrmaAtom();
        case AP4_ATOM_TYPE_SCHM:
            return new AP4_SchmAtom();
        case AP4_ATOM_TYPE_ODAF:
            return new AP4_OdafAtom();
        case AP4_ATOM_TYPE_OHDR:
            return new AP4_OhdrAtom();
        case AP4_ATOM_TYPE_GRPI:
            return new AP4_GrpiAtom();
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------- frma

AP4_FrmaAtom::AP4_FrmaAtom(AP4_UI32 original_format) : AP4_Atom(AP4_ATOM_TYPE_FRMA), m_OriginalFormat(original_format)
{
    UpdateSize();
}

void AP4_FrmaAtom::DescribeFields(AP4_FieldIO& io)
{
    io.FourCC("original_format", m_OriginalFormat);
}

// ---------------------------------------------------------------- schm

AP4_SchmAtom::AP4_SchmAtom(AP4_UI32 scheme_type, AP4_UI32 scheme_version, const char* scheme_uri)
    : AP4_Atom(AP4_ATOM_TYPE_SCHM, 0, scheme_uri ? AP4_SCHM_FLAG_HAS_SCHEME_URI : 0), m_SchemeType(scheme_type),
      m_SchemeVersion(scheme_version)
{
    if (scheme_uri) {
        // The URI is held twice and both must agree: m_SchemeUri serves the getter and inspection,
        // m_SchemeUriField is what gets written.
        m_SchemeUri = scheme_uri;
        // The added 1 takes in the NUL, so "abc" gives a field of 4 bytes and an empty URI a field
        // of 1.
        m_SchemeUriField.SetData(reinterpret_cast<const AP4_UI08*>(scheme_uri),
                                 static_cast<AP4_Size>(m_SchemeUri.size() + 1));
    }
    // Comes after the URI field is filled, because the size of the box depends on it.
    UpdateSize();
}

bool AP4_SchmAtom::IsModelled(AP4_UI64 payload_size) const
{
    // Scheme type and a 16-bit version at least.
    return m_Version == 0 && payload_size >= 6;
}

AP4_Result AP4_SchmAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    // Scheme type and a 32-bit version take 8 bytes; with less the version
    // has 16 bits.
    m_ShortForm = payload_size < 8;
    // The form must be chosen before this call, since DescribeFields branches on it. Boxes of 18
    // and 19 bytes have payloads of 6 and 7 and are short; one of 20 bytes has 8 and takes the
    // long form.
    const AP4_Result result = AP4_Atom::ReadPayload(stream, payload_size, factory);
    if (AP4_FAILED(result)) return result;
    m_SchemeUri.clear();
    const AP4_Size field = m_SchemeUriField.GetDataSize();
    // An empty field leaves the URI empty, and the test also keeps `field - 1` from wrapping
    // around.
    if (field != 0) {
        // The last byte stands for the NUL, whatever it holds.
        const char* text = reinterpret_cast<const char*>(m_SchemeUriField.GetData());
        AP4_Size length = 0;
        while (length < field - 1 && text[length] != '\0') ++length;
        // The text ends at the first NUL or before the last byte: the four bytes "abcd" give
        // "abc", and 'a', 'b', NUL, 'c' give "ab".
        m_SchemeUri.assign(text, length);
    }
    return AP4_SUCCESS;
}

void AP4_SchmAtom::DescribeFields(AP4_FieldIO& io)
{
    io.FourCC("scheme_type", m_SchemeType);
    if (m_ShortForm) {
        AP4_UI16 version = static_cast<AP4_UI16>(m_SchemeVersion);
        io.UI16("scheme_version", version);
        m_SchemeVersion = version;
        return;
    }
    io.UI32("scheme_version", m_SchemeVersion);
    if ((m_Flags & AP4_SCHM_FLAG_HAS_SCHEME_URI) == 0) return;
    if (io.IsInspecting()) {
        bool terminated = true;
        io.String("scheme_uri", m_SchemeUri, terminated);
    } else {
        io.Rest("scheme_uri", m_SchemeUriField);
    }
}

// ---------------------------------------------------------------- odaf

AP4_OdafAtom::AP4_OdafAtom(bool selective_encryption, AP4_UI08 key_length_indicator, AP4_UI08 iv_length)
    : AP4_Atom(AP4_ATOM_TYPE_ODAF, 0, 0), m_SelectiveEncryptionByte(selective_encryption ? 0x80 : 0),
      m_KeyIndicatorLength(key_length_indicator), m_IvLength(iv_length)
{
    UpdateSize();
}

bool AP4_OdafAtom::IsModelled(AP4_UI64 payload_size) const
{
    return m_Version == 0 && payload_size >= 3;
}

void AP4_OdafAtom::DescribeFields(AP4_FieldIO& io)
{
    if (io.IsInspecting()) {
        io.Show("selective_encryption", GetSelectiveEncryption() ? 1 : 0);
    } else {
        io.UI08("selective_encryption", m_SelectiveEncryptionByte);
    }
    io.UI08("key_indicator_length", m_KeyIndicatorLength);
    io.UI08("iv_length", m_IvLength);
}

// ---------------------------------------------------------------- ohdr

AP4_OhdrAtom::AP4_OhdrAtom(AP4_UI08 encryption_method, AP4_UI08 padding_scheme, AP4_UI64 plaintext_length,
                           const char* content_id, const char* rights_issuer_url, const AP4_UI08* textual_headers,
                           AP4_Size textual_headers_size)
    : AP4_ContainerAtom(AP4_ATOM_TYPE_OHDR, 0, 0), m_EncryptionMethod(encryption_method),
      m_PaddingScheme(padding_scheme), m_PlaintextLength(plaintext_length), m_ContentId(Truncated(content_id)),
      m_RightsIssuerUrl(Truncated(rights_issuer_url))
{
    // A null pointer or a size of 0 leaves the headers empty.
    if (textual_headers && textual_headers_size) {
        m_TextualHeaders.SetData(textual_headers,
                                 textual_headers_size > kMaxFieldLength ? kMaxFieldLength : textual_headers_size);
    }
    UpdateSize();
}

void AP4_OhdrAtom::DescribeFields(AP4_FieldIO& io)
{
    io.UI08("encryption_method", m_EncryptionMethod);
    io.UI08("padding_scheme", m_PaddingScheme);
    io.UI64("plaintext_length", m_PlaintextLength);
    if (!io.IsReading() && m_HasFields) {
        m_ContentIdLength = static_cast<AP4_UI16>(m_ContentId.size());
        m_RightsIssuerUrlLength = static_cast<AP4_UI16>(m_RightsIssuerUrl.size());
        m_TextualHeadersLength = static_cast<AP4_UI16>(m_TextualHeaders.GetDataSize());
    }
    io.UI16("content_id_length", m_ContentIdLength);
    io.UI16("rights_issuer_url_length", m_RightsIssuerUrlLength);
    io.UI16("textual_headers_length", m_TextualHeadersLength);
    if (AP4_FAILED(io.GetResult())) return;
    if (io.IsReading()) {
        const AP4_UI64 lengths = static_cast<AP4_UI64>(m_ContentIdLength) + m_RightsIssuerUrlLength +
                                 m_TextualHeadersLength;
        m_HasFields = lengths <= io.Remaining();
    }
    if (!m_HasFields) return;
    DescribeText(io, "content_id", m_ContentId, m_ContentIdLength);
    DescribeText(io, "rights_issuer_url", m_RightsIssuerUrl, m_RightsIssuerUrlLength);
    io.Bytes("textual_headers", m_TextualHeaders, m_TextualHeadersLength);
}

bool AP4_OhdrAtom::IsModelled(AP4_UI64 payload_size) const
{
    // Up to the three lengths.
    return m_Version == 0 && payload_size >= 16;
}

AP4_Result AP4_OhdrAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    if (payload_size > AP4_MAX_LOADED_ATOM_SIZE) return AP4_ERROR_INVALID_FORMAT;
    AP4_LargeSize left = 0;
    AP4_CHECK(ReadFields(stream, payload_size, left));
    // Children only follow fields that fit the box.
    if (m_HasFields) return ReadChildren(stream, left, factory);
    return AP4_ReadTrailingBytes(stream, left, m_Trailing);
}

// ---------------------------------------------------------------- grpi

AP4_GrpiAtom::AP4_GrpiAtom(AP4_UI08 key_encryption_method, const char* group_id, const AP4_UI08* group_key,
                           AP4_Size group_key_size)
    : AP4_Atom(AP4_ATOM_TYPE_GRPI, 0, 0), m_KeyEncryptionMethod(key_encryption_method), m_GroupId(Truncated(group_id))
{
    if (group_key && group_key_size) {
        m_GroupKey.SetData(group_key, group_key_size > kMaxFieldLength ? kMaxFieldLength : group_key_size);
    }
    UpdateSize();
}

void AP4_GrpiAtom::DescribeFields(AP4_FieldIO& io)
{
    AP4_UI16 idLength = static_cast<AP4_UI16>(m_GroupId.size());
    AP4_UI16 keyLength = static_cast<AP4_UI16>(m_GroupKey.GetDataSize());
    io.UI16("group_id_length", idLength);
    io.UI08("key_encryption_method", m_KeyEncryptionMethod);
    io.UI16("group_key_length", keyLength);
    DescribeText(io, "group_id", m_GroupId, idLength);
    // The (wrapped) group key is not shown, only its length.
    if (io.IsInspecting()) return;
    io.Bytes("group_key", m_GroupKey, keyLength);
}
