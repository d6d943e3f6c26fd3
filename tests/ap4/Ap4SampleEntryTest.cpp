// Sample entries and their codec configuration boxes: round trips, the
// records' acceptance rules, the exact bytes the descriptions write, and
// the entries of files made by ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;

// The same box with a 64-bit size.
Bytes LargeBox(const Bytes& box)
{
    // The long header is eight bytes larger than the short one, and the recorded size counts those
    // bytes too: a 100-byte box becomes 108.
    const AP4_UI32 size = static_cast<AP4_UI32>(box.size() + 8);
    // A 32-bit size of 1 announces that the real size follows the type as 64 bits. The high half
    // is written as zero, so the size must fit in the low half.
    return Cat({U32(1), Bytes(box.begin() + 4, box.begin() + 8), U32(0), U32(size), Bytes(box.begin() + 8, box.end())});
}

// A visual entry as written from a description: data reference index 1,
// 72 dpi, one frame, depth 24.
Bytes VisualEntry(const char* type, AP4_UI16 width, AP4_UI16 height, const Bytes& children,
                  const char* compressor = "")
{
    // The name is a fixed 32-byte field: a length byte, the characters, then zero padding. That
    // leaves room for at most 31 characters, and a longer compressor would be copied past the end
    // of the field.
    Bytes name(32, 0);
    name[0] = static_cast<AP4_UI08>(std::string(compressor).size());
    std::copy(compressor, compressor + name[0], name.begin() + 1);
    // The fields before the children take 78 bytes, so with the 8-byte header an entry without
    // children is 86 bytes. The size checks of the description tests below start from that number.
    return Box(type, Cat({Zeros(6), U16(1), Zeros(16), U16(width), U16(height), U32(0x00480000), U32(0x00480000),
                          U32(0), U16(1), name, U16(24), U16(0xFFFF), children}));
}

// An audio entry: version 0 unless `extra` carries a QuickTime version's
// fields (then `version` says which).
Bytes AudioEntry(const char* type, AP4_UI16 channels, AP4_UI32 rate, const Bytes& children, AP4_UI16 version = 0,
                 const Bytes& extra = {})
{
    // The fields before extra take 28 bytes, 36 with the box header. The rate is stored as 16.16
    // fixed point, so it must be below 65536: 44100 becomes 0xAC440000. A version 1 caller adds 16
    // bytes in extra, a version 2 caller 36.
    return Box(type, Cat({Zeros(6), U16(1), U16(version), U16(0), U32(0), U16(channels), U16(16), U16(0), U16(0),
                          U32(rate << 16), extra, children}));
}

// The three bytes after the 0x67 header are profile 100, compatibility 0 and level 31. The avcC
// record below repeats them in its own header, and the field tests expect them from there.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
// High profile, with the chroma part.
const Bytes kAvccHigh = Cat({{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1}, U16(6), kSps, {0x01}, U16(4), kPps,
                             {0xFD, 0xF8, 0xF8, 0x00}});
// The fixed part is 23 bytes and ends with the array count, 3. Each array then takes 8 bytes: a
// type byte, a count of 1, a length of 3 and the three-byte unit, which makes 47 in total. The
// type bytes 0xA0, 0xA1 and 0xA2 are the completeness bit 0x80 plus unit types 32, 33 and 34.
// Tests cut this record at offsets based on these lengths.
const Bytes kHvccRecord = Cat({{0x01, 0x01}, U32(0x60000000), {0x90, 0, 0, 0, 0, 0}, {0x5D}, U16(0xF000),
                               {0xFC, 0xFD, 0xF8, 0xF8}, U16(0), {0x0F, 0x03},
                               {0xA0}, U16(1), U16(3), {0x40, 0x01, 0x0C},
                               {0xA1}, U16(1), U16(3), {0x42, 0x01, 0x01},
                               {0xA2}, U16(1), U16(3), {0x44, 0x01, 0xC1}});
// Four bytes of version and flags, then nested descriptors. Tag 3 has length 25: 3 bytes of its
// own, 19 for tag 4 and 3 for tag 6. Tag 4 has length 17: 13 bytes of fields (object type 0x40,
// stream type byte 0x15, buffer size 0x300, 128000 and 96000 bit/s) and 4 for tag 5, which holds
// the decoder information 0x12 0x10. A changed inner length must be carried into the outer ones.
const Bytes kEsdsPayload = {0x00, 0x00, 0x00, 0x00, 0x03, 0x19, 0x00, 0x00, 0x00, 0x04, 0x11, 0x40, 0x15,
                            0x00, 0x03, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0x77, 0x00, 0x05, 0x02,
                            0x12, 0x10, 0x06, 0x01, 0x02};

// fscod 0, bsid 8, bsmod 0, acmod 7, LFE, 384 kbit/s.
const Bytes kDac3Payload = {0x10, 0x3D, 0xC0};
// 448 kbit/s; substream 0: 48 kHz, bsid 16, 5.1, one dependent substream
// adding Lrs/Rrs (chan_loc bit 1); substream 1: stereo; then the extension
// that flags object audio.
const Bytes kDec3Payload = {0x0E, 0x01, 0x20, 0x0F, 0x02, 0x80, 0x20, 0x04, 0x00, 0x01, 0x10};

// Owns the atom, so pointers and references a test takes into it are good only while the Parsed
// object lives.
struct Parsed {
    AP4_Result result = AP4_FAILURE;
    std::unique_ptr<AP4_Atom> atom;
};

// Parses one box as a child of a box of type `context`.
Parsed Parse(const Bytes& bytes, AP4_Atom::Type context = AP4_ATOM_TYPE('s', 't', 's', 'd'))
{
    // The default context 'stsd' is the parent of sample entries. A configuration box parsed on
    // its own needs the type of an entry as its context instead, as the 'dec3' parse in the
    // inspection test shows.
    Parsed parsed;
    parsed.result = ParseBox(bytes, parsed.atom, context);
    return parsed;
}

// The types of an entry's children, with a '*' on those kept as unknown
// boxes: "avcC btrt pasp*".
std::string ChildKinds(const AP4_Atom& atom)
{
    std::string kinds;
    // An atom that is not a parent gives the same empty string as a parent without children, so an
    // expected "" covers both.
    const auto* parent = dynamic_cast<const AP4_AtomParent*>(&atom);
    if (parent == nullptr) return kinds;
    for (auto* item = parent->GetChildren().FirstItem(); item; item = item->GetNext()) {
        if (!kinds.empty()) kinds += ' ';
        kinds += AP4_FormatFourCC(item->GetData()->GetType());
        // The star matters because an unknown box writes back its bytes as well: a byte comparison
        // alone could not tell a parsed configuration box from one that was merely carried along.
        if (dynamic_cast<AP4_UnknownAtom*>(item->GetData())) kinds += '*';
    }
    return kinds;
}

// ---------------------------------------------------------------- round trips

