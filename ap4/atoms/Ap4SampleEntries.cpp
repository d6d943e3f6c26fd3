/*
 * Turns the entries of an 'stsd' box and the codec boxes inside them into objects, writes them
 * back, and converts entries to sample descriptions. AP4_CreateSampleEntryAtom picks a class from
 * the box type and the enclosing box; the class then walks its fields in DescribeFields, where the
 * AP4_FieldIO passed in decides whether the walk reads, writes, sizes or shows them. The AVC and
 * HEVC configuration boxes keep their payload verbatim beside the parsed fields, and the payload
 * is what gets written. ToSampleDescription looks for protection first, then builds a description
 * from the entry's fields, its codec box and copies of its other children.
 */
#include "ap4/atoms/Ap4SampleEntries.h"

#include <cstring>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/codecs/Ap4Ac3Parser.h"
#include "ap4/core/Ap4Limits.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"
#include "ap4/file/Ap4SampleDescription.h"

// ---------------------------------------------------------------- helpers

namespace {

// Holds a memory stream for the scope.
struct MemoryStream {
    // The holder owns the one reference that new creates, so functions can return early anywhere
    // without leaking the stream.
    MemoryStream() : stream(new AP4_MemoryByteStream()) {}
    MemoryStream(const AP4_UI08* data, AP4_Size size) : stream(new AP4_MemoryByteStream(data, size)) {}
    ~MemoryStream() { stream->Release(); }
    // Copying is deleted because two holders of one pointer would release the same reference
    // twice.
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    AP4_MemoryByteStream* stream;
};

// Pushes a parse context for the scope.
struct ContextScope {
    // Push and pop are tied to the scope so that they stay balanced on each early return; a
    // context left pushed would change which classes later boxes get.
    ContextScope(AP4_AtomFactory& factory, AP4_Atom::Type type) : factory(factory) { factory.PushContext(type); }
    ~ContextScope() { factory.PopContext(); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    AP4_AtomFactory& factory;
};

// CountOf and ResizeTo exist in two overloads each so that WalkList can walk both an AP4_Array of
// buffers and a std::vector with the same code.
AP4_Cardinal CountOf(const AP4_Array<AP4_DataBuffer>& list)
{
    return list.ItemCount();
}
template <typename T>
AP4_Cardinal CountOf(const std::vector<T>& list)
{
    return static_cast<AP4_Cardinal>(list.size());
}
AP4_Result ResizeTo(AP4_Array<AP4_DataBuffer>& list, AP4_Cardinal count)
{
    return list.SetItemCount(count);
}
template <typename T>
AP4_Result ResizeTo(std::vector<T>& list, AP4_Cardinal count)
{
    list.resize(count);
    // A vector reports a failed allocation by throwing, so there is no error to return here; the
    // result only matches the AP4_Array overload.
    return AP4_SUCCESS;
}

// Walks a list of `count` variable-size entries, each at least
// `min_entry_size` bytes (checked against what is left before anything is
// allocated). Unlike AP4_FieldIO::Table, every entry is walked in every
// mode, so sizing adds up the real sizes.
template <typename List, typename PerEntry>
AP4_Result WalkList(AP4_FieldIO& io, List& list, AP4_UI32 count, AP4_UI32 min_entry_size, PerEntry per_entry)
{
    // An earlier failure makes the count meaningless, since it may never have been read, so the
    // list is left untouched.
    if (AP4_FAILED(io.GetResult())) return io.GetResult();
    // Only reading resizes the list. In the other modes the list already holds the entries and
    // must not be altered.
    if (io.IsReading()) {
        if (AP4_FAILED(io.CheckCount(count, min_entry_size))) return io.GetResult();
        if (AP4_FAILED(ResizeTo(list, count))) return io.Fail(AP4_ERROR_OUT_OF_MEMORY);
    }
    // The count field and the list can disagree: an 'hvcC' cut short may still say 4 arrays while
    // 2 were kept. Taking the smaller number keeps the walk inside the list.
    const AP4_Cardinal n = CountOf(list) < count ? CountOf(list) : count;
    // The walk stops at the first failing entry. When reading, the entries after it stay as the
    // resize left them, so the caller has to decide what to do with a partly filled list.
    for (AP4_Cardinal i = 0; i < n && AP4_SUCCEEDED(io.GetResult()); ++i) per_entry(list[i], i);
    return io.GetResult();
}

// A 16-bit length and the bytes of one NAL unit.
AP4_Result DescribeNalu(AP4_FieldIO& io, AP4_DataBuffer& nalu)
{
    // When writing, the length comes from the buffer; when reading, UI16 overwrites it before
    // Bytes uses it. A buffer of 65536 bytes would wrap to length 0, which is why the constructors
    // that take NAL units refuse more than 0xFFFF bytes in one.
    AP4_UI16 length = static_cast<AP4_UI16>(nalu.GetDataSize());
    io.UI16("length", length);
    return io.Bytes("nalu", nalu, length);
}

// Reads `payload_size` bytes at the stream's position into `payload`,
// refusing sizes the stream cannot hold before allocating.
bool ReadPayloadBytes(AP4_ByteStream& stream, AP4_Size payload_size, AP4_DataBuffer& payload)
{
    if (payload_size > AP4_MAX_LOADED_ATOM_SIZE) return false;
    AP4_Position position = 0;
    AP4_LargeSize size = 0;
    if (AP4_FAILED(stream.Tell(position)) || AP4_FAILED(stream.GetSize(size))) return false;
    // The position is compared first because the subtraction is unsigned: a position past the end
    // would wrap to a huge remainder and pass the second test.
    if (position > size || size - position < payload_size) return false;
    if (AP4_FAILED(payload.SetDataSize(payload_size))) return false;
    return AP4_SUCCEEDED(stream.Read(payload.UseData(), payload_size));
}

bool IsOneOf(AP4_Atom::Type type, const AP4_Atom::Type* types, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (types[i] == type) return true;
    }
    return false;
}

// This list is used twice: it selects the visual layout for a child of 'stsd', and it marks the
// contexts in which codec boxes get their classes. A type in neither list becomes a plain
// AP4_SampleEntry with a raw body. 'encv' is included so that a protected entry keeps its visual
// fields and codec boxes readable.
const AP4_Atom::Type kVisualTypes[] = {
    AP4_ATOM_TYPE_AVC1, AP4_ATOM_TYPE_AVC2, AP4_ATOM_TYPE_AVC3, AP4_ATOM_TYPE_AVC4, AP4_ATOM_TYPE_HEV1,
    AP4_ATOM_TYPE_HVC1, AP4_ATOM_TYPE_ENCV, AP4_ATOM_TYPE_MP4V,
    AP4_ATOM_TYPE('d', 'v', 'a', '1'), AP4_ATOM_TYPE('d', 'v', 'a', 'v'), AP4_ATOM_TYPE('d', 'v', 'h', '1'),
    AP4_ATOM_TYPE('d', 'v', 'h', 'e'), AP4_ATOM_TYPE('v', 'p', '0', '8'), AP4_ATOM_TYPE('v', 'p', '0', '9'),
    AP4_ATOM_TYPE('a', 'v', '0', '1'), AP4_ATOM_TYPE('v', 'v', 'c', '1'), AP4_ATOM_TYPE('v', 'v', 'i', '1'),
    AP4_ATOM_TYPE('s', '2', '6', '3'), AP4_ATOM_TYPE('h', '2', '6', '3'), AP4_ATOM_TYPE('j', 'p', 'e', 'g'),
    AP4_ATOM_TYPE('m', 'j', 'p', '2'), AP4_ATOM_TYPE('m', 'j', 'p', 'a'), AP4_ATOM_TYPE('m', 'j', 'p', 'b'),
    AP4_ATOM_TYPE('a', 'p', 'c', 'n'), AP4_ATOM_TYPE('a', 'p', 'c', 'h'), AP4_ATOM_TYPE('a', 'p', 'c', 's'),
    AP4_ATOM_TYPE('a', 'p', 'c', 'o'), AP4_ATOM_TYPE('a', 'p', '4', 'h'), AP4_ATOM_TYPE('a', 'p', '4', 'x'),
    AP4_ATOM_TYPE('v', 'c', '-', '1'), AP4_ATOM_TYPE('d', 'r', 'a', 'c'), AP4_ATOM_TYPE('p', 'n', 'g', ' '),
    AP4_ATOM_TYPE('d', 'v', 'c', ' '), AP4_ATOM_TYPE('d', 'v', 'c', 'p'), AP4_ATOM_TYPE('d', 'v', '5', 'n'),
    AP4_ATOM_TYPE('d', 'v', '5', 'p'), AP4_ATOM_TYPE('S', 'V', 'Q', '3'), AP4_ATOM_TYPE('m', 'p', 'e', 'g'),
};

// The audio counterpart, with 'enca' for protected entries. The visual list is tested first in
// AP4_CreateSampleEntryAtom, so a type added to both lists would be built as visual.
const AP4_Atom::Type kAudioTypes[] = {
    AP4_ATOM_TYPE_MP4A, AP4_ATOM_TYPE_ENCA,
    AP4_ATOM_TYPE('a', 'c', '-', '3'), AP4_ATOM_TYPE('e', 'c', '-', '3'), AP4_ATOM_TYPE('a', 'c', '-', '4'),
    AP4_ATOM_TYPE('O', 'p', 'u', 's'), AP4_ATOM_TYPE('f', 'L', 'a', 'C'), AP4_ATOM_TYPE('a', 'l', 'a', 'c'),
    AP4_ATOM_TYPE('s', 'a', 'm', 'r'), AP4_ATOM_TYPE('s', 'a', 'w', 'b'), AP4_ATOM_TYPE('d', 't', 's', 'c'),
    AP4_ATOM_TYPE('d', 't', 's', 'h'), AP4_ATOM_TYPE('d', 't', 's', 'l'), AP4_ATOM_TYPE('d', 't', 's', 'e'),
    AP4_ATOM_TYPE('m', 'h', 'a', '1'), AP4_ATOM_TYPE('m', 'h', 'm', '1'), AP4_ATOM_TYPE('.', 'm', 'p', '3'),
    AP4_ATOM_TYPE('l', 'p', 'c', 'm'), AP4_ATOM_TYPE('s', 'o', 'w', 't'), AP4_ATOM_TYPE('t', 'w', 'o', 's'),
    AP4_ATOM_TYPE('i', 'n', '2', '4'), AP4_ATOM_TYPE('i', 'n', '3', '2'), AP4_ATOM_TYPE('f', 'l', '3', '2'),
    AP4_ATOM_TYPE('f', 'l', '6', '4'), AP4_ATOM_TYPE('u', 'l', 'a', 'w'), AP4_ATOM_TYPE('a', 'l', 'a', 'w'),
    AP4_ATOM_TYPE('i', 'm', 'a', '4'), AP4_ATOM_TYPE('i', 'p', 'c', 'm'), AP4_ATOM_TYPE('f', 'p', 'c', 'm'),
};

}  // namespace

