// The children of 'stsd' (sample entries: visual, audio, and any other kind
// kept as it is) and the boxes found inside them: the codec configuration
// records 'avcC', 'hvcC', 'esds', 'dac3', 'dec3', and 'btrt', 'pasp',
// 'colr'.
#ifndef SUTURA_AP4_ATOMS_AP4_SAMPLEENTRIES_H
#define SUTURA_AP4_ATOMS_AP4_SAMPLEENTRIES_H

#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/atoms/Ap4Descriptors.h"
#include "ap4/core/Ap4Array.h"

class AP4_SampleDescription;
class AP4_AtomFactory;

const AP4_Atom::Type AP4_ATOM_TYPE_AVC1 = AP4_ATOM_TYPE('a', 'v', 'c', '1');
const AP4_Atom::Type AP4_ATOM_TYPE_AVC2 = AP4_ATOM_TYPE('a', 'v', 'c', '2');
const AP4_Atom::Type AP4_ATOM_TYPE_AVC3 = AP4_ATOM_TYPE('a', 'v', 'c', '3');
const AP4_Atom::Type AP4_ATOM_TYPE_AVC4 = AP4_ATOM_TYPE('a', 'v', 'c', '4');
const AP4_Atom::Type AP4_ATOM_TYPE_HEV1 = AP4_ATOM_TYPE('h', 'e', 'v', '1');
const AP4_Atom::Type AP4_ATOM_TYPE_HVC1 = AP4_ATOM_TYPE('h', 'v', 'c', '1');
const AP4_Atom::Type AP4_ATOM_TYPE_ENCV = AP4_ATOM_TYPE('e', 'n', 'c', 'v');
const AP4_Atom::Type AP4_ATOM_TYPE_MP4V = AP4_ATOM_TYPE('m', 'p', '4', 'v');
const AP4_Atom::Type AP4_ATOM_TYPE_MP4A = AP4_ATOM_TYPE('m', 'p', '4', 'a');
const AP4_Atom::Type AP4_ATOM_TYPE_ENCA = AP4_ATOM_TYPE('e', 'n', 'c', 'a');
const AP4_Atom::Type AP4_ATOM_TYPE_AC_3 = AP4_ATOM_TYPE('a', 'c', '-', '3');
const AP4_Atom::Type AP4_ATOM_TYPE_EC_3 = AP4_ATOM_TYPE('e', 'c', '-', '3');
const AP4_Atom::Type AP4_ATOM_TYPE_DAC3 = AP4_ATOM_TYPE('d', 'a', 'c', '3');
const AP4_Atom::Type AP4_ATOM_TYPE_DEC3 = AP4_ATOM_TYPE('d', 'e', 'c', '3');
const AP4_Atom::Type AP4_ATOM_TYPE_AVCC = AP4_ATOM_TYPE('a', 'v', 'c', 'C');
const AP4_Atom::Type AP4_ATOM_TYPE_HVCC = AP4_ATOM_TYPE('h', 'v', 'c', 'C');
const AP4_Atom::Type AP4_ATOM_TYPE_ESDS = AP4_ATOM_TYPE('e', 's', 'd', 's');
const AP4_Atom::Type AP4_ATOM_TYPE_BTRT = AP4_ATOM_TYPE('b', 't', 'r', 't');
const AP4_Atom::Type AP4_ATOM_TYPE_PASP = AP4_ATOM_TYPE('p', 'a', 's', 'p');
const AP4_Atom::Type AP4_ATOM_TYPE_COLR = AP4_ATOM_TYPE('c', 'o', 'l', 'r');
const AP4_Atom::Type AP4_ATOM_TYPE_SINF = AP4_ATOM_TYPE('s', 'i', 'n', 'f');

// ---------------------------------------------------------------- sample entries

// Any child of 'stsd': 6 reserved bytes and the data reference index, then
// the kind's fields, then children. An entry of a kind not modelled keeps
// every byte after the data reference index as it is.
class AP4_SampleEntry : public AP4_ContainerAtom {
public:
    explicit AP4_SampleEntry(Type type, AP4_UI16 data_reference_index = 1);

    AP4_UI16 GetDataReferenceIndex() const { return m_DataReferenceIndex; }
    void SetDataReferenceIndex(AP4_UI16 index) { m_DataReferenceIndex = index; }

