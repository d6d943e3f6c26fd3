/*
 * Parses, measures, writes and copies trees of tagged descriptors, each made of a tag, a length in
 * 7-bit groups and a payload. A kind lists its fields once in DescribeFields, and the same walk
 * serves reading, sizing and writing, so the three agree on the layout. The factory reads the
 * header, creates the kind for the tag, lets it read its fields, then reads sub-descriptors by
 * recursion or keeps the bytes left over. Writing follows the same order, with lengths computed
 * from the current contents. Parents own their sub-descriptors.
 */
#include "ap4/atoms/Ap4Descriptors.h"

#include <cstring>

#include "ap4/core/Ap4Utils.h"

// ---------------------------------------------------------------- AP4_Descriptor

void AP4_Descriptor::DescribeFields(AP4_FieldIO&) {}

// Covers the descriptor's own fields only; GetPayloadSize adds the sub-descriptors and the
// trailing bytes.
AP4_UI32 AP4_Descriptor::ComputeFieldsSize() const
{
    AP4_FieldSizer sizer;
    // Sizing only reads the members.
    const_cast<AP4_Descriptor*>(this)->DescribeFields(sizer);
    return static_cast<AP4_UI32>(sizer.GetSize());
}

AP4_UI32 AP4_Descriptor::GetPayloadSize() const
{
    // Summed in 64 bits so that large sub-descriptors cannot wrap the total. Anything above the
    // maximum is returned as the maximum plus one, a marker that Write refuses.
    AP4_UI64 size = ComputeFieldsSize();
    for (const auto& sub : m_SubDescriptors) size += sub->GetSize();
    size += m_Trailing.GetDataSize();
    return size > AP4_DESCRIPTOR_MAX_PAYLOAD_SIZE ? AP4_DESCRIPTOR_MAX_PAYLOAD_SIZE + 1 : static_cast<AP4_UI32>(size);
}

// Each length byte carries 7 bits: 127 fits in one byte, 128 needs two, 16383 still fits in two
// and 16384 needs three. Larger payloads than four bytes can express also return 4, so the caller
// has to check the maximum itself.
AP4_UI08 AP4_DescriptorFactory::MinimalSizeFieldLength(AP4_UI32 payload_size)
{
    if (payload_size < 0x80) return 1;
    if (payload_size < 0x4000) return 2;
    if (payload_size < 0x200000) return 3;
    return 4;
}

// A length field that was parsed longer than necessary keeps its width, so it is written back the
// same: a payload of 20 read with four length bytes goes out as 80 80 80 14 in hex. If the payload
// outgrows that width, the minimal length takes over.
AP4_UI08 AP4_Descriptor::GetSizeFieldLength() const
{
    const AP4_UI08 minimal = AP4_DescriptorFactory::MinimalSizeFieldLength(GetPayloadSize());
    return m_SizeFieldLength > minimal ? m_SizeFieldLength : minimal;
}

AP4_UI32 AP4_Descriptor::GetSize() const
{
    return 1 + GetSizeFieldLength() + GetPayloadSize();
}

AP4_Result AP4_Descriptor::Write(AP4_ByteStream& stream) const
{
    const AP4_UI32 payload = GetPayloadSize();
    // Refused before the first byte is written, so an oversized descriptor leaves nothing of
    // itself in the stream.
    if (payload > AP4_DESCRIPTOR_MAX_PAYLOAD_SIZE) return AP4_ERROR_OUT_OF_RANGE;
    const AP4_UI08 length = GetSizeFieldLength();
    AP4_UI08 header[5];
    header[0] = m_Tag;
    for (AP4_UI08 i = 0; i < length; ++i) {
        // The highest 7 bits go first, and all bytes but the last have the top bit set. A payload
        // of 300 in two bytes is 2 * 128 + 44, written as 0x82 0x2C.
        const unsigned shift = 7u * (length - 1u - i);
        header[1 + i] = static_cast<AP4_UI08>(((payload >> shift) & 0x7F) | (i + 1 < length ? 0x80 : 0));
    }
    AP4_Result result = stream.Write(header, 1u + length);
    if (AP4_FAILED(result)) return result;
    AP4_FieldWriter writer(stream);
    const_cast<AP4_Descriptor*>(this)->DescribeFields(writer);
    // The writer gathers fields in memory, so it has to be flushed before the sub-descriptors go
    // directly to the stream, or they would land ahead of the fields. This result also carries any
    // failure from DescribeFields.
    result = writer.Finish();
    if (AP4_FAILED(result)) return result;
    for (const auto& sub : m_SubDescriptors) {
        result = sub->Write(stream);
        if (AP4_FAILED(result)) return result;
    }
    if (m_Trailing.GetDataSize() == 0) return AP4_SUCCESS;
    return stream.Write(m_Trailing.GetData(), m_Trailing.GetDataSize());
}

