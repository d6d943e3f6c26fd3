// The movie-level boxes: file type, movie and track headers, media header,
// handler, media information headers, edit list, data references, meta,
// and the track box with its chunk-offset helpers. Each box describes its
// fields once (DescribeFields); every stored field, reserved ones included,
// is kept as read so a parsed box is written back byte for byte.
#ifndef SUTURA_AP4_ATOMS_AP4_MOVIEATOMS_H
#define SUTURA_AP4_ATOMS_AP4_MOVIEATOMS_H

#include <string>
#include <vector>

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/core/Ap4Array.h"

const AP4_Atom::Type AP4_ATOM_TYPE_FTYP = AP4_ATOM_TYPE('f', 't', 'y', 'p');
const AP4_Atom::Type AP4_ATOM_TYPE_MOOV = AP4_ATOM_TYPE('m', 'o', 'o', 'v');
const AP4_Atom::Type AP4_ATOM_TYPE_MVHD = AP4_ATOM_TYPE('m', 'v', 'h', 'd');
const AP4_Atom::Type AP4_ATOM_TYPE_MVEX = AP4_ATOM_TYPE('m', 'v', 'e', 'x');
const AP4_Atom::Type AP4_ATOM_TYPE_TRAK = AP4_ATOM_TYPE('t', 'r', 'a', 'k');
const AP4_Atom::Type AP4_ATOM_TYPE_TKHD = AP4_ATOM_TYPE('t', 'k', 'h', 'd');
const AP4_Atom::Type AP4_ATOM_TYPE_EDTS = AP4_ATOM_TYPE('e', 'd', 't', 's');
const AP4_Atom::Type AP4_ATOM_TYPE_ELST = AP4_ATOM_TYPE('e', 'l', 's', 't');
const AP4_Atom::Type AP4_ATOM_TYPE_MDIA = AP4_ATOM_TYPE('m', 'd', 'i', 'a');
const AP4_Atom::Type AP4_ATOM_TYPE_MDHD = AP4_ATOM_TYPE('m', 'd', 'h', 'd');
const AP4_Atom::Type AP4_ATOM_TYPE_HDLR = AP4_ATOM_TYPE('h', 'd', 'l', 'r');
const AP4_Atom::Type AP4_ATOM_TYPE_MINF = AP4_ATOM_TYPE('m', 'i', 'n', 'f');
const AP4_Atom::Type AP4_ATOM_TYPE_VMHD = AP4_ATOM_TYPE('v', 'm', 'h', 'd');
const AP4_Atom::Type AP4_ATOM_TYPE_SMHD = AP4_ATOM_TYPE('s', 'm', 'h', 'd');
const AP4_Atom::Type AP4_ATOM_TYPE_NMHD = AP4_ATOM_TYPE('n', 'm', 'h', 'd');
const AP4_Atom::Type AP4_ATOM_TYPE_STHD = AP4_ATOM_TYPE('s', 't', 'h', 'd');
const AP4_Atom::Type AP4_ATOM_TYPE_DINF = AP4_ATOM_TYPE('d', 'i', 'n', 'f');
const AP4_Atom::Type AP4_ATOM_TYPE_DREF = AP4_ATOM_TYPE('d', 'r', 'e', 'f');
const AP4_Atom::Type AP4_ATOM_TYPE_URL = AP4_ATOM_TYPE('u', 'r', 'l', ' ');
const AP4_Atom::Type AP4_ATOM_TYPE_URN = AP4_ATOM_TYPE('u', 'r', 'n', ' ');
const AP4_Atom::Type AP4_ATOM_TYPE_UDTA = AP4_ATOM_TYPE('u', 'd', 't', 'a');
const AP4_Atom::Type AP4_ATOM_TYPE_META = AP4_ATOM_TYPE('m', 'e', 't', 'a');
const AP4_Atom::Type AP4_ATOM_TYPE_ILST = AP4_ATOM_TYPE('i', 'l', 's', 't');
const AP4_Atom::Type AP4_ATOM_TYPE_MDAT = AP4_ATOM_TYPE('m', 'd', 'a', 't');
const AP4_Atom::Type AP4_ATOM_TYPE_FREE = AP4_ATOM_TYPE('f', 'r', 'e', 'e');
const AP4_Atom::Type AP4_ATOM_TYPE_SKIP = AP4_ATOM_TYPE('s', 'k', 'i', 'p');

