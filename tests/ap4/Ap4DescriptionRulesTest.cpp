// When two sample descriptions decode alike (the rule the merge and the HLS
// writer share to give pieces and batches one entry), and what a sample
// carries when its H.264/H.265 parameter sets travel in-band.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/file/Ap4ParameterSets.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;
using Description = std::unique_ptr<AP4_SampleDescription>;

// Bytes two to four are 66, 0xC0 and 13, the same values Avc::Make passes to the record. kOtherSps
// differs in its last byte alone, so a comparison has to look at the whole unit to tell the two
// apart.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x0D, 0x01};
const Bytes kOtherSps = {0x67, 0x42, 0xC0, 0x0D, 0x02};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kOtherPps = {0x68, 0xCE, 0x38, 0x80};

// Keeps the units in the order given, which is the order in which the in-band tests later expect
// them back.
AP4_Array<AP4_DataBuffer> Units(std::initializer_list<Bytes> units)
{
    AP4_Array<AP4_DataBuffer> array;
    for (const Bytes& unit : units) array.Append(AP4_DataBuffer(unit.data(), static_cast<AP4_Size>(unit.size())));
    return array;
}

// H.264 at 64x48, with the given record and the given boxes among its details.
struct Avc {
    AP4_UI32 format = AP4_ATOM_TYPE_AVC1;
    AP4_UI16 width = 64;
    const char* compressor = "";
    Bytes sps = kSps;
    AP4_UI08 length_size = 4;
    // Holds functions that make boxes, not the boxes themselves, because AddChild gives a box to
    // its parent. Each call of Make needs fresh ones, and an Avc can be copied freely.
    std::vector<std::function<AP4_Atom*()>> details;

    // `record` and `boxes` are locals, so the pointers passed on are good for the constructor call
    // only. Each record carries one SPS and both PPS units; the height of 48 is fixed.
    Description Make() const
    {
        const AP4_AvccAtom record(66, 13, 0xC0, length_size, 1, 0, 0, Units({sps}), Units({kPps, kOtherPps}));
        AP4_AtomParent boxes;
        for (const auto& detail : details) boxes.AddChild(detail());
        return Description(new AP4_AvcSampleDescription(format, width, 48, 24, compressor, &record, &boxes));
    }
};

// AAC with a two-byte AudioSpecificConfig, its rates in 'esds' and 'btrt'.
Description Aac(AP4_UI08 config, AP4_UI32 bitrate, AP4_UI16 channels = 2)
{
    // Only the second config byte varies between cases. The bit rate goes into both places where
    // AAC carries one, so a case with another rate changes both and leaves the config alone.
    const AP4_UI08 info[] = {0x12, config};
    const AP4_DataBuffer decoder_info(info, sizeof(info));
    AP4_AtomParent details;
    details.AddChild(new AP4_BtrtAtom(0, bitrate, bitrate));
    return Description(new AP4_MpegAudioSampleDescription(0x40, 44100, 16, channels, &decoder_info, 0, bitrate,
                                                          bitrate, &details));
}

std::function<AP4_Atom*()> Btrt(AP4_UI32 bitrate)
{
    // Captures the rate by value, since the function is called from Make, long after Btrt has
    // returned.
    return [bitrate] { return new AP4_BtrtAtom(0, bitrate, bitrate); };
}
std::function<AP4_Atom*()> Pasp(AP4_UI32 h, AP4_UI32 v)
{
    return [h, v] { return new AP4_PaspAtom(h, v); };
}
std::function<AP4_Atom*()> Colr(AP4_UI16 primaries)
{
    // The other two colour values stay at 1, so two such boxes differ in their primaries alone.
    return [primaries] { return new AP4_ColrAtom(AP4_ATOM_TYPE('n', 'c', 'l', 'x'), primaries, 1, 1); };
}

Description Protected(Description original, AP4_UI32 scheme_version)
{
    // release() hands the original over to the new description and leaves the argument empty. The
    // original format is fixed as avc1, so this suits only an Avc whose format was left at its
    // default.
    return Description(new AP4_ProtectedSampleDescription(AP4_ATOM_TYPE_ENCV, original.release(), AP4_ATOM_TYPE_AVC1,
                                                          AP4_ATOM_TYPE('o', 'd', 'k', 'm'), scheme_version, nullptr,
                                                          nullptr));
}

