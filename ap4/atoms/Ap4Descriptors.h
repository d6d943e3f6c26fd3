// MPEG-4 Systems descriptors, as carried by the 'esds' box: a tag byte, a
// size in 7-bit groups (top bit set on every group but the last), then the
// descriptor's fields and, for some kinds, more descriptors.
#ifndef SUTURA_AP4_ATOMS_AP4_DESCRIPTORS_H
#define SUTURA_AP4_ATOMS_AP4_DESCRIPTORS_H

#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4AtomFields.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

const AP4_UI08 AP4_DESCRIPTOR_TAG_ES = 0x03;
const AP4_UI08 AP4_DESCRIPTOR_TAG_DECODER_CONFIG = 0x04;
const AP4_UI08 AP4_DESCRIPTOR_TAG_DECODER_SPECIFIC_INFO = 0x05;
const AP4_UI08 AP4_DESCRIPTOR_TAG_SL_CONFIG = 0x06;

// Object type indications and stream types used by this layer.
const AP4_UI08 AP4_OTI_MPEG4_AUDIO = 0x40;
const AP4_UI08 AP4_OTI_MPEG2_AAC_AUDIO_LC = 0x67;
const AP4_UI08 AP4_OTI_MPEG1_AUDIO = 0x6B;
const AP4_UI08 AP4_STREAM_TYPE_VISUAL = 0x04;
const AP4_UI08 AP4_STREAM_TYPE_AUDIO = 0x05;

// The size field holds at most four 7-bit groups.
const AP4_UI32 AP4_DESCRIPTOR_MAX_PAYLOAD_SIZE = 0x0FFFFFFF;

// Descriptors in descriptors: a tag and a size of one byte at least.
const AP4_ChildKind AP4_DESCRIPTOR_CHILDREN = {2, AP4_MAX_DESCRIPTOR_DEPTH};

class AP4_Descriptor {
public:
    typedef AP4_UI08 Tag;

    explicit AP4_Descriptor(Tag tag) : m_Tag(tag) {}
    virtual ~AP4_Descriptor() {}
    AP4_Descriptor(const AP4_Descriptor&) = delete;
    AP4_Descriptor& operator=(const AP4_Descriptor&) = delete;

    Tag GetTag() const { return m_Tag; }

    // The descriptor's own fields after its size, described once for
    // parsing, writing, sizing and inspection. The walk's result is the
    // IO's.
    virtual void DescribeFields(AP4_FieldIO& io);

    // Fields + sub-descriptors + kept trailing bytes.
    AP4_UI32 GetPayloadSize() const;
    // Bytes of the size field as written: as many as it was read with (a
    // size written in more groups than needed stays so), at least as many
    // as the payload needs.
    AP4_UI08 GetSizeFieldLength() const;
    // 0 asks for the minimal length.
    void SetSizeFieldLength(AP4_UI08 length) { m_SizeFieldLength = length; }
    // Tag + size field + payload.
    AP4_UI32 GetSize() const;

    AP4_Result Write(AP4_ByteStream& stream) const;

    // The descriptors it holds (ES and decoder configuration descriptors).
    const std::vector<std::unique_ptr<AP4_Descriptor>>& GetSubDescriptors() const { return m_SubDescriptors; }
    // The first sub-descriptor with that tag, or null.
    AP4_Descriptor* FindSubDescriptor(Tag tag) const;
    // Takes ownership.
    AP4_Result AddSubDescriptor(AP4_Descriptor* descriptor);

    // A deep copy (written out and parsed back); null on failure.
    AP4_Descriptor* Clone() const;

    // Bytes after the fields and sub-descriptors that could not be a
    // descriptor (fewer than two); written back unchanged.
    const AP4_DataBuffer& GetTrailingBytes() const { return m_Trailing; }

protected:
    friend class AP4_DescriptorFactory;
    // Whether sub-descriptors follow the fields.
    virtual bool HasSubDescriptors() const { return false; }
    AP4_UI32 ComputeFieldsSize() const;

    Tag m_Tag;
    AP4_UI08 m_SizeFieldLength = 0;
    std::vector<std::unique_ptr<AP4_Descriptor>> m_SubDescriptors;
    AP4_DataBuffer m_Trailing;
};

// Parses descriptors from a stream.
class AP4_DescriptorFactory {
public:
    // One descriptor at the stream's position, enclosed by `depth`
    // descriptors; `bytes_available` is what encloses it and drops by the
    // descriptor's size. Fewer than two bytes available: AP4_ERROR_EOS. A
    // size field longer than four bytes, a size beyond what is available,
    // descriptors in it nested deeper than AP4_MAX_DESCRIPTOR_DEPTH, or
    // fields overrunning the descriptor: AP4_ERROR_INVALID_FORMAT. On
    // success the stream stands right after the descriptor.
    static AP4_Result CreateDescriptorFromStream(AP4_ByteStream& stream, AP4_LargeSize& bytes_available,
                                                 AP4_Descriptor*& descriptor, unsigned int depth = 0);
    // The descriptors that fill the `size` bytes at the stream's position,
    // each enclosed by `depth` descriptors, appended to `descriptors`; fewer
    // bytes than a descriptor's header left after them go to `trailing`.
    static AP4_Result ReadDescriptors(AP4_ByteStream& stream, AP4_LargeSize size, unsigned int depth,
                                      std::vector<std::unique_ptr<AP4_Descriptor>>& descriptors,
                                      AP4_DataBuffer& trailing);
    // Number of bytes of the minimal size field for a payload (1 to 4).
    static AP4_UI08 MinimalSizeFieldLength(AP4_UI32 payload_size);
};

