// Sample tables: the table over parsed boxes, the in-memory table, the
// 'stbl' generated from any table, samples, and the streams tables read
// through; judged against ffprobe on a real file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4BufferedInputStream.h"
#include "ap4/core/Ap4SubStream.h"
#include "ap4/file/Ap4AtomSampleTable.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4SyntheticSampleTable.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/BoxBytes.h"
#include "tests/tools/RunCommand.h"

namespace {

using Bytes = std::vector<AP4_UI08>;
using testtools::box_bytes::WriteOut;

// Holds one reference to a stream made here.
struct StreamRef {
    // Takes over the reference the creator already has and adds none, so pass a fresh stream or
    // one whose reference you are giving away.
    explicit StreamRef(AP4_ByteStream* s) : stream(s) {}
    ~StreamRef()
    {
        if (stream) stream->Release();
    }
    // A copy would release the same reference twice. MemoryOf can still return a StreamRef by
    // value, because C++17 builds the returned object in place.
    StreamRef(const StreamRef&) = delete;
    StreamRef& operator=(const StreamRef&) = delete;
    AP4_ByteStream* operator->() const { return stream; }
    AP4_ByteStream& operator*() const { return *stream; }
    AP4_ByteStream* stream;
};

StreamRef MemoryOf(AP4_Size size)
{
    Bytes bytes(size);
    // The byte at position p is p * 7 + 3, modulo 256. As 7 is odd, the values repeat only after
    // 256 bytes, so a read from a slightly wrong position shows. Tests further down recompute this
    // formula, so the two must change together.
    for (AP4_Size i = 0; i < size; ++i) bytes[i] = static_cast<AP4_UI08>(i * 7 + 3);
    return StreamRef(new AP4_MemoryByteStream(bytes.data(), size));
}

std::unique_ptr<AP4_Atom> ParseBox(const Bytes& bytes)
{
    StreamRef in(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())));
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    // EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. If parsing leaves `atom` null, the caller gets a null pointer and
    // has to check it.
    EXPECT_EQ(factory.CreateAtomFromStream(*in, atom), AP4_SUCCESS);
    return std::unique_ptr<AP4_Atom>(atom);
}

std::vector<AP4_Atom::Type> ChildTypes(AP4_ContainerAtom& parent)
{
    std::vector<AP4_Atom::Type> types;
    // Follows the child list from its head, so the result also shows the order of the boxes.
    for (auto* item = parent.GetChildren().FirstItem(); item; item = item->GetNext())
        types.push_back(item->GetData()->GetType());
    return types;
}

struct Expected {
    // Position in the stream, not within the chunk.
    AP4_Position offset;
    AP4_Size size;
    AP4_UI64 dts;
    AP4_UI32 duration;
    // Decode time plus the sample's composition offset, not the offset alone.
    AP4_UI64 cts;
    bool sync;
    // Counts from 0, while the 'stsc' box counts descriptions from 1.
    AP4_Ordinal description;
};

// ---------------------------------------------------------------- the table over boxes

// Seven samples in three chunks, two descriptions, B-frame style offsets,
// a sync sample every third.
class Ap4AtomSampleTable : public ::testing::Test {
public:
    void SetUp() override
    {
        stbl.reset(new AP4_ContainerAtom(AP4_ATOM_TYPE_STBL));
        // Left without entries: the description index of a sample comes from 'stsc', so these
        // tests need no descriptions.
        auto* stsd = new AP4_StsdAtom();
        stbl->AddChild(stsd);
        auto* stts = new AP4_SttsAtom();
        // Four samples of 10 and three of 20 give decode times 0, 10, 20, 30, 40, 60, 80 and an
        // end at 100.
        stts->AddEntry(4, 10);
        stts->AddEntry(3, 20);
        stbl->AddChild(stts);
        auto* ctts = new AP4_CttsAtom();
        // Runs of count and offset: the seven samples get 0, 0, 30, 10, 10, 10, 10.
        ctts->AddEntry(2, 0);
        ctts->AddEntry(1, 30);
        ctts->AddEntry(4, 10);
        stbl->AddChild(ctts);
        auto* stsc = new AP4_StscAtom();
        // AddEntry takes a number of chunks, not the first chunk as the box stores it: two chunks
        // of three samples with description 1, then one chunk of one sample with description 2.
        stsc->AddEntry(2, 3, 1);
        stsc->AddEntry(1, 1, 2);
        stbl->AddChild(stsc);
        auto* stsz = new AP4_StszAtom();
        // Seven sizes, 10 to 70. Offsets follow by adding within the chunk: sample 4 is second in
        // the chunk at 1000, after a sample of 40 bytes, so at 1040.
        for (AP4_UI32 size = 10; size <= 70; size += 10) stsz->AddEntry(size);
        stbl->AddChild(stsz);
        auto* stss = new AP4_StssAtom();
        // Numbers from 1, so these are the sample indices 0, 3 and 6.
        for (AP4_UI32 n : {1u, 4u, 7u}) stss->AddEntry(n);
        stbl->AddChild(stss);
        const AP4_UI32 offsets[] = {100, 1000, 2000};
        stbl->AddChild(new AP4_StcoAtom(offsets, 3));
    }

    // Replaces (or with null removes) the box of `type`.
    void Replace(AP4_Atom::Type type, AP4_Atom* box)
    {
        // The new box goes in after the old one is gone, so there are never two of one type. Tests
        // build a new Table afterwards and stop using tables made before, which were set up over
        // the old boxes.
        stbl->DeleteChild(type);
        if (box) stbl->AddChild(box);
    }

    std::unique_ptr<AP4_AtomSampleTable> Table(AP4_Size stream_size = 3000)
    {
        // This reference ends with the function while the table lives on, so the table has to hold
        // its own. The boxes are only lent: `stbl` stays with the fixture and must outlive the
        // table.
        StreamRef stream = MemoryOf(stream_size);
        return std::unique_ptr<AP4_AtomSampleTable>(new AP4_AtomSampleTable(stbl.get(), *stream));
    }

    std::unique_ptr<AP4_ContainerAtom> stbl;
};

