// A live (or event) playlist as it grows: what a reload adds to the
// segments listed so far, where a recording from the live edge starts, and
// where a recording of a given length ends. No transfers here: lists in,
// lists out.
#ifndef SUTURA_HOSTLIB_PLAYER_LIVE_PLAYLIST_H
#define SUTURA_HOSTLIB_PLAYER_LIVE_PLAYLIST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/player/Playlist.h"

namespace zdplayer {

// What MergeReload did.
struct LiveMerge {
    // Segments appended to the list (behind any placeholders).
    std::size_t added = 0;
    // Sequence numbers the playlist dropped between two loads before they
    // were ever listed: appended as placeholders (`unlisted` below), each
    // lasting the target duration.
    std::uint64_t unlistedFrom = 0;
    std::uint64_t unlistedCount = 0;
    // The first sequence number the playlist lists now: a segment before
    // it has left the playlist.
    std::uint64_t windowStart = 0;
    // Indices of `maps` added by the reload (their sections are to be
    // fetched).
    std::vector<std::size_t> newMaps;
    bool ended = false;  // the reload has EXT-X-ENDLIST
};

// Appends to `list` the segments of `fresh` (a reload of the same playlist)
// that come after sequence number `next` - 1, their keys and maps merged
// into the list's (equal ones shared); `unlisted` grows with the list,
// true for the placeholders. `next` moves past what was added. False with
// `error` when the reload cannot follow the list: its media sequence went
// back behind what was listed (the list is unchanged then).
bool MergeReload(MediaPlaylist& list, std::vector<bool>& unlisted, std::uint64_t& next, const MediaPlaylist& fresh,
                 LiveMerge& merge, std::string& error);

// The first segment of a recording from the live edge: the last one that
// starts at least three target durations before the playlist's end (the
// first when the playlist is shorter).
std::size_t LiveEdgeStart(const MediaPlaylist& playlist);

// The index of the first segment that starts at or after `ms` of the
// playlist's media (its first segment's start is 0), allowing for half a
// segment of rounding; the segment count when none does.
std::size_t SegmentStartingAt(const MediaPlaylist& playlist, std::uint64_t ms);

}  // namespace zdplayer

#endif
