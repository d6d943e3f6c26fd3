/*
 * Holds sample descriptions for video, audio and MPEG, AC-3 and E-AC-3 codecs, turns them back
 * into sample entry boxes, copies them, and decides whether two of them decode the same way.
 * Constructors deep-copy the configuration box and the other child boxes, and note a failed copy
 * in m_DetailsResult, since they cannot return one. ToAtom() builds a fresh entry, adds the
 * configuration box first and then the remaining boxes. Clone() runs the constructor again on the
 * object's own fields and lets Checked() discard a copy that recorded a failure.
 */
#include "ap4/file/Ap4SampleDescription.h"

#include <vector>

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"

// ---------------------------------------------------------------- AP4_SampleDescription

AP4_SampleDescription::AP4_SampleDescription(Type type, AP4_UI32 format, const AP4_AtomParent* details)
    : m_Type(type), m_Format(format)
{
    // No details is a normal case: m_Details stays empty and no failure is recorded.
    if (details == nullptr) return;
    for (AP4_List<AP4_Atom>::Item* item = details->GetChildren().FirstItem(); item; item = item->GetNext()) {
        // The entry type goes along with the box, so the copy is made in the context of the entry
        // it belongs to; AddDetailsTo passes m_Format for the same reason.
        AP4_Atom* copy = AP4_SampleEntry::CloneEntryChild(*item->GetData(), format);
        if (copy == nullptr) {
            m_DetailsResult = AP4_ERROR_INTERNAL;
            // One box that cannot be copied does not stop the loop. The rest are still kept, and
            // the recorded failure tells callers that the set is incomplete.
            continue;
        }
        if (AP4_FAILED(m_Details.AddChild(copy))) {
            // A refused box has no parent to free it, so it is deleted here.
            delete copy;
            m_DetailsResult = AP4_ERROR_INTERNAL;
        }
    }
}

// Appends copies of the kept boxes to `entry` in their stored order and leaves m_Details as it
// was, so ToAtom() can be called repeatedly. It stops at the first failure with the earlier copies
// already in `entry`; callers must then drop the whole entry, which Finish does for them.
AP4_Result AP4_SampleDescription::AddDetailsTo(AP4_AtomParent& entry) const
{
    for (AP4_List<AP4_Atom>::Item* item = m_Details.GetChildren().FirstItem(); item; item = item->GetNext()) {
        AP4_Atom* copy = AP4_SampleEntry::CloneEntryChild(*item->GetData(), m_Format);
        if (copy == nullptr) return AP4_ERROR_INTERNAL;
        const AP4_Result result = entry.AddChild(copy);
        if (AP4_FAILED(result)) {
            delete copy;
            return result;
        }
    }
    return AP4_SUCCESS;
}

namespace {

// Hands out a finished entry, or nothing when a step failed.
AP4_Atom* Finish(std::unique_ptr<AP4_SampleEntry>& entry, AP4_Result result)
{
    // The pointer is taken by reference and left untouched on failure, so the caller's unique_ptr
    // frees the incomplete entry as ToAtom() returns.
    if (AP4_FAILED(result)) return nullptr;
    return entry.release();
}

// Takes ownership of a freshly constructed `copy` and either returns it or deletes it. The outcome
// is read before the delete and stored through `result` in both cases, so a caller that gets null
// can learn why; `result` itself may be null.
template <typename T>
AP4_SampleDescription* Checked(T* copy, AP4_Result* result)
{
    const AP4_Result outcome = copy->GetDetailsResult();
    if (result) *result = outcome;
    if (AP4_FAILED(outcome)) {
        delete copy;
        return nullptr;
    }
    return copy;
}

}  // namespace

// ---------------------------------------------------------------- video and audio parts

AP4_SampleEntry* AP4_VideoSampleDescription::MakeEntry(AP4_UI32 format) const
{
    // The format is a parameter because this part of a description does not know its own 4CC; the
    // ToAtom() methods pass m_Format. The entry comes back without children.
    return new AP4_VisualSampleEntry(format, m_Width, m_Height, m_Depth, m_CompressorName.c_str());
}

AP4_SampleEntry* AP4_AudioSampleDescription::MakeEntry(AP4_UI32 format) const
{
    return new AP4_AudioSampleEntry(format, m_SampleRate, m_SampleSize, m_ChannelCount);
}

// ---------------------------------------------------------------- AP4_UnknownSampleDescription

