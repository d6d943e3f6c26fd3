// Every box type the layer models makes the round trip through the factory:
// built with values, written, parsed back where it sits, written again. The
// same class, version, flags, fields, tree of children and bytes come back,
// in each layout (version 0 and 1, 32- and 64-bit fields, empty optional
// parts). A new box joins with a line in the list.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4MetaData.h"
#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "tests/ap4/OmaBoxes.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

// One row of the list. It holds a recipe rather than a finished box, because gtest copies its
// parameters and a unique_ptr cannot be copied, while a std::function can. Each call of make gives
// a fresh box that the caller owns.
struct RoundTripCase {
    // Becomes part of the gtest test name, so it must be unique in the list and use only letters,
    // digits and underscores. The pointer is kept, not the text, so it should point at a literal.
    const char* name;
    // Zero is used for the boxes that have no parent, such as ftyp.
    AP4_Atom::Type context;  // where the box sits when parsed
    // Counts the whole box with its header and children, worked out by hand from the layout, so
    // that a field lost by both the writer and the parser still shows.
    AP4_UI64 expected_size;  // the layout's size for these values
    std::function<std::unique_ptr<AP4_Atom>()> make;
    // Checks that a box (the built one and the parsed one) says what was
    // built; may be empty.
    std::function<void(AP4_Atom&)> check = nullptr;
};

// A box of a sample table, parsed as a child of 'stbl'.
RoundTripCase InStbl(const char* name, AP4_UI64 expected_size, std::function<AP4_Atom*()> build,
                     std::function<void(AP4_Atom&)> check)
{
    // The build function returns a raw pointer, which lets its lambda fill the box and return it
    // without naming a base type. The unique_ptr made here takes ownership at once.
    return {name, AP4_ATOM_TYPE_STBL, expected_size, [build] { return std::unique_ptr<AP4_Atom>(build()); },
            std::move(check)};
}

AP4_ElstAtom* MakeElst(bool wide)
{
    // The caller owns the result. The -1 in the first entry checks that a signed field survives in
    // both layouts.
    auto* elst = new AP4_ElstAtom();
    elst->AddEntry(AP4_ElstEntry(2000, -1, 1));
    // 0x100000000 is one more than 32 bits can hold, so the wide list needs the 64-bit layout. Its
    // two entries take 20 bytes each instead of 12, which gives 56 bytes in place of 40.
    elst->AddEntry(AP4_ElstEntry(wide ? 0x100000000ull : 90000, 1024, 1));
    return elst;
}

