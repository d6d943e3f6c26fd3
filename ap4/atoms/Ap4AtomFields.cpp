/*
 * Carries box fields between streams, memory and text through interchangeable field IOs, so a
 * single walk of a box can parse it, write it or show it. A failure is recorded in the shared
 * m_Result and turns later reads and writes into no-ops, which lets a walk ignore individual
 * results and check once at the end. The reader fetches ahead of the fields and the writer holds
 * bytes back, so the stream's own position is right only after Finish. Bit fields sit on top and
 * exchange whole bytes with the IO underneath.
 */
#include "ap4/atoms/Ap4AtomFields.h"

#include <cstdio>
#include <new>

#include "ap4/core/Ap4Utils.h"

AP4_Result AP4_FieldIO::CheckCount(AP4_UI32 count, AP4_UI32 entry_size)
{
    // Table calls this before it resizes its entries, so a count read from the box cannot allocate
    // more entries than its bytes could fill: 3 entries of 8 bytes need 24 bytes remaining. The
    // entry cap still bounds the count when entry_size is 0 and the byte test passes.
    if (AP4_FAILED(m_Result)) return m_Result;
    if (!IsReading()) return m_Result;
    if (count > AP4_MAX_TABLE_ENTRIES) return Fail(AP4_ERROR_INVALID_FORMAT);
    AP4_UI64 bytes = 0;
    if (!AP4_CheckedMul(count, entry_size, bytes) || bytes > Remaining()) return Fail(AP4_ERROR_INVALID_FORMAT);
    return m_Result;
}

// ---------------------------------------------------------------- bit fields

AP4_Result AP4_BitFieldIO::Walk(const char* name, unsigned int width, AP4_UI32& value)
{
    // Between calls fewer than 8 bits are held, and Bits allows at most 16 more, so the shifts
    // stay well inside the 32 bits of m_Bits.
    if (AP4_FAILED(m_IO.GetResult())) return m_IO.GetResult();
    const AP4_UI32 mask = (1u << width) - 1;
    // Inspection leaves m_Bits and m_Count alone, so Finish finds no partial byte in this mode.
    if (m_IO.IsInspecting()) return m_IO.Show(name, value & mask);
    if (m_IO.IsReading()) {
        // Bytes are fetched only when the held bits run short. With 0x12 read for a 5-bit field,
        // the value is 0x12 >> 3 = 2 and the 3 low bits stay held; a 3-bit field after it gets 2
        // without another read.
        while (m_Count < width) {
            AP4_UI08 byte = 0;
            if (AP4_FAILED(m_IO.UI08("bits", byte))) return m_IO.GetResult();
            m_Bits = (m_Bits << 8) | byte;
            m_Count += 8;
        }
        m_Count -= width;
        value = (m_Bits >> m_Count) & mask;
        m_Bits &= (1u << m_Count) - 1;
        return m_IO.GetResult();
    }
    // Sizing comes through here as well as writing, so an oversized value already fails when the
    // box is measured.
    if (value > mask) return m_IO.Fail(AP4_ERROR_INVALID_PARAMETERS);
    m_Bits = (m_Bits << width) | value;
    m_Count += width;
    // Sends out each completed byte from the top. A 5-bit 2 followed by a 3-bit 2 gathers (2 << 3)
    // | 2 = 0x12, which goes out as one byte and leaves nothing held.
    while (m_Count >= 8) {
        m_Count -= 8;
        AP4_UI08 byte = static_cast<AP4_UI08>(m_Bits >> m_Count);
        if (AP4_FAILED(m_IO.UI08("bits", byte))) return m_IO.GetResult();
        m_Bits &= (1u << m_Count) - 1;
    }
    return m_IO.GetResult();
}

AP4_Result AP4_BitFieldIO::Bits(const char* name, unsigned int width, AP4_UI08& value)
{
    if (width == 0 || width > 8) return m_IO.Fail(AP4_ERROR_INTERNAL);
    AP4_UI32 wide = value;
    // Copied back only after a successful read, so a failed read or any other mode leaves the
    // caller's member as it was.
    if (AP4_SUCCEEDED(Walk(name, width, wide)) && m_IO.IsReading()) value = static_cast<AP4_UI08>(wide);
    return m_IO.GetResult();
}