    void DescribeFields(AP4_FieldIO& io) override;
    // A deep copy, read back as an entry of 'stsd' whatever its parent.
    AP4_Atom* Clone() override;

    // A new description of this entry (caller owns it); null on failure.
    virtual AP4_SampleDescription* ToSampleDescription();
    // The same, as if the entry's type were `format` (used for protected
    // entries, whose original format is recorded elsewhere).
    virtual AP4_SampleDescription* ToTargetSampleDescription(AP4_UI32 format);

    // Whether entries of this type are modelled as visual or audio entries.
    static bool IsVisualType(Type type);
    static bool IsAudioType(Type type);

    // The bytes after the data reference index of an entry not modelled.
    const AP4_DataBuffer& GetRawFields() const { return m_Raw; }

    // A copy of a child box, read back as a child of an entry of
    // `entry_type`; null on failure.
    static AP4_Atom* CloneEntryChild(AP4_Atom& child, Type entry_type);

protected:
    // The fields after the data reference index.
    virtual void DescribeEntryFields(AP4_FieldIO& io);

    AP4_UI32 m_Reserved1 = 0;  // the 6 reserved bytes
    AP4_UI16 m_Reserved2 = 0;
    AP4_UI16 m_DataReferenceIndex;
    AP4_DataBuffer m_Raw;
};

// avc1 avc3 hev1 hvc1 encv mp4v vp09 av01 ...
class AP4_VisualSampleEntry : public AP4_SampleEntry {
public:
    explicit AP4_VisualSampleEntry(Type type, AP4_UI16 width = 0, AP4_UI16 height = 0, AP4_UI16 depth = 0x18,
                                   const char* compressor_name = nullptr);

    AP4_UI16 GetWidth() const { return m_Width; }
    AP4_UI16 GetHeight() const { return m_Height; }
    AP4_UI16 GetDepth() const { return m_Depth; }
    AP4_UI32 GetHorizResolution() const { return m_HorizResolution; }
    AP4_UI32 GetVertResolution() const { return m_VertResolution; }
    AP4_UI16 GetFrameCount() const { return m_FrameCount; }
    // The name from the 32-byte Pascal string (at most 31 characters).
    std::string GetCompressorName() const;

    void SetWidth(AP4_UI16 width) { m_Width = width; }
    void SetHeight(AP4_UI16 height) { m_Height = height; }

    AP4_SampleDescription* ToTargetSampleDescription(AP4_UI32 format) override;

protected:
    void DescribeEntryFields(AP4_FieldIO& io) override;

private:
    AP4_UI16 m_Predefined1 = 0;
    AP4_UI16 m_Reserved2 = 0;
    AP4_UI32 m_Predefined2[3] = {0, 0, 0};
    AP4_UI16 m_Width;
    AP4_UI16 m_Height;
    AP4_UI32 m_HorizResolution = 0x00480000;
    AP4_UI32 m_VertResolution = 0x00480000;
    AP4_UI32 m_Reserved3 = 0;
    AP4_UI16 m_FrameCount = 1;
    AP4_DataBuffer m_CompressorName;  // always 32 bytes
    AP4_UI16 m_Depth;
    AP4_UI16 m_Predefined3 = 0xFFFF;
};

// mp4a enca ac-3 Opus ... Versions 1 and 2 of the sound description carry
// more fields; they are kept.
class AP4_AudioSampleEntry : public AP4_SampleEntry {
public:
    // `sample_rate` in Hz.
    explicit AP4_AudioSampleEntry(Type type, AP4_UI32 sample_rate = 0, AP4_UI16 sample_size = 16,
                                  AP4_UI16 channel_count = 2);

    AP4_UI16 GetVersion16() const { return m_EntryVersion; }
    AP4_UI16 GetChannelCount() const;
    AP4_UI16 GetSampleSize() const;
    // Integer Hz (version 2: the 64-bit floating-point rate, rounded down).
    AP4_UI32 GetSampleRate() const;
    // The 16.16 field of the common part.
    AP4_UI32 GetSampleRate16_16() const { return m_SampleRate; }
    AP4_UI16 GetCompressionId() const { return m_CompressionId; }
    AP4_UI16 GetPacketSize() const { return m_PacketSize; }

