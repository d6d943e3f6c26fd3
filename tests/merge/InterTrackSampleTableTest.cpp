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
// so that two tags give two different descriptions; with a 'btrt' of
// `bitrate` when it is not 0.
AP4_SampleDescription* AvcDescription(AP4_UI08 sps_tag, AP4_UI32 bitrate = 0)
{
    const AP4_UI08 sps[] = {0x67, 0x42, 0xC0, 0x0D, sps_tag};
    const AP4_UI08 pps[] = {0x68, 0xCE, 0x3C, 0x80};
    AP4_Array<AP4_DataBuffer> sequence;
    AP4_Array<AP4_DataBuffer> picture;
    sequence.Append(AP4_DataBuffer(sps, sizeof(sps)));
    picture.Append(AP4_DataBuffer(pps, sizeof(pps)));
    auto* description = new AP4_AvcSampleDescription(AP4_ATOM_TYPE('a', 'v', 'c', '1'), 64, 48, 24, "", 66, 13,
                                                     0xC0, 4, sequence, picture);
    if (bitrate == 0) return description;
    // The same again, with the bit rate box among its details.
    std::unique_ptr<AP4_AvcSampleDescription> plain(description);
    AP4_AtomParent details;
    details.AddChild(new AP4_BtrtAtom(0, bitrate, bitrate));
    return new AP4_AvcSampleDescription(AP4_ATOM_TYPE('a', 'v', 'c', '1'), 64, 48, 24, "", &plain->GetAvccAtom(),
                                        &details);
}

// AAC with a two-byte decoder configuration and the given bit rates.
AP4_SampleDescription* AacDescription(AP4_UI08 config, AP4_UI32 bitrate)
{
    const AP4_UI08 info[] = {0x12, config};
    const AP4_DataBuffer decoder_info(info, sizeof(info));
    AP4_AtomParent details;
    details.AddChild(new AP4_BtrtAtom(0, bitrate, bitrate));
    return new AP4_MpegAudioSampleDescription(0x40, 44100, 16, 2, &decoder_info, 0, bitrate, bitrate, &details);
}

struct SampleSpec {
    AP4_UI32 duration;
    bool sync;
    AP4_Ordinal description;  // the piece's own index
};

// One piece's track over samples held in memory: sample k is 4 bytes, all
// equal to `tag` + k, grouped into chunks of `chunk_size`.
struct PieceSpec {
    AP4_UI08 tag;
    AP4_Cardinal chunk_size;
    AP4_UI64 media_duration;
    std::vector<AP4_UI08> descriptions;  // sps tags, one description each
    std::vector<SampleSpec> samples;
};