TEST(Ap4SampleEntry, EntriesRoundTripByteForByte)
{
    // The entry class a case must parse to. GENERIC stands for the plain base class, which is
    // checked by exact type further down.
    enum Kind { VISUAL, AUDIO, GENERIC };
    struct Case {
        const char* name;
        Bytes entry;
        Kind kind;
        const char* children;
    };
    // Starts with a start code instead of a record version of 1, so the box must be kept as
    // unknown, not parsed and not refused.
    const Bytes annexB = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1E};
    // The expected children show which codec boxes were understood. An 'avcC' with start codes and
    // an 'hvcC' of 22 bytes, one short of the minimum, leave their entry readable and come back
    // with a star. In the version 2 row the old fields hold 3 channels and a rate of 1, while the
    // real values sit in the extra 36 bytes: the double 0x40E7700000000000 is 48000.0, with 6
    // channels of 24 bits, so 18 bytes per frame.
    const Case cases[] = {
        {"avc1 with avcC btrt pasp colr",
         VisualEntry("avc1", 160, 120,
                     Cat({Box("avcC", kAvccHigh), Box("btrt", Cat({U32(0), U32(100000), U32(90000)})),
                          Box("pasp", Cat({U32(1), U32(1)})), Box("colr", Cat({Bytes{'n', 'c', 'l', 'x'}, U16(1),
                                                                                U16(1), U16(1), {0x00}}))}),
                     "Lavc60.3.100 libx264"),
         VISUAL, "avcC btrt pasp colr"},
        {"avc3 whose avcC holds Annex-B data", VisualEntry("avc3", 64, 48, Box("avcC", annexB)), VISUAL, "avcC*"},
        {"hvc1 with hvcC", VisualEntry("hvc1", 320, 240, Box("hvcC", kHvccRecord)), VISUAL, "hvcC"},
        {"hev1 with a short hvcC", VisualEntry("hev1", 320, 240, Box("hvcC", Bytes(22, 1))), VISUAL, "hvcC*"},
        {"encv with sinf", VisualEntry("encv", 16, 16, Cat({Box("avcC", kAvccHigh), Box("sinf", Box("frma", {'a', 'v', 'c', '1'}))})),
         VISUAL, "avcC sinf"},
        {"vp09 with an unknown child", VisualEntry("vp09", 16, 16, Box("vpcC", {1, 0, 0, 0, 1, 2, 3})), VISUAL,
         "vpcC*"},
        {"colr with an icc profile", VisualEntry("mp4v", 8, 8, Box("colr", {'p', 'r', 'o', 'f', 1, 2, 3})), VISUAL,
         "colr"},
        {"mp4a with esds and btrt",
         AudioEntry("mp4a", 2, 44100, Cat({Box("esds", kEsdsPayload), Box("btrt", Cat({U32(0), U32(1), U32(2)}))})),
         AUDIO, "esds btrt"},
        {"mp4a sound description version 1",
         AudioEntry("mp4a", 2, 48000, Box("esds", kEsdsPayload), 1, Cat({U32(1024), U32(0), U32(4), U32(2)})), AUDIO,
         "esds"},
        {"lpcm sound description version 2",
         AudioEntry("lpcm", 3, 1, {}, 2,
                    Cat({U32(72), {0x40, 0xE7, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00}, U32(6), U32(0x7F000000), U32(24),
                         U32(0x0C), U32(18), U32(1)})),
         AUDIO, ""},
        {"enca with sinf", AudioEntry("enca", 1, 22050, Cat({Box("esds", kEsdsPayload), Box("sinf", {})})), AUDIO,
         "esds sinf"},
        {"ac-3 with dac3 and btrt",
         AudioEntry("ac-3", 2, 48000, Cat({Box("dac3", kDac3Payload), Box("btrt", Cat({U32(0), U32(1), U32(2)}))})),
         AUDIO, "dac3 btrt"},
        {"dac3 with bytes after its fields", AudioEntry("ac-3", 2, 48000, Box("dac3", {0x10, 0x3D, 0xC1, 7})), AUDIO,
         "dac3"},
        {"ec-3 with two substreams and the extension", AudioEntry("ec-3", 2, 48000, Box("dec3", kDec3Payload)), AUDIO,
         "dec3"},
        {"entry with a 64-bit size", LargeBox(VisualEntry("avc1", 8, 8, Box("avcC", kAvccHigh))), VISUAL, "avcC"},
        {"tx3g kept as bytes", Box("tx3g", Cat({Zeros(6), U16(1), {1, 2, 3, 4, 5, 6, 7, 8, 9}})), GENERIC, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = Parse(c.entry);
        ASSERT_EQ(parsed.result, AP4_SUCCESS);
        switch (c.kind) {
            case VISUAL:
                EXPECT_NE(dynamic_cast<AP4_VisualSampleEntry*>(parsed.atom.get()), nullptr);
                break;
            case AUDIO:
                EXPECT_NE(dynamic_cast<AP4_AudioSampleEntry*>(parsed.atom.get()), nullptr);
                break;
            case GENERIC: {
                // A cast to AP4_SampleEntry would succeed for visual and audio entries too, so the
                // dynamic type itself is compared. The reference lets typeid look at the object
                // and not at the smart pointer.
                const AP4_Atom& entry = *parsed.atom;
                EXPECT_EQ(typeid(entry), typeid(AP4_SampleEntry));
                break;
            }
        }
        EXPECT_EQ(ChildKinds(*parsed.atom), c.children);
        // The computed size must agree with the bytes, including the 64-bit size case, whose
        // header is 16 bytes and must not shrink to the short form.
        EXPECT_EQ(parsed.atom->GetSize(), c.entry.size());
        EXPECT_EQ(WriteOut(*parsed.atom), c.entry);
        // The copy has to stand on its own: it must have the same children, with unknown ones
        // still unknown, and write the same bytes as the source.
        std::unique_ptr<AP4_Atom> copy(parsed.atom->Clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(ChildKinds(*copy), c.children);
        EXPECT_EQ(WriteOut(*copy), c.entry);
    }
}

// Goes the other way round from the test above: atoms are built from values, written, and parsed
// under the parent type they belong to. The atom read back must have the same class and write the
// same bytes, so a box that falls back to an unknown atom fails here although its bytes would
// match.
TEST(Ap4SampleEntry, BuiltBoxesReadBackTheSame)
{
    // An AudioSpecificConfig: the top five bits of 0x11 give object type 2, and the next four
    // bits, 0011, are frequency index 3, which is 48 kHz.
    const AP4_UI08 asc[] = {0x11, 0x90};
    AP4_DataBuffer info(asc, 2);
    struct Case {
        const char* name;
        std::unique_ptr<AP4_Atom> atom;
        AP4_Atom::Type context;
    };
    // Filled one by one because a braced list would have to copy its elements, and a Case holding
    // a unique_ptr can only be moved.
    std::vector<Case> cases;
    cases.push_back({"btrt", std::make_unique<AP4_BtrtAtom>(1000, 2000, 3000), AP4_ATOM_TYPE_AVC1});
    cases.push_back({"pasp", std::make_unique<AP4_PaspAtom>(4, 3), AP4_ATOM_TYPE_AVC1});
    cases.push_back({"colr nclx", std::make_unique<AP4_ColrAtom>(AP4_ATOM_TYPE('n', 'c', 'l', 'x'), 9, 16, 9, true),
                     AP4_ATOM_TYPE_HVC1});
    // The 'nclc' form holds just the three 16-bit colour codes. The full-range byte exists only in
    // 'nclx', which the case before this one covers with the flag set.
    cases.push_back({"colr nclc", std::make_unique<AP4_ColrAtom>(AP4_ATOM_TYPE('n', 'c', 'l', 'c'), 1, 1, 1, false),
                     AP4_ATOM_TYPE_HVC1});
    cases.push_back({"mp4a from a description",
                     std::unique_ptr<AP4_Atom>(
                         AP4_MpegAudioSampleDescription(AP4_OTI_MPEG4_AUDIO, 48000, 16, 1, &info, 0, 0, 0).ToAtom()),
                     AP4_ATOM_TYPE('s', 't', 's', 'd')});
    cases.push_back({"generic video",
                     std::unique_ptr<AP4_Atom>(
                         AP4_GenericVideoSampleDescription(AP4_ATOM_TYPE('v', 'p', '0', '9'), 640, 360, 24, "vp9")
                             .ToAtom()),
                     AP4_ATOM_TYPE('s', 't', 's', 'd')});
    // Differs from the 'dac3' payload above in most fields; bsmod 7 fills its three bits, so a
    // wrong shift or mask would spill into a neighbouring field.
    cases.push_back({"dac3", std::make_unique<AP4_Dac3Atom>(2, 6, 7, 1, 1, 18), AP4_ATOM_TYPE_AC_3});
    {
        AP4_Dec3Atom::Substream main;
        // This substream announces dependent ones, so it carries the 9-bit chan_loc and takes four
        // bytes; 0x1FF sets all nine bits. The other one has none and takes three bytes. Mixing
        // both lengths checks that the reader finds where the next substream starts.
        main.m_Fscod = 1;
        main.m_Bsmod = 2;
        main.m_Acmod = 7;
        main.m_Lfeon = 1;
        main.m_NumDepSub = 2;
        main.m_ChanLoc = 0x1FF;
        AP4_Dec3Atom::Substream other;
        other.m_Acmod = 2;
        other.m_Asvc = 1;
        // 8191 is the largest value of the 13-bit data rate, so all its bits sit directly beside
        // the substream count.
        cases.push_back({"dec3 with dependent substreams",
                         std::make_unique<AP4_Dec3Atom>(8191, std::vector<AP4_Dec3Atom::Substream>(7, main)),
                         AP4_ATOM_TYPE_EC_3});
        // Eight is the most that can be recorded: the count is stored minus one in three bits. A
        // long substream comes first and last, with short ones between.
        cases.push_back({"dec3 of eight substreams",
                         std::make_unique<AP4_Dec3Atom>(640, std::vector<AP4_Dec3Atom::Substream>{main, other, other,
                                                                                                 other, other, other,
                                                                                                 other, main}),
                         AP4_ATOM_TYPE_EC_3});
        // These two atoms end with this block, while the entries made from them are written later
        // in the loop. An entry must therefore hold its own configuration and not point at these.
        const AP4_Dac3Atom dac3(0, 8, 0, 7, 1, 14);
        const AP4_Dec3Atom dec3(448, {main, other});
        cases.push_back({"ac-3 from a description",
                         std::unique_ptr<AP4_Atom>(AP4_Ac3SampleDescription(48000, 16, 2, dac3).ToAtom()),
                         AP4_ATOM_TYPE('s', 't', 's', 'd')});
        cases.push_back({"ec-3 from a description",
                         std::unique_ptr<AP4_Atom>(AP4_Eac3SampleDescription(44100, 16, 2, dec3).ToAtom()),
                         AP4_ATOM_TYPE('s', 't', 's', 'd')});
    }
    // A generic description has no codec box to write, so the entry has only its fixed fields. It
    // must still read back as the same entry class without a 'dac3' child.
    cases.push_back({"generic audio",
                     std::unique_ptr<AP4_Atom>(
                         AP4_GenericAudioSampleDescription(AP4_ATOM_TYPE('a', 'c', '-', '3'), 48000, 16, 6).ToAtom()),
                     AP4_ATOM_TYPE('s', 't', 's', 'd')});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.atom, nullptr);
        const Bytes written = WriteOut(*c.atom);
        EXPECT_EQ(written.size(), c.atom->GetSize());
        Parsed parsed = Parse(written, c.context);
        ASSERT_EQ(parsed.result, AP4_SUCCESS);
        const AP4_Atom& built = *c.atom;
        const AP4_Atom& read = *parsed.atom;
        // Compared exactly: a cast would also accept a class derived from the one that was built.
        EXPECT_EQ(typeid(read), typeid(built));
        EXPECT_EQ(WriteOut(*parsed.atom), written);
    }
}