AP4_Result AP4_BitFieldIO::Bits(const char* name, unsigned int width, AP4_UI16& value)
{
    if (width == 0 || width > 16) return m_IO.Fail(AP4_ERROR_INTERNAL);
    AP4_UI32 wide = value;
    if (AP4_SUCCEEDED(Walk(name, width, wide)) && m_IO.IsReading()) value = static_cast<AP4_UI16>(wide);
    return m_IO.GetResult();
}

AP4_Result AP4_BitFieldIO::Finish()
{
    // Fields of 5 and 4 bits, for example, leave 7 unread bits when reading and 1 unwritten bit
    // when writing. An earlier failure of the IO is kept in preference to this one.
    if (m_Count != 0) return m_IO.Fail(AP4_ERROR_INTERNAL);
    return m_IO.GetResult();
}

// ---------------------------------------------------------------- reader

namespace {

// How far the reader reads ahead of the fields, and how much the writer
// gathers before it writes.
const AP4_Size kReadAhead = 8192;
const AP4_Size kWriteBehind = 4096;

}  // namespace

AP4_FieldReader::AP4_FieldReader(AP4_ByteStream& stream, AP4_LargeSize limit)
    : AP4_FieldIO(MODE_READ), m_Stream(stream), m_Limit(limit), m_Buffer(m_Small)
{
    // Finish seeks relative to m_Start, so a stream that cannot tell its position fails the walk
    // before any field is read.
    if (AP4_FAILED(m_Stream.Tell(m_Start))) Fail(AP4_ERROR_READ_FAILED);
}

// Undoes the read-ahead. If 256 bytes were fetched and the fields used 13, the stream moves back
// 243 bytes to the first byte after the fields. After a failed walk the stream is not moved.
AP4_Result AP4_FieldReader::Finish()
{
    if (AP4_FAILED(m_Result)) return m_Result;
    const AP4_Result result = m_Stream.Seek(m_Start + m_Consumed);
    return AP4_FAILED(result) ? Fail(result) : m_Result;
}

// Called by Take when fewer than `wanted` bytes are buffered. Throughout the reader, m_Fetched -
// m_Consumed equals the bytes held, so held plus boxLeft is what Remaining reports.
AP4_Result AP4_FieldReader::Fill(AP4_Size wanted)
{
    const AP4_Size held = m_BufferEnd - m_BufferStart;
    const AP4_LargeSize boxLeft = m_Limit - m_Fetched;
    // Fields that go on past the small buffer go on in a block on the heap
    // (the box smaller than a block gets one of its own size).
    AP4_UI08* target = m_Buffer;
    // The heap block is made on a later fill, and only if the rest of the box does not fit beside
    // the held bytes. With a limit of 1000 and the first 256 bytes used up, 744 are left and the
    // block gets 744 bytes; with a limit of 300, the last 44 reuse the small buffer.
    if (m_Large == nullptr && m_Fetched != 0 && boxLeft > m_BufferSize - held) {
        const AP4_LargeSize whole = boxLeft + held;
        m_BufferSize = static_cast<AP4_Size>(whole < kReadAhead ? whole : kReadAhead);
        m_Large.reset(new (std::nothrow) AP4_UI08[m_BufferSize]);
        if (m_Large == nullptr) return Fail(AP4_ERROR_OUT_OF_MEMORY);
        target = m_Large.get();
    }
    // Keep the unread bytes at the front, then top up from the stream,
    // never past the box.
    if (held != 0 && (target != m_Buffer || m_BufferStart != 0)) AP4_CopyMemory(target, m_Buffer + m_BufferStart, held);
    m_Buffer = target;
    m_BufferStart = 0;
    m_BufferEnd = held;
    const AP4_Size room = m_BufferSize - held;
    // The smaller of the two values fits AP4_Size because room does, so the cast loses nothing
    // even for a huge box.
    const AP4_Size request = static_cast<AP4_Size>(boxLeft < room ? boxLeft : room);
    if (request + held < wanted) return Fail(AP4_ERROR_INVALID_FORMAT);
    const AP4_Result result = m_Stream.Read(m_Buffer + held, request);
    // The box promised these bytes, so a stream that ends inside it is reported as a malformed
    // box.
    if (AP4_FAILED(result)) return Fail(result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result);
    m_Fetched += request;
    m_BufferEnd += request;
    return m_Result;
}