// AC-3 at 48 kHz stereo (acmod 2) at the given bit rate code.
Description Ac3(AP4_UI08 bit_rate_code, AP4_UI08 acmod = 2)
{
    // The channel count of the sample entry stays 2 whatever `acmod` is. A case with acmod 7
    // therefore differs only inside the 'dac3' box, and the comparison has to look there.
    return Description(new AP4_Ac3SampleDescription(48000, 16, 2, AP4_Dac3Atom(0, 8, 0, acmod, 0, bit_rate_code)));
}

// E-AC-3 with one independent substream.
Description Eac3(AP4_UI16 data_rate, AP4_UI08 acmod = 2)
{
    AP4_Dec3Atom::Substream substream;
    // As with AC-3, the channel layout changes in the substream alone while the entry keeps its 2
    // channels.
    substream.m_Acmod = acmod;
    return Description(new AP4_Eac3SampleDescription(48000, 16, 2, AP4_Dec3Atom(data_rate, {substream})));
}

// Stores functions instead of descriptions: googletest copies its parameters, and a Description is
// a unique_ptr, which cannot be copied.
struct AlikeCase {
    const char* name;
    std::function<Description()> first;
    std::function<Description()> second;
    bool alike;
};

// googletest finds this by its name and the parameter's type, and prints the case name in failure
// messages where it would otherwise dump the raw bytes of the struct.
void PrintTo(const AlikeCase& c, std::ostream* out)
{
    *out << c.name;
}

class DescriptionsDecodeAlike : public ::testing::TestWithParam<AlikeCase> {};

// The rule has to be symmetric, so both orders are checked against the same answer, and a
// description must always be alike to itself, also in the cases where the pair differs.
TEST_P(DescriptionsDecodeAlike, BothWays)
{
    const Description a = GetParam().first();
    const Description b = GetParam().second();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(AP4_DescriptionsDecodeAlike(*a, *b), GetParam().alike);
    EXPECT_EQ(AP4_DescriptionsDecodeAlike(*b, *a), GetParam().alike);
    EXPECT_TRUE(AP4_DescriptionsDecodeAlike(*a, *a));
}

// Starts from the defaults and applies one change, so each case spells out just what sets its
// description apart from a plain Avc().
Avc With(std::function<void(Avc&)> change)
{
    Avc avc;
    change(avc);
    return avc;
}