    AP4_SampleDescription* ToTargetSampleDescription(AP4_UI32 format) override;

protected:
    void DescribeEntryFields(AP4_FieldIO& io) override;

private:
    AP4_UI16 m_EntryVersion = 0;
    AP4_UI16 m_Revision = 0;
    AP4_UI32 m_Vendor = 0;
    AP4_UI16 m_ChannelCount;
    AP4_UI16 m_SampleSize;
    AP4_UI16 m_CompressionId = 0;
    AP4_UI16 m_PacketSize = 0;
    AP4_UI32 m_SampleRate;  // 16.16
    // Version 1.
    AP4_UI32 m_SamplesPerPacket = 0;
    AP4_UI32 m_BytesPerPacket = 0;
    AP4_UI32 m_BytesPerFrame = 0;
    AP4_UI32 m_BytesPerSample = 0;
    // Version 2.
    AP4_UI32 m_SizeOfStructOnly = 0;
    AP4_UI64 m_AudioSampleRateBits = 0;  // IEEE 754 double
    AP4_UI32 m_NumAudioChannels = 0;
    AP4_UI32 m_Always7F000000 = 0;
    AP4_UI32 m_ConstBitsPerChannel = 0;
    AP4_UI32 m_FormatSpecificFlags = 0;
    AP4_UI32 m_ConstBytesPerAudioPacket = 0;
    AP4_UI32 m_ConstLpcmFramesPerAudioPacket = 0;
};

// ---------------------------------------------------------------- avcC

// AVCDecoderConfigurationRecord. The payload is kept verbatim; the fields
// are parsed from it (or it is built from fields). Read inside a sample
// entry; a payload that is not a record is kept as an unknown box.
class AP4_AvccAtom : public AP4_Atom {
public:
    // Reads size - 8 payload bytes at the stream's position; null when they
    // cannot be read or are not a configuration record.
    static AP4_AvccAtom* Create(AP4_Size size, AP4_ByteStream& stream);
    // A record from a payload in memory; null when it is not one.
    static AP4_AvccAtom* CreateFromPayload(const AP4_UI08* payload, AP4_Size payload_size);

    // The default record: version 1, everything else 0, no parameter sets
    // (a 15-byte box).
    AP4_AvccAtom();
    // Built from fields; the chroma format and bit depths are written only
    // for profiles 100, 110, 122 and 144. A parameter set longer than 65535
    // bytes, or more than 31 SPS / 255 PPS, leaves the default record and
    // GetBuildResult() fails.
    AP4_AvccAtom(AP4_UI08 profile, AP4_UI08 level, AP4_UI08 profile_compatibility, AP4_UI08 nalu_length_size,
                 AP4_UI08 chroma_format, AP4_UI08 bit_depth_luma_minus8, AP4_UI08 bit_depth_chroma_minus8,
                 const AP4_Array<AP4_DataBuffer>& sequence_parameters,
                 const AP4_Array<AP4_DataBuffer>& picture_parameters);

    void DescribeFields(AP4_FieldIO& io) override;
    AP4_Atom* Clone() override;

    AP4_UI08 GetConfigurationVersion() const { return m_ConfigurationVersion; }
    AP4_UI08 GetProfile() const { return m_Profile; }
    AP4_UI08 GetLevel() const { return m_Level; }
    AP4_UI08 GetProfileCompatibility() const { return m_ProfileCompatibility; }
    AP4_UI08 GetNaluLengthSize() const { return static_cast<AP4_UI08>(1 + (m_NaluLengthByte & 3)); }
    const AP4_Array<AP4_DataBuffer>& GetSequenceParameters() const { return m_SequenceParameters; }
    const AP4_Array<AP4_DataBuffer>& GetPictureParameters() const { return m_PictureParameters; }
    // Of the high profiles' chroma part, when the record carries it.
    const AP4_Array<AP4_DataBuffer>& GetSequenceParameterExtensions() const { return m_SequenceParameterExtensions; }
    // Present only for the high profiles, when the record carries them.
    bool HasChromaInfo() const { return m_HasChromaInfo; }
    AP4_UI08 GetChromaFormat() const { return m_ChromaFormatByte & 3; }
    AP4_UI08 GetBitDepthLumaMinus8() const { return m_BitDepthLumaByte & 7; }
    AP4_UI08 GetBitDepthChromaMinus8() const { return m_BitDepthChromaByte & 7; }
    // The payload as it is written.
    const AP4_DataBuffer& GetRawBytes() const { return m_RawBytes; }
    AP4_Result GetBuildResult() const { return m_BuildResult; }

