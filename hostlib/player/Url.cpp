/*
 * Splits URI references into components, resolves them against a base URL or a plain filesystem
 * path, and unpacks data: URIs. SchemeLength makes the first decision, URL or path, and IsUrl,
 * IsLocalLocation, IsDataUri and Split all rest on it. A reference goes through ParseUrl in
 * LocationResolver::Resolve, then either through ResolveUrl and ToString to give a URL, or through
 * PercentDecode and NormalisePath to give a path. The only state kept between calls is the base
 * that a LocationResolver parsed in its constructor.
 */
#include "hostlib/player/Url.h"

#include <vector>

namespace zdplayer {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsControl(char c)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20, so
    // UTF-8 text would count as control characters without the cast.
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// ASCII only and independent of the locale; other bytes pass through unchanged.
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = ToLower(c);
    return out;
}

// Length of the scheme (without the ':') when `text` starts with one, else 0.
// A letter, a colon and a slash ("C:/...", "C:\...") is a drive path.
std::size_t SchemeLength(std::string_view text)
{
    if (text.empty() || !IsAlpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            // "C:/x" has its colon at index 1 with a slash after it, so it is a path; "c:x" has no
            // slash there and gives the scheme "c".
            const bool drive = i == 1 && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '\\');
            return drive ? 0 : i;
        }
        // A slash before the colon ends the search here, so "a/b:c" is a relative path and not a
        // scheme.
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// The component split of RFC 3986 appendix B, without any checks.
void Split(std::string_view text, Url& out)
{
    // Clears the flags and text of an earlier use, since the steps below set only the components
    // they find.
    out = Url{};
    const std::size_t schemeLength = SchemeLength(text);
    if (schemeLength != 0) {
        out.scheme = Lower(text.substr(0, schemeLength));
        text.remove_prefix(schemeLength + 1);
    }
    if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
        text.remove_prefix(2);
        const std::size_t end = text.find_first_of("/?#");
        out.hasAuthority = true;
        out.authority = std::string(text.substr(0, end));
        // substr accepts npos as "the rest", but remove_prefix must not be given more than the
        // size, hence the clamp here and in the steps below.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    const std::size_t pathEnd = text.find_first_of("?#");
    out.path = std::string(text.substr(0, pathEnd));
    text.remove_prefix(pathEnd == std::string_view::npos ? text.size() : pathEnd);
    if (!text.empty() && text[0] == '?') {
        const std::size_t queryEnd = text.find('#');
        out.hasQuery = true;
        // queryEnd counts from the '?', so the query is one character shorter: "?c#d" has queryEnd
        // 2 and the query "c". A further '?' is part of the query.
        out.query = std::string(text.substr(1, queryEnd == std::string_view::npos ? std::string_view::npos
                                                                                  : queryEnd - 1));
        text.remove_prefix(queryEnd == std::string_view::npos ? text.size() : queryEnd);
    }
    if (!text.empty() && text[0] == '#') {
        out.hasFragment = true;
        out.fragment = std::string(text.substr(1));
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '+' stays a '+'. On failure `out` holds what was decoded before the bad sequence.
bool PercentDecode(std::string_view in, std::string& out, std::string& error)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the input, so "%4" at the end fails; the second is looked at
        // only when the first is valid.
        const int high = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(in[i + 2]) : -1;
        if (high < 0 || low < 0) {
            error = "bad percent-encoding in a path";
            return false;
        }
        const char c = static_cast<char>(high * 16 + low);
        // A path handed on as a C string would end at the NUL and name another file.
        if (c == '\0') {
            error = "encoded NUL in a path";
            return false;
        }
        out += c;
        // Skips the two digits; the loop's own step passes the '%'. "%41" gives 4 * 16 + 1 = 65,
        // 'A'.
        i += 2;
    }
    return true;
}

// Percent-encodes the bytes that may not appear anywhere in a URI; '%' and
// the reserved characters are kept, so nothing is encoded twice.
std::string EncodeUnsafe(std::string_view in)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (const char c : in) {
        // Unsigned, so that u >> 4 stays within 0 to 15 as an index into kHex; the byte 0xC3
        // becomes "%C3".
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}') {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

// The authority is left alone: a host name is not percent-encoded.
void EncodeComponents(Url& url)
{
    url.path = EncodeUnsafe(url.path);
    url.query = EncodeUnsafe(url.query);
    url.fragment = EncodeUnsafe(url.fragment);
}