const AP4_UI32 AP4_HANDLER_TYPE_SOUN = AP4_ATOM_TYPE('s', 'o', 'u', 'n');
const AP4_UI32 AP4_HANDLER_TYPE_VIDE = AP4_ATOM_TYPE('v', 'i', 'd', 'e');
const AP4_UI32 AP4_HANDLER_TYPE_HINT = AP4_ATOM_TYPE('h', 'i', 'n', 't');
const AP4_UI32 AP4_HANDLER_TYPE_ODSM = AP4_ATOM_TYPE('o', 'd', 's', 'm');
const AP4_UI32 AP4_HANDLER_TYPE_SDSM = AP4_ATOM_TYPE('s', 'd', 's', 'm');
const AP4_UI32 AP4_HANDLER_TYPE_TEXT = AP4_ATOM_TYPE('t', 'e', 'x', 't');
const AP4_UI32 AP4_HANDLER_TYPE_TX3G = AP4_ATOM_TYPE('t', 'x', '3', 'g');
const AP4_UI32 AP4_HANDLER_TYPE_JPEG = AP4_ATOM_TYPE('j', 'p', 'e', 'g');
const AP4_UI32 AP4_HANDLER_TYPE_RTP = AP4_ATOM_TYPE('r', 't', 'p', ' ');
const AP4_UI32 AP4_HANDLER_TYPE_SUBT = AP4_ATOM_TYPE('s', 'u', 'b', 't');
const AP4_UI32 AP4_HANDLER_TYPE_SBTL = AP4_ATOM_TYPE('s', 'b', 't', 'l');

// The 3x3 transformation matrix of mvhd and tkhd (16.16 and 2.30 values).
struct AP4_Matrix {
    AP4_UI32 m_Values[9];
    static AP4_Matrix Unity();
};

// ---------------------------------------------------------------- ftyp
class AP4_FtypAtom : public AP4_Atom {
public:
    AP4_FtypAtom();
    AP4_FtypAtom(AP4_UI32 major_brand, AP4_UI32 minor_version, const AP4_UI32* compatible_brands = nullptr,
                 AP4_Cardinal compatible_brand_count = 0);

    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI32 GetMajorBrand() const { return m_MajorBrand; }
    AP4_UI32 GetMinorVersion() const { return m_MinorVersion; }
    const AP4_Array<AP4_UI32>& GetCompatibleBrands() const { return m_CompatibleBrands; }
    bool HasCompatibleBrand(AP4_UI32 brand) const;
    void SetMajorBrand(AP4_UI32 brand) { m_MajorBrand = brand; }
    void SetMinorVersion(AP4_UI32 version) { m_MinorVersion = version; }
    // Replaces the compatible brands (the size follows).
    AP4_Result SetCompatibleBrands(const AP4_UI32* brands, AP4_Cardinal count);

private:
    AP4_UI32 m_MajorBrand = 0;
    AP4_UI32 m_MinorVersion = 0;
    AP4_Array<AP4_UI32> m_CompatibleBrands;
};