// The pointer is good only until the next call, since Fill may move the bytes or switch buffers.
// `size` has to fit the small buffer; the callers here ask for at most 8.
const AP4_UI08* AP4_FieldReader::Take(AP4_Size size)
{
    if (AP4_FAILED(m_Result)) return nullptr;
    if (size > Remaining()) {
        Fail(AP4_ERROR_INVALID_FORMAT);
        return nullptr;
    }
    if (m_BufferEnd - m_BufferStart < size && AP4_FAILED(Fill(size))) return nullptr;
    const AP4_UI08* at = m_Buffer + m_BufferStart;
    m_BufferStart += size;
    m_Consumed += size;
    return at;
}

AP4_Result AP4_FieldReader::UI08(const char*, AP4_UI08& value)
{
    // On failure `value` keeps what it held before; the other integer reads behave the same way.
    if (const AP4_UI08* p = Take(1)) value = p[0];
    return m_Result;
}

AP4_Result AP4_FieldReader::UI16(const char*, AP4_UI16& value)
{
    if (const AP4_UI08* p = Take(2)) value = AP4_BytesToUInt16BE(p);
    return m_Result;
}

AP4_Result AP4_FieldReader::UI24(const char*, AP4_UI32& value)
{
    if (const AP4_UI08* p = Take(3)) value = AP4_BytesToUInt24BE(p);
    return m_Result;
}

AP4_Result AP4_FieldReader::UI32(const char*, AP4_UI32& value)
{
    if (const AP4_UI08* p = Take(4)) value = AP4_BytesToUInt32BE(p);
    return m_Result;
}

AP4_Result AP4_FieldReader::UI64(const char*, AP4_UI64& value)
{
    if (const AP4_UI08* p = Take(8)) value = AP4_BytesToUInt64BE(p);
    return m_Result;
}

AP4_Result AP4_FieldReader::Bytes(const char*, AP4_DataBuffer& value, AP4_Size size)
{
    if (AP4_FAILED(m_Result)) return m_Result;
    // Tested before the allocation, so a false length cannot claim more memory than the box has
    // bytes or the loading cap allows.
    if (size > Remaining() || size > AP4_MAX_LOADED_ATOM_SIZE) return Fail(AP4_ERROR_INVALID_FORMAT);
    if (AP4_FAILED(value.SetDataSize(size))) return Fail(AP4_ERROR_OUT_OF_MEMORY);
    // First what is buffered, then the rest straight from the stream.
    const AP4_Size held = m_BufferEnd - m_BufferStart;
    const AP4_Size fromBuffer = held < size ? held : size;
    AP4_CopyMemory(value.UseData(), m_Buffer + m_BufferStart, fromBuffer);
    m_BufferStart += fromBuffer;
    m_Consumed += fromBuffer;
    const AP4_Size direct = size - fromBuffer;
    if (direct != 0) {
        // The stream stands right after the buffered bytes, so this read continues where they end.
        // For 1000 bytes with 200 buffered, 200 are copied and 800 read directly, and the buffer
        // is left empty.
        const AP4_Result result = m_Stream.Read(value.UseData() + fromBuffer, direct);
        if (AP4_FAILED(result)) return Fail(result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result);
        m_Fetched += direct;
        m_Consumed += direct;
    }
    return m_Result;
}