AP4_UnknownSampleDescription::AP4_UnknownSampleDescription(AP4_Atom* atom)
    : AP4_SampleDescription(TYPE_UNKNOWN, atom ? atom->GetType() : 0, nullptr), m_Atom(atom ? atom->Clone() : nullptr)
{
}

// Hands out a new copy, which the caller owns, and keeps m_Atom. Null means either that there was
// no box or that copying it failed.
AP4_Atom* AP4_UnknownSampleDescription::ToAtom() const
{
    return m_Atom ? m_Atom->Clone() : nullptr;
}

AP4_SampleDescription* AP4_UnknownSampleDescription::Clone(AP4_Result* result) const
{
    std::unique_ptr<AP4_UnknownSampleDescription> copy(new AP4_UnknownSampleDescription(m_Atom.get()));
    // A null box in the copy is a failure only when this object has one to copy. A description
    // made from a null atom clones successfully into another one without a box.
    const bool ok = copy->GetAtom() != nullptr || m_Atom == nullptr;
    if (result) *result = ok ? AP4_SUCCESS : AP4_ERROR_INTERNAL;
    return ok ? copy.release() : nullptr;
}

// ---------------------------------------------------------------- generic video / audio

AP4_GenericVideoSampleDescription::AP4_GenericVideoSampleDescription(AP4_UI32 format, AP4_UI16 width,
                                                                     AP4_UI16 height, AP4_UI16 depth,
                                                                     const char* compressor_name,
                                                                     const AP4_AtomParent* details)
    : AP4_SampleDescription(TYPE_UNKNOWN, format, details),
      AP4_VideoSampleDescription(width, height, depth, compressor_name)
{
}

AP4_Atom* AP4_GenericVideoSampleDescription::ToAtom() const
{
    std::unique_ptr<AP4_SampleEntry> entry(MakeEntry(m_Format));
    // AddDetailsTo is evaluated as an argument, so the entry is already filled, or has failed part
    // way, by the time Finish decides whether to release it.
    return Finish(entry, AddDetailsTo(*entry));
}

AP4_SampleDescription* AP4_GenericVideoSampleDescription::Clone(AP4_Result* result) const
{
    // &m_Details goes in as the constructor's `details`, so the other boxes are copied by the same
    // loop as on first construction and report failure the same way.
    return Checked(new AP4_GenericVideoSampleDescription(m_Format, m_Width, m_Height, m_Depth,
                                                         m_CompressorName.c_str(), &m_Details),
                   result);
}

AP4_GenericAudioSampleDescription::AP4_GenericAudioSampleDescription(AP4_UI32 format, AP4_UI32 sample_rate,
                                                                     AP4_UI16 sample_size, AP4_UI16 channel_count,
                                                                     const AP4_AtomParent* details)
    : AP4_SampleDescription(TYPE_UNKNOWN, format, details),
      AP4_AudioSampleDescription(sample_rate, sample_size, channel_count)
{
}

AP4_Atom* AP4_GenericAudioSampleDescription::ToAtom() const
{
    std::unique_ptr<AP4_SampleEntry> entry(MakeEntry(m_Format));
    return Finish(entry, AddDetailsTo(*entry));
}

AP4_SampleDescription* AP4_GenericAudioSampleDescription::Clone(AP4_Result* result) const
{
    return Checked(
        new AP4_GenericAudioSampleDescription(m_Format, m_SampleRate, m_SampleSize, m_ChannelCount, &m_Details),
        result);
}

// ---------------------------------------------------------------- AVC

AP4_AvcSampleDescription::AP4_AvcSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height,
                                                   AP4_UI16 depth, const char* compressor_name,
                                                   const AP4_AvccAtom* avcc, const AP4_AtomParent* details)
    : AP4_SampleDescription(TYPE_AVC, format, details),
      AP4_VideoSampleDescription(width, height, depth, compressor_name)
{
    // The record is rebuilt by parsing the raw payload bytes of `avcc`, so this object owns its
    // box and the caller's may go away.
    if (avcc) {
        const AP4_DataBuffer& raw = avcc->GetRawBytes();
        m_Avcc.reset(AP4_AvccAtom::CreateFromPayload(raw.GetData(), raw.GetDataSize()));
        if (m_Avcc == nullptr) m_DetailsResult = AP4_ERROR_INTERNAL;
    }
    // Keeps m_Avcc non-null whatever happened above, because the getters, ToAtom() and Clone()
    // dereference it unchecked. A null `avcc` ends here too, but without a recorded error: it
    // gives a default record and leaves the result alone.
    if (m_Avcc == nullptr) m_Avcc.reset(new AP4_AvccAtom());
}

