// The boxes of a sample table: layouts, corrupt input and the lookups the
// tables over them use.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;

// A full box (version 0 unless told) of `type` whose payload is `words`.
Bytes FullBox(const char* type, std::vector<AP4_UI32> words, AP4_UI08 version = 0)
{
    Bytes out;
    // Eight bytes of size and type, four of version and flags, then four per word: three words
    // give 24. The size is computed and so always honest; only the payload can disagree with it.
    Put32(out, static_cast<AP4_UI32>(12 + 4 * words.size()));
    out.insert(out.end(), type, type + 4);
    Put32(out, static_cast<AP4_UI32>(version) << 24);
    for (AP4_UI32 w : words) Put32(out, w);
    return out;
}

// Parses one box as a child of 'stbl'.
AP4_Result Parse(const Bytes& bytes, std::unique_ptr<AP4_Atom>& atom)
{
    return ParseBox(bytes, atom, AP4_ATOM_TYPE_STBL);
}

template <typename T>
T* As(const std::unique_ptr<AP4_Atom>& atom)
{
    // Null when the atom is absent or of another class. The unique_ptr keeps ownership, so the
    // result must not be used after the box it points to is replaced.
    return dynamic_cast<T*>(atom.get());
}

TEST(Ap4SampleTableAtoms, StsdWritesTheCountOfEntriesPresent)
{
    // Says 3 entries, holds one.
    Bytes entry = {0, 0, 0, 16, 'z', 'z', 'z', 'z', 0, 0, 0, 0, 0, 0, 0, 1};
    Bytes stsd = FullBox("stsd", {3});
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    // The entry was appended after FullBox wrote the size, so the size must be patched. Only its
    // low byte changes, which is enough because 16 + 16 = 32 is below 256.
    stsd[3] = static_cast<AP4_UI08>(stsd.size());
    std::unique_ptr<AP4_Atom> parsed;
    ASSERT_EQ(Parse(stsd, parsed), AP4_SUCCESS);
    const Bytes written = WriteOut(*parsed);
    ASSERT_EQ(written.size(), stsd.size());
    // Byte 15 is the low byte of the count, after 8 bytes of header and 4 of version and flags.
    // The 3 that was read must come out as 1.
    EXPECT_EQ(written[15], 1);
}

TEST(Ap4SampleTableAtoms, StsdKeepsTheFirstDescriptionOfAnEntry)
{
    AP4_StsdAtom stsd;
    auto* entry = new AP4_VisualSampleEntry(AP4_ATOM_TYPE('v', 'p', '0', '9'), 320, 240);
    ASSERT_EQ(stsd.AddChild(entry), AP4_SUCCESS);
    // Has to be asked for before the type changes below: this call fixes the description, and the
    // later ones must return the same object.
    AP4_SampleDescription* first = stsd.GetSampleDescription(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetFormat(), AP4_ATOM_TYPE('v', 'p', '0', '9'));
    entry->SetType(AP4_ATOM_TYPE('e', 'n', 'c', 'v'));
    EXPECT_EQ(stsd.GetSampleDescription(0), first);
    // The format stays 'vp09' although the entry now says 'encv', so the description does not
    // follow later changes of the entry.
    EXPECT_EQ(first->GetFormat(), AP4_ATOM_TYPE('v', 'p', '0', '9'));
    EXPECT_EQ(stsd.GetSampleDescription(1), nullptr);
}

// ---------------------------------------------------------------- corrupt input

struct CorruptCase {
    // Becomes part of the gtest name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    Bytes bytes;
    // On AP4_SUCCESS the test also demands that the box writes back to exactly `bytes`.
    AP4_Result expected;
};

