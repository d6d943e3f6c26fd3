// The protection boxes ('sinf' and what it holds) and protected sample
// descriptions: the exact bytes of the OMA DCF 'sinf', the
// reader's rules for boxes it does not model, how 'encv'/'enca' entries are
// recognised, and a protected entry in a file made by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"
#include "ap4/file/Ap4Track.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/BoxBytes.h"
#include "tests/ap4/OmaBoxes.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;

// A visual entry with the fields a description writes.
Bytes VisualEntry(const char* type, const Bytes& children)
{
    // The fixed part is 78 bytes, so children start at byte 86 of the entry. The data reference
    // index is 1, the picture is 64 by 48, and 0x00480000 is 72 dpi in 16.16 fixed point. The 32
    // zero bytes are an empty compressor name.
    return Box(type, Cat({Zeros(6), U16(1), Zeros(16), U16(64), U16(48), U32(0x00480000), U32(0x00480000), U32(0),
                          U16(1), Zeros(32), U16(24), U16(0xFFFF), children}));
}

Bytes AudioEntry(const char* type, const Bytes& children)
{
    // The fixed part is 28 bytes, so children start at byte 36. The rate is 16.16 fixed point, and
    // the u suffix matters: 44100 shifted by 16 is more than a signed 32-bit int can hold.
    return Box(type, Cat({Zeros(6), U16(1), Zeros(8), U16(2), U16(16), Zeros(4), U32(44100u << 16), children}));
}

// An AVC decoder configuration of 18 bytes: FF ends in the bits 11, for NAL lengths of four bytes,
// E1 announces one SPS of 4 bytes, and the 01 after it one PPS of 3 bytes. The box header is added
// where it is used.
const Bytes kAvcc = Cat({{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}, U16(4), {0x67, 0x42, 0xC0, 0x1E}, {0x01}, U16(3),
                         {0x68, 0xCE, 0x3C}});
// The body of an 'esds' box without its size and type: four bytes of version and flags, then the
// ES descriptor. Its size 0x19 is 25: 3 bytes of fields, 19 of decoder config, 3 of SL config.
const Bytes kEsds = {0x00, 0x00, 0x00, 0x00, 0x03, 0x19, 0x00, 0x00, 0x00, 0x04, 0x11, 0x40, 0x15,
                     0x00, 0x03, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0x77, 0x00, 0x05, 0x02,
                     0x12, 0x10, 0x06, 0x01, 0x02};

// The 'sinf' the OMA DCF encrypters write, spelled out with the sizes of
// the format's table rather than computed.
Bytes OmaSinf(const char* original_format, AP4_UI08 method, AP4_UI08 padding)
{
    // From the inside out: 'odaf' is 12 + 3 = 15 and 'ohdr' 12 + 2 + 8 + 6 = 28, so 'odkm' is 12 +
    // 15 + 28 = 55 and 'schi' 63. With 12 for 'frma' and 20 for 'schm' the 'sinf' comes to 8 + 12
    // + 20 + 63 = 103. The sums hold for an original format of exactly four characters.
    return Cat({U32(0x67), Text("sinf"),
                U32(0x0C), Text("frma"), Text(original_format),
                U32(0x14), Text("schm"), U32(0), Text("odkm"), U32(0x200),
                U32(0x3F), Text("schi"),
                U32(0x37), Text("odkm"), U32(0),
                U32(0x0F), Text("odaf"), U32(0), {0x80, 0x00, 0x10},
                U32(0x1C), Text("ohdr"), U32(0), {method, padding}, Zeros(8), Zeros(6)});
}

// Holds a reference-counted stream for the scope.
struct MemoryStream {
    explicit MemoryStream(const Bytes& bytes)
        : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())))
    {
    }
    // The stream is reference counted, so it is given up with Release and not deleted.
    ~MemoryStream() { stream->Release(); }
    // A copy would hold the same pointer and release the same reference a second time.
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    AP4_MemoryByteStream* stream;
};

// ---------------------------------------------------------------- exact bytes