AP4_AvcSampleDescription::AP4_AvcSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height,
                                                   AP4_UI16 depth, const char* compressor_name, AP4_UI08 profile,
                                                   AP4_UI08 level, AP4_UI08 profile_compatibility,
                                                   AP4_UI08 nalu_length_size,
                                                   const AP4_Array<AP4_DataBuffer>& sequence_parameters,
                                                   const AP4_Array<AP4_DataBuffer>& picture_parameters)
    : AP4_SampleDescription(TYPE_AVC, format, nullptr),
      AP4_VideoSampleDescription(width, height, depth, compressor_name),
      m_Avcc(new AP4_AvccAtom(profile, level, profile_compatibility, nalu_length_size, 1, 0, 0, sequence_parameters,
                              picture_parameters))
{
    // The record is assembled from separate fields here, so the failure to watch for is in
    // building it rather than in copying. Details were passed as null, which means this assignment
    // cannot hide an earlier copy error.
    m_DetailsResult = m_Avcc->GetBuildResult();
}

AP4_AvcSampleDescription::~AP4_AvcSampleDescription() {}

// This getter and those below read straight from the configuration box, which is the single place
// these values are stored. They rely on both constructors leaving m_Avcc set.
AP4_UI08 AP4_AvcSampleDescription::GetProfile() const { return m_Avcc->GetProfile(); }
AP4_UI08 AP4_AvcSampleDescription::GetLevel() const { return m_Avcc->GetLevel(); }
AP4_UI08 AP4_AvcSampleDescription::GetProfileCompatibility() const { return m_Avcc->GetProfileCompatibility(); }
AP4_UI08 AP4_AvcSampleDescription::GetNaluLengthSize() const { return m_Avcc->GetNaluLengthSize(); }
const AP4_Array<AP4_DataBuffer>& AP4_AvcSampleDescription::GetSequenceParameters() const
{
    return m_Avcc->GetSequenceParameters();
}
const AP4_Array<AP4_DataBuffer>& AP4_AvcSampleDescription::GetPictureParameters() const
{
    return m_Avcc->GetPictureParameters();
}
const AP4_DataBuffer& AP4_AvcSampleDescription::GetRawBytes() const { return m_Avcc->GetRawBytes(); }

AP4_Atom* AP4_AvcSampleDescription::ToAtom() const
{
    std::unique_ptr<AP4_SampleEntry> entry(MakeEntry(m_Format));
    std::unique_ptr<AP4_Atom> avcc(m_Avcc->Clone());
    if (avcc == nullptr) return nullptr;
    // The configuration box goes in ahead of the details, so it is the entry's first child. `avcc`
    // keeps ownership until AddChild has succeeded, which lets the early return free both the box
    // and the entry.
    const AP4_Result result = entry->AddChild(avcc.get());
    if (AP4_FAILED(result)) return nullptr;
    avcc.release();
    return Finish(entry, AddDetailsTo(*entry));
}

AP4_SampleDescription* AP4_AvcSampleDescription::Clone(AP4_Result* result) const
{
    return Checked(new AP4_AvcSampleDescription(m_Format, m_Width, m_Height, m_Depth, m_CompressorName.c_str(),
                                                m_Avcc.get(), &m_Details),
                   result);
}

// ---------------------------------------------------------------- HEVC

AP4_HevcSampleDescription::AP4_HevcSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height,
                                                     AP4_UI16 depth, const char* compressor_name,
                                                     const AP4_HvccAtom* hvcc, const AP4_AtomParent* details)
    : AP4_SampleDescription(TYPE_HEVC, format, details),
      AP4_VideoSampleDescription(width, height, depth, compressor_name)
{
    // Same scheme as the AVC constructor: parse the raw payload into an own box, record a failure
    // if that yields nothing, and fall back to a default box so that m_Hvcc is never null.
    if (hvcc) {
        const AP4_DataBuffer& raw = hvcc->GetRawBytes();
        m_Hvcc.reset(AP4_HvccAtom::CreateFromPayload(raw.GetData(), raw.GetDataSize()));
        if (m_Hvcc == nullptr) m_DetailsResult = AP4_ERROR_INTERNAL;
    }
    if (m_Hvcc == nullptr) m_Hvcc.reset(new AP4_HvccAtom());
}

