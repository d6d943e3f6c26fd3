// HLS playlists (RFC 8216): master and media playlists parsed from
// untrusted text, and the choice of a variant.
#ifndef SUTURA_HOSTLIB_PLAYER_PLAYLIST_H
#define SUTURA_HOSTLIB_PLAYER_PLAYLIST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zdplayer {

// Largest playlist we read; the fetcher stops downloading past it.
inline constexpr std::size_t kMaxPlaylistBytes = 16 * 1024 * 1024;
// Most segments, variants or renditions in one playlist (100000 segments of
// two seconds are more than two days of media).
inline constexpr std::size_t kMaxPlaylistEntries = 100000;
// Most bytes of resolved URIs one playlist may make us store: resolution can
// make a short line long (a long base URL), so the input size alone does not
// bound it.
inline constexpr std::size_t kMaxPlaylistUriBytes = 64 * 1024 * 1024;
// Longest EXTINF duration we accept, in seconds.
inline constexpr std::uint64_t kMaxSegmentSeconds = 24 * 60 * 60;
// Most notes one playlist gives of what was bent to read it; a line then
// says how many more there were.
inline constexpr std::size_t kMaxPlaylistNotes = 20;

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

enum class KeyMethod { None, Aes128, SampleAes, Other };

struct Key {
    KeyMethod method = KeyMethod::None;
    std::string methodName;  // as written, for messages ("SAMPLE-AES-CTR")
    std::string uri;         // resolved; empty when the tag had none
    // The bytes of a data: URI, read from the playlist itself (the key is
    // never fetched then); `uri` keeps the URI as written.
    std::optional<std::vector<std::uint8_t>> inlineData;
    bool hasIv = false;
    std::array<std::uint8_t, 16> iv{};
    std::string keyFormat = "identity";
};

// An EXT-X-MAP (media initialization section).
struct MediaInit {
    std::string uri;  // resolved
    std::optional<ByteRange> range;
    // Index into MediaPlaylist::keys of the key in effect at the tag, or -1.
    std::int32_t keyIndex = -1;
};

struct Segment {
    std::string uri;  // resolved against the playlist's location, fragment dropped
    std::uint64_t durationMs = 0;
    std::uint64_t sequence = 0;
    std::optional<ByteRange> range;
    bool discontinuity = false;
    // Index into MediaPlaylist::keys, or -1 when the segment is in the clear.
    std::int32_t keyIndex = -1;
    // The IV to decrypt with: the key's own, or the sequence number as a
    // 16-byte big-endian integer. All zero when the segment is in the clear.
    std::array<std::uint8_t, 16> iv{};
    // Index into MediaPlaylist::maps, or -1.
    std::int32_t mapIndex = -1;
    // EXT-X-GAP: the segment has no media and is not to be fetched.
    bool gap = false;
};

enum class PlaylistType { Unspecified, Vod, Event };

struct MediaPlaylist {
    std::uint32_t version = 1;
    std::uint64_t targetDurationSeconds = 0;  // 0 when the tag is missing
    std::uint64_t mediaSequence = 0;
    PlaylistType type = PlaylistType::Unspecified;
    bool endList = false;
    bool iFramesOnly = false;
    std::vector<Key> keys;
    std::vector<MediaInit> maps;
    std::vector<Segment> segments;
    std::uint64_t totalDurationMs = 0;
};

enum class MediaType { Audio, Video, Subtitles, ClosedCaptions };

struct Variant {
    std::string uri;  // resolved
    std::uint64_t bandwidth = 0;
    std::optional<std::uint64_t> averageBandwidth;
    std::uint32_t width = 0;  // 0 x 0 when RESOLUTION is missing
    std::uint32_t height = 0;
    std::string codecs;
    std::string audioGroup;  // empty when AUDIO is missing
};

struct Rendition {
    MediaType type = MediaType::Audio;
    std::string groupId;
    std::string name;
    std::string language;
    bool isDefault = false;
    bool autoselect = false;
    std::string uri;  // resolved; empty when the rendition is carried in the variant
};

struct MasterPlaylist {
    std::uint32_t version = 1;
    std::vector<Variant> variants;
    std::vector<Rendition> renditions;
};

enum class PlaylistKind { Master, Media };

struct Playlist {
    PlaylistKind kind = PlaylistKind::Media;
    MasterPlaylist master;  // filled when kind == Master
    MediaPlaylist media;    // filled when kind == Media
    // What had to be bent to read the playlist as players do (a segment URI
    // without EXTINF, an offset-less byte range after another URI, ...), one
    // line each, naming its line ("line 7: ..."), for the log.
    std::vector<std::string> notes;
};

// Parses `text`, resolving its URIs against `location` (the playlist's own
// URL or path). On failure returns false with a message that names the line
// ("line 12: EXTINF duration is not a number"); `out` is then unspecified.
// Departures from RFC 8216 that common players read are read the same way
// and noted in `out.notes`; those that would lose or mistake media are
// refused.
bool ParsePlaylist(std::string_view text, std::string_view location, Playlist& out,
                   std::string& error);

// The IV RFC 8216 gives a segment whose key has none: its media sequence
// number as a 16-byte big-endian integer.
std::array<std::uint8_t, 16> IvFromSequence(std::uint64_t sequence);

// The key a segment is encrypted with, or null when it is in the clear.
const Key* KeyOf(const MediaPlaylist& playlist, const Segment& segment);

struct VariantChoice {
    enum class By { Highest, Lowest, Index, Bandwidth, Resolution };
    By by = By::Highest;
    std::size_t index = 0;        // By::Index, 0-based in playlist order
    std::uint64_t bandwidth = 0;  // By::Bandwidth: the closest BANDWIDTH wins
    std::uint32_t width = 0;      // By::Resolution: exact match, highest BANDWIDTH among them
    std::uint32_t height = 0;
};

// Reads a host's setting: "best", "worst", "<index>", "<W>x<H>" or
// "<bits per second>bps".
bool ParseVariantChoice(std::string_view text, VariantChoice& out, std::string& error);

// The index of the chosen variant. Ties go to the variant listed first.
bool ChooseVariant(const MasterPlaylist& playlist, const VariantChoice& choice, std::size_t& index,
                   std::string& error);

// The audio rendition to fetch beside `variant`: among the renditions of its
// AUDIO group that have a URI, the DEFAULT one, else an AUTOSELECT one, else
// the first. Null when the variant names no group or none of the group's
// renditions has a URI (the audio is then in the variant's own segments).
const Rendition* AudioRenditionFor(const MasterPlaylist& playlist, const Variant& variant);

// The rendition of the variant's AUDIO group with that LANGUAGE (compared
// without regard to case; one of the same primary language when none is
// the same) or, `language` empty, that NAME. False with a message that
// lists what the group has when there is none; `out` may then point to a
// rendition without a URI (its audio is in the variant's segments).
bool FindAudioRendition(const MasterPlaylist& playlist, const Variant& variant, std::string_view language,
                        std::string_view name, const Rendition*& out, std::string& error);

// What a variant's CODECS attribute names: an audio codec, a video codec.
struct DeclaredCodecs {
    bool audio = false;
    bool video = false;
    bool other = false;  // a codec that is neither (or not known)
};
DeclaredCodecs ClassifyCodecs(std::string_view codecs);
// A variant whose CODECS name audio and nothing else.
bool IsAudioOnly(const Variant& variant);

}  // namespace zdplayer

#endif
