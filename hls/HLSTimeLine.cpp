/*
 * Puts audio and video packets whose source time stamps may wrap, jump or restart onto one output
 * time line, where each track's dts strictly rises. Classify unwraps a packet's stamps and assigns
 * it to a section, a stretch of continuous source time. A section has no offset at first; _Resolve
 * sets one in 90 kHz ticks once enough tracks have entered, and Place then adds it and refuses
 * packets that would go back in time. A packet must therefore be classified, held until
 * IsPlaceable, then placed. Packets of earlier sections should be placed before a later one
 * resolves, because its offset is computed from the ends that Place records.
 */
#include "hls/HLSTimeLine.h"

#include <algorithm>

namespace {

// The common clock that sections' offsets are kept in.
const int64_t kCommonDen = 90000;

bool HasTime(int64_t value)
{
    return value != CHLSTimeLine::kNoTime;
}

// value * (num1 / den1) / (num2 / den2), rounded to the nearest tick.
int64_t Rescale(int64_t value, int64_t num1, int64_t den1, int64_t num2, int64_t den2)
{
    if (num1 == num2 && den1 == den2) return value;
    // The product of three 64-bit factors is taken in 128 bits, since large time stamps would
    // overflow 64. For example 1001 ticks of 1/30000 become 1001 * 90000 / 30000 = 3003 ticks of
    // 1/90000.
    const __int128 numerator = static_cast<__int128>(value) * num1 * den2;
    const __int128 denominator = static_cast<__int128>(den1) * num2;
    if (denominator == 0) return value;
    const __int128 half = denominator / 2;
    // Division truncates towards zero, so half is added or subtracted by sign to round negative
    // values symmetrically.
    const __int128 rounded = numerator >= 0 ? (numerator + half) / denominator : (numerator - half) / denominator;
    if (rounded > INT64_MAX) return INT64_MAX;
    // Clamping one above the minimum keeps INT64_MIN itself out of converted results.
    if (rounded < INT64_MIN + 1) return INT64_MIN + 1;
    return static_cast<int64_t>(rounded);
}

// The value in [0, wrap).
int64_t Reduce(int64_t value, int64_t wrap)
{
    if (wrap <= 0) return value;
    const int64_t rest = value % wrap;
    return rest < 0 ? rest + wrap : rest;
}

// `value`, taken modulo `wrap`, as the representative nearest `reference`.
int64_t Nearest(int64_t value, int64_t reference, int64_t wrap)
{
    if (wrap <= 0) return value;
    int64_t step = Reduce(value - reference, wrap);
    // A distance of half the wrap or more counts as a step back. With a wrap of 100 and reference
    // 98, value 3 gives step 5 and result 103; with reference 103, value 98 gives step 95, taken
    // as -5, and result 98.
    if (step >= wrap / 2) step -= wrap;
    return reference + step;
}

}  // namespace

CHLSTimeLine::CHLSTimeLine()
{
    // Place borrows lastDuration when a packet has no positive duration, so it needs a value
    // before the track's first packet.
    m_tracks[kVideo].lastDuration = kFirstVideoDuration;
    m_tracks[kAudio].lastDuration = kFirstAudioDuration;
    // The first section: every track's first packet comes into it.
    m_offsets.push_back(kUnknownOffset);
    m_opening.tagged = true;
}

void CHLSTimeLine::SetClock(Track track, int64_t num, int64_t den, int64_t wrap)
{
    TrackState& state = m_tracks[track];
    if (num <= 0 || den <= 0) return;
    state.num = num;
    state.den = den;
    // A wrap of 0 means the stamps never wrap; Reduce and Nearest then return values unchanged.
    state.wrap = wrap > 0 ? wrap : 0;
}

void CHLSTimeLine::StartSection()
{
    // Only noted here; the next BeginBatch opens the section, so packets classified before that
    // still belong to the current one.
    m_bTagNext = true;
}

void CHLSTimeLine::AllowGap(Track track, uint64_t milliseconds)
{
    const int64_t limit = kMaxStepForwardSeconds * 1000 * 1000;  // far beyond any playlist
    TrackState& state = m_tracks[track];
    // The milliseconds are capped before the cast, so a huge unsigned value cannot turn negative,
    // and repeated calls add up to no more than the limit.
    state.gapMs = std::min<int64_t>(limit, state.gapMs + static_cast<int64_t>(std::min<uint64_t>(milliseconds, limit)));
}