// Looks at direct children only and returns the first match. The pointer stays owned by this
// descriptor.
AP4_Descriptor* AP4_Descriptor::FindSubDescriptor(Tag tag) const
{
    for (const auto& sub : m_SubDescriptors) {
        if (sub->GetTag() == tag) return sub.get();
    }
    return nullptr;
}

AP4_Result AP4_Descriptor::AddSubDescriptor(AP4_Descriptor* descriptor)
{
    // Ownership passes at the call, even when it fails: a descriptor refused because this kind
    // holds no sub-descriptors is deleted here.
    std::unique_ptr<AP4_Descriptor> owned(descriptor);
    if (owned == nullptr || !HasSubDescriptors()) return AP4_ERROR_INVALID_PARAMETERS;
    m_SubDescriptors.push_back(std::move(owned));
    return AP4_SUCCESS;
}

// Copies by writing to memory and parsing the result, so the whole subtree, trailing bytes and
// length width come along without copy code in each kind. The copy's class follows from the tag,
// as in any parse. Returns null if either step fails; otherwise the caller owns the copy.
AP4_Descriptor* AP4_Descriptor::Clone() const
{
    AP4_MemoryByteStream* memory = new AP4_MemoryByteStream();
    AP4_Descriptor* copy = nullptr;
    // Writing leaves the position at the end, so the stream is rewound before parsing.
    if (AP4_SUCCEEDED(Write(*memory)) && AP4_SUCCEEDED(memory->Seek(0))) {
        AP4_LargeSize available = memory->GetDataSize();
        if (AP4_FAILED(AP4_DescriptorFactory::CreateDescriptorFromStream(*memory, available, copy))) copy = nullptr;
    }
    memory->Release();
    return copy;
}

// ---------------------------------------------------------------- AP4_DescriptorFactory

namespace {

AP4_Descriptor* CreateDescriptorForTag(AP4_Descriptor::Tag tag)
{
    switch (tag) {
        case AP4_DESCRIPTOR_TAG_ES:
            return new AP4_EsDescriptor();
        case AP4_DESCRIPTOR_TAG_DECODER_CONFIG:
            return new AP4_DecoderConfigDescriptor();
        case AP4_DESCRIPTOR_TAG_DECODER_SPECIFIC_INFO:
            return new AP4_DecoderSpecificInfoDescriptor();
        case AP4_DESCRIPTOR_TAG_SL_CONFIG:
            return new AP4_SLConfigDescriptor();
        default:
            // An unrecognised tag is no error: its payload is kept whole and can be written back
            // unchanged.
            return new AP4_UnknownDescriptor(tag);
    }
}

// Once a descriptor has begun, running out of stream means that it is malformed, not that the
// input ended cleanly.
AP4_Result AsFormatError(AP4_Result result)
{
    return result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result;
}

}  // namespace

AP4_Result AP4_DescriptorFactory::ReadDescriptors(AP4_ByteStream& stream, AP4_LargeSize size, unsigned int depth,
                                                 std::vector<std::unique_ptr<AP4_Descriptor>>& descriptors,
                                                 AP4_DataBuffer& trailing)
{
    // `depth` is passed on unchanged, and CreateDescriptorFromStream adds one for the next level
    // down, so the depth cap in AP4_ReadChildren bounds the recursion. Descriptors read before a
    // failure stay in the vector.
    return AP4_ReadChildren<AP4_Descriptor>(
        stream, size, AP4_DESCRIPTOR_CHILDREN, depth,
        [&](AP4_LargeSize& left, AP4_Descriptor*& descriptor) {
            return CreateDescriptorFromStream(stream, left, descriptor, depth);
        },
        [&](AP4_Descriptor* descriptor) {
            descriptors.emplace_back(descriptor);
            return AP4_SUCCESS;
        },
        trailing);
}