AP4_HevcSampleDescription::~AP4_HevcSampleDescription() {}

AP4_UI08 AP4_HevcSampleDescription::GetGeneralProfile() const { return m_Hvcc->GetGeneralProfile(); }
AP4_UI08 AP4_HevcSampleDescription::GetGeneralLevel() const { return m_Hvcc->GetGeneralLevel(); }
AP4_UI08 AP4_HevcSampleDescription::GetNaluLengthSize() const { return m_Hvcc->GetNaluLengthSize(); }
const AP4_DataBuffer& AP4_HevcSampleDescription::GetRawBytes() const { return m_Hvcc->GetRawBytes(); }

AP4_Atom* AP4_HevcSampleDescription::ToAtom() const
{
    std::unique_ptr<AP4_SampleEntry> entry(MakeEntry(m_Format));
    std::unique_ptr<AP4_Atom> hvcc(m_Hvcc->Clone());
    if (hvcc == nullptr) return nullptr;
    // The order matters for the written entry: 'hvcC' first, then the boxes of m_Details.
    // Ownership passes to the entry only once the add has succeeded.
    const AP4_Result result = entry->AddChild(hvcc.get());
    if (AP4_FAILED(result)) return nullptr;
    hvcc.release();
    return Finish(entry, AddDetailsTo(*entry));
}

AP4_SampleDescription* AP4_HevcSampleDescription::Clone(AP4_Result* result) const
{
    return Checked(new AP4_HevcSampleDescription(m_Format, m_Width, m_Height, m_Depth, m_CompressorName.c_str(),
                                                 m_Hvcc.get(), &m_Details),
                   result);
}

// ---------------------------------------------------------------- MPEG

AP4_MpegSampleDescription::AP4_MpegSampleDescription(AP4_UI32 format, AP4_UI08 stream_type, AP4_UI08 oti,
                                                     const AP4_DataBuffer* decoder_info, AP4_UI32 buffer_size,
                                                     AP4_UI32 max_bitrate, AP4_UI32 avg_bitrate,
                                                     const AP4_AtomParent* details)
    : AP4_SampleDescription(TYPE_MPEG, format, details), m_StreamType(stream_type), m_ObjectTypeIndication(oti),
      m_BufferSize(buffer_size), m_MaxBitrate(max_bitrate), m_AvgBitrate(avg_bitrate)
{
    // A null `decoder_info` leaves the member empty, and CreateEsdsAtom and
    // GetMpeg4AudioObjectType both read an empty buffer as no decoder information.
    if (decoder_info) m_DecoderInfo = *decoder_info;
}

// Builds the descriptor tree from the inside out: decoder specific information into the decoder
// configuration, that into the ES descriptor, followed by the SL configuration. Null when a step
// is refused or the result is too large.
AP4_Atom* AP4_MpegSampleDescription::CreateEsdsAtom() const
{
    std::unique_ptr<AP4_EsDescriptor> es(new AP4_EsDescriptor(0));
    std::unique_ptr<AP4_DecoderConfigDescriptor> config(
        new AP4_DecoderConfigDescriptor(m_ObjectTypeIndication, m_StreamType, m_BufferSize, m_MaxBitrate, m_AvgBitrate));
    // An empty buffer adds no descriptor at all, rather than one with an empty payload.
    if (m_DecoderInfo.GetDataSize() != 0) {
        if (AP4_FAILED(config->AddSubDescriptor(new AP4_DecoderSpecificInfoDescriptor(&m_DecoderInfo)))) return nullptr;
    }
    if (AP4_FAILED(es->AddSubDescriptor(config.release()))) return nullptr;
    if (AP4_FAILED(es->AddSubDescriptor(new AP4_SLConfigDescriptor(2)))) return nullptr;
    // Checked after both sub-descriptors are in, since only then is the payload size final.
    if (es->GetPayloadSize() > AP4_DESCRIPTOR_MAX_PAYLOAD_SIZE) return nullptr;
    return new AP4_EsdsAtom(es.release());
}

AP4_MpegAudioSampleDescription::AP4_MpegAudioSampleDescription(AP4_UI08 oti, AP4_UI32 sample_rate,
                                                               AP4_UI16 sample_size, AP4_UI16 channel_count,
                                                               const AP4_DataBuffer* decoder_info,
                                                               AP4_UI32 buffer_size, AP4_UI32 max_bitrate,
                                                               AP4_UI32 avg_bitrate, const AP4_AtomParent* details)
    : AP4_MpegSampleDescription(AP4_ATOM_TYPE_MP4A, AP4_STREAM_TYPE_AUDIO, oti, decoder_info, buffer_size,
                                max_bitrate, avg_bitrate, details),
      AP4_AudioSampleDescription(sample_rate, sample_size, channel_count)
{
}

