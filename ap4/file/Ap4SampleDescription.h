#ifndef SUTURA_AP4_FILE_AP4_SAMPLE_DESCRIPTION_H
#define SUTURA_AP4_FILE_AP4_SAMPLE_DESCRIPTION_H

#include <memory>
#include <string>

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/core/Ap4Array.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Types.h"

class AP4_AvccAtom;
class AP4_Dac3Atom;
class AP4_Dec3Atom;
class AP4_HvccAtom;
class AP4_SampleEntry;

// What a track's samples are (codec and parameters), independent of the
// sample entry box it is read from or written to.
class AP4_SampleDescription {
public:
    enum Type {
        TYPE_UNKNOWN = 0,
        TYPE_MPEG = 1,
        TYPE_PROTECTED = 2,
        TYPE_AVC = 3,
        TYPE_HEVC = 4,
        TYPE_AC3 = 5,
        TYPE_EAC3 = 6,
    };

    // `details` (may be null): boxes of the entry that the description does
    // not model itself (btrt, pasp, colr, ...); they are copied.
    AP4_SampleDescription(Type type, AP4_UI32 format, const AP4_AtomParent* details);
    virtual ~AP4_SampleDescription() {}
    AP4_SampleDescription(const AP4_SampleDescription&) = delete;
    AP4_SampleDescription& operator=(const AP4_SampleDescription&) = delete;

    Type GetType() const { return m_Type; }
    // The sample entry's four-character code ('avc1', 'mp4a', 'encv', ...).
    AP4_UI32 GetFormat() const { return m_Format; }
    const AP4_AtomParent& GetDetails() const { return m_Details; }
    // AP4_SUCCESS unless a detail box could not be copied.
    AP4_Result GetDetailsResult() const { return m_DetailsResult; }

    // A new sample entry box for this description (the caller owns it).
    virtual AP4_Atom* ToAtom() const = 0;
    // A deep copy (null on failure).
    virtual AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const = 0;

protected:
    // Appends copies of the details to `entry`, after what it holds.
    AP4_Result AddDetailsTo(AP4_AtomParent& entry) const;

    Type m_Type;
    AP4_UI32 m_Format;
    AP4_AtomParent m_Details;
    AP4_Result m_DetailsResult = AP4_SUCCESS;
};

// The picture part of a visual description.
class AP4_VideoSampleDescription {
public:
    AP4_VideoSampleDescription(AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth, const char* compressor_name)
        : m_Width(width), m_Height(height), m_Depth(depth), m_CompressorName(compressor_name ? compressor_name : "")
    {
    }
    virtual ~AP4_VideoSampleDescription() {}

    AP4_UI16 GetWidth() const { return m_Width; }
    AP4_UI16 GetHeight() const { return m_Height; }
    AP4_UI16 GetDepth() const { return m_Depth; }
    const char* GetCompressorName() const { return m_CompressorName.c_str(); }

protected:
    // A visual sample entry of `format` with these fields (no children).
    AP4_SampleEntry* MakeEntry(AP4_UI32 format) const;

    AP4_UI16 m_Width;
    AP4_UI16 m_Height;
    AP4_UI16 m_Depth;
    std::string m_CompressorName;
};

// The sound part of an audio description.
class AP4_AudioSampleDescription {
public:
    AP4_AudioSampleDescription(AP4_UI32 sample_rate, AP4_UI16 sample_size, AP4_UI16 channel_count)
        : m_SampleRate(sample_rate), m_SampleSize(sample_size), m_ChannelCount(channel_count)
    {
    }
    virtual ~AP4_AudioSampleDescription() {}

    // Hz.
    AP4_UI32 GetSampleRate() const { return m_SampleRate; }
    AP4_UI16 GetSampleSize() const { return m_SampleSize; }
    AP4_UI16 GetChannelCount() const { return m_ChannelCount; }

protected:
    AP4_SampleEntry* MakeEntry(AP4_UI32 format) const;

    AP4_UI32 m_SampleRate;
    AP4_UI16 m_SampleSize;
    AP4_UI16 m_ChannelCount;
};

