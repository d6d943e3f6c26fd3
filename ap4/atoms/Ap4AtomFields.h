// One description of a box's fields serves parsing, writing, sizing and
// inspection: a box walks its fields through an AP4_FieldIO, and the kind
// of IO decides what happens to each field. The walk reports through the
// IO alone: a field that cannot be read or written, or a value the box
// cannot hold, fails the IO, and the first failure is the walk's result.
// What follows the fields of a box (or a descriptor) is read here too: its
// children, one kind of child at a time, and the bytes after them.
#ifndef SUTURA_AP4_ATOMS_AP4_ATOM_FIELDS_H
#define SUTURA_AP4_ATOMS_AP4_ATOM_FIELDS_H

#include <memory>
#include <string>
#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Limits.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

class AP4_FieldIO {
public:
    enum Mode { MODE_READ, MODE_WRITE, MODE_SIZE, MODE_INSPECT };

    explicit AP4_FieldIO(Mode mode) : m_Mode(mode) {}
    virtual ~AP4_FieldIO() {}

    Mode GetMode() const { return m_Mode; }
    bool IsReading() const { return m_Mode == MODE_READ; }
    bool IsWriting() const { return m_Mode == MODE_WRITE; }
    bool IsSizing() const { return m_Mode == MODE_SIZE; }
    bool IsInspecting() const { return m_Mode == MODE_INSPECT; }

    // The first failure sticks: later fields are not touched and it is
    // returned again.
    AP4_Result GetResult() const { return m_Result; }
    // Fails the walk (a value the box cannot hold, a layout it cannot
    // walk); the first failure is kept. Returns the walk's result.
    AP4_Result Fail(AP4_Result result)
    {
        if (AP4_SUCCEEDED(m_Result)) m_Result = result;
        return m_Result;
    }

    virtual AP4_Result UI08(const char* name, AP4_UI08& value) = 0;
    virtual AP4_Result UI16(const char* name, AP4_UI16& value) = 0;
    virtual AP4_Result UI24(const char* name, AP4_UI32& value) = 0;
    virtual AP4_Result UI32(const char* name, AP4_UI32& value) = 0;
    virtual AP4_Result UI64(const char* name, AP4_UI64& value) = 0;
    // A four-character code (inspected as text).
    virtual AP4_Result FourCC(const char* name, AP4_UI32& value) { return UI32(name, value); }
    // Exactly `size` bytes (on write, the buffer must hold exactly that many).
    virtual AP4_Result Bytes(const char* name, AP4_DataBuffer& value, AP4_Size size) = 0;
    // Every byte left in the box (on read); the whole buffer otherwise.
    virtual AP4_Result Rest(const char* name, AP4_DataBuffer& value) = 0;
    // A NUL-terminated string running to at most the end of the box. On
    // read, a string that reaches the end of the box without a NUL is taken
    // whole and `terminated` is set false, so it is written back the same.
    virtual AP4_Result String(const char* name, std::string& value, bool& terminated) = 0;

    // Inspection only: shows a value derived from raw fields (a bit field
    // without its reserved bits, a fixed-point number's integer part). The
    // raw field itself is walked with the other modes.
    AP4_Result Show(const char* name, AP4_UI64 value) { return IsInspecting() ? Note(name, value) : m_Result; }

    // Bytes not yet read in the box (reading only; 0 otherwise).
    virtual AP4_LargeSize Remaining() const { return 0; }

    // Checks, when reading, that `count` entries of `entry_size` bytes fit
    // in what is left of the box and under AP4_MAX_TABLE_ENTRIES.
    AP4_Result CheckCount(AP4_UI32 count, AP4_UI32 entry_size);