    static bool IsHighProfile(AP4_UI08 profile);

protected:
    bool IsModelled(AP4_UI64 payload_size) const override;
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    struct FromPayload {};
    AP4_AvccAtom(FromPayload, const AP4_UI08* payload, AP4_Size payload_size);
    // The record's layout, walked to parse the payload, to build it and to
    // show it. The chroma part follows only for the high profiles.
    void DescribeRecord(AP4_FieldIO& io);
    void DescribeChromaInfo(AP4_FieldIO& io);
    // Parses m_RawBytes into the fields.
    AP4_Result ParseRawBytes();
    // Writes the fields into m_RawBytes.
    AP4_Result BuildRawBytes();

    AP4_UI08 m_ConfigurationVersion = 1;
    AP4_UI08 m_Profile = 0;
    AP4_UI08 m_ProfileCompatibility = 0;
    AP4_UI08 m_Level = 0;
    AP4_UI08 m_NaluLengthByte = 0xFF;    // 6 reserved bits + length size - 1
    AP4_UI08 m_SpsCountByte = 0xE0;      // 3 reserved bits + SPS count
    AP4_Array<AP4_DataBuffer> m_SequenceParameters;
    AP4_UI08 m_PpsCount = 0;
    AP4_Array<AP4_DataBuffer> m_PictureParameters;
    bool m_HasChromaInfo = false;
    AP4_UI08 m_ChromaFormatByte = 0xFC;
    AP4_UI08 m_BitDepthLumaByte = 0xF8;
    AP4_UI08 m_BitDepthChromaByte = 0xF8;
    AP4_UI08 m_SpsExtCount = 0;
    AP4_Array<AP4_DataBuffer> m_SequenceParameterExtensions;
    AP4_DataBuffer m_RawBytes;
    AP4_Result m_BuildResult = AP4_SUCCESS;
};

// ---------------------------------------------------------------- hvcC

// HEVCDecoderConfigurationRecord. The payload is kept verbatim; its fields
// are parsed as far as they go (no validity check beyond the length). Read
// inside a sample entry; a payload shorter than MIN_PAYLOAD_SIZE is kept as
// an unknown box.
class AP4_HvccAtom : public AP4_Atom {
public:
    // NAL unit types of the parameter-set arrays.
    enum {
        NALU_TYPE_VPS = 32,
        NALU_TYPE_SPS = 33,
        NALU_TYPE_PPS = 34,
    };
    // The smallest record: the fixed part up to and including numOfArrays.
    static const AP4_Size MIN_PAYLOAD_SIZE = 23;

    struct Sequence {
        AP4_UI08 m_ArrayCompleteness = 0;
        AP4_UI08 m_Reserved = 0;
        AP4_UI08 m_NaluType = 0;
        AP4_Array<AP4_DataBuffer> m_Nalus;
    };

    // Reads size - 8 payload bytes at the stream's position; null when they
    // cannot be read or are fewer than MIN_PAYLOAD_SIZE.
    static AP4_HvccAtom* Create(AP4_Size size, AP4_ByteStream& stream);
    static AP4_HvccAtom* CreateFromPayload(const AP4_UI08* payload, AP4_Size payload_size);

    // The default record (a 31-byte box: NAL length size 4, no arrays).
    AP4_HvccAtom();
    // Built from fields. Arrays are written for the non-empty lists, in the
    // order VPS, SPS, PPS.
    AP4_HvccAtom(AP4_UI08 general_profile_space, AP4_UI08 general_tier_flag, AP4_UI08 general_profile,
                 AP4_UI32 general_profile_compatibility_flags, AP4_UI64 general_constraint_indicator_flags,
                 AP4_UI08 general_level, AP4_UI32 min_spatial_segmentation, AP4_UI08 parallelism_type,
                 AP4_UI08 chroma_format, AP4_UI08 luma_bit_depth, AP4_UI08 chroma_bit_depth,
                 AP4_UI16 average_frame_rate, AP4_UI08 constant_frame_rate, AP4_UI08 num_temporal_layers,
                 AP4_UI08 temporal_id_nested, AP4_UI08 nalu_length_size,
                 const AP4_Array<AP4_DataBuffer>& video_parameters, AP4_UI08 video_parameters_completeness,
                 const AP4_Array<AP4_DataBuffer>& sequence_parameters, AP4_UI08 sequence_parameters_completeness,
                 const AP4_Array<AP4_DataBuffer>& picture_parameters, AP4_UI08 picture_parameters_completeness);

