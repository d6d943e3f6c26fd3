/*
 * Joins small tracks built in memory through the merged sample table and compares its answers with
 * the pieces' own or with numbers worked out by hand. The bytes of a sample tell its piece and its
 * place there, so a wrong lookup shows in the data. The table is given raw track pointers, so the
 * tests keep the pieces alive beside it and call Init before the lookups, save where the
 * uninitialised state is the subject. The earlier tests lay pieces end to end; later ones add
 * start times and edit lists, and the last puts an insertion stream under one piece.
 */
#include "merge/InterTrackSampleTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap4/Ap4.h"
#include "tests/tools/LogCapture.h"

namespace {

using sutura::CAP4Ptr;

// A visual description whose 'avcC' carries `sps_tag` in its parameter set,
// so that two tags give two different descriptions.
AP4_SampleDescription* AvcDescription(AP4_UI08 sps_tag)
{
    // The tag is the last byte of this set, and everything else in the description is the same for
    // each call, so equal tags give equal descriptions.
    const AP4_UI08 sps[] = {0x67, 0x42, 0xC0, 0x0D, sps_tag};
    const AP4_UI08 pps[] = {0x68, 0xCE, 0x3C, 0x80};
    AP4_Array<AP4_DataBuffer> sequence;
    AP4_Array<AP4_DataBuffer> picture;
    sequence.Append(AP4_DataBuffer(sps, sizeof(sps)));
    picture.Append(AP4_DataBuffer(pps, sizeof(pps)));
    return new AP4_AvcSampleDescription(AP4_ATOM_TYPE('a', 'v', 'c', '1'), 64, 48, 24, "", 66, 13, 0xC0, 4, sequence,
                                        picture);
}

struct SampleSpec {
    AP4_UI32 duration;
    bool sync;
    AP4_Ordinal description;  // the piece's own index
};

// One piece's track over samples held in memory: sample k is 4 bytes, all
// equal to `tag` + k, grouped into chunks of `chunk_size`.
struct PieceSpec {
    // Tags within a test lie at least 0x10 apart, so pieces of up to 16 samples never share a byte
    // value.
    AP4_UI08 tag;
    AP4_Cardinal chunk_size;
    // Given apart from the samples and not checked against them here; the specs keep it equal to
    // the sum of the durations, such as 300 + 300 + 400 = 1000.
    AP4_UI64 media_duration;
    std::vector<AP4_UI08> descriptions;  // sps tags, one description each
    std::vector<SampleSpec> samples;
};

std::unique_ptr<AP4_Track> MakePiece(const PieceSpec& spec)
{
    // This pointer drops its reference on return. The samples added below hold their own, which
    // keeps the bytes readable for as long as the track lives.
    auto data = CAP4Ptr<AP4_MemoryByteStream>::Adopt(new AP4_MemoryByteStream());
    auto* table = new AP4_SyntheticSampleTable(spec.chunk_size);
    // EXPECT and not ASSERT, since an ASSERT returns without a value and this function has one to
    // return.
    for (AP4_UI08 tag : spec.descriptions) EXPECT_EQ(table->AddSampleDescription(AvcDescription(tag)), AP4_SUCCESS);
    for (size_t k = 0; k < spec.samples.size(); ++k) {
        const AP4_UI08 byte = static_cast<AP4_UI08>(spec.tag + k);
        const AP4_UI08 bytes[4] = {byte, byte, byte, byte};
        EXPECT_EQ(data->Write(bytes, 4), AP4_SUCCESS);
        const SampleSpec& s = spec.samples[k];
        // With a decoding time of 0 the table puts a sample where the one before it ends, so the
        // durations alone set the times: 0, 300 and 600 for durations of 300, 300 and 400.
        EXPECT_EQ(table->AddSample(*data.Get(), 4 * k, 4, s.duration, s.description, 0, 0, s.sync), AP4_SUCCESS);
    }
    // The track takes over the sample table. Movie and media time scale are both 1000, so a
    // duration is the same number in either; width and height are 16.16 fixed point.
    return std::make_unique<AP4_Track>(AP4_Track::TYPE_VIDEO, table, 1, 1000, spec.media_duration, 1000,
                                       spec.media_duration, "und", 64 << 16, 48 << 16);
}

// Three pieces, the second empty: A with 3 samples in 3 chunks lasting 1000,
// B with 5 samples in chunks of 2, 2 and 1 lasting 2000 (sync at 0 and 3).
class ThreePieces : public ::testing::Test {
protected:
    void SetUp() override
    {
        pieces.push_back(MakePiece({0x10, 1, 1000, {1}, {{300, true, 0}, {300, false, 0}, {400, false, 0}}}));
        pieces.push_back(MakePiece({0x20, 1, 0, {1}, {}}));
        pieces.push_back(MakePiece(
            {0x30, 2, 2000, {1}, {{400, true, 0}, {400, false, 0}, {400, false, 0}, {400, true, 0}, {400, false, 0}}}));
        // Filled only once all pieces are made; the pointers stay owned by `pieces`, which is
        // declared first and so is destroyed after the table.
        for (auto& piece : pieces) tracks.push_back(piece.get());
        ASSERT_EQ(table.Init(tracks.data(), static_cast<AP4_UI32>(tracks.size())), AP4_SUCCESS);
    }