std::vector<CorruptCase> CorruptCases()
{
    Bytes stz2_nibbles = FullBox("stz2", {4, 10, 0x12345600});  // 10 nibbles need 5 bytes, 4 present
    // Eight sizes of 4 bits fill the four bytes exactly, the largest count this payload can carry.
    Bytes stz2_nibbles_ok = FullBox("stz2", {4, 8, 0x12345678});
    // Mostly the count asks for more than the payload holds: 'stts' {2, 1, 1000} promises two runs
    // of 8 bytes and has one. The 'stco' count 0x40000000 times 4 is 2^32, which is 0 in 32 bits,
    // so a check by a 32-bit product would let it through. A constant-size 'stsz' carries no list,
    // so its box length cannot bound the count and a limit has to.
    return {
        {"stts_count_past_box", FullBox("stts", {2, 1, 1000}), AP4_ERROR_INVALID_FORMAT},
        {"stts_huge_count", FullBox("stts", {0xFFFFFFFF, 1, 1000}), AP4_ERROR_INVALID_FORMAT},
        {"ctts_count_past_box", FullBox("ctts", {1, 1}), AP4_ERROR_INVALID_FORMAT},
        {"stsc_count_past_box", FullBox("stsc", {2, 1, 1, 1}), AP4_ERROR_INVALID_FORMAT},
        {"stsc_first_chunk_backwards", FullBox("stsc", {2, 5, 1, 1, 4, 1, 1}), AP4_ERROR_INVALID_FORMAT},
        {"stsc_chunk_0_parses", FullBox("stsc", {1, 0, 1, 1}), AP4_SUCCESS},  // refused when looked up
        {"stsz_count_past_box", FullBox("stsz", {0, 3, 1, 2}), AP4_ERROR_INVALID_FORMAT},
        {"stsz_constant_count_over_limit", FullBox("stsz", {10, 0xFFFFFFFF}), AP4_ERROR_INVALID_FORMAT},
        {"stz2_field_size_12", FullBox("stz2", {12, 1, 0}), AP4_ERROR_INVALID_FORMAT},
        {"stz2_field_size_0", FullBox("stz2", {0, 0}), AP4_ERROR_INVALID_FORMAT},
        {"stz2_nibbles_past_box", stz2_nibbles, AP4_ERROR_INVALID_FORMAT},
        {"stz2_nibbles_exact", stz2_nibbles_ok, AP4_SUCCESS},
        {"stco_count_past_box", FullBox("stco", {0x40000000, 1}), AP4_ERROR_INVALID_FORMAT},
        {"co64_count_past_box", FullBox("co64", {1, 1}), AP4_ERROR_INVALID_FORMAT},
        {"stss_count_past_box", FullBox("stss", {5, 1}), AP4_ERROR_INVALID_FORMAT},
        {"stts_no_count", FullBox("stts", {}), AP4_ERROR_INVALID_FORMAT},
    };
}