// Worked out by hand from the boxes in SetUp. Sample 5 is third in the chunk at 1000, so its
// offset is 1000 + 40 + 50 = 1090; it starts at 40 + 20 = 60 and is shown 10 later, at 70. A
// change in SetUp has to be carried over here.
const Expected kSamples[] = {
    {100, 10, 0, 10, 0, true, 0},      {110, 20, 10, 10, 10, false, 0},  {130, 30, 20, 10, 50, false, 0},
    {1000, 40, 30, 10, 40, true, 0},   {1040, 50, 40, 20, 50, false, 0}, {1090, 60, 60, 20, 70, false, 0},
    {2000, 70, 80, 20, 90, true, 1},
};

void ExpectSample(AP4_SampleTable& table, AP4_Ordinal i, const Expected& e)
{
    AP4_Sample sample;
    // ASSERT leaves this helper only; the calling test goes on with its next sample.
    ASSERT_EQ(table.GetSample(i, sample), AP4_SUCCESS) << "sample " << i;
    EXPECT_EQ(sample.GetOffset(), e.offset) << "sample " << i;
    EXPECT_EQ(sample.GetSize(), e.size) << "sample " << i;
    EXPECT_EQ(sample.GetDts(), e.dts) << "sample " << i;
    EXPECT_EQ(sample.GetDuration(), e.duration) << "sample " << i;
    EXPECT_EQ(sample.GetCts(), e.cts) << "sample " << i;
    EXPECT_EQ(sample.IsSync(), e.sync) << "sample " << i;
    EXPECT_EQ(sample.GetDescriptionIndex(), e.description) << "sample " << i;
}

TEST_F(Ap4AtomSampleTable, GivesEverySampleInAnyOrder)
{
    auto table = Table();
    ASSERT_EQ(table->GetSampleCount(), 7u);
    for (AP4_Ordinal i = 0; i < 7; ++i) ExpectSample(*table, i, kSamples[i]);
    // Counts down with an unsigned index: the test sees 7 first and the body 6, and the loop ends
    // after 0, where `i >= 0` would never be false.
    for (AP4_Ordinal i = 7; i-- > 0;) ExpectSample(*table, i, kSamples[i]);
    // Jumps both ways and asks for 4 twice in a row, so an answer must not depend on which sample
    // was asked for before.
    for (AP4_Ordinal i : {5u, 1u, 6u, 0u, 4u, 4u, 2u}) ExpectSample(*table, i, kSamples[i]);
    AP4_Sample sample;
    EXPECT_EQ(table->GetSample(7, sample), AP4_ERROR_OUT_OF_RANGE);
    AP4_Ordinal chunk = 0, position = 0;
    // Both results count from 0: sample 5 is the third sample of the second chunk.
    ASSERT_EQ(table->GetSampleChunkPosition(5, chunk, position), AP4_SUCCESS);
    EXPECT_EQ(chunk, 1u);
    EXPECT_EQ(position, 2u);
}

