/*
 * Builds and describes the movie-level boxes of an MP4 file: brands, headers, handler, edit list,
 * data references, metadata and tracks. A switch turns a box type into an empty object, whose
 * DescribeFields then walks its fields in file order; one walk serves reading, writing and
 * inspection, and values are stored back only when reading. The version decides whether times take
 * 32 or 64 bits, so constructors and duration setters raise it when a value needs the room. The
 * track class sits on top: it finds boxes by path below itself and edits chunk offsets and edit
 * lists through them.
 */
#include "ap4/atoms/Ap4MovieAtoms.h"

#include <cstring>
#include <memory>
#include <new>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4TimeHelpers.h"

namespace {

// The largest value a version 0 time can hold. Tests against it use "greater than", so 0xFFFFFFFF
// itself still fits in version 0.
const AP4_UI32 kMax32 = 0xFFFFFFFFu;

// A time or a duration: 64 bits wide in version 1, 32 otherwise.
void TimeField(AP4_FieldIO& io, const char* name, AP4_UI64& value, bool wide)
{
    if (wide) {
        io.UI64(name, value);
        return;
    }
    // The field IO works on a 32-bit variable, so the value goes through a copy. It is copied back
    // only when reading; otherwise a mere writing pass would cut the stored 64-bit value to its
    // low half.
    AP4_UI32 narrow = static_cast<AP4_UI32>(value);
    io.UI32(name, narrow);
    if (io.IsReading()) value = narrow;
}

// Reserved and pre-defined fields are kept as read but not shown.
void Reserved16(AP4_FieldIO& io, AP4_UI16& value)
{
    // Only inspection skips the field. Every other pass must still visit it, or the fields after
    // it would shift by two bytes.
    if (!io.IsInspecting()) io.UI16("reserved", value);
}

void Reserved32(AP4_FieldIO& io, AP4_UI32& value)
{
    if (!io.IsInspecting()) io.UI32("reserved", value);
}

// The nine values go in file order, row by row, with u, v and w closing the rows. The names and
// m_Values share one index, so the two orders must stay in step.
void MatrixField(AP4_FieldIO& io, AP4_Matrix& matrix)
{
    static const char* const kNames[9] = {"matrix_a", "matrix_b", "matrix_u", "matrix_c", "matrix_d",
                                          "matrix_v", "matrix_x", "matrix_y", "matrix_w"};
    for (int i = 0; i < 9; ++i) io.UI32(kNames[i], matrix.m_Values[i]);
}

// A box has a single version for all its times, so one value above 32 bits widens all three. For
// example, a duration of 0x100000000 gives version 1 even when both dates are small.
AP4_UI08 VersionFor(AP4_UI64 a, AP4_UI64 b, AP4_UI64 c)
{
    return (a > kMax32 || b > kMax32 || c > kMax32) ? 1 : 0;
}

}  // namespace

AP4_Matrix AP4_Matrix::Unity()
{
    // The identity transform in mixed fixed point: a and d are 1.0 as 16.16 (0x00010000), while w
    // is 1.0 as 2.30 (0x40000000).
    return AP4_Matrix{{0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000}};
}

// ---------------------------------------------------------------- family

