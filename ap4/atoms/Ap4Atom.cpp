/*
 * Implements boxes that are parsed, sized, edited and written back through one description of
 * their fields. ReadFrom takes over once the factory has read size and type, handles version and
 * flags, and hands the rest to ReadPayload, which in a container calls back into the factory for
 * its children. Sizes are cached in m_Size, so a changed box has to pass the news up through
 * UpdateSize and OnChildChanged before an ancestor is written. Write emits the header from that
 * cached size, then the payload. A parent owns its children, and a child has one parent at a time.
 */
#include "ap4/atoms/Ap4Atom.h"

#include <cstdlib>
#include <cstring>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/core/Ap4Limits.h"

// ---------------------------------------------------------------- AP4_Atom

AP4_Atom::AP4_Atom(Type type) : m_Type(type), m_Size(AP4_ATOM_HEADER_SIZE), m_IsFull(false) {}

// Flags are cut to 24 bits because they share one 32-bit word with the version; a higher bit would
// spill into the version byte in WriteHeader.
AP4_Atom::AP4_Atom(Type type, AP4_UI08 version, AP4_UI32 flags)
    : m_Type(type), m_Size(AP4_FULL_ATOM_HEADER_SIZE), m_IsFull(true), m_Version(version), m_Flags(flags & 0xFFFFFF)
{
}

void AP4_Atom::SetVersion(AP4_UI08 version)
{
    m_Version = version;
    UpdateSize();
}

// Derives the header form from the current size instead of storing it, using the same test as
// WriteHeader.
AP4_UI32 AP4_Atom::GetHeaderSize() const
{
    const bool large = m_Force64 || m_Size > 0xFFFFFFFFull;
    return (large ? AP4_ATOM_HEADER_SIZE_64 : AP4_ATOM_HEADER_SIZE) + (m_IsFull ? 4 : 0);
}

AP4_Result AP4_Atom::Detach()
{
    return m_Parent ? m_Parent->RemoveChild(this) : AP4_SUCCESS;
}

void AP4_Atom::DescribeFields(AP4_FieldIO&) {}

// Sizing runs the same DescribeFields walk as reading and writing, so a field added there is
// counted without further work here.
AP4_UI64 AP4_Atom::ComputeFieldsSize()
{
    AP4_FieldSizer sizer;
    DescribeFields(sizer);
    return sizer.GetSize();
}

AP4_UI64 AP4_Atom::ComputePayloadSize()
{
    return ComputeFieldsSize() + m_Trailing.GetDataSize();
}

void AP4_Atom::UpdateSize()
{
    const AP4_UI64 payload = ComputePayloadSize();
    const AP4_UI64 full = m_IsFull ? 4 : 0;
    // The short form is tried first, as the wider header itself adds 8 bytes. A plain box with a
    // payload of 0xFFFFFFF7 totals 0xFFFFFFFF and keeps the 8-byte header; one byte more gives
    // 0x100000000, so the size becomes 16 + 0xFFFFFFF8 = 0x100000008.
    const AP4_UI64 small = AP4_ATOM_HEADER_SIZE + full + payload;
    m_Size = (m_Force64 || small > 0xFFFFFFFFull) ? AP4_ATOM_HEADER_SIZE_64 + full + payload : small;
    // A container parent answers by running its own UpdateSize, which repeats the step one level
    // up until a box has no parent.
    if (m_Parent) m_Parent->OnChildChanged(this);
}

AP4_Result AP4_Atom::WriteHeader(AP4_ByteStream& stream)
{
    AP4_Result result;
    if (m_Force64 || m_Size > 0xFFFFFFFFull) {
        // A 32-bit size of 1 says that the real size follows the type as 64 bits; the factory
        // tests for the same value when reading.
        if (AP4_FAILED(result = stream.WriteUI32(1))) return result;
        if (AP4_FAILED(result = stream.WriteUI32(m_Type))) return result;
        if (AP4_FAILED(result = stream.WriteUI64(m_Size))) return result;
    } else {
        if (AP4_FAILED(result = stream.WriteUI32(static_cast<AP4_UI32>(m_Size)))) return result;
        if (AP4_FAILED(result = stream.WriteUI32(m_Type))) return result;
    }
    // Version 1 with flags 7 is written as 0x01000007, the layout ReadFrom takes apart.
    if (m_IsFull) return stream.WriteUI32((static_cast<AP4_UI32>(m_Version) << 24) | m_Flags);
    return AP4_SUCCESS;
}