    // Walks a table of `count` entries of `entry_size` bytes each. Sizing
    // adds the table in one step and inspection shows only the count.
    template <typename Entries, typename PerEntry>
    AP4_Result Table(const char* name, Entries& entries, AP4_UI32 count, AP4_UI32 entry_size, PerEntry per_entry)
    {
        if (AP4_FAILED(m_Result)) return m_Result;
        if (IsSizing()) return Skip(static_cast<AP4_LargeSize>(count) * entry_size);
        if (IsInspecting()) return Note(name, count);
        if (IsReading()) {
            if (AP4_FAILED(CheckCount(count, entry_size))) return m_Result;
            entries.resize(count);
        } else if (entries.size() < count) {
            return Fail(AP4_ERROR_INTERNAL);
        }
        for (AP4_UI32 i = 0; i < count && AP4_SUCCEEDED(m_Result); ++i) per_entry(entries[i]);
        return m_Result;
    }

protected:
    // Sizing: counts bytes without fields.
    virtual AP4_Result Skip(AP4_LargeSize) { return m_Result; }
    // Inspection: shows a number that is not a field of its own.
    virtual AP4_Result Note(const char*, AP4_UI64) { return m_Result; }

    AP4_Result m_Result = AP4_SUCCESS;

private:
    Mode m_Mode;
};

// Bit fields, most significant bit first, walked through an AP4_FieldIO in
// every mode: reading takes bytes as the fields need them, writing and
// sizing hand on each byte once its 8 bits are known, inspection shows each
// field by its name. A field that depends on an earlier one is walked after
// it, as in a parse. The fields must end on a byte boundary (Finish).
class AP4_BitFieldIO {
public:
    explicit AP4_BitFieldIO(AP4_FieldIO& io) : m_IO(io) {}

    // `width` at most 8 (UI08) or 16 (UI16) bits. On write, a value wider
    // than its field fails the walk with AP4_ERROR_INVALID_PARAMETERS.
    // Failures are the IO's, as for any field.
    AP4_Result Bits(const char* name, unsigned int width, AP4_UI08& value);
    AP4_Result Bits(const char* name, unsigned int width, AP4_UI16& value);
    // The walk's result; AP4_ERROR_INTERNAL when the fields end inside a
    // byte.
    AP4_Result Finish();

private:
    AP4_Result Walk(const char* name, unsigned int width, AP4_UI32& value);

    AP4_FieldIO& m_IO;
    AP4_UI32 m_Bits = 0;       // bits read or gathered, not yet used or written
    unsigned int m_Count = 0;  // how many
};

// Reads fields from a stream, never past `limit` bytes from where it
// starts. It reads ahead: first what a small buffer of its own holds (the
// fields of most boxes), then, for a box whose fields go on, in blocks of
// 8 KiB on the heap, so that a parse of boxes nested deep stays small on
// the stack. A caller that goes on reading the stream itself calls Finish
// first.
class AP4_FieldReader final : public AP4_FieldIO {
public:
    AP4_FieldReader(AP4_ByteStream& stream, AP4_LargeSize limit);
    AP4_FieldReader(const AP4_FieldReader&) = delete;
    AP4_FieldReader& operator=(const AP4_FieldReader&) = delete;

    // Ends the walk: puts the stream right after the fields read, and
    // gives the walk's result.
    AP4_Result Finish();

    AP4_Result UI08(const char* name, AP4_UI08& value) override;
    AP4_Result UI16(const char* name, AP4_UI16& value) override;
    AP4_Result UI24(const char* name, AP4_UI32& value) override;
    AP4_Result UI32(const char* name, AP4_UI32& value) override;
    AP4_Result UI64(const char* name, AP4_UI64& value) override;
    AP4_Result Bytes(const char* name, AP4_DataBuffer& value, AP4_Size size) override;
    AP4_Result Rest(const char* name, AP4_DataBuffer& value) override;
    AP4_Result String(const char* name, std::string& value, bool& terminated) override;
    AP4_LargeSize Remaining() const override { return m_Limit - m_Consumed; }