AP4_Atom* AP4_CreateMovieAtom(AP4_Atom::Type type, AP4_Atom::Type context)
{
    // Returns a new object with default fields that the caller owns, or null for a type this
    // family does not model. A new box class must be added here to be created by type.
    switch (type) {
        case AP4_ATOM_TYPE_FTYP:
            return new AP4_FtypAtom();
        case AP4_ATOM_TYPE_MVHD:
            return new AP4_MvhdAtom();
        case AP4_ATOM_TYPE_TKHD:
            return new AP4_TkhdAtom();
        case AP4_ATOM_TYPE_MDHD:
            return new AP4_MdhdAtom();
        case AP4_ATOM_TYPE_HDLR:
            return new AP4_HdlrAtom();
        case AP4_ATOM_TYPE_VMHD:
            return new AP4_VmhdAtom();
        case AP4_ATOM_TYPE_SMHD:
            return new AP4_SmhdAtom();
        case AP4_ATOM_TYPE_NMHD:
            return new AP4_NmhdAtom();
        case AP4_ATOM_TYPE_STHD:
            return new AP4_SthdAtom();
        case AP4_ATOM_TYPE_ELST:
            return new AP4_ElstAtom();
        case AP4_ATOM_TYPE_DREF:
            return new AP4_DrefAtom();
        case AP4_ATOM_TYPE_URL:
            // This type counts as a data reference only right under 'dref'; in any other context
            // the result is null, as for an unknown type.
            return context == AP4_ATOM_TYPE_DREF ? new AP4_UrlAtom() : nullptr;
        case AP4_ATOM_TYPE_URN:
            return context == AP4_ATOM_TYPE_DREF ? new AP4_UrnAtom() : nullptr;
        case AP4_ATOM_TYPE_META:
            return new AP4_MetaAtom();
        case AP4_ATOM_TYPE_TRAK:
            return new AP4_TrakAtom();
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------- ftyp

AP4_FtypAtom::AP4_FtypAtom() : AP4_Atom(AP4_ATOM_TYPE_FTYP)
{
    UpdateSize();
}

AP4_FtypAtom::AP4_FtypAtom(AP4_UI32 major_brand, AP4_UI32 minor_version, const AP4_UI32* compatible_brands,
                           AP4_Cardinal compatible_brand_count)
    : AP4_Atom(AP4_ATOM_TYPE_FTYP), m_MajorBrand(major_brand), m_MinorVersion(minor_version)
{
    // A null array means no compatible brands, whatever the count says.
    if (compatible_brands) {
        for (AP4_Cardinal i = 0; i < compatible_brand_count; ++i) {
            // A constructor has no result to return, so a failed append ends the list early.
            // SetCompatibleBrands is the variant that reports the failure.
            if (AP4_FAILED(m_CompatibleBrands.Append(compatible_brands[i]))) break;
        }
    }
    UpdateSize();
}

void AP4_FtypAtom::DescribeFields(AP4_FieldIO& io)
{
    io.FourCC("major_brand", m_MajorBrand);
    io.UI32("minor_version", m_MinorVersion);
    if (io.IsReading()) {
        // No count: brands fill the box; a tail of fewer than 4 bytes is
        // kept as trailing bytes.
        m_CompatibleBrands.Clear();
        // With 10 bytes left, two brands are read and the last 2 bytes are left alone. The result
        // is tested too, so that an earlier failure ends the loop.
        while (AP4_SUCCEEDED(io.GetResult()) && io.Remaining() >= 4) {
            AP4_UI32 brand = 0;
            if (AP4_FAILED(io.FourCC("compatible_brand", brand))) break;
            if (AP4_FAILED(m_CompatibleBrands.Append(brand))) io.Fail(AP4_ERROR_OUT_OF_MEMORY);
        }
    } else {
        for (AP4_Ordinal i = 0; i < m_CompatibleBrands.ItemCount(); ++i) {
            io.FourCC("compatible_brand", m_CompatibleBrands[i]);
        }
    }
}

bool AP4_FtypAtom::HasCompatibleBrand(AP4_UI32 brand) const
{
    for (AP4_Ordinal i = 0; i < m_CompatibleBrands.ItemCount(); ++i) {
        if (m_CompatibleBrands[i] == brand) return true;
    }
    return false;
}

AP4_Result AP4_FtypAtom::SetCompatibleBrands(const AP4_UI32* brands, AP4_Cardinal count)
{
    // The new list is built aside, so a failed append returns with the old brands still in place.
    AP4_Array<AP4_UI32> replacement;
    for (AP4_Cardinal i = 0; i < count; ++i) AP4_CHECK(replacement.Append(brands[i]));
    m_CompatibleBrands = replacement;
    // The assignment gives no result to test; comparing the counts is how an incomplete copy is
    // noticed.
    if (m_CompatibleBrands.ItemCount() != count) return AP4_ERROR_OUT_OF_MEMORY;
    UpdateSize();
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------- mvhd

AP4_MvhdAtom::AP4_MvhdAtom(AP4_UI64 creation_time, AP4_UI64 modification_time, AP4_UI32 time_scale,
                           AP4_UI64 duration, AP4_UI32 rate, AP4_UI16 volume)
    : AP4_Atom(AP4_ATOM_TYPE_MVHD, VersionFor(creation_time, modification_time, duration), 0),
      m_CreationTime(creation_time),
      m_ModificationTime(modification_time),
      m_TimeScale(time_scale),
      m_Duration(duration),
      m_Rate(rate),
      m_Volume(volume),
      m_Matrix(AP4_Matrix::Unity())
{
    UpdateSize();
}

void AP4_MvhdAtom::DescribeFields(AP4_FieldIO& io)
{
    // The version must be set before this walk, since it fixes the width of three fields: version
    // 1 makes the box 12 bytes longer than version 0. Any version other than 1 is laid out as 32
    // bits.
    const bool wide = m_Version == 1;
    TimeField(io, "creation_time", m_CreationTime, wide);
    TimeField(io, "modification_time", m_ModificationTime, wide);
    io.UI32("timescale", m_TimeScale);
    TimeField(io, "duration", m_Duration, wide);
    io.UI32("rate", m_Rate);
    io.UI16("volume", m_Volume);
    Reserved16(io, m_Reserved1);
    Reserved32(io, m_Reserved2[0]);
    Reserved32(io, m_Reserved2[1]);
    MatrixField(io, m_Matrix);
    for (AP4_UI32& value : m_Predefined) Reserved32(io, value);
    io.UI32("next_track_id", m_NextTrackId);
}

AP4_Result AP4_MvhdAtom::SetTimeScale(AP4_UI32 time_scale)
{
    // Only the number changes: the duration is not rescaled, so a caller who wants to keep the
    // same playing time must set it as well. The field has a fixed width, so the box size stays.
    m_TimeScale = time_scale;
    return AP4_SUCCESS;
}

AP4_Result AP4_MvhdAtom::SetDuration(AP4_UI64 duration)
{
    m_Duration = duration;
    // The version only goes up here. Setting a short duration later leaves a version 1 box at
    // version 1, which still holds it correctly.
    if (duration > kMax32 && m_Version != 1) SetVersion(1);
    return AP4_SUCCESS;
}

AP4_UI64 AP4_MvhdAtom::GetDurationMs() const
{
    // Converts from timescale units to milliseconds: a duration of 90000 at a timescale of 45000
    // is 2000 ms.
    return AP4_ConvertTime(m_Duration, m_TimeScale, 1000);
}

// ---------------------------------------------------------------- tkhd

AP4_TkhdAtom::AP4_TkhdAtom(AP4_UI64 creation_time, AP4_UI64 modification_time, AP4_UI32 track_id,
                           AP4_UI64 duration, AP4_UI16 volume, AP4_UI32 width, AP4_UI32 height)
    : AP4_Atom(AP4_ATOM_TYPE_TKHD, VersionFor(creation_time, modification_time, duration),
               FLAG_ENABLED | FLAG_IN_MOVIE | FLAG_IN_PREVIEW),
      m_CreationTime(creation_time),
      m_ModificationTime(modification_time),
      m_TrackId(track_id),
      m_Duration(duration),
      m_Volume(volume),
      m_Matrix(AP4_Matrix::Unity()),
      m_Width(width),
      m_Height(height)
{
    UpdateSize();
}

void AP4_TkhdAtom::DescribeFields(AP4_FieldIO& io)
{
    // The track header has its own order: the track id and a reserved word stand between the dates
    // and the duration, unlike in 'mvhd' and 'mdhd'.
    const bool wide = m_Version == 1;
    TimeField(io, "creation_time", m_CreationTime, wide);
    TimeField(io, "modification_time", m_ModificationTime, wide);
    io.UI32("track_id", m_TrackId);
    Reserved32(io, m_Reserved1);
    TimeField(io, "duration", m_Duration, wide);
    Reserved32(io, m_Reserved2[0]);
    Reserved32(io, m_Reserved2[1]);
    io.UI16("layer", m_Layer);
    io.UI16("alternate_group", m_AlternateGroup);
    io.UI16("volume", m_Volume);
    Reserved16(io, m_Reserved3);
    MatrixField(io, m_Matrix);
    // Width and height are 16.16 fixed point and pass through as raw words, so 640 pixels is
    // 0x02800000.
    io.UI32("width", m_Width);
    io.UI32("height", m_Height);
}

AP4_Result AP4_TkhdAtom::SetDuration(AP4_UI64 duration)
{
    // AddEditList also ends here, so a track whose edits add up to more than 32 bits moves to
    // version 1 by itself.
    m_Duration = duration;
    if (duration > kMax32 && m_Version != 1) SetVersion(1);
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------- mdhd

AP4_MdhdAtom::AP4_MdhdAtom(AP4_UI64 creation_time, AP4_UI64 modification_time, AP4_UI32 time_scale,
                           AP4_UI64 duration, const char* language)
    : AP4_Atom(AP4_ATOM_TYPE_MDHD, VersionFor(creation_time, modification_time, duration), 0),
      m_CreationTime(creation_time),
      m_ModificationTime(modification_time),
      m_TimeScale(time_scale),
      m_Duration(duration),
      m_Language(PackLanguage(language))
{
    UpdateSize();
}

void AP4_MdhdAtom::DescribeFields(AP4_FieldIO& io)
{
    const bool wide = m_Version == 1;
    TimeField(io, "creation_time", m_CreationTime, wide);
    TimeField(io, "modification_time", m_ModificationTime, wide);
    io.UI32("timescale", m_TimeScale);
    TimeField(io, "duration", m_Duration, wide);
    if (io.IsInspecting()) {
        // Shown as letters; the packed value is what is stored.
        std::string language = GetLanguage();
        // String takes the flag by reference, so it needs a variable. Both it and the text are
        // temporaries, and m_Language is not touched by an inspection.
        bool terminated = false;
        io.String("language", language, terminated);
    } else {
        io.UI16("language", m_Language);
    }
    Reserved16(io, m_Predefined);
}

AP4_Result AP4_MdhdAtom::SetTimeScale(AP4_UI32 time_scale)
{
    m_TimeScale = time_scale;
    return AP4_SUCCESS;
}

AP4_Result AP4_MdhdAtom::SetDuration(AP4_UI64 duration)
{
    m_Duration = duration;
    if (duration > kMax32 && m_Version != 1) SetVersion(1);
    return AP4_SUCCESS;
}

AP4_UI64 AP4_MdhdAtom::GetDurationMs() const
{
    return AP4_DurationMsFromUnits(m_Duration, m_TimeScale);
}

AP4_UI16 AP4_MdhdAtom::PackLanguage(const char* language)
{
    // Three letters of five bits each (the letter minus 0x60), after a zero
    // pad bit.
    if (language == nullptr || std::strlen(language) != 3) language = "und";
    for (int i = 0; i < 3; ++i) {
        const unsigned char c = static_cast<unsigned char>(language[i]);
        // Keeps the letter minus 0x60 within 0 to 31, the five bits it gets. Without this an
        // upper-case letter would wrap below zero and spill over its neighbours. One bad letter
        // replaces the whole code, not just that letter.
        if (c < 0x60 || c > 0x7F) {
            language = "und";
            break;
        }
    }
    const unsigned l0 = static_cast<unsigned char>(language[0]) - 0x60u;
    const unsigned l1 = static_cast<unsigned char>(language[1]) - 0x60u;
    const unsigned l2 = static_cast<unsigned char>(language[2]) - 0x60u;
    // For "und" the letters give 21, 14 and 4, so the result is 21 * 1024 + 14 * 32 + 4 = 21956,
    // or 0x55C4.
    return static_cast<AP4_UI16>((l0 << 10) | (l1 << 5) | l2);
}

std::string AP4_MdhdAtom::GetLanguage() const
{
    // Undoes PackLanguage and ignores the pad bit. A value read from a file is not checked, so the
    // result need not be letters: a stored 0 gives three 0x60 characters.
    std::string language(3, ' ');
    language[0] = static_cast<char>(((m_Language >> 10) & 0x1F) + 0x60);
    language[1] = static_cast<char>(((m_Language >> 5) & 0x1F) + 0x60);
    language[2] = static_cast<char>((m_Language & 0x1F) + 0x60);
    return language;
}

void AP4_MdhdAtom::SetLanguage(const char* language)
{
    // Invalid input is not refused but stored as "und". The packed field is always 16 bits, so the
    // size needs no update.
    m_Language = PackLanguage(language);
}

// ---------------------------------------------------------------- hdlr

AP4_HdlrAtom::AP4_HdlrAtom(AP4_UI32 handler_type, const char* handler_name)
    : AP4_Atom(AP4_ATOM_TYPE_HDLR, 0, 0), m_HandlerType(handler_type), m_HandlerName(handler_name ? handler_name : "")
{
    UpdateSize();
}

void AP4_HdlrAtom::DescribeFields(AP4_FieldIO& io)
{
    Reserved32(io, m_Predefined);
    io.FourCC("handler_type", m_HandlerType);
    for (AP4_UI32& value : m_Reserved) Reserved32(io, value);
    // Whatever the name holds up to its NUL (or the end of the box when
    // there is none) is kept as it is.
    io.String("name", m_HandlerName, m_NameTerminated);
}

void AP4_HdlrAtom::SetHandlerName(const char* name)
{
    m_HandlerName = name ? name : "";
    // A name read without its NUL gains one once it is replaced. The text and the terminator both
    // count in the box's length, hence the size update after them.
    m_NameTerminated = true;
    UpdateSize();
}

// ---------------------------------------------------------------- vmhd smhd

AP4_VmhdAtom::AP4_VmhdAtom(AP4_UI16 graphics_mode, AP4_UI16 r, AP4_UI16 g, AP4_UI16 b)
    : AP4_Atom(AP4_ATOM_TYPE_VMHD, 0, 1), m_GraphicsMode(graphics_mode), m_OpColor{r, g, b}
{
    UpdateSize();
}

void AP4_VmhdAtom::DescribeFields(AP4_FieldIO& io)
{
    io.UI16("graphics_mode", m_GraphicsMode);
    io.UI16("opcolor_r", m_OpColor[0]);
    io.UI16("opcolor_g", m_OpColor[1]);
    io.UI16("opcolor_b", m_OpColor[2]);
}

AP4_SmhdAtom::AP4_SmhdAtom(AP4_UI16 balance) : AP4_Atom(AP4_ATOM_TYPE_SMHD, 0, 0), m_Balance(balance)
{
    UpdateSize();
}

void AP4_SmhdAtom::DescribeFields(AP4_FieldIO& io)
{
    io.UI16("balance", m_Balance);
    Reserved16(io, m_Reserved);
}

// ---------------------------------------------------------------- elst

AP4_ElstAtom::AP4_ElstAtom() : AP4_Atom(AP4_ATOM_TYPE_ELST, 0, 0)
{
    UpdateSize();
}

void AP4_ElstAtom::DescribeFields(AP4_FieldIO& io)
{
    const bool wide = m_Version == 1;
    // When reading, this count is replaced by the one in the box; otherwise it is the number of
    // entries held.
    AP4_UI32 count = static_cast<AP4_UI32>(m_Entries.size());
    io.UI32("entry_count", count);
    // The bytes per entry must match what the lambda visits: 8 + 8 + 2 + 2 = 20 in version 1, and
    // 4 + 4 + 2 + 2 = 12 otherwise. Change both together.
    io.Table("entries", m_Entries, count, wide ? 20 : 12, [&io, wide](AP4_ElstEntry& entry) {
        TimeField(io, "segment_duration", entry.m_SegmentDuration, wide);
        if (wide) {
            AP4_UI64 time = static_cast<AP4_UI64>(entry.m_MediaTime);
            io.UI64("media_time", time);
            if (io.IsReading()) entry.m_MediaTime = static_cast<AP4_SI64>(time);
        } else {
            AP4_UI32 time = static_cast<AP4_UI32>(entry.m_MediaTime);
            io.UI32("media_time", time);
            // The cast to a signed 32-bit type before widening keeps the sign: 0xFFFFFFFF becomes
            // -1, the mark of an empty edit, and not 4294967295.
            if (io.IsReading()) entry.m_MediaTime = static_cast<AP4_SI32>(time);
        }
        io.UI16("media_rate", entry.m_MediaRate);
        io.UI16("media_rate_fraction", entry.m_MediaRateFraction);
    });
}

AP4_Result AP4_ElstAtom::AddEntry(const AP4_ElstEntry& entry)
{
    // Refused before anything changes, so the list stays as it was.
    if (m_Entries.size() >= AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
    m_Entries.push_back(entry);
    // The media time is signed, so its limits are those of a signed 32-bit number, while the
    // unsigned duration may use all 32 bits. A media time of -1 therefore stays in version 0, but
    // 0x80000000 needs version 1.
    const bool needs64 = entry.m_SegmentDuration > kMax32 || entry.m_MediaTime > static_cast<AP4_SI64>(INT32_MAX) ||
                         entry.m_MediaTime < static_cast<AP4_SI64>(INT32_MIN);
    // One entry that needs 64 bits turns the whole table to 20-byte entries, the earlier ones
    // included.
    if (needs64 && m_Version != 1) {
        SetVersion(1);
    } else {
        UpdateSize();
    }
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------- dref url urn

AP4_DrefAtom::AP4_DrefAtom() : AP4_ContainerAtom(AP4_ATOM_TYPE_DREF, 0, 0)
{
    UpdateSize();
}

void AP4_DrefAtom::DescribeFields(AP4_FieldIO& io)
{
    io.UI32("entry_count", m_EntryCount);
    // Each entry is at least a full box header.
    io.CheckCount(m_EntryCount, AP4_FULL_ATOM_HEADER_SIZE);
}

AP4_Result AP4_DrefAtom::AddChild(AP4_Atom* child, int position)
{
    // The base class goes first: if it refuses the child, the return here leaves the count as it
    // was. Taking the count from the list, rather than adding one, keeps the two equal after each
    // change.
    AP4_CHECK(AP4_ContainerAtom::AddChild(child, position));
    m_EntryCount = m_Children.ItemCount();
    return AP4_SUCCESS;
}

AP4_Result AP4_DrefAtom::RemoveChild(AP4_Atom* child)
{
    AP4_CHECK(AP4_ContainerAtom::RemoveChild(child));
    m_EntryCount = m_Children.ItemCount();
    return AP4_SUCCESS;
}

AP4_UrlAtom::AP4_UrlAtom() : AP4_Atom(AP4_ATOM_TYPE_URL, 0, FLAG_SELF_CONTAINED)
{
    UpdateSize();
}

AP4_UrlAtom::AP4_UrlAtom(const char* location)
    : AP4_Atom(AP4_ATOM_TYPE_URL, 0, 0), m_HasLocation(true), m_Location(location ? location : "")
{
    UpdateSize();
}

void AP4_UrlAtom::DescribeFields(AP4_FieldIO& io)
{
    // Whether a location exists is judged by the bytes left, not by the self-contained flag. This
    // keeps a missing location apart from an empty one, which still takes up its terminator, so
    // each is written as it was read.
    if (io.IsReading()) m_HasLocation = io.Remaining() != 0;
    if (m_HasLocation) io.String("location", m_Location, m_LocationTerminated);
}

AP4_UrnAtom::AP4_UrnAtom() : AP4_Atom(AP4_ATOM_TYPE_URN, 0, 0)
{
    UpdateSize();
}

void AP4_UrnAtom::DescribeFields(AP4_FieldIO& io)
{
    io.String("name", m_Name, m_NameTerminated);
    // Must come after the name has been read: only then do the remaining bytes tell whether a
    // location follows.
    if (io.IsReading()) m_HasLocation = io.Remaining() != 0;
    if (m_HasLocation) io.String("location", m_Location, m_LocationTerminated);
}

// ---------------------------------------------------------------- meta

AP4_MetaAtom::AP4_MetaAtom() : AP4_ContainerAtom(AP4_ATOM_TYPE_META, 0, 0)
{
    UpdateSize();
}

AP4_Result AP4_MetaAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    // The four bytes taken for version and flags may be the size of a
    // first child: then 'hdlr' follows them and the box is a plain one.
    if (payload_size >= 4) {
        AP4_Position position = 0;
        AP4_CHECK(stream.Tell(position));
        AP4_UI32 next = 0;
        const AP4_Result result = stream.ReadUI32(next);
        // The payload claims at least four more bytes, so running out of stream here means a
        // malformed box and not a normal end.
        if (AP4_FAILED(result)) return result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result;
        // In a full box the next four bytes are the size of the first child, and its type comes
        // after that. Finding 'hdlr' already here means the size was the word before it. Stepping
        // back needs a position of at least 4.
        if (next == AP4_ATOM_TYPE_HDLR && position >= 4) {
            // The version and flags set so far were really the child's size, so they are cleared,
            // and the box is marked as having neither.
            m_IsFull = false;
            m_Version = 0;
            m_Flags = 0;
            AP4_CHECK(stream.Seek(position - 4));
            // The payload was counted without the four bytes just given back, so they are added
            // again: a payload of 100 is read as 104 bytes of children.
            return ReadChildren(stream, payload_size + 4, factory);
        }
        // An ordinary full box: the four bytes looked at belong to the first child and must be
        // read again.
        AP4_CHECK(stream.Seek(position));
    }
    return AP4_ContainerAtom::ReadPayload(stream, payload_size, factory);
}

// ---------------------------------------------------------------- trak

AP4_TrakAtom::AP4_TrakAtom() : AP4_ContainerAtom(AP4_ATOM_TYPE_TRAK) {}

AP4_TkhdAtom* AP4_TrakAtom::GetTkhdAtom() const
{
    // Null when there is no such child, and also when the child is an object of another class;
    // callers must test for it. The two getters below behave the same way.
    return dynamic_cast<AP4_TkhdAtom*>(GetChild(AP4_ATOM_TYPE_TKHD));
}

AP4_MdhdAtom* AP4_TrakAtom::GetMdhdAtom() const
{
    return dynamic_cast<AP4_MdhdAtom*>(FindChild("mdia/mdhd"));
}

AP4_HdlrAtom* AP4_TrakAtom::GetHdlrAtom() const
{
    return dynamic_cast<AP4_HdlrAtom*>(FindChild("mdia/hdlr"));
}

namespace {

// Any type other than 'stco' looks for 'co64'. The track methods below try 'stco' first, so it
// wins if both exist.
AP4_Atom* FindOffsetBox(const AP4_TrakAtom& trak, AP4_Atom::Type type)
{
    if (type == AP4_ATOM_TYPE_STCO) return trak.FindChild("mdia/minf/stbl/stco");
    return trak.FindChild("mdia/minf/stbl/co64");
}

}  // namespace

AP4_Result AP4_TrakAtom::SetChunkOffsets(const AP4_Array<AP4_UI64>& offsets)
{
    if (auto* stco = dynamic_cast<AP4_StcoAtom*>(FindOffsetBox(*this, AP4_ATOM_TYPE_STCO))) {
        const AP4_Cardinal count = stco->GetChunkCount();
        // Too few offsets are refused before any change; surplus ones at the end are ignored.
        if (offsets.ItemCount() < count) return AP4_ERROR_OUT_OF_RANGE;
        // A 32-bit table cannot hold an offset past 4 GiB: refused whole,
        // before any entry changes, rather than cut to its low bits.
        for (AP4_Ordinal i = 0; i < count; ++i) {
            if (offsets[i] > 0xFFFFFFFFull) return AP4_ERROR_OUT_OF_RANGE;
        }
        for (AP4_Ordinal i = 0; i < count; ++i) {
            // Chunks are numbered from 1 and the array from 0, hence i + 1.
            AP4_CHECK(stco->SetChunkOffset(i + 1, static_cast<AP4_UI32>(offsets[i])));
        }
        return AP4_SUCCESS;
    }
    if (auto* co64 = dynamic_cast<AP4_Co64Atom*>(FindOffsetBox(*this, AP4_ATOM_TYPE_CO64))) {
        const AP4_Cardinal count = co64->GetChunkCount();
        if (offsets.ItemCount() < count) return AP4_ERROR_OUT_OF_RANGE;
        for (AP4_Ordinal i = 0; i < count; ++i) AP4_CHECK(co64->SetChunkOffset(i + 1, offsets[i]));
        return AP4_SUCCESS;
    }
    // Neither table exists, so there is nothing to set.
    return AP4_ERROR_INVALID_STATE;
}

AP4_Result AP4_TrakAtom::GetChunkOffsets(AP4_Array<AP4_UI64>& offsets)
{
    // Cleared before the lookup, so a track without a table leaves the caller an empty array and
    // not the previous contents.
    offsets.Clear();
    if (auto* stco = dynamic_cast<AP4_StcoAtom*>(FindOffsetBox(*this, AP4_ATOM_TYPE_STCO))) {
        const std::vector<AP4_UI32>& entries = stco->GetChunkOffsets();
        AP4_CHECK(offsets.EnsureCapacity(static_cast<AP4_Cardinal>(entries.size())));
        for (AP4_UI32 offset : entries) AP4_CHECK(offsets.Append(offset));
        return AP4_SUCCESS;
    }
    if (auto* co64 = dynamic_cast<AP4_Co64Atom*>(FindOffsetBox(*this, AP4_ATOM_TYPE_CO64))) {
        const std::vector<AP4_UI64>& entries = co64->GetChunkOffsets();
        AP4_CHECK(offsets.EnsureCapacity(static_cast<AP4_Cardinal>(entries.size())));
        for (AP4_UI64 offset : entries) AP4_CHECK(offsets.Append(offset));
        return AP4_SUCCESS;
    }
    return AP4_ERROR_INVALID_STATE;
}

AP4_Result AP4_TrakAtom::AdjustChunkOffsets(AP4_SI64 delta)
{
    if (auto* stco = dynamic_cast<AP4_StcoAtom*>(FindOffsetBox(*this, AP4_ATOM_TYPE_STCO))) {
        // The delta is signed, so offsets can move either way, as when data in front of the media
        // is added or removed. The table's own result is passed on.
        return stco->AdjustChunkOffsets(delta);
    }
    if (auto* co64 = dynamic_cast<AP4_Co64Atom*>(FindOffsetBox(*this, AP4_ATOM_TYPE_CO64))) {
        return co64->AdjustChunkOffsets(delta);
    }
    return AP4_ERROR_INVALID_STATE;
}

AP4_Result AP4_TrakAtom::UseLargeChunkOffsets()
{
    auto* stco = dynamic_cast<AP4_StcoAtom*>(FindOffsetBox(*this, AP4_ATOM_TYPE_STCO));
    if (stco == nullptr) {
        // A track that already has a 'co64' succeeds unchanged, so calling this twice does no
        // harm.
        return dynamic_cast<AP4_Co64Atom*>(FindOffsetBox(*this, AP4_ATOM_TYPE_CO64)) != nullptr
                   ? AP4_SUCCESS
                   : AP4_ERROR_INVALID_STATE;
    }
    auto* stbl = dynamic_cast<AP4_ContainerAtom*>(FindChild("mdia/minf/stbl"));
    if (stbl == nullptr || stco->GetParent() != stbl) return AP4_ERROR_INVALID_STATE;
    // Counts from 0 up to the old table, so that the new one takes the same place among its
    // siblings.
    int position = 0;
    for (AP4_List<AP4_Atom>::Item* item = stbl->GetChildren().FirstItem(); item; item = item->GetNext(), ++position) {
        if (item->GetData() == stco) break;
    }
    const std::vector<AP4_UI32>& entries = stco->GetChunkOffsets();
    // Widens each offset into a separate vector. This must happen before the old table is deleted,
    // as entries is only a reference to its list.
    const std::vector<AP4_UI64> offsets(entries.begin(), entries.end());
    std::unique_ptr<AP4_Co64Atom> co64(
        new (std::nothrow) AP4_Co64Atom(offsets.data(), static_cast<AP4_Cardinal>(offsets.size())));
    if (!co64) return AP4_ERROR_OUT_OF_MEMORY;
    // The constructor cannot report a failure, so a short table is caught here, while the old one
    // is still in the tree.
    if (co64->GetChunkCount() != offsets.size()) return AP4_ERROR_OUT_OF_MEMORY;
    // Removing only detaches the box, so it is deleted by hand. Any pointer to the 'stco' that a
    // caller got earlier is invalid from here on.
    AP4_CHECK(stbl->RemoveChild(stco));
    delete stco;
    AP4_CHECK(stbl->AddChild(co64.get(), position));
    // The tree owns the box only once AddChild has succeeded; releasing earlier would leak it on
    // failure. AddEditList hands over its boxes in the same way.
    co64.release();
    return AP4_SUCCESS;
}

AP4_Result AP4_TrakAtom::AddEditList(AP4_UI64 empty_duration, AP4_UI64 media_time, AP4_UI64 shown_duration)
{
    AP4_TkhdAtom* tkhd = GetTkhdAtom();
    // The track header is needed twice: to place the edit list after it and to take the new
    // duration. Without one, nothing is built.
    if (tkhd == nullptr) return AP4_ERROR_INVALID_STATE;
    std::unique_ptr<AP4_ElstAtom> elst(new (std::nothrow) AP4_ElstAtom());
    std::unique_ptr<AP4_ContainerAtom> edts(new (std::nothrow) AP4_ContainerAtom(AP4_ATOM_TYPE_EDTS));
    if (!elst || !edts) return AP4_ERROR_OUT_OF_MEMORY;
    // A media time of -1 shows nothing for that long and so delays the track. With an empty
    // duration of 500, a media time of 1024 and a shown duration of 10000, the entries are (500,
    // -1) and (10000, 1024).
    if (empty_duration > 0) AP4_CHECK(elst->AddEntry(AP4_ElstEntry(empty_duration, -1, 1)));
    AP4_CHECK(elst->AddEntry(AP4_ElstEntry(shown_duration, static_cast<AP4_SI64>(media_time), 1)));
    AP4_CHECK(edts->AddChild(elst.get()));
    elst.release();
    // Starts at 1 and not 0, so that on a match it names the place right after the header: with
    // the header as first child, the edit box becomes the second.
    int position = 1;
    for (AP4_List<AP4_Atom>::Item* item = GetChildren().FirstItem(); item; item = item->GetNext(), ++position) {
        if (item->GetData() == tkhd) break;
    }
    AP4_CHECK(AddChild(edts.get(), position));
    edts.release();
    // The track lasts as long as its edits together, 10500 in the example above. The saturating
    // sum stays at the maximum where a plain one would wrap to a small duration.
    return tkhd->SetDuration(AP4_SaturatingAdd(empty_duration, shown_duration));
}

