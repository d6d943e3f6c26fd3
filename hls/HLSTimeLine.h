// The time line of the HLS export: where the time stamps of every audio and
// video packet go in the output, and which packets are left out. It knows
// no demuxer: time stamps come in, placed time stamps and decisions go out.
//
// The clock. A transport stream's time stamps wrap at 2^33 ticks. Each
// stamp is taken as the value nearest the last one of its track (of the
// other track for a track's first packet), so the wrap is carried through
// from batch to batch, whatever a demuxer opened for one batch makes of
// it; a packet's presentation time is taken next to its own decoding time,
// so one whose presentation time has wrapped before its decoding time (a
// reordered picture), or whose decoding time the demuxer moved below zero,
// stays in place.
//
// Sections. The output is a row of sections. A section starts at a
// discontinuity tag (StartSection before the batch whose first segment
// carries it) or, without one, where a track's time stamps go back by more
// than kMaxStepBackSeconds or forward by more than kMaxStepForwardSeconds.
// One offset moves every track of a section, so a section keeps the
// audio-minus-video offset of its source exactly. The offset is the
// smallest that starts each track of the section at or after the end of
// what that track holds already (its last shown frame and its last
// decoding time), whatever the section's own time stamps are: earlier,
// the same or later than before. It is known once every track of the batch
// has come into the section; until then the section's packets cannot be
// placed (IsPlaceable) and the caller holds them. A track whose packets of
// the section before are still coming goes on there until it jumps too; a
// section waits at most kMaxWaitSeconds of one track's time for the other,
// and no longer than its batch (Settle).
//
// Gaps. Where the playlist says media is missing (a segment marked as a
// gap, one that could not be had), the time stamps after it move on by
// what is missing; AllowGap lets the track's next step forward be that much
// longer than kMaxStepForwardSeconds without opening a section, so the gap
// stays on the time line. The allowance goes with the first step that
// needs it, or with the next section.
//
// Within a section a packet whose decoding time is not after the last one
// placed on its track repeats time already written and is left out; a
// packet with no time stamp at all and nothing before it to go on from is
// left out too. Every packet left out is counted, by track and reason.
#ifndef SUTURA_HLS_HLS_TIME_LINE_H
#define SUTURA_HLS_HLS_TIME_LINE_H

#include <cstdint>
#include <vector>

class CHLSTimeLine {
public:
    enum Track { kAudio = 0, kVideo = 1 };
    static constexpr int kTrackCount = 2;
    // A missing time stamp (FFmpeg's AV_NOPTS_VALUE has this value).
    static constexpr int64_t kNoTime = INT64_MIN;
    // Steps of a track's time stamps that open a section without a tag.
    static constexpr int64_t kMaxStepBackSeconds = 1;
    static constexpr int64_t kMaxStepForwardSeconds = 10;
    // How long (of one track's time) a section waits for every track.
    static constexpr int64_t kMaxWaitSeconds = 3;
    // The durations taken for a track's first packets when they give none,
    // in 1/90000 s.
    static constexpr int64_t kFirstVideoDuration = 3600;
    static constexpr int64_t kFirstAudioDuration = 3840;

    enum Verdict { kPlaced, kRepeated, kUntimed };
    // Why packets were left out.
    enum DropReason {
        kDropRepeated,    // they repeated time already written
        kDropUntimed,     // they had no time stamps to place them by
        kDropUnreadable,  // the caller could not read them (counted through CountDropped)
        kDropReasonCount
    };

    struct Stamps {
        int64_t dts = kNoTime;
        int64_t pts = kNoTime;
        int64_t duration = 0;
    };
    // A packet as the time line has classified it: its section, and its
    // time stamps unwrapped (still in the source's clock).
    struct Entry {
        uint32_t section = 0;
        Stamps stamps;
    };
    // What classifying a packet did to the sections.
    struct Event {
        bool opened = false;  // the packet opened a new section
        bool tagged = false;  // ... at a discontinuity tag
        int64_t step = 0;     // without a tag: the step from the track's last time stamp, in its ticks
    };

    CHLSTimeLine();