AP4_Result AP4_Atom::Write(AP4_ByteStream& stream)
{
    const AP4_Result result = WriteHeader(stream);
    if (AP4_FAILED(result)) return result;
    return WritePayload(stream);
}

AP4_Result AP4_Atom::WritePayload(AP4_ByteStream& stream)
{
    AP4_FieldWriter writer(stream);
    DescribeFields(writer);
    const AP4_Result result = writer.Finish();
    if (AP4_FAILED(result)) return result;
    if (m_Trailing.GetDataSize() == 0) return AP4_SUCCESS;
    return stream.Write(m_Trailing.GetData(), m_Trailing.GetDataSize());
}

AP4_Result AP4_Atom::ReadFrom(AP4_ByteStream& stream, AP4_UI64 size, AP4_UI32 header_size, AP4_AtomFactory& factory)
{
    m_Size = size;
    m_Force64 = header_size == AP4_ATOM_HEADER_SIZE_64;
    // Needs size >= header_size, or the subtraction wraps; the factory refuses smaller sizes
    // before calling.
    AP4_UI64 payload = size - header_size;
    if (m_IsFull) {
        if (payload < 4) return IsModelled(0) ? AP4_ERROR_INVALID_FORMAT : AP4_ERROR_NOT_MODELLED;
        AP4_UI32 versionAndFlags = 0;
        const AP4_Result result = stream.ReadUI32(versionAndFlags);
        // Running out of data inside a box means the box is malformed, so it is not passed on as a
        // plain end of stream.
        if (AP4_FAILED(result)) return result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result;
        m_Version = static_cast<AP4_UI08>(versionAndFlags >> 24);
        m_Flags = versionAndFlags & 0xFFFFFF;
        payload -= 4;
    }
    // Asked only after version and flags are stored, so an override can decide by them as well as
    // by the payload size.
    if (!IsModelled(payload)) return AP4_ERROR_NOT_MODELLED;
    return ReadPayload(stream, payload, factory);
}

bool AP4_Atom::IsModelled(AP4_UI64) const
{
    return true;
}

AP4_Result AP4_Atom::ReadFields(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_LargeSize& left)
{
    AP4_FieldReader reader(stream, payload_size);
    DescribeFields(reader);
    AP4_CHECK(reader.Finish());
    // The reader is bounded by payload_size, and what the fields did not consume is left for
    // children or trailing bytes.
    left = payload_size - reader.GetConsumed();
    return AP4_SUCCESS;
}

AP4_Result AP4_Atom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory&)
{
    // The limit is checked before anything is read, because the trailing bytes are loaded into
    // memory.
    if (payload_size > AP4_MAX_LOADED_ATOM_SIZE) return AP4_ERROR_INVALID_FORMAT;
    AP4_LargeSize left = 0;
    AP4_CHECK(ReadFields(stream, payload_size, left));
    return AP4_ReadTrailingBytes(stream, left, m_Trailing);
}

// Gives null when writing or parsing back fails. The copy has no parent, and its source offset
// refers to the temporary memory stream, not to the original file.
AP4_Atom* AP4_Atom::Clone()
{
    AP4_MemoryByteStream* memory = new AP4_MemoryByteStream();
    AP4_Atom* copy = nullptr;
    if (AP4_SUCCEEDED(Write(*memory)) && AP4_SUCCEEDED(memory->Seek(0))) {
        AP4_DefaultAtomFactory factory;
        if (m_Parent) {
            // The class chosen for a type can depend on the enclosing box, so the parent's type is
            // pushed to parse the copy in the same context. The cast gives null for a parent that
            // is not itself a box, and the copy is then parsed as top level.
            if (const AP4_Atom* parent = dynamic_cast<const AP4_Atom*>(m_Parent)) factory.PushContext(parent->GetType());
        }
        AP4_LargeSize available = memory->GetDataSize();
        if (AP4_FAILED(factory.CreateAtomFromStream(*memory, available, copy))) copy = nullptr;
    }
    // Drops only this function's reference. A large unknown box within the copy may still point
    // into the memory stream and holds a reference of its own.
    memory->Release();
    return copy;
}

