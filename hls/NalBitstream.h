// The bit-level tools of the H.264 and H.265 code of the HLS writer:
// finding the NAL units of Annex B bytes, reading the bits of a NAL unit's
// payload, writing a decoder configuration record, and the NAL unit types
// both codecs' records are made of.
#ifndef SUTURA_HLS_NAL_BITSTREAM_H
#define SUTURA_HLS_NAL_BITSTREAM_H

#include <cstring>

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

namespace sutura {
namespace nal {

// --- Finding NAL units ---------------------------------------------------
//
// A NAL unit starts after a start code (zero bytes, then 01) and ends where
// the next 00 00 01 begins, less one zero byte before it (the first byte of
// a 4-byte start code). Further zero bytes stay in the NAL unit before them,
// as do zero bytes at the very end. A 00 00 01 whose 01 is the last byte is
// not taken for a start code. Bytes before the first start code belong to
// no NAL unit. Two start codes in a row give an empty NAL unit. This is the
// split FFmpeg's MP4 muxer makes, so the samples come out as its do.

struct NalUnit {
    const AP4_UI08* data = nullptr;
    AP4_Size size = 0;
};

class NalScanner {
public:
    NalScanner(const AP4_UI08* data, AP4_Size size) : m_Data(data), m_Size(data ? size : 0)
    {
        m_Position = FindStartCode(0);
    }

    bool Next(NalUnit& nal)
    {
        // Past the zero bytes and the 01 that end the start code.
        while (m_Position < m_Size && m_Data[m_Position++] == 0) {
        }
        if (m_Position >= m_Size) return false;
        const AP4_Size end = FindStartCode(m_Position);
        nal.data = m_Data + m_Position;
        nal.size = end - m_Position;
        m_Position = end;
        return true;
    }

private:
    // Where the first start code at or after `from` begins, one zero byte
    // before it counted in when that byte is after `from`; m_Size if none.
    AP4_Size FindStartCode(AP4_Size from) const
    {
        if (m_Size < 4 || from > m_Size - 4) return m_Size;
        // The 01 may sit at from + 2 .. m_Size - 2.
        const AP4_UI08* cursor = m_Data + from + 2;
        const AP4_UI08* const last = m_Data + m_Size - 1;  // one past the last place for the 01
        while (cursor < last) {
            const void* hit = std::memchr(cursor, 1, static_cast<size_t>(last - cursor));
            if (hit == nullptr) break;
            const AP4_UI08* one = static_cast<const AP4_UI08*>(hit);
            if (one[-1] == 0 && one[-2] == 0) {
                AP4_Size start = static_cast<AP4_Size>(one - 2 - m_Data);
                if (start > from && m_Data[start - 1] == 0) --start;
                return start;
            }
            cursor = one + 1;
        }
        return m_Size;
    }

    const AP4_UI08* m_Data;
    AP4_Size m_Size;
    AP4_Size m_Position;
};

// --- Reading parameter sets -----------------------------------------------
//
// Bits of a NAL unit's payload with the emulation-prevention bytes taken
// out (a 03 after two zero bytes). The first `header_size` bytes are read
// as they are. A read past the end gives zeros and leaves the reader
// failed; callers check Ok() before they trust what they read.

class RbspReader {
public:
    RbspReader(const AP4_UI08* data, AP4_Size size, AP4_Size header_size)
        : m_Data(data), m_Size(size), m_HeaderSize(header_size)
    {
    }

    bool Ok() const { return !m_Failed; }

    // count <= 32.
    AP4_UI32 Bits(unsigned count)
    {
        AP4_UI64 value = 0;
        while (count > 0) {
            if (m_BitsLeft == 0 && !LoadByte()) {
                m_Failed = true;
                return 0;
            }
            const unsigned take = count < m_BitsLeft ? count : m_BitsLeft;
            const unsigned shift = m_BitsLeft - take;
            value = (value << take) | ((m_Byte >> shift) & ((1u << take) - 1));
            m_BitsLeft -= take;
            count -= take;
        }
        return static_cast<AP4_UI32>(value);
    }