std::unique_ptr<AP4_Track> MakePiece(const PieceSpec& spec)
{
    auto data = CAP4Ptr<AP4_MemoryByteStream>::Adopt(new AP4_MemoryByteStream());
    auto* table = new AP4_SyntheticSampleTable(spec.chunk_size);
    for (AP4_UI08 tag : spec.descriptions) EXPECT_EQ(table->AddSampleDescription(AvcDescription(tag)), AP4_SUCCESS);
    for (size_t k = 0; k < spec.samples.size(); ++k) {
        const AP4_UI08 byte = static_cast<AP4_UI08>(spec.tag + k);
        const AP4_UI08 bytes[4] = {byte, byte, byte, byte};
        EXPECT_EQ(data->Write(bytes, 4), AP4_SUCCESS);
        const SampleSpec& s = spec.samples[k];
        EXPECT_EQ(table->AddSample(*data.Get(), 4 * k, 4, s.duration, s.description, 0, 0, s.sync), AP4_SUCCESS);
    }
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
        for (auto& piece : pieces) tracks.push_back(piece.get());
        ASSERT_EQ(table.Init(tracks.data(), static_cast<AP4_UI32>(tracks.size())), AP4_SUCCESS);
    }

    std::vector<std::unique_ptr<AP4_Track>> pieces;
    std::vector<AP4_Track*> tracks;
    testtools::LogCapture log;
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
    ASSERT_EQ(tracks[want.piece]->GetSample(want.local, own), AP4_SUCCESS);
    EXPECT_EQ(got.GetOffset(), own.GetOffset());
    // On the merged time line.
    EXPECT_EQ(got.GetDts(), table.GetTrackExtent(want.piece).start_time + own.GetDts());
    EXPECT_EQ(got.GetDuration(), own.GetDuration());
    EXPECT_EQ(got.IsSync(), own.IsSync());
    AP4_DataBuffer data;
    ASSERT_EQ(got.ReadData(data), AP4_SUCCESS);
    ASSERT_EQ(data.GetDataSize(), 4u);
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
    EXPECT_EQ(table.GetNearestSyncSampleIndex(8, true), 0u);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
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
    for (const Case& c : cases) {
        SCOPED_TRACE("timestamp " + std::to_string(c.timestamp));
        EXPECT_EQ(table._GetTrackIndexByTimeStamp(c.timestamp), c.piece);
        AP4_Ordinal index = 0;
        EXPECT_EQ(table.GetSampleIndexForTimeStamp(c.timestamp, index), c.result);
        if (c.result == AP4_SUCCESS) {
            EXPECT_EQ(index, c.index);
        }
    }
    EXPECT_TRUE(log.Lines().empty());

    AP4_Ordinal index = 0;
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
    EXPECT_EQ(table.Init(tracks, 2), AP4_ERROR_INVALID_PARAMETERS);  // a null track
    const auto init = log.Lines();
    ASSERT_EQ(init.size(), 3u);
    EXPECT_NE(init[0].text.find("AP4_InterTrackSampleTable::Init: -->invalid parameters, ppTracks=0, track_count=1"),
              std::string::npos)
        << init[0].text;
    log.Sink().Clear();

    AP4_Sample sample;
    AP4_Ordinal index = 0;
    EXPECT_EQ(table.GetSampleCount(), 0u);
    EXPECT_EQ(table.GetSample(0, sample), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(table.GetSampleIndexForTimeStamp(0, index), AP4_FAILURE);
    EXPECT_EQ(table.GetSampleDescriptionCount(), 0u);
    EXPECT_EQ(table.GetSampleDescription(0), nullptr);
    EXPECT_EQ(table._GetTrackIndexByTimeStamp(5), 0u);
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
    EXPECT_EQ(table->GetSampleDescription(0), pieces[0]->GetSampleDescription(0));
    EXPECT_EQ(table->GetSampleDescription(1), pieces[2]->GetSampleDescription(0));
    EXPECT_EQ(table->GetSampleDescription(2), nullptr);

    const AP4_Ordinal want[] = {0, 0, 0, 1, 0, 1};
    for (AP4_Ordinal i = 0; i < 6; ++i) {
        AP4_Sample sample;
        ASSERT_EQ(table->GetSample(i, sample), AP4_SUCCESS);
        EXPECT_EQ(sample.GetDescriptionIndex(), want[i]) << i;
    }

    AP4_Track merged(AP4_Track::TYPE_VIDEO, table.release(), 1, 1000, 1800, 1000, 1800, "eng", 64 << 16, 48 << 16);
    auto* stbl = dynamic_cast<AP4_ContainerAtom*>(merged.GetTrakAtom()->FindChild("mdia/minf/stbl"));
    ASSERT_NE(stbl, nullptr);
    auto* stsd = dynamic_cast<AP4_StsdAtom*>(stbl->FindChild("stsd"));
    ASSERT_NE(stsd, nullptr);
    EXPECT_EQ(stsd->GetSampleDescriptionCount(), 2u);
    auto empty = CAP4Ptr<AP4_MemoryByteStream>::Adopt(new AP4_MemoryByteStream());
    AP4_AtomSampleTable written(stbl, *empty.Get());
    for (AP4_Ordinal i = 0; i < 6; ++i) {
        AP4_Ordinal chunk = 0;
        AP4_Ordinal position = 0;
        AP4_Ordinal description = 99;
        ASSERT_EQ(written.GetChunkForSample(i, chunk, position, description), AP4_SUCCESS);
        EXPECT_EQ(chunk, i) << i;  // one sample per chunk, numbered on
        EXPECT_EQ(description, want[i]) << i;
    }
}

// Descriptions that differ only in the bit rates a muxer writes for each
// file are shared; a different codec configuration is not.
TEST(InterTrackSampleTable, DescriptionsSharedAcrossBitRates)
{
    struct Case {
        const char* name;
        AP4_SampleDescription* (*first)();
        AP4_SampleDescription* (*second)();
        AP4_Cardinal count;
    };
    const Case cases[] = {
        {"same avcC", [] { return AvcDescription(1); }, [] { return AvcDescription(1); }, 1},
        {"other avcC", [] { return AvcDescription(1); }, [] { return AvcDescription(2); }, 2},
        {"avcC, other btrt", [] { return AvcDescription(1, 50000); }, [] { return AvcDescription(1, 60000); }, 1},
        {"other avcC, same btrt", [] { return AvcDescription(1, 50000); }, [] { return AvcDescription(2, 50000); },
         2},
        {"AAC, other rates", [] { return AacDescription(0x10, 128000); }, [] { return AacDescription(0x10, 96000); },
         1},
        {"AAC, other config", [] { return AacDescription(0x10, 128000); },
         [] { return AacDescription(0x08, 128000); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<AP4_Track>> pieces;
        for (auto make : {c.first, c.second}) {
            auto* table = new AP4_SyntheticSampleTable(1);
            EXPECT_EQ(table->AddSampleDescription(make()), AP4_SUCCESS);
            pieces.push_back(std::make_unique<AP4_Track>(AP4_Track::TYPE_VIDEO, table, 1, 1000, 0, 1000, 0, "und", 0,
                                                         0));
        }
        std::vector<AP4_Track*> tracks{pieces[0].get(), pieces[1].get()};
        testtools::LogCapture log;
        AP4_InterTrackSampleTable table(log.Logger());
        ASSERT_EQ(table.Init(tracks.data(), 2), AP4_SUCCESS);
        EXPECT_EQ(table.GetSampleDescriptionCount(), c.count);
        EXPECT_EQ(table.GetSampleDescription(0), pieces[0]->GetSampleDescription(0));
    }
}

}  // namespace