// On success the stream stands right after the descriptor, `bytes_available` is reduced by its
// full size and the caller owns the result. On failure `descriptor` is null and `bytes_available`
// is unchanged, but the stream is not moved back.
AP4_Result AP4_DescriptorFactory::CreateDescriptorFromStream(AP4_ByteStream& stream, AP4_LargeSize& bytes_available,
                                                            AP4_Descriptor*& descriptor, unsigned int depth)
{
    descriptor = nullptr;
    // A tag and one length byte are the least a descriptor can have.
    if (bytes_available < 2) return AP4_ERROR_EOS;

    AP4_UI08 tag = 0;
    AP4_Result result = stream.ReadUI08(tag);
    if (AP4_FAILED(result)) return AsFormatError(result);
    AP4_UI32 payload = 0;
    AP4_UI08 length = 0;
    for (;;) {
        // Leaves room for the next length byte and refuses a fifth one; four bytes give 28 bits,
        // which fit `payload`. For 0x82 0x2C the loop computes 2, then (2 << 7) | 44 = 300.
        if (length == 4 || 1u + length >= bytes_available) return AP4_ERROR_INVALID_FORMAT;
        AP4_UI08 byte = 0;
        if (AP4_FAILED(result = stream.ReadUI08(byte))) return AsFormatError(result);
        ++length;
        payload = (payload << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) break;
    }
    const AP4_LargeSize header = 1u + length;
    // The loop reads only within the available bytes, so `header` is never larger than
    // `bytes_available` and the subtraction cannot wrap.
    if (payload > bytes_available - header) return AP4_ERROR_INVALID_FORMAT;

    std::unique_ptr<AP4_Descriptor> created(CreateDescriptorForTag(tag));
    created->m_SizeFieldLength = length;

    // The payload length is the reader's limit, so no field can run into the next descriptor.
    AP4_FieldReader reader(stream, payload);
    created->DescribeFields(reader);
    // The reader has fetched ahead, so Finish must put the stream back right after the fields
    // before the rest is read from it directly.
    if (AP4_FAILED(result = reader.Finish())) return AsFormatError(result);
    const AP4_LargeSize left = payload - reader.GetConsumed();

    // After the fields: sub-descriptors and less than a descriptor's header,
    // or, for kinds without sub-descriptors, bytes the fields do not cover.
    result = created->HasSubDescriptors()
                 ? ReadDescriptors(stream, left, depth + 1, created->m_SubDescriptors, created->m_Trailing)
                 : AP4_ReadTrailingBytes(stream, left, created->m_Trailing);
    if (AP4_FAILED(result)) return result;

    bytes_available -= header + payload;
    descriptor = created.release();
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------- kinds

AP4_UnknownDescriptor::AP4_UnknownDescriptor(Tag tag, const AP4_UI08* payload, AP4_Size payload_size)
    : AP4_Descriptor(tag)
{
    // Without a payload pointer the descriptor stays empty, whatever `payload_size` says.
    if (payload) m_Payload.SetData(payload, payload_size);
}

void AP4_UnknownDescriptor::DescribeFields(AP4_FieldIO& io)
{
    // Takes the whole payload, so a parse leaves no trailing bytes for this kind.
    io.Rest("payload", m_Payload);
}

AP4_EsDescriptor::AP4_EsDescriptor(AP4_UI16 es_id, AP4_UI08 flags, AP4_UI16 depends_on_es_id, const char* url,
                                   AP4_UI16 ocr_es_id)
    : AP4_Descriptor(AP4_DESCRIPTOR_TAG_ES), m_EsId(es_id), m_Flags(flags), m_DependsOn(depends_on_es_id),
      m_OcrEsId(ocr_es_id)
{
    // The URL length is written in one byte, so a longer URL is cut to its first 255 bytes. The
    // flags are not adjusted to match: a URL passed without FLAG_URL is stored but not written.
    if (url) {
        const size_t length = std::strlen(url);
        m_Url.SetData(reinterpret_cast<const AP4_UI08*>(url), static_cast<AP4_Size>(length > 255 ? 255 : length));
    }
}

void AP4_EsDescriptor::DescribeFields(AP4_FieldIO& io)
{
    io.UI16("es_id", m_EsId);
    // Must come before the optional fields: when reading, the tests below use the value just
    // parsed.
    io.UI08("flags", m_Flags);
    if (m_Flags & FLAG_STREAM_DEPENDENCY) io.UI16("depends_on_es_id", m_DependsOn);
    if (m_Flags & FLAG_URL) {
        // When writing and sizing, the length comes from the buffer. When reading, the next call
        // replaces it with the length in the stream, and that many bytes are then read.
        AP4_UI08 length = static_cast<AP4_UI08>(m_Url.GetDataSize());
        io.UI08("url_length", length);
        io.Bytes("url", m_Url, length);
    }
    if (m_Flags & FLAG_OCR_STREAM) io.UI16("ocr_es_id", m_OcrEsId);
}

const AP4_DecoderConfigDescriptor* AP4_EsDescriptor::GetDecoderConfigDescriptor() const
{
    // Null when there is no such sub-descriptor, and also when the first one with the tag is of
    // another class, such as an AP4_UnknownDescriptor built with it.
    return dynamic_cast<const AP4_DecoderConfigDescriptor*>(FindSubDescriptor(AP4_DESCRIPTOR_TAG_DECODER_CONFIG));
}

// Packs the stream type into the upper 6 bits, the up-stream flag into bit 1 and a constant 1 into
// bit 0: type 5 gives 0x15, or 0x17 with `up_stream`. The buffer size is cut to the 24 bits its
// field has.
AP4_DecoderConfigDescriptor::AP4_DecoderConfigDescriptor(AP4_UI08 object_type, AP4_UI08 stream_type,
                                                         AP4_UI32 buffer_size, AP4_UI32 max_bitrate,
                                                         AP4_UI32 avg_bitrate, bool up_stream)
    : AP4_Descriptor(AP4_DESCRIPTOR_TAG_DECODER_CONFIG), m_ObjectTypeIndication(object_type),
      m_StreamTypeByte(static_cast<AP4_UI08>((stream_type << 2) | (up_stream ? 2 : 0) | 1)),
      m_BufferSize(buffer_size & 0xFFFFFF), m_MaxBitrate(max_bitrate), m_AvgBitrate(avg_bitrate)
{
}

void AP4_DecoderConfigDescriptor::DescribeFields(AP4_FieldIO& io)
{
    // These fixed fields take 13 bytes, so a shorter payload fails the parse; sub-descriptors
    // follow them.
    io.UI08("object_type_indication", m_ObjectTypeIndication);
    io.UI08("stream_type_byte", m_StreamTypeByte);
    io.UI24("buffer_size", m_BufferSize);
    io.UI32("max_bitrate", m_MaxBitrate);
    io.UI32("avg_bitrate", m_AvgBitrate);
}

const AP4_DecoderSpecificInfoDescriptor* AP4_DecoderConfigDescriptor::GetDecoderSpecificInfoDescriptor() const
{
    return dynamic_cast<const AP4_DecoderSpecificInfoDescriptor*>(
        FindSubDescriptor(AP4_DESCRIPTOR_TAG_DECODER_SPECIFIC_INFO));
}

AP4_DecoderSpecificInfoDescriptor::AP4_DecoderSpecificInfoDescriptor(const AP4_DataBuffer* info)
    : AP4_Descriptor(AP4_DESCRIPTOR_TAG_DECODER_SPECIFIC_INFO)
{
    // A null `info` leaves the descriptor with an empty payload.
    if (info) m_Info = *info;
}

void AP4_DecoderSpecificInfoDescriptor::DescribeFields(AP4_FieldIO& io)
{
    io.Rest("info", m_Info);
}

AP4_SLConfigDescriptor::AP4_SLConfigDescriptor(AP4_UI08 predefined)
    : AP4_Descriptor(AP4_DESCRIPTOR_TAG_SL_CONFIG), m_Predefined(predefined)
{
}

void AP4_SLConfigDescriptor::DescribeFields(AP4_FieldIO& io)
{
    // At least this one byte must be present, so an empty payload fails the parse. Whatever
    // follows it is kept as raw bytes, whichever value it has.
    io.UI08("predefined", m_Predefined);
    io.Rest("custom", m_Custom);
}