// A value its bit field cannot hold, or a substream count 'dec3' cannot
// record, fails the writing instead of writing other values; a description
// refuses such a box.
TEST(Ap4SampleEntry, ConfigurationsTheirFieldsCannotHoldAreNotWritten)
{
    // Each box has one value out of range. In order: fscod 4 in two bits, lfeon 2 in one bit,
    // bit_rate_code 32 in five bits, data rate 8192 in thirteen bits, no substream, nine
    // substreams, and chan_loc 0x200 in nine bits. The order matters, because boxes 0 and 4 are
    // picked by index at the end.
    std::vector<std::unique_ptr<AP4_Atom>> boxes;
    boxes.push_back(std::make_unique<AP4_Dac3Atom>(4, 8, 0, 7, 1, 14));
    boxes.push_back(std::make_unique<AP4_Dac3Atom>(0, 8, 0, 7, 2, 14));
    boxes.push_back(std::make_unique<AP4_Dac3Atom>(0, 8, 0, 7, 1, 32));
    boxes.push_back(std::make_unique<AP4_Dec3Atom>(8192, std::vector<AP4_Dec3Atom::Substream>(1)));
    // The stored count is the number of substreams minus one, so zero would wrap to 7 and nine
    // would need a fourth bit. Both ends of the range 1 to 8 are tried.
    boxes.push_back(std::make_unique<AP4_Dec3Atom>(448, std::vector<AP4_Dec3Atom::Substream>()));
    boxes.push_back(std::make_unique<AP4_Dec3Atom>(448, std::vector<AP4_Dec3Atom::Substream>(9)));
    AP4_Dec3Atom::Substream deps;
    // chan_loc is recorded only for a substream with dependent ones, so the count must not be zero
    // for the oversized value to matter.
    deps.m_NumDepSub = 1;
    deps.m_ChanLoc = 0x200;
    boxes.push_back(std::make_unique<AP4_Dec3Atom>(448, std::vector<AP4_Dec3Atom::Substream>{deps}));
    for (size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        // Streams are reference counted and given back with Release, not deleted. A fresh one is
        // used per box, so output from one failed write cannot reach the next.
        AP4_MemoryByteStream* out = new AP4_MemoryByteStream();
        EXPECT_EQ(boxes[i]->Write(*out), AP4_ERROR_INVALID_PARAMETERS);
        out->Release();
    }
    // A constructor cannot return an error, so the description reports the refusal through
    // GetDetailsResult. Box 0 is the 'dac3' with fscod 4; box 4, used next, is the 'dec3' without
    // substreams.
    EXPECT_NE(AP4_Ac3SampleDescription(48000, 16, 2, dynamic_cast<AP4_Dac3Atom&>(*boxes[0])).GetDetailsResult(),
              AP4_SUCCESS);
    EXPECT_NE(AP4_Eac3SampleDescription(48000, 16, 2, dynamic_cast<AP4_Dec3Atom&>(*boxes[4])).GetDetailsResult(),
              AP4_SUCCESS);
}

TEST(Ap4SampleEntry, FewerBytesThanABoxAfterTheChildrenAreKept)
{
    // The same 78 bytes of fields as VisualEntry writes, one complete 'pasp', then three bytes.
    // Three bytes cannot hold an 8-byte box header, so they must be neither parsed as a child nor
    // taken for corruption.
    const Bytes inner = Cat({Zeros(6), U16(1), Zeros(16), U16(8), U16(8), U32(0x00480000), U32(0x00480000), U32(0),
                             U16(1), Zeros(32), U16(24), U16(0xFFFF), Box("pasp", Cat({U32(4), U32(3)})), {9, 9, 9}});
    const Bytes entry = Box("avc1", inner);
    Parsed parsed = Parse(entry);
    ASSERT_EQ(parsed.result, AP4_SUCCESS);
    // The size is checked apart from the bytes so that the three bytes are known to be held as
    // trailing data and not inside some child.
    EXPECT_EQ(parsed.atom->GetTrailingBytes().GetDataSize(), 3u);
    EXPECT_EQ(WriteOut(*parsed.atom), entry);
}

TEST(Ap4SampleEntry, FixedFieldsAreRead)
{
    // The name comes back as four characters: the length byte and the padding of the 32-byte field
    // are not part of it.
    Parsed video = Parse(VisualEntry("avc1", 1920, 1080, {}, "x264"));
    ASSERT_EQ(video.result, AP4_SUCCESS);
    auto& visual = dynamic_cast<AP4_VisualSampleEntry&>(*video.atom);
    EXPECT_EQ(visual.GetDataReferenceIndex(), 1);
    EXPECT_EQ(visual.GetWidth(), 1920);
    EXPECT_EQ(visual.GetHeight(), 1080);
    EXPECT_EQ(visual.GetDepth(), 24);
    EXPECT_EQ(visual.GetCompressorName(), "x264");

    // The expected values are those the getters must report, whatever version stores them. In the
    // version 2 row the old fields say 3 channels, 16 bits and rate 1, so a getter that read them
    // would be caught by the expected 8, 24 and 96000.
    const struct {
        const char* name;
        Bytes entry;
        AP4_UI16 channels;
        AP4_UI32 rate;
        AP4_UI16 sample_size;
    } audio[] = {
        {"version 0", AudioEntry("mp4a", 6, 48000, {}), 6, 48000, 16},
        {"version 1", AudioEntry("mp4a", 2, 32000, {}, 1, Zeros(16)), 2, 32000, 16},
        // Version 2: the rate is a double (96000.0), channels and bits in
        // their own fields.
        {"version 2",
         AudioEntry("lpcm", 3, 1, {}, 2,
                    Cat({U32(72), {0x40, 0xF7, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00}, U32(8), U32(0x7F000000), U32(24),
                         U32(0), U32(24), U32(1)})),
         8, 96000, 24},
    };
    for (const auto& a : audio) {
        SCOPED_TRACE(a.name);
        Parsed parsed = Parse(a.entry);
        ASSERT_EQ(parsed.result, AP4_SUCCESS);
        auto& entry = dynamic_cast<AP4_AudioSampleEntry&>(*parsed.atom);
        EXPECT_EQ(entry.GetChannelCount(), a.channels);
        EXPECT_EQ(entry.GetSampleRate(), a.rate);
        EXPECT_EQ(entry.GetSampleSize(), a.sample_size);
    }
}