// ---------------------------------------------------------------- mvhd
class AP4_MvhdAtom : public AP4_Atom {
public:
    // Version 0 unless a value needs 64 bits; rate 1.0, volume 1.0, unity
    // matrix, next track id 0xFFFFFFFF.
    AP4_MvhdAtom(AP4_UI64 creation_time = 0, AP4_UI64 modification_time = 0, AP4_UI32 time_scale = 0,
                 AP4_UI64 duration = 0, AP4_UI32 rate = 0x00010000, AP4_UI16 volume = 0x0100);

    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI64 GetCreationTime() const { return m_CreationTime; }
    AP4_UI64 GetModificationTime() const { return m_ModificationTime; }
    AP4_UI32 GetTimeScale() const { return m_TimeScale; }
    AP4_Result SetTimeScale(AP4_UI32 time_scale);
    AP4_UI64 GetDuration() const { return m_Duration; }
    // Moves to version 1 when the duration needs 64 bits.
    AP4_Result SetDuration(AP4_UI64 duration);
    // Duration in milliseconds, rounded (0 when the timescale is 0).
    AP4_UI64 GetDurationMs() const;
    AP4_UI32 GetRate() const { return m_Rate; }
    AP4_UI16 GetVolume() const { return m_Volume; }
    const AP4_Matrix& GetMatrix() const { return m_Matrix; }
    AP4_UI32 GetNextTrackId() const { return m_NextTrackId; }
    void SetNextTrackId(AP4_UI32 id) { m_NextTrackId = id; }

private:
    AP4_UI64 m_CreationTime;
    AP4_UI64 m_ModificationTime;
    AP4_UI32 m_TimeScale;
    AP4_UI64 m_Duration;
    AP4_UI32 m_Rate;
    AP4_UI16 m_Volume;
    AP4_UI16 m_Reserved1 = 0;
    AP4_UI32 m_Reserved2[2] = {0, 0};
    AP4_Matrix m_Matrix;
    AP4_UI32 m_Predefined[6] = {0, 0, 0, 0, 0, 0};
    AP4_UI32 m_NextTrackId = 0xFFFFFFFF;
};

// ---------------------------------------------------------------- tkhd
class AP4_TkhdAtom : public AP4_Atom {
public:
    enum { FLAG_ENABLED = 1, FLAG_IN_MOVIE = 2, FLAG_IN_PREVIEW = 4 };

    // Version 0 unless a value needs 64 bits; flags enabled | in movie |
    // in preview; unity matrix. width/height are 16.16.
    AP4_TkhdAtom(AP4_UI64 creation_time = 0, AP4_UI64 modification_time = 0, AP4_UI32 track_id = 0,
                 AP4_UI64 duration = 0, AP4_UI16 volume = 0, AP4_UI32 width = 0, AP4_UI32 height = 0);

    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI64 GetCreationTime() const { return m_CreationTime; }
    AP4_UI64 GetModificationTime() const { return m_ModificationTime; }
    AP4_UI32 GetTrackId() const { return m_TrackId; }
    void SetTrackId(AP4_UI32 id) { m_TrackId = id; }
    AP4_UI64 GetDuration() const { return m_Duration; }
    // Moves to version 1 when the duration needs 64 bits.
    AP4_Result SetDuration(AP4_UI64 duration);
    AP4_UI16 GetLayer() const { return m_Layer; }
    AP4_UI16 GetAlternateGroup() const { return m_AlternateGroup; }
    AP4_UI16 GetVolume() const { return m_Volume; }
    const AP4_Matrix& GetMatrix() const { return m_Matrix; }
    AP4_UI32 GetWidth() const { return m_Width; }
    AP4_UI32 GetHeight() const { return m_Height; }
    void SetWidth(AP4_UI32 width) { m_Width = width; }
    void SetHeight(AP4_UI32 height) { m_Height = height; }

private:
    AP4_UI64 m_CreationTime;
    AP4_UI64 m_ModificationTime;
    AP4_UI32 m_TrackId;
    AP4_UI32 m_Reserved1 = 0;
    AP4_UI64 m_Duration;
    AP4_UI32 m_Reserved2[2] = {0, 0};
    AP4_UI16 m_Layer = 0;
    AP4_UI16 m_AlternateGroup = 0;
    AP4_UI16 m_Volume;
    AP4_UI16 m_Reserved3 = 0;
    AP4_Matrix m_Matrix;
    AP4_UI32 m_Width;
    AP4_UI32 m_Height;
};

// ---------------------------------------------------------------- mdhd
class AP4_MdhdAtom : public AP4_Atom {
public:
    // Version 0 unless a value needs 64 bits. A language that is not three
    // lower-case letters is stored as "und".
    AP4_MdhdAtom(AP4_UI64 creation_time = 0, AP4_UI64 modification_time = 0, AP4_UI32 time_scale = 0,
                 AP4_UI64 duration = 0, const char* language = "und");

    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI64 GetCreationTime() const { return m_CreationTime; }
    AP4_UI64 GetModificationTime() const { return m_ModificationTime; }
    AP4_UI32 GetTimeScale() const { return m_TimeScale; }
    AP4_Result SetTimeScale(AP4_UI32 time_scale);
    AP4_UI64 GetDuration() const { return m_Duration; }
    // Moves to version 1 when the duration needs 64 bits.
    AP4_Result SetDuration(AP4_UI64 duration);
    AP4_UI64 GetDurationMs() const;
    // The three letters packed in the 16-bit field.
    std::string GetLanguage() const;
    void SetLanguage(const char* language);
    AP4_UI16 GetPackedLanguage() const { return m_Language; }