    void DescribeFields(AP4_FieldIO& io) override;
    AP4_Atom* Clone() override;

    AP4_UI08 GetConfigurationVersion() const { return m_ConfigurationVersion; }
    AP4_UI08 GetGeneralProfileSpace() const { return m_ProfileByte >> 6; }
    AP4_UI08 GetGeneralTierFlag() const { return (m_ProfileByte >> 5) & 1; }
    AP4_UI08 GetGeneralProfile() const { return m_ProfileByte & 0x1F; }
    AP4_UI32 GetGeneralProfileCompatibilityFlags() const { return m_ProfileCompatibilityFlags; }
    AP4_UI64 GetGeneralConstraintIndicatorFlags() const;
    AP4_UI08 GetGeneralLevel() const { return m_GeneralLevel; }
    AP4_UI32 GetMinSpatialSegmentation() const { return m_MinSpatialSegmentationField & 0x0FFF; }
    AP4_UI08 GetParallelismType() const { return m_ParallelismByte & 3; }
    AP4_UI08 GetChromaFormat() const { return m_ChromaFormatByte & 3; }
    AP4_UI08 GetLumaBitDepth() const { return static_cast<AP4_UI08>(8 + (m_LumaBitDepthByte & 7)); }
    AP4_UI08 GetChromaBitDepth() const { return static_cast<AP4_UI08>(8 + (m_ChromaBitDepthByte & 7)); }
    AP4_UI16 GetAverageFrameRate() const { return m_AverageFrameRate; }
    AP4_UI08 GetConstantFrameRate() const { return m_FrameRateByte >> 6; }
    AP4_UI08 GetNumTemporalLayers() const { return (m_FrameRateByte >> 3) & 7; }
    AP4_UI08 GetTemporalIdNested() const { return (m_FrameRateByte >> 2) & 1; }
    AP4_UI08 GetNaluLengthSize() const { return static_cast<AP4_UI08>(1 + (m_FrameRateByte & 3)); }
    // The arrays parsed (those complete before the end of the payload).
    const std::vector<Sequence>& GetSequences() const { return m_Sequences; }
    // The NAL units of all arrays of that type, in order.
    AP4_Array<AP4_DataBuffer> GetNalus(AP4_UI08 nalu_type) const;
    const AP4_DataBuffer& GetRawBytes() const { return m_RawBytes; }
    AP4_Result GetBuildResult() const { return m_BuildResult; }

protected:
    bool IsModelled(AP4_UI64 payload_size) const override;
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    struct FromPayload {};
    AP4_HvccAtom(FromPayload, const AP4_UI08* payload, AP4_Size payload_size);
    // The record's layout; `complete` (when given) counts the arrays walked
    // whole.
    void DescribeRecord(AP4_FieldIO& io, AP4_Cardinal* complete = nullptr);
    AP4_Result ParseRawBytes();
    AP4_Result BuildRawBytes();

    AP4_UI08 m_ConfigurationVersion = 1;
    AP4_UI08 m_ProfileByte = 0;  // space (2), tier (1), profile idc (5)
    AP4_UI32 m_ProfileCompatibilityFlags = 0;
    AP4_UI16 m_ConstraintFlagsHigh = 0;  // the 48 bits, upper 16
    AP4_UI32 m_ConstraintFlagsLow = 0;   // lower 32
    AP4_UI08 m_GeneralLevel = 0;
    AP4_UI16 m_MinSpatialSegmentationField = 0xF000;
    AP4_UI08 m_ParallelismByte = 0xFC;
    AP4_UI08 m_ChromaFormatByte = 0xFC;
    AP4_UI08 m_LumaBitDepthByte = 0xF8;
    AP4_UI08 m_ChromaBitDepthByte = 0xF8;
    AP4_UI16 m_AverageFrameRate = 0;
    AP4_UI08 m_FrameRateByte = 0x03;  // constant rate (2), layers (3), nested (1), length size - 1 (2)
    AP4_UI08 m_ArrayCount = 0;
    std::vector<Sequence> m_Sequences;
    AP4_DataBuffer m_RawBytes;
    AP4_Result m_BuildResult = AP4_SUCCESS;
};