AP4_Result AP4_FieldReader::Rest(const char* name, AP4_DataBuffer& value)
{
    // The 64-bit remainder is tested before it is narrowed to AP4_Size, where a large one could be
    // cut to a small number.
    if (Remaining() > AP4_MAX_LOADED_ATOM_SIZE) return Fail(AP4_ERROR_INVALID_FORMAT);
    return Bytes(name, value, static_cast<AP4_Size>(Remaining()));
}

AP4_Result AP4_FieldReader::String(const char*, std::string& value, bool& terminated)
{
    // Both outputs are reset even when the walk has already failed. The bytes 'a', 'b', 0 give
    // "ab" with `terminated` true and use 3 bytes; with nothing left in the box the string is
    // empty and `terminated` stays false.
    value.clear();
    terminated = false;
    while (AP4_SUCCEEDED(m_Result) && Remaining() != 0) {
        const AP4_UI08* p = Take(1);
        if (p == nullptr) break;
        if (*p == 0) {
            terminated = true;
            break;
        }
        value.push_back(static_cast<char>(*p));
    }
    return m_Result;
}

// ---------------------------------------------------------------- after the fields

AP4_Result AP4_ReadTrailingBytes(AP4_ByteStream& stream, AP4_LargeSize size, AP4_DataBuffer& trailing)
{
    // With nothing to read, `trailing` keeps whatever it held.
    if (size == 0) return AP4_SUCCESS;
    if (size > AP4_MAX_LOADED_ATOM_SIZE) return AP4_ERROR_INVALID_FORMAT;
    if (AP4_FAILED(trailing.SetDataSize(static_cast<AP4_Size>(size)))) return AP4_ERROR_OUT_OF_MEMORY;
    const AP4_Result result = stream.Read(trailing.UseData(), static_cast<AP4_Size>(size));
    return result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result;
}

// ---------------------------------------------------------------- writer

AP4_FieldWriter::~AP4_FieldWriter()
{
    // A write failure here has nobody to report to, so callers that need the result call Finish
    // first; this second call then has nothing to write. The stream must still exist at this
    // point.
    Finish();
}

// Serves as a flush as well as an end: Spill calls it in mid-walk, and more fields may follow.
// Once the walk has failed, the gathered bytes are dropped.
AP4_Result AP4_FieldWriter::Finish()
{
    if (m_Held != 0 && AP4_SUCCEEDED(m_Result)) {
        const AP4_Size held = m_Held;
        m_Held = 0;
        const AP4_Result result = m_Stream.Write(m_Buffer, held);
        if (AP4_FAILED(result)) Fail(result);
    }
    m_Held = 0;
    return m_Result;
}

AP4_Result AP4_FieldWriter::Put(const void* data, AP4_Size size)
{
    // m_Held never exceeds m_BufferSize, so the subtraction cannot wrap. A failed walk also goes
    // to Spill, which just returns the recorded result.
    if (AP4_FAILED(m_Result) || size > m_BufferSize - m_Held) return Spill(data, size);
    AP4_CopyMemory(m_Buffer + m_Held, data, size);
    m_Held += size;
    return m_Result;
}

AP4_Result AP4_FieldWriter::Spill(const void* data, AP4_Size size)
{
    // Earlier bytes must reach the stream before these to keep the order, and the emptied buffer
    // can then be replaced. With 250 of 256 bytes held, an 8-byte field flushes the 250 and
    // becomes the first 8 bytes of the heap block.
    if (AP4_FAILED(m_Result) || AP4_FAILED(Finish())) return m_Result;
    // Fields that outgrow the small buffer go on in a block on the heap.
    if (m_Large == nullptr) {
        m_Large.reset(new (std::nothrow) AP4_UI08[kWriteBehind]);
        if (m_Large == nullptr) return Fail(AP4_ERROR_OUT_OF_MEMORY);
        m_Buffer = m_Large.get();
        m_BufferSize = kWriteBehind;
    }
    // Data larger than the block, such as a 5000-byte payload, goes straight to the stream, which
    // is in order because the buffer has just been flushed.
    if (size > m_BufferSize) {
        const AP4_Result result = m_Stream.Write(data, size);
        return AP4_FAILED(result) ? Fail(result) : m_Result;
    }
    AP4_CopyMemory(m_Buffer, data, size);
    m_Held = size;
    return m_Result;
}