// Reads the audio object type from the start of the decoder information. 0 means that it cannot be
// told: another object type indication, no bytes, or an escape code cut off after the first byte.
AP4_UI08 AP4_MpegAudioSampleDescription::GetMpeg4AudioObjectType() const
{
    if (m_ObjectTypeIndication != AP4_OTI_MPEG4_AUDIO || m_DecoderInfo.GetDataSize() < 1) return 0;
    const AP4_UI08* info = m_DecoderInfo.GetData();
    // The type is the top 5 bits of the first byte: 0x12 is 00010 010, which gives 2. The value 31
    // is no type itself but announces the longer form.
    const AP4_UI08 type = info[0] >> 3;
    if (type != 31) return type;
    // Escape: 6 more bits, plus 32.
    if (m_DecoderInfo.GetDataSize() < 2) return 0;
    // The 6 bits are the low 3 of the first byte followed by the top 3 of the second. For 0xF9
    // 0x40 they are 001 and 010, so 8 + 2 = 10 and the type is 42. The result lies between 32 and
    // 95.
    return static_cast<AP4_UI08>(32 + (((info[0] & 7) << 3) | (info[1] >> 5)));
}

AP4_Atom* AP4_MpegAudioSampleDescription::ToAtom() const
{
    std::unique_ptr<AP4_SampleEntry> entry(MakeEntry(m_Format));
    std::unique_ptr<AP4_Atom> esds(CreateEsdsAtom());
    if (esds == nullptr) return nullptr;
    // 'esds' goes in before the other boxes, as the configuration boxes do in the other codecs'
    // entries.
    const AP4_Result result = entry->AddChild(esds.get());
    if (AP4_FAILED(result)) return nullptr;
    esds.release();
    return Finish(entry, AddDetailsTo(*entry));
}

AP4_SampleDescription* AP4_MpegAudioSampleDescription::Clone(AP4_Result* result) const
{
    // Format and stream type are not passed on because this class's constructor fixes them to
    // 'mp4a' and audio.
    return Checked(new AP4_MpegAudioSampleDescription(m_ObjectTypeIndication, m_SampleRate, m_SampleSize,
                                                      m_ChannelCount, &m_DecoderInfo, m_BufferSize, m_MaxBitrate,
                                                      m_AvgBitrate, &m_Details),
                   result);
}

// ---------------------------------------------------------------- decoding alike

namespace {

// The box as written; false when it cannot be.
bool AtomBytes(AP4_Atom& atom, AP4_DataBuffer& bytes)
{
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream();  // count 1, released below
    const bool written = AP4_SUCCEEDED(atom.Write(*stream)) &&
                         AP4_SUCCEEDED(bytes.SetData(stream->GetData(), stream->GetDataSize()));
    // Must follow SetData, which reads from the stream's own memory. Both outcomes pass through
    // here, so the reference is dropped even when writing failed.
    stream->Release();
    return written;
}

// The boxes of an entry that say how its samples decode: all but 'btrt',
// and but a 'pasp' of square pixels (what its absence means too).
std::vector<AP4_Atom*> DecodingDetails(const AP4_AtomParent& details)
{
    // The pointers are borrowed from `details` and stay valid only as long as it does; the list is
    // meant for immediate comparison.
    std::vector<AP4_Atom*> atoms;
    for (AP4_List<AP4_Atom>::Item* item = details.GetChildren().FirstItem(); item; item = item->GetNext()) {
        AP4_Atom* atom = item->GetData();
        if (atom->GetType() == AP4_ATOM_TYPE_BTRT) continue;
        if (auto* pasp = dynamic_cast<AP4_PaspAtom*>(atom)) {
            // Only the ratio counts, so spacings of 1:1 and 4:4 are both left out, whereas 4:3 is
            // kept.
            if (pasp->GetHSpacing() == pasp->GetVSpacing()) continue;
        }
        atoms.push_back(atom);
    }
    return atoms;
}

// Compares the lists position by position on the serialized bytes. The same boxes in another order
// therefore count as different.
bool SameAtoms(const std::vector<AP4_Atom*>& a, const std::vector<AP4_Atom*>& b)
{
    if (a.size() != b.size()) return false;
    AP4_DataBuffer left;
    AP4_DataBuffer right;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i]->GetType() != b[i]->GetType()) return false;
        // A box that cannot be written counts as a difference, so a failure leads to "not alike"
        // and never to a false match.
        if (!AtomBytes(*a[i], left) || !AtomBytes(*b[i], right) || left != right) return false;
    }
    return true;
}

