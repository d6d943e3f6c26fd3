/*
 * Folds each reload of a growing playlist into one accumulated list, and finds start and end
 * positions in such a list by adding up durations. MergeReload fills any hole with placeholders,
 * then appends the segments from `next` on, passing their key and map indices through MergeKey and
 * MergeMap, because an index has meaning only within its own playlist's tables. `list`, `unlisted`
 * and `next` must be carried together from one reload to the next, since each append adds one flag
 * to `unlisted`.
 */
#include "hostlib/player/LivePlaylist.h"

#include <limits>

namespace zdplayer {
namespace {

// The IV is compared too, so two keys with the same URI but different IVs stay separate entries.
bool SameKey(const Key& a, const Key& b)
{
    return a.method == b.method && a.methodName == b.methodName && a.uri == b.uri && a.hasIv == b.hasIv &&
           a.iv == b.iv && a.keyFormat == b.keyFormat;
}

bool SameRange(const std::optional<ByteRange>& a, const std::optional<ByteRange>& b)
{
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->offset == b->offset && a->length == b->length);
}

// The index in `list.keys` of a key equal to fresh's `index`, added when
// there is none; -1 for none.
std::int32_t MergeKey(MediaPlaylist& list, const MediaPlaylist& fresh, std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= fresh.keys.size()) return -1;
    const Key& key = fresh.keys[static_cast<std::size_t>(index)];
    for (std::size_t i = 0; i < list.keys.size(); ++i) {
        if (SameKey(list.keys[i], key)) return static_cast<std::int32_t>(i);
    }
    list.keys.push_back(key);
    return static_cast<std::int32_t>(list.keys.size() - 1);
}

std::int32_t MergeMap(MediaPlaylist& list, const MediaPlaylist& fresh, std::int32_t index, LiveMerge& merge)
{
    if (index < 0 || static_cast<std::size_t>(index) >= fresh.maps.size()) return -1;
    MediaInit map = fresh.maps[static_cast<std::size_t>(index)];
    // Translated before the search, so that the comparison below sets two indices into list.keys
    // against each other.
    map.keyIndex = MergeKey(list, fresh, map.keyIndex);
    for (std::size_t i = 0; i < list.maps.size(); ++i) {
        const MediaInit& have = list.maps[i];
        if (have.uri == map.uri && SameRange(have.range, map.range) && have.keyIndex == map.keyIndex) {
            return static_cast<std::int32_t>(i);
        }
    }
    list.maps.push_back(std::move(map));
    merge.newMaps.push_back(list.maps.size() - 1);
    return static_cast<std::int32_t>(list.maps.size() - 1);
}

std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b)
{
    // Tests against the remaining room before adding, as the sum itself would wrap round.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool MergeReload(MediaPlaylist& list, std::vector<bool>& unlisted, std::uint64_t& next, const MediaPlaylist& fresh,
                 LiveMerge& merge, std::string& error)
{
    merge = LiveMerge();
    merge.ended = fresh.endList;
    merge.windowStart = fresh.mediaSequence;
    if (fresh.segments.empty()) return true;
    const std::uint64_t last = fresh.segments.back().sequence;
    // With 10 listed last, `next` is 11: a reload ending at 10 passes and adds nothing, one ending
    // at 9 fails.
    if (next > 0 && last + 1 < next) {
        error = "its media sequence went back: it lists up to " + std::to_string(last) + ", after " +
                std::to_string(next - 1) + " was listed";
        return false;
    }
    if (list.targetDurationSeconds == 0) list.targetDurationSeconds = fresh.targetDurationSeconds;
    const std::uint64_t first = fresh.mediaSequence;
    if (first > next) {
        // Listed and dropped between two loads: never seen, so a hole of
        // about a target duration each.
        merge.unlistedFrom = next;
        merge.unlistedCount = first - next;
        // The cap bounds the work when the sequence jumps far ahead; merge.unlistedCount still
        // gives the whole hole. With `next` 5 and a reload starting at 8, the placeholders are 5,
        // 6 and 7.
        const std::uint64_t placeholders = std::min<std::uint64_t>(merge.unlistedCount, kMaxPlaylistEntries);
        for (std::uint64_t i = 0; i < placeholders && list.segments.size() < kMaxPlaylistEntries; ++i) {
            Segment hole;
            hole.sequence = next + i;
            hole.durationMs = list.targetDurationSeconds * 1000;
            hole.gap = true;
            list.totalDurationMs = AddSaturating(list.totalDurationMs, hole.durationMs);
            list.segments.push_back(std::move(hole));
            unlisted.push_back(true);
        }
        next = first;
    }
    for (const Segment& segment : fresh.segments) {
        // Successive reloads overlap, so segments already taken are passed over here.
        if (segment.sequence < next) continue;
        if (list.segments.size() >= kMaxPlaylistEntries) {
            // Segments appended before the limit was reached stay in the list, and `next` is
            // already past them.
            error = "more than " + std::to_string(kMaxPlaylistEntries) + " segments";
            return false;
        }
        Segment added = segment;
        added.keyIndex = MergeKey(list, fresh, segment.keyIndex);
        added.mapIndex = MergeMap(list, fresh, segment.mapIndex, merge);
        list.totalDurationMs = AddSaturating(list.totalDurationMs, added.durationMs);
        list.segments.push_back(std::move(added));
        unlisted.push_back(false);
        ++merge.added;
        next = segment.sequence + 1;
    }
    if (fresh.endList) list.endList = true;
    return true;
}

std::size_t LiveEdgeStart(const MediaPlaylist& playlist)
{
    // Three target durations in milliseconds. For a target of 6 this is 18000, so with ten
    // segments of 5000 ms the sum reaches 20000 at index 6.
    const std::uint64_t needed = playlist.targetDurationSeconds * 3000;
    std::uint64_t fromEnd = 0;
    for (std::size_t i = playlist.segments.size(); i-- > 0;) {
        fromEnd += playlist.segments[i].durationMs;
        if (fromEnd >= needed) return i;
    }
    return 0;
}

std::size_t SegmentStartingAt(const MediaPlaylist& playlist, std::uint64_t ms)
{
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < playlist.segments.size(); ++i) {
        // Picks the segment whose start is nearest to `ms`. With segments of 6000 ms, 8000 gives
        // index 1 (6000 + 3000 reaches it), while 10000 gives index 2.
        if (start + playlist.segments[i].durationMs / 2 >= ms) return i;
        start += playlist.segments[i].durationMs;
    }
    return playlist.segments.size();
}

}  // namespace zdplayer