    std::vector<std::unique_ptr<AP4_Track>> pieces;
    std::vector<AP4_Track*> tracks;
    testtools::LogCapture log;
    // Declared after the log it writes to, because members are built in order and destroyed in
    // reverse.
    AP4_InterTrackSampleTable table{log.Logger()};
};

// Where each merged index lands: piece, local index, merged chunk and
// position in it.
struct Placement {
    AP4_Ordinal index;
    AP4_UI32 piece;
    AP4_Ordinal local;
    AP4_Ordinal chunk;
    AP4_Ordinal position;
};
// Entry i describes merged index i, so a test can pick one by index. Index 6 is the last piece's
// local sample 3: chunks of 2 put it in local chunk 1 at position 1, and the 3 chunks of the first
// piece make that merged chunk 4.
const Placement kPlacements[] = {
    {0, 0, 0, 0, 0}, {1, 0, 1, 1, 0}, {2, 0, 2, 2, 0}, {3, 2, 0, 3, 0},
    {4, 2, 1, 3, 1}, {5, 2, 2, 4, 0}, {6, 2, 3, 4, 1}, {7, 2, 4, 5, 0},
};

// Checks one lookup against the piece's own track.
void ExpectPlacement(AP4_InterTrackSampleTable& table, std::vector<AP4_Track*>& tracks, const Placement& want)
{
    SCOPED_TRACE("merged index " + std::to_string(want.index));
    EXPECT_EQ(table._GetTrackIndexBySampleIndex(want.index), want.piece);
    AP4_Sample got;
    AP4_Sample own;
    ASSERT_EQ(table.GetSample(want.index, got), AP4_SUCCESS);
    // The piece's own answer is the reference, moved only in time: merged index 5 is local sample
    // 2 at 800, and its piece starts at 1000, so 1800 is expected.
    ASSERT_EQ(tracks[want.piece]->GetSample(want.local, own), AP4_SUCCESS);
    EXPECT_EQ(got.GetOffset(), own.GetOffset());
    // On the merged time line.
    EXPECT_EQ(got.GetDts(), table.GetTrackExtent(want.piece).start_time + own.GetDts());
    EXPECT_EQ(got.GetDuration(), own.GetDuration());
    EXPECT_EQ(got.IsSync(), own.IsSync());
    AP4_DataBuffer data;
    ASSERT_EQ(got.ReadData(data), AP4_SUCCESS);
    ASSERT_EQ(data.GetDataSize(), 4u);
    // Only pieces 0 and 2 have samples, so two tags are enough; merged index 6 must read 0x30 + 3
    // = 0x33.
    const AP4_UI08 tag = want.piece == 0 ? 0x10 : 0x30;
    EXPECT_EQ(data.GetData()[0], tag + want.local);

    AP4_Ordinal chunk = 99;
    AP4_Ordinal position = 99;
    ASSERT_EQ(table.GetSampleChunkPosition(want.index, chunk, position), AP4_SUCCESS);
    EXPECT_EQ(chunk, want.chunk);
    EXPECT_EQ(position, want.position);
}

TEST_F(ThreePieces, SumsAndExtents)
{
    EXPECT_EQ(table.GetSampleCount(), 8u);
    EXPECT_EQ(table.GetDuration(), 3000u);
    const struct {
        AP4_UI32 first_chunk;
        AP4_UI32 first_sample;
        AP4_UI64 start_time;
    } want[] = {{0, 0, 0}, {3, 3, 1000}, {3, 3, 1000}};
    // The empty piece adds no chunk, sample or time, so it has the same extent start as the piece
    // after it. A lookup by start alone could therefore land on either.
    for (AP4_UI32 i = 0; i < 3; ++i) {
        EXPECT_EQ(table.GetTrackExtent(i).first_chunk, want[i].first_chunk) << i;
        EXPECT_EQ(table.GetTrackExtent(i).first_sample, want[i].first_sample) << i;
        EXPECT_EQ(table.GetTrackExtent(i).start_time, want[i].start_time) << i;
    }
}

// In order (the cache moves on piece by piece, over the empty one), then
// jumps back and forth give the answers of a fresh table.
TEST_F(ThreePieces, IndexAndChunkTranslation)
{
    for (const Placement& p : kPlacements) ExpectPlacement(table, tracks, p);
    for (AP4_Ordinal jump : {1u, 7u, 0u, 5u, 3u, 2u, 6u, 4u}) {
        ExpectPlacement(table, tracks, kPlacements[jump]);
        // This table has answered nothing yet, so it cannot carry over a piece remembered from the
        // jump before.
        AP4_InterTrackSampleTable fresh(log.Logger());
        ASSERT_EQ(fresh.Init(tracks.data(), 3), AP4_SUCCESS);
        ExpectPlacement(fresh, tracks, kPlacements[jump]);
    }
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ThreePieces, IndexPastTheEnd)
{
    AP4_Sample sample;
    AP4_Ordinal chunk = 0;
    AP4_Ordinal position = 0;
    EXPECT_EQ(table.GetSample(8, sample), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(table.GetSampleChunkPosition(8, chunk, position), AP4_ERROR_INVALID_PARAMETERS);
    // Zero is also a real index, so the log line is what tells this refusal from a sync sample
    // found at 0.
    EXPECT_EQ(table.GetNearestSyncSampleIndex(8, true), 0u);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // In the order of the three calls above, and matched letter for letter: a change to the
    // wording in the table needs the same change here.
    const char* const want[] = {
        "AP4_InterTrackSampleTable::GetSample: -->sample index larger than smaple count",
        "AP4_InterTrackSampleTable::GetSampleChunkPosition: -->index larger than sample count",
        "AP4_InterTrackSampleTable::GetNearestSyncSampleIndex: -->index invalid, index=8, sample count=8",
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].level, 1);
        EXPECT_NE(lines[i].text.find(want[i]), std::string::npos) << lines[i].text;
    }
}

