// The movie-level boxes: fields sit where the format puts them; odd but real
// forms are kept byte for byte; corrupt ones are refused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4MetaData.h"
#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;

// Big-endian, as in the boxes: 0x55C4 is appended as 55 C4.
void Put16(Bytes& out, AP4_UI16 v)
{
    out.push_back(static_cast<AP4_UI08>(v >> 8));
    out.push_back(static_cast<AP4_UI08>(v));
}

// ---------------------------------------------------------------- layouts

TEST(MovieAtoms, FieldsSitWhereTheFormatPutsThem)
{
    // mdhd v0: times, timescale, duration, packed language, pre-defined.
    AP4_MdhdAtom mdhd(0, 0, 48000, 96000, "und");
    Bytes expected;
    Put32(expected, 0);
    Put32(expected, 0);
    Put32(expected, 48000);
    Put32(expected, 96000);
    // Each letter is stored as its code minus 0x60 in five bits: u is 21, n is 14, d is 4, so 0
    // 10101 01110 00100, which is 0x55C4.
    Put16(expected, 0x55C4);
    Put16(expected, 0);
    EXPECT_EQ(WriteOut(mdhd), FullBox("mdhd", 0, 0, expected));
    EXPECT_EQ(mdhd.GetLanguage(), "und");
    // Three letters fit the packed field, so a longer name falls back to "und" and is not cut to
    // "eng".
    EXPECT_EQ(AP4_MdhdAtom(0, 0, 1, 1, "english").GetLanguage(), "und");

    // elst v0 keeps a negative media time in 32 bits.
    AP4_ElstAtom elst;
    elst.AddEntry(AP4_ElstEntry(2000, -1, 1));
    const Bytes elst_bytes = WriteOut(elst);
    // The media time of the first entry starts at byte 20: 8 of box header, 4 of version and
    // flags, 4 of entry count, 4 of segment duration. In 32 bits -1 is FF FF FF FF.
    const Bytes first_time(elst_bytes.begin() + 20, elst_bytes.begin() + 24);
    EXPECT_EQ(first_time, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));

    // tkhd: flags 7, unity matrix, audio volume.
    AP4_TkhdAtom tkhd(0, 0, 3, 100, 0x0100, 0, 0);
    // Offsets below count from the start of the box. After the 12 header bytes, the version 0 body
    // has the volume at 32 and the matrix at 36, so the matrix starts at byte 48 and its ninth
    // value at 80. That last value is 2.30 fixed point, so 1.0 is 40 00 00 00, while the first is
    // 16.16 and reads 00 01 00 00.
    const Bytes tkhd_bytes = WriteOut(tkhd);
    EXPECT_EQ(tkhd.GetFlags(), 7u);
    EXPECT_EQ(tkhd_bytes[12 + 32], 0x01);  // volume
    EXPECT_EQ(Bytes(tkhd_bytes.begin() + 48, tkhd_bytes.begin() + 52), Bytes({0, 1, 0, 0}));  // matrix a
    EXPECT_EQ(Bytes(tkhd_bytes.begin() + 80, tkhd_bytes.begin() + 84), Bytes({0x40, 0, 0, 0}));  // matrix w
}

TEST(MovieAtoms, SettersMoveToVersionOneWhenValuesNeedIt)
{
    AP4_ContainerAtom moov(AP4_ATOM_TYPE_MOOV);
    auto* mvhd = new AP4_MvhdAtom(0, 0, 1000, 10);
    // The container owns the box from here on; the raw pointer is kept to change the child while
    // it sits in its parent.
    ASSERT_EQ(moov.AddChild(mvhd), AP4_SUCCESS);
    EXPECT_EQ(moov.GetSize(), 8u + 108);
    // This is 33 bits of ones, one bit too many for the version 0 duration. Version 1 widens
    // creation time, modification time and duration from 4 to 8 bytes each, which makes 108 + 12 =
    // 120.
    mvhd->SetDuration(0x1FFFFFFFFull);
    EXPECT_EQ(mvhd->GetVersion(), 1);
    EXPECT_EQ(moov.GetSize(), 8u + 120);  // the parent followed
    // With a timescale of 1000 one unit is one millisecond, so the value comes back unchanged, and
    // a 32-bit step in the calculation would be noticed.
    EXPECT_EQ(mvhd->GetDurationMs(), 8589934591ull);

    AP4_ElstAtom elst;
    elst.AddEntry(AP4_ElstEntry(10, -1, 1));
    EXPECT_EQ(elst.GetVersion(), 0);
    // The media time is signed, so 0x80000000 is the first positive value that 32 bits cannot
    // hold; stored there it would read back as negative. The -1 above fits and leaves the version
    // at 0.
    elst.AddEntry(AP4_ElstEntry(10, 0x80000000ll, 1));
    EXPECT_EQ(elst.GetVersion(), 1);
    // The version applies to the whole table, so the first entry grows as well: 8 + 8 + 4 = 20
    // bytes each instead of 12.
    EXPECT_EQ(elst.GetSize(), 16u + 2 * 20);
}