// ---------------------------------------------------------------- esds

// Full box holding an ES_Descriptor (and anything after it, kept).
class AP4_EsdsAtom : public AP4_Atom {
public:
    // Takes ownership of the descriptor (may be null: an empty box).
    explicit AP4_EsdsAtom(AP4_EsDescriptor* es_descriptor = nullptr);

    void DescribeFields(AP4_FieldIO& io) override;
    AP4_Result WritePayload(AP4_ByteStream& stream) override;

    // The first ES descriptor, or null.
    const AP4_EsDescriptor* GetEsDescriptor() const;
    const std::vector<std::unique_ptr<AP4_Descriptor>>& GetDescriptors() const { return m_Descriptors; }

protected:
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;
    AP4_UI64 ComputePayloadSize() override;

private:
    std::vector<std::unique_ptr<AP4_Descriptor>> m_Descriptors;
};

// ---------------------------------------------------------------- dac3 dec3

// AC3SpecificBox (ETSI TS 102 366 annex F): the AC-3 stream's sample rate
// code, bit stream id and mode, channel mode, LFE and nominal bit rate.
class AP4_Dac3Atom : public AP4_Atom {
public:
    // The box for the AC-3 stream whose first sync frame (whole) starts
    // `frame`; null when there is none the box can describe (E-AC-3, the
    // lower sample rates of bsid 9 and 10, a frame cut short).
    static AP4_Dac3Atom* CreateFromSyncFrame(const AP4_UI08* frame, AP4_Size size);

    // Fields wider than the box's fail its writing.
    AP4_Dac3Atom(AP4_UI08 fscod = 0, AP4_UI08 bsid = 8, AP4_UI08 bsmod = 0, AP4_UI08 acmod = 0, AP4_UI08 lfeon = 0,
                 AP4_UI08 bit_rate_code = 0);
    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI08 GetFscod() const { return m_Fscod; }
    AP4_UI08 GetBsid() const { return m_Bsid; }
    AP4_UI08 GetBsmod() const { return m_Bsmod; }
    AP4_UI08 GetAcmod() const { return m_Acmod; }
    AP4_UI08 GetLfeon() const { return m_Lfeon; }
    // frmsizecod / 2: 0 is 32 kbit/s, 18 is 640.
    AP4_UI08 GetBitRateCode() const { return m_BitRateCode; }

private:
    AP4_UI08 m_Fscod;
    AP4_UI08 m_Bsid;
    AP4_UI08 m_Bsmod;
    AP4_UI08 m_Acmod;
    AP4_UI08 m_Lfeon;
    AP4_UI08 m_BitRateCode;
    AP4_UI08 m_Reserved = 0;
};

// EC3SpecificBox: the E-AC-3 stream's data rate and, for each of its
// independent substreams (1 to 8), what 'dac3' records and the channel
// locations its dependent substreams add. Bytes after the substreams (the
// extension that flags object audio) are kept as they are.
class AP4_Dec3Atom : public AP4_Atom {
public:
    struct Substream {
        AP4_UI08 m_Fscod = 0;
        AP4_UI08 m_Bsid = 16;
        AP4_UI08 m_Reserved1 = 0;
        AP4_UI08 m_Asvc = 0;
        AP4_UI08 m_Bsmod = 0;
        AP4_UI08 m_Acmod = 0;
        AP4_UI08 m_Lfeon = 0;
        AP4_UI08 m_Reserved2 = 0;
        AP4_UI08 m_NumDepSub = 0;
        // With dependent substreams: 9 bits, bit 8 (Lc/Rc) the most
        // significant, bit 0 LFE2. Without: one reserved bit.
        AP4_UI16 m_ChanLoc = 0;
        AP4_UI08 m_Reserved3 = 0;
    };