// ---------------------------------------------------------------- family

AP4_Atom* AP4_CreateSampleEntryAtom(AP4_Atom::Type type, AP4_Atom::Type context)
{
    // Directly inside 'stsd' any type is an entry, so this branch always returns an object, even
    // for types that are in neither list.
    if (context == AP4_ATOM_TYPE('s', 't', 's', 'd')) {
        if (AP4_SampleEntry::IsVisualType(type)) return new AP4_VisualSampleEntry(type);
        if (AP4_SampleEntry::IsAudioType(type)) return new AP4_AudioSampleEntry(type);
        return new AP4_SampleEntry(type);
    }
    // Codec boxes are recognised only inside a visual or audio entry. The kind of entry is not
    // matched against the box: an 'esds' gets its class in a visual entry as well as in an audio
    // one.
    if (AP4_SampleEntry::IsVisualType(context) || AP4_SampleEntry::IsAudioType(context)) {
        switch (type) {
            case AP4_ATOM_TYPE_ESDS:
                return new AP4_EsdsAtom();
            case AP4_ATOM_TYPE_BTRT:
                return new AP4_BtrtAtom();
            case AP4_ATOM_TYPE_PASP:
                return new AP4_PaspAtom();
            case AP4_ATOM_TYPE_COLR:
                return new AP4_ColrAtom();
            case AP4_ATOM_TYPE_DAC3:
                return new AP4_Dac3Atom();
            case AP4_ATOM_TYPE_DEC3:
                return new AP4_Dec3Atom();
            case AP4_ATOM_TYPE_AVCC:
                return new AP4_AvccAtom();
            case AP4_ATOM_TYPE_HVCC:
                return new AP4_HvccAtom();
            default:
                break;
        }
    }
    // Null tells the caller that this family has no class for the box in this context. Otherwise
    // the caller receives a newly allocated atom.
    return nullptr;
}

// ---------------------------------------------------------------- AP4_SampleEntry

AP4_SampleEntry::AP4_SampleEntry(Type type, AP4_UI16 data_reference_index)
    : AP4_ContainerAtom(type), m_DataReferenceIndex(data_reference_index)
{
    UpdateSize();
}

bool AP4_SampleEntry::IsVisualType(Type type)
{
    return IsOneOf(type, kVisualTypes, sizeof(kVisualTypes) / sizeof(kVisualTypes[0]));
}

bool AP4_SampleEntry::IsAudioType(Type type)
{
    return IsOneOf(type, kAudioTypes, sizeof(kAudioTypes) / sizeof(kAudioTypes[0]));
}

void AP4_SampleEntry::DescribeFields(AP4_FieldIO& io)
{
    // These 8 bytes (4 + 2 + 2) open every kind of entry. The virtual call then adds the part that
    // depends on the kind, so subclasses override DescribeEntryFields and leave this method alone.
    io.UI32("reserved", m_Reserved1);
    io.UI16("reserved", m_Reserved2);
    io.UI16("data_reference_index", m_DataReferenceIndex);
    DescribeEntryFields(io);
}

void AP4_SampleEntry::DescribeEntryFields(AP4_FieldIO& io)
{
    // The layout of an unlisted entry type is not known, so everything after the index is kept as
    // one run of bytes and no child boxes are looked for in it.
    io.Rest("data", m_Raw);
}

AP4_Atom* AP4_SampleEntry::CloneEntryChild(AP4_Atom& child, Type entry_type)
{
    // The copy is made by writing the box to memory and parsing it again, so it shares nothing
    // with the original. The rewind is needed because writing leaves the stream at its end. The
    // caller owns the result; null means that writing or parsing failed.
    MemoryStream memory;
    if (AP4_FAILED(child.Write(*memory.stream)) || AP4_FAILED(memory.stream->Seek(0))) return nullptr;
    AP4_DefaultAtomFactory factory;
    // The parser has to believe it is inside the entry: without this context
    // AP4_CreateSampleEntryAtom returns null for 'avcC' or 'esds', and the copy would not have its
    // codec class.
    ContextScope context(factory, entry_type);
    AP4_Atom* copy = nullptr;
    if (AP4_FAILED(factory.CreateAtomFromStream(*memory.stream, copy))) return nullptr;
    return copy;
}

AP4_Atom* AP4_SampleEntry::Clone()
{
    MemoryStream memory;
    if (AP4_FAILED(Write(*memory.stream)) || AP4_FAILED(memory.stream->Seek(0))) return nullptr;
    AP4_DefaultAtomFactory factory;
    // An entry is only recognised as one under 'stsd', so that is the context here, where
    // CloneEntryChild uses the type of the entry itself.
    ContextScope context(factory, AP4_ATOM_TYPE('s', 't', 's', 'd'));
    AP4_Atom* copy = nullptr;
    if (AP4_FAILED(factory.CreateAtomFromStream(*memory.stream, copy))) return nullptr;
    return copy;
}

namespace {

// An 'encv' or 'enca' entry as a protected description: the original
// format from 'sinf/frma' ('mp4v' or 'mp4a' without one), the scheme from
// 'sinf/schm', or OMA DRM 2.0 when there is only 'sinf/schi/odkm'.
// `is_protected` is false when the entry names no scheme at all.
AP4_SampleDescription* ToProtectedSampleDescription(AP4_SampleEntry& entry, bool& is_protected)
{
    // The flag and the return value are read together. Null with false means no protection was
    // found and the caller may treat the entry as ordinary; null with true means a protected entry
    // could not be converted, and the caller passes that failure on.
    is_protected = false;
    auto* sinf = dynamic_cast<AP4_ContainerAtom*>(entry.GetChild(AP4_ATOM_TYPE_SINF));
    if (sinf == nullptr) return nullptr;
    const auto* schm = dynamic_cast<AP4_SchmAtom*>(sinf->GetChild(AP4_ATOM_TYPE_SCHM));
    auto* schi = dynamic_cast<AP4_ContainerAtom*>(sinf->GetChild(AP4_ATOM_TYPE_SCHI));
    // The casts also test the class: a box of the right type that was kept as an unknown box
    // counts as absent. So a 'schm' that was not modelled leaves only the 'odkm' test to recognise
    // the scheme.
    const bool oma = schi && dynamic_cast<AP4_ContainerAtom*>(schi->GetChild(AP4_ATOM_TYPE_ODKM));
    if (schm == nullptr && !oma) return nullptr;
    // From here on a scheme is known, so each null return below is a failure and not a reason to
    // fall back.
    is_protected = true;

    const auto* frma = dynamic_cast<AP4_FrmaAtom*>(sinf->GetChild(AP4_ATOM_TYPE_FRMA));
    const AP4_UI32 default_format = entry.GetType() == AP4_ATOM_TYPE_ENCV ? AP4_ATOM_TYPE_MP4V : AP4_ATOM_TYPE_MP4A;
    const AP4_UI32 original_format = frma ? frma->GetOriginalFormat() : default_format;
    // The same entry is converted as if it had its original type. An 'encv' whose 'frma' says
    // 'avc1' takes the AVC path and finds its 'avcC' among its own children.
    std::unique_ptr<AP4_SampleDescription> original(entry.ToTargetSampleDescription(original_format));
    if (original == nullptr) return nullptr;
    // The original description is handed over with release(), so this function no longer deletes
    // it. When both are present, 'schm' takes precedence over the OMA defaults. The URI is null
    // unless the box really carries one, which keeps "no URI" distinct from an empty URI.
    std::unique_ptr<AP4_ProtectedSampleDescription> description(new AP4_ProtectedSampleDescription(
        entry.GetType(), original.release(), original_format,
        schm ? schm->GetSchemeType() : AP4_PROTECTION_SCHEME_TYPE_OMA,
        schm ? schm->GetSchemeVersion() : AP4_PROTECTION_SCHEME_VERSION_OMA_20,
        schm && schm->HasSchemeUri() ? schm->GetSchemeUri().c_str() : nullptr, schi));
    // A constructor cannot return an error, so the outcome of taking over the scheme details is
    // asked for afterwards. On failure the unique_ptr frees the description.
    if (AP4_FAILED(description->GetDetailsResult())) return nullptr;
    return description.release();
}

}  // namespace