    static AP4_UI16 PackLanguage(const char* language);

private:
    AP4_UI64 m_CreationTime;
    AP4_UI64 m_ModificationTime;
    AP4_UI32 m_TimeScale;
    AP4_UI64 m_Duration;
    AP4_UI16 m_Language;
    AP4_UI16 m_Predefined = 0;
};

// ---------------------------------------------------------------- hdlr
class AP4_HdlrAtom : public AP4_Atom {
public:
    AP4_HdlrAtom(AP4_UI32 handler_type = 0, const char* handler_name = "");

    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI32 GetHandlerType() const { return m_HandlerType; }
    void SetHandlerType(AP4_UI32 type) { m_HandlerType = type; }
    // As stored: without the NUL, but with whatever else the writer put
    // there (a length byte of a counted string, for one).
    const std::string& GetHandlerName() const { return m_HandlerName; }
    void SetHandlerName(const char* name);

private:
    AP4_UI32 m_Predefined = 0;
    AP4_UI32 m_HandlerType;
    AP4_UI32 m_Reserved[3] = {0, 0, 0};
    std::string m_HandlerName;
    bool m_NameTerminated = true;
};

// ---------------------------------------------------------------- vmhd smhd nmhd sthd
class AP4_VmhdAtom : public AP4_Atom {
public:
    // Flags 1, as the format asks.
    AP4_VmhdAtom(AP4_UI16 graphics_mode = 0, AP4_UI16 r = 0, AP4_UI16 g = 0, AP4_UI16 b = 0);
    void DescribeFields(AP4_FieldIO& io) override;
    AP4_UI16 GetGraphicsMode() const { return m_GraphicsMode; }
    const AP4_UI16* GetOpColor() const { return m_OpColor; }

private:
    AP4_UI16 m_GraphicsMode;
    AP4_UI16 m_OpColor[3];
};

class AP4_SmhdAtom : public AP4_Atom {
public:
    explicit AP4_SmhdAtom(AP4_UI16 balance = 0);
    void DescribeFields(AP4_FieldIO& io) override;
    AP4_UI16 GetBalance() const { return m_Balance; }

private:
    AP4_UI16 m_Balance;
    AP4_UI16 m_Reserved = 0;
};

// nmhd and sthd: full boxes with no fields of their own.
class AP4_NmhdAtom : public AP4_Atom {
public:
    AP4_NmhdAtom() : AP4_Atom(AP4_ATOM_TYPE_NMHD, 0, 0) {}
};

class AP4_SthdAtom : public AP4_Atom {
public:
    AP4_SthdAtom() : AP4_Atom(AP4_ATOM_TYPE_STHD, 0, 0) {}
};

// ---------------------------------------------------------------- elst
struct AP4_ElstEntry {
    AP4_ElstEntry(AP4_UI64 segment_duration = 0, AP4_SI64 media_time = 0, AP4_UI16 media_rate = 1)
        : m_SegmentDuration(segment_duration), m_MediaTime(media_time), m_MediaRate(media_rate)
    {
    }
    AP4_UI64 m_SegmentDuration;  // movie timescale
    AP4_SI64 m_MediaTime;        // media timescale; -1 for an empty edit
    AP4_UI16 m_MediaRate;        // integer part
    AP4_UI16 m_MediaRateFraction = 0;
};

class AP4_ElstAtom : public AP4_Atom {
public:
    AP4_ElstAtom();

    void DescribeFields(AP4_FieldIO& io) override;