TEST_F(Ap4AtomSampleTable, LooksBackFromASyncSampleToThePreviousOne)
{
    auto table = Table();
    // Sync samples are 0, 3 and 6. Looking back from a sync sample gives
    // the one before it.
    struct {
        // Looking forward, a sync sample answers with itself, so 3 gives 3, while looking back it
        // gives 0. With nothing earlier the answer is 0. With nothing later it is the sample
        // count, 7, which is not a valid index. The count itself is accepted as a starting point.
        AP4_Ordinal index;
        bool before;
        AP4_Ordinal expected;
    } cases[] = {{0, true, 0},  {1, true, 0},  {3, true, 0},  {4, true, 3},  {6, true, 3}, {7, true, 6},
                 {0, false, 0}, {1, false, 3}, {3, false, 3}, {4, false, 6}, {6, false, 6}, {7, false, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(table->GetNearestSyncSampleIndex(c.index, c.before), c.expected) << c.index << " " << c.before;
    // Without 'stss' each sample counts as a sync sample, and then looking back from 4 gives 4
    // itself, not 3.
    Replace(AP4_ATOM_TYPE_STSS, nullptr);
    auto all_sync = Table();
    EXPECT_EQ(all_sync->GetNearestSyncSampleIndex(4, true), 4u);
    EXPECT_EQ(all_sync->GetNearestSyncSampleIndex(4, false), 4u);
}

TEST_F(Ap4AtomSampleTable, FindsSamplesByTime)
{
    auto table = Table();
    // 35 falls inside sample 3 (30 to 40), 40 is the start of sample 4, and 99 is the last tick of
    // sample 6 (80 to 100).
    const std::pair<AP4_UI64, AP4_Ordinal> cases[] = {{0, 0}, {9, 0}, {35, 3}, {40, 4}, {99, 6}};
    for (const auto& c : cases) {
        AP4_Ordinal index = 99;
        EXPECT_EQ(table->GetSampleIndexForTimeStamp(c.first, index), AP4_SUCCESS) << c.first;
        EXPECT_EQ(index, c.second) << c.first;
    }
    AP4_Ordinal index = 0;
    // 100 is the end of the last sample, which belongs to no sample.
    EXPECT_EQ(table->GetSampleIndexForTimeStamp(100, index), AP4_FAILURE);
    Replace(AP4_ATOM_TYPE_STTS, nullptr);
    EXPECT_EQ(Table()->GetSampleIndexForTimeStamp(0, index), AP4_FAILURE);
}

TEST_F(Ap4AtomSampleTable, BrokenTablesGiveErrors)
{
    struct Case {
        const char* name;
        // Gets the fixture freshly set up and changes its boxes before the table is built over
        // them.
        std::function<void(Ap4AtomSampleTable&)> damage;
        AP4_Size stream_size;
        AP4_Ordinal sample;
        AP4_Result get_sample;
        // Kept apart from `get_sample` because placing a sample in its chunk needs only 'stsc'.
        // Damage to offsets, times or the stream length leaves it successful.
        AP4_Result chunk_position;
    };
    // The third offset is 2^64 - 16. Adding the 70 bytes of sample 6 wraps to 54, which would pass
    // for an end inside a 3000 byte stream if the sum were not checked.
    const AP4_UI64 far[] = {100, 1000, 0xFFFFFFFFFFFFFFF0ull};
    // Sample 6 takes bytes 2000 to 2069, so a stream of 2069 bytes is one too short and 2070 is
    // just enough.
    const Case cases[] = {
        {"no_stsc", [](Ap4AtomSampleTable& f) { f.Replace(AP4_ATOM_TYPE_STSC, nullptr); }, 3000, 0,
         AP4_ERROR_INVALID_FORMAT, AP4_ERROR_INVALID_STATE},
        {"no_chunk_offsets", [](Ap4AtomSampleTable& f) { f.Replace(AP4_ATOM_TYPE_STCO, nullptr); }, 3000, 0,
         AP4_ERROR_INVALID_FORMAT, AP4_SUCCESS},
        {"stsc_chunk_0",
         [](Ap4AtomSampleTable& f) {
             // Built from bytes because AddEntry is given a chunk count and leaves no way to ask
             // for a first chunk of 0. The parser accepts this value, so the lookups have to
             // refuse it.
             std::unique_ptr<AP4_Atom> stsc = ParseBox({0, 0, 0, 28, 's', 't', 's', 'c', 0, 0, 0, 0, 0, 0, 0, 1,
                                                        0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1});
             f.Replace(AP4_ATOM_TYPE_STSC, stsc.release());
         },
         3000, 0, AP4_ERROR_INVALID_FORMAT, AP4_ERROR_INTERNAL},
        {"stsc_description_0",
         [](Ap4AtomSampleTable& f) {
             auto* stsc = new AP4_StscAtom();
             // One chunk with all seven samples and description 0. Descriptions count from 1 in
             // this box, so there is no index from 0 to hand out, though the chunk position is
             // still known.
             stsc->AddEntry(1, 7, 0);
             f.Replace(AP4_ATOM_TYPE_STSC, stsc);
         },
         3000, 0, AP4_ERROR_INVALID_FORMAT, AP4_SUCCESS},
        {"chunk_past_offsets",
         [](Ap4AtomSampleTable& f) {
             // Sample 6 lies in the third chunk, which now has no offset.
             const AP4_UI32 two[] = {100, 1000};
             f.Replace(AP4_ATOM_TYPE_STCO, new AP4_StcoAtom(two, 2));
         },
         3000, 6, AP4_ERROR_INVALID_FORMAT, AP4_SUCCESS},
        {"sample_past_stream_end", [](Ap4AtomSampleTable&) {}, 2069, 6, AP4_ERROR_INVALID_FORMAT, AP4_SUCCESS},
        {"sample_ends_at_stream_end", [](Ap4AtomSampleTable&) {}, 2070, 6, AP4_SUCCESS, AP4_SUCCESS},
        {"offset_wraps_64_bits",
         [&far](Ap4AtomSampleTable& f) {
             // The 32-bit box has to go, so that the 64-bit offsets are the only ones the table
             // can use.
             f.Replace(AP4_ATOM_TYPE_STCO, nullptr);
             f.Replace(AP4_ATOM_TYPE_CO64, new AP4_Co64Atom(far, 3));
         },
         3000, 6, AP4_ERROR_INVALID_FORMAT, AP4_SUCCESS},
        {"short_stts",
         [](Ap4AtomSampleTable& f) {
             auto* stts = new AP4_SttsAtom();
             // Times for six samples only, so the seventh, index 6, has none.
             stts->AddEntry(6, 10);
             f.Replace(AP4_ATOM_TYPE_STTS, stts);
         },
         3000, 6, AP4_ERROR_INVALID_FORMAT, AP4_SUCCESS},
    };
    for (const Case& c : cases) {
        // Rebuilds the boxes to undo the damage of the case before. The previous table went out of
        // scope with its loop pass, so nothing still uses the boxes being replaced.
        SetUp();
        c.damage(*this);
        auto table = Table(c.stream_size);
        AP4_Sample sample;
        EXPECT_EQ(table->GetSample(c.sample, sample), c.get_sample) << c.name;
        AP4_Ordinal chunk = 0, position = 0;
        EXPECT_EQ(table->GetSampleChunkPosition(c.sample, chunk, position), c.chunk_position) << c.name;
    }
}

TEST_F(Ap4AtomSampleTable, ChunkOffsetsAndSizesCanBeChanged)
{
    auto table = Table();
    // 2^32 does not fit the 32-bit offsets of 'stco', and the box is not swapped for a 'co64' to
    // make room.
    EXPECT_EQ(table->SetChunkOffset(1, 0x100000000ull), AP4_ERROR_OUT_OF_RANGE);
    ASSERT_EQ(table->SetChunkOffset(1, 500), AP4_SUCCESS);
    // Sample 3 opens the second chunk, so shrinking it from 40 bytes to 1 pulls sample 4 to 500 +
    // 1 = 501.
    ASSERT_EQ(table->SetSampleSize(3, 1), AP4_SUCCESS);
    Expected moved = kSamples[4];
    moved.offset = 501;
    ExpectSample(*table, 4, moved);
    // A change made in the box itself is seen by the next sample.
    auto* stco = dynamic_cast<AP4_StcoAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STCO));
    ASSERT_EQ(stco->AdjustChunkOffsets(1000), AP4_SUCCESS);
    Expected next = kSamples[5];
    // The chunk moved from 500 to 1500, and samples 3 and 4 ahead of this one take 1 and 50 bytes.
    next.offset = 1500 + 1 + 50;
    ExpectSample(*table, 5, next);
    EXPECT_EQ(table->SetChunkOffset(3, 0), AP4_ERROR_OUT_OF_RANGE);
    Replace(AP4_ATOM_TYPE_STCO, nullptr);
    // An empty 'co64' could hold an offset of 2^32, so the refusal below is about the chunk and
    // not the value.
    Replace(AP4_ATOM_TYPE_CO64, new AP4_Co64Atom());
    EXPECT_EQ(Table()->SetChunkOffset(0, 0x100000000ull), AP4_ERROR_OUT_OF_RANGE);  // no such chunk
    Replace(AP4_ATOM_TYPE_CO64, nullptr);
    // With neither offset box present the error is a different one from a chunk out of range.
    EXPECT_EQ(Table()->SetChunkOffset(0, 0), AP4_ERROR_INVALID_STATE);
}

// ---------------------------------------------------------------- generated tables

struct SampleSpec {
    // Offset and decode time are not part of a spec, because MakeTable derives them from the sizes
    // and durations before.
    AP4_Size size;
    AP4_UI32 duration;
    AP4_Ordinal description;
    AP4_UI32 cts_delta;
    bool sync;
};