AP4_SampleDescription* AP4_SampleEntry::ToSampleDescription()
{
    if (m_Type == AP4_ATOM_TYPE_ENCV || m_Type == AP4_ATOM_TYPE_ENCA) {
        bool is_protected = false;
        AP4_SampleDescription* description = ToProtectedSampleDescription(*this, is_protected);
        // An 'encv' or 'enca' entry that names no scheme falls through and is described under its
        // own type, so it is not lost.
        if (is_protected) return description;
    }
    return ToTargetSampleDescription(m_Type);
}

AP4_SampleDescription* AP4_SampleEntry::ToTargetSampleDescription(AP4_UI32 format)
{
    // The base class knows no fields to translate, so the description wraps the entry as a whole.
    // A null GetAtom is how a failed construction shows.
    std::unique_ptr<AP4_UnknownSampleDescription> description(new AP4_UnknownSampleDescription(this));
    if (description->GetAtom() == nullptr) return nullptr;
    if (format != m_Type) {
        // Only the type differs: rebuild from a renamed copy.
        std::unique_ptr<AP4_Atom> renamed(description->ToAtom());
        if (renamed == nullptr) return nullptr;
        renamed->SetType(format);
        description.reset(new AP4_UnknownSampleDescription(renamed.get()));
        if (description->GetAtom() == nullptr) return nullptr;
    }
    return description.release();
}

