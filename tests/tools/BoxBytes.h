// Builders for the bytes of boxes in tests, and a way to see what a box
// writes.
#ifndef SUTURA_TESTS_TOOLS_BOX_BYTES_H
#define SUTURA_TESTS_TOOLS_BOX_BYTES_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/core/Ap4ByteStream.h"

namespace testtools {
namespace box_bytes {

using Bytes = std::vector<AP4_UI08>;

inline void Put32(Bytes& out, AP4_UI32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<AP4_UI08>(v >> shift));
}

inline Bytes U16(AP4_UI16 v) { return {static_cast<AP4_UI08>(v >> 8), static_cast<AP4_UI08>(v)}; }

inline Bytes U32(AP4_UI32 v)
{
    Bytes out;
    Put32(out, v);
    return out;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A box of the four-character `type` around `payload`.
inline Bytes Box(const char* type, const Bytes& payload)
{
    return Cat({U32(static_cast<AP4_UI32>(8 + payload.size())), Bytes(type, type + 4), payload});
}

inline Bytes FullBox(const char* type, AP4_UI08 version, AP4_UI32 flags, const Bytes& payload)
{
    return Box(type, Cat({U32((static_cast<AP4_UI32>(version) << 24) | flags), payload}));
}

inline Bytes ToBytes(const AP4_DataBuffer& buffer)
{
    return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetDataSize());
}

// Everything the box writes.
inline Bytes WriteOut(AP4_Atom& atom)
{
    AP4_MemoryByteStream* out = new AP4_MemoryByteStream();  // count starts at 1
    EXPECT_EQ(atom.Write(*out), AP4_SUCCESS);
    Bytes bytes(out->GetData(), out->GetData() + out->GetDataSize());
    out->Release();
    return bytes;
}

}  // namespace box_bytes
}  // namespace testtools

#endif
