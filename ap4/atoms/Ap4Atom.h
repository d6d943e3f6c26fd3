// The box model: every box has a type, a header and a size; a full box adds
// a version and flags; containers hold children in order and keep their
// sizes (and their ancestors') right as children change.
//
// A box is read as its fields (DescribeFields), then, for a container, its
// children (AP4_ReadChildren, through the factory), then the bytes left in
// it (AP4_ReadTrailingBytes), kept and written back. A box whose bytes are
// not the layout its class models declines (IsModelled, or ReadPayload
// giving AP4_ERROR_NOT_MODELLED), and the factory keeps it as an unknown
// box, byte for byte.
#ifndef SUTURA_AP4_ATOMS_AP4_ATOM_H
#define SUTURA_AP4_ATOMS_AP4_ATOM_H

#include "ap4/atoms/Ap4AtomFields.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4List.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"
#include "ap4/core/Ap4Utils.h"

const AP4_UI32 AP4_ATOM_HEADER_SIZE = 8;
const AP4_UI32 AP4_ATOM_HEADER_SIZE_64 = 16;
const AP4_UI32 AP4_FULL_ATOM_HEADER_SIZE = 12;
const AP4_UI32 AP4_FULL_ATOM_HEADER_SIZE_64 = 20;

// Boxes in boxes: a bare header takes 8 bytes.
const AP4_ChildKind AP4_BOX_CHILDREN = {AP4_ATOM_HEADER_SIZE, AP4_MAX_ATOM_DEPTH};

class AP4_AtomParent;
class AP4_AtomFactory;

class AP4_Atom {
    friend class AP4_AtomFactory;

public:
    typedef AP4_UI32 Type;

    // A plain box.
    explicit AP4_Atom(Type type);
    // A full box.
    AP4_Atom(Type type, AP4_UI08 version, AP4_UI32 flags);
    virtual ~AP4_Atom() {}
    AP4_Atom(const AP4_Atom&) = delete;
    AP4_Atom& operator=(const AP4_Atom&) = delete;

    Type GetType() const { return m_Type; }
    void SetType(Type type) { m_Type = type; }
    bool IsFull() const { return m_IsFull; }
    AP4_UI08 GetVersion() const { return m_Version; }
    AP4_UI32 GetFlags() const { return m_Flags; }
    // Both may change the layout, so the size is recomputed.
    void SetVersion(AP4_UI08 version);
    void SetFlags(AP4_UI32 flags) { m_Flags = flags & 0xFFFFFF; }

    // 8 or 16 (64-bit size), plus 4 for a full box.
    AP4_UI32 GetHeaderSize() const;
    AP4_UI64 GetSize() const { return m_Size; }
    // The header uses the 64-bit size form when the box was read that way,
    // when asked to, or when the size needs it.
    bool GetForce64() const { return m_Force64; }
    void SetForce64(bool force) { m_Force64 = force; }
    // Where the box started in the stream it was parsed from; -1 for a box
    // built in memory.
    AP4_Position GetSourceOffset() const { return m_SourceOffset; }

    AP4_AtomParent* GetParent() const { return m_Parent; }
    void SetParent(AP4_AtomParent* parent) { m_Parent = parent; }
    // Removes the box from its parent (without deleting it).
    AP4_Result Detach();

    // The box's own fields after the header, described once for parsing,
    // writing, sizing and inspection. The walk's result is the IO's.
    virtual void DescribeFields(AP4_FieldIO& io);

    // Writes the whole box.
    virtual AP4_Result Write(AP4_ByteStream& stream);
    AP4_Result WriteHeader(AP4_ByteStream& stream);
    // Everything after the header: the fields, then (containers) children,
    // then any bytes kept after them.
    virtual AP4_Result WritePayload(AP4_ByteStream& stream);

    // Parses the rest of the box after its size and type from the stream at
    // its current position: version and flags for a full box, then the
    // payload. `size` is the box's whole size, `header_size` 8 or 16.
    // AP4_ERROR_NOT_MODELLED when the box declines (see IsModelled); the
    // stream is then anywhere inside the box.
    AP4_Result ReadFrom(AP4_ByteStream& stream, AP4_UI64 size, AP4_UI32 header_size, AP4_AtomFactory& factory);

    // Recomputes the size from the fields (and children) and lets the parent
    // know, so every ancestor's size follows.
    void UpdateSize();

    // A deep copy (written out and parsed back).
    virtual AP4_Atom* Clone();