    // A track's clock: its time base (num/den seconds a tick) and the
    // modulus its time stamps wrap at (0: they do not wrap).
    void SetClock(Track track, int64_t num, int64_t den, int64_t wrap);
    // The next batch starts a new section.
    void StartSection();
    // Media of the track is missing for `milliseconds` before what comes
    // next (see above).
    void AllowGap(Track track, uint64_t milliseconds);
    // A batch begins, with or without each track.
    void BeginBatch(bool audio, bool video);
    // Classifies a packet's time stamps as the demuxer gives them.
    Entry Classify(Track track, const Stamps& raw, Event* event = nullptr);
    // Whether the entry's section has its offset.
    bool IsPlaceable(const Entry& entry) const;
    // Gives the open section its offset with the tracks that have come; the
    // end of a batch calls it. Nothing changes while no packet is in it.
    void Settle();
    // Places a classified packet (its section must be placeable): the
    // placed time stamps, its duration filled in where missing, and whether
    // it is kept. `firstOfChunk`: the first packet of its chunk in the
    // batch (a missing audio duration is taken differently there).
    Verdict Place(Track track, const Entry& entry, bool firstOfChunk, Stamps& placed);
    // Counts a packet the caller left out itself.
    void CountDropped(Track track, DropReason reason);

    uint32_t Dropped(Track track, DropReason reason) const;
    uint32_t SectionCount() const { return static_cast<uint32_t>(m_offsets.size()); }
    // The section's offset, in 1/90000 s; false while it is not known.
    bool SectionOffset(uint32_t section, int64_t& offset) const;
    // Of the placed packets of a track, in its ticks: whether there are
    // any, the first decoding time, the smallest presentation time and the
    // end of the last one shown.
    bool HasPlaced(Track track) const { return m_tracks[track].havePlaced; }
    int64_t FirstDts(Track track) const { return m_tracks[track].firstDts; }
    int64_t MinPts(Track track) const { return m_tracks[track].minPts; }
    int64_t PresentationEnd(Track track) const { return m_tracks[track].presentationEnd; }
    // From the first decoding time to the end of the last packet: what the
    // track's samples last, gaps between them included.
    int64_t DecodeSpan(Track track) const
    {
        return m_tracks[track].havePlaced ? m_tracks[track].decodeEnd - m_tracks[track].firstDts : 0;
    }

private:
    struct TrackState {
        int64_t num = 1;
        int64_t den = 90000;
        int64_t wrap = 0;
        bool present = true;
        // How much longer than usual its next jump forward may be, in ms.
        int64_t gapMs = 0;
        // The source's clock: the unwrapped main time stamp (decoding, else
        // presentation) of the last packet classified.
        bool haveSource = false;
        int64_t lastSource = 0;
        bool inSection = false;
        uint32_t section = 0;
        // The placed packets.
        bool havePlaced = false;
        int64_t lastDts = 0;
        int64_t lastDuration = 0;
        int64_t decodeEnd = 0;
        int64_t presentationEnd = 0;
        int64_t maxPts = 0;
        int64_t firstDts = 0;
        int64_t minPts = 0;
        uint32_t dropped[kDropReasonCount] = {};
    };
    // The newest section while its offset is open.
    struct Opening {
        bool tagged = false;  // each track's next packet comes into it
        bool entered[kTrackCount] = {};
        // Unwrapped first time stamps, in the track's ticks.
        int64_t firstMain[kTrackCount] = {};
        int64_t firstDts[kTrackCount] = {};
        int64_t firstPts[kTrackCount] = {};
        // The latest main time stamp each track has brought into it.
        int64_t lastMain[kTrackCount] = {};
    };

    uint32_t _Latest() const { return static_cast<uint32_t>(m_offsets.size() - 1); }
    bool _LatestOpen() const { return m_offsets.back() == kUnknownOffset; }
    void _Open(bool tagged);
    void _Resolve();
    // Ticks of one track's clock in another's (or in the common one).
    int64_t _ToTrack(int64_t value, Track from, Track to) const;
    int64_t _ToCommon(int64_t value, Track from) const;
    int64_t _FromCommon(int64_t value, Track to) const;
    int64_t _Seconds(int64_t seconds, Track track) const;

    static constexpr int64_t kUnknownOffset = INT64_MIN;
    TrackState m_tracks[kTrackCount];
    // Each section's offset in the common clock (1/90000 s), or kUnknownOffset.
    std::vector<int64_t> m_offsets;
    Opening m_opening;
    bool m_bTagNext = false;
};

#endif