// A descriptor we do not model: its payload kept as it is.
class AP4_UnknownDescriptor : public AP4_Descriptor {
public:
    AP4_UnknownDescriptor(Tag tag, const AP4_UI08* payload = nullptr, AP4_Size payload_size = 0);
    void DescribeFields(AP4_FieldIO& io) override;
    const AP4_DataBuffer& GetPayload() const { return m_Payload; }

private:
    AP4_DataBuffer m_Payload;
};

// ES_Descriptor (tag 3).
class AP4_EsDescriptor : public AP4_Descriptor {
public:
    enum {
        FLAG_STREAM_DEPENDENCY = 0x80,
        FLAG_URL = 0x40,
        FLAG_OCR_STREAM = 0x20,
    };
    // `flags` is the whole flags byte (flags above and the 5-bit priority).
    explicit AP4_EsDescriptor(AP4_UI16 es_id = 0, AP4_UI08 flags = 0, AP4_UI16 depends_on_es_id = 0,
                              const char* url = nullptr, AP4_UI16 ocr_es_id = 0);
    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI16 GetEsId() const { return m_EsId; }
    AP4_UI08 GetFlags() const { return m_Flags; }
    AP4_UI08 GetStreamPriority() const { return m_Flags & 0x1F; }
    AP4_UI16 GetDependsOn() const { return m_DependsOn; }
    const AP4_DataBuffer& GetUrl() const { return m_Url; }
    AP4_UI16 GetOcrEsId() const { return m_OcrEsId; }
    // The decoder configuration sub-descriptor, or null.
    const class AP4_DecoderConfigDescriptor* GetDecoderConfigDescriptor() const;

protected:
    bool HasSubDescriptors() const override { return true; }

private:
    AP4_UI16 m_EsId;
    AP4_UI08 m_Flags;
    AP4_UI16 m_DependsOn;
    AP4_DataBuffer m_Url;
    AP4_UI16 m_OcrEsId;
};

// DecoderConfigDescriptor (tag 4).
class AP4_DecoderConfigDescriptor : public AP4_Descriptor {
public:
    AP4_DecoderConfigDescriptor(AP4_UI08 object_type = 0, AP4_UI08 stream_type = 0, AP4_UI32 buffer_size = 0,
                                AP4_UI32 max_bitrate = 0, AP4_UI32 avg_bitrate = 0, bool up_stream = false);
    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI08 GetObjectTypeIndication() const { return m_ObjectTypeIndication; }
    AP4_UI08 GetStreamType() const { return m_StreamTypeByte >> 2; }
    bool GetUpStream() const { return (m_StreamTypeByte & 2) != 0; }
    AP4_UI32 GetBufferSize() const { return m_BufferSize; }
    AP4_UI32 GetMaxBitrate() const { return m_MaxBitrate; }
    AP4_UI32 GetAvgBitrate() const { return m_AvgBitrate; }
    // The decoder-specific information sub-descriptor, or null.
    const class AP4_DecoderSpecificInfoDescriptor* GetDecoderSpecificInfoDescriptor() const;

protected:
    bool HasSubDescriptors() const override { return true; }

private:
    AP4_UI08 m_ObjectTypeIndication;
    AP4_UI08 m_StreamTypeByte;  // stream type (6 bits), up-stream, reserved 1
    AP4_UI32 m_BufferSize;      // 24 bits
    AP4_UI32 m_MaxBitrate;
    AP4_UI32 m_AvgBitrate;
};

// DecoderSpecificInfo (tag 5): bytes only the decoder understands (the
// AudioSpecificConfig for AAC).
class AP4_DecoderSpecificInfoDescriptor : public AP4_Descriptor {
public:
    explicit AP4_DecoderSpecificInfoDescriptor(const AP4_DataBuffer* info = nullptr);
    void DescribeFields(AP4_FieldIO& io) override;
    const AP4_DataBuffer& GetDecoderSpecificInfo() const { return m_Info; }

private:
    AP4_DataBuffer m_Info;
};

// SLConfigDescriptor (tag 6): the predefined byte; a custom configuration
// (predefined 0) is kept as bytes.
class AP4_SLConfigDescriptor : public AP4_Descriptor {
public:
    explicit AP4_SLConfigDescriptor(AP4_UI08 predefined = 2);
    void DescribeFields(AP4_FieldIO& io) override;
    AP4_UI08 GetPredefined() const { return m_Predefined; }
    const AP4_DataBuffer& GetCustom() const { return m_Custom; }

private:
    AP4_UI08 m_Predefined;
    AP4_DataBuffer m_Custom;
};

#endif