void CHLSTimeLine::BeginBatch(bool audio, bool video)
{
    m_tracks[kAudio].present = audio;
    m_tracks[kVideo].present = video;
    if (!m_bTagNext) return;
    m_bTagNext = false;
    // An allowance left from before the new section no longer applies to it.
    for (TrackState& state : m_tracks) state.gapMs = 0;
    // A section still waiting for its first packet becomes this one.
    const bool empty = _LatestOpen() && !m_opening.entered[kAudio] && !m_opening.entered[kVideo];
    if (empty) {
        m_opening.tagged = true;
    } else {
        _Open(true);
    }
}

void CHLSTimeLine::_Open(bool tagged)
{
    // Must come before m_opening is replaced: the section being left gets its offset from the
    // tracks that entered it, or its held packets would never become placeable.
    Settle();
    m_offsets.push_back(kUnknownOffset);
    m_opening = Opening();
    m_opening.tagged = tagged;
}

int64_t CHLSTimeLine::_ToTrack(int64_t value, Track from, Track to) const
{
    return Rescale(value, m_tracks[from].num, m_tracks[from].den, m_tracks[to].num, m_tracks[to].den);
}

int64_t CHLSTimeLine::_ToCommon(int64_t value, Track from) const
{
    return Rescale(value, m_tracks[from].num, m_tracks[from].den, 1, kCommonDen);
}

int64_t CHLSTimeLine::_FromCommon(int64_t value, Track to) const
{
    return Rescale(value, 1, kCommonDen, m_tracks[to].num, m_tracks[to].den);
}

int64_t CHLSTimeLine::_Seconds(int64_t seconds, Track track) const
{
    return Rescale(seconds, 1, 1, m_tracks[track].num, m_tracks[track].den);
}