// These entries fail as a whole, unlike those with an unusable 'avcC' or 'hvcC', whose box is kept
// as unknown. A damaged 'btrt', 'pasp', 'colr', 'esds', 'dac3' or 'dec3' is an error for the entry
// that holds it.
TEST(Ap4SampleEntry, CorruptEntriesAreRejected)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Sizes are just short of what is needed: 50 of 78 bytes of visual fields, 8 of the 16 bytes
    // of version 1, 8 of 12 for 'btrt', 4 of 8 for 'pasp'. The oversized child claims 40 bytes
    // where 20 remain. The 'esds' descriptor claims 64 with 3 left. The second 'dec3' keeps 8
    // bytes: 2 of header, 4 for the first substream and 2 of the 3 the second one needs.
    const Case cases[] = {
        {"visual fields cut short", Box("avc1", Zeros(50))},
        {"audio version 1 fields missing", AudioEntry("mp4a", 2, 44100, {}, 1, Zeros(8))},
        {"child larger than the entry",
         Cat({Box("avc1", Cat({Zeros(6), U16(1), Zeros(70), U32(40), Bytes{'b', 't', 'r', 't'}, Zeros(12)}))})},
        {"btrt too short", VisualEntry("avc1", 8, 8, Box("btrt", Zeros(8)))},
        {"pasp too short", VisualEntry("avc1", 8, 8, Box("pasp", Zeros(4)))},
        {"colr nclx too short", VisualEntry("avc1", 8, 8, Box("colr", {'n', 'c', 'l', 'x', 0, 1}))},
        {"esds descriptor overrunning", AudioEntry("mp4a", 2, 44100, Box("esds", {0, 0, 0, 0, 0x03, 0x40, 0, 0, 0}))},
        {"dac3 too short", AudioEntry("ac-3", 2, 48000, Box("dac3", {0x10, 0x3D}))},
        {"dec3 without its substream", AudioEntry("ec-3", 2, 48000, Box("dec3", {0x0C, 0x00, 0x20}))},
        {"dec3 cut in its second substream",
         AudioEntry("ec-3", 2, 48000, Box("dec3", Bytes(kDec3Payload.begin(), kDec3Payload.begin() + 8)))},
        {"entry header only", Box("mp4a", Zeros(4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = Parse(c.bytes);
        // The code must be the format error, not just some failure, and no partly built atom may
        // be handed out with it.
        EXPECT_EQ(parsed.result, AP4_ERROR_INVALID_FORMAT);
        EXPECT_EQ(parsed.atom, nullptr);
    }
}

// What a tool showing the boxes sees: "name=value" of every field.
std::string Inspect(AP4_Atom& atom)
{
    AP4_FieldInspector inspector;
    atom.DescribeFields(inspector);
    std::string text;
    // The space after every value is used by the searches below: looking for "level=31 " cannot
    // match a value such as 310.
    for (const auto& field : inspector.GetFields()) text += field.name + "=" + field.value + " ";
    return text;
}

TEST(Ap4SampleEntry, InspectionShowsTheFieldsThatMatter)
{
    Parsed video = Parse(VisualEntry("avc1", 160, 120, Box("avcC", kAvccHigh), "x264"));
    ASSERT_EQ(video.result, AP4_SUCCESS);
    const std::string entry = Inspect(*video.atom);
    // Searching for both fields in one string also fixes their order and that nothing stands
    // between them.
    EXPECT_NE(entry.find("width=160 height=120 "), std::string::npos) << entry;
    EXPECT_NE(entry.find("compressor_name=x264 "), std::string::npos) << entry;
    const std::string avcc = Inspect(*dynamic_cast<AP4_SampleEntry&>(*video.atom).FindChild("avcC"));
    EXPECT_NE(avcc.find("profile=100 "), std::string::npos) << avcc;
    EXPECT_NE(avcc.find("level=31 "), std::string::npos) << avcc;

    Parsed sound = Parse(AudioEntry("mp4a", 2, 44100, Box("esds", kEsdsPayload)));
    ASSERT_EQ(sound.result, AP4_SUCCESS);
    const std::string esds = Inspect(*dynamic_cast<AP4_SampleEntry&>(*sound.atom).FindChild("esds"));
    // Numbers are shown in decimal, so object type 0x40 reads 64, while the decoder information is
    // shown as hex digits without separators. The predefined value 2 comes from the tag 6
    // descriptor at the end of the payload.
    EXPECT_NE(esds.find("object_type_indication=64 "), std::string::npos) << esds;
    EXPECT_NE(esds.find("info=1210 "), std::string::npos) << esds;
    EXPECT_NE(esds.find("predefined=2 "), std::string::npos) << esds;

    AP4_Dac3Atom dac3(0, 8, 0, 7, 1, 14);
    // Compared as a whole, so a new, renamed or reordered field has to be reflected here.
    EXPECT_EQ(Inspect(dac3), "fscod=0 bsid=8 bsmod=0 acmod=7 lfeon=1 bit_rate_code=14 reserved=0 ");
    Parsed dec3 = Parse(Box("dec3", kDec3Payload), AP4_ATOM_TYPE_EC_3);
    ASSERT_EQ(dec3.result, AP4_SUCCESS);
    const std::string fields = Inspect(*dec3.atom);
    // The first 34 characters end right after "fscod=". num_ind_sub is shown as stored, one less
    // than the number of substreams, so 1 stands for two of them. chan_loc 128 is the 0x080 of the
    // first substream.
    EXPECT_EQ(fields.substr(0, 34), "data_rate=448 num_ind_sub=1 fscod=") << fields;
    EXPECT_NE(fields.find("acmod=7 lfeon=1 reserved=0 num_dep_sub=1 chan_loc=128 "), std::string::npos) << fields;
}

// ---------------------------------------------------------------- avcC / hvcC

struct Stream {
    // Holds the one reference a new stream starts with and releases it at the end of the scope,
    // also when an ASSERT leaves the test early. It is used only as a local, since a copy would
    // release the same stream a second time.
    explicit Stream(const Bytes& bytes) : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size()))) {}
    ~Stream() { stream->Release(); }
    AP4_MemoryByteStream* stream;
};