TEST_F(ThreePieces, TimeStampTranslation)
{
    struct Case {
        AP4_UI64 timestamp;
        AP4_UI32 piece;
        AP4_Result result;
        AP4_Ordinal index;
    };
    // 3000 is the end of the last piece: accepted here, and the piece's own
    // table finds no sample there.
    const Case cases[] = {
        {0, 0, AP4_SUCCESS, 0},    {299, 0, AP4_SUCCESS, 0},  {300, 0, AP4_SUCCESS, 1}, {999, 0, AP4_SUCCESS, 2},
        {1000, 2, AP4_SUCCESS, 3}, {1399, 2, AP4_SUCCESS, 3}, {1400, 2, AP4_SUCCESS, 4}, {500, 0, AP4_SUCCESS, 1},
        {2999, 2, AP4_SUCCESS, 7}, {3000, 2, AP4_FAILURE, 0},
    };
    // 1000 ends the first piece and begins both others, and must go to the last one, which has a
    // sample there. 1399 is 399 into that piece and still in its first sample of 400; 1400 opens
    // the next. 500 comes after 1400 so that the lookup also has to go back.
    for (const Case& c : cases) {
        SCOPED_TRACE("timestamp " + std::to_string(c.timestamp));
        EXPECT_EQ(table._GetTrackIndexByTimeStamp(c.timestamp), c.piece);
        AP4_Ordinal index = 0;
        EXPECT_EQ(table.GetSampleIndexForTimeStamp(c.timestamp, index), c.result);
        // On failure only the result counts; the index is left unchecked.
        if (c.result == AP4_SUCCESS) {
            EXPECT_EQ(index, c.index);
        }
    }
    EXPECT_TRUE(log.Lines().empty());

    AP4_Ordinal index = 0;
    // One tick past the end is refused by the merged table itself and logged, unlike 3000, which
    // fails without a log line.
    EXPECT_EQ(table.GetSampleIndexForTimeStamp(3001, index), AP4_ERROR_INVALID_PARAMETERS);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].text.find(
                  "AP4_InterTrackSampleTable::GetSampleIndexForTimeStamp: -->timestamp larger than total time"),
              std::string::npos);
}