bool SameOptionalAtom(const AP4_Atom* a, const AP4_Atom* b)
{
    // With at least one pointer null, they are equal only when both are.
    if (a == nullptr || b == nullptr) return a == b;
    return SameAtoms({const_cast<AP4_Atom*>(a)}, {const_cast<AP4_Atom*>(b)});
}

// Where a configuration box's payload gives the stream's bit rate: the
// 5 bits of 'dac3' after its first 14, the first 13 of 'dec3'.
struct RateBits {
    // Bit offset from the start of the payload, the box header excluded, counting from the most
    // significant bit of the first byte.
    unsigned first;
    unsigned count;
};
// Bits 14 to 18 are the low 2 bits of payload byte 1 and the high 3 of byte 2, so the masks clear
// 0x03 and 0xE0 there.
const RateBits kDac3Rate = {14, 5};
// Bits 0 to 12 are all of payload byte 0 and the high 5 bits of byte 1, the 0xF8 part.
const RateBits kDec3Rate = {0, 13};

// Whether two AC-3 or E-AC-3 configuration boxes agree in all but the bit
// rate, which says nothing of how the frames decode.
bool SameConfigBesidesRate(const AP4_Atom& a, const AP4_Atom& b, RateBits rate)
{
    AP4_DataBuffer left;
    AP4_DataBuffer right;
    // Equal lengths are required up front, so that one bounds check in the loop below serves both
    // buffers.
    if (!AtomBytes(const_cast<AP4_Atom&>(a), left) || !AtomBytes(const_cast<AP4_Atom&>(b), right) ||
        left.GetDataSize() != right.GetDataSize()) {
        return false;
    }
    // AtomBytes writes the whole box, so the payload begins behind the header and bit positions
    // are shifted by it.
    const AP4_Size header = AP4_ATOM_HEADER_SIZE;
    for (unsigned bit = rate.first; bit < rate.first + rate.count; ++bit) {
        const AP4_Size at = header + bit / 8;
        // A payload too short to hold the whole rate field is compared on the bytes it has, with
        // no write past the end.
        if (at >= left.GetDataSize()) break;
        const AP4_UI08 mask = static_cast<AP4_UI08>(0x80u >> (bit % 8));
        // Clearing the bit on both sides makes it equal whatever it was. Only these local copies
        // change, not the boxes.
        left.UseData()[at] &= static_cast<AP4_UI08>(~mask);
        right.UseData()[at] &= static_cast<AP4_UI08>(~mask);
    }
    return left == right;
}

// A copy of a configuration box of an entry of `entry_type`, as its own
// class; null when it cannot be made.
template <typename T>
std::unique_ptr<T> CopyConfig(const T& atom, AP4_UI32 entry_type)
{
    std::unique_ptr<AP4_Atom> copy(AP4_SampleEntry::CloneEntryChild(const_cast<T&>(atom), entry_type));
    // The clone may be null or come back as a different class; both fail the cast, and `copy` then
    // frees the object. After this test the static_cast below is known to be valid.
    if (dynamic_cast<T*>(copy.get()) == nullptr) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(copy.release()));
}

}  // namespace