    // Bytes that followed the described fields inside the box; kept and
    // written back unchanged.
    const AP4_DataBuffer& GetTrailingBytes() const { return m_Trailing; }

protected:
    // Whether the class models this box, asked once its header (and a full
    // box's version and flags) is read, with the `payload_size` bytes that
    // follow. False declines the box. A full box too short for its version
    // and flags is declined when the class does not model an empty payload
    // (asked with 0, before any version is known), refused otherwise.
    virtual bool IsModelled(AP4_UI64 payload_size) const;
    // Parses the payload of `payload_size` bytes (after version/flags): the
    // fields, then the trailing bytes. AP4_ERROR_NOT_MODELLED declines the
    // box once its bytes are seen (a record that does not parse).
    virtual AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory);
    // Walks the fields over the first of the `payload_size` bytes at the
    // stream's position; `left` gets the bytes after them, and the stream
    // stands right after them.
    AP4_Result ReadFields(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_LargeSize& left);
    // The payload size as written: fields (+ children) + trailing bytes.
    virtual AP4_UI64 ComputePayloadSize();
    AP4_UI64 ComputeFieldsSize();

    Type m_Type;
    AP4_UI64 m_Size;
    bool m_IsFull;
    bool m_Force64 = false;
    AP4_UI08 m_Version = 0;
    AP4_UI32 m_Flags = 0;
    AP4_Position m_SourceOffset = static_cast<AP4_Position>(-1);
    AP4_AtomParent* m_Parent = nullptr;
    AP4_DataBuffer m_Trailing;
};

class AP4_AtomParent {
public:
    AP4_AtomParent() = default;
    // Deletes the children.
    virtual ~AP4_AtomParent();
    AP4_AtomParent(const AP4_AtomParent&) = delete;
    AP4_AtomParent& operator=(const AP4_AtomParent&) = delete;

    AP4_List<AP4_Atom>& GetChildren() { return m_Children; }
    const AP4_List<AP4_Atom>& GetChildren() const { return m_Children; }

    // position -1 appends, 0 inserts first, n inserts after the n-th child.
    // A child that already has a parent: AP4_ERROR_INVALID_PARAMETERS; a
    // position past the end: AP4_ERROR_OUT_OF_RANGE.
    virtual AP4_Result AddChild(AP4_Atom* child, int position = -1);
    // Removes without deleting.
    virtual AP4_Result RemoveChild(AP4_Atom* child);
    // Removes and deletes the index-th child of that type.
    AP4_Result DeleteChild(AP4_Atom::Type type, AP4_Ordinal index = 0);
    AP4_Atom* GetChild(AP4_Atom::Type type, AP4_Ordinal index = 0) const;
    // "mdia/minf/stbl/stsd", with "[k]" picking the k-th child of a type;
    // null when a step is missing or the path is malformed.
    AP4_Atom* FindChild(const char* path) const;

    // A child's size changed.
    virtual void OnChildChanged(AP4_Atom* child);

protected:
    AP4_List<AP4_Atom> m_Children;
};

// A box whose body is a list of boxes, after optional fields of its own.
class AP4_ContainerAtom : public AP4_Atom, public AP4_AtomParent {
public:
    explicit AP4_ContainerAtom(Type type) : AP4_Atom(type) {}
    AP4_ContainerAtom(Type type, AP4_UI08 version, AP4_UI32 flags) : AP4_Atom(type, version, flags) {}

    AP4_Result WritePayload(AP4_ByteStream& stream) override;
    AP4_Result AddChild(AP4_Atom* child, int position = -1) override;
    AP4_Result RemoveChild(AP4_Atom* child) override;
    void OnChildChanged(AP4_Atom* child) override;

    // The plain containers (moov, trak, mdia, minf, stbl, dinf, udta, edts,
    // sinf, schi ...) and the full-box ones (meta ...).
    static bool IsContainerType(Type type);
    static bool IsFullContainerType(Type type);

protected:
    // The fields, then the children.
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;
    AP4_UI64 ComputePayloadSize() override;
    // Reads the children that fill the `size` bytes at the stream's
    // position, each made by the factory in the context of this box; fewer
    // than 8 bytes left after them are kept as trailing bytes.
    AP4_Result ReadChildren(AP4_ByteStream& stream, AP4_LargeSize size, AP4_AtomFactory& factory);
};

// A box we do not model: kept byte for byte, in memory when small, else as
// a range of its source stream (which it references).
class AP4_UnknownAtom : public AP4_Atom {
public:
    // In memory, from its payload.
    AP4_UnknownAtom(Type type, const AP4_UI08* payload, AP4_Size payload_size);
    // In memory, taking the bytes of `payload` (which is left empty).
    AP4_UnknownAtom(Type type, AP4_DataBuffer& payload);
    // A range of `source`: `payload_size` bytes at `payload_offset`.
    AP4_UnknownAtom(Type type, AP4_UI64 size, bool force_64, AP4_ByteStream& source, AP4_Position payload_offset,
                    AP4_UI64 payload_size);
    ~AP4_UnknownAtom() override;

    AP4_Result WritePayload(AP4_ByteStream& stream) override;
    void DescribeFields(AP4_FieldIO& io) override;
    AP4_Atom* Clone() override;

    // The payload when held in memory.
    const AP4_DataBuffer& GetPayload() const { return m_Payload; }
    // The source stream when referenced (no reference added), else null.
    AP4_ByteStream* GetSourceStream() const { return m_SourceStream; }
    AP4_Position GetSourcePayloadOffset() const { return m_SourcePayloadOffset; }

protected:
    AP4_UI64 ComputePayloadSize() override;

private:
    AP4_DataBuffer m_Payload;
    AP4_ByteStream* m_SourceStream = nullptr;
    AP4_Position m_SourcePayloadOffset = 0;
    AP4_UI64 m_SourcePayloadSize = 0;
};

#endif