// An in-memory table of two descriptions over `stream`.
std::unique_ptr<AP4_SyntheticSampleTable> MakeTable(AP4_ByteStream& stream, const std::vector<SampleSpec>& samples,
                                                    AP4_Cardinal chunk_size)
{
    // `chunk_size` is the number of samples after which a new chunk begins, not a number of bytes.
    std::unique_ptr<AP4_SyntheticSampleTable> table(new AP4_SyntheticSampleTable(chunk_size));
    table->AddSampleDescription(
        new AP4_GenericVideoSampleDescription(AP4_ATOM_TYPE('v', 'p', '0', '9'), 320, 240, 24, "vp9"));
    table->AddSampleDescription(
        new AP4_GenericVideoSampleDescription(AP4_ATOM_TYPE('v', 'p', '0', '9'), 640, 480, 24, "vp9"));
    AP4_Position offset = 0;
    AP4_UI64 dts = 0;
    for (const SampleSpec& s : samples) {
        // Samples lie end to end, so each offset is the sum of the sizes before it. Adding one
        // does not need its bytes to exist: a test below places samples far past the end of a 16
        // byte stream.
        EXPECT_EQ(table->AddSample(stream, offset, s.size, s.duration, s.description, dts, s.cts_delta, s.sync),
                  AP4_SUCCESS);
        offset += s.size;
        dts += s.duration;
    }
    return table;
}

std::unique_ptr<AP4_ContainerAtom> Generate(AP4_SampleTable& table)
{
    // Stays null if nothing is generated, so callers check the result. The new container belongs
    // to the caller.
    AP4_ContainerAtom* stbl = nullptr;
    EXPECT_EQ(table.GenerateStblAtom(stbl), AP4_SUCCESS);
    return std::unique_ptr<AP4_ContainerAtom>(stbl);
}

TEST(Ap4SampleTableGenerate, GroupsChunksAndOrdersTheBoxes)
{
    StreamRef stream = MemoryOf(1000);
    // Chunks of 3; the change of description at sample 5 closes a chunk early.
    std::vector<SampleSpec> plan;
    // Samples 0 to 4 use the first description and 5 to 7 the second, so the chunks hold 3, 2 and
    // 3 samples. The sizes all differ, which makes each chunk offset identify its first sample.
    for (AP4_UI32 i = 0; i < 8; ++i)
        plan.push_back({10 + i, i < 6 ? 100u : 50u, i < 5 ? 0u : 1u, i % 2 ? 200u : 0u, i % 4 == 0});
    auto table = MakeTable(*stream, plan, 3);
    auto stbl = Generate(*table);
    ASSERT_TRUE(stbl);
    const std::vector<AP4_Atom::Type> order = {AP4_ATOM_TYPE_STSD, AP4_ATOM_TYPE_STTS, AP4_ATOM_TYPE_CTTS,
                                               AP4_ATOM_TYPE_STSC, AP4_ATOM_TYPE_STSZ, AP4_ATOM_TYPE_STSS,
                                               AP4_ATOM_TYPE_STCO};
    EXPECT_EQ(ChildTypes(*stbl), order);
    auto* stsd = dynamic_cast<AP4_StsdAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSD));
    ASSERT_NE(stsd, nullptr);
    EXPECT_EQ(stsd->GetSampleDescriptionCount(), 2u);
    auto* stsc = dynamic_cast<AP4_StscAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSC));
    ASSERT_EQ(stsc->GetEntries().size(), 3u);
    // Columns are first chunk, samples per chunk and description, counted from 1. Chunk 3 has as
    // many samples as chunk 1 but needs its own run, since a run covers neighbouring chunks that
    // agree in both values.
    const AP4_UI32 expected_stsc[3][3] = {{1, 3, 1}, {2, 2, 1}, {3, 3, 2}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stsc->GetEntries()[i].m_FirstChunk, expected_stsc[i][0]);
        EXPECT_EQ(stsc->GetEntries()[i].m_SamplesPerChunk, expected_stsc[i][1]);
        EXPECT_EQ(stsc->GetEntries()[i].m_SampleDescriptionIndex, expected_stsc[i][2]);
    }
    auto* stco = dynamic_cast<AP4_StcoAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STCO));
    // The starts of samples 0, 3 and 5, at 0, 33 and 60.
    EXPECT_EQ(stco->GetChunkOffsets(), (std::vector<AP4_UI32>{0, 10 + 11 + 12, 10 + 11 + 12 + 13 + 14}));
    auto* stts = dynamic_cast<AP4_SttsAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STTS));
    // Six samples last 100 and two last 50, and equal neighbours share a run.
    ASSERT_EQ(stts->GetEntries().size(), 2u);
    EXPECT_EQ(stts->GetEntries()[0].m_SampleCount, 6u);
    auto* stss = dynamic_cast<AP4_StssAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSS));
    // Samples 0 and 4 are sync (i % 4 == 0), written as numbers from 1.
    EXPECT_EQ(stss->GetEntries(), (std::vector<AP4_UI32>{1, 5}));
    auto* ctts = dynamic_cast<AP4_CttsAtom*>(stbl->GetChild(AP4_ATOM_TYPE_CTTS));
    // The offsets alternate between 0 and 200, so no two neighbours can share a run.
    ASSERT_EQ(ctts->GetEntries().size(), 8u);  // one run per sample, the first with offset 0
    EXPECT_EQ(ctts->GetEntries()[0].m_SampleOffset, 0u);
}