// The search stays in the sample's piece.
TEST_F(ThreePieces, NearestSyncSample)
{
    struct Case {
        AP4_Ordinal index;
        bool before;
        AP4_Ordinal want;
    };
    const Case cases[] = {{2, true, 0}, {4, true, 3}, {7, true, 6}, {4, false, 6}, {6, false, 6}};
    for (const Case& c : cases) {
        // The same question put to the piece itself, with the index moved by the 3 samples before
        // the last piece. Index 7 is local 4; the sync sample before it is local 3, which gives 6.
        AP4_Ordinal local = tracks[c.index < 3 ? 0 : 2]->GetNearestSyncSampleIndex(c.index < 3 ? c.index : c.index - 3,
                                                                                   c.before);
        EXPECT_EQ(table.GetNearestSyncSampleIndex(c.index, c.before), c.want) << c.index << " " << c.before;
        EXPECT_EQ(c.want, (c.index < 3 ? 0 : 3) + local) << c.index;
    }
}

// Empty pieces are skipped, also at the start.
TEST(InterTrackSampleTable, EmptyFirstPiece)
{
    std::vector<std::unique_ptr<AP4_Track>> pieces;
    pieces.push_back(MakePiece({0x20, 1, 0, {1}, {}}));
    pieces.push_back(MakePiece({0x10, 2, 600, {1}, {{300, true, 0}, {300, false, 0}}}));
    std::vector<AP4_Track*> tracks{pieces[0].get(), pieces[1].get()};
    testtools::LogCapture log;
    AP4_InterTrackSampleTable table(log.Logger());
    ASSERT_EQ(table.Init(tracks.data(), 2), AP4_SUCCESS);
    // Both pieces start at sample 0, chunk 0 and time 0, so the search must pass over the empty
    // one and not stop at the first extent that begins there.
    EXPECT_EQ(table._GetTrackIndexBySampleIndex(0), 1u);
    EXPECT_EQ(table._GetTrackIndexByTimeStamp(0), 1u);
    AP4_Ordinal index = 99;
    EXPECT_EQ(table.GetSampleIndexForTimeStamp(0, index), AP4_SUCCESS);
    EXPECT_EQ(index, 0u);
    AP4_Ordinal chunk = 99;
    AP4_Ordinal position = 99;
    ASSERT_EQ(table.GetSampleChunkPosition(1, chunk, position), AP4_SUCCESS);
    EXPECT_EQ(chunk, 0u);
    EXPECT_EQ(position, 1u);
}