TEST(Ap4ProtectionAtoms, TheOmaSinfIsTheFormatsHundredAndThreeBytes)
{
    struct Case {
        const char* name;
        AP4_UI08 method;
        AP4_UI08 padding;
    };
    for (const Case& c : {Case{"CTR", 2, 0}, Case{"CBC", 1, 1}}) {
        SCOPED_TRACE(c.name);
        const Bytes expected = OmaSinf("hvc1", c.method, c.padding);
        // Checked first, so that a slip in the hand-written sizes shows up as such and not as a
        // difference in the writer's output.
        ASSERT_EQ(expected.size(), 103u);
        EXPECT_EQ(WriteOut(*OmaSinfAtom(AP4_ATOM_TYPE_HVC1, c.method, c.padding)), expected);

        // Read back, every value is where the format puts it.
        std::unique_ptr<AP4_Atom> parsed;
        ASSERT_EQ(ParseBox(expected, parsed, AP4_ATOM_TYPE_ENCV), AP4_SUCCESS);
        auto* sinf = dynamic_cast<AP4_ContainerAtom*>(parsed.get());
        ASSERT_NE(sinf, nullptr);
        auto* frma = dynamic_cast<AP4_FrmaAtom*>(sinf->FindChild("frma"));
        auto* schm = dynamic_cast<AP4_SchmAtom*>(sinf->FindChild("schm"));
        // The path goes down through 'schi' and 'odkm'. It can be followed because 'odkm' was read
        // as a full box with children, which start after its version and flags.
        auto* odaf = dynamic_cast<AP4_OdafAtom*>(sinf->FindChild("schi/odkm/odaf"));
        auto* ohdr = dynamic_cast<AP4_OhdrAtom*>(sinf->FindChild("schi/odkm/ohdr"));
        ASSERT_TRUE(frma && schm && odaf && ohdr);
        EXPECT_EQ(frma->GetOriginalFormat(), AP4_ATOM_TYPE_HVC1);
        EXPECT_EQ(schm->GetSchemeType(), AP4_PROTECTION_SCHEME_TYPE_OMA);
        EXPECT_EQ(schm->GetSchemeVersion(), AP4_PROTECTION_SCHEME_VERSION_OMA_20);
        EXPECT_FALSE(schm->HasSchemeUri());
        // The three body bytes 80 00 10 are the selective-encryption bit, a key indicator length
        // of 0 and an IV length of 16.
        EXPECT_TRUE(odaf->GetSelectiveEncryption());
        EXPECT_EQ(odaf->GetKeyIndicatorLength(), 0);
        EXPECT_EQ(odaf->GetIvLength(), 16);
        EXPECT_EQ(ohdr->GetEncryptionMethod(), c.method);
        EXPECT_EQ(ohdr->GetPaddingScheme(), c.padding);
        EXPECT_EQ(ohdr->GetPlaintextLength(), 0u);
        EXPECT_EQ(WriteOut(*parsed), expected);
    }
}

TEST(Ap4ProtectionAtoms, OhdrCarriesItsStringsHeadersAndChildren)
{
    // Two headers, each ended by a NUL: 11 + 10 = 21 bytes, the third length in the box. The NULs
    // are part of the counted data, so the headers are handled as bytes with a size and not as one
    // C string.
    const Bytes headers = Cat({Text("Name:Value"), {0}, Text("Silent:on"), {0}});
    // The group id length, the key encryption method and the key length come first, then the id
    // and the key with nothing between them.
    const Bytes grpi = FullBox("grpi", 0, 0, Cat({U16(3), {0x01}, U16(4), Text("grp"), {0xDE, 0xAD, 0xBE, 0xEF}}));
    const Bytes expected = FullBox("ohdr", 0, 0,
                                   Cat({{0x01, 0x01}, U32(0), U32(4096), U16(9), U16(18), U16(21), Text("cid:12345"),
                                        Text("http://ri.example/"), headers, grpi}));

    AP4_OhdrAtom built(1, 1, 4096, "cid:12345", "http://ri.example/", headers.data(),
                       static_cast<AP4_Size>(headers.size()));
    const AP4_UI08 key[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // The child belongs to the 'ohdr' from here on, and its bytes go after the textual headers.
    // The size check below makes sure the parent has grown with it.
    ASSERT_EQ(built.AddChild(new AP4_GrpiAtom(1, "grp", key, 4)), AP4_SUCCESS);
    EXPECT_EQ(WriteOut(built), expected);
    EXPECT_EQ(built.GetSize(), expected.size());

    std::unique_ptr<AP4_Atom> parsed;
    ASSERT_EQ(ParseBox(expected, parsed, AP4_ATOM_TYPE_ODKM), AP4_SUCCESS);
    auto* ohdr = dynamic_cast<AP4_OhdrAtom*>(parsed.get());
    ASSERT_NE(ohdr, nullptr);
    // True here because the three lengths, 9 + 18 + 21 = 48, fit in the box. The reader rules
    // below have a case where they do not, and the answer is false.
    EXPECT_TRUE(ohdr->HasFields());
    EXPECT_EQ(ohdr->GetPlaintextLength(), 4096u);
    EXPECT_EQ(ohdr->GetContentId(), "cid:12345");
    EXPECT_EQ(ohdr->GetRightsIssuerUrl(), "http://ri.example/");
    EXPECT_EQ(Bytes(ohdr->GetTextualHeaders().GetData(),
                    ohdr->GetTextualHeaders().GetData() + ohdr->GetTextualHeaders().GetDataSize()),
              headers);
    // The children have no marker of their own. They begin where the three counted fields end, so
    // a wrong length would make this lookup fail.
    auto* group = dynamic_cast<AP4_GrpiAtom*>(ohdr->GetChild(AP4_ATOM_TYPE_GRPI));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GetKeyEncryptionMethod(), 1);
    EXPECT_EQ(group->GetGroupId(), "grp");
    EXPECT_EQ(group->GetGroupKey().GetDataSize(), 4u);
    EXPECT_EQ(WriteOut(*parsed), expected);
}

// ---------------------------------------------------------------- reader rules