TEST(Ap4SampleTableGenerate, ChoosesTheOptionalBoxes)
{
    struct Case {
        const char* name;
        std::vector<SampleSpec> samples;
        // Whether each box is expected; 'stco' is expected just when 'co64' is not.
        bool ctts, stss, co64;
    };
    // 2^31 - 1, so two such samples end at 2^32 - 2. A third sample of one byte puts the fourth at
    // 2^32 - 1, the last 32-bit value, and one of two bytes puts it at 2^32.
    const AP4_Size big = 0x7FFFFFFF;
    const Case cases[] = {
        {"all_sync_no_offsets", {{5, 1, 0, 0, true}, {5, 1, 0, 0, true}}, false, false, false},
        {"no_sync", {{5, 1, 0, 0, false}, {5, 1, 0, 0, false}}, false, false, false},
        {"some_sync", {{5, 1, 0, 0, true}, {5, 1, 0, 0, false}}, false, true, false},
        {"constant_offset_kept", {{5, 1, 0, 7, true}, {5, 1, 0, 7, true}}, true, false, false},
        {"no_samples", {}, false, false, false},
        // Chunks of one sample: the last chunk starts at 0xFFFFFFFF, then at 2^32.
        {"last_chunk_fits_32_bits",
         {{big, 1, 0, 0, true}, {big, 1, 0, 0, true}, {1, 1, 0, 0, true}, {1, 1, 0, 0, true}},
         false,
         false,
         false},
        {"last_chunk_past_32_bits",
         {{big, 1, 0, 0, true}, {big, 1, 0, 0, true}, {2, 1, 0, 0, true}, {1, 1, 0, 0, true}},
         false,
         false,
         true},
    };
    // Sixteen bytes are enough although samples are placed gigabytes in, because generating the
    // boxes does not read sample data.
    StreamRef stream = MemoryOf(16);
    for (const Case& c : cases) {
        auto table = MakeTable(*stream, c.samples, 1);
        auto stbl = Generate(*table);
        ASSERT_TRUE(stbl) << c.name;
        EXPECT_EQ(stbl->GetChild(AP4_ATOM_TYPE_CTTS) != nullptr, c.ctts) << c.name;
        EXPECT_EQ(stbl->GetChild(AP4_ATOM_TYPE_STSS) != nullptr, c.stss) << c.name;
        EXPECT_EQ(stbl->GetChild(AP4_ATOM_TYPE_CO64) != nullptr, c.co64) << c.name;
        EXPECT_EQ(stbl->GetChild(AP4_ATOM_TYPE_STCO) != nullptr, !c.co64) << c.name;
        auto* stsz = dynamic_cast<AP4_StszAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSZ));
        ASSERT_NE(stsz, nullptr) << c.name;
        // 0 means the sizes are listed one by one, which holds here even where all samples have
        // the same size.
        EXPECT_EQ(stsz->GetConstantSampleSize(), 0u) << c.name;
        EXPECT_EQ(stsz->GetSampleCount(), c.samples.size()) << c.name;
    }
}

TEST(Ap4SampleTableGenerate, ParsedBackGivesTheSameSamplesAndTheSameBox)
{
    std::vector<SampleSpec> plan;
    AP4_Size total = 0;
    for (AP4_UI32 i = 0; i < 60; ++i) {
        // 211 is prime and larger than 60, so the 60 sizes are all different, between 100 and 310.
        // A sample mixed up with another cannot go unnoticed.
        const AP4_Size size = 100 + (i * 37) % 211;
        // The irregular spots fall at different samples: the description changes at 40, sync
        // samples are 0, 25 and 50, and only the last sample has its own duration. Composition
        // offsets cycle through 0, 1001 and 2002.
        plan.push_back({size, i == 59 ? 3000u : 1001u, i < 40 ? 0u : 1u, (i % 3) * 1001, i % 25 == 0});
        total += size;
    }
    // Exactly as long as the samples together, so the last one ends at the end of the stream and
    // must still be readable.
    StreamRef stream = MemoryOf(total);
    auto synthetic = MakeTable(*stream, plan, 10);
    auto stbl = Generate(*synthetic);
    ASSERT_TRUE(stbl);
    const Bytes written = WriteOut(*stbl);
    std::unique_ptr<AP4_Atom> parsed = ParseBox(written);
    auto* parsed_stbl = dynamic_cast<AP4_ContainerAtom*>(parsed.get());
    ASSERT_NE(parsed_stbl, nullptr);
    // Uses the boxes inside `parsed` without owning them. `parsed` is declared earlier and so
    // destroyed later than the table.
    AP4_AtomSampleTable table(parsed_stbl, *stream);
    ASSERT_EQ(table.GetSampleCount(), plan.size());
    ASSERT_EQ(table.GetSampleDescriptionCount(), 2u);
    ASSERT_NE(table.GetSampleDescription(1), nullptr);
    for (AP4_Ordinal i = 0; i < plan.size(); ++i) {
        AP4_Sample want, got;
        // The in-memory table is the reference; the parsed one has to agree in each field and in
        // the bytes read.
        ASSERT_EQ(synthetic->GetSample(i, want), AP4_SUCCESS);
        ASSERT_EQ(table.GetSample(i, got), AP4_SUCCESS) << i;
        EXPECT_EQ(got.GetOffset(), want.GetOffset()) << i;
        EXPECT_EQ(got.GetSize(), want.GetSize()) << i;
        EXPECT_EQ(got.GetDts(), want.GetDts()) << i;
        EXPECT_EQ(got.GetCts(), want.GetCts()) << i;
        EXPECT_EQ(got.GetDuration(), want.GetDuration()) << i;
        EXPECT_EQ(got.IsSync(), want.IsSync()) << i;
        EXPECT_EQ(got.GetDescriptionIndex(), want.GetDescriptionIndex()) << i;
        AP4_DataBuffer want_data, got_data;
        ASSERT_EQ(want.ReadData(want_data), AP4_SUCCESS);
        ASSERT_EQ(got.ReadData(got_data), AP4_SUCCESS);
        EXPECT_TRUE(want_data == got_data) << i;
    }
    // A table over the parsed boxes generates the same box again.
    auto again = Generate(table);
    ASSERT_TRUE(again);
    // Equal bytes also prove what the samples alone do not show: the grouping into chunks, the
    // order of the boxes and the descriptions.
    EXPECT_EQ(WriteOut(*again), written);
}