TEST(InterTrackSampleTable, InvalidInitAndUninitialised)
{
    testtools::LogCapture log;
    AP4_InterTrackSampleTable table(log.Logger());
    auto piece = MakePiece({0x10, 1, 300, {1}, {{300, true, 0}}});
    AP4_Track* tracks[] = {piece.get(), nullptr};
    EXPECT_EQ(table.Init(nullptr, 1), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(table.Init(tracks, 0), AP4_ERROR_INVALID_PARAMETERS);
    // The first track is good, yet Init refuses the whole list; the sample count of 0 below shows
    // that nothing of it was kept.
    EXPECT_EQ(table.Init(tracks, 2), AP4_ERROR_INVALID_PARAMETERS);  // a null track
    const auto init = log.Lines();
    ASSERT_EQ(init.size(), 3u);
    EXPECT_NE(init[0].text.find("AP4_InterTrackSampleTable::Init: -->invalid parameters, ppTracks=0, track_count=1"),
              std::string::npos)
        << init[0].text;
    // Drops the three Init lines, so that the count at the end covers just the lookups.
    log.Sink().Clear();

    AP4_Sample sample;
    AP4_Ordinal index = 0;
    EXPECT_EQ(table.GetSampleCount(), 0u);
    EXPECT_EQ(table.GetSample(0, sample), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(table.GetSampleIndexForTimeStamp(0, index), AP4_FAILURE);
    EXPECT_EQ(table.GetSampleDescriptionCount(), 0u);
    EXPECT_EQ(table.GetSampleDescription(0), nullptr);
    EXPECT_EQ(table._GetTrackIndexByTimeStamp(5), 0u);
    // Four of the six lookups above log this; the other two give their empty answer without it.
    EXPECT_EQ(log.Find("-->uninitialized").size(), 4u);
}

// Identical descriptions are shared (the first piece's first); each sample
// names its own piece's description in the merged list, down to the
// generated 'stsd' and 'stsc'.
TEST(InterTrackSampleTable, DistinctDescriptions)
{
    std::vector<std::unique_ptr<AP4_Track>> pieces;
    pieces.push_back(MakePiece({0x10, 1, 600, {1}, {{300, true, 0}, {300, false, 0}}}));
    pieces.push_back(MakePiece({0x20, 1, 300, {1}, {{300, true, 0}}}));
    // Its own first description is new, its second is the shared one.
    pieces.push_back(MakePiece({0x30, 1, 900, {2, 1}, {{300, true, 0}, {300, true, 1}, {300, true, 0}}}));
    std::vector<AP4_Track*> tracks{pieces[0].get(), pieces[1].get(), pieces[2].get()};

    testtools::LogCapture log;
    auto table = std::make_unique<AP4_InterTrackSampleTable>(log.Logger());
    ASSERT_EQ(table->Init(tracks.data(), 3), AP4_SUCCESS);
    ASSERT_EQ(table->GetSampleDescriptionCount(), 2u);
    // Compares pointers, not contents: the merged list hands out the pieces' own description
    // objects, so the pieces must outlive it.
    EXPECT_EQ(table->GetSampleDescription(0), pieces[0]->GetSampleDescription(0));
    EXPECT_EQ(table->GetSampleDescription(1), pieces[2]->GetSampleDescription(0));
    EXPECT_EQ(table->GetSampleDescription(2), nullptr);

    // The last piece's own indices 0, 1, 0 become 1, 0, 1: its first description is appended as
    // entry 1, and its second equals entry 0.
    const AP4_Ordinal want[] = {0, 0, 0, 1, 0, 1};
    for (AP4_Ordinal i = 0; i < 6; ++i) {
        AP4_Sample sample;
        ASSERT_EQ(table->GetSample(i, sample), AP4_SUCCESS);
        EXPECT_EQ(sample.GetDescriptionIndex(), want[i]) << i;
    }

    // The track takes over the table, so `table` is null from here on. Its sample table atoms are
    // generated from the merged answers.
    AP4_Track merged(AP4_Track::TYPE_VIDEO, table.release(), 1, 1000, 1800, 1000, 1800, "eng", 64 << 16, 48 << 16);
    auto* stbl = dynamic_cast<AP4_ContainerAtom*>(merged.GetTrakAtom()->FindChild("mdia/minf/stbl"));
    ASSERT_NE(stbl, nullptr);
    auto* stsd = dynamic_cast<AP4_StsdAtom*>(stbl->FindChild("stsd"));
    ASSERT_NE(stsd, nullptr);
    EXPECT_EQ(stsd->GetSampleDescriptionCount(), 2u);
    // Only chunk lookups follow, which come from the atoms alone, so a stream without data will
    // do.
    auto empty = CAP4Ptr<AP4_MemoryByteStream>::Adopt(new AP4_MemoryByteStream());
    AP4_AtomSampleTable written(stbl, *empty.Get());
    for (AP4_Ordinal i = 0; i < 6; ++i) {
        AP4_Ordinal chunk = 0;
        AP4_Ordinal position = 0;
        AP4_Ordinal description = 99;
        ASSERT_EQ(written.GetChunkForSample(i, chunk, position, description), AP4_SUCCESS);
        EXPECT_EQ(chunk, i) << i;  // one sample per chunk, numbered on
        // An 'stsc' entry gives one description to whole chunks, so samples 3, 4 and 5 can differ
        // here only because each has a chunk to itself.
        EXPECT_EQ(description, want[i]) << i;
    }
}

// ---------------------------------------------------------------- placed on the pieces' presentation

// A piece of `count` samples of 100 ticks, one per chunk, shown as `edits`
// say (none: all of it) and lasting as long as they do.
std::unique_ptr<AP4_Track> ShownPiece(AP4_UI08 tag, AP4_Cardinal count, const std::vector<AP4_ElstEntry>& edits)
{
    // The media duration covers all samples, hidden ones included; what is shown is set below, in
    // the edit list and the track header.
    auto track = MakePiece({tag, 1, 100ull * count, {1}, std::vector<SampleSpec>(count, SampleSpec{100, true, 0})});
    if (edits.empty()) return track;
    auto* elst = new AP4_ElstAtom();
    auto* edts = new AP4_ContainerAtom(AP4_ATOM_TYPE_EDTS);
    AP4_UI64 duration = 0;
    for (const AP4_ElstEntry& edit : edits) {
        EXPECT_EQ(elst->AddEntry(edit), AP4_SUCCESS);
        duration += edit.m_SegmentDuration;
    }
    // Each AddChild passes ownership up, from the list to its container and on to the track's
    // atom, so nothing is deleted here. Position 1 puts the container behind the first child.
    EXPECT_EQ(edts->AddChild(elst), AP4_SUCCESS);
    EXPECT_EQ(track->GetTrakAtom()->AddChild(edts, 1), AP4_SUCCESS);
    // The track header gives the shown time, edits without media included: 50 + 400 = 450 for the
    // piece that begins with an empty edit.
    EXPECT_EQ(track->GetTrakAtom()->GetTkhdAtom()->SetDuration(duration), AP4_SUCCESS);
    return track;
}

// What the merged track takes of one piece.
struct TakenWant {
    AP4_UI32 first_own;  // the piece's first sample taken
    AP4_UI32 count;
    AP4_UI64 start;           // its merged decoding time
    AP4_UI32 last_duration;  // of the last sample taken
};

struct ShownCase {
    const char* name;
    std::vector<std::pair<AP4_Cardinal, std::vector<AP4_ElstEntry>>> pieces;  // sample count, edits
    // Where each piece begins on the merged presentation. One entry per piece is needed, since
    // Init gets only a pointer to them.
    std::vector<AP4_UI64> starts;
    std::vector<TakenWant> want;
    AP4_UI64 duration;
    // The merged track is shown as `empty` ticks of nothing, then `shown` ticks of media from
    // decoding time `start`.
    AP4_UI64 empty;  // of the merged edit list
    AP4_UI64 start;
    AP4_UI64 shown;
};

// Found by the test framework by its name and argument type; without it a failing case would be
// printed as raw bytes.
void PrintTo(const ShownCase& c, std::ostream* out)
{
    *out << c.name;
}

// The media time that marks an edit with nothing to show.
const AP4_SI64 kEmpty = -1;

class PlacedOnThePresentation : public ::testing::TestWithParam<ShownCase> {};

TEST_P(PlacedOnThePresentation, Seams)
{
    const ShownCase& c = GetParam();
    std::vector<std::unique_ptr<AP4_Track>> pieces;
    std::vector<AP4_Track*> tracks;
    for (size_t p = 0; p < c.pieces.size(); ++p) {
        pieces.push_back(ShownPiece(static_cast<AP4_UI08>(0x10 * (p + 1)), c.pieces[p].first, c.pieces[p].second));
        tracks.push_back(pieces.back().get());
    }
    testtools::LogCapture log;
    AP4_InterTrackSampleTable table(log.Logger());
    ASSERT_EQ(table.Init(tracks.data(), static_cast<AP4_UI32>(tracks.size()), c.starts.data()), AP4_SUCCESS);

    AP4_Ordinal index = 0;
    // Runs on across the pieces without a reset, so a gap or an overlap at a seam fails at the
    // first sample of the next piece.
    AP4_UI64 dts = 0;
    for (size_t p = 0; p < c.want.size(); ++p) {
        SCOPED_TRACE("piece " + std::to_string(p));
        const TakenWant& want = c.want[p];
        EXPECT_EQ(table.GetTrackExtent(static_cast<AP4_UI32>(p)).first_sample, index);
        EXPECT_EQ(table.GetTrackExtent(static_cast<AP4_UI32>(p)).start_time, want.start);
        for (AP4_UI32 k = 0; k < want.count; ++k, ++index) {
            AP4_Sample sample;
            ASSERT_EQ(table.GetSample(index, sample), AP4_SUCCESS);
            // One sequence: each sample where the one before ends.
            EXPECT_EQ(sample.GetDts(), dts) << "merged sample " << index;
            dts += sample.GetDuration();
            AP4_DataBuffer data;
            ASSERT_EQ(sample.ReadData(data), AP4_SUCCESS);
            // Shows that the right samples were left out: in "PrimingLeftOut" the second piece
            // must begin with 0x21, not with 0x20.
            EXPECT_EQ(data.GetData()[0], 0x10 * (p + 1) + want.first_own + k) << "merged sample " << index;
            // Only the last sample taken from a piece may be stretched or cut to meet the next
            // one; all others keep their 100 ticks.
            EXPECT_EQ(sample.GetDuration(), k + 1 == want.count ? want.last_duration : 100u) << "merged sample " << index;
            AP4_Ordinal chunk = 0;
            AP4_Ordinal position = 9;
            ASSERT_EQ(table.GetSampleChunkPosition(index, chunk, position), AP4_SUCCESS);
            // Merged chunk numbers have no holes where samples are left out: in "PrimingLeftOut"
            // merged sample 5 is in its piece's own chunk 1, and its merged chunk is 5.
            EXPECT_EQ(chunk, index);
            EXPECT_EQ(position, 0u);
        }
    }
    EXPECT_EQ(table.GetSampleCount(), index);
    EXPECT_EQ(table.GetDuration(), c.duration);
    // The durations handed out have to add up to the total the table reports, also where a seam
    // changed one.
    EXPECT_EQ(dts, c.duration);
    EXPECT_EQ(table.GetPresentationEmpty(), c.empty);
    EXPECT_EQ(table.GetPresentationStart(), c.start);
    EXPECT_EQ(table.GetPresentationShown(), c.shown);
}

// In "PrimingLeftOut" the first piece keeps its hidden sample, so merged media runs 100 ahead of
// the presentation: start 400 becomes decoding time 500, where the first piece's 5 samples end,
// and the second one's hidden sample has no room. A start of 450 after 400 ticks stretches the
// last sample to 150, and 380 cuts it to 80. With 200, the last sample begins at 300 and keeps 1
// tick, so the next piece starts at 301. An empty edit of 50 is no media: start 450 becomes
// decoding time 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacedOnThePresentation,
    ::testing::Values(
        // Pieces encoded one by one: each edit list skips a priming sample,
        // which would run into the piece before.
        ShownCase{"PrimingLeftOut",
                  {{5, {{400, 100}}}, {5, {{400, 100}}}, {5, {{400, 100}}}},
                  {0, 400, 800},
                  {{0, 5, 0, 100}, {1, 4, 500, 100}, {1, 4, 900, 100}},
                  1300, 0, 100, 1200},
        ShownCase{"GapTakenByTheSampleBefore", {{4, {}}, {4, {}}}, {0, 450}, {{0, 4, 0, 150}, {0, 4, 450, 100}}, 850, 0,
                  0, 850},
        ShownCase{"OverlapOfLessThanASample", {{4, {}}, {4, {}}}, {0, 380}, {{0, 4, 0, 80}, {0, 4, 380, 100}}, 780, 0,
                  0, 780},
        // Pieces cut from one recording: what the second one's edit list
        // hides is no part of the first one, and stays.
        ShownCase{"HiddenSamplesThatFillAGapStay",
                  {{4, {}}, {5, {{400, 100}}}},
                  {0, 500},
                  {{0, 4, 0, 100}, {0, 5, 400, 100}},
                  900, 0, 0, 900},
        ShownCase{"HiddenEndLeftOut", {{4, {{300, 0}}}, {4, {}}}, {0, 300}, {{0, 3, 0, 100}, {0, 4, 300, 100}}, 700, 0,
                  0, 700},
        // No sample to leave out: the piece starts later, by what the one
        // before cannot give up.
        ShownCase{"OverlapNoSampleTakes", {{4, {}}, {4, {}}}, {0, 200}, {{0, 4, 0, 1}, {0, 4, 301, 100}}, 701, 0, 0,
                  701},
        ShownCase{"EmptyEditBeforeTheFirstPiece",
                  {{4, {{50, kEmpty}, {400, 0}}}, {4, {}}},
                  {0, 450},
                  {{0, 4, 0, 100}, {0, 4, 400, 100}},
                  800, 50, 0, 800}),
    [](const ::testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

// Samples read through a piece's insertion stream: a sample that holds a
// run grows by it and reads it first, the samples after it move on, and
// one description can stand for all.
TEST(InterTrackSampleTable, SamplesReadThroughAPieceStream)
{
    std::vector<std::unique_ptr<AP4_Track>> pieces;
    pieces.push_back(MakePiece({0x10, 1, 300, {1}, {{100, true, 0}, {100, false, 0}, {100, false, 0}}}));
    pieces.push_back(MakePiece({0x20, 1, 200, {2}, {{100, true, 0}, {100, false, 0}}}));
    std::vector<AP4_Track*> tracks{pieces[0].get(), pieces[1].get()};
    testtools::LogCapture log;
    AP4_InterTrackSampleTable table(log.Logger());
    ASSERT_EQ(table.Init(tracks.data(), 2), AP4_SUCCESS);
    ASSERT_EQ(table.GetSampleDescriptionCount(), 2u);

    // Two bytes before the second piece's first sample.
    AP4_Sample own;
    ASSERT_EQ(pieces[1]->GetSample(0, own), AP4_SUCCESS);
    // GetDataStream returns a reference that the caller must release, so it is adopted and not
    // added to.
    auto data = CAP4Ptr<AP4_ByteStream>::Adopt(own.GetDataStream());
    auto inserted = CAP4Ptr<AP4_InsertionByteStream>::Adopt(new AP4_InsertionByteStream(*data.Get()));
    AP4_Ordinal block = 0;
    const AP4_UI08 run[] = {0xAA, 0xBB};
    ASSERT_EQ(inserted->AddBlock(AP4_DataBuffer(run, 2), block), AP4_SUCCESS);
    // The offset is the one in the piece's own stream, before anything is put in. A run at the
    // start of a sample belongs to that sample.
    ASSERT_EQ(inserted->Insert(own.GetOffset(), block), AP4_SUCCESS);
    // Set after Init and for piece 1 alone; the first piece goes on reading its own stream.
    ASSERT_EQ(table.SetPieceStream(1, inserted.Get()), AP4_SUCCESS);
    // Takes the place of the merged list of two, so every sample must now name index 0, also those
    // of the second piece.
    ASSERT_EQ(table.SetSingleDescription(AvcDescription(3)), AP4_SUCCESS);
    EXPECT_EQ(table.GetSampleDescriptionCount(), 1u);

    const std::vector<std::vector<AP4_UI08>> want = {
        {0x10, 0x10, 0x10, 0x10}, {0x11, 0x11, 0x11, 0x11}, {0x12, 0x12, 0x12, 0x12},
        {0xAA, 0xBB, 0x20, 0x20, 0x20, 0x20}, {0x21, 0x21, 0x21, 0x21}};
    // Merged sample 3 grows from 4 to 6 bytes and begins with the run. Sample 4 has to be read 2
    // bytes further on, at 6 instead of 4; from its old offset it would begin with two bytes of
    // 0x20.
    for (AP4_Ordinal i = 0; i < want.size(); ++i) {
        AP4_Sample sample;
        ASSERT_EQ(table.GetSample(i, sample), AP4_SUCCESS);
        EXPECT_EQ(sample.GetDescriptionIndex(), 0u) << i;
        AP4_DataBuffer bytes;
        ASSERT_EQ(sample.ReadData(bytes), AP4_SUCCESS) << i;
        EXPECT_EQ(std::vector<AP4_UI08>(bytes.GetData(), bytes.GetData() + bytes.GetDataSize()), want[i]) << i;
    }
}

}  // namespace