// ---------------------------------------------------------------- odd forms kept

struct KeptCase {
    const char* name;
    // The type of the enclosing box, or 0 for none. It matters for boxes that are read differently
    // by place, such as 'url ' outside 'dref'.
    AP4_Atom::Type context;
    Bytes bytes;
    std::function<void(AP4_Atom&)> check;
};

// The name starts 20 bytes into the body: a zero word, the handler type, three more zero words.
// The handler must point to at least four characters, as exactly four are copied without looking
// for a NUL.
Bytes HdlrBody(const char* handler, const Bytes& name)
{
    Bytes body;
    Put32(body, 0);
    body.insert(body.end(), handler, handler + 4);
    for (int i = 0; i < 3; ++i) Put32(body, 0);
    return Cat({body, name});
}

TEST(MovieAtoms, OddButRealFormsAreKeptByteForByte)
{
    const Bytes hdlr_child = FullBox("hdlr", 0, 0, HdlrBody("mdir", {0}));
    // Each row differs from the plain form in one way, and its check looks at how that oddity was
    // read. In the padding row the name "V" is followed by three zeros: the first ends the name,
    // the other two are kept as trailing bytes.
    const std::vector<KeptCase> cases = {
        {"hdlr name without NUL", AP4_ATOM_TYPE_MDIA, FullBox("hdlr", 0, 0, HdlrBody("vide", Text("VideoHandler"))),
         [](AP4_Atom& atom) { EXPECT_EQ(dynamic_cast<AP4_HdlrAtom&>(atom).GetHandlerName(), "VideoHandler"); }},
        {"hdlr counted name", AP4_ATOM_TYPE_MDIA,
         FullBox("hdlr", 0, 0, HdlrBody("soun", Cat({{5}, Text("Sound")}))),
         [](AP4_Atom& atom) { EXPECT_EQ(dynamic_cast<AP4_HdlrAtom&>(atom).GetHandlerType(), AP4_HANDLER_TYPE_SOUN); }},
        {"hdlr padding after the name", AP4_ATOM_TYPE_MDIA,
         FullBox("hdlr", 0, 0, HdlrBody("vide", Cat({Text("V"), {0, 0, 0}}))),
         [](AP4_Atom& atom) { EXPECT_EQ(atom.GetTrailingBytes().GetDataSize(), 2u); }},
        {"hdlr no name at all", AP4_ATOM_TYPE_MDIA, FullBox("hdlr", 0, 0, HdlrBody("vide", {})),
         [](AP4_Atom& atom) { EXPECT_EQ(dynamic_cast<AP4_HdlrAtom&>(atom).GetHandlerName(), ""); }},
        {"ftyp with a short tail", 0, Box("ftyp", Cat({Text("isom"), {0, 0, 2, 0}, Text("iso2"), {1, 2}})),
         [](AP4_Atom& atom) {
             // Two bytes are left after "iso2", too few for another brand. The major brand "isom"
             // does not count as compatible, because the list itself does not name it.
             auto& ftyp = dynamic_cast<AP4_FtypAtom&>(atom);
             EXPECT_TRUE(ftyp.HasCompatibleBrand(AP4_ATOM_TYPE('i', 's', 'o', '2')));
             EXPECT_FALSE(ftyp.HasCompatibleBrand(AP4_ATOM_TYPE('i', 's', 'o', 'm')));
             EXPECT_EQ(ftyp.GetMinorVersion(), 512u);
         }},
        {"meta in the plain form", AP4_ATOM_TYPE_UDTA, Box("meta", Cat({hdlr_child, Box("ilst", {})})),
         [](AP4_Atom& atom) {
             // In this form the four bytes after the box header are the size of 'hdlr', 33, where
             // the full form has version and flags. Taking one for the other would shift the
             // children by four bytes, so finding both of them shows the form was told apart
             // correctly.
             EXPECT_FALSE(atom.IsFull());
             EXPECT_NE(dynamic_cast<AP4_MetaAtom&>(atom).GetChild(AP4_ATOM_TYPE_ILST), nullptr);
             EXPECT_NE(dynamic_cast<AP4_HdlrAtom*>(dynamic_cast<AP4_MetaAtom&>(atom).GetChild(AP4_ATOM_TYPE_HDLR)),
                       nullptr);
         }},
        {"meta in the full form", AP4_ATOM_TYPE_UDTA, FullBox("meta", 0, 0, Cat({hdlr_child, Box("ilst", {})})),
         [](AP4_Atom& atom) {
             EXPECT_TRUE(atom.IsFull());
             EXPECT_EQ(dynamic_cast<AP4_MetaAtom&>(atom).GetChildren().ItemCount(), 2u);
         }},
        {"mvhd of an unknown version read as version 0", AP4_ATOM_TYPE_MOOV, FullBox("mvhd", 2, 0, Bytes(96, 0)),
         [](AP4_Atom& atom) { EXPECT_EQ(atom.GetSize(), 108u); }},
        {"url outside dref stays unknown", AP4_ATOM_TYPE_MOOV, FullBox("url ", 0, 1, {}),
         [](AP4_Atom& atom) { EXPECT_NE(dynamic_cast<AP4_UnknownAtom*>(&atom), nullptr); }},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AP4_Atom> atom;
        ASSERT_EQ(ParseBox(c.bytes, atom, c.context), AP4_SUCCESS);
        c.check(*atom);
        // The check runs first, so looking at the fields through the accessors must not change
        // what is written either.
        EXPECT_EQ(WriteOut(*atom), c.bytes);
        EXPECT_EQ(atom->GetSize(), c.bytes.size());
    }
}