// Folds "." and ".." in a filesystem path; a relative path keeps the ".."
// that climb above its start, an absolute one stops at the root.
std::string NormalisePath(std::string_view path)
{
    const bool absolute = !path.empty() && path[0] == '/';
    const bool trailingSlash = !path.empty() && path.back() == '/';
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // With <= the empty piece after a trailing slash, or an empty path, gets one round; start then
    // becomes size + 1 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        // Dropping empty segments turns "a//b" into "a/b". RemoveDotSegments keeps them, as they
        // count in a URL.
        if (segment.empty() || segment == ".") {
            // nothing
        } else if (segment == "..") {
            // A kept ".." must not be popped by the next one: "a/../../b" pops "a", keeps the
            // second ".." and gives "../b", while "/../b" gives "/b".
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
            } else if (!absolute) {
                segments.push_back(segment);
            }
        } else {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i != 0) out += '/';
        out += segments[i];
    }
    // A path folded to nothing, such as "a/..", still has to name a folder.
    if (out.empty()) return ".";
    if (trailingSlash && out.back() != '/') out += '/';
    return out;
}

bool CheckLength(std::string_view what, std::size_t size, std::string& error)
{
    if (size > kMaxLocationBytes) {
        error = std::string(what) + " is longer than " + std::to_string(kMaxLocationBytes) + " bytes";
        return false;
    }
    return true;
}

// Takes the slash away with the segment; text without a slash is emptied.
void RemoveLastSegment(std::string& out)
{
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
}

}  // namespace

std::string Url::ToString() const
{
    std::string out;
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    if (hasAuthority) {
        out += "//";
        out += authority;
    }
    out += path;
    if (hasQuery) {
        out += '?';
        out += query;
    }
    if (hasFragment) {
        out += '#';
        out += fragment;
    }
    return out;
}

bool ParseUrl(std::string_view text, Url& out, std::string& error)
{
    if (!CheckLength("URL", text.size(), error)) return false;
    // Checked before Split, so a refused input leaves `out` untouched.
    for (const char c : text) {
        if (IsControl(c)) {
            error = "URL contains a control character";
            return false;
        }
    }
    Split(text, out);
    return true;
}

// Moves segments from the front of `in` to `out`, each with its leading slash. For "/a/b/../c",
// `out` grows to "/a/b", "/../" cuts it to "/a", and "/c" makes "/a/c". Every branch shortens `in`
// or leaves the loop, which is what ends it.
std::string RemoveDotSegments(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            // Leaves the second slash in place as the start of the next segment; the "/../" case
            // does the same.
            in.remove_prefix(2);
        } else if (in == "/.") {
            // A final "." or ".." names a folder, so the result ends in a slash.
            out += '/';
            break;
        } else if (in.substr(0, 4) == "/../") {
            in.remove_prefix(3);
            RemoveLastSegment(out);
        } else if (in == "/..") {
            RemoveLastSegment(out);
            out += '/';
            break;
        } else if (in == "." || in == "..") {
            break;
        } else {
            // Searches from 1 because the slash at 0 belongs to this segment.
            std::size_t end = in.find('/', 1);
            if (end == std::string_view::npos) end = in.size();
            out += in.substr(0, end);
            in.remove_prefix(end);
        }
    }
    return out;
}

Url ResolveUrl(const Url& base, const Url& reference)
{
    Url target;
    if (!reference.scheme.empty()) {
        target = reference;
        target.path = RemoveDotSegments(reference.path);
        return target;
    }
    target.scheme = base.scheme;
    if (reference.hasAuthority) {
        target.hasAuthority = true;
        target.authority = reference.authority;
        target.path = RemoveDotSegments(reference.path);
        target.hasQuery = reference.hasQuery;
        target.query = reference.query;
    } else {
        target.hasAuthority = base.hasAuthority;
        target.authority = base.authority;
        // "?y" and "#z" keep the base's path, and the base's query survives only when the
        // reference has none of its own.
        if (reference.path.empty()) {
            target.path = base.path;
            target.hasQuery = reference.hasQuery || base.hasQuery;
            target.query = reference.hasQuery ? reference.query : base.query;
        } else {
            if (reference.path[0] == '/') {
                target.path = RemoveDotSegments(reference.path);
            } else {
                std::string merged;
                if (base.hasAuthority && base.path.empty()) {
                    merged = "/" + reference.path;
                } else {
                    const std::size_t slash = base.path.rfind('/');
                    // Everything after the base's last slash is replaced: "/b/c/d" with "../g"
                    // merges to "/b/c/../g", which folds to "/b/g".
                    if (slash != std::string::npos) merged = base.path.substr(0, slash + 1);
                    merged += reference.path;
                }
                target.path = RemoveDotSegments(merged);
            }
            target.hasQuery = reference.hasQuery;
            target.query = reference.query;
        }
    }
    // The base's fragment is not inherited in any case.
    target.hasFragment = reference.hasFragment;
    target.fragment = reference.fragment;
    return target;
}