AP4_Result AP4_FieldWriter::UI08(const char*, AP4_UI08& value)
{
    return Put(&value, 1);
}

AP4_Result AP4_FieldWriter::UI16(const char*, AP4_UI16& value)
{
    AP4_UI08 bytes[2];
    AP4_BytesFromUInt16BE(bytes, value);
    return Put(bytes, 2);
}

AP4_Result AP4_FieldWriter::UI24(const char*, AP4_UI32& value)
{
    AP4_UI08 bytes[3];
    AP4_BytesFromUInt24BE(bytes, value);
    return Put(bytes, 3);
}

AP4_Result AP4_FieldWriter::UI32(const char*, AP4_UI32& value)
{
    AP4_UI08 bytes[4];
    AP4_BytesFromUInt32BE(bytes, value);
    return Put(bytes, 4);
}

AP4_Result AP4_FieldWriter::UI64(const char*, AP4_UI64& value)
{
    AP4_UI08 bytes[8];
    AP4_BytesFromUInt64BE(bytes, value);
    return Put(bytes, 8);
}

AP4_Result AP4_FieldWriter::Bytes(const char*, AP4_DataBuffer& value, AP4_Size size)
{
    // A described size that differs from the buffer would make the written length disagree with
    // the data, so nothing is written.
    if (value.GetDataSize() != size) return Fail(AP4_ERROR_INTERNAL);
    return Put(value.GetData(), size);
}

AP4_Result AP4_FieldWriter::Rest(const char*, AP4_DataBuffer& value)
{
    return Put(value.GetData(), value.GetDataSize());
}

AP4_Result AP4_FieldWriter::String(const char*, std::string& value, bool& terminated)
{
    // The result can be ignored because a failure sticks, and the second Put then writes nothing.
    Put(value.data(), static_cast<AP4_Size>(value.size()));
    if (terminated) {
        const AP4_UI08 nul = 0;
        Put(&nul, 1);
    }
    return m_Result;
}

// ---------------------------------------------------------------- inspector

std::string AP4_FormatFourCC(AP4_UI32 type)
{
    std::string text(4, '.');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
        // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above
        // 0x7E). 0x00414243 gives ".ABC".
        if (c >= 0x20 && c < 0x7F) text[i] = c;
    }
    return text;
}

AP4_Result AP4_FieldInspector::Number(const char* name, AP4_UI64 value)
{
    m_Fields.push_back({name, std::to_string(value)});
    return m_Result;
}

AP4_Result AP4_FieldInspector::FourCC(const char* name, AP4_UI32& value)
{
    m_Fields.push_back({name, AP4_FormatFourCC(value)});
    return m_Result;
}

AP4_Result AP4_FieldInspector::Bytes(const char* name, AP4_DataBuffer& value, AP4_Size)
{
    // Shows what the buffer really holds, whatever size the walk names.
    return Rest(name, value);
}

AP4_Result AP4_FieldInspector::Rest(const char* name, AP4_DataBuffer& value)
{
    // Short payloads in hexadecimal, long ones by size.
    std::string text;
    // 32 bytes become 64 hex digits, while 33 bytes show as "[33 bytes]".
    if (value.GetDataSize() <= 32) {
        char hex[3];
        for (AP4_Size i = 0; i < value.GetDataSize(); ++i) {
            std::snprintf(hex, sizeof(hex), "%02x", value.GetData()[i]);
            text += hex;
        }
    } else {
        text = "[" + std::to_string(value.GetDataSize()) + " bytes]";
    }
    m_Fields.push_back({name, text});
    return m_Result;
}

AP4_Result AP4_FieldInspector::String(const char* name, std::string& value, bool&)
{
    m_Fields.push_back({name, value});
    return m_Result;
}
