// Builders for the bytes of boxes in tests, and a way to see what a box
// writes.
#ifndef SUTURA_TESTS_TOOLS_BOX_BYTES_H
#define SUTURA_TESTS_TOOLS_BOX_BYTES_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4AtomFields.h"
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

// Everything a box (or a descriptor) writes.
template <typename Writable>
Bytes WriteOut(Writable& item)
{
    AP4_MemoryByteStream* out = new AP4_MemoryByteStream();  // count starts at 1
    EXPECT_EQ(item.Write(*out), AP4_SUCCESS);
    Bytes bytes(out->GetData(), out->GetData() + out->GetDataSize());
    out->Release();
    return bytes;
}

// Parses one box from `bytes` as a child of a box of type `context` (0: at
// the top level), with `factory` or a default one.
inline AP4_Result ParseBox(const Bytes& bytes, std::unique_ptr<AP4_Atom>& atom, AP4_Atom::Type context = 0,
                           AP4_AtomFactory* factory = nullptr)
{
    AP4_DefaultAtomFactory default_factory;
    AP4_AtomFactory& used = factory ? *factory : default_factory;
    if (context) used.PushContext(context);
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size()));
    AP4_Atom* parsed = nullptr;
    const AP4_Result result = used.CreateAtomFromStream(*stream, parsed);
    stream->Release();
    if (context) used.PopContext();
    atom.reset(parsed);
    return result;
}

// The box's fields as its inspection shows them: "name=value ...".
inline std::string FieldText(AP4_Atom& atom)
{
    AP4_FieldInspector inspector;
    atom.DescribeFields(inspector);
    std::string text;
    for (const auto& field : inspector.GetFields()) text += field.name + "=" + field.value + " ";
    return text;
}

// The tree under a box: "sinf(frma schm* schi(odkm(odaf ohdr)))", with a
// '*' on boxes kept as unknown boxes.
inline std::string BoxTree(const AP4_Atom& atom)
{
    std::string text = AP4_FormatFourCC(atom.GetType());
    if (dynamic_cast<const AP4_UnknownAtom*>(&atom)) text += '*';
    const auto* parent = dynamic_cast<const AP4_AtomParent*>(&atom);
    if (parent == nullptr || parent->GetChildren().ItemCount() == 0) return text;
    text += '(';
    for (auto* item = parent->GetChildren().FirstItem(); item; item = item->GetNext()) {
        if (item != parent->GetChildren().FirstItem()) text += ' ';
        text += BoxTree(*item->GetData());
    }
    return text + ')';
}

// Writes `built`, parses the bytes back as a child of `context` and checks
// that the same class took every byte as a field and writes the same bytes;
// the parsed box is left in `parsed`.
inline void ExpectRoundTrip(AP4_Atom& built, AP4_UI64 expected_size, AP4_Atom::Type context,
                            std::unique_ptr<AP4_Atom>& parsed)
{
    const Bytes written = WriteOut(built);
    EXPECT_EQ(built.GetSize(), expected_size);
    EXPECT_EQ(written.size(), expected_size);

    ASSERT_EQ(ParseBox(written, parsed, context), AP4_SUCCESS);
    const AP4_Atom& parsedAtom = *parsed;
    EXPECT_EQ(typeid(parsedAtom), typeid(built));
    EXPECT_EQ(parsed->GetVersion(), built.GetVersion());
    EXPECT_EQ(parsed->GetFlags(), built.GetFlags());
    EXPECT_EQ(parsed->GetTrailingBytes().GetDataSize(), 0u);
    EXPECT_EQ(FieldText(*parsed), FieldText(built));
    EXPECT_EQ(WriteOut(*parsed), written);
    EXPECT_EQ(parsed->GetSize(), written.size());
}

}  // namespace box_bytes
}  // namespace testtools

#endif