bool IsUrl(std::string_view location) { return SchemeLength(location) != 0; }

// Encoding never adds or removes a delimiter or a dot, so the base's and the
// reference's components are encoded apart and the target needs no second
// pass.
LocationResolver::LocationResolver(std::string_view base) : base_(base), baseIsUrl_(IsUrl(base))
{
    if (baseIsUrl_) {
        // A base that fails to parse is remembered rather than reported, since absolute references
        // can still be resolved without it.
        baseParsed_ = ParseUrl(base, baseUrl_, baseError_);
        EncodeComponents(baseUrl_);
    }
}

bool ResolveLocation(std::string_view base, std::string_view reference, std::string& out,
                     std::string& error)
{
    return LocationResolver(base).Resolve(reference, out, error);
}

bool LocationResolver::Resolve(std::string_view reference, std::string& out, std::string& error) const
{
    const std::string_view base = base_;
    Url ref;
    if (!ParseUrl(reference, ref, error)) return false;
    if (baseIsUrl_ || ref.IsAbsolute()) {
        EncodeComponents(ref);
        Url target;
        if (ref.IsAbsolute()) {
            // An absolute reference needs nothing from the base; it passes through ResolveUrl to
            // have its dot segments removed.
            target = ResolveUrl(Url{}, ref);
        } else {
            if (!baseParsed_) {
                error = "base " + baseError_;
                return false;
            }
            target = ResolveUrl(baseUrl_, ref);
        }
        out = target.ToString();
        // Checked again because joining and encoding lengthen the text: one space becomes the
        // three bytes "%20". `out` is already set when this fails.
        return CheckLength("resolved URL", out.size(), error);
    }
    // Has to precede the empty-path test: "//host" has an empty path too and would otherwise
    // resolve to the base file.
    if (ref.hasAuthority) {
        error = "a reference naming a host (//host/...) needs a base URL, not a path";
        return false;
    }
    if (ref.path.empty()) {
        // A same-document reference ("#x", "?q"): the base file itself.
        out = std::string(base);
        return CheckLength("path", out.size(), error);
    }
    std::string decoded;
    // The query and fragment were split off before decoding, so "a%23b" names the file "a#b".
    if (!PercentDecode(ref.path, decoded, error)) return false;
    std::string joined;
    // `decoded` cannot be empty, as ref.path is not and each character or escape yields a byte.
    // With the base "/v/list", "../a%20b" joins to "/v/../a b" and folds to "/a b".
    if (decoded[0] != '/') {
        const std::size_t slash = base.rfind('/');
        if (slash != std::string_view::npos) joined = std::string(base.substr(0, slash + 1));
    }
    joined += decoded;
    out = NormalisePath(joined);
    return CheckLength("path", out.size(), error);
}

bool IsLocalLocation(std::string_view location)
{
    const std::size_t schemeLength = SchemeLength(location);
    return schemeLength == 0 || Lower(location.substr(0, schemeLength)) == "file";
}

bool LocalPathFromLocation(std::string_view location, std::string& path, std::string& error)
{
    if (!IsUrl(location)) {
        if (location.empty()) {
            error = "empty path";
            return false;
        }
        // Not decoded: a '%' in a plain path is part of the name.
        path = std::string(location);
        return true;
    }
    Url url;
    if (!ParseUrl(location, url, error)) return false;
    if (url.scheme != "file") {
        error = "not a local location (scheme " + url.scheme + ")";
        return false;
    }
    if (url.hasAuthority && !url.authority.empty() && Lower(url.authority) != "localhost") {
        error = "file URL names a host other than localhost";
        return false;
    }
    // Refuses "file:a/b", which has no root to start from.
    if (url.path.empty() || url.path[0] != '/') {
        error = "file URL has no absolute path";
        return false;
    }
    return PercentDecode(url.path, path, error);
}

