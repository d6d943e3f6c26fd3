// What a segment's body is, judged by its first bytes, for the kinds of
// segment the engine fetches besides transport streams: fragments of
// fragmented MP4 (behind an initialization section, EXT-X-MAP) and packed
// audio (ADTS frames behind an ID3 tag); and what an initialization
// section holds.
#ifndef SUTURA_HOSTLIB_PLAYER_MEDIA_KINDS_H
#define SUTURA_HOSTLIB_PLAYER_MEDIA_KINDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/player/Body.h"

namespace zdplayer {
namespace media {

// A fragment of fragmented MP4: a box of a type a media segment starts with
// ('styp', 'moof', 'sidx', 'prft', 'emsg', 'free', 'skip') whose size fits
// the body.
bool LooksLikeFragment(const BlockBody& body);

// Packed audio: an ID3 tag or an ADTS frame header at the start.
bool LooksLikePackedAudio(const BlockBody& body);

// What an initialization section is, read from its boxes (at most
// kMaxInitSectionBytes of them).
struct InitSection {
    bool isMovie = false;  // it holds a 'moov' box
    // The sample entry types of its tracks ('avc1', 'mp4a', 'encv', ...).
    std::vector<std::uint32_t> sampleEntries;
};
inline constexpr std::size_t kMaxInitSectionBytes = 1024 * 1024;

InitSection ReadInitSection(const std::vector<std::uint8_t>& bytes);

// "encv" for a four-character code.
std::string FourCc(std::uint32_t type);

}  // namespace media
}  // namespace zdplayer

#endif