// Compares from the general to the specific: type and format, picture or sound fields, codec
// configuration, then the remaining boxes. What does not affect decoding is ignored, such as the
// compressor name and bit rates. Protected descriptions take a path of their own.
bool AP4_DescriptionsDecodeAlike(const AP4_SampleDescription& a, const AP4_SampleDescription& b)
{
    // The format is part of the test, so 'avc1' and 'avc3' entries with identical records are not
    // alike.
    if (a.GetType() != b.GetType() || a.GetFormat() != b.GetFormat()) return false;
    if (a.GetType() == AP4_SampleDescription::TYPE_PROTECTED) {
        const auto* pa = dynamic_cast<const AP4_ProtectedSampleDescription*>(&a);
        const auto* pb = dynamic_cast<const AP4_ProtectedSampleDescription*>(&b);
        // Reached when a cast failed on either side; the pointers match only if both did.
        if (pa == nullptr || pb == nullptr) return pa == pb;
        if (pa->GetOriginalFormat() != pb->GetOriginalFormat() || pa->GetSchemeType() != pb->GetSchemeType() ||
            pa->GetSchemeVersion() != pb->GetSchemeVersion() || pa->GetSchemeUri() != pb->GetSchemeUri() ||
            !SameOptionalAtom(pa->GetSchemeInfo(), pb->GetSchemeInfo())) {
            return false;
        }
        const AP4_SampleDescription* oa = pa->GetOriginalSampleDescription();
        const AP4_SampleDescription* ob = pb->GetOriginalSampleDescription();
        if (oa == nullptr || ob == nullptr) return oa == ob;
        // The protection agrees, so the clear descriptions decide. The outer object's own details
        // need no look, because its constructor passes none to the base class.
        return AP4_DescriptionsDecodeAlike(*oa, *ob);
    }

    // The picture or the sound.
    const auto* va = dynamic_cast<const AP4_VideoSampleDescription*>(&a);
    const auto* vb = dynamic_cast<const AP4_VideoSampleDescription*>(&b);
    // A description with a picture never matches one without. Past this line `va` and `vb` are
    // both set or both null, which is why the next test checks only `va`; the audio part works the
    // same way.
    if ((va == nullptr) != (vb == nullptr)) return false;
    if (va != nullptr && (va->GetWidth() != vb->GetWidth() || va->GetHeight() != vb->GetHeight() ||
                          va->GetDepth() != vb->GetDepth())) {
        return false;
    }
    const auto* aa = dynamic_cast<const AP4_AudioSampleDescription*>(&a);
    const auto* ab = dynamic_cast<const AP4_AudioSampleDescription*>(&b);
    if ((aa == nullptr) != (ab == nullptr)) return false;
    if (aa != nullptr && (aa->GetSampleRate() != ab->GetSampleRate() || aa->GetSampleSize() != ab->GetSampleSize() ||
                          aa->GetChannelCount() != ab->GetChannelCount())) {
        return false;
    }

    // The codec's configuration.
    if (const auto* avc = dynamic_cast<const AP4_AvcSampleDescription*>(&a)) {
        const auto* other = dynamic_cast<const AP4_AvcSampleDescription*>(&b);
        // The raw record is compared as a whole, so a difference in its parameter sets, or in
        // their order, makes the descriptions differ.
        if (other == nullptr || avc->GetRawBytes() != other->GetRawBytes()) return false;
    } else if (const auto* hevc = dynamic_cast<const AP4_HevcSampleDescription*>(&a)) {
        const auto* other = dynamic_cast<const AP4_HevcSampleDescription*>(&b);
        if (other == nullptr || hevc->GetRawBytes() != other->GetRawBytes()) return false;
    } else if (const auto* mpeg = dynamic_cast<const AP4_MpegSampleDescription*>(&a)) {
        const auto* other = dynamic_cast<const AP4_MpegSampleDescription*>(&b);
        // Buffer size and the maximum and average bit rates are left out on purpose: two streams
        // that differ only in these decode alike.
        if (other == nullptr || mpeg->GetStreamType() != other->GetStreamType() ||
            mpeg->GetObjectTypeIndication() != other->GetObjectTypeIndication() ||
            mpeg->GetDecoderInfo() != other->GetDecoderInfo()) {
            return false;
        }
    } else if (const auto* ac3 = dynamic_cast<const AP4_Ac3SampleDescription*>(&a)) {
        const auto* other = dynamic_cast<const AP4_Ac3SampleDescription*>(&b);
        // Two 'dac3' boxes that differ only in the rate field pass; a difference in another bit of
        // the box fails.
        if (other == nullptr || !SameConfigBesidesRate(ac3->GetDac3Atom(), other->GetDac3Atom(), kDac3Rate)) {
            return false;
        }
    } else if (const auto* eac3 = dynamic_cast<const AP4_Eac3SampleDescription*>(&a)) {
        const auto* other = dynamic_cast<const AP4_Eac3SampleDescription*>(&b);
        if (other == nullptr || !SameConfigBesidesRate(eac3->GetDec3Atom(), other->GetDec3Atom(), kDec3Rate)) {
            return false;
        }
    } else if (const auto* unknown = dynamic_cast<const AP4_UnknownSampleDescription*>(&a)) {
        const auto* other = dynamic_cast<const AP4_UnknownSampleDescription*>(&b);
        // The box of an unknown entry is compared whole, since nothing is known about which parts
        // of it matter. Generic video and audio descriptions match no branch of this chain and are
        // judged by their fields and details alone.
        if (other == nullptr || !SameOptionalAtom(unknown->GetAtom(), other->GetAtom())) return false;
    }
    // Last, the boxes outside the codec configuration, with 'btrt' and square-pixel 'pasp'
    // filtered out, so an entry that has 'btrt' can match one that does not.
    return SameAtoms(DecodingDetails(a.GetDetails()), DecodingDetails(b.GetDetails()));
}

