// What a track box changes in itself for a writer: 64-bit chunk offsets in
// the place of the 32-bit ones, and an edit list after its header.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

// trak(tkhd mdia(minf(stbl(stsc <offsets> free)))): the offset table is
// not the last child of its 'stbl'.
std::unique_ptr<AP4_TrakAtom> MakeTrak(AP4_Atom* offsets, bool withTkhd = true)
{
    // The boxes are built from raw pointers, and each parent takes its children through AddChild.
    // The checks are EXPECT rather than ASSERT because a fatal googletest assertion can't be used
    // in a function that returns a value.
    std::unique_ptr<AP4_TrakAtom> trak(new AP4_TrakAtom());
    if (withTkhd) {
        EXPECT_EQ(trak->AddChild(new AP4_TkhdAtom(0, 0, 1, 500)), AP4_SUCCESS);
    }
    auto* mdia = new AP4_ContainerAtom(AP4_ATOM_TYPE('m', 'd', 'i', 'a'));
    auto* minf = new AP4_ContainerAtom(AP4_ATOM_TYPE('m', 'i', 'n', 'f'));
    auto* stbl = new AP4_ContainerAtom(AP4_ATOM_TYPE_STBL);
    EXPECT_EQ(stbl->AddChild(new AP4_StscAtom()), AP4_SUCCESS);
    // Null leaves the 'stbl' without an offset table, which is the track UseLargeChunkOffsets has
    // to refuse.
    if (offsets != nullptr) {
        EXPECT_EQ(stbl->AddChild(offsets), AP4_SUCCESS);
    }
    // This box stands behind the offsets so that a replacement appended at the end would show up
    // as "stsc free* co64" in the tree.
    EXPECT_EQ(stbl->AddChild(new AP4_UnknownAtom(AP4_ATOM_TYPE('f', 'r', 'e', 'e'), nullptr, 0)), AP4_SUCCESS);
    EXPECT_EQ(minf->AddChild(stbl), AP4_SUCCESS);
    EXPECT_EQ(mdia->AddChild(minf), AP4_SUCCESS);
    EXPECT_EQ(trak->AddChild(mdia), AP4_SUCCESS);
    return trak;
}

TEST(TrakAtom, LargeChunkOffsetsTakeThePlaceOfTheSmallOnes)
{
    // 0xFFFFFFF0 has its top bit set, so widening it as a signed number would give
    // 0xFFFFFFFFFFFFFFF0. The smaller 7 after it shows that the order is kept.
    const AP4_UI32 offsets[] = {48, 0xFFFFFFF0u, 7};
    auto trak = MakeTrak(new AP4_StcoAtom(offsets, 3));
    const AP4_UI64 before = trak->GetSize();
    ASSERT_EQ(trak->UseLargeChunkOffsets(), AP4_SUCCESS);

    EXPECT_EQ(BoxTree(*trak), "trak(tkhd mdia(minf(stbl(stsc co64 free*))))");
    // Only the entries grow, from 4 to 8 bytes each, so three of them add 12 bytes to the track.
    EXPECT_EQ(trak->GetSize(), before + 4 * 3);
    EXPECT_EQ(WriteOut(*trak).size(), trak->GetSize());
    auto* co64 = dynamic_cast<AP4_Co64Atom*>(trak->FindChild("mdia/minf/stbl/co64"));
    ASSERT_NE(co64, nullptr);
    EXPECT_EQ(co64->GetChunkOffsets(), std::vector<AP4_UI64>({48, 0xFFFFFFF0u, 7}));
    // Now the table takes offsets past 4 GiB.
    const AP4_UI64 large[] = {48, 0x100000000ull, 0x1FFFFFFFFull};
    // 0x100000000 is the first value that 32 bits can't hold. The pointer found above is read
    // again below, so the same box must have taken the new values.
    EXPECT_EQ(trak->SetChunkOffsets(AP4_Array<AP4_UI64>(large, 3)), AP4_SUCCESS);
    EXPECT_EQ(co64->GetChunkOffsets(), std::vector<AP4_UI64>(large, large + 3));

    // A second call changes nothing; a track without offsets is refused.
    const Bytes written = WriteOut(*trak);
    EXPECT_EQ(trak->UseLargeChunkOffsets(), AP4_SUCCESS);
    EXPECT_EQ(WriteOut(*trak), written);
    auto bare = MakeTrak(nullptr);
    const Bytes bareBytes = WriteOut(*bare);
    EXPECT_EQ(bare->UseLargeChunkOffsets(), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(WriteOut(*bare), bareBytes);
}

TEST(TrakAtom, AnEditListGoesAfterTheHeaderAndSetsTheTrackDuration)
{
    // A zero `empty` means that no empty edit is expected. `duration` is the sum of `empty` and
    // `shown`, held at the largest 64-bit value.
    struct Case {
        const char* name;
        AP4_UI64 empty;
        AP4_UI64 mediaTime;
        AP4_UI64 shown;
        std::vector<AP4_ElstEntry> entries;
        AP4_UI64 duration;
    };
    // An empty edit has the media time -1. In the first case 100 + 900 gives 1000; in the last,
    // adding 10 to the largest value less 5 would wrap round to 4, so the sum has to stop at the
    // limit.
    const Case cases[] = {
        {"empty edit first", 100, 1024, 900, {AP4_ElstEntry(100, -1), AP4_ElstEntry(900, 1024)}, 1000},
        {"media only", 0, 1024, 900, {AP4_ElstEntry(900, 1024)}, 900},
        {"duration held at the largest value", ~AP4_UI64(0) - 5, 0, 10,
         {AP4_ElstEntry(~AP4_UI64(0) - 5, -1), AP4_ElstEntry(10, 0)}, ~AP4_UI64(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto trak = MakeTrak(new AP4_StcoAtom());
        ASSERT_EQ(trak->AddEditList(c.empty, c.mediaTime, c.shown), AP4_SUCCESS);
        EXPECT_EQ(BoxTree(*trak), "trak(tkhd edts(elst) mdia(minf(stbl(stsc stco free*))))");
        EXPECT_EQ(WriteOut(*trak).size(), trak->GetSize());
        auto* elst = dynamic_cast<AP4_ElstAtom*>(trak->FindChild("edts/elst"));
        ASSERT_NE(elst, nullptr);
        // This one is fatal because the loop below indexes both lists by the expected count.
        ASSERT_EQ(elst->GetEntries().size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(elst->GetEntries()[i].m_SegmentDuration, c.entries[i].m_SegmentDuration) << i;
            EXPECT_EQ(elst->GetEntries()[i].m_MediaTime, c.entries[i].m_MediaTime) << i;
            EXPECT_EQ(elst->GetEntries()[i].m_MediaRate, 1) << i;
        }
        EXPECT_EQ(trak->GetTkhdAtom()->GetDuration(), c.duration);
    }
    // Without a header there is nothing to put the list after.
    auto headless = MakeTrak(new AP4_StcoAtom(), false);
    const Bytes before = WriteOut(*headless);
    // The refusal must come before anything is added, so the bytes written afterwards are the same
    // as before.
    EXPECT_EQ(headless->AddEditList(100, 0, 900), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(WriteOut(*headless), before);
}

}  // namespace