    AP4_Position GetStart() const { return m_Start; }
    AP4_LargeSize GetConsumed() const { return m_Consumed; }

private:
    // Points at `size` buffered bytes and consumes them; null (failure
    // recorded) when the box or the stream has fewer.
    const AP4_UI08* Take(AP4_Size size);
    AP4_Result Fill(AP4_Size wanted);

    AP4_ByteStream& m_Stream;
    AP4_Position m_Start = 0;
    AP4_LargeSize m_Limit;
    AP4_LargeSize m_Consumed = 0;
    AP4_LargeSize m_Fetched = 0;  // bytes taken from the stream so far
    AP4_UI08 m_Small[256];
    std::unique_ptr<AP4_UI08[]> m_Large;
    AP4_UI08* m_Buffer;  // m_Small, then m_Large
    AP4_Size m_BufferSize = sizeof(m_Small);
    AP4_Size m_BufferStart = 0;
    AP4_Size m_BufferEnd = 0;
};

// Writes fields to a stream, gathering them first in a small buffer of its
// own, then, for a box with more fields than that holds, in a block of
// 4 KiB on the heap (a writer stays alive while its box's children are
// written).
class AP4_FieldWriter final : public AP4_FieldIO {
public:
    explicit AP4_FieldWriter(AP4_ByteStream& stream) : AP4_FieldIO(MODE_WRITE), m_Stream(stream), m_Buffer(m_Small) {}
    ~AP4_FieldWriter() override;
    AP4_FieldWriter(const AP4_FieldWriter&) = delete;
    AP4_FieldWriter& operator=(const AP4_FieldWriter&) = delete;

    AP4_Result UI08(const char* name, AP4_UI08& value) override;
    AP4_Result UI16(const char* name, AP4_UI16& value) override;
    AP4_Result UI24(const char* name, AP4_UI32& value) override;
    AP4_Result UI32(const char* name, AP4_UI32& value) override;
    AP4_Result UI64(const char* name, AP4_UI64& value) override;
    AP4_Result Bytes(const char* name, AP4_DataBuffer& value, AP4_Size size) override;
    AP4_Result Rest(const char* name, AP4_DataBuffer& value) override;
    AP4_Result String(const char* name, std::string& value, bool& terminated) override;

    // Writes out what is gathered; the result of the whole walk.
    AP4_Result Finish();

private:
    AP4_Result Put(const void* data, AP4_Size size);
    // Put, when the bytes do not fit in what is left of the buffer.
    AP4_Result Spill(const void* data, AP4_Size size);

    AP4_ByteStream& m_Stream;
    AP4_UI08 m_Small[256];
    std::unique_ptr<AP4_UI08[]> m_Large;
    AP4_UI08* m_Buffer;  // m_Small, then m_Large
    AP4_Size m_BufferSize = sizeof(m_Small);
    AP4_Size m_Held = 0;
};

// Counts the bytes the fields take.
class AP4_FieldSizer : public AP4_FieldIO {
public:
    AP4_FieldSizer() : AP4_FieldIO(MODE_SIZE) {}

    AP4_Result UI08(const char*, AP4_UI08&) override { return Skip(1); }
    AP4_Result UI16(const char*, AP4_UI16&) override { return Skip(2); }
    AP4_Result UI24(const char*, AP4_UI32&) override { return Skip(3); }
    AP4_Result UI32(const char*, AP4_UI32&) override { return Skip(4); }
    AP4_Result UI64(const char*, AP4_UI64&) override { return Skip(8); }
    AP4_Result Bytes(const char*, AP4_DataBuffer&, AP4_Size size) override { return Skip(size); }
    AP4_Result Rest(const char*, AP4_DataBuffer& value) override { return Skip(value.GetDataSize()); }
    AP4_Result String(const char*, std::string& value, bool& terminated) override
    {
        return Skip(value.size() + (terminated ? 1 : 0));
    }
    AP4_LargeSize GetSize() const { return m_Total; }

protected:
    AP4_Result Skip(AP4_LargeSize size) override
    {
        m_Total += size;
        return m_Result;
    }

private:
    AP4_LargeSize m_Total = 0;
};