CHLSTimeLine::Entry CHLSTimeLine::Classify(Track track, const Stamps& raw, Event* event)
{
    TrackState& state = m_tracks[track];
    const Track other = track == kAudio ? kVideo : kAudio;
    const TrackState& otherState = m_tracks[other];
    if (event != nullptr) *event = Event();
    Entry entry;
    entry.stamps.duration = raw.duration;
    const int64_t main = HasTime(raw.dts) ? raw.dts : raw.pts;
    if (!HasTime(main)) {
        // Nothing to place it by: it goes with the track's section and is
        // given time from what came before it (or left out).
        if (!state.inSection) {
            state.inSection = true;
            state.section = _Latest();
        }
        entry.section = state.section;
        return entry;
    }

    // Unwrapping needs a neighbour: the track's own last stamp if it has one, else the other
    // track's, else the reduced value stands as it is.
    const int64_t value = Reduce(main, state.wrap);
    int64_t unwrapped = value;
    if (state.haveSource) {
        unwrapped = Nearest(value, state.lastSource, state.wrap);
    } else if (otherState.haveSource) {
        unwrapped = Nearest(value, _ToTrack(otherState.lastSource, other, track), state.wrap);
    }
    const int64_t step = state.haveSource ? unwrapped - state.lastSource : 0;
    const int64_t forward = _Seconds(kMaxStepForwardSeconds, track);
    bool jump = state.haveSource && (step < -_Seconds(kMaxStepBackSeconds, track) || step > forward);
    if (jump && step > forward && state.gapMs > 0) {
        // What is missing is allowed for, once.
        jump = step > forward + Rescale(state.gapMs, 1, 1000, state.num, state.den);
        state.gapMs = 0;
    }

    const bool behind = !state.inSection || state.section != _Latest();
    bool enter = false;
    if (behind) {
        // A track lagging behind the latest section joins it on its own jump, without opening
        // another. A tagged section still open is joined at once, while one opened by the other
        // track's jump leaves this track where it is until its own clock jumps.
        enter = !state.inSection || jump || (_LatestOpen() && m_opening.tagged);
    } else if (jump) {
        _Open(false);
        enter = true;
        if (event != nullptr) {
            event->opened = true;
            event->step = step;
        }
    }
    if (enter) {
        // A tagged section is reported when its first track enters, not when BeginBatch opens it;
        // section 0 is never reported.
        if (event != nullptr && _LatestOpen() && m_opening.tagged && !m_opening.entered[kAudio] &&
            !m_opening.entered[kVideo] && _Latest() > 0) {
            event->opened = true;
            event->tagged = true;
        }
        // A section's tracks share its clock: a track's first time stamp
        // in it is taken next to the other's.
        if (_LatestOpen() && m_opening.entered[other]) {
            unwrapped = Nearest(value, _ToTrack(m_opening.firstMain[other], other, track), state.wrap);
        }
        state.inSection = true;
        state.section = _Latest();
    }
    state.lastSource = unwrapped;
    state.haveSource = true;

    entry.section = state.section;
    if (HasTime(raw.dts)) {
        entry.stamps.dts = unwrapped;
        if (HasTime(raw.pts)) {
            // The difference is taken modulo the wrap and nearest to zero, so a pts that wrapped
            // before its dts stays ahead. With a wrap of 8589934592, dts 8589934000 and pts 408
            // give a delta of 1000.
            const int64_t delta = state.wrap > 0 ? Nearest(Reduce(raw.pts, state.wrap) - value, 0, state.wrap)
                                                 : raw.pts - raw.dts;
            entry.stamps.pts = unwrapped + delta;
        }
    } else {
        entry.stamps.pts = unwrapped;
    }

    if (_LatestOpen() && entry.section == _Latest()) {
        if (!m_opening.entered[track]) {
            m_opening.entered[track] = true;
            m_opening.firstMain[track] = unwrapped;
            m_opening.firstDts[track] = HasTime(entry.stamps.dts) ? entry.stamps.dts : unwrapped;
            m_opening.firstPts[track] = HasTime(entry.stamps.pts) ? entry.stamps.pts : unwrapped;
            m_opening.lastMain[track] = unwrapped;
        }
        // The maximum is kept because a track without dts is followed by pts, which may go back
        // between packets.
        m_opening.lastMain[track] = std::max(m_opening.lastMain[track], unwrapped);
        bool all = true;
        for (int t = 0; t < kTrackCount; ++t) all = all && (!m_tracks[t].present || m_opening.entered[t]);
        const bool waitedLong = m_opening.lastMain[track] - m_opening.firstMain[track] > _Seconds(kMaxWaitSeconds, track);
        // Tracks absent from the batch are not waited for, and one that fails to appear holds the
        // section only until the other has run past kMaxWaitSeconds in it.
        if (all || waitedLong) _Resolve();
    }
    return entry;
}

bool CHLSTimeLine::IsPlaceable(const Entry& entry) const
{
    return entry.section < m_offsets.size() && m_offsets[entry.section] != kUnknownOffset;
}

void CHLSTimeLine::Settle()
{
    // Resolves with whichever tracks have entered, so packets waiting for a missing track can be
    // placed. With no track entered there is nothing to compute from, and the section stays open.
    if (_LatestOpen() && (m_opening.entered[kAudio] || m_opening.entered[kVideo])) _Resolve();
}

void CHLSTimeLine::_Resolve()
{
    const Opening& opening = m_opening;
    int64_t offset = 0;
    if (_Latest() == 0) {
        // The first section keeps the source's time stamps, unless a track
        // would start below zero (a stream that begins at the wrap).
        int64_t lowest = 0;
        int64_t wrap = 0;
        for (int t = 0; t < kTrackCount; ++t) {
            if (!opening.entered[t]) continue;
            const Track track = static_cast<Track>(t);
            lowest = std::min({lowest, _ToCommon(opening.firstDts[t], track), _ToCommon(opening.firstPts[t], track)});
            wrap = std::max(wrap, _ToCommon(m_tracks[t].wrap, track));
        }
        // Adding a whole wrap keeps the stamps equal to the source's modulo the wrap. If video
        // starts at 5 and audio, unwrapped next to it, at -12, an offset of 8589934592 puts audio
        // back at 8589934580 and video at 8589934597.
        if (lowest < 0) offset = wrap > 0 ? wrap : -lowest;
    } else {
        // Every track starts at or after the end of what it holds; a track
        // still in the section before is taken to start with the earliest.
        int64_t earliest = INT64_MAX;
        for (int t = 0; t < kTrackCount; ++t) {
            if (opening.entered[t]) earliest = std::min(earliest, _ToCommon(opening.firstPts[t], static_cast<Track>(t)));
        }
        bool any = false;
        for (int t = 0; t < kTrackCount; ++t) {
            const TrackState& state = m_tracks[t];
            if (!state.havePlaced) continue;
            const Track track = static_cast<Track>(t);
            const int64_t shown = _ToCommon(state.presentationEnd, track);
            int64_t needed = 0;
            if (opening.entered[t]) {
                // Both orders must clear what was placed: shown time for pts, decoding time for
                // dts.
                needed = std::max(shown - _ToCommon(opening.firstPts[t], track),
                                  _ToCommon(state.decodeEnd, track) - _ToCommon(opening.firstDts[t], track));
            } else {
                needed = shown - earliest;
            }
            // The largest need wins, so no track overlaps its past, and the shared offset keeps
            // the tracks in step. If video needs 897000 and audio 901000, both move by 901000. The
            // result may be negative when the new section's stamps are already higher than the
            // placed ends.
            offset = any ? std::max(offset, needed) : needed;
            any = true;
        }
    }
    m_offsets.back() = offset;
    m_opening = Opening();
}

