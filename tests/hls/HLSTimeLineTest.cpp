// The time line on its own: time stamps in, placed time stamps and
// decisions out, driven the way the writer drives it (packets of a section
// whose place is not known yet are held, and placed in their order once it
// is; the end of a batch ends every wait).
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "hls/HLSTimeLine.h"

namespace {

using TL = CHLSTimeLine;
const int64_t M = int64_t{1} << 33;  // the transport stream clock's wrap
const int64_t N = TL::kNoTime;
const TL::Track V = TL::kVideo;
const TL::Track A = TL::kAudio;

struct Expect {
    TL::Verdict verdict = TL::kPlaced;
    int64_t dts = 0;
    int64_t pts = 0;
    int64_t duration = 0;  // 0: not checked
};
Expect Placed(int64_t dts, int64_t pts, int64_t duration = 0) { return {TL::kPlaced, dts, pts, duration}; }
Expect Placed(int64_t dts) { return {TL::kPlaced, dts, dts, 0}; }
const Expect kRepeated = {TL::kRepeated, 0, 0, 0};
const Expect kUntimed = {TL::kUntimed, 0, 0, 0};

struct Op {
    enum Kind { kBatch, kTag, kPacket } kind;
    bool audio = true;  // kBatch: the tracks it has
    bool video = true;
    TL::Track track = V;  // kPacket
    TL::Stamps raw;
    Expect expect;
};
Op Batch(bool audio = true, bool video = true) { return {Op::kBatch, audio, video, V, {}, {}}; }
Op Tag() { return {Op::kTag, true, true, V, {}, {}}; }
Op P(TL::Track track, int64_t dts, int64_t pts, int64_t duration, Expect expect)
{
    TL::Stamps raw;
    raw.dts = dts;
    raw.pts = pts;
    raw.duration = duration;
    return {Op::kPacket, true, true, track, raw, expect};
}
// Audio: the presentation time is the decoding time.
Op Au(int64_t dts, Expect expect) { return P(A, dts, dts, 2000, expect); }
Op Vi(int64_t dts, int64_t pts, Expect expect) { return P(V, dts, pts, 3600, expect); }
Op Vi(int64_t dts, Expect expect) { return P(V, dts, dts, 3600, expect); }

struct Case {
    const char* name;
    std::vector<Op> ops;
    uint32_t sections;
    uint32_t repeated[2];  // audio, video
    uint32_t untimed[2];
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Runs the ops as the writer would and checks each packet's outcome and
// that each track's packets are placed in the order they came.
void RunCase(const Case& c)
{
    TL timeLine;
    timeLine.SetClock(A, 1, 90000, M);
    timeLine.SetClock(V, 1, 90000, M);
    struct Held {
        size_t op;
        TL::Entry entry;
    };
    std::deque<Held> held;
    std::vector<size_t> placedOrder[2];
    auto place = [&](size_t index, const TL::Entry& entry) {
        const Op& op = c.ops[index];
        SCOPED_TRACE("packet at op " + std::to_string(index));
        TL::Stamps out;
        const TL::Verdict verdict = timeLine.Place(op.track, entry, true, out);
        placedOrder[op.track].push_back(index);
        ASSERT_EQ(verdict, op.expect.verdict);
        if (verdict != TL::kPlaced) return;
        EXPECT_EQ(out.dts, op.expect.dts) << "dts";
        EXPECT_EQ(out.pts, op.expect.pts) << "pts";
        if (op.expect.duration != 0) {
            EXPECT_EQ(out.duration, op.expect.duration) << "duration";
        }
    };
    auto release = [&] {
        while (!held.empty() && timeLine.IsPlaceable(held.front().entry)) {
            const Held front = held.front();
            held.pop_front();
            place(front.op, front.entry);
        }
    };
    bool inBatch = false;
    for (size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        if (op.kind == Op::kTag) {
            timeLine.StartSection();
        } else if (op.kind == Op::kBatch) {
            if (inBatch) {
                timeLine.Settle();
                release();
            }
            timeLine.BeginBatch(op.audio, op.video);
            inBatch = true;
        } else {
            const TL::Entry entry = timeLine.Classify(op.track, op.raw);
            if (!timeLine.IsPlaceable(entry)) {
                held.push_back({i, entry});
            } else {
                release();
                place(i, entry);
            }
        }
    }
    timeLine.Settle();
    release();
    EXPECT_TRUE(held.empty()) << "packets left unplaced";
    for (int t = 0; t < 2; ++t) {
        for (size_t k = 1; k < placedOrder[t].size(); ++k) {
            EXPECT_LT(placedOrder[t][k - 1], placedOrder[t][k]) << "track " << t << " out of order";
        }
    }
    EXPECT_EQ(timeLine.SectionCount(), c.sections) << "sections";
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(timeLine.Dropped(static_cast<TL::Track>(t), TL::kDropRepeated), c.repeated[t]) << "repeated, track " << t;
        EXPECT_EQ(timeLine.Dropped(static_cast<TL::Track>(t), TL::kDropUntimed), c.untimed[t]) << "untimed, track " << t;
    }
}

class HlsTimeLine : public ::testing::TestWithParam<Case> {};

TEST_P(HlsTimeLine, PlacesEveryPacketAsTheCaseSays) { RunCase(GetParam()); }

const int64_t S = 90000;     // a second
const int64_t T0 = 1000000;  // where the cases' clocks start

INSTANTIATE_TEST_SUITE_P(
    Cases, HlsTimeLine,
    ::testing::Values(
        Case{"TimeStampsStayAsTheyCome",
             {Batch(), Vi(T0, T0 + 7200, Placed(T0, T0 + 7200)), Au(T0 + 1000, Placed(T0 + 1000)),
              Vi(T0 + 3600, T0 + 3600, Placed(T0 + 3600)), Au(T0 + 3000, Placed(T0 + 3000))},
             1, {0, 0}, {0, 0}},
        Case{"TheWrapBetweenTwoPackets",
             {Batch(), Vi(M - 3600, Placed(M - 3600)), Au(M - 1000, Placed(M - 1000)), Vi(0, Placed(M)),
              Au(1000, Placed(M + 1000)), Vi(3600, Placed(M + 3600))},
             1, {0, 0}, {0, 0}},
        Case{"APresentationTimeThatWrappedBeforeItsDecodingTime",
             {Batch(false, true), Vi(M - 7200, M - 3600, Placed(M - 7200, M - 3600)),
              Vi(M - 3600, 3600, Placed(M - 3600, M + 3600)), Vi(0, 7200, Placed(M, M + 7200))},
             1, {0, 0}, {0, 0}},
        // FFmpeg moves such a decoding time below zero when it cannot tell
        // which of the two wrapped.
        Case{"ADecodingTimeMovedBelowZero",
             {Batch(false, true), Vi(M - 7200, M - 3600, Placed(M - 7200, M - 3600)),
              Vi(-3600, 3600, Placed(M - 3600, M + 3600)), Vi(0, 7200, Placed(M, M + 7200))},
             1, {0, 0}, {0, 0}},
        Case{"TheWrapAcrossBatches",
             {Batch(), Vi(M - 3600, Placed(M - 3600)), Au(M - 2000, Placed(M - 2000)), Batch(), Au(0, Placed(M)),
              Vi(0, Placed(M))},
             1, {0, 0}, {0, 0}},
        // A stream whose video starts just after the wrap and audio just
        // before: the whole time line moves up by one wrap.
        Case{"AStreamThatStartsAtTheWrap",
             {Batch(), Vi(1000, Placed(M + 1000)), Au(M - 2000, Placed(M - 2000)), Au(0, Placed(M))},
             1, {0, 0}, {0, 0}},
        Case{"PacketsThatRepeatWrittenTimeAreLeftOut",
             {Batch(false, true), Vi(T0, Placed(T0)), Vi(T0 + 3600, Placed(T0 + 3600)),
              Vi(T0 + 7200, Placed(T0 + 7200)), Vi(T0 + 3600, kRepeated), Vi(T0 + 7200, kRepeated),
              Vi(T0 + 10800, Placed(T0 + 10800))},
             1, {0, 2}, {0, 0}},
        // Video goes back by 3 s while audio of the section before still
        // comes; the new section is placed once audio goes back too, each
        // track at or after its own end, the audio's 1000 ticks before the
        // video kept.
        Case{"AJumpBackWithoutATagOpensASection",
             {Batch(), Vi(T0, Placed(T0)), Au(T0, Placed(T0)), Vi(T0 + 3600, Placed(T0 + 3600)),
              Au(T0 + 2000, Placed(T0 + 2000)), Vi(T0 + 7200, Placed(T0 + 7200)), Au(T0 + 4000, Placed(T0 + 4000)),
              Vi(T0 + 7200 - 3 * S, Placed(T0 + 11000)), Au(T0 + 6000, Placed(T0 + 6000)),
              Vi(T0 + 10800 - 3 * S, Placed(T0 + 14600)), Au(T0 + 8000, Placed(T0 + 8000)),
              Au(T0 + 6200 - 3 * S, Placed(T0 + 10000)), Au(T0 + 8200 - 3 * S, Placed(T0 + 12000)),
              Vi(T0 + 14400 - 3 * S, Placed(T0 + 18200))},
             2, {0, 0}, {0, 0}},
        // Less than a second back is an overlap, not a new section.
        Case{"ASmallStepBackIsAnOverlap",
             {Batch(false, true), Vi(T0, Placed(T0)), Vi(T0 + 3600, Placed(T0 + 3600)), Vi(T0 - S / 2, kRepeated),
              Vi(T0 + 7200, Placed(T0 + 7200))},
             1, {0, 1}, {0, 0}},
        Case{"AForwardStepOfFiveSecondsStaysAGapOfTwentyOpensASection",
             {Batch(false, true), Vi(T0, Placed(T0)), Vi(T0 + 5 * S, Placed(T0 + 5 * S)),
              Vi(T0 + 25 * S, Placed(T0 + 5 * S + 3600)), Vi(T0 + 25 * S + 3600, Placed(T0 + 5 * S + 7200))},
             2, {0, 0}, {0, 0}},
        // At a tag the section opens whatever the time stamps: continuing
        // ones keep their place, earlier ones follow what was written.
        Case{"ATagWithTimeStampsThatGoOn",
             {Batch(), Vi(T0, Placed(T0)), Au(T0, Placed(T0)), Vi(T0 + 3600, Placed(T0 + 3600)),
              Au(T0 + 2000, Placed(T0 + 2000)), Au(T0 + 4000, Placed(T0 + 4000)), Tag(), Batch(),
              Vi(T0 + 7200, Placed(T0 + 7200)), Au(T0 + 6000, Placed(T0 + 6000))},
             2, {0, 0}, {0, 0}},
        Case{"ATagWithEarlierTimeStamps",
             {Batch(), Vi(T0, Placed(T0)), Au(T0, Placed(T0)), Vi(T0 + 3600, Placed(T0 + 3600)),
              Au(T0 + 2000, Placed(T0 + 2000)), Au(T0 + 4000, Placed(T0 + 4000)), Tag(), Batch(),
              Au(T0 - 2000, Placed(T0 + 6000)), Vi(T0, Placed(T0 + 8000)), Au(T0, Placed(T0 + 8000))},
             2, {0, 0}, {0, 0}},
        // A tag before a batch with video alone: the section is placed at
        // the batch's end by its video; the audio joins it when it jumps.
        Case{"ASectionThatOneTrackJoinsLater",
             {Batch(), Vi(T0, Placed(T0)), Au(T0, Placed(T0)), Tag(), Batch(false, true),
              Vi(T0 + 100 * S, Placed(T0 + 3600)), Batch(), Au(T0 + 100 * S, Placed(T0 + 3600))},
             2, {0, 0}, {0, 0}},
        // Video jumps and audio never does: the section waits 3 s of
        // video time, then goes by the video and the audio's end.
        Case{"ASectionWaitsNoMoreThanThreeSeconds",
             {Batch(), Vi(T0, Placed(T0)), Au(T0, Placed(T0)), Vi(T0 - 5 * S, Placed(T0 + 3600)),
              Vi(T0 - 4 * S, Placed(T0 + S + 3600)), Vi(T0 - 2 * S + 3600, Placed(T0 + 3 * S + 7200)),
              Au(T0 + 2000, Placed(T0 + 2000))},
             2, {0, 0}, {0, 0}},
        Case{"MissingTimeStampsAreFilledInFromThePacketBefore",
             {Batch(), P(A, N, N, 0, kUntimed), Vi(T0, T0 + 7200, Placed(T0, T0 + 7200)),
              P(V, N, N, 0, Placed(T0 + 3600, T0 + 10800, 3600)), Au(T0, Placed(T0)),
              P(A, N, N, 0, Placed(T0 + 2000, T0 + 2000, 2000))},
             1, {0, 0}, {1, 0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