// ---------------------------------------------------------------- corrupt

TEST(MovieAtoms, CorruptBoxesAreRefused)
{
    Bytes huge_count;
    // At 12 bytes an entry, 268435455 entries would take about 3.2 GB. The count has to be held
    // against the bytes really present before it is used.
    Put32(huge_count, 0x0FFFFFFF);
    Bytes elst_v1_short;  // two entries fit 12 bytes each, not 20
    Put32(elst_v1_short, 2);
    // The resize keeps the count and adds 24 zero bytes. Read as version 1 they hold one entry of
    // 20 and a rest of 4, though the count says two.
    elst_v1_short.resize(4 + 24, 0);
    // Sizes decide these rows. A version 1 'tkhd' needs 92 bytes of body and gets the 80 of
    // version 0; the 'dref' child claims 40 bytes where 12 are left. The broken 'hdlr' in 'meta'
    // ends before its handler type, so the error has to come up through the parent.
    const struct {
        const char* name;
        AP4_Atom::Type context;
        Bytes bytes;
    } cases[] = {
        {"mvhd cut short", AP4_ATOM_TYPE_MOOV, FullBox("mvhd", 0, 0, Bytes(40, 0))},
        {"tkhd version 1 with a version 0 body", AP4_ATOM_TYPE_TRAK, FullBox("tkhd", 1, 7, Bytes(80, 0))},
        {"mdhd without room for version and flags", AP4_ATOM_TYPE_MDIA, Box("mdhd", {0, 0})},
        {"hdlr without a handler type", AP4_ATOM_TYPE_MDIA, FullBox("hdlr", 0, 0, {0, 0, 0, 0, 'v', 'i'})},
        {"elst count past the box", AP4_ATOM_TYPE_EDTS, FullBox("elst", 0, 0, Cat({huge_count, Bytes(12, 0)}))},
        {"elst version 1 entries cut", AP4_ATOM_TYPE_EDTS, FullBox("elst", 1, 0, elst_v1_short)},
        {"dref count past the box", AP4_ATOM_TYPE_DINF, FullBox("dref", 0, 0, huge_count)},
        {"dref child larger than dref", AP4_ATOM_TYPE_DINF,
         FullBox("dref", 0, 0, Cat({{0, 0, 0, 1}, {0, 0, 0, 40}, Text("url "), {0, 0, 0, 1}}))},
        {"trak child larger than trak", AP4_ATOM_TYPE_MOOV, Box("trak", Cat({{0, 0, 0, 99}, Text("tkhd")}))},
        {"plain meta with a broken hdlr", AP4_ATOM_TYPE_UDTA,
         Box("meta", Cat({{0, 0, 0, 20}, Text("hdlr"), Bytes(8, 0)}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AP4_Atom> atom;
        EXPECT_EQ(ParseBox(c.bytes, atom, c.context), AP4_ERROR_INVALID_FORMAT);
        EXPECT_EQ(atom, nullptr);
    }
}

// ---------------------------------------------------------------- trak chunk offsets

std::unique_ptr<AP4_TrakAtom> TrakWithOffsets(AP4_Atom* offsets_box)
{
    auto trak = std::make_unique<AP4_TrakAtom>();
    auto* mdia = new AP4_ContainerAtom(AP4_ATOM_TYPE_MDIA);
    auto* minf = new AP4_ContainerAtom(AP4_ATOM_TYPE_MINF);
    auto* stbl = new AP4_ContainerAtom(AP4_ATOM_TYPE_STBL);
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one. Each box is attached to its parent, so the returned 'trak' owns
    // the whole chain.
    EXPECT_EQ(trak->AddChild(mdia), AP4_SUCCESS);
    EXPECT_EQ(mdia->AddChild(minf), AP4_SUCCESS);
    EXPECT_EQ(minf->AddChild(stbl), AP4_SUCCESS);
    // With null the 'stbl' stays empty, which gives a track with no offset table at all.
    if (offsets_box) {
        EXPECT_EQ(stbl->AddChild(offsets_box), AP4_SUCCESS);
    }
    return trak;
}

AP4_Array<AP4_UI64> Offsets(std::initializer_list<AP4_UI64> values)
{
    AP4_Array<AP4_UI64> array;
    for (AP4_UI64 v : values) array.Append(v);
    return array;
}

// Copies the offsets into a vector, which gtest can compare and print in one step.
std::vector<AP4_UI64> Read(AP4_TrakAtom& trak)
{
    AP4_Array<AP4_UI64> array;
    EXPECT_EQ(trak.GetChunkOffsets(array), AP4_SUCCESS);
    std::vector<AP4_UI64> out;
    for (AP4_Ordinal i = 0; i < array.ItemCount(); ++i) out.push_back(array[i]);
    return out;
}

TEST(MovieAtoms, TrakChunkOffsetsGoToStcoOrCo64)
{
    const AP4_UI32 stco_offsets[] = {100, 200, 300};
    auto stco_trak = TrakWithOffsets(new AP4_StcoAtom(stco_offsets, 3));
    // Two offsets for three chunks would leave the last chunk without a new one, so a list that is
    // too short is refused.
    EXPECT_EQ(stco_trak->SetChunkOffsets(Offsets({10, 20})), AP4_ERROR_OUT_OF_RANGE);
    // An offset past 4 GiB does not fit a 32-bit table: refused, nothing changed.
    EXPECT_EQ(stco_trak->SetChunkOffsets(Offsets({20, 0x100000010ull, 30})), AP4_ERROR_OUT_OF_RANGE);
    // The first value, 20, would have fitted. That the table still starts with 100 shows the list
    // is checked as a whole before the first write.
    EXPECT_EQ(Read(*stco_trak), (std::vector<AP4_UI64>{100, 200, 300}));
    ASSERT_EQ(stco_trak->SetChunkOffsets(Offsets({0x10, 20, 30, 40})), AP4_SUCCESS);
    EXPECT_EQ(Read(*stco_trak), (std::vector<AP4_UI64>{0x10, 20, 30}));  // extra ignored
    ASSERT_EQ(stco_trak->AdjustChunkOffsets(5), AP4_SUCCESS);
    EXPECT_EQ(Read(*stco_trak), (std::vector<AP4_UI64>{0x15, 25, 35}));
    // The smallest offset is 0x15, and taking off 0x16 would bring it below zero. The other two
    // could have moved, yet none does: an adjustment applies to the whole table or not at all.
    EXPECT_EQ(stco_trak->AdjustChunkOffsets(-0x16), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(Read(*stco_trak), (std::vector<AP4_UI64>{0x15, 25, 35}));

    const AP4_UI64 co64_offsets[] = {1, 2};
    auto co64_trak = TrakWithOffsets(new AP4_Co64Atom(co64_offsets, 2));
    ASSERT_EQ(co64_trak->SetChunkOffsets(Offsets({0x100000000ull, 0x200000000ull})), AP4_SUCCESS);
    // Taking 1 from 0x100000000 borrows from the upper half and gives 0xFFFFFFFF, so arithmetic
    // done on 32 bits would not pass.
    ASSERT_EQ(co64_trak->AdjustChunkOffsets(-1), AP4_SUCCESS);
    EXPECT_EQ(Read(*co64_trak), (std::vector<AP4_UI64>{0xFFFFFFFFull, 0x1FFFFFFFFull}));

    auto bare = TrakWithOffsets(nullptr);
    AP4_Array<AP4_UI64> none;
    // A missing table is reported as a state error, apart from the range error for values that do
    // not fit, and reading fails the same way as writing.
    EXPECT_EQ(bare->SetChunkOffsets(Offsets({1})), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(bare->GetChunkOffsets(none), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(bare->AdjustChunkOffsets(1), AP4_ERROR_INVALID_STATE);
}

// ---------------------------------------------------------------- metadata items

TEST(MovieAtoms, MetaDataHandlerStructuresItemsWithoutChangingBytes)
{
    Bytes locale;
    Put32(locale, 0);
    // The escape \xA9 stops at the 't', which is no hex digit. With a name that goes on with a to
    // f or a digit, the literal would have to be split. The flags value 1 of 'data' is its data
    // type, and the four locale bytes stand before the text.
    const Bytes item = Box("\xA9too", FullBox("data", 0, 1, Cat({locale, Text("Lavf")})));
    const Bytes freeform =
        Box("----", Cat({FullBox("mean", 0, 0, Text("com.apple.iTunes")), FullBox("name", 0, 0, Text("x")),
                         FullBox("data", 0, 1, Cat({locale, Text("y")}))}));
    const Bytes hdlr = FullBox("hdlr", 0, 0, HdlrBody("mdir", Cat({Text("appl"), Bytes(9, 0)})));
    const Bytes udta = Box("udta", FullBox("meta", 0, 0, Cat({hdlr, Box("ilst", Cat({item, freeform}))})));

    // Without the handler the items are opaque.
    std::unique_ptr<AP4_Atom> plain;
    ASSERT_EQ(ParseBox(udta, plain), AP4_SUCCESS);
    auto* plain_udta = dynamic_cast<AP4_ContainerAtom*>(plain.get());
    ASSERT_NE(plain_udta, nullptr);
    // The item is found by its path but is an unknown box, so its own children are not there to be
    // asked for.
    EXPECT_NE(dynamic_cast<AP4_UnknownAtom*>(plain_udta->FindChild("meta/ilst/\xA9too")), nullptr);

    AP4_DefaultAtomFactory factory;
    // The handler is given the factory it is registered with, so that it can have the boxes inside
    // an item parsed in turn.
    ASSERT_EQ(factory.AddTypeHandler(new AP4_MetaDataAtomTypeHandler(&factory)), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> structured;
    ASSERT_EQ(ParseBox(udta, structured, 0, &factory), AP4_SUCCESS);
    auto* parent = dynamic_cast<AP4_ContainerAtom*>(structured.get());
    ASSERT_NE(parent, nullptr);
    auto* data = dynamic_cast<AP4_DataAtom*>(parent->FindChild("meta/ilst/\xA9too/data"));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetDataType(), static_cast<AP4_UI32>(AP4_DataAtom::DATA_TYPE_UTF8));
    EXPECT_EQ(data->GetStringValue(), "Lavf");
    EXPECT_NE(dynamic_cast<AP4_MetaDataStringAtom*>(parent->FindChild("meta/ilst/----/mean")), nullptr);
    // A 'data' box outside an item stays opaque.
    std::unique_ptr<AP4_Atom> stray;
    // The parent type passed here is 'udta', not a metadata item, and that alone makes the same
    // handler leave the box alone.
    ASSERT_EQ(ParseBox(FullBox("data", 0, 1, Cat({locale, Text("z")})), stray, AP4_ATOM_TYPE_UDTA, &factory),
              AP4_SUCCESS);
    EXPECT_NE(dynamic_cast<AP4_UnknownAtom*>(stray.get()), nullptr);

    // Both trees must write the same input: whether the items were taken apart or kept opaque may
    // not be visible in the bytes.
    EXPECT_EQ(WriteOut(*structured), udta);
    EXPECT_EQ(WriteOut(*plain), udta);
}

}  // namespace