// ---------------------------------------------------------------- AP4_AtomParent

AP4_AtomParent::~AP4_AtomParent()
{
    m_Children.DeleteReferences();
}

// On failure the child keeps no parent and still belongs to the caller; on success this parent
// will delete it.
AP4_Result AP4_AtomParent::AddChild(AP4_Atom* child, int position)
{
    if (child == nullptr || child->GetParent() != nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    AP4_Result result;
    if (position == -1) {
        result = m_Children.Add(child);
    } else if (position == 0) {
        result = m_Children.Insert(m_Children.FirstItem(), child);
    } else {
        if (position < 0 || static_cast<AP4_Cardinal>(position) > m_Children.ItemCount()) return AP4_ERROR_OUT_OF_RANGE;
        AP4_List<AP4_Atom>::Item* after = m_Children.FirstItem();
        // Stops at the n-th child, counted from 1. With children A, B, C and position 2 the loop
        // runs once and ends on B, so the new child goes in before C.
        for (int i = 1; i < position; ++i) after = after->GetNext();
        result = m_Children.Insert(after->GetNext(), child);
    }
    if (AP4_FAILED(result)) return result;
    child->SetParent(this);
    OnChildChanged(child);
    return AP4_SUCCESS;
}

AP4_Result AP4_AtomParent::RemoveChild(AP4_Atom* child)
{
    if (child == nullptr || child->GetParent() != this) return AP4_ERROR_INVALID_PARAMETERS;
    const AP4_Result result = m_Children.Remove(child);
    if (AP4_FAILED(result)) return result;
    // The child is out of the list and has no parent before the size is recomputed, so its bytes
    // no longer count. Ownership passes to the caller.
    child->SetParent(nullptr);
    OnChildChanged(child);
    return AP4_SUCCESS;
}

AP4_Result AP4_AtomParent::DeleteChild(AP4_Atom::Type type, AP4_Ordinal index)
{
    AP4_Atom* child = GetChild(type, index);
    if (child == nullptr) return AP4_ERROR_NO_SUCH_ITEM;
    const AP4_Result result = RemoveChild(child);
    if (AP4_FAILED(result)) return result;
    delete child;
    return AP4_SUCCESS;
}

AP4_Atom* AP4_AtomParent::GetChild(AP4_Atom::Type type, AP4_Ordinal index) const
{
    for (AP4_List<AP4_Atom>::Item* item = m_Children.FirstItem(); item; item = item->GetNext()) {
        AP4_Atom* atom = item->GetData();
        if (atom->GetType() == type) {
            if (index == 0) return atom;
            // Only children of the wanted type use up the index: in trak, udta, trak, index 1
            // gives the second trak.
            --index;
        }
    }
    return nullptr;
}

// Each step is exactly four characters with an optional zero-based index, so "moov/trak[1]/mdia"
// goes through the second trak. A trailing slash fails, since fewer than four characters follow
// it.
AP4_Atom* AP4_AtomParent::FindChild(const char* path) const
{
    if (path == nullptr) return nullptr;
    const AP4_AtomParent* parent = this;
    AP4_Atom* atom = nullptr;
    const char* p = path;
    for (;;) {
        if (parent == nullptr) return nullptr;
        if (std::strlen(p) < 4) return nullptr;
        const AP4_Atom::Type type = AP4_ATOM_TYPE(p[0], p[1], p[2], p[3]);
        p += 4;
        AP4_Ordinal index = 0;
        if (*p == '[') {
            char* end = nullptr;
            const unsigned long value = std::strtoul(p + 1, &end, 10);
            if (end == p + 1 || *end != ']' || value > 0xFFFFFFFFul) return nullptr;
            index = static_cast<AP4_Ordinal>(value);
            p = end + 1;
        }
        atom = parent->GetChild(type, index);
        if (atom == nullptr) return nullptr;
        if (*p == '\0') return atom;
        if (*p != '/') return nullptr;
        ++p;
        // Null for a box that cannot hold children; the next pass then returns null instead of
        // searching it.
        parent = dynamic_cast<AP4_AtomParent*>(atom);
    }
}

void AP4_AtomParent::OnChildChanged(AP4_Atom*) {}

// ---------------------------------------------------------------- AP4_ContainerAtom

bool AP4_ContainerAtom::IsContainerType(Type type)
{
    switch (type) {
        case AP4_ATOM_TYPE('m', 'o', 'o', 'v'):
        case AP4_ATOM_TYPE('t', 'r', 'a', 'k'):
        case AP4_ATOM_TYPE('m', 'd', 'i', 'a'):
        case AP4_ATOM_TYPE('m', 'i', 'n', 'f'):
        case AP4_ATOM_TYPE('s', 't', 'b', 'l'):
        case AP4_ATOM_TYPE('d', 'i', 'n', 'f'):
        case AP4_ATOM_TYPE('u', 'd', 't', 'a'):
        case AP4_ATOM_TYPE('e', 'd', 't', 's'):
        case AP4_ATOM_TYPE('m', 'v', 'e', 'x'):
        case AP4_ATOM_TYPE('m', 'o', 'o', 'f'):
        case AP4_ATOM_TYPE('t', 'r', 'a', 'f'):
        case AP4_ATOM_TYPE('s', 'i', 'n', 'f'):
        case AP4_ATOM_TYPE('s', 'c', 'h', 'i'):
        case AP4_ATOM_TYPE('i', 'l', 's', 't'):
        case AP4_ATOM_TYPE('t', 'r', 'e', 'f'):
            return true;
        default:
            return false;
    }
}

// Kept apart from the plain list because these boxes carry version and flags before their children
// and need the full-box constructor.
bool AP4_ContainerAtom::IsFullContainerType(Type type)
{
    return type == AP4_ATOM_TYPE('o', 'd', 'k', 'm');
}

AP4_Result AP4_ContainerAtom::AddChild(AP4_Atom* child, int position)
{
    return AP4_AtomParent::AddChild(child, position);
}

AP4_Result AP4_ContainerAtom::RemoveChild(AP4_Atom* child)
{
    return AP4_AtomParent::RemoveChild(child);
}

void AP4_ContainerAtom::OnChildChanged(AP4_Atom*)
{
    UpdateSize();
}

// Adds up the children's cached sizes without recomputing them, which is why a child has to update
// itself before its parent does.
AP4_UI64 AP4_ContainerAtom::ComputePayloadSize()
{
    AP4_UI64 size = ComputeFieldsSize() + m_Trailing.GetDataSize();
    for (AP4_List<AP4_Atom>::Item* item = m_Children.FirstItem(); item; item = item->GetNext())
        size += item->GetData()->GetSize();
    return size;
}

AP4_Result AP4_ContainerAtom::WritePayload(AP4_ByteStream& stream)
{
    AP4_FieldWriter writer(stream);
    DescribeFields(writer);
    AP4_Result result = writer.Finish();
    if (AP4_FAILED(result)) return result;
    // Fields, children, trailing bytes: the same order in which ReadPayload consumes them.
    for (AP4_List<AP4_Atom>::Item* item = m_Children.FirstItem(); item; item = item->GetNext()) {
        result = item->GetData()->Write(stream);
        if (AP4_FAILED(result)) return result;
    }
    if (m_Trailing.GetDataSize() == 0) return AP4_SUCCESS;
    return stream.Write(m_Trailing.GetData(), m_Trailing.GetDataSize());
}

AP4_Result AP4_ContainerAtom::ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory)
{
    AP4_LargeSize left = 0;
    AP4_CHECK(ReadFields(stream, payload_size, left));
    return ReadChildren(stream, left, factory);
}