namespace {

// The children of an entry except those of the given types (the codec box
// a description models itself, and protection), as details for a
// description. Copies of the boxes; false when one cannot be copied.
bool CollectDetails(const AP4_SampleEntry& entry, AP4_Atom::Type skip, AP4_AtomParent& details)
{
    for (AP4_List<AP4_Atom>::Item* item = entry.GetChildren().FirstItem(); item; item = item->GetNext()) {
        AP4_Atom* child = item->GetData();
        // 'sinf' is left out because protection is described separately by the protected
        // description. A skip value of 0 matches none of the codec boxes, so callers without a
        // codec box of their own pass 0 to drop only 'sinf'.
        if (child->GetType() == skip || child->GetType() == AP4_ATOM_TYPE_SINF) continue;
        // The context is the type the entry has now, such as 'encv', and not the original format.
        // That works because both protected types are in the type lists.
        AP4_Atom* copy = AP4_SampleEntry::CloneEntryChild(*child, entry.GetType());
        if (copy == nullptr) return false;
        if (AP4_FAILED(details.AddChild(copy))) {
            // A child that was not accepted still belongs to this function and has to be freed
            // here.
            delete copy;
            return false;
        }
    }
    return true;
}

template <typename T>
T* FindChildOfKind(const AP4_AtomParent& parent, AP4_Atom::Type type)
{
    // Both the type and the class must match. If the first 'avcC' of an entry was unreadable and
    // kept as an unknown box, the search goes on and can still return a later one that was parsed.
    for (AP4_List<AP4_Atom>::Item* item = parent.GetChildren().FirstItem(); item; item = item->GetNext()) {
        if (item->GetData()->GetType() != type) continue;
        if (T* found = dynamic_cast<T*>(item->GetData())) return found;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- AP4_VisualSampleEntry

AP4_VisualSampleEntry::AP4_VisualSampleEntry(Type type, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                                             const char* compressor_name)
    : AP4_SampleEntry(type), m_Width(width), m_Height(height), m_Depth(depth)
{
    // The name is a fixed field of 32 bytes: a length byte, then up to 31 characters, then zeros.
    // "AVC" becomes 3, 'A', 'V', 'C' and 28 zeros. With a null name the field stays all zero,
    // which reads back as an empty string.
    m_CompressorName.SetDataSize(32);
    AP4_SetMemory(m_CompressorName.UseData(), 0, 32);
    if (compressor_name) {
        size_t length = std::strlen(compressor_name);
        // Longer names are cut so that the length byte and the text together still fit in 32
        // bytes.
        if (length > 31) length = 31;
        m_CompressorName.UseData()[0] = static_cast<AP4_UI08>(length);
        AP4_CopyMemory(m_CompressorName.UseData() + 1, compressor_name, static_cast<AP4_Size>(length));
    }
    UpdateSize();
}

std::string AP4_VisualSampleEntry::GetCompressorName() const
{
    // The buffer can have another size if its allocation or reading failed; the name then counts
    // as empty.
    if (m_CompressorName.GetDataSize() != 32) return std::string();
    const AP4_UI08* name = m_CompressorName.GetData();
    // The length byte comes from the box and may exceed the field: 200 is treated as 31, so the
    // string never reaches past the buffer.
    const AP4_Size length = name[0] > 31 ? 31 : name[0];
    return std::string(reinterpret_cast<const char*>(name + 1), length);
}

void AP4_VisualSampleEntry::DescribeEntryFields(AP4_FieldIO& io)
{
    // The calls follow the order of the fields in the box, since reading and writing both depend
    // on it. The child boxes start right after the last field, so a field added or dropped here
    // would shift all of them.
    io.UI16("pre_defined", m_Predefined1);
    io.UI16("reserved", m_Reserved2);
    for (AP4_UI32& value : m_Predefined2) io.UI32("pre_defined", value);
    io.UI16("width", m_Width);
    io.UI16("height", m_Height);
    io.UI32("horiz_resolution", m_HorizResolution);
    io.UI32("vert_resolution", m_VertResolution);
    io.UI32("reserved", m_Reserved3);
    io.UI16("frame_count", m_FrameCount);
    // Only the inspector gets the decoded name. The other modes handle all 32 bytes, so whatever
    // follows the text in the field survives a read and a write.
    if (io.IsInspecting()) {
        std::string name = GetCompressorName();
        bool terminated = false;
        io.String("compressor_name", name, terminated);
    } else {
        io.Bytes("compressor_name", m_CompressorName, 32);
    }
    io.UI16("depth", m_Depth);
    io.UI16("pre_defined", m_Predefined3);
}

AP4_SampleDescription* AP4_VisualSampleEntry::ToTargetSampleDescription(AP4_UI32 format)
{
    // The string is kept in a local because the constructors below receive a pointer into it.
    const std::string name = GetCompressorName();
    AP4_AtomParent details;
    if (format == AP4_ATOM_TYPE_AVC1 || format == AP4_ATOM_TYPE_AVC2 || format == AP4_ATOM_TYPE_AVC3 ||
        format == AP4_ATOM_TYPE_AVC4) {
        // An AVC entry without a parsed 'avcC' is not an error: it drops through to the generic
        // description at the end, which still carries the format, the dimensions and the children.
        if (const AP4_AvccAtom* avcc = FindChildOfKind<AP4_AvccAtom>(*this, AP4_ATOM_TYPE_AVCC)) {
            if (!CollectDetails(*this, AP4_ATOM_TYPE_AVCC, details)) return nullptr;
            return new AP4_AvcSampleDescription(format, m_Width, m_Height, m_Depth, name.c_str(), avcc, &details);
        }
    } else if (format == AP4_ATOM_TYPE_HEV1 || format == AP4_ATOM_TYPE_HVC1) {
        if (const AP4_HvccAtom* hvcc = FindChildOfKind<AP4_HvccAtom>(*this, AP4_ATOM_TYPE_HVCC)) {
            if (!CollectDetails(*this, AP4_ATOM_TYPE_HVCC, details)) return nullptr;
            return new AP4_HevcSampleDescription(format, m_Width, m_Height, m_Depth, name.c_str(), hvcc, &details);
        }
    }
    // Nothing is skipped besides 'sinf', so a codec box that could not be used above travels along
    // as a detail.
    if (!CollectDetails(*this, 0, details)) return nullptr;
    return new AP4_GenericVideoSampleDescription(format, m_Width, m_Height, m_Depth, name.c_str(), &details);
}

// ---------------------------------------------------------------- AP4_AudioSampleEntry

AP4_AudioSampleEntry::AP4_AudioSampleEntry(Type type, AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                           AP4_UI16 channel_count)
    : AP4_SampleEntry(type), m_ChannelCount(channel_count), m_SampleSize(sample_size),
      m_SampleRate(sample_rate << 16)
{
    UpdateSize();
}

void AP4_AudioSampleEntry::DescribeEntryFields(AP4_FieldIO& io)
{
    io.UI16("version", m_EntryVersion);
    io.UI16("revision", m_Revision);
    io.FourCC("vendor", m_Vendor);
    io.UI16("channel_count", m_ChannelCount);
    io.UI16("sample_size", m_SampleSize);
    io.UI16("compression_id", m_CompressionId);
    io.UI16("packet_size", m_PacketSize);
    // The stored value is 16.16 fixed point; the inspector sees only the whole part, while the
    // other modes keep all 32 bits, fraction included.
    if (io.IsInspecting()) {
        io.Show("sample_rate", m_SampleRate >> 16);
    } else {
        io.UI32("sample_rate", m_SampleRate);
    }
    // The version decides how many bytes come before the child boxes: 16 more for version 1, 36
    // more for version 2, none otherwise. It has to be the first field handled, so that when
    // reading it is already known at this point.
    if (m_EntryVersion == 1) {
        io.UI32("samples_per_packet", m_SamplesPerPacket);
        io.UI32("bytes_per_packet", m_BytesPerPacket);
        io.UI32("bytes_per_frame", m_BytesPerFrame);
        io.UI32("bytes_per_sample", m_BytesPerSample);
    } else if (m_EntryVersion == 2) {
        io.UI32("size_of_struct_only", m_SizeOfStructOnly);
        io.UI64("audio_sample_rate", m_AudioSampleRateBits);
        io.UI32("num_audio_channels", m_NumAudioChannels);
        io.UI32("always_7f000000", m_Always7F000000);
        io.UI32("const_bits_per_channel", m_ConstBitsPerChannel);
        io.UI32("format_specific_flags", m_FormatSpecificFlags);
        io.UI32("const_bytes_per_audio_packet", m_ConstBytesPerAudioPacket);
        io.UI32("const_lpcm_frames_per_audio_packet", m_ConstLpcmFramesPerAudioPacket);
    }
}

AP4_UI16 AP4_AudioSampleEntry::GetChannelCount() const
{
    // Version 2 has its own 32-bit channel count. A value that does not fit the 16-bit return type
    // is not truncated; the older field is used in its place.
    if (m_EntryVersion == 2 && m_NumAudioChannels <= 0xFFFF) return static_cast<AP4_UI16>(m_NumAudioChannels);
    return m_ChannelCount;
}

AP4_UI16 AP4_AudioSampleEntry::GetSampleSize() const
{
    // Zero bits per channel counts as "not given", so the older 16-bit field answers in that case
    // too.
    if (m_EntryVersion == 2 && m_ConstBitsPerChannel != 0 && m_ConstBitsPerChannel <= 0xFFFF) {
        return static_cast<AP4_UI16>(m_ConstBitsPerChannel);
    }
    return m_SampleSize;
}

AP4_UI32 AP4_AudioSampleEntry::GetSampleRate() const
{
    if (m_EntryVersion == 2) {
        double rate = 0;
        // The field holds the bits of a 64-bit float: 0x40E5888000000000 is 44100.0. Copying the
        // bytes is the defined way to reinterpret them; a pointer cast would break the aliasing
        // rules.
        std::memcpy(&rate, &m_AudioSampleRateBits, sizeof(rate));
        // Converting a double that is out of range to an integer is undefined, so the range is
        // tested first. NaN fails both comparisons and, like a negative or oversized rate, gives
        // 0.
        if (rate >= 0 && rate < 4294967296.0) return static_cast<AP4_UI32>(rate);
        return 0;
    }
    // The constructor shifts 48000 up to 0xBB800000 and this shift brings 48000 back, dropping any
    // fraction. The whole part has 16 bits, so it reaches 65535 at most.
    return m_SampleRate >> 16;
}

AP4_SampleDescription* AP4_AudioSampleEntry::ToTargetSampleDescription(AP4_UI32 format)
{
    AP4_AtomParent details;
    if (format == AP4_ATOM_TYPE_MP4A) {
        const AP4_EsdsAtom* esds = FindChildOfKind<AP4_EsdsAtom>(*this, AP4_ATOM_TYPE_ESDS);
        // Each link of the chain may be missing. Without a decoder configuration the entry goes to
        // the generic description at the end, and the 'esds' is then kept among its details.
        const AP4_EsDescriptor* es = esds ? esds->GetEsDescriptor() : nullptr;
        const AP4_DecoderConfigDescriptor* config = es ? es->GetDecoderConfigDescriptor() : nullptr;
        if (config) {
            if (!CollectDetails(*this, AP4_ATOM_TYPE_ESDS, details)) return nullptr;
            // The decoder specific info is optional even when the configuration is there; null is
            // passed on for its absence.
            const AP4_DecoderSpecificInfoDescriptor* dsi = config->GetDecoderSpecificInfoDescriptor();
            return new AP4_MpegAudioSampleDescription(
                config->GetObjectTypeIndication(), GetSampleRate(), GetSampleSize(), GetChannelCount(),
                dsi ? &dsi->GetDecoderSpecificInfo() : nullptr, config->GetBufferSize(), config->GetMaxBitrate(),
                config->GetAvgBitrate(), &details);
        }
    }
    if (format == AP4_ATOM_TYPE_AC_3) {
        if (const AP4_Dac3Atom* dac3 = FindChildOfKind<AP4_Dac3Atom>(*this, AP4_ATOM_TYPE_DAC3)) {
            if (!CollectDetails(*this, AP4_ATOM_TYPE_DAC3, details)) return nullptr;
            return new AP4_Ac3SampleDescription(GetSampleRate(), GetSampleSize(), GetChannelCount(), *dac3, &details);
        }
    } else if (format == AP4_ATOM_TYPE_EC_3) {
        if (const AP4_Dec3Atom* dec3 = FindChildOfKind<AP4_Dec3Atom>(*this, AP4_ATOM_TYPE_DEC3)) {
            if (!CollectDetails(*this, AP4_ATOM_TYPE_DEC3, details)) return nullptr;
            return new AP4_Eac3SampleDescription(GetSampleRate(), GetSampleSize(), GetChannelCount(), *dec3, &details);
        }
    }
    // Reached by formats without a description class of their own and by MPEG, AC-3 and E-AC-3
    // entries whose codec box is missing or unusable.
    if (!CollectDetails(*this, 0, details)) return nullptr;
    return new AP4_GenericAudioSampleDescription(format, GetSampleRate(), GetSampleSize(), GetChannelCount(),
                                                 &details);
}

// ---------------------------------------------------------------- AP4_AvccAtom

bool AP4_AvccAtom::IsHighProfile(AP4_UI08 profile)
{
    // These are the profiles whose record may end with the chroma part. Parsing and building both
    // ask this method, so a change here affects what is read as well as what is written.
    return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

AP4_AvccAtom::AP4_AvccAtom() : AP4_Atom(AP4_ATOM_TYPE_AVCC)
{
    // The bytes are what gets written, so even a default atom builds them from its default fields;
    // otherwise its box would be empty while the getters returned values.
    BuildRawBytes();
    UpdateSize();
}

AP4_AvccAtom::AP4_AvccAtom(FromPayload, const AP4_UI08* payload, AP4_Size payload_size) : AP4_Atom(AP4_ATOM_TYPE_AVCC)
{
    // Only the bytes are set here and the fields still hold their defaults. CreateFromPayload must
    // run ParseRawBytes and UpdateSize before it hands the atom out.
    m_RawBytes.SetData(payload, payload_size);
}

AP4_AvccAtom::AP4_AvccAtom(AP4_UI08 profile, AP4_UI08 level, AP4_UI08 profile_compatibility,
                           AP4_UI08 nalu_length_size, AP4_UI08 chroma_format, AP4_UI08 bit_depth_luma_minus8,
                           AP4_UI08 bit_depth_chroma_minus8, const AP4_Array<AP4_DataBuffer>& sequence_parameters,
                           const AP4_Array<AP4_DataBuffer>& picture_parameters)
    : AP4_Atom(AP4_ATOM_TYPE_AVCC)
{
    // The limits are the widths of the fields: 5 bits for the SPS count, 8 for the PPS count and
    // 16 for the length of one NAL unit. Anything larger would be written with a wrong count or
    // length and make the record unreadable.
    bool valid = sequence_parameters.ItemCount() <= 31 && picture_parameters.ItemCount() <= 255;
    for (AP4_Ordinal i = 0; valid && i < sequence_parameters.ItemCount(); ++i)
        valid = sequence_parameters[i].GetDataSize() <= 0xFFFF;
    for (AP4_Ordinal i = 0; valid && i < picture_parameters.ItemCount(); ++i)
        valid = picture_parameters[i].GetDataSize() <= 0xFFFF;
    if (valid) {
        m_Profile = profile;
        m_Level = level;
        m_ProfileCompatibility = profile_compatibility;
        // The unused upper bits are written as ones. A length size of 4 is stored as 3 and gives
        // 0xFF; a size of 1 gives 0xFC. A size of 0 wraps to 3 under the mask and so reads back as
        // 4.
        m_NaluLengthByte = static_cast<AP4_UI08>(0xFC | ((nalu_length_size - 1) & 3));
        // The three upper bits are written as ones, so a single SPS gives 0xE1. The count limit
        // checked above keeps it from spilling into them.
        m_SpsCountByte = static_cast<AP4_UI08>(0xE0 | sequence_parameters.ItemCount());
        m_SequenceParameters = sequence_parameters;
        m_PpsCount = static_cast<AP4_UI08>(picture_parameters.ItemCount());
        m_PictureParameters = picture_parameters;
        // For other profiles the chroma and bit depth arguments are ignored, and the record ends
        // after the picture parameter sets.
        if (IsHighProfile(profile)) {
            m_HasChromaInfo = true;
            m_ChromaFormatByte = static_cast<AP4_UI08>(0xFC | (chroma_format & 3));
            m_BitDepthLumaByte = static_cast<AP4_UI08>(0xF8 | (bit_depth_luma_minus8 & 7));
            m_BitDepthChromaByte = static_cast<AP4_UI08>(0xF8 | (bit_depth_chroma_minus8 & 7));
        }
    } else {
        // With invalid arguments none of them are taken: the atom keeps its default fields, still
        // gets a record built from them, and reports the failure through m_BuildResult.
        m_BuildResult = AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_Result result = BuildRawBytes();
    // The first error wins: a successful build of the default record must not hide the invalid
    // arguments.
    if (AP4_SUCCEEDED(m_BuildResult)) m_BuildResult = result;
    UpdateSize();
}

void AP4_AvccAtom::DescribeRecord(AP4_FieldIO& io)
{
    // One walk serves three callers: ParseRawBytes with a reader, BuildRawBytes with a writer, and
    // DescribeFields with an inspector. An edit here therefore changes the parsed and the written
    // layout together.
    io.UI08("configuration_version", m_ConfigurationVersion);
    io.UI08("profile", m_Profile);
    io.UI08("profile_compatibility", m_ProfileCompatibility);
    io.UI08("level", m_Level);
    // The inspector is shown decoded numbers, while the other modes handle the whole byte so that
    // its upper bits are not lost.
    if (io.IsInspecting()) {
        io.Show("nalu_length_size", (m_NaluLengthByte & 3) + 1);
        io.Show("sps_count", m_SpsCountByte & 31);
    } else {
        io.UI08("nalu_length_size_minus_one", m_NaluLengthByte);
        io.UI08("sps_count", m_SpsCountByte);
    }
    // The low 5 bits are the count, so 0xE1 means one SPS. Each unit needs at least the 2 bytes of
    // its length field, which lets an impossible count be refused before the list is allocated.
    WalkList(io, m_SequenceParameters, m_SpsCountByte & 31, 2,
             [&io](AP4_DataBuffer& nalu, AP4_Cardinal) { DescribeNalu(io, nalu); });
    io.UI08("pps_count", m_PpsCount);
    WalkList(io, m_PictureParameters, m_PpsCount, 2,
             [&io](AP4_DataBuffer& nalu, AP4_Cardinal) { DescribeNalu(io, nalu); });
}

void AP4_AvccAtom::DescribeChromaInfo(AP4_FieldIO& io)
{
    // The depths are stored less 8 in the low 3 bits: 0xFA holds 2 and is shown as 10.
    if (io.IsInspecting()) {
        io.Show("chroma_format", m_ChromaFormatByte & 3);
        io.Show("bit_depth_luma", (m_BitDepthLumaByte & 7) + 8);
        io.Show("bit_depth_chroma", (m_BitDepthChromaByte & 7) + 8);
    } else {
        io.UI08("chroma_format", m_ChromaFormatByte);
        io.UI08("bit_depth_luma_minus8", m_BitDepthLumaByte);
        io.UI08("bit_depth_chroma_minus8", m_BitDepthChromaByte);
    }
    io.UI08("sps_ext_count", m_SpsExtCount);
    WalkList(io, m_SequenceParameterExtensions, m_SpsExtCount, 2,
             [&io](AP4_DataBuffer& nalu, AP4_Cardinal) { DescribeNalu(io, nalu); });
}

AP4_Result AP4_AvccAtom::ParseRawBytes()
{
    const AP4_Size size = m_RawBytes.GetDataSize();
    MemoryStream memory(m_RawBytes.GetData(), size);
    AP4_FieldReader reader(*memory.stream, size);
    DescribeRecord(reader);
    // Only version 1 counts as a record. The callers treat the failure differently: ReadPayload
    // reports the box as not modelled, and CreateFromPayload returns null.
    if (AP4_FAILED(reader.GetResult()) || m_ConfigurationVersion != 1) return AP4_ERROR_INVALID_FORMAT;
    m_HasChromaInfo = false;
    // The chroma part takes at least 4 bytes: three single-byte fields and the count of SPS
    // extensions. Fewer remaining bytes are not tried as one.
    if (IsHighProfile(m_Profile) && reader.Remaining() >= 4) {
        // The chroma part is optional: bytes that do not parse as one stay
        // as trailing bytes of the record.
        const AP4_LargeSize rest = reader.Remaining();
        // The second reader continues on the same stream, so the first has to be finished before
        // it starts. It gets its own result, so a failure in the optional part does not spoil the
        // record already parsed.
        if (AP4_SUCCEEDED(reader.Finish())) {
            AP4_FieldReader chroma(*memory.stream, rest);
            DescribeChromaInfo(chroma);
            m_HasChromaInfo = AP4_SUCCEEDED(chroma.GetResult());
        }
        // A failed attempt may have filled some of the fields already. They go back to neutral
        // values, so the getters do not return half a chroma part; the bytes themselves remain in
        // m_RawBytes.
        if (!m_HasChromaInfo) {
            m_ChromaFormatByte = 0xFC;
            m_BitDepthLumaByte = 0xF8;
            m_BitDepthChromaByte = 0xF8;
            m_SpsExtCount = 0;
            m_SequenceParameterExtensions.Clear();
        }
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_AvccAtom::BuildRawBytes()
{
    // The reverse of ParseRawBytes: the fields are written to memory and become the payload. It is
    // meant for atoms built from arguments; running it on a parsed atom would drop trailing bytes
    // that no field holds.
    MemoryStream memory;
    AP4_FieldWriter writer(*memory.stream);
    DescribeRecord(writer);
    if (m_HasChromaInfo) DescribeChromaInfo(writer);
    const AP4_Result result = writer.Finish();
    if (AP4_FAILED(result)) return result;
    return m_RawBytes.SetData(memory.stream->GetData(), memory.stream->GetDataSize());
}

AP4_AvccAtom* AP4_AvccAtom::Create(AP4_Size size, AP4_ByteStream& stream)
{
    // The size covers the whole box while the stream already stands at the payload. A size below
    // the header would wrap in the unsigned subtraction that follows.
    if (size < AP4_ATOM_HEADER_SIZE) return nullptr;
    AP4_DataBuffer payload;
    if (!ReadPayloadBytes(stream, size - AP4_ATOM_HEADER_SIZE, payload)) return nullptr;
    return CreateFromPayload(payload.GetData(), payload.GetDataSize());
}

AP4_AvccAtom* AP4_AvccAtom::CreateFromPayload(const AP4_UI08* payload, AP4_Size payload_size)
{
    if (payload == nullptr && payload_size != 0) return nullptr;
    std::unique_ptr<AP4_AvccAtom> atom(new AP4_AvccAtom(FromPayload(), payload, payload_size));
    // The constructor cannot report a failed allocation, so the size of the stored bytes is
    // compared with what was asked for before they are parsed.
    if (atom->m_RawBytes.GetDataSize() != payload_size || AP4_FAILED(atom->ParseRawBytes())) return nullptr;
    atom->UpdateSize();
    return atom.release();
}

void AP4_AvccAtom::DescribeFields(AP4_FieldIO& io)
{
    // Showing is the only mode that uses the parsed fields. Writing takes m_RawBytes alone, so a
    // field changed after construction has no effect on the output unless the bytes are rebuilt.
    if (io.IsInspecting()) {
        DescribeRecord(io);
        if (m_HasChromaInfo) DescribeChromaInfo(io);
        return;
    }
    // The payload is kept verbatim: what was read is what is written.
    io.Rest("record", m_RawBytes);
}

bool AP4_AvccAtom::IsModelled(AP4_UI64 payload_size) const
{
    // The whole payload is held in memory, so larger boxes are turned down here, before anything
    // is loaded.
    return payload_size <= AP4_MAX_LOADED_ATOM_SIZE;
}

AP4_Result AP4_AvccAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    // The base class has to run first: its read fills m_RawBytes, which ParseRawBytes then takes
    // apart.
    AP4_CHECK(AP4_Atom::ReadPayload(stream, payload_size, factory));
    // A payload that is not a record is kept as it is.
    return AP4_SUCCEEDED(ParseRawBytes()) ? AP4_SUCCESS : AP4_ERROR_NOT_MODELLED;
}

AP4_Atom* AP4_AvccAtom::Clone()
{
    AP4_AvccAtom* copy = CreateFromPayload(m_RawBytes.GetData(), m_RawBytes.GetDataSize());
    if (copy) {
        // The 64-bit header choice is not part of the payload, so it is carried over by hand. The
        // size is then computed again because the longer header changes it.
        copy->m_Force64 = m_Force64;
        copy->UpdateSize();
    }
    return copy;
}

// ---------------------------------------------------------------- AP4_HvccAtom

AP4_HvccAtom::AP4_HvccAtom() : AP4_Atom(AP4_ATOM_TYPE_HVCC)
{
    BuildRawBytes();
    UpdateSize();
}

AP4_HvccAtom::AP4_HvccAtom(FromPayload, const AP4_UI08* payload, AP4_Size payload_size) : AP4_Atom(AP4_ATOM_TYPE_HVCC)
{
    m_RawBytes.SetData(payload, payload_size);
}

AP4_HvccAtom::AP4_HvccAtom(AP4_UI08 general_profile_space, AP4_UI08 general_tier_flag, AP4_UI08 general_profile,
                           AP4_UI32 general_profile_compatibility_flags,
                           AP4_UI64 general_constraint_indicator_flags, AP4_UI08 general_level,
                           AP4_UI32 min_spatial_segmentation, AP4_UI08 parallelism_type, AP4_UI08 chroma_format,
                           AP4_UI08 luma_bit_depth, AP4_UI08 chroma_bit_depth, AP4_UI16 average_frame_rate,
                           AP4_UI08 constant_frame_rate, AP4_UI08 num_temporal_layers, AP4_UI08 temporal_id_nested,
                           AP4_UI08 nalu_length_size, const AP4_Array<AP4_DataBuffer>& video_parameters,
                           AP4_UI08 video_parameters_completeness,
                           const AP4_Array<AP4_DataBuffer>& sequence_parameters,
                           AP4_UI08 sequence_parameters_completeness,
                           const AP4_Array<AP4_DataBuffer>& picture_parameters,
                           AP4_UI08 picture_parameters_completeness)
    : AP4_Atom(AP4_ATOM_TYPE_HVCC)
{
    // Three parallel arrays let one loop handle the parameter sets. Their order, VPS, SPS, PPS, is
    // also the order of the arrays in the finished record.
    const AP4_Array<AP4_DataBuffer>* lists[3] = {&video_parameters, &sequence_parameters, &picture_parameters};
    const AP4_UI08 types[3] = {NALU_TYPE_VPS, NALU_TYPE_SPS, NALU_TYPE_PPS};
    const AP4_UI08 completeness[3] = {video_parameters_completeness, sequence_parameters_completeness,
                                      picture_parameters_completeness};
    bool valid = true;
    for (const AP4_Array<AP4_DataBuffer>* list : lists) {
        // The number of units and the length of each unit are both 16-bit fields in the record.
        valid = valid && list->ItemCount() <= 0xFFFF;
        for (AP4_Ordinal i = 0; valid && i < list->ItemCount(); ++i) valid = (*list)[i].GetDataSize() <= 0xFFFF;
    }
    if (valid) {
        // Three values share this byte: 2 bits of profile space, 1 of tier and 5 of profile. Space
        // 0, tier 1 and profile 2 give 0x22. The masks keep an oversized argument from reaching
        // its neighbours.
        m_ProfileByte = static_cast<AP4_UI08>(((general_profile_space & 3) << 6) | ((general_tier_flag & 1) << 5) |
                                              (general_profile & 0x1F));
        m_ProfileCompatibilityFlags = general_profile_compatibility_flags;
        // The 48 constraint bits are split into a 16-bit and a 32-bit field, as there is no 48-bit
        // one; GetGeneralConstraintIndicatorFlags joins them again. Bits above the 48th are
        // dropped.
        m_ConstraintFlagsHigh = static_cast<AP4_UI16>(general_constraint_indicator_flags >> 32);
        m_ConstraintFlagsLow = static_cast<AP4_UI32>(general_constraint_indicator_flags);
        m_GeneralLevel = general_level;
        m_MinSpatialSegmentationField = static_cast<AP4_UI16>(0xF000 | (min_spatial_segmentation & 0x0FFF));
        m_ParallelismByte = static_cast<AP4_UI08>(0xFC | (parallelism_type & 3));
        m_ChromaFormatByte = static_cast<AP4_UI08>(0xFC | (chroma_format & 3));
        // The depth is stored less 8 in 3 bits below five ones, so 10 gives 0xFA. Depths under 8
        // are stored as 8, which avoids a negative difference.
        m_LumaBitDepthByte = static_cast<AP4_UI08>(0xF8 | ((luma_bit_depth >= 8 ? luma_bit_depth - 8 : 0) & 7));
        m_ChromaBitDepthByte =
            static_cast<AP4_UI08>(0xF8 | ((chroma_bit_depth >= 8 ? chroma_bit_depth - 8 : 0) & 7));
        m_AverageFrameRate = average_frame_rate;
        // Four values share this byte. Constant frame rate 0, one temporal layer, nesting set and
        // a 4-byte length give 0x08 + 0x04 + 0x03 = 0x0F. A length size of 0 is stored like a size
        // of 1.
        m_FrameRateByte = static_cast<AP4_UI08>(((constant_frame_rate & 3) << 6) | ((num_temporal_layers & 7) << 3) |
                                                ((temporal_id_nested & 1) << 2) |
                                                (nalu_length_size ? ((nalu_length_size - 1) & 3) : 0));
        for (int k = 0; k < 3; ++k) {
            // An empty list gets no array at all, so the array count is 0 to 3 and need not match
            // the order of `types`.
            if (lists[k]->ItemCount() == 0) continue;
            Sequence sequence;
            // Any nonzero argument becomes 1, because DescribeRecord shifts this value into the
            // top bit of a byte.
            sequence.m_ArrayCompleteness = completeness[k] ? 1 : 0;
            sequence.m_NaluType = types[k];
            sequence.m_Nalus = *lists[k];
            m_Sequences.push_back(sequence);
        }
        m_ArrayCount = static_cast<AP4_UI08>(m_Sequences.size());
    } else {
        m_BuildResult = AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_Result result = BuildRawBytes();
    if (AP4_SUCCEEDED(m_BuildResult)) m_BuildResult = result;
    UpdateSize();
}

AP4_UI64 AP4_HvccAtom::GetGeneralConstraintIndicatorFlags() const
{
    return (static_cast<AP4_UI64>(m_ConstraintFlagsHigh) << 32) | m_ConstraintFlagsLow;
}

void AP4_HvccAtom::DescribeRecord(AP4_FieldIO& io, AP4_Cardinal* complete)
{
    io.UI08("configuration_version", m_ConfigurationVersion);
    io.UI08("general_profile_space_tier_idc", m_ProfileByte);
    io.UI32("general_profile_compatibility_flags", m_ProfileCompatibilityFlags);
    io.UI16("general_constraint_indicator_flags_high", m_ConstraintFlagsHigh);
    io.UI32("general_constraint_indicator_flags_low", m_ConstraintFlagsLow);
    io.UI08("general_level_idc", m_GeneralLevel);
    io.UI16("min_spatial_segmentation_idc", m_MinSpatialSegmentationField);
    io.UI08("parallelism_type", m_ParallelismByte);
    io.UI08("chroma_format", m_ChromaFormatByte);
    io.UI08("bit_depth_luma_minus8", m_LumaBitDepthByte);
    io.UI08("bit_depth_chroma_minus8", m_ChromaBitDepthByte);
    io.UI16("avg_frame_rate", m_AverageFrameRate);
    io.UI08("frame_rate_layers_length_size", m_FrameRateByte);
    io.UI08("num_of_arrays", m_ArrayCount);
    // An array needs at least 3 bytes: one for the type and two for the number of units.
    // `complete` is used only by ParseRawBytes; the other callers leave it out.
    WalkList(io, m_Sequences, m_ArrayCount, 3, [&io, complete](Sequence& sequence, AP4_Cardinal index) {
        // The byte is put together before the call for writing and taken apart after it for
        // reading; in the other modes this gives back the same values. A complete array of type 33
        // is 0x80 + 0x21 = 0xA1.
        AP4_UI08 kind = static_cast<AP4_UI08>((sequence.m_ArrayCompleteness << 7) | (sequence.m_Reserved << 6) |
                                              (sequence.m_NaluType & 0x3F));
        io.UI08("array_completeness_nal_unit_type", kind);
        sequence.m_ArrayCompleteness = kind >> 7;
        sequence.m_Reserved = (kind >> 6) & 1;
        sequence.m_NaluType = kind & 0x3F;
        AP4_UI16 count = static_cast<AP4_UI16>(sequence.m_Nalus.ItemCount());
        io.UI16("num_nalus", count);
        WalkList(io, sequence.m_Nalus, count, 2,
                 [&io](AP4_DataBuffer& nalu, AP4_Cardinal) { DescribeNalu(io, nalu); });
        // Updated only once all units of an array have gone through, so after a failure it holds
        // the number of whole arrays before the broken one.
        if (complete && AP4_SUCCEEDED(io.GetResult())) *complete = index + 1;
    });
}

AP4_Result AP4_HvccAtom::ParseRawBytes()
{
    const AP4_Size size = m_RawBytes.GetDataSize();
    if (size < MIN_PAYLOAD_SIZE) return AP4_ERROR_INVALID_FORMAT;
    MemoryStream memory(m_RawBytes.GetData(), size);
    AP4_FieldReader reader(*memory.stream, size);
    AP4_Cardinal complete = 0;
    // Best effort: the arrays stop where the payload does, keeping those
    // that were whole (the payload itself is kept as it is).
    DescribeRecord(reader, &complete);
    // If 4 arrays are announced and the third is cut off, the list has 4 entries and `complete` is
    // 2, so the last two are dropped. m_ArrayCount still says 4; WalkList copes by taking the
    // smaller number.
    if (AP4_FAILED(reader.GetResult()) && complete < m_Sequences.size()) m_Sequences.resize(complete);
    // Unlike an 'avcC', a damaged 'hvcC' stays usable with the arrays it has, so only a payload
    // below the minimum size fails, and the version byte is not checked.
    return AP4_SUCCESS;
}

AP4_Result AP4_HvccAtom::BuildRawBytes()
{
    MemoryStream memory;
    AP4_FieldWriter writer(*memory.stream);
    DescribeRecord(writer);
    const AP4_Result result = writer.Finish();
    if (AP4_FAILED(result)) return result;
    return m_RawBytes.SetData(memory.stream->GetData(), memory.stream->GetDataSize());
}

AP4_HvccAtom* AP4_HvccAtom::Create(AP4_Size size, AP4_ByteStream& stream)
{
    if (size < AP4_ATOM_HEADER_SIZE) return nullptr;
    AP4_DataBuffer payload;
    if (!ReadPayloadBytes(stream, size - AP4_ATOM_HEADER_SIZE, payload)) return nullptr;
    return CreateFromPayload(payload.GetData(), payload.GetDataSize());
}

AP4_HvccAtom* AP4_HvccAtom::CreateFromPayload(const AP4_UI08* payload, AP4_Size payload_size)
{
    if (payload == nullptr || payload_size < MIN_PAYLOAD_SIZE) return nullptr;
    std::unique_ptr<AP4_HvccAtom> atom(new AP4_HvccAtom(FromPayload(), payload, payload_size));
    if (atom->m_RawBytes.GetDataSize() != payload_size || AP4_FAILED(atom->ParseRawBytes())) return nullptr;
    atom->UpdateSize();
    return atom.release();
}

AP4_Array<AP4_DataBuffer> AP4_HvccAtom::GetNalus(AP4_UI08 nalu_type) const
{
    // A record may hold several arrays of one type, so their units are joined in record order. The
    // result is a new list, empty when the type does not occur.
    AP4_Array<AP4_DataBuffer> nalus;
    for (const Sequence& sequence : m_Sequences) {
        if (sequence.m_NaluType != nalu_type) continue;
        for (AP4_Ordinal i = 0; i < sequence.m_Nalus.ItemCount(); ++i) nalus.Append(sequence.m_Nalus[i]);
    }
    return nalus;
}

void AP4_HvccAtom::DescribeFields(AP4_FieldIO& io)
{
    if (io.IsInspecting()) {
        DescribeRecord(io);
    } else {
        io.Rest("record", m_RawBytes);
    }
}

bool AP4_HvccAtom::IsModelled(AP4_UI64 payload_size) const
{
    return payload_size >= MIN_PAYLOAD_SIZE && payload_size <= AP4_MAX_LOADED_ATOM_SIZE;
}

AP4_Result AP4_HvccAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    // The base class fills m_RawBytes, which has to be done before the parse.
    AP4_CHECK(AP4_Atom::ReadPayload(stream, payload_size, factory));
    return ParseRawBytes();
}

AP4_Atom* AP4_HvccAtom::Clone()
{
    AP4_HvccAtom* copy = CreateFromPayload(m_RawBytes.GetData(), m_RawBytes.GetDataSize());
    if (copy) {
        copy->m_Force64 = m_Force64;
        copy->UpdateSize();
    }
    return copy;
}

// ---------------------------------------------------------------- AP4_EsdsAtom

AP4_EsdsAtom::AP4_EsdsAtom(AP4_EsDescriptor* es_descriptor) : AP4_Atom(AP4_ATOM_TYPE_ESDS, 0, 0)
{
    // The atom takes ownership of the descriptor. Null is allowed and gives an 'esds' without
    // descriptors, for which GetEsDescriptor returns null.
    if (es_descriptor) m_Descriptors.emplace_back(es_descriptor);
    UpdateSize();
}

const AP4_EsDescriptor* AP4_EsdsAtom::GetEsDescriptor() const
{
    for (const auto& descriptor : m_Descriptors) {
        // Only the top level is searched, and the first descriptor with the ES tag settles it: if
        // it is of another class the cast gives null and later ones are not tried.
        if (descriptor->GetTag() == AP4_DESCRIPTOR_TAG_ES) return dynamic_cast<const AP4_EsDescriptor*>(descriptor.get());
    }
    return nullptr;
}

namespace {

// Shows a descriptor and those it holds, depth first.
void InspectDescriptor(AP4_FieldIO& io, AP4_Descriptor& descriptor)
{
    // UI08 takes a reference because it can also read into its argument, so the tag is copied to a
    // local first.
    AP4_UI08 tag = descriptor.GetTag();
    io.UI08("descriptor_tag", tag);
    descriptor.DescribeFields(io);
    for (const auto& sub : descriptor.GetSubDescriptors()) InspectDescriptor(io, *sub);
}

}  // namespace

void AP4_EsdsAtom::DescribeFields(AP4_FieldIO& io)
{
    // The descriptors are read and written by the descriptor code (their
    // sizes depend on what they hold); here they are only shown.
    if (!io.IsInspecting()) return;
    for (const auto& descriptor : m_Descriptors) InspectDescriptor(io, *descriptor);
}

AP4_Result AP4_EsdsAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory&)
{
    if (payload_size > AP4_MAX_LOADED_ATOM_SIZE) return AP4_ERROR_INVALID_FORMAT;
    // Bytes that are not taken as descriptors end up in m_Trailing, so WritePayload can put them
    // back after the descriptors.
    return AP4_DescriptorFactory::ReadDescriptors(stream, payload_size, 0, m_Descriptors, m_Trailing);
}

AP4_UI64 AP4_EsdsAtom::ComputePayloadSize()
{
    // This sum has to agree with what WritePayload puts out, descriptors and trailing bytes alike;
    // otherwise the box header would announce the wrong size.
    AP4_UI64 size = m_Trailing.GetDataSize();
    for (const auto& descriptor : m_Descriptors) size += descriptor->GetSize();
    return size;
}

AP4_Result AP4_EsdsAtom::WritePayload(AP4_ByteStream& stream)
{
    for (const auto& descriptor : m_Descriptors) {
        const AP4_Result result = descriptor->Write(stream);
        if (AP4_FAILED(result)) return result;
    }
    if (m_Trailing.GetDataSize() == 0) return AP4_SUCCESS;
    return stream.Write(m_Trailing.GetData(), m_Trailing.GetDataSize());
}

// ---------------------------------------------------------------- dac3 dec3

AP4_Dac3Atom* AP4_Dac3Atom::CreateFromSyncFrame(const AP4_UI08* frame, AP4_Size size)
{
    AP4_Ac3FrameHeader header;
    if (AP4_FAILED(AP4_ParseAc3FrameHeader(frame, size, header))) return nullptr;
    // Enhanced frames belong in a 'dec3' box and are refused here, as are stream versions above 8
    // and a frame that is longer than the bytes given.
    if (header.m_Enhanced || header.m_Bsid > 8 || header.m_FrameSize > size) return nullptr;
    // Two neighbouring frame size codes share one bit rate, so the halved code is the rate code:
    // 30 and 31 both give 15.
    return new AP4_Dac3Atom(header.m_Fscod, header.m_Bsid, header.m_Bsmod, header.m_Acmod, header.m_Lfeon,
                            static_cast<AP4_UI08>(header.m_Frmsizecod >> 1));
}

AP4_Dac3Atom::AP4_Dac3Atom(AP4_UI08 fscod, AP4_UI08 bsid, AP4_UI08 bsmod, AP4_UI08 acmod, AP4_UI08 lfeon,
                           AP4_UI08 bit_rate_code)
    : AP4_Atom(AP4_ATOM_TYPE_DAC3), m_Fscod(fscod), m_Bsid(bsid), m_Bsmod(bsmod), m_Acmod(acmod), m_Lfeon(lfeon),
      m_BitRateCode(bit_rate_code)
{
    UpdateSize();
}

void AP4_Dac3Atom::DescribeFields(AP4_FieldIO& io)
{
    // The seven fields add up to 24 bits (2 + 5 + 3 + 3 + 1 + 5 + 5), so the payload is exactly 3
    // bytes. A changed width has to be made up elsewhere to stay on a byte boundary.
    AP4_BitFieldIO bits(io);
    bits.Bits("fscod", 2, m_Fscod);
    bits.Bits("bsid", 5, m_Bsid);
    bits.Bits("bsmod", 3, m_Bsmod);
    bits.Bits("acmod", 3, m_Acmod);
    bits.Bits("lfeon", 1, m_Lfeon);
    bits.Bits("bit_rate_code", 5, m_BitRateCode);
    bits.Bits("reserved", 5, m_Reserved);
    bits.Finish();
}

namespace {

// The channel locations (chan_loc) a dependent substream's channel map
// adds: chanmap bits 5 to 12 (Lc/Rc to Cvh) are chan_loc bits 8 to 1,
// chanmap bit 14 (LFE2) is chan_loc bit 0; the channels of acmod and
// Lts/Rts have none. Both fields count their bits from the most
// significant.
AP4_UI16 ChannelLocations(AP4_UI16 chanmap)
{
    // A chanmap of 0x0402 shows both parts: 0x0400 shifted right by 2 is 0x100, and 0x0002 shifted
    // right by 1 is 1, which gives 0x101. The mask 0x1FE removes the neighbouring bits that have
    // no location.
    return static_cast<AP4_UI16>(((chanmap >> 2) & 0x1FE) | ((chanmap >> 1) & 1));
}

// Walks the frames of the access unit that starts `frames` (see
// CreateFromSyncFrames); false when the bytes are not one.
bool ReadAccessUnit(const AP4_UI08* frames, AP4_Size size, std::vector<AP4_Dec3Atom::Substream>& substreams,
                    AP4_UI16& data_rate)
{
    substreams.clear();
    AP4_UI64 bits_per_second = 0;
    AP4_Size offset = 0;
    while (offset < size) {
        AP4_Ac3FrameHeader header;
        if (AP4_FAILED(AP4_ParseAc3FrameHeader(frames + offset, size - offset, header))) return false;
        // A frame cut off by the end of the input makes the whole unit invalid; the frames before
        // it are not used either.
        if (header.m_FrameSize > size - offset) return false;
        // A plain AC-3 frame has no stream type and always counts as independent, with substream
        // id 0.
        const bool independent = !header.m_Enhanced || header.m_StreamType != AP4_EAC3_STREAM_TYPE_DEPENDENT;
        if (independent) {
            const AP4_UI08 id = header.m_Enhanced ? header.m_SubstreamId : 0;
            // Id 0 opens an access unit, so meeting it a second time means the next unit has
            // begun. The loop ends before that frame is added to the bit rate.
            if (!substreams.empty() && id == 0) break;  // the next access unit
            // Independent substreams have to arrive as 0, 1, 2 and so on. With one already stored,
            // only id 1 is accepted; 2 would mean a gap.
            if (id != substreams.size() || (!header.m_Enhanced && header.m_Bsid > 8)) return false;
            AP4_Dec3Atom::Substream substream;
            substream.m_Fscod = header.m_Fscod;
            substream.m_Bsid = header.m_Bsid;
            substream.m_Bsmod = header.m_Bsmod;
            substream.m_Acmod = header.m_Acmod;
            substream.m_Lfeon = header.m_Lfeon;
            substreams.push_back(substream);
        } else {
            // A dependent frame extends the independent one before it, so it cannot come first.
            // The limit of 15 is the largest number the 4-bit num_dep_sub field can hold.
            if (substreams.empty() || substreams.back().m_NumDepSub == 15) return false;
            AP4_Dec3Atom::Substream& parent = substreams.back();
            ++parent.m_NumDepSub;
            // Several dependent frames may extend the same parent, so their locations are combined
            // and not replaced.
            if (header.m_HasChannelMap) parent.m_ChanLoc |= ChannelLocations(header.m_ChannelMap);
        }
        bits_per_second += header.GetBitRate();
        offset += header.m_FrameSize;
    }
    // The sum covers independent and dependent frames, converted to kbit/s: 640000 bit/s gives
    // 640. Values above 8191 are held at that number, the largest that the 13-bit field can store.
    const AP4_UI64 kbps = bits_per_second / 1000;
    data_rate = static_cast<AP4_UI16>(kbps > 0x1FFF ? 0x1FFF : kbps);
    // Empty input never enters the loop and fails here, since a 'dec3' box needs at least one
    // substream.
    return !substreams.empty();
}

}  // namespace

AP4_Dec3Atom* AP4_Dec3Atom::CreateFromSyncFrames(const AP4_UI08* frames, AP4_Size size)
{
    std::vector<Substream> substreams;
    AP4_UI16 data_rate = 0;
    if (!ReadAccessUnit(frames, size, substreams, data_rate)) return nullptr;
    return new AP4_Dec3Atom(data_rate, substreams);
}

AP4_Result AP4_Dec3Atom::AddAccessUnit(const AP4_UI08* frames, AP4_Size size)
{
    std::vector<Substream> substreams;
    AP4_UI16 data_rate = 0;
    if (!ReadAccessUnit(frames, size, substreams, data_rate)) return AP4_ERROR_INVALID_FORMAT;
    // Only the rate is taken from a later access unit. Its substreams were needed for the parse
    // and are then dropped, so the layout stays as it was at creation. A unit that cannot be
    // parsed leaves the atom unchanged.
    RaiseDataRate(data_rate);
    return AP4_SUCCESS;
}

// The list starts with one default substream because the count field stores the number less one
// and cannot express an empty list.
AP4_Dec3Atom::AP4_Dec3Atom() : AP4_Atom(AP4_ATOM_TYPE_DEC3), m_Substreams(1)
{
    UpdateSize();
}

AP4_Dec3Atom::AP4_Dec3Atom(AP4_UI16 data_rate, const std::vector<Substream>& substreams)
    : AP4_Atom(AP4_ATOM_TYPE_DEC3), m_DataRate(data_rate), m_Substreams(substreams)
{
    UpdateSize();
}

void AP4_Dec3Atom::DescribeFields(AP4_FieldIO& io)
{
    AP4_BitFieldIO bits(io);
    // Written as the count less one; none or more than 8 cannot be.
    AP4_UI16 num_ind_sub = m_Substreams.empty() || m_Substreams.size() > 8
                               ? 0xFFFF
                               : static_cast<AP4_UI16>(m_Substreams.size() - 1);
    bits.Bits("data_rate", 13, m_DataRate);
    bits.Bits("num_ind_sub", 3, num_ind_sub);
    // The list has to get its size between the count and the loop: a stored 2 makes 3 substreams
    // for the loop to fill. After a failed read the count is meaningless and the list is left
    // alone.
    if (io.IsReading() && AP4_SUCCEEDED(io.GetResult())) m_Substreams.assign(num_ind_sub + 1u, Substream());
    for (Substream& substream : m_Substreams) {
        bits.Bits("fscod", 2, substream.m_Fscod);
        bits.Bits("bsid", 5, substream.m_Bsid);
        bits.Bits("reserved", 1, substream.m_Reserved1);
        bits.Bits("asvc", 1, substream.m_Asvc);
        bits.Bits("bsmod", 3, substream.m_Bsmod);
        bits.Bits("acmod", 3, substream.m_Acmod);
        bits.Bits("lfeon", 1, substream.m_Lfeon);
        bits.Bits("reserved", 3, substream.m_Reserved2);
        bits.Bits("num_dep_sub", 4, substream.m_NumDepSub);
        // A substream has 23 bits up to here. One reserved bit rounds it to 3 bytes, or the 9 bits
        // of chan_loc make it 4, so each substream ends on a byte boundary either way. The
        // dependent count must be read before this choice.
        if (substream.m_NumDepSub > 0) {
            bits.Bits("chan_loc", 9, substream.m_ChanLoc);
        } else {
            bits.Bits("reserved", 1, substream.m_Reserved3);
        }
    }
    bits.Finish();
}

// ---------------------------------------------------------------- btrt pasp colr

AP4_BtrtAtom::AP4_BtrtAtom(AP4_UI32 buffer_size, AP4_UI32 max_bitrate, AP4_UI32 avg_bitrate)
    : AP4_Atom(AP4_ATOM_TYPE_BTRT), m_BufferSize(buffer_size), m_MaxBitrate(max_bitrate), m_AvgBitrate(avg_bitrate)
{
    UpdateSize();
}

void AP4_BtrtAtom::DescribeFields(AP4_FieldIO& io)
{
    io.UI32("buffer_size", m_BufferSize);
    io.UI32("max_bitrate", m_MaxBitrate);
    io.UI32("avg_bitrate", m_AvgBitrate);
}

AP4_PaspAtom::AP4_PaspAtom(AP4_UI32 h_spacing, AP4_UI32 v_spacing)
    : AP4_Atom(AP4_ATOM_TYPE_PASP), m_HSpacing(h_spacing), m_VSpacing(v_spacing)
{
    UpdateSize();
}

void AP4_PaspAtom::DescribeFields(AP4_FieldIO& io)
{
    io.UI32("h_spacing", m_HSpacing);
    io.UI32("v_spacing", m_VSpacing);
}

AP4_ColrAtom::AP4_ColrAtom(AP4_UI32 colour_type, AP4_UI16 primaries, AP4_UI16 transfer, AP4_UI16 matrix,
                           bool full_range)
    : AP4_Atom(AP4_ATOM_TYPE_COLR), m_ColourType(colour_type), m_Primaries(primaries), m_Transfer(transfer),
      m_Matrix(matrix), m_FullRangeByte(full_range ? 0x80 : 0)
{
    // The full range flag is the top bit of its byte, hence 0x80. The byte is kept whole, so the
    // other 7 bits of a box that was read are written back as they were.
    UpdateSize();
}

void AP4_ColrAtom::DescribeFields(AP4_FieldIO& io)
{
    // The colour type comes first because it selects the layout of everything after it.
    io.FourCC("colour_type", m_ColourType);
    if (m_ColourType == AP4_ATOM_TYPE('n', 'c', 'l', 'x') || m_ColourType == AP4_ATOM_TYPE('n', 'c', 'l', 'c')) {
        io.UI16("colour_primaries", m_Primaries);
        io.UI16("transfer_characteristics", m_Transfer);
        io.UI16("matrix_coefficients", m_Matrix);
        // Only 'nclx' has this byte, so its values take 7 bytes where those of 'nclc' take 6.
        if (m_ColourType == AP4_ATOM_TYPE('n', 'c', 'l', 'x')) io.UI08("full_range_flag", m_FullRangeByte);
        return;
    }
    // For any other colour type the remaining bytes are kept unparsed, so they can be written back
    // as they were read.
    io.Rest("profile", m_Profile);
}