bool IsDataUri(std::string_view uri)
{
    return SchemeLength(uri) == 4 && Lower(uri.substr(0, 4)) == "data";
}

namespace {

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Both alphabets are accepted, even mixed in one input.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// Standard or URL-safe alphabet; the padding may be left out.
bool Base64Decode(std::string_view in, std::vector<std::uint8_t>& out)
{
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    // One digit left over carries 6 bits, too few for a byte.
    if (in.size() % 4 == 1) return false;
    out.clear();
    out.reserve(in.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : in) {
        const int value = Base64Value(c);
        if (value < 0) return false;
        // At most 6 bits wait here before a digit adds 6 more, so 32 bits suffice. For "TW", 19 *
        // 64 + 22 = 1238; shifted right by 4 that gives 77, 'M', and the low 4 bits, 6, wait for
        // the next digit.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    return true;
}

}  // namespace

bool DecodeDataUri(std::string_view uri, std::vector<std::uint8_t>& bytes, std::string& error)
{
    if (!IsDataUri(uri)) {
        error = "not a data: URI";
        return false;
    }
    uri.remove_prefix(5);
    const std::size_t comma = uri.find(',');
    if (comma == std::string_view::npos) {
        error = "data: URI without a comma before its data";
        return false;
    }
    const std::string_view header = uri.substr(0, comma);
    const std::size_t semicolon = header.rfind(';');
    // Only the last parameter counts, and it needs its semicolon: "data:base64,..." is not read as
    // base64.
    const bool base64 = semicolon != std::string_view::npos && Lower(header.substr(semicolon + 1)) == "base64";
    // Percent-encoding, which RFC 2397 allows in either form; an encoded NUL
    // is a byte like any other here.
    const std::string_view data = uri.substr(comma + 1);
    std::string decoded;
    decoded.reserve(data.size());
    // Runs before the base64 step so that an escaped "%2B" or "%3D" reaches it as '+' or '='.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '%') {
            decoded += data[i];
            continue;
        }
        const int high = i + 2 < data.size() ? HexValue(data[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(data[i + 2]) : -1;
        if (high < 0 || low < 0) {
            error = "bad percent-encoding in a data: URI";
            return false;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (base64) {
        if (!Base64Decode(decoded, bytes)) {
            error = "data: URI is not valid base64";
            return false;
        }
        return true;
    }
    std::string_view text = decoded;
    // Only the view is narrowed; `decoded` keeps the "0x", so data that prove not to be hex are
    // returned whole.
    if (text.size() == 34 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    bool hex = text.size() == 32;
    // Stops at the first character that is not a hex digit, so the pairs below never see a -1.
    for (std::size_t i = 0; hex && i < text.size(); ++i) hex = HexValue(text[i]) >= 0;
    bytes.clear();
    if (hex) {
        for (std::size_t i = 0; i < text.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
        }
    } else {
        bytes.assign(decoded.begin(), decoded.end());
    }
    return true;
}

std::string LocationForLog(std::string_view location)
{
    std::string out;
    if (IsDataUri(location)) {
        // The header says which form; the data may be a key.
        const std::size_t comma = location.find(',');
        out = std::string(location.substr(0, comma == std::string_view::npos ? location.size() : comma));
        if (out.size() > 64) out.resize(64);
        out += ",...";
    } else if (!IsUrl(location)) {
        out = std::string(location);
    } else {
        Url url;
        // Split and not ParseUrl, which would refuse an over-long location or one with control
        // characters; those must be loggable too.
        Split(location, url);
        out = url.scheme + ":";
        if (url.hasAuthority) {
            // The last '@' is taken, so user information that itself contains one is dropped
            // whole: "u:p@x@host" leaves "host".
            const std::size_t at = url.authority.rfind('@');
            out += "//";
            out += at == std::string::npos ? url.authority : url.authority.substr(at + 1);
        }
        out += url.path;
    }
    // Done last, over the finished text, so it covers all three forms and a location cannot break
    // a log line.
    for (char& c : out) {
        if (IsControl(c)) c = '?';
    }
    return out;
}

}  // namespace zdplayer