    bool Flag() { return Bits(1) != 0; }

    void Skip(unsigned count)
    {
        while (count > 32 && Ok()) {
            Bits(32);
            count -= 32;
        }
        Bits(count);
    }

    // ue(v), up to 2^32 - 2; a longer code fails the reader.
    AP4_UI32 Ue()
    {
        unsigned zeros = 0;
        while (Bits(1) == 0) {
            if (m_Failed || ++zeros > 31) {
                m_Failed = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return ((AP4_UI32(1) << zeros) - 1) + Bits(zeros);
    }

    // se(v) has the same length as ue(v); only its length matters here.
    void SkipUe(unsigned count = 1)
    {
        for (unsigned i = 0; i < count && Ok(); ++i) Ue();
    }

private:
    bool LoadByte()
    {
        if (m_Position >= m_Size) return false;
        if (m_Position >= m_HeaderSize && m_Zeros >= 2 && m_Data[m_Position] == 3) {
            ++m_Position;
            m_Zeros = 0;
            if (m_Position >= m_Size) return false;
        }
        m_Byte = m_Data[m_Position++];
        m_Zeros = (m_Byte == 0 && m_Position > m_HeaderSize) ? m_Zeros + 1 : 0;
        m_BitsLeft = 8;
        return true;
    }

    const AP4_UI08* m_Data;
    AP4_Size m_Size;
    AP4_Size m_HeaderSize;
    AP4_Size m_Position = 0;
    unsigned m_Zeros = 0;
    AP4_UI32 m_Byte = 0;
    unsigned m_BitsLeft = 0;
    bool m_Failed = false;
};

// Appends to a buffer that was reserved for the whole record.
class RecordWriter {
public:
    explicit RecordWriter(AP4_DataBuffer& out) : m_Out(out) {}
    AP4_Result Result() const { return m_Result; }

    void U8(AP4_UI32 value) { Put(value, 1); }
    void U16(AP4_UI32 value) { Put(value, 2); }
    void U32(AP4_UI32 value) { Put(value, 4); }
    void Bytes(const AP4_UI08* data, AP4_Size size)
    {
        if (AP4_SUCCEEDED(m_Result)) m_Result = m_Out.AppendData(data, size);
    }
    // A 16-bit length, then the NAL unit.
    void Nal(const NalUnit& nal)
    {
        U16(nal.size);
        Bytes(nal.data, nal.size);
    }

private:
    void Put(AP4_UI32 value, unsigned size)
    {
        AP4_UI08 bytes[4];
        for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<AP4_UI08>(value >> (8 * (size - 1 - i)));
        Bytes(bytes, size);
    }

    AP4_DataBuffer& m_Out;
    AP4_Result m_Result = AP4_SUCCESS;
};

const AP4_Size kMaxParameterSetSize = 0xFFFF;  // behind a 16-bit length

// --- H.264 ----------------------------------------------------------------

const unsigned kAvcNalSps = 7;
const unsigned kAvcNalPps = 8;
const unsigned kAvcNalSpsExtension = 13;

inline unsigned AvcNalType(const NalUnit& nal)
{
    return nal.data[0] & 0x1F;
}

// --- H.265 ----------------------------------------------------------------

const unsigned kHevcNalVps = 32;
const unsigned kHevcNalSps = 33;
const unsigned kHevcNalPps = 34;
const unsigned kHevcNalSeiPrefix = 39;
const unsigned kHevcNalSeiSuffix = 40;

inline unsigned HevcNalType(const NalUnit& nal)
{
    return (nal.data[0] >> 1) & 0x3F;
}

inline bool HevcTypeInRecord(unsigned type)
{
    return type == kHevcNalVps || type == kHevcNalSps || type == kHevcNalPps || type == kHevcNalSeiPrefix ||
           type == kHevcNalSeiSuffix;
}

}  // namespace nal
}  // namespace sutura

#endif