// ---------------------------------------------------------------- AC-3 and E-AC-3

AP4_Ac3SampleDescription::AP4_Ac3SampleDescription(AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                                   AP4_UI16 channel_count, const AP4_Dac3Atom& dac3,
                                                   const AP4_AtomParent* details)
    : AP4_SampleDescription(TYPE_AC3, AP4_ATOM_TYPE_AC_3, details),
      AP4_AudioSampleDescription(sample_rate, sample_size, channel_count),
      m_Dac3(CopyConfig(dac3, AP4_ATOM_TYPE_AC_3))
{
    // CopyConfig gives null when the copy fails. The default box put in its place keeps m_Dac3
    // safe to dereference in ToAtom() and Clone(), while the recorded error marks the description
    // as failed.
    if (m_Dac3 == nullptr) {
        m_DetailsResult = AP4_ERROR_INTERNAL;
        m_Dac3.reset(new AP4_Dac3Atom());
    }
}

AP4_Ac3SampleDescription::~AP4_Ac3SampleDescription() {}

AP4_Atom* AP4_Ac3SampleDescription::ToAtom() const
{
    std::unique_ptr<AP4_SampleEntry> entry(MakeEntry(m_Format));
    std::unique_ptr<AP4_Atom> dac3(CopyConfig(*m_Dac3, m_Format));
    // A failed copy and a refused add end alike: `dac3` and `entry` free what they hold. The box
    // is released only after the entry has taken it.
    if (dac3 == nullptr || AP4_FAILED(entry->AddChild(dac3.get()))) return nullptr;
    dac3.release();
    return Finish(entry, AddDetailsTo(*entry));
}

AP4_SampleDescription* AP4_Ac3SampleDescription::Clone(AP4_Result* result) const
{
    // The format is not an argument, as the constructor sets it to 'ac-3' itself.
    return Checked(new AP4_Ac3SampleDescription(m_SampleRate, m_SampleSize, m_ChannelCount, *m_Dac3, &m_Details),
                   result);
}

AP4_Eac3SampleDescription::AP4_Eac3SampleDescription(AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                                     AP4_UI16 channel_count, const AP4_Dec3Atom& dec3,
                                                     const AP4_AtomParent* details)
    : AP4_SampleDescription(TYPE_EAC3, AP4_ATOM_TYPE_EC_3, details),
      AP4_AudioSampleDescription(sample_rate, sample_size, channel_count),
      m_Dec3(CopyConfig(dec3, AP4_ATOM_TYPE_EC_3))
{
    // As for AC-3: record the failure, then put in a default box so that later dereferences of
    // m_Dec3 hold.
    if (m_Dec3 == nullptr) {
        m_DetailsResult = AP4_ERROR_INTERNAL;
        m_Dec3.reset(new AP4_Dec3Atom());
    }
}

AP4_Eac3SampleDescription::~AP4_Eac3SampleDescription() {}

AP4_Atom* AP4_Eac3SampleDescription::ToAtom() const
{
    std::unique_ptr<AP4_SampleEntry> entry(MakeEntry(m_Format));
    // A fresh copy is made for the entry, because the entry will own and free its children while
    // m_Dec3 stays with this object.
    std::unique_ptr<AP4_Atom> dec3(CopyConfig(*m_Dec3, m_Format));
    if (dec3 == nullptr || AP4_FAILED(entry->AddChild(dec3.get()))) return nullptr;
    dec3.release();
    return Finish(entry, AddDetailsTo(*entry));
}

AP4_SampleDescription* AP4_Eac3SampleDescription::Clone(AP4_Result* result) const
{
    // Copies 'dec3' and the details through the constructor; Checked() deletes the new object if
    // either copy failed.
    return Checked(new AP4_Eac3SampleDescription(m_SampleRate, m_SampleSize, m_ChannelCount, *m_Dec3, &m_Details),
                   result);
}