TEST(Ap4SyntheticSampleTable, ChunksLookupsAndDefaults)
{
    StreamRef stream = MemoryOf(100);
    // Two samples per chunk, so the third sample opens the second chunk.
    AP4_SyntheticSampleTable table(2);
    EXPECT_EQ(table.AddSampleDescription(nullptr), AP4_ERROR_INVALID_PARAMETERS);
    // Description index 0 is accepted although the table has no description; asking for that
    // description at the end gives null.
    ASSERT_EQ(table.AddSample(*stream, 0, 10, 5, 0, 0, 0, false), AP4_SUCCESS);
    ASSERT_EQ(table.AddSample(*stream, 10, 10, 5, 0, 0, 0, true), AP4_SUCCESS);  // dts 0: follows on
    ASSERT_EQ(table.AddSample(*stream, 20, 10, 5, 0, 0, 0, false), AP4_SUCCESS);
    AP4_Sample sample;
    ASSERT_EQ(table.GetSample(2, sample), AP4_SUCCESS);
    // Two durations of 5 come before it, although 0 was passed as its decode time.
    EXPECT_EQ(sample.GetDts(), 10u);
    AP4_Ordinal chunk = 0, position = 0;
    ASSERT_EQ(table.GetSampleChunkPosition(2, chunk, position), AP4_SUCCESS);
    EXPECT_EQ(chunk, 1u);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(table.GetSampleChunkPosition(3, chunk, position), AP4_ERROR_OUT_OF_RANGE);
    AP4_Ordinal index = 0;
    // 7 falls in the second sample, 5 to 10. The table ends at 3 * 5 = 15, which is why that time
    // fails.
    ASSERT_EQ(table.GetSampleIndexForTimeStamp(7, index), AP4_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(table.GetSampleIndexForTimeStamp(15, index), AP4_FAILURE);
    // Sample 1 is the only sync sample. With none before the start the answer is 0, and with none
    // after it the sample count, 3, as in the table over boxes.
    EXPECT_EQ(table.GetNearestSyncSampleIndex(2, true), 1u);
    EXPECT_EQ(table.GetNearestSyncSampleIndex(0, true), 0u);
    EXPECT_EQ(table.GetNearestSyncSampleIndex(0, false), 1u);
    EXPECT_EQ(table.GetNearestSyncSampleIndex(2, false), 3u);
    EXPECT_EQ(table.GetSampleDescription(0), nullptr);
}

// ---------------------------------------------------------------- samples

TEST(Ap4Sample, ReadDataChecksTheRangeFirst)
{
    StreamRef stream = MemoryOf(100);
    struct {
        const char* name;
        AP4_Position offset;
        AP4_Size sample_size;
        AP4_Size size;
        // Where in the sample the read starts. "part" ends exactly at the sample's end, 15 + 5 =
        // 20; one byte further on, 16 + 5 = 21 is refused.
        AP4_Size into;
        // A range outside the sample gives AP4_FAILURE, one outside the stream
        // AP4_ERROR_OUT_OF_RANGE. For "offset_wraps", adding 2 to the largest offset gives 1,
        // which would look like a good end. A read of nothing succeeds even at 500, beyond the 100
        // byte stream.
        AP4_Result expected;
    } cases[] = {
        {"whole", 90, 10, 10, 0, AP4_SUCCESS},
        {"part", 10, 20, 5, 15, AP4_SUCCESS},
        {"past_sample", 10, 20, 5, 16, AP4_FAILURE},
        {"longer_than_stream", 0, 200, 150, 0, AP4_ERROR_OUT_OF_RANGE},
        {"past_stream_end", 95, 10, 10, 0, AP4_ERROR_OUT_OF_RANGE},
        {"offset_wraps", 0xFFFFFFFFFFFFFFFFull, 10, 2, 0, AP4_ERROR_OUT_OF_RANGE},
        {"nothing", 500, 10, 0, 0, AP4_SUCCESS},
    };
    for (const auto& c : cases) {
        AP4_Sample sample(*stream, c.offset, c.sample_size, 1, 0, 0, 0, true);
        AP4_DataBuffer data;
        EXPECT_EQ(sample.ReadData(data, c.size, c.into), c.expected) << c.name;
        if (c.expected == AP4_SUCCESS) {
            ASSERT_EQ(data.GetDataSize(), c.size) << c.name;
            // MemoryOf's pattern at the position in the stream, so a read that ignored `into`
            // would fail here.
            for (AP4_Size i = 0; i < c.size; ++i)
                ASSERT_EQ(data.GetData()[i], static_cast<AP4_UI08>((c.offset + c.into + i) * 7 + 3)) << c.name;
        }
    }
    AP4_Sample empty;
    AP4_DataBuffer data;
    // A default sample has no stream to read from, and it counts as a sync sample.
    EXPECT_EQ(empty.ReadData(data), AP4_FAILURE);
    EXPECT_EQ(empty.GetDataStream(), nullptr);
    EXPECT_TRUE(empty.IsSync());
}

TEST(Ap4Sample, CopiesShareTheStream)
{
    // Under the sanitizers, a reference too many or too few shows as a leak
    // or a use after free.
    AP4_ByteStream* stream = new AP4_MemoryByteStream(10);
    AP4_Sample copy;
    {
        AP4_Sample original(*stream, 2, 3, 1, 0, 0, 0, true);
        // The original is destroyed at the end of this block, so the assignment must take a
        // reference of its own.
        copy = original;
    }
    AP4_Sample second(copy);
    stream->Release();  // only the samples hold it now
    AP4_DataBuffer data;
    ASSERT_EQ(second.ReadData(data), AP4_SUCCESS);
    EXPECT_EQ(data.GetDataSize(), 3u);
    // GetDataStream hands out an additional reference, hence the Release below; without it the
    // stream would leak.
    AP4_ByteStream* held = second.GetDataStream();
    EXPECT_EQ(held, stream);
    held->Release();
    // Assigning an empty sample gives up the reference `copy` held. `second` still keeps the
    // stream alive.
    copy = AP4_Sample();
    EXPECT_EQ(copy.GetDataStream(), nullptr);
}

// ---------------------------------------------------------------- streams

// Counts what reaches the source, to see how the buffered stream uses it.
class CountingStream : public AP4_ByteStream {
public:
    explicit CountingStream(AP4_Size size) : m_Inner(MemoryOf(size)) {}
    void AddReference() override { ++m_References; }
    void Release() override
    {
        // The count starts at 1 for the creator, so the last Release deletes the stream and the
        // pointer must not be used after it.
        if (--m_References == 0) delete this;
    }
    AP4_Result ReadPartial(void* buffer, AP4_Size n, AP4_Size& got) override
    {
        // Counts calls, not bytes, so one large read and one small read weigh the same.
        ++reads;
        return m_Inner->ReadPartial(buffer, n, got);
    }
    AP4_Result WritePartial(const void*, AP4_Size, AP4_Size& written) override
    {
        written = 0;
        return AP4_ERROR_NOT_SUPPORTED;
    }
    AP4_Result Seek(AP4_Position position) override
    {
        // Only seeks that reach the source are counted; Tell and GetSize pass through uncounted.
        ++seeks;
        return m_Inner->Seek(position);
    }
    AP4_Result Tell(AP4_Position& position) override { return m_Inner->Tell(position); }
    AP4_Result GetSize(AP4_LargeSize& size) override { return m_Inner->GetSize(size); }

    int reads = 0;
    int seeks = 0;

private:
    // Private, so the stream cannot live on the stack or be deleted directly, and Release is the
    // only way to end it.
    ~CountingStream() override = default;
    StreamRef m_Inner;
    int m_References = 1;
};

TEST(Ap4BufferedInputStream, ServesFromItsBufferAndSkipsShortGapsByReading)
{
    // Kept as a plain pointer to read the counters. It stays valid after the Release below only as
    // long as `buffered` exists.
    auto* source = new CountingStream(300000);
    StreamRef buffered(new AP4_BufferedInputStream(*source, 4096, 131072));
    source->Release();  // the buffered stream holds it
    AP4_UI08 byte = 0;
    AP4_Size got = 0;
    AP4_UI08 big[5000];
    // One read of the source fills the buffer; a read never passes what
    // is buffered.
    ASSERT_EQ(buffered->ReadPartial(big, 3000, got), AP4_SUCCESS);
    EXPECT_EQ(got, 3000u);
    ASSERT_EQ(buffered->ReadPartial(big, sizeof(big), got), AP4_SUCCESS);
    // The rest of the buffer, 4096 - 3000. The call returns less than the 5000 asked for and does
    // not go on to the source.
    EXPECT_EQ(got, 1096u);
    EXPECT_EQ(source->reads, 1);
    // Inside the buffer: no source access.
    ASSERT_EQ(buffered->Seek(100), AP4_SUCCESS);
    ASSERT_EQ(buffered->ReadUI08(byte), AP4_SUCCESS);
    EXPECT_EQ(byte, static_cast<AP4_UI08>(100 * 7 + 3));
    EXPECT_EQ(source->reads, 1);
    EXPECT_EQ(source->seeks, 0);
    AP4_Position position = 0;
    ASSERT_EQ(buffered->Tell(position), AP4_SUCCESS);
    // The position the caller sees, not that of the source, which has already been read up to
    // 4096.
    EXPECT_EQ(position, 101u);
    // Ahead by up to the threshold: read and dropped, no seek.
    ASSERT_EQ(buffered->Seek(4096 + 131072), AP4_SUCCESS);
    // The source stands at 4096, so the gap is exactly 131072, the largest that is still crossed
    // by reading.
    EXPECT_EQ(source->seeks, 0);
    ASSERT_EQ(buffered->ReadUI08(byte), AP4_SUCCESS);
    EXPECT_EQ(byte, static_cast<AP4_UI08>((4096 + 131072) * 7 + 3));
    // Further ahead, or back: a seek.
    ASSERT_EQ(buffered->Seek(290000), AP4_SUCCESS);
    // The byte just read filled the buffer again and left the source at 135168 + 4096 = 139264.
    // From there to 290000 is 150736, more than the threshold.
    EXPECT_EQ(source->seeks, 1);
    ASSERT_EQ(buffered->Seek(10), AP4_SUCCESS);
    EXPECT_EQ(source->seeks, 2);
    ASSERT_EQ(buffered->ReadUI08(byte), AP4_SUCCESS);
    EXPECT_EQ(byte, static_cast<AP4_UI08>(10 * 7 + 3));
    // With nothing buffered, a read of a buffer's worth or more goes
    // straight to the source, whole.
    ASSERT_EQ(buffered->Seek(200000), AP4_SUCCESS);
    // Taken after the seek, so that only the reads of the next call are counted.
    const int reads = source->reads;
    ASSERT_EQ(buffered->ReadPartial(big, sizeof(big), got), AP4_SUCCESS);
    // All 5000 bytes in one call, more than the 4096 byte buffer could have supplied.
    EXPECT_EQ(got, sizeof(big));
    EXPECT_EQ(source->reads, reads + 1);
    EXPECT_EQ(big[4999], static_cast<AP4_UI08>(204999 * 7 + 3));
    ASSERT_EQ(buffered->Tell(position), AP4_SUCCESS);
    // The direct read goes around the buffer, yet the position must move with it, and the next
    // byte, read through the buffer again, has to continue at 205000.
    EXPECT_EQ(position, 205000u);
    ASSERT_EQ(buffered->ReadUI08(byte), AP4_SUCCESS);
    EXPECT_EQ(byte, static_cast<AP4_UI08>(205000 * 7 + 3));
    AP4_LargeSize size = 0;
    ASSERT_EQ(buffered->GetSize(size), AP4_SUCCESS);
    EXPECT_EQ(size, 300000u);
    EXPECT_EQ(buffered->WritePartial(&byte, 1, got), AP4_ERROR_NOT_SUPPORTED);
    // Going to the very end is allowed; it is the read there that reports the end of the stream.
    ASSERT_EQ(buffered->Seek(300000), AP4_SUCCESS);
    EXPECT_EQ(buffered->ReadPartial(&byte, 1, got), AP4_ERROR_EOS);
}

TEST(Ap4SubStream, IsAReadOnlyWindow)
{
    StreamRef container = MemoryOf(100);
    // Covers bytes 40 to 59 of the container, and positions in the window count from 0.
    StreamRef window(new AP4_SubStream(*container, 40, 20));
    AP4_LargeSize size = 0;
    ASSERT_EQ(window->GetSize(size), AP4_SUCCESS);
    EXPECT_EQ(size, 20u);
    AP4_UI08 bytes[30];
    AP4_Size got = 0;
    ASSERT_EQ(window->Seek(15), AP4_SUCCESS);
    container->Seek(0);  // windows reposition their container
    ASSERT_EQ(window->ReadPartial(bytes, 30, got), AP4_SUCCESS);
    // Only 20 - 15 bytes are left in the window, so the read comes back short without an error,
    // though the container has more.
    EXPECT_EQ(got, 5u);
    // Window position 15 is container position 55. The container was moved to 0 in between, so the
    // window has to keep its own position.
    EXPECT_EQ(bytes[0], static_cast<AP4_UI08>(55 * 7 + 3));
    EXPECT_EQ(window->ReadPartial(bytes, 1, got), AP4_ERROR_EOS);
    // One past the end is refused, while 20, the end itself, is allowed.
    EXPECT_EQ(window->Seek(21), AP4_FAILURE);
    EXPECT_EQ(window->Seek(20), AP4_SUCCESS);
    EXPECT_EQ(window->WritePartial(bytes, 1, got), AP4_ERROR_NOT_SUPPORTED);
    // A window reaching past its container ends with the container.
    StreamRef overhang(new AP4_SubStream(*container, 90, 50));
    ASSERT_EQ(overhang->Seek(5), AP4_SUCCESS);
    ASSERT_EQ(overhang->ReadPartial(bytes, 30, got), AP4_SUCCESS);
    // The window claims 50 bytes, but position 5 is container byte 95, and the container ends at
    // 100.
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(overhang->ReadPartial(bytes, 30, got), AP4_ERROR_EOS);
}

// ---------------------------------------------------------------- a real file

struct Packet {
    AP4_UI64 pos, size;
    // Signed, since ffprobe can report negative times.
    long long dts, pts;
    bool key;
};

std::vector<Packet> ProbePackets(const std::string& path, int stream_index)
{
    // Edit lists would shift or drop packets, while the sample table knows nothing of them, so
    // ffprobe is told to ignore them. Otherwise the times would not compare.
    const auto run = testtools::RunCommand(
        "ffprobe -v error -ignore_editlist 1 -select_streams " + std::to_string(stream_index) +
        " -show_entries packet=pos,size,dts,pts,flags -of csv=p=0 " + testtools::Quote(path));
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<Packet> packets;
    std::istringstream lines(run.output);
    std::string line;
    // Fields in ffprobe's order: pts, dts, size, pos, flags.
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string pts, dts, size, pos, flags;
        std::getline(fields, pts, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, size, ',');
        std::getline(fields, pos, ',');
        std::getline(fields, flags, ',');
        // std::stoull and std::stoll throw if a field does not start with a number, such as
        // ffprobe's "N/A", which fails the test. The flags field has a K for a key packet.
        packets.push_back({std::stoull(pos), std::stoull(size), std::stoll(dts), std::stoll(pts),
                           flags.find('K') != std::string::npos});
    }
    return packets;
}