TEST(Ap4ProtectionAtoms, ReaderRulesForBoxesItDoesNotModel)
{
    struct Case {
        const char* name;
        Bytes box;  // parsed inside an 'encv' entry
        AP4_Result result;
        // The expected shape of the 'sinf' as BoxTree prints it, children in brackets. A star
        // follows the boxes whose version or size the reader does not model.
        const char* tree;                          // on success
        std::function<void(AP4_Atom&)> check;      // more, on success (may be empty)
    };
    const Bytes frma = Box("frma", Text("avc1"));
    const Bytes odaf = FullBox("odaf", 0, 0, {0x80, 0, 16});
    const Bytes ohdr = FullBox("ohdr", 0, 0, Cat({{2, 0}, Zeros(8), Zeros(6)}));
    // Wraps the children in 'odkm' inside 'schi', so that the rows can state just the part they
    // are about.
    auto odkm = [](const Bytes& children) { return Box("schi", FullBox("odkm", 0, 0, children)); };
    // Gives null when there is no 'schm' and also when there is one that was not read as
    // AP4_SchmAtom, so the checks test the pointer before they use it.
    auto schm_of = [](AP4_Atom& sinf) {
        return dynamic_cast<AP4_SchmAtom*>(dynamic_cast<AP4_AtomParent&>(sinf).GetChild(AP4_ATOM_TYPE_SCHM));
    };
    auto ohdr_of = [](AP4_Atom& sinf) {
        return dynamic_cast<AP4_OhdrAtom*>(dynamic_cast<AP4_AtomParent&>(sinf).FindChild("schi/odkm/ohdr"));
    };
    // Three outcomes are covered. An unknown version, or a body below the minimum, leaves the box
    // opaque: 'odaf' needs 15 bytes and gets 14, 'ohdr' needs 28 and gets 27. Odd but readable
    // forms are modelled; a URI without its NUL loses its last character, so "urn:x" reads as
    // "urn:". A 'frma' or 'grpi' whose content does not fit, or a child larger than its parent,
    // fails the parse. In the 64-bit size row the version byte sits at offset 16, not 8.
    const Case cases[] = {
        {"schm version 1", Box("sinf", Cat({frma, FullBox("schm", 1, 0, Cat({Text("odkm"), U32(0x200)}))})),
         AP4_SUCCESS, "sinf(frma schm*)", nullptr},
        {"schm version 1 with a 64-bit size",
         Box("sinf", Cat({U32(1), Text("schm"), U32(0), U32(28), U32(0x01000000), Text("odkm"), U32(0x200)})),
         AP4_SUCCESS, "sinf(schm*)", nullptr},
        {"schm of 17 bytes", Box("sinf", FullBox("schm", 0, 0, Cat({Text("odkm"), {0x02}}))), AP4_SUCCESS,
         "sinf(schm*)", nullptr},
        {"schm short form", Box("sinf", FullBox("schm", 0, 1, Cat({Text("odkm"), U16(0x0200)}))), AP4_SUCCESS,
         "sinf(schm)",
         [&](AP4_Atom& sinf) {
             AP4_SchmAtom* schm = schm_of(sinf);
             ASSERT_NE(schm, nullptr);
             // The body has 4 bytes of type and 2 of version, too few for a 32-bit version, so the
             // size of the box and not a flag selects the short form.
             EXPECT_TRUE(schm->IsShortForm());
             EXPECT_EQ(schm->GetSchemeVersion(), 0x200u);
             EXPECT_FALSE(schm->HasSchemeUri());  // flag 1 means nothing without room for it
         }},
        {"schm short form with a spare byte", Box("sinf", FullBox("schm", 0, 0, Cat({Text("odkm"), U16(2), {7}}))),
         AP4_SUCCESS, "sinf(schm)",
         [&](AP4_Atom& sinf) {
             ASSERT_NE(schm_of(sinf), nullptr);
             // Three bytes follow the type. That is still one short of a 32-bit version, so two
             // are read as the version and the third is kept as trailing.
             EXPECT_EQ(schm_of(sinf)->GetTrailingBytes().GetDataSize(), 1u);
         }},
        {"schm uri without its NUL",
         Box("sinf", FullBox("schm", 0, 1, Cat({Text("odkm"), U32(0x200), Text("urn:x")}))), AP4_SUCCESS,
         "sinf(schm)", [&](AP4_Atom& sinf) { EXPECT_EQ(schm_of(sinf)->GetSchemeUri(), "urn:"); }},
        {"schm uri flag and no uri", Box("sinf", FullBox("schm", 0, 1, Cat({Text("odkm"), U32(0x200)}))), AP4_SUCCESS,
         "sinf(schm)", [&](AP4_Atom& sinf) { EXPECT_EQ(schm_of(sinf)->GetSchemeUri(), ""); }},
        {"odaf version 1", Box("sinf", odkm(Cat({FullBox("odaf", 1, 0, {0x80, 0, 16}), ohdr}))), AP4_SUCCESS,
         "sinf(schi(odkm(odaf* ohdr)))", nullptr},
        {"odaf of 14 bytes", Box("sinf", odkm(FullBox("odaf", 0, 0, {0x80, 0}))), AP4_SUCCESS,
         "sinf(schi(odkm(odaf*)))", nullptr},
        {"ohdr version 1", Box("sinf", odkm(Cat({odaf, FullBox("ohdr", 1, 0, Cat({{2, 0}, Zeros(14)}))}))),
         AP4_SUCCESS, "sinf(schi(odkm(odaf ohdr*)))", nullptr},
        {"ohdr of 27 bytes", Box("sinf", odkm(FullBox("ohdr", 0, 0, Cat({{2, 0}, Zeros(13)})))), AP4_SUCCESS,
         "sinf(schi(odkm(ohdr*)))", nullptr},
        {"ohdr lengths past its size",
         Box("sinf", odkm(FullBox("ohdr", 0, 0,
                                  Cat({{2, 0}, Zeros(8), U16(4), U16(0), U16(20), Text("cid1"),
                                       FullBox("grpi", 0, 0, Cat({U16(0), {0}, U16(0)}))})))),
         AP4_SUCCESS, "sinf(schi(odkm(ohdr)))",
         [&](AP4_Atom& sinf) {
             AP4_OhdrAtom* header = ohdr_of(sinf);
             ASSERT_NE(header, nullptr);
             // The lengths add up to 4 + 0 + 20 = 24, but 21 bytes are left. None of the counted
             // fields is taken then, not even the content id, which would have fitted.
             EXPECT_FALSE(header->HasFields());
             EXPECT_EQ(header->GetContentId(), "");
             EXPECT_EQ(header->GetEncryptionMethod(), 2);
             // Everything after the lengths is kept as one run: the 4 bytes "cid1" and the 17 of
             // 'grpi'. That is also why the tree shows no child under 'ohdr'.
             EXPECT_EQ(header->GetTrailingBytes().GetDataSize(), 4u + 17);
         }},
        {"ohdr lengths exactly at its end",
         Box("sinf", odkm(FullBox("ohdr", 0, 0, Cat({{2, 0}, Zeros(8), U16(2), U16(1), U16(0), Text("abc")})))),
         AP4_SUCCESS, "sinf(schi(odkm(ohdr)))",
         [&](AP4_Atom& sinf) {
             // The lengths 2 + 1 + 0 use up the three bytes exactly, which is the border where
             // they still count as fitting.
             EXPECT_EQ(ohdr_of(sinf)->GetContentId(), "ab");
             EXPECT_EQ(ohdr_of(sinf)->GetRightsIssuerUrl(), "c");
         }},
        {"odkm with a few bytes after its children", Box("sinf", odkm(Cat({odaf, {1, 2, 3}}))), AP4_SUCCESS,
         "sinf(schi(odkm(odaf)))", nullptr},
        {"grpi lengths past its end",
         Box("sinf", odkm(FullBox("ohdr", 0, 0,
                                  Cat({{2, 0}, Zeros(14), FullBox("grpi", 0, 0, Cat({U16(9), {0}, U16(0), {1}}))})))),
         AP4_ERROR_INVALID_FORMAT, "", nullptr},
        {"odaf past its parent",
         Box("sinf", Box("schi", Cat({U32(20), Text("odkm"), U32(0), U32(15), Text("odaf")}))),
         AP4_ERROR_INVALID_FORMAT, "", nullptr},
        {"frma too short", Box("sinf", Box("frma", {1, 2})), AP4_ERROR_INVALID_FORMAT, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The box under test sits in a full sample entry beside an 'avcC', so an error has to
        // travel from the innermost box up to the entry.
        const Bytes entry = VisualEntry("encv", Cat({Box("avcC", kAvcc), c.box}));
        std::unique_ptr<AP4_Atom> parsed;
        ASSERT_EQ(ParseBox(entry, parsed, AP4_ATOM_TYPE('s', 't', 's', 'd')), c.result);
        // The rows that must fail are done here; they have no tree and there is no atom to look
        // into.
        if (c.result != AP4_SUCCESS) continue;
        AP4_Atom* sinf = dynamic_cast<AP4_AtomParent&>(*parsed).GetChild(AP4_ATOM_TYPE_SINF);
        ASSERT_NE(sinf, nullptr);
        EXPECT_EQ(BoxTree(*sinf), c.tree);
        // A row with nullptr gives an empty std::function, which tests false; calling it would
        // throw.
        if (c.check) c.check(*sinf);
        // Whatever was not modelled is written back as it was.
        EXPECT_EQ(WriteOut(*parsed), entry);
        // A copy is read by the same rules.
        std::unique_ptr<AP4_Atom> copy(parsed->Clone());
        ASSERT_NE(copy, nullptr);
        // Compares the whole entry and not just the 'sinf', so a copy that modelled a starred box,
        // or lost a modelled one, is noticed.
        EXPECT_EQ(BoxTree(*copy), BoxTree(*parsed));
    }
}

TEST(Ap4ProtectionAtoms, SinfIsAContainerInEverySampleEntry)
{
    const Bytes sinf = OmaSinf("avc1", 2, 0);
    // The 'sinf' stands before as well as after the codec box, in protected and in clear entry
    // types, and once with no codec box at all. Its 'frma' says "avc1" even in the audio entries,
    // as just the structure counts here.
    const Bytes entries[] = {
        VisualEntry("encv", Cat({Box("avcC", kAvcc), sinf})), VisualEntry("avc1", Cat({sinf, Box("avcC", kAvcc)})),
        VisualEntry("hvc1", sinf), AudioEntry("enca", Cat({Box("esds", kEsds), sinf})),
        AudioEntry("mp4a", Cat({Box("esds", kEsds), sinf})),
    };
    for (const Bytes& entry : entries) {
        // Bytes 4 to 7 of a box are its type, which serves as the name of the case.
        SCOPED_TRACE(std::string(entry.begin() + 4, entry.begin() + 8));
        std::unique_ptr<AP4_Atom> parsed;
        ASSERT_EQ(ParseBox(entry, parsed, AP4_ATOM_TYPE('s', 't', 's', 'd')), AP4_SUCCESS);
        AP4_Atom* found = dynamic_cast<AP4_AtomParent&>(*parsed).GetChild(AP4_ATOM_TYPE_SINF);
        ASSERT_NE(found, nullptr);
        // No star in the tree means that each box was modelled, so the entry type has no influence
        // on how a 'sinf' is read.
        EXPECT_EQ(BoxTree(*found), "sinf(frma schm schi(odkm(odaf ohdr)))");
        EXPECT_NE(dynamic_cast<AP4_OhdrAtom*>(dynamic_cast<AP4_AtomParent*>(found)->FindChild("schi/odkm/ohdr")),
                  nullptr);
        EXPECT_EQ(WriteOut(*parsed), entry);
    }
}

// ---------------------------------------------------------------- protected descriptions

TEST(Ap4ProtectedSampleDescription, EncvAndEncaEntriesAreRecognised)
{
    struct Case {
        const char* name;
        Bytes entry;
        bool is_protected;
        AP4_UI32 original_format;
        AP4_UI32 scheme_type;
        AP4_UI32 scheme_version;
        const char* scheme_uri;  // null: none
        // In the protected rows this is the type of the inner description; in the others it is the
        // type of the description itself.
        AP4_SampleDescription::Type original_type;
        bool has_schi;
        bool same_entry;  // ToAtom gives back the entry byte for byte
    };
    const AP4_UI32 kOdkm = AP4_PROTECTION_SCHEME_TYPE_OMA;
    const AP4_UI32 kCenc = AP4_ATOM_TYPE('c', 'e', 'n', 'c');
    const Bytes avcc = Box("avcC", kAvcc);
    const Bytes esds = Box("esds", kEsds);
    const Bytes schm = FullBox("schm", 0, 0, Cat({Text("odkm"), U32(0x200)}));
    const Bytes schi = Box("schi", FullBox("odkm", 0, 0, Bytes()));
    // An 'encv' or 'enca' entry counts as protected if its 'sinf' names a scheme, either by a
    // 'schm' the reader models or by an 'odkm' inside 'schi', which stands for OMA 0x200. So a
    // version 1 'schm' saying "cenc" is passed over when an 'odkm' is there, and alone it is not
    // enough. Without 'frma' the original format falls back to 'mp4v' for video and 'mp4a' for
    // audio. A clear 'avc1' stays clear even with a 'sinf' in it.
    const Case cases[] = {
        {"encv of avc1", VisualEntry("encv", Cat({avcc, OmaSinf("avc1", 2, 0)})), true, AP4_ATOM_TYPE_AVC1, kOdkm,
         0x200, nullptr, AP4_SampleDescription::TYPE_AVC, true, true},
        {"encv without frma", VisualEntry("encv", Cat({avcc, Box("sinf", schm)})), true, AP4_ATOM_TYPE_MP4V, kOdkm,
         0x200, nullptr, AP4_SampleDescription::TYPE_UNKNOWN, false, false},
        {"enca of mp4a", AudioEntry("enca", Cat({esds, OmaSinf("mp4a", 1, 1)})), true, AP4_ATOM_TYPE_MP4A, kOdkm,
         0x200, nullptr, AP4_SampleDescription::TYPE_MPEG, true, true},
        {"enca without frma", AudioEntry("enca", Cat({esds, Box("sinf", schm)})), true, AP4_ATOM_TYPE_MP4A, kOdkm,
         0x200, nullptr, AP4_SampleDescription::TYPE_MPEG, false, false},
        {"odkm without schm", VisualEntry("encv", Cat({avcc, Box("sinf", Cat({Box("frma", Text("avc1")), schi}))})),
         true, AP4_ATOM_TYPE_AVC1, kOdkm, 0x200, nullptr, AP4_SampleDescription::TYPE_AVC, true, false},
        {"schm version 1 and odkm",
         VisualEntry("encv", Cat({avcc, Box("sinf", Cat({Box("frma", Text("avc1")),
                                                          FullBox("schm", 1, 0, Cat({Text("cenc"), U32(1)})), schi}))})),
         true, AP4_ATOM_TYPE_AVC1, kOdkm, 0x200, nullptr, AP4_SampleDescription::TYPE_AVC, true, false},
        {"another scheme with a uri",
         VisualEntry("encv", Cat({avcc, Box("sinf", Cat({Box("frma", Text("avc1")),
                                                          FullBox("schm", 0, 1, Cat({Text("cenc"), U32(0x10000),
                                                                                     Text("urn:a"), {0}}))}))})),
         true, AP4_ATOM_TYPE_AVC1, kCenc, 0x10000, "urn:a", AP4_SampleDescription::TYPE_AVC, false, true},
        {"schm version 1 alone",
         VisualEntry("encv", Cat({avcc, Box("sinf", FullBox("schm", 1, 0, Cat({Text("odkm"), U32(0x200)})))})),
         false, 0, 0, 0, nullptr, AP4_SampleDescription::TYPE_UNKNOWN, false, false},
        {"frma alone", VisualEntry("encv", Cat({avcc, Box("sinf", Box("frma", Text("avc1")))})), false, 0, 0, 0,
         nullptr, AP4_SampleDescription::TYPE_UNKNOWN, false, false},
        {"no sinf", VisualEntry("encv", avcc), false, 0, 0, 0, nullptr, AP4_SampleDescription::TYPE_UNKNOWN, false,
         false},
        {"avc1 with a sinf", VisualEntry("avc1", Cat({avcc, OmaSinf("avc1", 2, 0)})), false, 0, 0, 0, nullptr,
         AP4_SampleDescription::TYPE_AVC, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AP4_Atom> parsed;
        ASSERT_EQ(ParseBox(c.entry, parsed, AP4_ATOM_TYPE('s', 't', 's', 'd')), AP4_SUCCESS);
        auto* entry = dynamic_cast<AP4_SampleEntry*>(parsed.get());
        ASSERT_NE(entry, nullptr);
        // The caller owns the returned description, hence the unique_ptr.
        std::unique_ptr<AP4_SampleDescription> description(entry->ToSampleDescription());
        ASSERT_NE(description, nullptr);
        // Holds for each row: the description reports the entry type as found, 'encv' or 'enca',
        // and the format behind it has to be asked for separately.
        EXPECT_EQ(description->GetFormat(), entry->GetType());
        auto* protected_description = dynamic_cast<AP4_ProtectedSampleDescription*>(description.get());
        EXPECT_EQ(protected_description != nullptr, c.is_protected);
        // The class and the type tag are checked against the same expectation, so code that looks
        // at the tag before casting can rely on the cast.
        EXPECT_EQ(description->GetType() == AP4_SampleDescription::TYPE_PROTECTED, c.is_protected);
        if (!c.is_protected) {
            EXPECT_EQ(description->GetType(), c.original_type);
            continue;
        }
        ASSERT_NE(protected_description, nullptr);
        EXPECT_EQ(protected_description->GetOriginalFormat(), c.original_format);
        EXPECT_EQ(protected_description->GetSchemeType(), c.scheme_type);
        EXPECT_EQ(protected_description->GetSchemeVersion(), c.scheme_version);
        EXPECT_EQ(protected_description->HasSchemeUri(), c.scheme_uri != nullptr);
        // Without a URI the getter gives an empty string, so HasSchemeUri is what tells a missing
        // URI from an empty one.
        EXPECT_EQ(protected_description->GetSchemeUri(), c.scheme_uri ? c.scheme_uri : "");
        EXPECT_EQ(protected_description->GetSchemeInfo() != nullptr, c.has_schi);
        // Still owned by the protected description, so it is not wrapped in a unique_ptr here.
        AP4_SampleDescription* original = protected_description->GetOriginalSampleDescription();
        ASSERT_NE(original, nullptr);
        EXPECT_EQ(original->GetType(), c.original_type);
        EXPECT_EQ(original->GetFormat(), c.original_format);

        // Written back: the protected entry, with 'sinf' last.
        std::unique_ptr<AP4_Atom> atom(description->ToAtom());
        ASSERT_NE(atom, nullptr);
        EXPECT_EQ(atom->GetType(), entry->GetType());
        const auto& children = dynamic_cast<AP4_AtomParent&>(*atom).GetChildren();
        ASSERT_NE(children.LastItem(), nullptr);
        EXPECT_EQ(children.LastItem()->GetData()->GetType(), AP4_ATOM_TYPE_SINF);
        const Bytes written = WriteOut(*atom);
        // Rows that lack a 'frma' or a usable 'schm' are not compared byte for byte; for them the
        // second parse below is the test.
        if (c.same_entry) {
            EXPECT_EQ(written, c.entry);
        }
        // It reads back as the same description.
        std::unique_ptr<AP4_Atom> reparsed;
        ASSERT_EQ(ParseBox(written, reparsed, AP4_ATOM_TYPE('s', 't', 's', 'd')), AP4_SUCCESS);
        std::unique_ptr<AP4_SampleDescription> again(dynamic_cast<AP4_SampleEntry&>(*reparsed).ToSampleDescription());
        auto* again_protected = dynamic_cast<AP4_ProtectedSampleDescription*>(again.get());
        ASSERT_NE(again_protected, nullptr);
        EXPECT_EQ(again_protected->GetOriginalFormat(), c.original_format);
        EXPECT_EQ(again_protected->GetSchemeType(), c.scheme_type);
        // A copy writes the same entry.
        AP4_Result result = AP4_FAILURE;
        std::unique_ptr<AP4_SampleDescription> copy(description->Clone(&result));
        ASSERT_NE(copy, nullptr);
        // The result was set to a failure before the call, so success here was really reported by
        // Clone.
        EXPECT_EQ(result, AP4_SUCCESS);
        std::unique_ptr<AP4_Atom> copy_atom(copy->ToAtom());
        ASSERT_NE(copy_atom, nullptr);
        // Compared with the first output and not with the input, so that this also holds for the
        // rows whose entry is not reproduced exactly.
        EXPECT_EQ(WriteOut(*copy_atom), written);
    }
}

TEST(Ap4ProtectedSampleDescription, ToAtomAppendsTheOmaSinfToTheOriginalEntry)
{
    struct Case {
        const char* name;
        AP4_UI08 method;
        AP4_UI08 padding;
    };
    for (const Case& c : {Case{"CTR", 2, 0}, Case{"CBC", 1, 1}}) {
        SCOPED_TRACE(c.name);
        // The extra 'pasp' shows that children other than the codec box are carried over too, and
        // that the 'sinf' goes behind them.
        const Bytes clear = VisualEntry("avc1", Cat({Box("avcC", kAvcc), Box("pasp", Cat({U32(1), U32(1)}))}));
        std::unique_ptr<AP4_Atom> parsed;
        ASSERT_EQ(ParseBox(clear, parsed, AP4_ATOM_TYPE('s', 't', 's', 'd')), AP4_SUCCESS);
        std::unique_ptr<AP4_SampleDescription> original(dynamic_cast<AP4_SampleEntry&>(*parsed).ToSampleDescription());
        ASSERT_NE(original, nullptr);
        std::unique_ptr<AP4_ContainerAtom> schi = OmaSchi(c.method, c.padding);
        // The original is handed over with release, so the description owns it from now on. The
        // 'schi' is passed with get and stays with the test, which is why the last check wants a
        // different pointer.
        AP4_ProtectedSampleDescription description(AP4_ATOM_TYPE_ENCV, original.release(), AP4_ATOM_TYPE_AVC1,
                                                   AP4_PROTECTION_SCHEME_TYPE_OMA,
                                                   AP4_PROTECTION_SCHEME_VERSION_OMA_20, nullptr, schi.get());
        ASSERT_EQ(description.GetDetailsResult(), AP4_SUCCESS);
        std::unique_ptr<AP4_Atom> atom(description.ToAtom());
        ASSERT_NE(atom, nullptr);

        // The clear entry renamed and grown by exactly the 103 bytes.
        Bytes expected = Cat({clear, OmaSinf("avc1", c.method, c.padding)});
        // The joined bytes still carry the header of the clear entry. The first four are
        // overwritten with the new size and the next four with 'encv': here 86 + 26 + 16 = 128 for
        // the clear entry, so 231 with the 'sinf'.
        const Bytes size = U32(static_cast<AP4_UI32>(expected.size()));
        std::copy(size.begin(), size.end(), expected.begin());
        std::copy_n("encv", 4, expected.begin() + 4);
        EXPECT_EQ(atom->GetSize(), clear.size() + 103);
        EXPECT_EQ(WriteOut(*atom), expected);
        // The description kept its own copy of 'schi'.
        EXPECT_NE(description.GetSchemeInfo(), schi.get());
    }
}

TEST(Ap4ProtectedSampleDescription, WithoutAnOriginalDescriptionItFails)
{
    AP4_ProtectedSampleDescription description(AP4_ATOM_TYPE_ENCV, nullptr, AP4_ATOM_TYPE_AVC1,
                                               AP4_PROTECTION_SCHEME_TYPE_OMA, AP4_PROTECTION_SCHEME_VERSION_OMA_20,
                                               nullptr, nullptr);
    // The object exists even without an original, so the error is kept in it and has to be asked
    // for. ToAtom and Clone then give null and do not build an entry with a hole in it.
    EXPECT_NE(description.GetDetailsResult(), AP4_SUCCESS);
    const std::unique_ptr<AP4_Atom> atom(description.ToAtom());
    EXPECT_TRUE(atom == nullptr);
    // Starts as success, so a Clone that returned null without setting the result would fail the
    // last check.
    AP4_Result result = AP4_SUCCESS;
    const std::unique_ptr<AP4_SampleDescription> copy(description.Clone(&result));
    EXPECT_TRUE(copy == nullptr);
    EXPECT_NE(result, AP4_SUCCESS);
}

// ---------------------------------------------------------------- a real file

AP4_Track* VideoTrack(AP4_File& file)
{
    // Gives null when the file has no movie, so the callers can use a single assertion for both a
    // missing movie and a missing track.
    if (file.GetMovie() == nullptr) return nullptr;
    return file.GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO);
}

TEST(Ap4ProtectedSampleDescription, AProtectedEntryInAnFfmpegFileReadsBackAndStaysH264)
{
    std::filesystem::path fixture;
    SUTURA_REQUIRE_FIXTURE(fixture, testtools::Fixture::H264Aac);
    const Bytes input = testtools::ReadFileBytes(fixture);
    // These three outlive the block below, where the source file is opened, changed and closed;
    // the second half compares against them.
    Bytes output;
    Bytes avcc;
    AP4_Cardinal sample_count = 0;
    {
        // Declared before the file, so it is destroyed after it and the stream stays valid for as
        // long as the file reads from it.
        MemoryStream source(input);
        AP4_File file(*source.stream);
        AP4_Track* track = VideoTrack(file);
        ASSERT_NE(track, nullptr);
        sample_count = track->GetSampleCount();
        auto* stsd = dynamic_cast<AP4_StsdAtom*>(track->GetTrakAtom()->FindChild("mdia/minf/stbl/stsd"));
        ASSERT_NE(stsd, nullptr);
        AP4_SampleEntry* entry = stsd->GetSampleEntry(0);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->GetType(), AP4_ATOM_TYPE_AVC1);
        auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(stsd->GetSampleDescription(0));
        ASSERT_NE(avc, nullptr);
        // Copied out now, because the entry this description came from is removed and deleted
        // further down.
        avcc.assign(avc->GetRawBytes().GetData(), avc->GetRawBytes().GetData() + avc->GetRawBytes().GetDataSize());

        std::unique_ptr<AP4_ContainerAtom> schi = OmaSchi(2, 0);
        // The new description takes over its original, and the one found here still belongs to the
        // 'stsd', so it is given a clone.
        AP4_ProtectedSampleDescription description(AP4_ATOM_TYPE_ENCV, avc->Clone(), AP4_ATOM_TYPE_AVC1,
                                                   AP4_PROTECTION_SCHEME_TYPE_OMA,
                                                   AP4_PROTECTION_SCHEME_VERSION_OMA_20, nullptr, schi.get());
        std::unique_ptr<AP4_Atom> encv(description.ToAtom());
        ASSERT_NE(encv, nullptr);

        // Swap the entry; every enclosing box follows, and the media move
        // with the 'moov' when it comes first.
        AP4_ContainerAtom* moov = file.GetMovie()->GetMoovAtom();
        // Taken before the swap, because the growth of the whole 'moov' is what the media offsets
        // have to follow.
        const AP4_UI64 moov_size = moov->GetSize();
        // Removing the entry hands it back to the caller, which is why it is deleted by hand on
        // the next line.
        ASSERT_EQ(stsd->RemoveChild(entry), AP4_SUCCESS);
        delete entry;
        // Index 0 puts the new entry where the old one was, so samples that refer to the first
        // description find it. The unique_ptr lets go after the call has succeeded; until then it
        // still frees the box if the assertion returns early.
        ASSERT_EQ(stsd->AddChild(encv.get(), 0), AP4_SUCCESS);
        encv.release();
        // Signed, because AdjustChunkOffsets moves offsets in both directions.
        const AP4_SI64 growth = static_cast<AP4_SI64>(moov->GetSize() - moov_size);
        // A lower bound and not an exact value: the 'sinf' accounts for 103 bytes, while the rest
        // of the entry is written anew from the description.
        EXPECT_GE(growth, 103);
        // Chunk offsets count from the start of the file. With 'moov' in front, the media of every
        // track slide back by the growth, audio included, so each table is adjusted. With 'moov'
        // behind the media nothing moves, and adjusting would break the offsets.
        if (file.IsMoovBeforeMdat()) {
            for (auto* item = file.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext()) {
                ASSERT_EQ(item->GetData()->GetTrakAtom()->AdjustChunkOffsets(growth), AP4_SUCCESS);
            }
        }
        AP4_MemoryByteStream* out = new AP4_MemoryByteStream();
        EXPECT_EQ(file.Write(*out), AP4_SUCCESS);
        // Copied before the stream is released, since the data pointer belongs to the stream.
        output.assign(out->GetData(), out->GetData() + out->GetDataSize());
        out->Release();
    }

    // Our reader sees a protected AVC description with the same record.
    MemoryStream written(output);
    AP4_File file(*written.stream);
    // The constructor does the parsing and cannot return a result, so it is read afterwards.
    ASSERT_EQ(file.GetParseResult(), AP4_SUCCESS);
    AP4_Track* track = VideoTrack(file);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetSampleCount(), sample_count);
    auto* description = dynamic_cast<AP4_ProtectedSampleDescription*>(track->GetSampleDescription(0));
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->GetFormat(), AP4_ATOM_TYPE_ENCV);
    EXPECT_EQ(description->GetOriginalFormat(), AP4_ATOM_TYPE_AVC1);
    EXPECT_EQ(description->GetSchemeType(), AP4_PROTECTION_SCHEME_TYPE_OMA);
    ASSERT_NE(description->GetSchemeInfo(), nullptr);
    // The search starts at the 'schi' itself, so the path begins with 'odkm' and not with
    // 'schi/odkm' as in the tests above.
    auto* ohdr = dynamic_cast<AP4_OhdrAtom*>(description->GetSchemeInfo()->FindChild("odkm/ohdr"));
    ASSERT_NE(ohdr, nullptr);
    EXPECT_EQ(ohdr->GetEncryptionMethod(), 2);
    // The inner description has to come back as real AVC with the same record, which shows the
    // codec data survived being wrapped, written and parsed again.
    auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(description->GetOriginalSampleDescription());
    ASSERT_NE(avc, nullptr);
    EXPECT_EQ(Bytes(avc->GetRawBytes().GetData(), avc->GetRawBytes().GetData() + avc->GetRawBytes().GetDataSize()),
              avcc);

    // And so does ffprobe, which takes the codec from 'frma' and 'avcC'
    // (and shows 'frma' as the codec tag).
    testtools::TempDir dir;
    const std::filesystem::path path = dir / "protected.mp4";
    testtools::WriteFileBytes(path, output);
    // With -count_packets ffprobe reads through the stream and counts what it finds. The path is
    // quoted because the command is one string.
    const testtools::CommandResult probe =
        testtools::RunCommand("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                              "stream=codec_tag_string,codec_name,nb_read_packets -of csv=p=0 " +
                              testtools::Quote(path.string()));
    ASSERT_EQ(probe.status, 0) << probe.output;
    // ffprobe prints fields in its own order and not in the order asked for, so the codec name
    // comes before the tag. The packet count must equal the sample count taken from the source
    // file.
    EXPECT_EQ(probe.output, "h264,avc1," + std::to_string(sample_count) + "\n");
}

}  // namespace