bool CHLSTimeLine::SectionOffset(uint32_t section, int64_t& offset) const
{
    // On false the output argument is left untouched; otherwise it is in 90 kHz ticks, not the
    // track's own.
    if (section >= m_offsets.size() || m_offsets[section] == kUnknownOffset) return false;
    offset = m_offsets[section];
    return true;
}

CHLSTimeLine::Verdict CHLSTimeLine::Place(Track track, const Entry& entry, bool firstOfChunk, Stamps& placed)
{
    TrackState& state = m_tracks[track];
    placed = Stamps();
    const int64_t offset = IsPlaceable(entry) ? _FromCommon(m_offsets[entry.section], track) : 0;
    int64_t dts = HasTime(entry.stamps.dts) ? entry.stamps.dts + offset : kNoTime;
    int64_t pts = HasTime(entry.stamps.pts) ? entry.stamps.pts + offset : kNoTime;
    int64_t duration = entry.stamps.duration;
    if (duration <= 0) duration = state.lastDuration + (track == kAudio && !firstOfChunk ? 1 : 0);

    if (!HasTime(dts)) {
        if (state.havePlaced) {
            // Once something is placed, a packet with only a pts still continues from the last
            // dts, because a reordered picture's pts can lie ahead of its decoding time.
            dts = state.lastDts + (track == kVideo ? state.lastDuration : duration);
        } else if (HasTime(pts)) {
            dts = pts;
        } else {
            ++state.dropped[kDropUntimed];
            return kUntimed;
        }
    }
    // Time already written (or before the start of the time line).
    if ((state.havePlaced && dts <= state.lastDts) || dts < 0) {
        ++state.dropped[kDropRepeated];
        return kRepeated;
    }
    if (track == kAudio) {
        pts = dts;
    } else if (!HasTime(pts)) {
        // Without a pts the picture is put after the latest one shown so far.
        pts = state.havePlaced ? state.maxPts + state.lastDuration : dts;
    }

    if (!state.havePlaced) {
        state.havePlaced = true;
        state.firstDts = dts;
        state.minPts = pts;
        state.maxPts = pts;
        state.presentationEnd = pts + duration;
    } else {
        state.minPts = std::min(state.minPts, pts);
        state.maxPts = std::max(state.maxPts, pts);
        // With reordered pictures the last packet placed need not be the last shown, so the end is
        // a running maximum; the decoding end simply follows the rising dts.
        state.presentationEnd = std::max(state.presentationEnd, pts + duration);
    }
    state.lastDts = dts;
    state.lastDuration = duration;
    state.decodeEnd = dts + duration;
    placed.dts = dts;
    placed.pts = pts;
    placed.duration = duration;
    return kPlaced;
}

void CHLSTimeLine::CountDropped(Track track, DropReason reason)
{
    // Lets callers count drops they decide on beside those Place counts itself; reasons out of
    // range are ignored.
    if (reason >= 0 && reason < kDropReasonCount) ++m_tracks[track].dropped[reason];
}

uint32_t CHLSTimeLine::Dropped(Track track, DropReason reason) const
{
    return reason >= 0 && reason < kDropReasonCount ? m_tracks[track].dropped[reason] : 0;
}