TEST(Ap4AvccAtom, CreateAcceptsOnlyConfigurationRecords)
{
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    };
    // 21 bytes: six of header, 8 for the length and SPS, one for the PPS count and 6 for the
    // length and PPS. The low five bits of 0xE1 are the SPS count, here 1.
    const Bytes baseline = Cat({{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}, U16(6), kSps, {0x01}, U16(4), kPps});
    // A record is accepted when its version is 1 and its announced parameter sets and the PPS
    // count fit the payload; what follows them does not decide. Seven bytes are therefore the
    // shortest record, with both counts zero. The refused rows each break one condition, for
    // example a length of 7 before the six-byte SPS, or 0xE3 announcing three sets where one is
    // present.
    const Case cases[] = {
        {"baseline record", baseline, true},
        {"high profile with chroma part", kAvccHigh, true},
        {"extra bytes after the record", Cat({baseline, {0xDE, 0xAD}}), true},
        // One SPS extension announced, none there: the chroma part is not
        // parsed, the bytes are kept.
        {"high profile with a broken chroma part", Cat({Bytes(kAvccHigh.begin(), kAvccHigh.end() - 1), {0x01}}), true},
        {"no parameter sets", {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00}, true},
        {"annex-b with a 4-byte start code", {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1E, 0x68, 0xCE}, false},
        {"annex-b with a 3-byte start code", {0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1E, 0x68}, false},
        {"configuration version 2", {0x02, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00}, false},
        {"five bytes", {0x01, 0x42, 0xC0, 0x1E, 0xFF}, false},
        {"sps length past the end", Cat({{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}, U16(7), kSps}), false},
        {"sps count past the end", {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE3, 0x00, 0x01, 0x67}, false},
        {"no byte left for the pps count", Cat({{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}, U16(6), kSps}), false},
        {"pps length past the end", Cat({{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}, U16(6), kSps, {0x01}, U16(5), kPps}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream in(c.payload);
        // Create takes the size of the whole box, header included, while the stream stands at the
        // payload. That is why 8 is added to the payload size.
        std::unique_ptr<AP4_AvccAtom> avcc(AP4_AvccAtom::Create(static_cast<AP4_Size>(8 + c.payload.size()), *in.stream));
        EXPECT_EQ(avcc != nullptr, c.accepted);
        if (avcc == nullptr) continue;
        // The raw bytes include what lies beyond the parsed sets, such as the two extra bytes 0xDE
        // 0xAD, so nothing is lost when the box is written again.
        EXPECT_EQ(ToBytes(avcc->GetRawBytes()), c.payload);
        EXPECT_EQ(WriteOut(*avcc), Box("avcC", c.payload));
    }

    // A size larger than the stream holds is refused without reading.
    Stream short_stream(baseline);
    // 9 instead of 8 claims one byte more than the stream holds, the smallest possible excess.
    EXPECT_EQ(AP4_AvccAtom::Create(static_cast<AP4_Size>(9 + baseline.size()), *short_stream.stream), nullptr);
    EXPECT_EQ(AP4_AvccAtom::Create(0xFFFFFFFF, *short_stream.stream), nullptr);
    // A size below the 8-byte header has no payload length: an unsigned subtraction of the header
    // would wrap to a huge number, so it has to be refused first.
    EXPECT_EQ(AP4_AvccAtom::Create(4, *short_stream.stream), nullptr);
}

TEST(Ap4AvccAtom, FieldsAreParsed)
{
    Stream in(kAvccHigh);
    std::unique_ptr<AP4_AvccAtom> avcc(AP4_AvccAtom::Create(static_cast<AP4_Size>(8 + kAvccHigh.size()), *in.stream));
    ASSERT_NE(avcc, nullptr);
    EXPECT_EQ(avcc->GetProfile(), 100);
    EXPECT_EQ(avcc->GetProfileCompatibility(), 0);
    EXPECT_EQ(avcc->GetLevel(), 31);
    // The record stores the length size minus one in the low two bits of 0xFF, so 3 reads as 4
    // bytes.
    EXPECT_EQ(avcc->GetNaluLengthSize(), 4);
    ASSERT_EQ(avcc->GetSequenceParameters().ItemCount(), 1u);
    EXPECT_EQ(ToBytes(avcc->GetSequenceParameters()[0]), kSps);
    ASSERT_EQ(avcc->GetPictureParameters().ItemCount(), 1u);
    EXPECT_EQ(ToBytes(avcc->GetPictureParameters()[0]), kPps);
    EXPECT_TRUE(avcc->HasChromaInfo());
    // The low two bits of 0xFD, the first byte of the chroma part, are 1, which is 4:2:0.
    EXPECT_EQ(avcc->GetChromaFormat(), 1);
}

TEST(Ap4AvccAtom, BuiltFromFields)
{
    AP4_Array<AP4_DataBuffer> sps;
    AP4_Array<AP4_DataBuffer> pps;
    sps.Append(AP4_DataBuffer(kSps.data(), static_cast<AP4_Size>(kSps.size())));
    pps.Append(AP4_DataBuffer(kPps.data(), static_cast<AP4_Size>(kPps.size())));

    // The arguments give the level before the compatibility byte, while the record has them the
    // other way round. The two zeros before the arrays are bit depths as an excess over 8 and come
    // out as 0xF8 0xF8; the hvcC constructor further down is given 8 for its depths instead.
    AP4_AvccAtom high(100, 31, 0, 4, 1, 0, 0, sps, pps);
    EXPECT_EQ(high.GetBuildResult(), AP4_SUCCESS);
    EXPECT_EQ(WriteOut(high), Box("avcC", kAvccHigh));

    // Not a high profile: no chroma part.
    AP4_AvccAtom main(77, 30, 0x40, 2, 1, 0, 0, sps, pps);
    // A length size of 2 is stored as 1 below six set bits, which gives 0xFD. The record ends with
    // the PPS although a chroma format was passed in.
    EXPECT_EQ(WriteOut(main), Box("avcC", Cat({{0x01, 0x4D, 0x40, 0x1E, 0xFD, 0xE1}, U16(6), kSps, {0x01}, U16(4), kPps})));

    AP4_AvccAtom none;
    // The default record is 8 bytes of header and 7 of payload: version 1, zero profile and level,
    // 4-byte lengths and both counts zero.
    EXPECT_EQ(WriteOut(none), (Bytes{0x00, 0x00, 0x00, 0x0F, 'a', 'v', 'c', 'C', 0x01, 0x00, 0x00, 0x00, 0xFF, 0xE0, 0x00}));

    // A parameter set too long for its 16-bit length is refused.
    AP4_Array<AP4_DataBuffer> huge;
    huge.Append(AP4_DataBuffer(70000));
    // The size in use must be 70000 for the check to apply; the largest length 16 bits can record
    // is 65535.
    huge[0].SetDataSize(70000);
    AP4_AvccAtom refused(66, 30, 0, 4, 1, 0, 0, huge, pps);
    EXPECT_EQ(refused.GetBuildResult(), AP4_ERROR_INVALID_PARAMETERS);
    // After a refusal the atom is the empty 15-byte record, not one with some of the sets. The
    // caller learns of it only from GetBuildResult.
    EXPECT_EQ(refused.GetSize(), 15u);
}

// Looser than 'avcC': 23 bytes are enough whatever they hold, and the payload is written back
// unchanged. The arrays are read as far as they are complete, so a damaged list shortens the
// result and does not refuse the box.
TEST(Ap4HvccAtom, CreateKeepsAnyPayloadOfTheMinimumLength)
{
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
        size_t arrays;
    };
    // The cut record keeps the fixed 23 bytes, one full array of 8 and 4 bytes of the second, so
    // one array is reported. The count 0xFF with nothing after it gives none. The Annex-B bytes
    // have no version check to fail and are kept, also with no arrays.
    const Case cases[] = {
        {"record with three arrays", kHvccRecord, true, 3},
        {"record cut inside its second array", Bytes(kHvccRecord.begin(), kHvccRecord.begin() + 23 + 8 + 4), true, 1},
        {"array count larger than the payload", Cat({Bytes(kHvccRecord.begin(), kHvccRecord.begin() + 22), {0xFF}}),
         true, 0},
        {"annex-b data", Cat({{0x00, 0x00, 0x00, 0x01, 0x40, 0x01}, Bytes(20, 0x0C)}), true, 0},
        {"exactly 23 bytes", Bytes(kHvccRecord.begin(), kHvccRecord.begin() + 23), true, 0},
        {"22 bytes", Bytes(kHvccRecord.begin(), kHvccRecord.begin() + 22), false, 0},
        {"empty", {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream in(c.payload);
        std::unique_ptr<AP4_HvccAtom> hvcc(AP4_HvccAtom::Create(static_cast<AP4_Size>(8 + c.payload.size()), *in.stream));
        EXPECT_EQ(hvcc != nullptr, c.accepted);
        if (hvcc == nullptr) continue;
        EXPECT_EQ(hvcc->GetSequences().size(), c.arrays);
        EXPECT_EQ(WriteOut(*hvcc), Box("hvcC", c.payload));
    }
    Stream short_stream(kHvccRecord);
    EXPECT_EQ(AP4_HvccAtom::Create(static_cast<AP4_Size>(9 + kHvccRecord.size()), *short_stream.stream), nullptr);
}

TEST(Ap4HvccAtom, FieldsParsedAndBuilt)
{
    Stream in(kHvccRecord);
    std::unique_ptr<AP4_HvccAtom> parsed(AP4_HvccAtom::Create(static_cast<AP4_Size>(8 + kHvccRecord.size()), *in.stream));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->GetGeneralProfile(), 1);
    EXPECT_EQ(parsed->GetGeneralProfileCompatibilityFlags(), 0x60000000u);
    // The 48-bit field is the byte 0x90 followed by five zero bytes, read big-endian.
    EXPECT_EQ(parsed->GetGeneralConstraintIndicatorFlags(), 0x900000000000ull);
    EXPECT_EQ(parsed->GetGeneralLevel(), 93);
    EXPECT_EQ(parsed->GetChromaFormat(), 1);
    EXPECT_EQ(parsed->GetLumaBitDepth(), 8);
    // This value, the nesting flag and the length size share the byte 0x0F. After two zero bits
    // come 001 for one layer, 1 for nested, and 11 for a length size of 3 + 1.
    EXPECT_EQ(parsed->GetNumTemporalLayers(), 1);
    EXPECT_EQ(parsed->GetTemporalIdNested(), 1);
    EXPECT_EQ(parsed->GetNaluLengthSize(), 4);
    ASSERT_EQ(parsed->GetNalus(AP4_HvccAtom::NALU_TYPE_SPS).ItemCount(), 1u);
    EXPECT_EQ(ToBytes(parsed->GetNalus(AP4_HvccAtom::NALU_TYPE_SPS)[0]), (Bytes{0x42, 0x01, 0x01}));

    AP4_Array<AP4_DataBuffer> vps, sps, pps;
    const AP4_UI08 v[] = {0x40, 0x01, 0x0C}, s[] = {0x42, 0x01, 0x01}, p[] = {0x44, 0x01, 0xC1};
    vps.Append(AP4_DataBuffer(v, 3));
    sps.Append(AP4_DataBuffer(s, 3));
    pps.Append(AP4_DataBuffer(p, 3));
    // The same values as the record above. The 1 after each parameter set array is its
    // completeness flag, which sets the top bit of the type byte: 0x80 with type 32 gives 0xA0.
    AP4_HvccAtom built(0, 0, 1, 0x60000000, 0x900000000000ull, 93, 0, 0, 1, 8, 8, 0, 0, 1, 1, 4, vps, 1, sps, 1, pps, 1);
    EXPECT_EQ(built.GetBuildResult(), AP4_SUCCESS);
    EXPECT_EQ(WriteOut(built), Box("hvcC", kHvccRecord));

    AP4_HvccAtom none;
    EXPECT_EQ(WriteOut(none), Box("hvcC", Cat({{0x01, 0x00}, U32(0), Zeros(6), {0x00}, U16(0xF000),
                                                {0xFC, 0xFC, 0xF8, 0xF8}, U16(0), {0x03, 0x00}})));
    // The fixed 23 bytes and the header. The reserved bits are set even in an empty record, which
    // is where 0xF000, 0xFC and 0xF8 come from.
    EXPECT_EQ(none.GetSize(), 31u);
}

// ---------------------------------------------------------------- descriptions

TEST(Ap4SampleDescription, AvcToAtomWritesTheEntryAndItsRecord)
{
    AP4_Array<AP4_DataBuffer> sps, pps;
    const AP4_UI08 s[] = {0x67, 0x42, 0xC0, 0x1E}, p[] = {0x68, 0xCE, 0x3C, 0x80};
    sps.Append(AP4_DataBuffer(s, 4));
    pps.Append(AP4_DataBuffer(p, 4));
    AP4_AvcSampleDescription description(AP4_ATOM_TYPE_AVC1, 160, 120, 24, "", 66, 30, 0xC0, 4, sps, pps);
    EXPECT_EQ(description.GetType(), AP4_SampleDescription::TYPE_AVC);
    EXPECT_EQ(description.GetProfile(), 66);
    EXPECT_EQ(description.GetLevel(), 30);
    EXPECT_EQ(description.GetNaluLengthSize(), 4);
    std::unique_ptr<AP4_Atom> atom(description.ToAtom());
    ASSERT_NE(atom, nullptr);
    // 0x1B is 27: the header, six bytes of record start, 6 for the SPS with its length, one for
    // the PPS count and 6 for the PPS. The bytes are spelled out so that the expectation does not
    // rest on the box helpers.
    const Bytes avcc = {0x00, 0x00, 0x00, 0x1B, 'a', 'v', 'c', 'C', 0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x04,
                        0x67, 0x42, 0xC0, 0x1E, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
    // 0x71 is 113, the 86 bytes of the entry without children plus the 27 of the record. 0x00A0
    // and 0x0078 are the 160 by 120 size.
    const Bytes expected = Cat({{0x00, 0x00, 0x00, 0x71, 'a', 'v', 'c', '1'}, Zeros(6), {0x00, 0x01}, Zeros(16),
                                {0x00, 0xA0, 0x00, 0x78, 0x00, 0x48, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00},
                                Zeros(4), {0x00, 0x01}, Zeros(32), {0x00, 0x18, 0xFF, 0xFF}, avcc});
    EXPECT_EQ(WriteOut(*atom), expected);

    // No record given: the default 15-byte one.
    AP4_AvcSampleDescription bare(AP4_ATOM_TYPE_AVC3, 16, 16, 24, "", nullptr);
    std::unique_ptr<AP4_Atom> bare_atom(bare.ToAtom());
    ASSERT_NE(bare_atom, nullptr);
    EXPECT_EQ(bare_atom->GetSize(), 86u + 15);
}

TEST(Ap4SampleDescription, HevcToAtomWritesTheEntryAndItsRecord)
{
    Stream in(kHvccRecord);
    std::unique_ptr<AP4_HvccAtom> hvcc(AP4_HvccAtom::Create(static_cast<AP4_Size>(8 + kHvccRecord.size()), *in.stream));
    ASSERT_NE(hvcc, nullptr);
    // The description receives a plain pointer while the unique_ptr keeps the atom, so it must not
    // delete what it was given.
    AP4_HevcSampleDescription description(AP4_ATOM_TYPE_HVC1, 320, 240, 24, "", hvcc.get());
    EXPECT_EQ(description.GetType(), AP4_SampleDescription::TYPE_HEVC);
    EXPECT_EQ(description.GetGeneralProfile(), 1);
    std::unique_ptr<AP4_Atom> atom(description.ToAtom());
    ASSERT_NE(atom, nullptr);
    const Bytes entry = WriteOut(*atom);
    EXPECT_EQ(entry.size(), 86u + 8 + 47);
    EXPECT_EQ(entry, VisualEntry("hvc1", 320, 240, Box("hvcC", kHvccRecord)));

    AP4_HevcSampleDescription bare(AP4_ATOM_TYPE_HEV1, 16, 16, 24, "", nullptr);
    std::unique_ptr<AP4_Atom> bare_atom(bare.ToAtom());
    ASSERT_NE(bare_atom, nullptr);
    // Without a record the entry gets the default 'hvcC' of 31 bytes, so even a bare description
    // writes an entry with its codec box.
    EXPECT_EQ(bare_atom->GetSize(), 86u + 31);
}

TEST(Ap4SampleDescription, MpegAudioToAtomWritesTheAacExample)
{
    const AP4_UI08 asc[] = {0x12, 0x10};
    AP4_DataBuffer info(asc, 2);
    AP4_MpegAudioSampleDescription description(AP4_OTI_MPEG4_AUDIO, 44100, 16, 2, &info, 0x300, 128000, 96000);
    EXPECT_EQ(description.GetType(), AP4_SampleDescription::TYPE_MPEG);
    EXPECT_EQ(description.GetFormat(), AP4_ATOM_TYPE_MP4A);
    // The top five bits of 0x12 are 00010, which is object type 2.
    EXPECT_EQ(description.GetMpeg4AudioObjectType(), 2);
    std::unique_ptr<AP4_Atom> atom(description.ToAtom());
    ASSERT_NE(atom, nullptr);
    // 0x4B is 75: 36 bytes of entry and 39 of 'esds', whose payload is 31. The rate 44100 is
    // 0xAC44 in the upper half, followed by a zero fraction.
    const Bytes expected = Cat({{0x00, 0x00, 0x00, 0x4B, 'm', 'p', '4', 'a'}, Zeros(6), {0x00, 0x01}, Zeros(8),
                                {0x00, 0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xAC, 0x44, 0x00, 0x00},
                                {0x00, 0x00, 0x00, 0x27, 'e', 's', 'd', 's'}, kEsdsPayload});
    EXPECT_EQ(WriteOut(*atom), expected);

    // Without decoder information there is no tag-5 descriptor.
    AP4_MpegAudioSampleDescription plain(AP4_OTI_MPEG1_AUDIO, 44100, 16, 2, nullptr, 0, 0, 0);
    std::unique_ptr<AP4_Atom> plain_atom(plain.ToAtom());
    ASSERT_NE(plain_atom, nullptr);
    // The four bytes gone are the tag, its length and the two bytes of information. The lengths of
    // the enclosing descriptors have to shrink with them.
    EXPECT_EQ(plain_atom->GetSize(), 75u - 4);
    EXPECT_EQ(plain.GetMpeg4AudioObjectType(), 0);
}

TEST(Ap4SampleDescription, Mpeg4AudioObjectTypeComesFromTheAudioSpecificConfig)
{
    // The type is in the first five bits, and the value 31 means that six more bits follow, to be
    // added to 32. For 0xF8 0xE0 those six bits are 000111, so 32 + 7 = 39; with 0xF8 alone only
    // three of them exist and the answer is 0. The last case has a readable configuration but
    // another object type indication, which also gives 0.
    const struct {
        Bytes info;
        AP4_UI08 oti;
        AP4_UI08 type;
    } cases[] = {
        {{0x12, 0x10}, AP4_OTI_MPEG4_AUDIO, 2},     // AAC LC
        {{0x2B, 0x8A}, AP4_OTI_MPEG4_AUDIO, 5},     // SBR
        {{0xF8, 0xE0}, AP4_OTI_MPEG4_AUDIO, 39},    // escape: 32 + 7
        {{0xF8}, AP4_OTI_MPEG4_AUDIO, 0},           // escape cut short
        {{}, AP4_OTI_MPEG4_AUDIO, 0},
        {{0x12, 0x10}, AP4_OTI_MPEG2_AAC_AUDIO_LC, 0},
    };
    for (const auto& c : cases) {
        AP4_DataBuffer info(c.info.data(), static_cast<AP4_Size>(c.info.size()));
        AP4_MpegAudioSampleDescription description(c.oti, 48000, 16, 2, &info, 0, 0, 0);
        EXPECT_EQ(description.GetMpeg4AudioObjectType(), c.type) << testing::PrintToString(c.info);
    }
}

TEST(Ap4SampleDescription, EntriesBecomeTheirKindOfDescription)
{
    // What an entry must turn into: the description's type, its class, and the children written
    // when it is turned back into an atom.
    struct Case {
        const char* name;
        Bytes entry;
        AP4_SampleDescription::Type type;
        bool video;
        bool audio;
        bool same_entry;  // ToAtom gives back the entry (its fields are the canonical ones)
        const char* children;
    };
    const Bytes btrt = Box("btrt", Cat({U32(0), U32(100000), U32(90000)}));
    const Bytes pasp = Box("pasp", Cat({U32(1), U32(1)}));
    // Without a codec box that can be read the type is unknown, yet the description is still a
    // video or audio one by its entry, and an unusable box goes along as a child. Writing puts the
    // codec box first, so an entry that had 'pasp' before 'avcC' comes back reordered. 'encv'
    // stays unknown even with a good 'avcC', and losing its 'sinf' makes the written entry differ.
    // 'tx3g' is neither video nor audio.
    const Case cases[] = {
        {"avc1", VisualEntry("avc1", 160, 120, Cat({Box("avcC", kAvccHigh), btrt, pasp}), "x264"),
         AP4_SampleDescription::TYPE_AVC, true, false, true, "avcC btrt pasp"},
        {"avc1 with the codec box last", VisualEntry("avc1", 160, 120, Cat({pasp, Box("avcC", kAvccHigh)})),
         AP4_SampleDescription::TYPE_AVC, true, false, false, "avcC pasp"},
        {"avc1 with a rejected avcC", VisualEntry("avc1", 16, 16, Box("avcC", {0, 0, 0, 1, 0x67})),
         AP4_SampleDescription::TYPE_UNKNOWN, true, false, true, "avcC*"},
        {"hvc1", VisualEntry("hvc1", 320, 240, Cat({Box("hvcC", kHvccRecord), btrt})),
         AP4_SampleDescription::TYPE_HEVC, true, false, true, "hvcC btrt"},
        {"encv drops its sinf", VisualEntry("encv", 16, 16, Cat({Box("avcC", kAvccHigh), Box("sinf", {})})),
         AP4_SampleDescription::TYPE_UNKNOWN, true, false, false, "avcC"},
        {"mp4a", AudioEntry("mp4a", 2, 44100, Cat({Box("esds", kEsdsPayload), btrt})),
         AP4_SampleDescription::TYPE_MPEG, false, true, true, "esds btrt"},
        {"mp4a without esds", AudioEntry("mp4a", 2, 44100, {}), AP4_SampleDescription::TYPE_UNKNOWN, false, true,
         true, ""},
        {"ac-3", AudioEntry("ac-3", 2, 48000, Cat({Box("dac3", kDac3Payload), btrt})), AP4_SampleDescription::TYPE_AC3,
         false, true, true, "dac3 btrt"},
        {"ec-3", AudioEntry("ec-3", 2, 48000, Box("dec3", kDec3Payload)), AP4_SampleDescription::TYPE_EAC3, false, true,
         true, "dec3"},
        {"ac-3 without dac3", AudioEntry("ac-3", 2, 48000, btrt), AP4_SampleDescription::TYPE_UNKNOWN, false, true,
         true, "btrt"},
        {"tx3g", Box("tx3g", Cat({Zeros(6), U16(1), {1, 2, 3}})), AP4_SampleDescription::TYPE_UNKNOWN, false, false,
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = Parse(c.entry);
        ASSERT_EQ(parsed.result, AP4_SUCCESS);
        auto* entry = dynamic_cast<AP4_SampleEntry*>(parsed.atom.get());
        ASSERT_NE(entry, nullptr);
        // ToSampleDescription and ToAtom hand over new objects the caller must delete, hence the
        // unique_ptr around both.
        std::unique_ptr<AP4_SampleDescription> description(entry->ToSampleDescription());
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(description->GetType(), c.type);
        // The format is the entry's four-character type and must survive also where the
        // description's type is unknown.
        EXPECT_EQ(description->GetFormat(), entry->GetType());
        EXPECT_EQ(dynamic_cast<AP4_VideoSampleDescription*>(description.get()) != nullptr, c.video);
        EXPECT_EQ(dynamic_cast<AP4_AudioSampleDescription*>(description.get()) != nullptr, c.audio);
        std::unique_ptr<AP4_Atom> atom(description->ToAtom());
        ASSERT_NE(atom, nullptr);
        EXPECT_EQ(ChildKinds(*atom), c.children);
        const Bytes written = WriteOut(*atom);
        if (c.same_entry) {
            EXPECT_EQ(written, c.entry);
        }
        // A copy of the description writes the same entry.
        AP4_Result result = AP4_FAILURE;
        std::unique_ptr<AP4_SampleDescription> copy(description->Clone(&result));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(result, AP4_SUCCESS);
        std::unique_ptr<AP4_Atom> copy_atom(copy->ToAtom());
        ASSERT_NE(copy_atom, nullptr);
        // Compared with what the first description wrote, not with the source entry, so this holds
        // for the reordered and shortened cases too.
        EXPECT_EQ(WriteOut(*copy_atom), written);
    }
}

TEST(Ap4SampleDescription, ParsedDescriptionsCarryTheCodecParameters)
{
    Parsed video = Parse(VisualEntry("avc1", 160, 120, Box("avcC", kAvccHigh), "x264"));
    ASSERT_EQ(video.result, AP4_SUCCESS);
    std::unique_ptr<AP4_SampleDescription> description(dynamic_cast<AP4_SampleEntry&>(*video.atom).ToSampleDescription());
    auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(description.get());
    ASSERT_NE(avc, nullptr);
    EXPECT_EQ(avc->GetWidth(), 160);
    EXPECT_EQ(avc->GetHeight(), 120);
    EXPECT_STREQ(avc->GetCompressorName(), "x264");
    EXPECT_EQ(avc->GetProfile(), 100);
    EXPECT_EQ(ToBytes(avc->GetRawBytes()), kAvccHigh);
    ASSERT_EQ(avc->GetSequenceParameters().ItemCount(), 1u);
    EXPECT_EQ(ToBytes(avc->GetSequenceParameters()[0]), kSps);

    Parsed sound = Parse(AudioEntry("mp4a", 2, 44100, Box("esds", kEsdsPayload)));
    ASSERT_EQ(sound.result, AP4_SUCCESS);
    // This deletes the video description, so avc and what was reached through it must not be used
    // from here on. The same holds for mpeg and dac3 at the later resets.
    description.reset(dynamic_cast<AP4_SampleEntry&>(*sound.atom).ToSampleDescription());
    auto* mpeg = dynamic_cast<AP4_MpegAudioSampleDescription*>(description.get());
    ASSERT_NE(mpeg, nullptr);
    EXPECT_EQ(mpeg->GetObjectTypeIndication(), AP4_OTI_MPEG4_AUDIO);
    // The stream type is the upper six bits of 0x15, which gives 5, audio. The values after it
    // come from the same tag 4 descriptor.
    EXPECT_EQ(mpeg->GetStreamType(), AP4_STREAM_TYPE_AUDIO);
    EXPECT_EQ(mpeg->GetSampleRate(), 44100u);
    EXPECT_EQ(mpeg->GetChannelCount(), 2);
    EXPECT_EQ(mpeg->GetBufferSize(), 0x300u);
    EXPECT_EQ(mpeg->GetMaxBitrate(), 128000u);
    EXPECT_EQ(mpeg->GetAvgBitrate(), 96000u);
    EXPECT_EQ(ToBytes(mpeg->GetDecoderInfo()), (Bytes{0x12, 0x10}));

    Parsed ac3 = Parse(AudioEntry("ac-3", 2, 48000, Box("dac3", kDac3Payload)));
    ASSERT_EQ(ac3.result, AP4_SUCCESS);
    description.reset(dynamic_cast<AP4_SampleEntry&>(*ac3.atom).ToSampleDescription());
    auto* dolby = dynamic_cast<AP4_Ac3SampleDescription*>(description.get());
    ASSERT_NE(dolby, nullptr);
    EXPECT_EQ(dolby->GetSampleRate(), 48000u);
    const AP4_Dac3Atom& dac3 = dolby->GetDac3Atom();
    // The 24 bits of 0x10 0x3D 0xC0 split as 00, 01000, 000, 111, 1, 01110 and five reserved
    // zeros, which gives the six values checked here.
    EXPECT_EQ(dac3.GetFscod(), 0);
    EXPECT_EQ(dac3.GetBsid(), 8);
    EXPECT_EQ(dac3.GetBsmod(), 0);
    EXPECT_EQ(dac3.GetAcmod(), 7);
    EXPECT_EQ(dac3.GetLfeon(), 1);
    EXPECT_EQ(dac3.GetBitRateCode(), 14);

    Parsed eac3 = Parse(AudioEntry("ec-3", 2, 48000, Box("dec3", kDec3Payload)));
    ASSERT_EQ(eac3.result, AP4_SUCCESS);
    description.reset(dynamic_cast<AP4_SampleEntry&>(*eac3.atom).ToSampleDescription());
    auto* enhanced = dynamic_cast<AP4_Eac3SampleDescription*>(description.get());
    ASSERT_NE(enhanced, nullptr);
    const AP4_Dec3Atom& dec3 = enhanced->GetDec3Atom();
    // The first two bytes, 0x0E01, hold 448 in the upper 13 bits and 1 in the lower three, meaning
    // two substreams.
    EXPECT_EQ(dec3.GetDataRate(), 448);
    ASSERT_EQ(dec3.GetSubstreams().size(), 2u);
    const AP4_Dec3Atom::Substream& main = dec3.GetSubstreams()[0];
    EXPECT_EQ(main.m_Bsid, 16);
    EXPECT_EQ(main.m_Acmod, 7);
    EXPECT_EQ(main.m_Lfeon, 1);
    EXPECT_EQ(main.m_NumDepSub, 1);
    // chan_loc has nine bits and counts from the top: bit 0 is 0x100, so bit 1 is 0x080.
    EXPECT_EQ(main.m_ChanLoc, 0x080);
    EXPECT_EQ(dec3.GetSubstreams()[1].m_Acmod, 2);
    EXPECT_EQ(dec3.GetSubstreams()[1].m_NumDepSub, 0);
    // The first substream takes 4 bytes and the second 3, so with the 2-byte header nine of the
    // eleven are used. The last two must be kept as trailing bytes.
    EXPECT_EQ(ToBytes(dec3.GetTrailingBytes()), (Bytes{0x01, 0x10}));
}

// ---------------------------------------------------------------- files made by ffmpeg

Bytes ReadFile(const std::filesystem::path& path)
{
    // Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that
    // cannot be opened yields an empty result, not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payloads of every 'stsd' in the file, in file order (walks the
// containers down to it by hand, so only the entries are on trial here).
void FindStsd(const Bytes& file, size_t begin, size_t end, std::vector<std::pair<size_t, size_t>>& found)
{
    // Walks the boxes between begin and end and records payload ranges as offsets into the file,
    // end exclusive. Recursing with the child's own range keeps offsets valid for the whole file.
    size_t at = begin;
    while (at + 8 <= end) {
        const AP4_UI32 size = AP4_BytesToUInt32BE(&file[at]);
        const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        // A size below 8 would stall or misplace the walk, so it ends this level. That includes
        // the special sizes 0 and 1, so a box with a 64-bit size hides those after it. A box that
        // runs past its parent ends the level as well.
        if (size < 8 || at + size > end) return;
        if (type == "stsd") found.emplace_back(at + 8, at + size);
        // These containers have no fields of their own, so their children start right after the
        // 8-byte header.
        if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
            FindStsd(file, at + 8, at + size, found);
        }
        at += size;
    }
}

// ffprobe's extradata of each stream, in stream order.
std::vector<Bytes> ProbeExtradata(const std::filesystem::path& path)
{
    // The dump is written beside the media file, so that directory must be writable. The quotes in
    // the command below allow spaces in the path.
    const std::filesystem::path output = path.string() + ".entry-probe.json";
    const std::string command = "ffprobe -v error -show_streams -show_data -of json \"" + path.string() + "\" > \"" +
                                output.string() + "\"";
    // If ffprobe is missing or fails, the result is empty, and the track count comparison in the
    // test then reports it.
    if (std::system(command.c_str()) != 0) return {};
    nlohmann::json probe;
    {
        std::ifstream in(output);
        // The last argument turns off exceptions: malformed output gives a discarded value, which
        // is checked after the file has been removed.
        probe = nlohmann::json::parse(in, nullptr, false);
    }
    // The inner block has closed the file by now, which some platforms require before it can be
    // removed. Passing an error code keeps a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    std::vector<Bytes> extradata;
    if (probe.is_discarded()) return extradata;
    for (const auto& stream : probe.at("streams")) {
        // Lines of "oooooooo: hhhh hhhh ... (40 columns)  text".
        Bytes bytes;
        // A stream without extradata still adds an empty entry at the end of the loop, so
        // positions keep matching the streams.
        std::istringstream dump(stream.value("extradata", ""));
        std::string line;
        while (std::getline(dump, line)) {
            // Skips lines that are not dump lines, such as an empty one, by looking for ": " after
            // the eight offset digits.
            if (line.size() < 10 || line.compare(8, 2, ": ") != 0) continue;
            // Eight groups of four digits, each followed by a space, fill the 40 columns and hold
            // 16 bytes. Stopping there keeps the text column, which may contain characters that
            // look like hex digits, out of the result.
            const std::string hex = line.substr(10, 40);
            // The step depends on the character, one for a space and two for a pair of digits:
            // "0164 001f" gives 01 64 00 1f. The padding of a short last line is skipped as
            // spaces.
            for (size_t i = 0; i + 1 < hex.size();) {
                if (hex[i] == ' ') {
                    ++i;
                    continue;
                }
                bytes.push_back(static_cast<AP4_UI08>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                i += 2;
            }
        }
        extradata.push_back(bytes);
    }
    return extradata;
}

// The payload of the codec box a description carries.
Bytes CodecPayload(const AP4_SampleDescription& description)
{
    // Chosen to match what ffprobe calls extradata. For H.264 and HEVC that is the whole
    // configuration record, but for AAC only the decoder information inside the 'esds', without
    // the descriptors around it. Other descriptions give an empty result.
    if (auto* avc = dynamic_cast<const AP4_AvcSampleDescription*>(&description)) return ToBytes(avc->GetRawBytes());
    if (auto* hevc = dynamic_cast<const AP4_HevcSampleDescription*>(&description)) return ToBytes(hevc->GetRawBytes());
    if (auto* mpeg = dynamic_cast<const AP4_MpegAudioSampleDescription*>(&description)) {
        return ToBytes(mpeg->GetDecoderInfo());
    }
    return {};
}

class Ap4SampleEntryFile : public testing::TestWithParam<testtools::Fixture> {};

TEST_P(Ap4SampleEntryFile, EntriesMatchFfprobeAndRoundTrip)
{
    std::filesystem::path path;
    // Supplies the path of the fixture that the parameter names; the lines below rely on it being
    // set.
    SUTURA_REQUIRE_FIXTURE(path, GetParam());
    const Bytes file = ReadFile(path);
    std::vector<std::pair<size_t, size_t>> stsds;
    FindStsd(file, 0, file.size(), stsds);
    const std::vector<Bytes> extradata = ProbeExtradata(path);
    // The two lists are paired by position, track boxes in file order with streams in ffprobe's
    // order, so their counts must agree before indexing.
    ASSERT_EQ(stsds.size(), extradata.size());
    for (size_t track = 0; track < stsds.size(); ++track) {
        SCOPED_TRACE("track " + std::to_string(track));
        // Full box header and entry count, then exactly one entry.
        const size_t entry_start = stsds[track].first + 8;
        // The payload starts with four bytes of version and flags, then this count. With exactly
        // one entry, the entry reaches to the end of the 'stsd', which is how its bytes are cut
        // out below.
        ASSERT_EQ(AP4_BytesToUInt32BE(&file[stsds[track].first + 4]), 1u);
        const Bytes entry_bytes(file.begin() + static_cast<long>(entry_start),
                                file.begin() + static_cast<long>(stsds[track].second));
        Parsed parsed = Parse(entry_bytes);
        ASSERT_EQ(parsed.result, AP4_SUCCESS);
        EXPECT_EQ(WriteOut(*parsed.atom), entry_bytes);
        auto* entry = dynamic_cast<AP4_SampleEntry*>(parsed.atom.get());
        ASSERT_NE(entry, nullptr);
        std::unique_ptr<AP4_SampleDescription> description(entry->ToSampleDescription());
        ASSERT_NE(description, nullptr);
        // Checked before the payload because an unknown description has an empty codec payload,
        // which would equal the empty extradata of a stream that has none.
        EXPECT_NE(description->GetType(), AP4_SampleDescription::TYPE_UNKNOWN);
        EXPECT_EQ(CodecPayload(*description), extradata[track]);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Ap4SampleEntryFile,
                         testing::Values(testtools::Fixture::H264Aac, testtools::Fixture::HevcAac),
                         [](const testing::TestParamInfo<testtools::Fixture>& info) {
                             // The returned text becomes part of the test name, so it must be
                             // unique per fixture and hold only characters that googletest allows
                             // there.
                             return std::string(testtools::FixtureName(info.param));
                         });

}  // namespace