AP4_Result AP4_ContainerAtom::ReadChildren(AP4_ByteStream& stream, AP4_LargeSize size, AP4_AtomFactory& factory)
{
    // Pushed before GetDepth is read below, so the depth handed to AP4_ReadChildren includes this
    // box, and the children see its type as their context.
    factory.PushContext(m_Type);
    const AP4_Result result = AP4_ReadChildren<AP4_Atom>(
        stream, size, AP4_BOX_CHILDREN, factory.GetDepth(),
        [&](AP4_LargeSize& left, AP4_Atom*& child) { return factory.CreateAtomFromStream(stream, left, child); },
        [this](AP4_Atom* child) {
            // Sizes are right as parsed: attach without recomputing.
            const AP4_Result added = m_Children.Add(child);
            // A child that could not be listed has no owner yet, so it is deleted here.
            if (AP4_FAILED(added)) {
                delete child;
                return added;
            }
            child->SetParent(this);
            return AP4_SUCCESS;
        },
        m_Trailing);
    // Runs on failure too; a leftover entry would make later boxes look nested and give them the
    // wrong context.
    factory.PopContext();
    return result;
}

// ---------------------------------------------------------------- AP4_UnknownAtom

AP4_UnknownAtom::AP4_UnknownAtom(Type type, const AP4_UI08* payload, AP4_Size payload_size) : AP4_Atom(type)
{
    m_Payload.SetData(payload, payload_size);
    m_Size = AP4_ATOM_HEADER_SIZE + static_cast<AP4_UI64>(m_Payload.GetDataSize());
}