    // The box for the E-AC-3 stream whose first access unit starts
    // `frames`: the frame of independent substream 0 (E-AC-3, or an AC-3
    // core), the frames of its dependent substreams and of the further
    // independent substreams with theirs, up to the next frame of substream
    // 0 or the end; every frame whole. The data rate is that unit's (see
    // AddAccessUnit). Null when the bytes are not such a unit.
    static AP4_Dec3Atom* CreateFromSyncFrames(const AP4_UI08* frames, AP4_Size size);

    // One substream, all fields zero but bsid 16.
    AP4_Dec3Atom();
    // `data_rate` in kbit/s (13 bits); 1 to 8 substreams, else writing
    // fails.
    AP4_Dec3Atom(AP4_UI16 data_rate, const std::vector<Substream>& substreams);
    void DescribeFields(AP4_FieldIO& io) override;

    // Raises the data rate to that of a later access unit when it is
    // higher: the box gives the stream's highest, and an encoder's frames
    // vary in size around its nominal rate (at 44.1 kHz, a first frame of
    // 416 bytes is 95.55 kbit/s of a 96 kbit/s stream).
    // AP4_ERROR_INVALID_FORMAT when the bytes are no access unit.
    AP4_Result AddAccessUnit(const AP4_UI08* frames, AP4_Size size);
    // Raises the data rate to `data_rate` (kbit/s) when that is higher.
    void RaiseDataRate(AP4_UI16 data_rate)
    {
        if (data_rate > m_DataRate) m_DataRate = data_rate;
    }

    AP4_UI16 GetDataRate() const { return m_DataRate; }
    const std::vector<Substream>& GetSubstreams() const { return m_Substreams; }

private:
    AP4_UI16 m_DataRate = 0;
    std::vector<Substream> m_Substreams;
};

// ---------------------------------------------------------------- btrt pasp colr

class AP4_BtrtAtom : public AP4_Atom {
public:
    AP4_BtrtAtom(AP4_UI32 buffer_size = 0, AP4_UI32 max_bitrate = 0, AP4_UI32 avg_bitrate = 0);
    void DescribeFields(AP4_FieldIO& io) override;
    AP4_UI32 GetBufferSize() const { return m_BufferSize; }
    AP4_UI32 GetMaxBitrate() const { return m_MaxBitrate; }
    AP4_UI32 GetAvgBitrate() const { return m_AvgBitrate; }

private:
    AP4_UI32 m_BufferSize;
    AP4_UI32 m_MaxBitrate;
    AP4_UI32 m_AvgBitrate;
};

class AP4_PaspAtom : public AP4_Atom {
public:
    AP4_PaspAtom(AP4_UI32 h_spacing = 1, AP4_UI32 v_spacing = 1);
    void DescribeFields(AP4_FieldIO& io) override;
    AP4_UI32 GetHSpacing() const { return m_HSpacing; }
    AP4_UI32 GetVSpacing() const { return m_VSpacing; }

private:
    AP4_UI32 m_HSpacing;
    AP4_UI32 m_VSpacing;
};

// 'nclx' and 'nclc' colour parameters are modelled; ICC profiles and other
// kinds are kept as bytes.
class AP4_ColrAtom : public AP4_Atom {
public:
    AP4_ColrAtom(AP4_UI32 colour_type = AP4_ATOM_TYPE('n', 'c', 'l', 'x'), AP4_UI16 primaries = 2,
                 AP4_UI16 transfer = 2, AP4_UI16 matrix = 2, bool full_range = false);
    void DescribeFields(AP4_FieldIO& io) override;
    AP4_UI32 GetColourType() const { return m_ColourType; }
    AP4_UI16 GetPrimaries() const { return m_Primaries; }
    AP4_UI16 GetTransferCharacteristics() const { return m_Transfer; }
    AP4_UI16 GetMatrixCoefficients() const { return m_Matrix; }
    bool GetFullRange() const { return (m_FullRangeByte & 0x80) != 0; }
    const AP4_DataBuffer& GetProfile() const { return m_Profile; }

private:
    AP4_UI32 m_ColourType;
    AP4_UI16 m_Primaries;
    AP4_UI16 m_Transfer;
    AP4_UI16 m_Matrix;
    AP4_UI08 m_FullRangeByte;
    AP4_DataBuffer m_Profile;
};

#endif