// Runs while gtest generates the suite, before a test starts. The box constructors sit inside
// lambdas, so a fault in one shows up in its own test and not during registration.
std::vector<RoundTripCase> RoundTripCases()
{
    // Movie, track and media boxes.
    std::vector<RoundTripCase> cases = {
        {"ftyp", 0, 16 + 12,
         [] {
             // The array ends with the lambda while the box lives on to be written. The size is 16
             // bytes of header and fixed fields plus 3 brands of 4 bytes.
             const AP4_UI32 brands[] = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), AP4_ATOM_TYPE('a', 'v', 'c', '1'),
                                        AP4_ATOM_TYPE('m', 'p', '4', '1')};
             return std::make_unique<AP4_FtypAtom>(AP4_ATOM_TYPE('i', 's', 'o', 'm'), 512, brands, 3);
         }},
        {"ftyp_no_brands", 0, 16, [] { return std::make_unique<AP4_FtypAtom>(AP4_ATOM_TYPE('M', '4', 'V', ' '), 1); }},
        {"mvhd_v0", AP4_ATOM_TYPE_MOOV, 108,
         [] { return std::make_unique<AP4_MvhdAtom>(3, 4, 1000, 123456, 0x00020000, 0x0080); }},
        {"mvhd_v1", AP4_ATOM_TYPE_MOOV, 120,
         [] { return std::make_unique<AP4_MvhdAtom>(0x123456789ull, 4, 90000, 0x200000000ull); }},
        {"tkhd_v0", AP4_ATOM_TYPE_TRAK, 92,
         [] { return std::make_unique<AP4_TkhdAtom>(1, 2, 7, 5000, 0x0100, 160u << 16, 120u << 16); }},
        {"tkhd_v1", AP4_ATOM_TYPE_TRAK, 104,
         [] { return std::make_unique<AP4_TkhdAtom>(0, 0, 2, 0x100000001ull, 0, 1920u << 16, 1080u << 16); }},
        {"mdhd_v0", AP4_ATOM_TYPE_MDIA, 32, [] { return std::make_unique<AP4_MdhdAtom>(0, 0, 44100, 88200, "eng"); }},
        {"mdhd_v1", AP4_ATOM_TYPE_MDIA, 44,
         [] { return std::make_unique<AP4_MdhdAtom>(0, 0x100000000ull, 12800, 25600, "fra"); }},
        {"hdlr", AP4_ATOM_TYPE_MDIA, 53,
         [] { return std::make_unique<AP4_HdlrAtom>(AP4_HANDLER_TYPE_VIDE, "Bento4 Video Handler"); }},
        {"hdlr_empty_name", AP4_ATOM_TYPE_MDIA, 33, [] { return std::make_unique<AP4_HdlrAtom>(0, ""); }},
        {"vmhd", AP4_ATOM_TYPE_MINF, 20, [] { return std::make_unique<AP4_VmhdAtom>(64, 1, 2, 3); }},
        {"smhd", AP4_ATOM_TYPE_MINF, 16, [] { return std::make_unique<AP4_SmhdAtom>(0xFF00); }},
        {"nmhd", AP4_ATOM_TYPE_MINF, 12, [] { return std::make_unique<AP4_NmhdAtom>(); }},
        {"sthd", AP4_ATOM_TYPE_MINF, 12, [] { return std::make_unique<AP4_SthdAtom>(); }},
        {"elst_v0", AP4_ATOM_TYPE_EDTS, 16 + 2 * 12, [] { return std::unique_ptr<AP4_Atom>(MakeElst(false)); }},
        {"elst_v1", AP4_ATOM_TYPE_EDTS, 16 + 2 * 20, [] { return std::unique_ptr<AP4_Atom>(MakeElst(true)); }},
        {"elst_empty", AP4_ATOM_TYPE_EDTS, 16, [] { return std::make_unique<AP4_ElstAtom>(); }},
        {"dref_url", AP4_ATOM_TYPE_DINF, 28,
         [] {
             // Built as its own type so that AddChild can be called, then moved into a pointer to
             // the base class, which is what make returns. The 28 bytes are 16 for the list and 12
             // for a url box without a location.
             auto dref = std::make_unique<AP4_DrefAtom>();
             dref->AddChild(new AP4_UrlAtom());
             return std::unique_ptr<AP4_Atom>(std::move(dref));
         }},
        {"dref_url_location_urn", AP4_ATOM_TYPE_DINF, 16 + 18 + 18,
         [] {
             // The url child is 12 + 6 bytes, "a.mp4" and its terminator. The urn child is 12 + 2
             // + 4, for "n" and "loc" with a terminator each. Both come to 18.
             auto dref = std::make_unique<AP4_DrefAtom>();
             dref->AddChild(new AP4_UrlAtom("a.mp4"));
             // urn with a name and a location, as read from bytes.
             std::unique_ptr<AP4_Atom> urn;
             // Parsed with dref as its context, the parent it will be given in the next step.
             ParseBox(FullBox("urn ", 0, 0, Cat({Text("n"), {0}, Text("loc"), {0}})), urn, AP4_ATOM_TYPE_DREF);
             // If the parse gave nothing the child is left out, and the list is then 34 bytes
             // instead of 52, so the expected size no longer fits. release() hands the box over to
             // dref.
             if (urn) dref->AddChild(urn.release());
             return std::unique_ptr<AP4_Atom>(std::move(dref));
         }},
        {"meta", AP4_ATOM_TYPE_UDTA, 12 + 33,
         [] {
             // 12 bytes for a header with version and flags, then a handler box of 33 bytes, the
             // same size as in the hdlr_empty_name row.
             auto meta = std::make_unique<AP4_MetaAtom>();
             meta->AddChild(new AP4_HdlrAtom(AP4_ATOM_TYPE('m', 'd', 'i', 'r'), ""));
             return std::unique_ptr<AP4_Atom>(std::move(meta));
         }},
        {"trak", AP4_ATOM_TYPE_MOOV, 8 + 92,
         [] {
             // A plain container has just an 8-byte header. The small duration keeps the track
             // header in its 92-byte layout, as in tkhd_v0.
             auto trak = std::make_unique<AP4_TrakAtom>();
             trak->AddChild(new AP4_TkhdAtom(0, 0, 1, 10));
             return std::unique_ptr<AP4_Atom>(std::move(trak));
         }},
    };

    // Sample table boxes.
    cases.push_back(InStbl(
        "stts", 32,
        [] {
            // 16 bytes of header and count, then two entries of 8 bytes. The second duration is
            // the largest 32-bit value, which would turn negative if it were read as signed.
            auto* box = new AP4_SttsAtom();
            box->AddEntry(3, 1001);
            box->AddEntry(1, 0xFFFFFFFF);
            return box;
        },
        [](AP4_Atom& atom) {
            auto& box = dynamic_cast<AP4_SttsAtom&>(atom);
            // Must be an ASSERT, since the next line indexes the second entry and would read past
            // the end of a shorter table.
            ASSERT_EQ(box.GetEntries().size(), 2u);
            EXPECT_EQ(box.GetEntries()[1].m_SampleDuration, 0xFFFFFFFFu);
        }));
    // The same two entries in both versions, which take the same 32 bytes and differ in how the
    // offset is read. The lambdas capture version by value because they run long after the loop
    // has ended.
    for (AP4_UI08 version : {0, 1}) {
        cases.push_back(InStbl(
            version ? "ctts_v1" : "ctts_v0", 32,
            [version] {
                auto* box = new AP4_CttsAtom(version);
                box->AddEntry(2, 512);
                // Stored as the bit pattern 0xFFFFFC00, whichever version is built.
                box->AddEntry(1, static_cast<AP4_UI32>(-1024));
                return box;
            },
            [version](AP4_Atom& atom) {
                auto& box = dynamic_cast<AP4_CttsAtom&>(atom);
                EXPECT_EQ(box.GetVersion(), version);
                AP4_SI64 offset = 0;
                // Sample numbers start at 1. The first entry covers samples 1 and 2, so sample 3
                // is the first to use the second entry.
                ASSERT_EQ(box.GetCtsOffset(3, offset), AP4_SUCCESS);
                // Version 1 reads the pattern as signed and gives -1024. Version 0 reads it as
                // unsigned and gives 4294966272.
                EXPECT_EQ(offset, version ? -1024 : 0xFFFFFC00ll);
            }));
    }
    cases.push_back(InStbl(
        "stsc", 40,
        [] {
            auto* box = new AP4_StscAtom();
            // Two chunks of 10 samples, followed by one chunk of 3 samples with another
            // description index.
            box->AddEntry(2, 10, 1);
            box->AddEntry(1, 3, 2);
            return box;
        },
        [](AP4_Atom& atom) {
            auto& box = dynamic_cast<AP4_StscAtom&>(atom);
            ASSERT_EQ(box.GetEntries().size(), 2u);
            // Not passed to AddEntry but derived from the entry before: 1 + 2 chunks = 3.
            EXPECT_EQ(box.GetEntries()[1].m_FirstChunk, 3u);
            // Derived as well: 1 + 2 chunks x 10 samples = 21. The parsed box has to arrive at the
            // same number as the built one.
            EXPECT_EQ(box.GetEntries()[1].m_FirstSample, 21u);
        }));
    cases.push_back(InStbl(
        "stsz_table", 32,
        [] {
            auto* box = new AP4_StszAtom();
            // Sizes that differ force a table, 20 + 3 x 4 = 32 bytes. An empty sample keeps its
            // place in it, and 70000 needs more than 16 bits.
            for (AP4_UI32 size : {7u, 0u, 70000u}) box->AddEntry(size);
            return box;
        },
        [](AP4_Atom& atom) {
            auto& box = dynamic_cast<AP4_StszAtom&>(atom);
            AP4_Size size = 0;
            ASSERT_EQ(box.GetSampleSize(3, size), AP4_SUCCESS);
            EXPECT_EQ(size, 70000u);
        }));
    cases.push_back(InStbl(
        "stsz_constant", 20,
        [] {
            auto* box = new AP4_StszAtom();
            // 1000 samples of 417 bytes each need no table, so the box stays at 20 bytes however
            // many samples there are.
            box->SetConstantSampleSize(417, 1000);
            return box;
        },
        [](AP4_Atom& atom) {
            auto& box = dynamic_cast<AP4_StszAtom&>(atom);
            EXPECT_EQ(box.GetSampleCount(), 1000u);
            EXPECT_EQ(box.GetSize(), 20u);
            AP4_Size size = 0;
            // Sample 1000 is the last valid number, as counting starts at 1.
            ASSERT_EQ(box.GetSampleSize(1000, size), AP4_SUCCESS);
            EXPECT_EQ(size, 417u);
        }));
    // The width of one size in bits. The captured copy is used by both lambdas after the loop is
    // over.
    for (AP4_UI08 field : {4, 8, 16}) {
        // Three sizes take 12 bits, rounded up to 2 bytes, at width 4. They take 3 bytes at width
        // 8 and 6 bytes at width 16, so the boxes are 22, 23 and 26 bytes.
        cases.push_back(InStbl(
            field == 4   ? "stz2_4"
            : field == 8 ? "stz2_8"
                         : "stz2_16",
            20u + (field == 4   ? 2
                   : field == 8 ? 3
                                : 6),
            [field] {
                auto* box = new AP4_Stz2Atom(field);
                // 15 is the largest size that fits in 4 bits. At that width the third size leaves
                // half of the last byte unused.
                for (AP4_UI32 size : {1u, 15u, 9u}) box->AddEntry(size);  // odd count
                return box;
            },
            [field](AP4_Atom& atom) {
                auto& box = dynamic_cast<AP4_Stz2Atom&>(atom);
                EXPECT_EQ(box.GetFieldSize(), field);
                EXPECT_EQ(box.GetSampleCount(), 3u);
                AP4_Size size = 0;
                // At width 4, samples 1 and 2 share a byte and sample 3 starts the next one, so
                // these two lookups cover both halves of a byte.
                ASSERT_EQ(box.GetSampleSize(2, size), AP4_SUCCESS);
                EXPECT_EQ(size, 15u);
                ASSERT_EQ(box.GetSampleSize(3, size), AP4_SUCCESS);
                EXPECT_EQ(size, 9u);
            }));
    }
    cases.push_back(InStbl(
        "stco", 24,
        [] {
            // 0xFFFFFFFF is the last offset the 32-bit table can hold.
            const AP4_UI32 offsets[] = {48, 0xFFFFFFFF};
            return new AP4_StcoAtom(offsets, 2);
        },
        [](AP4_Atom& atom) { EXPECT_EQ(dynamic_cast<AP4_StcoAtom&>(atom).GetChunkOffsets()[1], 0xFFFFFFFFu); }));
    cases.push_back(InStbl(
        "co64", 32,
        [] {
            // The second offset needs more than 32 bits, so cutting it to the smaller layout would
            // change the value.
            const AP4_UI64 offsets[] = {48, 0x123456789ull};
            return new AP4_Co64Atom(offsets, 2);
        },
        [](AP4_Atom& atom) { EXPECT_EQ(dynamic_cast<AP4_Co64Atom&>(atom).GetChunkOffsets()[1], 0x123456789ull); }));
    cases.push_back(InStbl(
        "stss", 28,
        [] {
            auto* box = new AP4_StssAtom();
            // Added in ascending order, 16 + 3 x 4 = 28 bytes.
            for (AP4_UI32 n : {1u, 26u, 51u}) box->AddEntry(n);
            return box;
        },
        [](AP4_Atom& atom) {
            auto& box = dynamic_cast<AP4_StssAtom&>(atom);
            EXPECT_TRUE(box.IsSampleSync(26));
            // 27 lies between two listed samples, so a lookup that settles for the nearest entry
            // would fail here.
            EXPECT_FALSE(box.IsSampleSync(27));
        }));
    cases.push_back(InStbl(
        "stsd", 16 + 86 + 36,
        [] {
            // The size is 16 bytes for the list, 86 for the visual entry and 36 for the audio
            // entry.
            auto* box = new AP4_StsdAtom();
            box->AddChild(new AP4_VisualSampleEntry(AP4_ATOM_TYPE('v', 'p', '0', '9'), 320, 240));
            box->AddChild(new AP4_AudioSampleEntry(AP4_ATOM_TYPE('s', 'o', 'w', 't'), 48000));
            return box;
        },
        [](AP4_Atom& atom) {
            auto& box = dynamic_cast<AP4_StsdAtom&>(atom);
            EXPECT_EQ(box.GetSampleDescriptionCount(), 2u);
            ASSERT_NE(box.GetSampleEntry(1), nullptr);
            // Sample entries are indexed from 0, unlike sample numbers. Index 1 is the second
            // entry and index 2 is already past the end, which gives null.
            EXPECT_EQ(box.GetSampleEntry(1)->GetType(), AP4_ATOM_TYPE('s', 'o', 'w', 't'));
            EXPECT_EQ(box.GetSampleEntry(2), nullptr);
        }));

    // Protection boxes.
    const std::vector<RoundTripCase> protection = {
        {"frma", AP4_ATOM_TYPE_SINF, 12, [] { return std::make_unique<AP4_FrmaAtom>(AP4_ATOM_TYPE_AVC1); }},
        {"schm", AP4_ATOM_TYPE_SINF, 20,
         [] { return std::make_unique<AP4_SchmAtom>(AP4_PROTECTION_SCHEME_TYPE_OMA, 0x200); }},
        {"schm_uri", AP4_ATOM_TYPE_SINF, 20 + 17 + 1,
         [] {
             // The URI is 17 characters and a terminator, 38 bytes in all. The rows around this
             // one show that no URI (20 bytes) and an empty URI (21 bytes, the terminator alone)
             // are different layouts.
             return std::make_unique<AP4_SchmAtom>(AP4_ATOM_TYPE('c', 'e', 'n', 'c'), 0x10000, "urn:example:drm:1");
         }},
        {"schm_empty_uri", AP4_ATOM_TYPE_SINF, 21,
         [] { return std::make_unique<AP4_SchmAtom>(AP4_PROTECTION_SCHEME_TYPE_OMA, 0x200, ""); }},
        {"odaf_selective", AP4_ATOM_TYPE_ODKM, 15, [] { return std::make_unique<AP4_OdafAtom>(true, 0, 16); }},
        {"odaf_every_unit", AP4_ATOM_TYPE_ODKM, 15, [] { return std::make_unique<AP4_OdafAtom>(false, 4, 8); }},
        {"ohdr", AP4_ATOM_TYPE_ODKM, 28, [] { return std::make_unique<AP4_OhdrAtom>(1, 1, 0x123456789ull); }},
        {"ohdr_strings_and_grpi", AP4_ATOM_TYPE_ODKM, 28 + 4 + 7 + 7 + (12 + 5 + 2 + 3),
         [] {
             // The headers are 7 bytes, "A:b" and "C:" with a terminator each. With 4 for the
             // content id, 7 for the URL and 22 for the child box, the 28 fixed bytes grow to 68.
             const Bytes headers = Cat({Text("A:b"), {0}, Text("C:"), {0}});
             auto ohdr = std::make_unique<AP4_OhdrAtom>(2, 0, 0, "cid1", "http:/x", headers.data(),
                                                        static_cast<AP4_Size>(headers.size()));
             const AP4_UI08 key[] = {9, 8, 7};
             // 12 bytes of header, 5 of fixed fields, 2 for "g1" and 3 for the key.
             ohdr->AddChild(new AP4_GrpiAtom(1, "g1", key, 3));
             return std::unique_ptr<AP4_Atom>(std::move(ohdr));
         }},
        {"grpi", AP4_ATOM_TYPE_OHDR, 12 + 5 + 5, [] { return std::make_unique<AP4_GrpiAtom>(2, "group"); }},
        {"odkm", AP4_ATOM_TYPE_SCHI, 55,
         [] { return std::unique_ptr<AP4_Atom>(OmaSchi(2, 0)->GetChildren().FirstItem()->GetData()->Clone()); }},
        {"schi", AP4_ATOM_TYPE_SINF, 63, [] { return std::unique_ptr<AP4_Atom>(OmaSchi(1, 1)); }},
        {"sinf", AP4_ATOM_TYPE_ENCV, 103,
         [] { return std::unique_ptr<AP4_Atom>(OmaSinfAtom(AP4_ATOM_TYPE_AVC1, 2, 0)); }},
        {"sinf_empty", AP4_ATOM_TYPE_ENCA, 8,
         [] { return std::make_unique<AP4_ProtectionContainerAtom>(AP4_ATOM_TYPE_SINF); }},
    };
    cases.insert(cases.end(), protection.begin(), protection.end());
    return cases;
}

// Needs no state of its own. It only ties the row type to the parameterized test.
class BoxRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BoxRoundTrip, WritesParsesAndWritesTheSameBytesAndValues)
{
    const RoundTripCase& c = GetParam();
    std::unique_ptr<AP4_Atom> built = c.make();
    ASSERT_TRUE(built);
    std::unique_ptr<AP4_Atom> parsed;
    ExpectRoundTrip(*built, c.expected_size, c.context, parsed);
    // A fatal failure inside a helper returns from the helper alone. Without this check the test
    // would go on and could dereference a parsed box that is null.
    if (HasFatalFailure()) return;
    EXPECT_EQ(BoxTree(*parsed), BoxTree(*built));
    if (c.check) {
        // Both boxes face the same check, so a failure on one side alone tells whether parsing or
        // building is at fault. An ASSERT inside the check leaves only that call, and the other
        // box is still checked.
        c.check(*parsed);
        c.check(*built);
    }
}

// Without the name function gtest would number the cases, and a failure would not say which box it
// was about.
INSTANTIATE_TEST_SUITE_P(AllBoxes, BoxRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

}  // namespace