// Collects the fields as name/value text, for tools that show a box.
class AP4_FieldInspector : public AP4_FieldIO {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    AP4_FieldInspector() : AP4_FieldIO(MODE_INSPECT) {}

    AP4_Result UI08(const char* name, AP4_UI08& value) override { return Number(name, value); }
    AP4_Result UI16(const char* name, AP4_UI16& value) override { return Number(name, value); }
    AP4_Result UI24(const char* name, AP4_UI32& value) override { return Number(name, value); }
    AP4_Result UI32(const char* name, AP4_UI32& value) override { return Number(name, value); }
    AP4_Result UI64(const char* name, AP4_UI64& value) override { return Number(name, value); }
    AP4_Result FourCC(const char* name, AP4_UI32& value) override;
    AP4_Result Bytes(const char* name, AP4_DataBuffer& value, AP4_Size size) override;
    AP4_Result Rest(const char* name, AP4_DataBuffer& value) override;
    AP4_Result String(const char* name, std::string& value, bool& terminated) override;

    const std::vector<Field>& GetFields() const { return m_Fields; }

protected:
    AP4_Result Note(const char* name, AP4_UI64 value) override { return Number(name, value); }

private:
    AP4_Result Number(const char* name, AP4_UI64 value);
    std::vector<Field> m_Fields;
};

// "moov" for 0x6D6F6F76; unprintable bytes as '.'.
std::string AP4_FormatFourCC(AP4_UI32 type);

// ---------------------------------------------------------------- after the fields

// Reads the `size` bytes at the stream's position that end a box or a
// descriptor after what it describes, into `trailing`, to be written back
// as they are. More than AP4_MAX_LOADED_ATOM_SIZE, or fewer in the stream:
// AP4_ERROR_INVALID_FORMAT.
AP4_Result AP4_ReadTrailingBytes(AP4_ByteStream& stream, AP4_LargeSize size, AP4_DataBuffer& trailing);

// A kind of child: boxes in boxes, descriptors in descriptors.
struct AP4_ChildKind {
    AP4_Size smallest;       // bytes of the smallest child (a bare header)
    unsigned int max_depth;  // children enclosed by this many parents or more are refused
};

// Reads the children that fill the `size` bytes at the stream's position:
// every parent reads its children through this, whatever it is (a
// container, a sample entry, a protection box, 'esds', a descriptor that
// holds descriptors). `depth` counts the parents that enclose the
// children; at the kind's cap, a child is AP4_ERROR_INVALID_FORMAT.
// `read_child(left, child)` reads one child at the stream's position within
// the `left` bytes, takes its size off `left` and leaves the stream right
// after it; `keep(child)` takes it over (deleting it when it fails).
// Children are read while `left` can hold one; the bytes after the last are
// the parent's trailing bytes. The first failure is returned.
template <typename Child, typename ReadChild, typename Keep>
AP4_Result AP4_ReadChildren(AP4_ByteStream& stream, AP4_LargeSize size, const AP4_ChildKind& kind, unsigned int depth,
                            ReadChild read_child, Keep keep, AP4_DataBuffer& trailing)
{
    AP4_LargeSize left = size;
    if (left >= kind.smallest && depth >= kind.max_depth) return AP4_ERROR_INVALID_FORMAT;
    while (left >= kind.smallest) {
        const AP4_LargeSize before = left;
        Child* child = nullptr;
        AP4_Result result = read_child(left, child);
        if (AP4_FAILED(result)) return result;
        result = keep(child);
        if (AP4_FAILED(result)) return result;
        // Every child takes bytes, and no more than are left.
        if (left >= before) return AP4_ERROR_INTERNAL;
    }
    return AP4_ReadTrailingBytes(stream, left, trailing);
}

#endif
