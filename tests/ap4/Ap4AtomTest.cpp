// The box model and the factory, with boxes this layer keeps as they are.
#include <gtest/gtest.h>

#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;

// Owns one reference to a memory stream over the bytes. Each test declares it before the atoms, so
// it is destroyed after those that still point to it as their source.
struct Stream {
    explicit Stream(const Bytes& bytes) : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size()))) {}
    ~Stream() { stream->Release(); }
    AP4_MemoryByteStream* stream;
};

TEST(Ap4Atom, ContainersAndUnknownBoxesRoundTrip)
{
    const Bytes big(5000, 0xAB);  // kept as a range of the source
    // zzzz takes 11 bytes, trak 5016 and udta 8, so moov with its 8-byte header is 5043 bytes
    // long.
    const Bytes file = Box("moov", Cat({Box("zzzz", {1, 2, 3}), Box("trak", Box("abcd", big)), Box("udta", {})}));
    Stream in(file);
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    ASSERT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> moov(atom);
    EXPECT_EQ(moov->GetSize(), file.size());
    auto* parent = dynamic_cast<AP4_ContainerAtom*>(moov.get());
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetChildren().ItemCount(), 3u);
    AP4_Atom* abcd = parent->FindChild("trak/abcd");
    ASSERT_NE(abcd, nullptr);
    // 27 is where abcd's own header starts: after the moov header, the whole zzzz box and the trak
    // header.
    EXPECT_EQ(abcd->GetSourceOffset(), 8u + 11 + 8);
    EXPECT_EQ(dynamic_cast<AP4_UnknownAtom*>(abcd)->GetSourceStream(), in.stream);
    EXPECT_EQ(WriteOut(*moov), file);
}

TEST(Ap4Atom, SizesFollowChildrenUpTheTree)
{
    AP4_ContainerAtom moov(AP4_ATOM_TYPE('m', 'o', 'o', 'v'));
    AP4_ContainerAtom* trak = new AP4_ContainerAtom(AP4_ATOM_TYPE('t', 'r', 'a', 'k'));
    ASSERT_EQ(moov.AddChild(trak), AP4_SUCCESS);
    EXPECT_EQ(moov.GetSize(), 16u);
    const AP4_UI08 payload[4] = {1, 2, 3, 4};
    // A 12-byte child takes trak from 8 to 20, and the change must reach moov, which goes from 16
    // to 28.
    ASSERT_EQ(trak->AddChild(new AP4_UnknownAtom(AP4_ATOM_TYPE('a', 'b', 'c', 'd'), payload, 4)), AP4_SUCCESS);
    EXPECT_EQ(trak->GetSize(), 20u);
    EXPECT_EQ(moov.GetSize(), 28u);
    AP4_Atom* first = new AP4_UnknownAtom(AP4_ATOM_TYPE('f', 'i', 'r', 's'), payload, 1);
    ASSERT_EQ(trak->AddChild(first, 0), AP4_SUCCESS);
    EXPECT_EQ(trak->GetChildren().FirstItem()->GetData(), first);
    EXPECT_EQ(moov.GetSize(), 37u);
    EXPECT_EQ(trak->AddChild(first), AP4_ERROR_INVALID_PARAMETERS);  // already has a parent
    AP4_Atom* stray = new AP4_UnknownAtom(AP4_ATOM_TYPE('s', 't', 'r', 'y'), payload, 1);
    EXPECT_EQ(trak->AddChild(stray, 5), AP4_ERROR_OUT_OF_RANGE);
    // A refused child stays with the caller, who must delete it; the same holds for a child after
    // Detach.
    delete stray;
    ASSERT_EQ(first->Detach(), AP4_SUCCESS);
    delete first;
    EXPECT_EQ(moov.GetSize(), 28u);
    EXPECT_EQ(moov.FindChild("trak[0]/abcd"), trak->GetChild(AP4_ATOM_TYPE('a', 'b', 'c', 'd')));
    // An index past the only trak, names that are not four characters, an index that is no number,
    // a step below a box without children, and no path at all.
    for (const char* bad : {"trak[1]/abcd", "trak/abc", "tra", "trak[x]", "trak/abcd/efgh", ""})
        EXPECT_EQ(moov.FindChild(bad), nullptr) << bad;
}

// A 32-bit size of 1 means that a 64-bit size follows the type. The total of 27 would fit the
// short form, yet the long header must be written back.
TEST(Ap4Atom, LargeSizesUseTheLongHeader)
{
    Bytes file;
    Put32(file, 1);
    file.insert(file.end(), {'m', 'o', 'o', 'v'});
    Put32(file, 0);
    Put32(file, 16 + 11);
    const Bytes child = Box("zzzz", {9, 9, 9});
    file.insert(file.end(), child.begin(), child.end());
    Stream in(file);
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    ASSERT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> moov(atom);
    EXPECT_TRUE(moov->GetForce64());
    EXPECT_EQ(moov->GetHeaderSize(), 16u);
    EXPECT_EQ(WriteOut(*moov), file);
}

TEST(Ap4Atom, CorruptInputIsRefused)
{
    Bytes tooBig;  // a child larger than its parent
    Put32(tooBig, 16);
    tooBig.insert(tooBig.end(), {'m', 'o', 'o', 'v'});
    Put32(tooBig, 100);
    tooBig.insert(tooBig.end(), {'z', 'z', 'z', 'z'});
    Bytes belowHeader = Box("moov", {});
    // Lowers the big-endian size from 8 to 4, less than the header itself.
    belowHeader[3] = 4;
    Bytes zeroInside = Box("moov", {0, 0, 0, 0, 'z', 'z', 'z', 'z'});
    Bytes deep = Box("zzzz", {});
    for (int i = 0; i < 40; ++i) deep = Box("trak", deep);

    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"child larger than its parent", tooBig},
        {"size below the header", belowHeader},
        {"zero size below the top level", zeroInside},
        {"nesting too deep", deep},
    };
    for (const auto& c : cases) {
        Stream in(c.bytes);
        AP4_DefaultAtomFactory factory;
        AP4_Atom* atom = nullptr;
        EXPECT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_ERROR_INVALID_FORMAT) << c.name;
        // A refused box must leave no atom behind for the caller to free.
        EXPECT_EQ(atom, nullptr) << c.name;
    }
}

TEST(Ap4Atom, ATruncatedMediaDataBoxIsKeptAsFarAsItGoes)
{
    Bytes file = Box("mdat", Bytes(100, 7));
    // The header still says 108 bytes, but only 60 are there, 8 of header and 52 of payload, and
    // the atom reports what exists.
    file.resize(60);
    Stream in(file);
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    ASSERT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> mdat(atom);
    EXPECT_EQ(mdat->GetSize(), 60u);
}

TEST(Ap4Atom, TrailingBytesInAContainerAreKept)
{
    // Four bytes cannot hold an 8-byte header, so they are kept as trailing data instead of being
    // parsed as a box, and a clone must carry them too.
    const Bytes file = Box("udta", Cat({Box("zzzz", {1}), Bytes{0, 0, 0, 0}}));
    Stream in(file);
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    ASSERT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> udta(atom);
    EXPECT_EQ(udta->GetTrailingBytes().GetDataSize(), 4u);
    EXPECT_EQ(WriteOut(*udta), file);
    std::unique_ptr<AP4_Atom> copy(udta->Clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(WriteOut(*copy), file);
}

}  // namespace