class Ap4SampleTableFfmpeg : public ::testing::TestWithParam<testtools::Fixture> {};

TEST_P(Ap4SampleTableFfmpeg, EverySampleMatchesFfprobe)
{
    std::filesystem::path path;
    SUTURA_REQUIRE_FIXTURE(path, GetParam());
    std::ifstream file(path, std::ios::binary);
    // The additional parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a vector.
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    StreamRef stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())));
    AP4_DefaultAtomFactory factory;
    std::unique_ptr<AP4_Atom> moov;
    // Reads top-level boxes until the factory fails, which is also how the end of the file shows.
    // A box that cannot be parsed ends the loop just as quietly, and a 'moov' behind it would then
    // be missed.
    for (;;) {
        AP4_Atom* atom = nullptr;
        if (AP4_FAILED(factory.CreateAtomFromStream(*stream, atom))) break;
        if (atom->GetType() == AP4_ATOM_TYPE('m', 'o', 'o', 'v')) {
            // Takes ownership, and the tables below use boxes inside it, so `moov` has to live to
            // the end of the test.
            moov.reset(atom);
        } else {
            delete atom;
        }
    }
    // Casting a null pointer gives null, so the check below also covers a file where no 'moov' was
    // found.
    auto* movie = dynamic_cast<AP4_ContainerAtom*>(moov.get());
    ASSERT_NE(movie, nullptr);
    // Counts only the 'trak' boxes and doubles as ffprobe's stream index, so it relies on both
    // listing the tracks in the same order.
    int track = 0;
    for (auto* item = movie->GetChildren().FirstItem(); item; item = item->GetNext()) {
        auto* trak = dynamic_cast<AP4_ContainerAtom*>(item->GetData());
        if (trak == nullptr || trak->GetType() != AP4_ATOM_TYPE('t', 'r', 'a', 'k')) continue;
        auto* stbl = dynamic_cast<AP4_ContainerAtom*>(trak->FindChild("mdia/minf/stbl"));
        ASSERT_NE(stbl, nullptr);
        AP4_AtomSampleTable table(stbl, *stream);
        const std::vector<Packet> packets = ProbePackets(path.string(), track);
        ASSERT_EQ(table.GetSampleCount(), packets.size()) << "track " << track;
        // Keeps the comparison from passing on a track with next to nothing in it.
        ASSERT_GT(packets.size(), 10u);
        for (AP4_Ordinal i = 0; i < packets.size(); ++i) {
            AP4_Sample sample;
            ASSERT_EQ(table.GetSample(i, sample), AP4_SUCCESS) << "track " << track << " sample " << i;
            // Packets are matched by position in the list, which works because both sides list a
            // track's samples in storage order.
            const Packet& p = packets[i];
            ASSERT_EQ(sample.GetOffset(), p.pos) << "track " << track << " sample " << i;
            ASSERT_EQ(sample.GetSize(), p.size) << "track " << track << " sample " << i;
            ASSERT_EQ(static_cast<long long>(sample.GetDts()), p.dts) << "track " << track << " sample " << i;
            ASSERT_EQ(static_cast<long long>(sample.GetCts()), p.pts) << "track " << track << " sample " << i;
            ASSERT_EQ(sample.IsSync(), p.key) << "track " << track << " sample " << i;
        }
        // The boxes of this track write back byte for byte.
        Bytes original(bytes.begin() + static_cast<long>(stbl->GetSourceOffset()),
                       bytes.begin() + static_cast<long>(stbl->GetSourceOffset() + stbl->GetSize()));
        // `original` is cut from the file by the offset and size the box itself reports, so a
        // wrong source offset fails here too.
        EXPECT_EQ(WriteOut(*stbl), original) << "track " << track;
        ++track;
    }
    // Both fixtures have two tracks. Without this check a file whose tracks were skipped would
    // pass.
    EXPECT_EQ(track, 2);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Ap4SampleTableFfmpeg,
                         ::testing::Values(testtools::Fixture::H264Aac, testtools::Fixture::Co64),
                         [](const ::testing::TestParamInfo<testtools::Fixture>& info) {
                             return std::string(testtools::FixtureName(info.param));
                         });

}  // namespace