// Pairs stay alike if they differ in things decoding does not depend on: the compressor name, bit
// rates, or a 1:1 'pasp' against none, which means square pixels either way. Records, length size,
// 4:3 pixels, colours, picture size, channels and entry type do count. In ProtectedAlike one
// original has a 'btrt' and the other has none, so the same tolerance has to reach the wrapped
// description. The last argument turns the names into test names, so they must be unique and
// purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionsDecodeAlike,
    ::testing::Values(
        AlikeCase{"SameAvcC", [] { return Avc().Make(); }, [] { return Avc().Make(); }, true},
        AlikeCase{"OtherAvcC", [] { return Avc().Make(); },
                  [] { return With([](Avc& a) { a.sps = kOtherSps; }).Make(); }, false},
        AlikeCase{"OtherNaluLengthSize", [] { return Avc().Make(); },
                  [] { return With([](Avc& a) { a.length_size = 2; }).Make(); }, false},
        AlikeCase{"OtherCompressorName", [] { return With([](Avc& a) { a.compressor = "Lavc libx264"; }).Make(); },
                  [] { return Avc().Make(); }, true},
        AlikeCase{"OtherBtrt", [] { return With([](Avc& a) { a.details = {Btrt(50000)}; }).Make(); },
                  [] { return With([](Avc& a) { a.details = {Btrt(60000)}; }).Make(); }, true},
        AlikeCase{"SquarePaspAgainstNone", [] { return With([](Avc& a) { a.details = {Pasp(1, 1)}; }).Make(); },
                  [] { return Avc().Make(); }, true},
        AlikeCase{"WidePaspAgainstNone", [] { return With([](Avc& a) { a.details = {Pasp(4, 3)}; }).Make(); },
                  [] { return Avc().Make(); }, false},
        AlikeCase{"OtherColr", [] { return With([](Avc& a) { a.details = {Colr(1)}; }).Make(); },
                  [] { return With([](Avc& a) { a.details = {Colr(9)}; }).Make(); }, false},
        AlikeCase{"OtherPictureSize", [] { return Avc().Make(); },
                  [] { return With([](Avc& a) { a.width = 80; }).Make(); }, false},
        AlikeCase{"InBandEntryType", [] { return Avc().Make(); },
                  [] { return With([](Avc& a) { a.format = AP4_ATOM_TYPE_AVC3; }).Make(); }, false},
        AlikeCase{"AacOtherBitRates", [] { return Aac(0x10, 128000); }, [] { return Aac(0x10, 96000); }, true},
        AlikeCase{"AacOtherConfig", [] { return Aac(0x10, 128000); }, [] { return Aac(0x08, 128000); }, false},
        AlikeCase{"AacOtherChannels", [] { return Aac(0x10, 128000); }, [] { return Aac(0x10, 128000, 1); }, false},
        AlikeCase{"Ac3OtherBitRate", [] { return Ac3(10); }, [] { return Ac3(12); }, true},
        AlikeCase{"Ac3OtherChannels", [] { return Ac3(10); }, [] { return Ac3(10, 7); }, false},
        AlikeCase{"Eac3OtherDataRate", [] { return Eac3(96); }, [] { return Eac3(128); }, true},
        AlikeCase{"Eac3OtherChannels", [] { return Eac3(96); }, [] { return Eac3(96, 7); }, false},
        AlikeCase{"Ac3AgainstEac3", [] { return Ac3(10); }, [] { return Eac3(96); }, false},
        AlikeCase{"VideoAgainstAudio", [] { return Avc().Make(); }, [] { return Aac(0x10, 128000); }, false},
        AlikeCase{"ProtectedAlike",
                  [] { return Protected(With([](Avc& a) { a.details = {Btrt(1)}; }).Make(), 0x200); },
                  [] { return Protected(Avc().Make(), 0x200); }, true},
        AlikeCase{"ProtectedOtherScheme", [] { return Protected(Avc().Make(), 0x200); },
                  [] { return Protected(Avc().Make(), 0x100); }, false}),
    [](const ::testing::TestParamInfo<AlikeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- in-band parameter sets

TEST(InBandParameterSets, EntryTypes)
{
    // A type that already allows in-band sets maps to itself, and 0 stands for a type that has no
    // such form.
    const struct {
        AP4_UI32 format;
        AP4_UI32 in_band;
    } cases[] = {
        {AP4_ATOM_TYPE_AVC1, AP4_ATOM_TYPE_AVC3}, {AP4_ATOM_TYPE_AVC3, AP4_ATOM_TYPE_AVC3},
        {AP4_ATOM_TYPE_AVC2, AP4_ATOM_TYPE_AVC4}, {AP4_ATOM_TYPE_HVC1, AP4_ATOM_TYPE_HEV1},
        {AP4_ATOM_TYPE_HEV1, AP4_ATOM_TYPE_HEV1}, {AP4_ATOM_TYPE_MP4A, 0},
        {AP4_ATOM_TYPE_MP4V, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(AP4_GetInBandFormat(c.format), c.in_band) << c.format;

    // The copy keeps the record and the other boxes, under the new type.
    const Description avc1 = With([](Avc& a) { a.details = {Pasp(4, 3)}; }).Make();
    // The clone is returned as a raw pointer that the caller owns. For AAC, checked at the end, it
    // is null.
    const Description avc3(AP4_CloneForInBandParameterSets(*avc1));
    ASSERT_NE(avc3, nullptr);
    EXPECT_EQ(avc3->GetFormat(), AP4_ATOM_TYPE_AVC3);
    // Compared with a description built as avc3 from the start, because the InBandEntryType case
    // above shows that avc1 and avc3 never count as alike.
    EXPECT_TRUE(AP4_DescriptionsDecodeAlike(*avc3, *With([](Avc& a) {
                                                         a.format = AP4_ATOM_TYPE_AVC3;
                                                         a.details = {Pasp(4, 3)};
                                                     }).Make()));
    EXPECT_EQ(AP4_CloneForInBandParameterSets(*Aac(0x10, 1)), nullptr);
}

TEST(InBandParameterSets, UnitsBehindTheRecordsLengthFields)
{
    // H.264: the SPS, then the PPS, each behind a field of the record's
    // NAL length size.
    for (const AP4_UI08 length_size : {AP4_UI08{4}, AP4_UI08{2}}) {
        SCOPED_TRACE(std::to_string(length_size) + "-byte lengths");
        const Description avc = With([length_size](Avc& a) { a.length_size = length_size; }).Make();
        AP4_DataBuffer nalus;
        ASSERT_EQ(AP4_GetInBandParameterSets(*avc, nalus), AP4_SUCCESS);
        // Anything other than 4 is taken as a 2-byte field, which is enough for the two sizes in
        // the loop.
        const auto length = [length_size](size_t n) { return length_size == 4 ? U32(static_cast<AP4_UI32>(n))
                                                                              : U16(static_cast<AP4_UI16>(n)); };
        // The units come to 5 + 4 + 4 = 13 bytes, and three length fields are added: 25 bytes in
        // all with 4-byte lengths and 19 with 2-byte ones.
        const Bytes want = Cat({length(kSps.size()), kSps, length(kPps.size()), kPps, length(kOtherPps.size()),
                                kOtherPps});
        EXPECT_EQ(Bytes(nalus.GetData(), nalus.GetData() + nalus.GetDataSize()), want);
        EXPECT_EQ(AP4_GetNaluLengthSize(*avc), length_size);
    }

    // H.265: every array of the record, in its order.
    const Bytes vps = {0x40, 0x01, 0x0C};
    const Bytes sps = {0x42, 0x01, 0x01, 0x01};
    const Bytes pps = {0x44, 0x01, 0xC1};
    const AP4_HvccAtom record(0, 0, 1, 0x60000000, 0, 93, 0, 0, 1, 8, 8, 0, 0, 1, 1, 4, Units({vps}), 1, Units({sps}),
                              1, Units({pps}), 1);
    const Description hevc(
        new AP4_HevcSampleDescription(AP4_ATOM_TYPE_HVC1, 64, 48, 24, "", &record, nullptr));
    AP4_DataBuffer nalus;
    ASSERT_EQ(AP4_GetInBandParameterSets(*hevc, nalus), AP4_SUCCESS);
    // Each unit has a 4-byte length before it, in the order VPS, SPS, PPS: 7 + 8 + 7 = 22 bytes.
    EXPECT_EQ(Bytes(nalus.GetData(), nalus.GetData() + nalus.GetDataSize()),
              Cat({U32(3), vps, U32(4), sps, U32(3), pps}));

    // Audio has no parameter sets: the request is refused with an error code, while the length
    // size query, which has none, answers 0.
    EXPECT_EQ(AP4_GetInBandParameterSets(*Aac(0x10, 1), nalus), AP4_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(AP4_GetNaluLengthSize(*Aac(0x10, 1)), 0u);
}

// After a leading access unit delimiter, which must stay first; else at
// the sample's start.
TEST(InBandParameterSets, PositionInASample)
{
    // The position is the length field plus the delimiter's own size: 4 + 2 = 6, 2 + 2 = 4, and 4
    // + 3 = 7 for H.265 with its two-byte NAL header. `head` is just the start of a sample, so a
    // later unit may be cut off, but the delimiter must be there in full: a length of 9 needs 4 +
    // 9 = 13 bytes, only 6 are given, and the answer falls back to 0.
    const struct {
        const char* name;
        Bytes head;
        AP4_UI08 length_size;
        bool hevc;
        AP4_Size position;
    } cases[] = {
        {"H.264 delimiter", {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 9, 0x65}, 4, false, 6},
        {"H.264 delimiter, 2-byte lengths", {0, 2, 0x09, 0xF0, 0, 9, 0x65}, 2, false, 4},
        {"H.264 slice first", {0, 0, 0, 9, 0x65, 0x88, 0x84}, 4, false, 0},
        {"H.265 delimiter", {0, 0, 0, 3, 0x46, 0x01, 0x50, 0, 0, 0, 9}, 4, true, 7},
        {"H.265 slice first", {0, 0, 0, 9, 0x26, 0x01, 0xAF}, 4, true, 0},
        {"delimiter running past what was seen", {0, 0, 0, 9, 0x09, 0xF0}, 4, false, 0},
        {"shorter than a length field", {0, 0}, 4, false, 0},
    };
    for (const auto& c : cases) {
        // The codec has to be passed in because the NAL type sits in different bits: H.264 has it
        // in the low five bits of the first byte, so 0x09 is type 9, while H.265 has it one bit
        // further up, so 0x46 is type 35.
        EXPECT_EQ(AP4_GetParameterSetsPosition(c.head.data(), static_cast<AP4_Size>(c.head.size()), c.length_size,
                                               c.hevc),
                  c.position)
            << c.name;
    }
}

}  // namespace