    const std::vector<AP4_ElstEntry>& GetEntries() const { return m_Entries; }
    // Moves to version 1 when a value needs 64 bits.
    AP4_Result AddEntry(const AP4_ElstEntry& entry);

private:
    std::vector<AP4_ElstEntry> m_Entries;
};

// ---------------------------------------------------------------- dref url urn
// A full-box container: entry count, then the data entries as children.
// The count follows the children as they are added or removed.
class AP4_DrefAtom : public AP4_ContainerAtom {
public:
    AP4_DrefAtom();

    void DescribeFields(AP4_FieldIO& io) override;
    AP4_Result AddChild(AP4_Atom* child, int position = -1) override;
    AP4_Result RemoveChild(AP4_Atom* child) override;

    AP4_UI32 GetEntryCount() const { return m_EntryCount; }

private:
    AP4_UI32 m_EntryCount = 0;
};

class AP4_UrlAtom : public AP4_Atom {
public:
    enum { FLAG_SELF_CONTAINED = 1 };

    // No location: flags 1, the media is in this file.
    AP4_UrlAtom();
    explicit AP4_UrlAtom(const char* location);

    void DescribeFields(AP4_FieldIO& io) override;

    bool HasLocation() const { return m_HasLocation; }
    const std::string& GetLocation() const { return m_Location; }

private:
    bool m_HasLocation = false;
    std::string m_Location;
    bool m_LocationTerminated = true;
};

class AP4_UrnAtom : public AP4_Atom {
public:
    AP4_UrnAtom();

    void DescribeFields(AP4_FieldIO& io) override;

    const std::string& GetName() const { return m_Name; }
    const std::string& GetLocation() const { return m_Location; }

private:
    std::string m_Name;
    bool m_NameTerminated = true;
    bool m_HasLocation = false;
    std::string m_Location;
    bool m_LocationTerminated = true;
};

// ---------------------------------------------------------------- meta
// A full-box container; also read in the plain form some writers use (a
// child header right after the box header), and written back in that form.
class AP4_MetaAtom : public AP4_ContainerAtom {
public:
    AP4_MetaAtom();

protected:
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;
};

// ---------------------------------------------------------------- trak
class AP4_TrakAtom : public AP4_ContainerAtom {
public:
    AP4_TrakAtom();

    // Writes `offsets` into the track's 'stco' (each truncated to 32 bits)
    // or 'co64'; entries beyond the box's count are ignored. Fewer offsets
    // than chunks: AP4_ERROR_OUT_OF_RANGE; neither box:
    // AP4_ERROR_INVALID_STATE.
    AP4_Result SetChunkOffsets(const AP4_Array<AP4_UI64>& offsets);
    // Reads the chunk offsets of 'stco' or 'co64' (AP4_ERROR_INVALID_STATE
    // when there is neither).
    AP4_Result GetChunkOffsets(AP4_Array<AP4_UI64>& offsets);
    // Adds `delta` to every chunk offset; a result that would fall below 0
    // or (in 'stco') above 32 bits: AP4_ERROR_OUT_OF_RANGE, nothing changed.
    AP4_Result AdjustChunkOffsets(AP4_SI64 delta);
    // Gives the track 64-bit chunk offsets: its 'stco' becomes a 'co64' with
    // the same entries, in the place the 'stco' had among the children of
    // 'stbl'. A track with only a 'co64' is left as it is; one with neither:
    // AP4_ERROR_INVALID_STATE.
    AP4_Result UseLargeChunkOffsets();

    // Puts an edit list ('edts' holding one 'elst') right after the 'tkhd':
    // an empty edit of `empty_duration` (none when 0), then `shown_duration`
    // of the media from `media_time` on, the durations in the movie's
    // timescale, the time in the media's. The track header's duration
    // becomes the two durations' sum (held at the largest value). No
    // 'tkhd': AP4_ERROR_INVALID_STATE, nothing changed.
    AP4_Result AddEditList(AP4_UI64 empty_duration, AP4_UI64 media_time, AP4_UI64 shown_duration);

    // The track's header and media boxes (null when missing).
    AP4_TkhdAtom* GetTkhdAtom() const;
    AP4_MdhdAtom* GetMdhdAtom() const;
    AP4_HdlrAtom* GetHdlrAtom() const;
};

#endif