AP4_UnknownAtom::AP4_UnknownAtom(Type type, AP4_DataBuffer& payload) : AP4_Atom(type)
{
    m_Payload.Swap(payload);
    m_Size = AP4_ATOM_HEADER_SIZE + static_cast<AP4_UI64>(m_Payload.GetDataSize());
}

// Takes the size and header form as parsed and reads no payload. The reference keeps the source
// stream alive until the destructor, since the bytes are fetched only when the box is written.
AP4_UnknownAtom::AP4_UnknownAtom(Type type, AP4_UI64 size, bool force_64, AP4_ByteStream& source,
                                 AP4_Position payload_offset, AP4_UI64 payload_size)
    : AP4_Atom(type), m_SourceStream(&source), m_SourcePayloadOffset(payload_offset), m_SourcePayloadSize(payload_size)
{
    m_Size = size;
    m_Force64 = force_64;
    m_SourceStream->AddReference();
}

AP4_UnknownAtom::~AP4_UnknownAtom()
{
    if (m_SourceStream) m_SourceStream->Release();
}

AP4_UI64 AP4_UnknownAtom::ComputePayloadSize()
{
    return m_SourceStream ? m_SourcePayloadSize : m_Payload.GetDataSize();
}

void AP4_UnknownAtom::DescribeFields(AP4_FieldIO& io)
{
    // Only shown: the payload is written by WritePayload.
    if (io.IsInspecting()) {
        AP4_UI64 size = ComputePayloadSize();
        io.UI64("payload_size", size);
    }
}

AP4_Result AP4_UnknownAtom::WritePayload(AP4_ByteStream& stream)
{
    if (m_SourceStream == nullptr) {
        return m_Payload.GetDataSize() ? stream.Write(m_Payload.GetData(), m_Payload.GetDataSize()) : AP4_SUCCESS;
    }
    // The source stream is shared with other users, so its position is put back after the copy,
    // whether or not the copy worked; the result returned is that of the seek and copy.
    AP4_Position saved = 0;
    m_SourceStream->Tell(saved);
    AP4_Result result = m_SourceStream->Seek(m_SourcePayloadOffset);
    if (AP4_SUCCEEDED(result)) result = m_SourceStream->CopyTo(stream, m_SourcePayloadSize);
    m_SourceStream->Seek(saved);
    return result;
}

AP4_Atom* AP4_UnknownAtom::Clone()
{
    // A referenced payload is not duplicated: the clone points at the same range and adds its own
    // reference to the stream.
    if (m_SourceStream) {
        AP4_UnknownAtom* copy =
            new AP4_UnknownAtom(m_Type, m_Size, m_Force64, *m_SourceStream, m_SourcePayloadOffset, m_SourcePayloadSize);
        return copy;
    }
    AP4_UnknownAtom* copy = new AP4_UnknownAtom(m_Type, m_Payload.GetData(), m_Payload.GetDataSize());
    copy->m_Force64 = m_Force64;
    // The constructor assumed an 8-byte header. With a 10-byte payload and the 64-bit form forced,
    // this corrects the size from 18 to 26.
    copy->UpdateSize();
    return copy;
}