class Ap4SampleTableAtomCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(Ap4SampleTableAtomCorrupt, GivesTheExpectedResult)
{
    std::unique_ptr<AP4_Atom> parsed;
    EXPECT_EQ(Parse(GetParam().bytes, parsed), GetParam().expected);
    // A refused box must leave no atom behind, and an accepted one must give an atom.
    EXPECT_EQ(parsed != nullptr, GetParam().expected == AP4_SUCCESS);
    if (parsed) {
        // For stsc_chunk_0 this means the odd first chunk is kept as read, not corrected.
        EXPECT_EQ(WriteOut(*parsed), GetParam().bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Boxes, Ap4SampleTableAtomCorrupt, ::testing::ValuesIn(CorruptCases()),
                         [](const ::testing::TestParamInfo<CorruptCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- lookups

TEST(Ap4SampleTableAtoms, SttsLookupsInAnyOrder)
{
    AP4_SttsAtom stts;
    stts.AddEntry(3, 10);  // samples 1-3: 0 10 20
    stts.AddEntry(0, 99);  // an empty run is passed over
    stts.AddEntry(2, 5);   // samples 4-5: 30 35
    // Samples count from 1, so 0 and 6 are both out of range. Sample 5 starts at 3 * 10 + 1 * 5 =
    // 35. The order jumps back and forth, so a position remembered from one lookup must not spoil
    // the next.
    struct {
        AP4_Ordinal sample;
        AP4_Result result;
        AP4_UI64 dts;
        AP4_UI32 duration;
    } cases[] = {{5, AP4_SUCCESS, 35, 5}, {1, AP4_SUCCESS, 0, 10}, {3, AP4_SUCCESS, 20, 10},
                 {4, AP4_SUCCESS, 30, 5}, {6, AP4_ERROR_OUT_OF_RANGE, 0, 0}, {2, AP4_SUCCESS, 10, 10},
                 {0, AP4_ERROR_OUT_OF_RANGE, 0, 0}};
    for (const auto& c : cases) {
        // Starting at 1 shows that a failed lookup sets both outputs to 0 instead of leaving them
        // alone.
        AP4_UI64 dts = 1;
        AP4_UI32 duration = 1;
        EXPECT_EQ(stts.GetDts(c.sample, dts, &duration), c.result) << c.sample;
        EXPECT_EQ(dts, c.dts) << c.sample;
        EXPECT_EQ(duration, c.duration) << c.sample;
    }
    // Here the result is an index from 0, unlike the numbers GetDts takes. A sample covers its
    // start but not its end: 29 is still in the third sample (20 to 30), 30 opens the fourth, and
    // 40 is the end of the table and fails.
    struct {
        AP4_UI64 ts;
        AP4_Result result;
        AP4_Ordinal index;
    } times[] = {{0, AP4_SUCCESS, 0}, {29, AP4_SUCCESS, 2}, {30, AP4_SUCCESS, 3}, {39, AP4_SUCCESS, 4},
                 {40, AP4_FAILURE, 0}};
    for (const auto& t : times) {
        AP4_Ordinal index = 99;
        EXPECT_EQ(stts.GetSampleIndexForTimeStamp(t.ts, index), t.result) << t.ts;
        EXPECT_EQ(index, t.index) << t.ts;
    }
}

TEST(Ap4SampleTableAtoms, SttsTimeLookupsStayIn32BitIndices)
{
    AP4_SttsAtom stts;
    // One run lasts (2^32 - 1)^2 = 2^64 - 2^33 + 1 ticks, so the first fits in 64 bits and the sum
    // of both does not.
    stts.AddEntry(0xFFFFFFFF, 0xFFFFFFFF);
    stts.AddEntry(0xFFFFFFFF, 0xFFFFFFFF);  // ends past 2^64
    AP4_Ordinal index = 0;
    // The start of the last sample in the first run, whose index from 0 is 0xFFFFFFFE.
    EXPECT_EQ(stts.GetSampleIndexForTimeStamp(0xFFFFFFFEull * 0xFFFFFFFFull, index), AP4_SUCCESS);
    EXPECT_EQ(index, 0xFFFFFFFEu);
    // This time lies 2^33 - 3 ticks into the second run, in its second sample. The index would be
    // 0xFFFFFFFF + 1 = 2^32, which 32 bits cannot hold; it must fail, not wrap to 0.
    EXPECT_EQ(stts.GetSampleIndexForTimeStamp(UINT64_MAX - 1, index), AP4_FAILURE);
}

TEST(Ap4SampleTableAtoms, StscPlacesSamplesInChunks)
{
    std::unique_ptr<AP4_Atom> parsed;
    // Chunks 1-2: 3 samples (description 1); chunks 3..: 2 samples (description 2).
    ASSERT_EQ(Parse(FullBox("stsc", {2, 1, 3, 1, 3, 2, 2}), parsed), AP4_SUCCESS);
    auto* stsc = As<AP4_StscAtom>(parsed);
    ASSERT_NE(stsc, nullptr);
    // Sample 12: chunks 1 and 2 take six samples, leaving five before it; at two per chunk that is
    // two whole chunks and one over, so chunk 3 + 2 = 5 with skip 1.
    struct {
        AP4_Ordinal sample;
        AP4_Result result;
        AP4_Ordinal chunk, skip, description;
    } cases[] = {{1, AP4_SUCCESS, 1, 0, 1},  {6, AP4_SUCCESS, 2, 2, 1}, {7, AP4_SUCCESS, 3, 0, 2},
                 {12, AP4_SUCCESS, 5, 1, 2}, {4, AP4_SUCCESS, 2, 0, 1}, {0, AP4_ERROR_OUT_OF_RANGE, 0, 0, 0},
                 {8, AP4_SUCCESS, 3, 1, 2},  {3, AP4_SUCCESS, 1, 2, 1}};
    for (const auto& c : cases) {
        AP4_Ordinal chunk = 9, skip = 9, description = 9;
        EXPECT_EQ(stsc->GetChunkForSample(c.sample, chunk, skip, description), c.result) << c.sample;
        EXPECT_EQ(chunk, c.chunk) << c.sample;
        EXPECT_EQ(skip, c.skip) << c.sample;
        EXPECT_EQ(description, c.description) << c.sample;
    }
    // A run of empty chunks ends the table's reach.
    ASSERT_EQ(Parse(FullBox("stsc", {1, 1, 0, 1}), parsed), AP4_SUCCESS);
    AP4_Ordinal chunk = 0, skip = 0, description = 0;
    // With 0 samples per chunk there is no chunk to put sample 1 in, and the count cannot serve as
    // a divisor.
    EXPECT_EQ(As<AP4_StscAtom>(parsed)->GetChunkForSample(1, chunk, skip, description), AP4_ERROR_OUT_OF_RANGE);
}

TEST(Ap4SampleTableAtoms, StssAnswersInAnyOrder)
{
    AP4_StssAtom stss;
    for (AP4_UI32 n : {1u, 5u, 9u}) stss.AddEntry(n);
    // 10 lies past the last entry; the 5 asked for after it must still be found.
    const std::pair<AP4_Ordinal, bool> cases[] = {{1, true},  {2, false}, {5, true}, {9, true},
                                                  {10, false}, {5, true},  {4, false}, {1, true}};
    for (const auto& c : cases) EXPECT_EQ(stss.IsSampleSync(c.first), c.second) << c.first;
}

TEST(Ap4SampleTableAtoms, ChunkOffsetsAdjustOnlyWhenAllFit)
{
    const AP4_UI32 offsets[] = {100, 0xFFFFFF00};
    AP4_StcoAtom stco(offsets, 2);
    // 0xFFFFFF00 + 0x100 is 2^32, one more than 32 bits hold; below, 100 - 101 would be negative.
    EXPECT_EQ(stco.AdjustChunkOffsets(0x100), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(stco.AdjustChunkOffsets(-101), AP4_ERROR_OUT_OF_RANGE);
    // The first offset alone could have moved by 0x100, so every offset has to be checked before
    // one is written.
    EXPECT_EQ(stco.GetChunkOffsets(), (std::vector<AP4_UI32>{100, 0xFFFFFF00}));
    EXPECT_EQ(stco.AdjustChunkOffsets(-100), AP4_SUCCESS);
    EXPECT_EQ(stco.GetChunkOffsets(), (std::vector<AP4_UI32>{0, 0xFFFFFE9C}));
    // Chunks count from 1 here: 3 is past the last and 0 is before the first.
    EXPECT_EQ(stco.SetChunkOffset(3, 1), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(stco.SetChunkOffset(0, 1), AP4_ERROR_OUT_OF_RANGE);

    const AP4_UI64 offsets64[] = {100, 0xFFFFFFFFFFFFFF00ull};
    AP4_Co64Atom co64(offsets64, 2);
    EXPECT_EQ(co64.AdjustChunkOffsets(0x100), AP4_ERROR_OUT_OF_RANGE);
    // INT64_MIN has no positive counterpart in 64 bits, so its size cannot be had by plain
    // negation. Taking 2^63 from 100 must be refused.
    EXPECT_EQ(co64.AdjustChunkOffsets(INT64_MIN), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(co64.AdjustChunkOffsets(-100), AP4_SUCCESS);
    EXPECT_EQ(co64.GetChunkOffsets(), (std::vector<AP4_UI64>{0, 0xFFFFFFFFFFFFFE9Cull}));
}

TEST(Ap4SampleTableAtoms, Stz2RefusesSizesItCannotHold)
{
    AP4_Stz2Atom nibbles(4);
    // Four bits hold 0 to 15, and eight bits, further down, 0 to 255.
    EXPECT_EQ(nibbles.AddEntry(16), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(nibbles.AddEntry(15), AP4_SUCCESS);
    // Samples count from 1, and the refused 16 left no entry, so sample 1 is the 15.
    EXPECT_EQ(nibbles.SetSampleSize(1, 3), AP4_SUCCESS);
    AP4_Size size = 0;
    EXPECT_EQ(nibbles.GetSampleSize(1, size), AP4_SUCCESS);
    EXPECT_EQ(size, 3u);
    AP4_Stz2Atom bytes(8);
    EXPECT_EQ(bytes.AddEntry(256), AP4_ERROR_OUT_OF_RANGE);
    AP4_Stz2Atom bad(12);
    // The constructor cannot report a field size of 12, so the error appears at the first entry.
    EXPECT_EQ(bad.AddEntry(1), AP4_ERROR_INVALID_STATE);
}

}  // namespace