// An entry of a kind not modelled: a copy of the box, given back as it is.
class AP4_UnknownSampleDescription : public AP4_SampleDescription {
public:
    // Copies the box (GetAtom() is null if it cannot be copied).
    explicit AP4_UnknownSampleDescription(AP4_Atom* atom);
    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;
    const AP4_Atom* GetAtom() const { return m_Atom.get(); }

private:
    std::unique_ptr<AP4_Atom> m_Atom;
};

class AP4_GenericVideoSampleDescription : public AP4_SampleDescription, public AP4_VideoSampleDescription {
public:
    AP4_GenericVideoSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                                      const char* compressor_name, const AP4_AtomParent* details = nullptr);
    // The visual entry with the details as its children.
    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;
};

class AP4_GenericAudioSampleDescription : public AP4_SampleDescription, public AP4_AudioSampleDescription {
public:
    AP4_GenericAudioSampleDescription(AP4_UI32 format, AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                      AP4_UI16 channel_count, const AP4_AtomParent* details = nullptr);
    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;
};

// H.264: the visual entry ('avc1', 'avc3', ...) with its 'avcC'.
class AP4_AvcSampleDescription : public AP4_SampleDescription, public AP4_VideoSampleDescription {
public:
    // Copies `avcc`; null gives the default record (a 15-byte 'avcC').
    AP4_AvcSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                             const char* compressor_name, const AP4_AvccAtom* avcc,
                             const AP4_AtomParent* details = nullptr);
    // A record built from fields (see AP4_AvccAtom), chroma format 1 and
    // 8-bit depths for the high profiles.
    AP4_AvcSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                             const char* compressor_name, AP4_UI08 profile, AP4_UI08 level,
                             AP4_UI08 profile_compatibility, AP4_UI08 nalu_length_size,
                             const AP4_Array<AP4_DataBuffer>& sequence_parameters,
                             const AP4_Array<AP4_DataBuffer>& picture_parameters);
    ~AP4_AvcSampleDescription() override;

    AP4_UI08 GetProfile() const;
    AP4_UI08 GetLevel() const;
    AP4_UI08 GetProfileCompatibility() const;
    AP4_UI08 GetNaluLengthSize() const;
    const AP4_Array<AP4_DataBuffer>& GetSequenceParameters() const;
    const AP4_Array<AP4_DataBuffer>& GetPictureParameters() const;
    const AP4_DataBuffer& GetRawBytes() const;
    const AP4_AvccAtom& GetAvccAtom() const { return *m_Avcc; }

    // The entry: fixed fields, 'avcC', then the details.
    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;

private:
    std::unique_ptr<AP4_AvccAtom> m_Avcc;
};

// H.265: the visual entry ('hev1', 'hvc1') with its 'hvcC'.
class AP4_HevcSampleDescription : public AP4_SampleDescription, public AP4_VideoSampleDescription {
public:
    // Copies `hvcc`; null gives the default record (a 31-byte 'hvcC').
    AP4_HevcSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                              const char* compressor_name, const AP4_HvccAtom* hvcc,
                              const AP4_AtomParent* details = nullptr);
    ~AP4_HevcSampleDescription() override;

    AP4_UI08 GetGeneralProfile() const;
    AP4_UI08 GetGeneralLevel() const;
    AP4_UI08 GetNaluLengthSize() const;
    const AP4_DataBuffer& GetRawBytes() const;
    const AP4_HvccAtom& GetHvccAtom() const { return *m_Hvcc; }

    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;

private:
    std::unique_ptr<AP4_HvccAtom> m_Hvcc;
};

// An MPEG-4 elementary stream described by an ES descriptor.
class AP4_MpegSampleDescription : public AP4_SampleDescription {
public:
    AP4_MpegSampleDescription(AP4_UI32 format, AP4_UI08 stream_type, AP4_UI08 oti,
                              const AP4_DataBuffer* decoder_info, AP4_UI32 buffer_size, AP4_UI32 max_bitrate,
                              AP4_UI32 avg_bitrate, const AP4_AtomParent* details);

    AP4_UI08 GetStreamType() const { return m_StreamType; }
    AP4_UI08 GetObjectTypeIndication() const { return m_ObjectTypeIndication; }
    const AP4_DataBuffer& GetDecoderInfo() const { return m_DecoderInfo; }
    AP4_UI32 GetBufferSize() const { return m_BufferSize; }
    AP4_UI32 GetMaxBitrate() const { return m_MaxBitrate; }
    AP4_UI32 GetAvgBitrate() const { return m_AvgBitrate; }

