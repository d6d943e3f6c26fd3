// URLs and locations for the player engine.
//
// A "location" is what the engine fetches: either an absolute URL
// (http, https, file, ...) or a plain filesystem path. URL references are
// parsed and resolved as RFC 3986 describes; a reference resolved against a
// plain path gives a plain path (percent-decoded), so local playlists can
// name their segments the way remote ones do.
#ifndef SUTURA_HOSTLIB_PLAYER_URL_H
#define SUTURA_HOSTLIB_PLAYER_URL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zdplayer {

// Longest URL or path we accept, as written or after resolution. Signed CDN
// URLs run to a few KiB; this leaves room and bounds what a playlist line
// can make us store.
inline constexpr std::size_t kMaxLocationBytes = 16 * 1024;

// The five components of a URI reference. "has" flags tell an empty
// component ("http://a/b?") from an absent one ("http://a/b").
struct Url {
    std::string scheme;  // lower case; empty for a relative reference
    bool hasAuthority = false;
    std::string authority;
    std::string path;
    bool hasQuery = false;
    std::string query;
    bool hasFragment = false;
    std::string fragment;

    bool IsAbsolute() const { return !scheme.empty(); }
    // Recomposes the reference (RFC 3986 section 5.3).
    std::string ToString() const;
};

// Splits a URI reference into its components. Fails (with a message) only on
// control characters or an over-long input; a first segment that is not a
// valid scheme (bad characters, or a drive letter as in "C:/") is read as
// part of a relative path.
bool ParseUrl(std::string_view text, Url& out, std::string& error);

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path);

// RFC 3986 section 5.2.2 (strict): the target of `reference` against an
// absolute `base`.
Url ResolveUrl(const Url& base, const Url& reference);

// True when `location` starts with a URI scheme ("http:", "file:", ...).
bool IsUrl(std::string_view location);

// Resolves `reference` (a URI reference as written in a playlist) against
// `base` (the playlist's own location) into a location:
// - base a URL: the RFC 3986 target, with bytes that may not appear in a URI
//   (spaces, non-ASCII) percent-encoded in its path, query and fragment;
// - base a plain path: an absolute URL reference is kept as it is (encoded as
//   above); a path reference is percent-decoded and joined to the base's
//   folder ("." and ".." segments folded); its query and fragment dropped.
bool ResolveLocation(std::string_view base, std::string_view reference, std::string& out,
                     std::string& error);

// ResolveLocation against one base, parsed once: for the many references of
// one playlist.
class LocationResolver {
public:
    explicit LocationResolver(std::string_view base);
    bool Resolve(std::string_view reference, std::string& out, std::string& error) const;

private:
    std::string base_;
    bool baseIsUrl_ = false;
    bool baseParsed_ = false;
    std::string baseError_;
    Url baseUrl_;
};

// True for a file: URL or a plain path.
bool IsLocalLocation(std::string_view location);

// The filesystem path a local location names: a plain path as it is; a
// file: URL ("file:///a/b", "file://localhost/a/b", "file:/a/b") with its
// path percent-decoded. Fails on other schemes, on a host other than
// localhost, on bad percent-encoding and on an encoded NUL.
bool LocalPathFromLocation(std::string_view location, std::string& path, std::string& error);

// True for a data: URI (RFC 2397), whose content is in the URI itself.
bool IsDataUri(std::string_view uri);

// The bytes a data: URI holds: "data:[<media type>][;base64],<data>", the
// data percent-decoded, then base64-decoded when ";base64" ends the header.
// Without it, data of exactly 32 hexadecimal digits (after an optional "0x")
// are read as the 16 bytes they spell, for keys written in hex; any other
// data are the bytes as they stand.
bool DecodeDataUri(std::string_view uri, std::vector<std::uint8_t>& bytes, std::string& error);

// The location as it may appear in a log: no user information, no query
// string, no fragment (those carry keys and tokens), nothing of a data:
// URI's content; control characters shown as '?'.
std::string LocationForLog(std::string_view location);

}  // namespace zdplayer

#endif