    // A new 'esds' box: ES descriptor (id 0, no flags), decoder
    // configuration with the decoder info when there is some, SL
    // configuration predefined 2.
    AP4_Atom* CreateEsdsAtom() const;

protected:
    AP4_UI08 m_StreamType;
    AP4_UI08 m_ObjectTypeIndication;
    AP4_DataBuffer m_DecoderInfo;
    AP4_UI32 m_BufferSize;
    AP4_UI32 m_MaxBitrate;
    AP4_UI32 m_AvgBitrate;
};

// MPEG audio ('mp4a'): AAC, MP3 ...
class AP4_MpegAudioSampleDescription : public AP4_MpegSampleDescription, public AP4_AudioSampleDescription {
public:
    // `sample_rate` in Hz; decoder_info may be null (no decoder-specific
    // information is written then).
    AP4_MpegAudioSampleDescription(AP4_UI08 oti, AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                   AP4_UI16 channel_count, const AP4_DataBuffer* decoder_info,
                                   AP4_UI32 buffer_size, AP4_UI32 max_bitrate, AP4_UI32 avg_bitrate,
                                   const AP4_AtomParent* details = nullptr);

    // The audio object type from the AudioSpecificConfig (with the escape
    // for types above 30) when the object type is MPEG-4 audio; else 0.
    AP4_UI08 GetMpeg4AudioObjectType() const;

    // 'mp4a' (36 bytes of fields), 'esds', then the details.
    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;
};

// Whether samples of the two descriptions decode the same: the same kind and
// four-character code, the same codec configuration (the 'avcC' or 'hvcC'
// record; the ES descriptor's stream type, object type and decoder-specific
// information, such as AAC's AudioSpecificConfig), the same picture size or
// sound format, the same protection, and the same other boxes in the entry.
// What muxers write differently for one stream does not count: the
// compressor name, 'btrt', the ES descriptor's buffer size and bit rates,
// and a 'pasp' of 1:1 against none. Where two pieces of a stream, or two
// batches of it, have descriptions that decode alike, one sample entry
// serves both.
bool AP4_DescriptionsDecodeAlike(const AP4_SampleDescription& a, const AP4_SampleDescription& b);

// AC-3: the 'ac-3' entry with its 'dac3'. ETSI TS 102 366 has the entry's
// channel count ignored (2 by custom) and its sample rate the stream's.
class AP4_Ac3SampleDescription : public AP4_SampleDescription, public AP4_AudioSampleDescription {
public:
    // Copies `dac3`.
    AP4_Ac3SampleDescription(AP4_UI32 sample_rate, AP4_UI16 sample_size, AP4_UI16 channel_count,
                             const AP4_Dac3Atom& dac3, const AP4_AtomParent* details = nullptr);
    ~AP4_Ac3SampleDescription() override;

    const AP4_Dac3Atom& GetDac3Atom() const { return *m_Dac3; }

    // 'ac-3' (36 bytes of fields), 'dac3', then the details.
    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;

private:
    std::unique_ptr<AP4_Dac3Atom> m_Dac3;
};

// E-AC-3: the 'ec-3' entry with its 'dec3'.
class AP4_Eac3SampleDescription : public AP4_SampleDescription, public AP4_AudioSampleDescription {
public:
    // Copies `dec3`, bytes after its substreams included.
    AP4_Eac3SampleDescription(AP4_UI32 sample_rate, AP4_UI16 sample_size, AP4_UI16 channel_count,
                              const AP4_Dec3Atom& dec3, const AP4_AtomParent* details = nullptr);
    ~AP4_Eac3SampleDescription() override;

    const AP4_Dec3Atom& GetDec3Atom() const { return *m_Dec3; }
    // For a writer that raises the data rate as the stream goes on.
    AP4_Dec3Atom& UseDec3Atom() { return *m_Dec3; }

    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;

private:
    std::unique_ptr<AP4_Dec3Atom> m_Dec3;
};

#endif
