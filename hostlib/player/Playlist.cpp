/*
 * Reads the text of an HLS playlist into a Playlist and then answers questions about the result:
 * which variant fits a choice, which audio rendition goes with it, which key a segment uses.
 * ParsePlaylist runs a Parser over the text in one pass; each line is checked, then handled as a
 * tag or as a URI. Tags mostly leave state behind in the parser, and the next URI line turns that
 * state into a segment or a variant, so the order of lines matters. The first tag or URI that
 * belongs to one kind of playlist settles the kind, and what belongs to the other kind is then an
 * error. Input that is slightly off is read anyway and recorded as a note; the rest fails with a
 * line number where one applies.
 */
#include "hostlib/player/Playlist.h"

#include <charconv>
#include <limits>

#include "hostlib/player/Url.h"

namespace zdplayer {
namespace {

// A tag with more attributes than this is not a playlist we can use; the cap
// also keeps the duplicate check cheap on hostile lines.
constexpr std::size_t kMaxAttributes = 64;

// Line breaks are not counted here: Run has already cut them off, and Line refuses other control
// characters.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the same storage, so the result lives as long as the text behind it. A
// string of blanks gives an empty view.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Takes digits alone: from_chars on an unsigned type accepts no sign and no leading blank. On
// failure out may already hold a partial value ("12x" stores 12), so callers must look at the
// result first.
bool ParseDecimal(std::string_view text, std::uint64_t& out)
{
    // 2^64-1 has 20 digits, so anything longer is refused outright, zero padding included. A
    // 20-digit number that is still too large is caught by from_chars through ec.
    if (text.empty() || text.size() > 20) return false;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // Without the ptr test, "12x" would pass as 12.
    return ec == std::errc() && ptr == end;
}

// Returns -1 for a character that is no hexadecimal digit. ParseIv tests for that over the whole
// text before it casts any digit to a byte.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "0x" and up to 128 bits of hexadecimal digits, right-aligned.
bool ParseIv(std::string_view text, std::array<std::uint8_t, 16>& iv)
{
    // At least one digit must follow the prefix; "0x" alone is refused.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    text.remove_prefix(2);
    for (const char c : text) {
        if (HexDigit(c) < 0) return false;
    }
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // Leading zeros are gone by now, so 32 digits are exactly 128 bits, and a longer number that
    // was merely zero-padded has been let through.
    if (text.size() > 32) return false;
    iv.fill(0);
    std::size_t nibble = 0;  // counted from the least significant end
    // Walks from the last digit back, two digits to a byte. For "0x1A2": '2' goes to the low half
    // of iv[15], 'A' to its high half (0xA2), and '1' to the low half of iv[14] (0x01). The bytes
    // not reached stay zero from the fill.
    for (std::size_t i = text.size(); i-- > 0; ++nibble) {
        const auto value = static_cast<std::uint8_t>(HexDigit(text[i]));
        std::uint8_t& byte = iv[15 - nibble / 2];
        byte = static_cast<std::uint8_t>(byte | (nibble % 2 == 0 ? value : value << 4));
    }
    return true;
}

// Keeps text that is no number apart from a number that is too large, so that Extinf can report
// each in its own words.
enum class Duration { Ok, NotNumber, OutOfRange };

// Decimal seconds ("10", "9.009", ".5") to milliseconds, rounded half up.
Duration ParseDurationMs(std::string_view text, std::uint64_t& ms)
{
    // Works on digits rather than floating point, so the result is exact. "9.009" gives 9 seconds
    // and 9 millis, 9009 ms; ".5" gives 500 ms.
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // Refuses "" and ".", while "10." and ".5" pass, each having digits on one side.
    if (whole.empty() && fraction.empty()) return Duration::NotNumber;
    std::uint64_t seconds = 0;
    bool tooLong = false;
    for (const char c : whole) {
        if (c < '0' || c > '9') return Duration::NotNumber;
        // Adding up stops once the limit is passed, so seconds cannot overflow however many digits
        // follow. The loop itself goes on, so a stray character later still makes the text
        // NotNumber rather than OutOfRange.
        if (!tooLong) {
            seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
            tooLong = seconds > kMaxSegmentSeconds;
        }
    }
    std::uint64_t millis = 0;
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        const char c = fraction[i];
        if (c < '0' || c > '9') return Duration::NotNumber;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (i < 3) millis = millis * 10 + digit;
        // The fourth digit alone decides the rounding. In "9.9996" millis is 999 and the 6 lifts
        // it to 1000; the sum below then carries it into the seconds, giving 10000 ms.
        if (i == 3 && digit >= 5) ++millis;
    }
    // Scales short fractions up to thousandths: "5" becomes 500 and "25" becomes 250. An empty
    // fraction stays 0.
    for (std::size_t i = fraction.size(); i < 3; ++i) millis *= 10;
    if (tooLong) return Duration::OutOfRange;
    ms = seconds * 1000 + millis;
    // Compared again in milliseconds, because a fraction on top of exactly kMaxSegmentSeconds goes
    // over the limit that the whole seconds still met.
    return ms > kMaxSegmentSeconds * 1000 ? Duration::OutOfRange : Duration::Ok;
}

// A decimal number with a fraction ("1280000.0"), rounded half up to an
// integer.
bool ParseRoundedDecimal(std::string_view text, std::uint64_t& out)
{
    // The fallback of Integer after ParseDecimal has refused the text, so a dot is required here,
    // with at least one digit before it.
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view fraction = text.substr(dot + 1);
    for (const char c : fraction) {
        if (c < '0' || c > '9') return false;
    }
    if (!ParseDecimal(text.substr(0, dot), out)) return false;
    // The first digit of the fraction is enough for rounding half up: "1280000.5" becomes 1280001,
    // and "1280000.49" stays 1280000.
    if (!fraction.empty() && fraction[0] >= '5') {
        // The largest value has no successor; adding one would wrap it to 0.
        if (out == std::numeric_limits<std::uint64_t>::max()) return false;
        ++out;
    }
    return true;
}

// "<length>[@<offset>]"
bool ParseRange(std::string_view text, std::uint64_t& length, std::optional<std::uint64_t>& offset)
{
    // "1000@200" gives length 1000 and offset 200, while "1000" leaves offset empty, which callers
    // treat differently from 0. A zero length and a range whose end overflows both pass here, so
    // each caller has to check for them.
    const std::size_t at = text.find('@');
    offset.reset();
    if (!ParseDecimal(text.substr(0, at), length)) return false;
    if (at == std::string_view::npos) return true;
    std::uint64_t value = 0;
    if (!ParseDecimal(text.substr(at + 1), value)) return false;
    offset = value;
    return true;
}

// Checks by hand that s is well-formed UTF-8: the lead byte tells how many continuation bytes
// follow, and the decoded code point is then tested for forms that the byte patterns alone let
// through. An empty string is valid.
bool ValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t code = 0;
        // 0xc0 and 0xc1 are left out because they could start nothing but overlong forms of ASCII
        // characters. A continuation byte in this place, or a lead above 0xf4, ends in the final
        // else.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The lead and its extra bytes must all lie within s. The test comes before the loop that
        // reads them.
        if (s.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits. For e2 82 ac the code goes from 0x02 to 0x82
            // to 0x20ac.
            code = (code << 6) | (next & 0x3f);
        }
        // Refuses code points written in more bytes than they need, UTF-16 surrogates, and values
        // past U+10FFFF, which a lead of 0xf4 can still reach.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10ffff ||
            (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Both views point into the playlist's text, so an Attribute must not outlive it. Whatever is kept
// in the Playlist is copied into a std::string first.
struct Attribute {
    std::string_view name;
    std::string_view value;  // without the quotes
    bool quoted = false;
};

// An attribute list: NAME=VALUE pairs separated by commas, values quoted or
// not. Whitespace around the pairs is tolerated.
bool ParseAttributes(std::string_view text, std::vector<Attribute>& out, std::string& error)
{
    // An empty list is accepted and leaves out empty; whether an attribute may be missing is
    // decided later, in Parser::Value.
    out.clear();
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && IsSpace(text[i])) ++i;
    };
    skipSpace();
    while (i < text.size()) {
        const std::size_t nameStart = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',') ++i;
        const std::string_view name = Trim(text.substr(nameStart, i - nameStart));
        // An empty name catches doubled commas as in "A=1,,B=2". A single comma at the end passes,
        // because the loop stops before it looks for another name.
        if (name.empty() || i == text.size() || text[i] != '=') {
            error = "bad attribute list (expected NAME=VALUE)";
            return false;
        }
        for (const char c : name) {
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
                error = "bad attribute name \"" + std::string(name) + "\"";
                return false;
            }
        }
        ++i;
        skipSpace();
        Attribute attribute;
        attribute.name = name;
        if (i < text.size() && text[i] == '"') {
            // The value runs to the next quote whatever lies between, so the commas in
            // CODECS="avc1,mp4a" stay part of it. There is no escape for a quote inside a value.
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                error = "attribute " + std::string(name) + " has an unterminated quoted string";
                return false;
            }
            attribute.value = text.substr(i + 1, close - i - 1);
            attribute.quoted = true;
            i = close + 1;
            skipSpace();
            if (i < text.size() && text[i] != ',') {
                error = "attribute " + std::string(name) + " has text after its quoted string";
                return false;
            }
        } else {
            const std::size_t start = i;
            while (i < text.size() && text[i] != ',') ++i;
            // An unquoted value ends at the next comma and may turn out empty; its users reject
            // that where it matters.
            attribute.value = Trim(text.substr(start, i - start));
        }
        // Names must be unique because Find returns the first match; a second value would
        // otherwise be dropped without a word.
        for (const Attribute& seen : out) {
            if (seen.name == name) {
                error = "duplicate attribute " + std::string(name);
                return false;
            }
        }
        if (out.size() == kMaxAttributes) {
            error = "more than " + std::to_string(kMaxAttributes) + " attributes";
            return false;
        }
        out.push_back(attribute);
        if (i < text.size()) ++i;  // the comma
        skipSpace();
    }
    return true;
}

// The pointer goes into the vector, so it holds until the next tag's attributes are parsed into
// it.
const Attribute* Find(const std::vector<Attribute>& attributes, std::string_view name)
{
    for (const Attribute& a : attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// Says whether a missing attribute fails the tag or leaves the caller's optional empty.
enum class Need { Optional, Required };

// Reads one playlist, once: Run resets the output but not the members below, so a second run on
// the same object would start with leftovers of the first. It writes straight into the caller's
// Playlist and error string, which must outlive it.
class Parser {
public:
    Parser(std::string_view location, Playlist& out, std::string& error)
        : resolver_(location), out_(out), error_(error)
    {
    }

    bool Run(std::string_view text);

private:
    // Unknown lasts until a tag or URI line that belongs to one kind comes up. It is not a failure
    // in itself: Finish treats it like a media playlist, which then has no segment.
    enum class Kind { Unknown, Master, Media };

    // Returns false in every case, so that a caller can report and give up in one statement:
    // return Fail(...).
    bool Fail(std::size_t line, const std::string& message)
    {
        error_ = "line " + std::to_string(line) + ": " + message;
        return false;
    }
    bool Fail(const std::string& message) { return Fail(line_, message); }
    // Records what was bent to read a line.
    void Note(std::size_t line, const std::string& message)
    {
        // Notes past the cap are merely counted, so a playlist with the same oddity on thousands
        // of lines does not fill memory with messages. Finish adds one line that gives the count.
        if (out_.notes.size() < kMaxPlaylistNotes) {
            out_.notes.push_back("line " + std::to_string(line) + ": " + message);
        } else {
            ++moreNotes_;
        }
    }
    void Note(const std::string& message) { Note(line_, message); }

    bool Line(std::string_view line);
    bool Tag(std::string_view name, std::string_view value);
    bool UriLine(std::string_view uri);
    bool SetKind(Kind kind, std::string_view tag);
    bool Resolve(std::string_view reference, std::string& out);
    bool CountUriBytes(std::size_t bytes);
    bool Attributes(std::string_view tag, std::string_view value);
    bool Finish();

    // An attribute's value, which must (quoted) or must not be a quoted
    // string.
    bool Value(std::string_view tag, std::string_view name, Need need, bool quoted,
               std::optional<std::string_view>& out);
    bool Quoted(std::string_view tag, std::string_view name, Need need,
                std::optional<std::string_view>& out)
    {
        return Value(tag, name, need, true, out);
    }
    // Serves for more than keywords: numbers, RESOLUTION and IV are also values that must stand
    // without quotes.
    bool Enumerated(std::string_view tag, std::string_view name, Need need,
                    std::optional<std::string_view>& out)
    {
        return Value(tag, name, need, false, out);
    }
    bool Integer(std::string_view tag, std::string_view name, Need need,
                 std::optional<std::uint64_t>& out);
    bool YesNo(std::string_view tag, std::string_view name, bool& out);

    bool StreamInf(std::string_view value);
    bool Media(std::string_view value);
    bool Extinf(std::string_view value);
    bool ByteRangeTag(std::string_view value);
    bool KeyTag(std::string_view value);
    bool MapTag(std::string_view value);
    bool IntegerTag(std::string_view tag, std::string_view value, std::uint64_t& out);

    LocationResolver resolver_;
    Playlist& out_;
    std::string& error_;
    // Counted from 1 once a line is being read, so 0 can mean "not seen" in sessionTagLine_ and
    // firstBareUriLine_.
    std::size_t line_ = 0;
    Kind kind_ = Kind::Unknown;
    bool sawHeader_ = false;
    // Sum over the whole playlist, checked in CountUriBytes.
    std::size_t uriBytes_ = 0;
    // The attributes of the tag being read; each call of Attributes replaces them.
    std::vector<Attribute> attributes_;
    std::size_t moreNotes_ = 0;
    // The first EXT-X-SESSION-KEY or EXT-X-SESSION-DATA, which a media
    // playlist ignores.
    std::size_t sessionTagLine_ = 0;
    std::string sessionTag_;

    // Media playlist: what applies to the next segment.
    bool hasExtinf_ = false;
    // Kept so that Finish can point at the tag itself when the playlist ends before its URI.
    std::size_t extinfLine_ = 0;
    std::uint64_t extinfMs_ = 0;
    bool hasRange_ = false;
    std::size_t rangeLine_ = 0;
    std::uint64_t rangeLength_ = 0;
    // Empty when the tag gave no offset; UriLine then works it out from the previous segment.
    std::optional<std::uint64_t> rangeOffset_;
    // This flag and gap_ hold for a single segment: UriLine copies them and clears them again.
    bool discontinuity_ = false;
    bool gap_ = false;
    // Index into media.keys, or -1 for no encryption. Unlike the flags above it stays in force
    // from segment to segment until another EXT-X-KEY changes it.
    std::int32_t key_ = -1;
    // Index into media.maps, or -1 before the first EXT-X-MAP. It also carries over from one
    // segment to the next.
    std::int32_t map_ = -1;
    // Whether any EXTINF was seen, and the first segment URI without one: a
    // list of URIs none of which has an EXTINF is no media playlist.
    bool sawExtinf_ = false;
    std::size_t firstBareUriLine_ = 0;
    // EXT-X-MEDIA-SEQUENCE was negative (the segments are numbered from 0).
    bool negativeSequence_ = false;

    // Master playlist: the variant waiting for its URI line.
    bool hasVariant_ = false;
    // Line of the waiting EXT-X-STREAM-INF, so that the error for a missing URI names that line
    // and not the one where it was noticed.
    std::size_t variantLine_ = 0;
    Variant variant_;
};

// Splits the text into lines and feeds them to Line until one fails. After a failure out_ may hold
// a partly read playlist, so its content counts only when this returns true.
bool Parser::Run(std::string_view text)
{
    out_ = Playlist{};
    if (text.size() > kMaxPlaylistBytes) {
        error_ = "playlist is larger than " + std::to_string(kMaxPlaylistBytes / (1024 * 1024)) + " MiB";
        return false;
    }
    // Drops a UTF-8 byte order mark, which would otherwise keep the first line from matching
    // #EXTM3U.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline is still read, and a newline at the very end adds no empty
        // line after it, since start then equals the size.
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Takes off one carriage return, for CRLF files. Any other one in the line is refused by
        // Line as a control character.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++line_;
        if (!Line(line)) return false;
        start = end + 1;
    }
    if (line_ == 0) {
        error_ = "playlist is empty";
        return false;
    }
    // Reached when all lines were blank or comments; a wrong first line of another sort has
    // already failed in Line.
    if (!sawHeader_) return Fail(1, "playlist does not start with #EXTM3U");
    return Finish();
}

bool Parser::Line(std::string_view line)
{
    // These two checks cover comments too, and come before anything is taken from the line, so
    // strings stored in the Playlist and quoted in messages are valid UTF-8 without control
    // characters other than tab.
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return Fail("control character in the playlist");
    }
    if (!ValidUtf8(line)) return Fail("text is not valid UTF-8");
    line = Trim(line);
    if (!sawHeader_) {
        // The character after the tag must be a blank or nothing, so "#EXTM3U8" is not taken for
        // the header.
        if (line.substr(0, 7) == "#EXTM3U" && (line.size() == 7 || IsSpace(line[7]))) {
            sawHeader_ = true;
            if (line_ > 1) Note("#EXTM3U follows blank or comment lines; the playlist is read from here");
            if (line.size() > 7) Note("#EXTM3U carries attributes; they are ignored");
            return true;
        }
        // Blank and comment lines before the header are passed over as
        // players do; anything else means this is not a playlist.
        if (line.empty() || (line[0] == '#' && line.substr(0, 4) != "#EXT")) return true;
        return Fail("playlist does not start with #EXTM3U");
    }
    if (line.empty()) return true;
    if (line[0] != '#') return UriLine(line);
    if (line.substr(0, 4) != "#EXT") return true;  // a comment
    const std::size_t colon = line.find(':');
    // The name goes on without its '#': in "#EXTINF:10," the colon is at 7, so six characters from
    // position 1 give "EXTINF". A tag without a colon gets an empty value, the same as one with
    // nothing after it.
    const std::string_view name = line.substr(1, colon == std::string_view::npos ? line.npos : colon - 1);
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    return Tag(name, value);
}

// The first call fixes the kind; later calls pass if they agree with it. The error names the kind
// already settled, not the one the tag belongs to.
bool Parser::SetKind(Kind kind, std::string_view tag)
{
    if (kind_ == Kind::Unknown) kind_ = kind;
    if (kind_ == kind) return true;
    return Fail(std::string(tag) + (kind_ == Kind::Master ? " in a master playlist" : " in a media playlist"));
}

bool Parser::Resolve(std::string_view reference, std::string& out)
{
    std::string message;
    if (!resolver_.Resolve(reference, out, message)) return Fail(message);
    // A fragment is not part of what is requested from a server, so it is cut from URLs. In
    // anything else '#' can be an ordinary character of a name and is left alone.
    if (IsUrl(out)) {
        const std::size_t hash = out.find('#');
        if (hash != std::string::npos) out.erase(hash);
    }
    return CountUriBytes(out.size());
}

// The limit on the text does not bound this sum: a reference of a few characters can grow to the
// length of a long base URL on each line.
bool Parser::CountUriBytes(std::size_t bytes)
{
    uriBytes_ += bytes;
    if (uriBytes_ > kMaxPlaylistUriBytes) {
        return Fail("URIs take more than " + std::to_string(kMaxPlaylistUriBytes / (1024 * 1024)) +
                    " MiB once resolved");
    }
    return true;
}

bool Parser::Attributes(std::string_view tag, std::string_view value)
{
    std::string message;
    if (!ParseAttributes(value, attributes_, message)) return Fail(std::string(tag) + ": " + message);
    return true;
}

bool Parser::Value(std::string_view tag, std::string_view name, Need need, bool quoted,
                   std::optional<std::string_view>& out)
{
    // Callers reuse one optional for several attributes in a row. Without this reset, a missing
    // attribute would appear to have the value of the one read before it.
    out.reset();
    const Attribute* a = Find(attributes_, name);
    if (a == nullptr) {
        if (need == Need::Required) return Fail(std::string(tag) + " without " + std::string(name));
        return true;
    }
    // Wrong quoting fails an optional attribute as well; only its absence is accepted.
    if (a->quoted != quoted) {
        return Fail(std::string(tag) + " " + std::string(name) +
                    (quoted ? " is not a quoted string" : " must not be quoted"));
    }
    out = a->value;
    return true;
}

// Reads an unquoted number, strictly at first and then with a fraction. When need is Required and
// this returns true, out has a value, which lets callers dereference it at once.
bool Parser::Integer(std::string_view tag, std::string_view name, Need need,
                     std::optional<std::uint64_t>& out)
{
    out.reset();
    std::optional<std::string_view> text;
    if (!Enumerated(tag, name, need, text)) return false;
    if (!text) return true;
    std::uint64_t value = 0;
    if (!ParseDecimal(*text, value)) {
        if (!ParseRoundedDecimal(*text, value)) {
            return Fail(std::string(tag) + " " + std::string(name) + " is not a decimal integer");
        }
        // BANDWIDTH=1280000.0 is read as 1280000, and the note tells the user that the value was
        // bent.
        Note(std::string(tag) + " " + std::string(name) + "=" + std::string(*text) + " is not an integer; read as " +
             std::to_string(value));
    }
    out = value;
    return true;
}

// An absent attribute leaves out as it was, so the caller's initial value acts as the default.
bool Parser::YesNo(std::string_view tag, std::string_view name, bool& out)
{
    std::optional<std::string_view> text;
    if (!Enumerated(tag, name, Need::Optional, text)) return false;
    if (!text) return true;
    if (*text != "YES" && *text != "NO") {
        return Fail(std::string(tag) + " " + std::string(name) + " is neither YES nor NO");
    }
    out = *text == "YES";
    return true;
}

// Stricter than Integer, for tags whose whole value is one number: a fraction is an error here and
// is not rounded.
bool Parser::IntegerTag(std::string_view tag, std::string_view value, std::uint64_t& out)
{
    if (!ParseDecimal(Trim(value), out)) return Fail(std::string(tag) + " is not a decimal integer");
    return true;
}

bool Parser::Tag(std::string_view name, std::string_view value)
{
    // Tags for both kinds.
    if (name == "EXT-X-VERSION") {
        std::uint64_t version = 0;
        if (!IntegerTag(name, value, version)) return false;
        if (version == 0 || version > std::numeric_limits<std::uint32_t>::max()) {
            return Fail("EXT-X-VERSION is out of range");
        }
        // The kind may still be unknown at this point, so both halves get the version; Finish then
        // clears the half that is not used.
        out_.master.version = out_.media.version = static_cast<std::uint32_t>(version);
        return true;
    }
    // The real header is consumed by Line and does not come through here.
    if (name == "EXTM3U") return Fail("#EXTM3U appears again");

    // Master playlist tags.
    if (name == "EXT-X-STREAM-INF") return SetKind(Kind::Master, name) && StreamInf(value);
    if (name == "EXT-X-MEDIA") return SetKind(Kind::Master, name) && Media(value);
    // Settles the kind and nothing more; its attributes are not read and no variant comes from it.
    if (name == "EXT-X-I-FRAME-STREAM-INF") return SetKind(Kind::Master, name);
    if (name == "EXT-X-SESSION-DATA" || name == "EXT-X-SESSION-KEY") {
        // Tags of a master playlist that decide nothing about the kind: a
        // media playlist that has one (players read it) ignores it.
        if (sessionTagLine_ == 0) {
            sessionTagLine_ = line_;
            sessionTag_ = std::string(name);
        }
        return true;
    }

    // Media playlist tags.
    MediaPlaylist& media = out_.media;
    if (name == "EXTINF") return SetKind(Kind::Media, name) && Extinf(value);
    if (name == "EXT-X-BYTERANGE") return SetKind(Kind::Media, name) && ByteRangeTag(value);
    if (name == "EXT-X-KEY") return SetKind(Kind::Media, name) && KeyTag(value);
    if (name == "EXT-X-MAP") return SetKind(Kind::Media, name) && MapTag(value);
    if (name == "EXT-X-TARGETDURATION") {
        return SetKind(Kind::Media, name) && IntegerTag(name, value, media.targetDurationSeconds);
    }
    if (name == "EXT-X-MEDIA-SEQUENCE") {
        if (!SetKind(Kind::Media, name)) return false;
        // Sequence numbers are given to segments as they are added, so a later change would leave
        // the earlier ones numbered from another start. An EXTINF still waiting for its URI counts
        // as a begun segment.
        if (!media.segments.empty() || hasExtinf_) return Fail("EXT-X-MEDIA-SEQUENCE after the first segment");
        const std::string_view number = Trim(value);
        std::uint64_t magnitude = 0;
        // ParseDecimal takes no sign, so the minus is cut off first and the rest only checked for
        // being a number. The flag is needed later, when a key without an IV would depend on the
        // true sequence number.
        if (!number.empty() && number[0] == '-' && ParseDecimal(number.substr(1), magnitude)) {
            negativeSequence_ = true;
            media.mediaSequence = 0;
            Note("EXT-X-MEDIA-SEQUENCE " + std::string(number) + " is negative; the segments are numbered from 0");
            return true;
        }
        return IntegerTag(name, value, media.mediaSequence);
    }
    if (name == "EXT-X-DISCONTINUITY") {
        discontinuity_ = true;
        return SetKind(Kind::Media, name);
    }
    if (name == "EXT-X-ENDLIST") {
        media.endList = true;
        return SetKind(Kind::Media, name);
    }
    if (name == "EXT-X-I-FRAMES-ONLY") {
        media.iFramesOnly = true;
        return SetKind(Kind::Media, name);
    }
    if (name == "EXT-X-PLAYLIST-TYPE") {
        const std::string_view type = Trim(value);
        // Any other type is passed over and leaves media.type at its initial value.
        if (type == "VOD") media.type = PlaylistType::Vod;
        if (type == "EVENT") media.type = PlaylistType::Event;
        return SetKind(Kind::Media, name);
    }
    if (name == "EXT-X-GAP") {
        gap_ = true;
        return SetKind(Kind::Media, name);
    }
    // These tags tell that this is a media playlist; their values are not used.
    if (name == "EXT-X-DISCONTINUITY-SEQUENCE" || name == "EXT-X-PROGRAM-DATE-TIME" ||
        name == "EXT-X-BITRATE") {
        return SetKind(Kind::Media, name);
    }
    // An unknown tag is no error and does not settle the kind.
    return true;  // a tag we do not use
}

// Fills variant_ and leaves it waiting; the URI line that follows completes it and adds it to the
// list.
bool Parser::StreamInf(std::string_view value)
{
    constexpr std::string_view kTag = "EXT-X-STREAM-INF";
    if (hasVariant_) return Fail(variantLine_, "EXT-X-STREAM-INF without a URI line");
    // Checking here is enough, since a single variant can be waiting at a time and each one adds a
    // single entry.
    if (out_.master.variants.size() == kMaxPlaylistEntries) {
        return Fail("more than " + std::to_string(kMaxPlaylistEntries) + " variants");
    }
    if (!Attributes(kTag, value)) return false;
    // Starts afresh so that optional attributes of the variant before, such as its resolution or
    // audio group, do not carry over.
    variant_ = Variant{};
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::string_view> text;
    if (!Integer(kTag, "BANDWIDTH", Need::Required, bandwidth)) return false;
    variant_.bandwidth = *bandwidth;
    if (!Integer(kTag, "AVERAGE-BANDWIDTH", Need::Optional, variant_.averageBandwidth)) return false;
    if (!Enumerated(kTag, "RESOLUTION", Need::Optional, text)) return false;
    if (text) {
        const std::size_t x = text->find('x');
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        // The test for a missing 'x' must come first, because the others cut the text at x.
        // "1920x1080" splits into 1920 and 1080; the bound of 65535 makes the casts below
        // lossless.
        if (x == std::string_view::npos || !ParseDecimal(text->substr(0, x), width) ||
            !ParseDecimal(text->substr(x + 1), height) || width > 65535 || height > 65535) {
            return Fail("EXT-X-STREAM-INF RESOLUTION is not WIDTHxHEIGHT");
        }
        variant_.width = static_cast<std::uint32_t>(width);
        variant_.height = static_cast<std::uint32_t>(height);
    }
    if (!Quoted(kTag, "CODECS", Need::Optional, text)) return false;
    if (text) variant_.codecs = std::string(*text);
    if (!Quoted(kTag, "AUDIO", Need::Optional, text)) return false;
    if (text) variant_.audioGroup = std::string(*text);
    hasVariant_ = true;
    variantLine_ = line_;
    return true;
}

// Unlike StreamInf this needs no URI line: the tag is complete in itself and the rendition is
// added at once.
bool Parser::Media(std::string_view value)
{
    constexpr std::string_view kTag = "EXT-X-MEDIA";
    if (out_.master.renditions.size() == kMaxPlaylistEntries) {
        return Fail("more than " + std::to_string(kMaxPlaylistEntries) + " renditions");
    }
    if (!Attributes(kTag, value)) return false;
    Rendition rendition;
    std::optional<std::string_view> text;
    if (!Enumerated(kTag, "TYPE", Need::Required, text)) return false;
    if (*text == "AUDIO") {
        rendition.type = MediaType::Audio;
    } else if (*text == "VIDEO") {
        rendition.type = MediaType::Video;
    } else if (*text == "SUBTITLES") {
        rendition.type = MediaType::Subtitles;
    } else if (*text == "CLOSED-CAPTIONS") {
        rendition.type = MediaType::ClosedCaptions;
    } else {
        return Fail("EXT-X-MEDIA TYPE " + std::string(*text) + " is unknown");
    }
    if (!Quoted(kTag, "GROUP-ID", Need::Required, text)) return false;
    rendition.groupId = std::string(*text);
    if (!Quoted(kTag, "NAME", Need::Required, text)) return false;
    rendition.name = std::string(*text);
    if (!Quoted(kTag, "LANGUAGE", Need::Optional, text)) return false;
    if (text) rendition.language = std::string(*text);
    if (!YesNo(kTag, "DEFAULT", rendition.isDefault) || !YesNo(kTag, "AUTOSELECT", rendition.autoselect)) {
        return false;
    }
    if (!Quoted(kTag, "URI", Need::Optional, text)) return false;
    // Without a URI attribute rendition.uri stays empty, which AudioRenditionFor takes as a reason
    // to pass the rendition over.
    if (text && !Resolve(*text, rendition.uri)) return false;
    out_.master.renditions.push_back(std::move(rendition));
    return true;
}

bool Parser::Extinf(std::string_view value)
{
    if (hasExtinf_) return Fail("EXTINF follows EXTINF with no segment URI between them");
    // The title after the comma is ignored; without a comma the whole value is the duration.
    const std::string_view duration = Trim(value.substr(0, value.find(',')));
    // Matches "-1" alone or before a blank, as in "-1 name=value". Something like "-1.5" goes on
    // to ParseDurationMs, where the minus sign makes it NotNumber.
    if (duration.substr(0, 2) == "-1" && (duration.size() == 2 || IsSpace(duration[2]))) {
        // A list of channels, each a stream of its own: one export of them
        // all would splice unrelated programmes of unknown lengths.
        return Fail("EXTINF:-1 marks an IPTV channel list, not an HLS media playlist; export one of its "
                    "channels' URIs instead");
    }
    switch (ParseDurationMs(duration, extinfMs_)) {
        case Duration::Ok:
            break;
        case Duration::NotNumber:
            return Fail("EXTINF duration is not a number");
        case Duration::OutOfRange:
            return Fail("EXTINF duration is longer than " + std::to_string(kMaxSegmentSeconds) + " seconds");
    }
    hasExtinf_ = true;
    sawExtinf_ = true;
    extinfLine_ = line_;
    return true;
}

// Stores the range for the next URI line. It may stand before or after the EXTINF of the same
// segment, as both merely wait.
bool Parser::ByteRangeTag(std::string_view value)
{
    if (hasRange_) return Fail("EXT-X-BYTERANGE follows EXT-X-BYTERANGE with no segment URI between them");
    std::string_view range = Trim(value);
    // "1000@" would fail in ParseRange on its empty offset, so the '@' is taken off and the range
    // treated like "1000".
    if (!range.empty() && range.back() == '@') {
        range.remove_suffix(1);
        Note("EXT-X-BYTERANGE:" + std::string(range) + "@ has an empty offset; read without one");
    }
    if (!ParseRange(range, rangeLength_, rangeOffset_)) {
        return Fail("EXT-X-BYTERANGE is not <length>[@<offset>]");
    }
    if (rangeLength_ == 0) return Fail("EXT-X-BYTERANGE length is zero");
    // Written as a subtraction because offset plus length could itself wrap around. A range with
    // no offset is checked in UriLine, once its start is known.
    if (rangeOffset_ && *rangeOffset_ > std::numeric_limits<std::uint64_t>::max() - rangeLength_) {
        return Fail("EXT-X-BYTERANGE ends past 2^64");
    }
    hasRange_ = true;
    rangeLine_ = line_;
    return true;
}

// Makes a key current for the segments and EXT-X-MAP tags that follow. Each usable tag adds its
// own entry to media.keys, even when it repeats an earlier one.
bool Parser::KeyTag(std::string_view value)
{
    constexpr std::string_view kTag = "EXT-X-KEY";
    MediaPlaylist& media = out_.media;
    if (!Attributes(kTag, value)) return false;
    std::optional<std::string_view> text;
    if (!Enumerated(kTag, "METHOD", Need::Required, text)) return false;
    if (*text == "NONE") {
        // Ends encryption from here on. Keys already listed stay, because earlier segments refer
        // to them by index.
        key_ = -1;
        return true;
    }
    if (media.keys.size() == kMaxPlaylistEntries) {
        return Fail("more than " + std::to_string(kMaxPlaylistEntries) + " keys");
    }
    Key key;
    key.methodName = std::string(*text);
    // Methods other than the two known ones are recorded with their name and do not fail the
    // parse.
    key.method = *text == "AES-128" ? KeyMethod::Aes128 : *text == "SAMPLE-AES" ? KeyMethod::SampleAes
                                                                                 : KeyMethod::Other;
    // The URI is demanded for AES-128 alone; other methods may come without one.
    if (!Quoted(kTag, "URI", key.method == KeyMethod::Aes128 ? Need::Required : Need::Optional, text)) {
        return false;
    }
    // A data URI is not a reference to resolve against the playlist's location, so it bypasses
    // Resolve. Its text still counts towards the limit on URI bytes.
    if (text && IsDataUri(*text)) {
        // The key is in the playlist itself.
        std::vector<std::uint8_t> bytes;
        std::string message;
        if (!DecodeDataUri(*text, bytes, message)) return Fail("EXT-X-KEY URI: " + message);
        if (!CountUriBytes(text->size())) return false;
        key.uri = std::string(*text);
        key.inlineData = std::move(bytes);
    } else if (text && !Resolve(*text, key.uri)) {
        return false;
    }
    if (!Enumerated(kTag, "IV", Need::Optional, text)) return false;
    if (text) {
        // An iv is valid only with hasIv set; when the tag has none, UriLine derives one for each
        // segment from its sequence number.
        if (!ParseIv(*text, key.iv)) return Fail("EXT-X-KEY IV is not a hexadecimal number of at most 128 bits");
        key.hasIv = true;
    }
    if (!Quoted(kTag, "KEYFORMAT", Need::Optional, text)) return false;
    if (text) key.keyFormat = std::string(*text);
    media.keys.push_back(std::move(key));
    key_ = static_cast<std::int32_t>(media.keys.size() - 1);
    return true;
}

// Makes an initialization section current for the segments that follow, until the next EXT-X-MAP.
bool Parser::MapTag(std::string_view value)
{
    constexpr std::string_view kTag = "EXT-X-MAP";
    MediaPlaylist& media = out_.media;
    if (media.maps.size() == kMaxPlaylistEntries) {
        return Fail("more than " + std::to_string(kMaxPlaylistEntries) + " EXT-X-MAP tags");
    }
    if (!Attributes(kTag, value)) return false;
    MediaInit init;
    std::optional<std::string_view> text;
    if (!Quoted(kTag, "URI", Need::Required, text)) return false;
    if (!Resolve(*text, init.uri)) return false;
    if (!Quoted(kTag, "BYTERANGE", Need::Optional, text)) return false;
    if (text) {
        ByteRange range;
        std::optional<std::uint64_t> offset;
        if (!ParseRange(*text, range.length, offset) || range.length == 0) {
            return Fail("EXT-X-MAP BYTERANGE is not <length>[@<offset>]");
        }
        // A missing offset means 0 here, whereas for a segment it means "where the previous range
        // ended".
        range.offset = offset.value_or(0);
        if (range.offset > std::numeric_limits<std::uint64_t>::max() - range.length) {
            return Fail("EXT-X-MAP BYTERANGE ends past 2^64");
        }
        init.range = range;
    }
    // The section is tied to the key in force at its own tag. A later EXT-X-KEY changes the key of
    // the segments but not of this entry.
    init.keyIndex = key_;
    media.maps.push_back(std::move(init));
    map_ = static_cast<std::int32_t>(media.maps.size() - 1);
    return true;
}

// Turns the waiting state into an entry. In a master playlist the URI completes the waiting
// variant; otherwise it becomes a segment, using the EXTINF, range, key, map and flags collected
// so far.
bool Parser::UriLine(std::string_view uri)
{
    if (kind_ == Kind::Master) {
        if (!hasVariant_) return Fail("URI line without EXT-X-STREAM-INF");
        if (!Resolve(uri, variant_.uri)) return false;
        out_.master.variants.push_back(std::move(variant_));
        hasVariant_ = false;
        return true;
    }
    // A bare URI is enough to settle on a media playlist for now; Finish still refuses the result
    // if no EXTINF turns up anywhere.
    if (kind_ == Kind::Unknown) kind_ = Kind::Media;
    if (!hasExtinf_) {
        if (firstBareUriLine_ == 0) firstBareUriLine_ = line_;
        Note("segment URI without EXTINF; read with no duration");
    }
    const std::uint64_t durationMs = hasExtinf_ ? extinfMs_ : 0;
    MediaPlaylist& media = out_.media;
    if (media.segments.size() == kMaxPlaylistEntries) {
        return Fail("more than " + std::to_string(kMaxPlaylistEntries) + " segments");
    }
    Segment segment;
    if (!Resolve(uri, segment.uri)) return false;
    const std::uint64_t index = media.segments.size();
    // Compares before adding so the sum cannot wrap. With EXT-X-MEDIA-SEQUENCE 100 the third
    // segment has index 2 and number 102.
    if (media.mediaSequence > std::numeric_limits<std::uint64_t>::max() - index) {
        return Fail("media sequence number goes past 2^64");
    }
    segment.sequence = media.mediaSequence + index;
    segment.durationMs = durationMs;
    if (media.totalDurationMs > std::numeric_limits<std::uint64_t>::max() - durationMs) {
        return Fail("total duration goes past 2^64 ms");
    }
    media.totalDurationMs += durationMs;
    if (hasRange_) {
        ByteRange range;
        range.length = rangeLength_;
        if (rangeOffset_) {
            range.offset = *rangeOffset_;
        } else {
            // The range starts where the previous segment's ends (RFC 8216),
            // even when that one names another URI, as players read it; at 0
            // when there is none.
            const Segment* previous = media.segments.empty() ? nullptr : &media.segments.back();
            // A previous segment that was fetched whole has no end to go on from, so it is treated
            // like having no previous segment.
            if (previous == nullptr || !previous->range) {
                range.offset = 0;
                Note(rangeLine_, "EXT-X-BYTERANGE without an offset follows no range; read from byte 0");
            } else {
                // After a range of 1000 bytes at 200 this one starts at 1200. The sum cannot wrap,
                // since the previous range passed the same end check.
                range.offset = previous->range->offset + previous->range->length;
                if (previous->uri != segment.uri) {
                    Note(rangeLine_, "EXT-X-BYTERANGE without an offset follows a range of another URI; read from byte " +
                                         std::to_string(range.offset) + ", where that range ends");
                }
            }
            if (range.offset > std::numeric_limits<std::uint64_t>::max() - range.length) {
                return Fail(rangeLine_, "EXT-X-BYTERANGE ends past 2^64");
            }
        }
        segment.range = range;
    }
    segment.discontinuity = discontinuity_;
    segment.keyIndex = key_;
    if (key_ >= 0) {
        const Key& key = media.keys[static_cast<std::size_t>(key_)];
        // A derived IV comes from the sequence number, and after a negative start the numbers
        // counted from 0 are not the true ones. Decrypting with such an IV would give wrong data,
        // so the parse stops.
        if (!key.hasIv && negativeSequence_) {
            return Fail("a key without an IV under a negative EXT-X-MEDIA-SEQUENCE: the segment's IV is not defined");
        }
        // Stored per segment, so users of the playlist need not repeat the choice between the
        // key's IV and the derived one.
        segment.iv = key.hasIv ? key.iv : IvFromSequence(segment.sequence);
    }
    segment.mapIndex = map_;
    segment.gap = gap_;
    media.segments.push_back(std::move(segment));
    // Clears what belongs to this one segment. key_ and map_ are left alone on purpose, as they
    // hold until a tag changes them.
    hasExtinf_ = false;
    hasRange_ = false;
    discontinuity_ = false;
    gap_ = false;
    return true;
}

// Judges the playlist as a whole after the last line: leftover tags, its kind, and whether it
// holds anything to play.
bool Parser::Finish()
{
    // The tail of a playlist cut off after its last tags (as a live
    // playlist being written can be).
    if (hasExtinf_) Note(extinfLine_, "the last EXTINF has no segment URI; it is left out");
    if (hasRange_) Note(rangeLine_, "the last EXT-X-BYTERANGE has no segment URI; it is left out");
    // An error rather than a note, unlike a trailing EXTINF or range.
    if (hasVariant_) return Fail(variantLine_, "EXT-X-STREAM-INF without a URI line");
    // Added directly and not through Note, so that it is not swallowed by the cap it reports on.
    if (moreNotes_ != 0) out_.notes.push_back("and " + std::to_string(moreNotes_) + " more lines read the same ways");
    if (kind_ == Kind::Master) {
        if (out_.master.variants.empty()) {
            error_ = "master playlist has no variant";
            return false;
        }
        out_.kind = PlaylistKind::Master;
        // Clears what was written before the kind was known, such as the version.
        out_.media = MediaPlaylist{};
        return true;
    }
    if (out_.media.segments.empty()) {
        error_ = "media playlist has no segment";
        return false;
    }
    // Segments without any EXTINF point to a plain list of URIs. When at least one EXTINF was
    // seen, the bare ones stay in with duration 0.
    if (!sawExtinf_) return Fail(firstBareUriLine_, "segment URI without EXTINF");
    if (sessionTagLine_ != 0) {
        out_.notes.push_back("line " + std::to_string(sessionTagLine_) + ": " + sessionTag_ +
                             " in a media playlist is ignored");
    }
    out_.kind = PlaylistKind::Media;
    out_.master = MasterPlaylist{};
    return true;
}

// Absolute difference without going below zero, where unsigned subtraction would wrap to a huge
// number.
std::uint64_t Distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Ignores case for ASCII letters alone and independently of the locale, which suits language tags:
// "en-US" equals "EN-us".
bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "en-US" gives "en"; a tag without a hyphen comes back whole.
std::string_view PrimaryLanguage(std::string_view tag) { return tag.substr(0, tag.find('-')); }

}  // namespace

// When this returns false, error holds the reason and out is not to be used.
bool ParsePlaylist(std::string_view text, std::string_view location, Playlist& out, std::string& error)
{
    Parser parser(location, out, error);
    return parser.Run(text);
}

// Writes the number big-endian into the last eight bytes and leaves the first eight zero, the IV
// that HLS defines for a key without one. Sequence 258 (0x0102) gives iv[14] = 1 and iv[15] = 2.
std::array<std::uint8_t, 16> IvFromSequence(std::uint64_t sequence)
{
    std::array<std::uint8_t, 16> iv{};
    for (std::size_t i = 0; i < 8; ++i) {
        iv[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    }
    return iv;
}

// Returns null for an unencrypted segment and for an index outside the list. The pointer goes into
// playlist.keys and holds as long as that vector is not changed.
const Key* KeyOf(const MediaPlaylist& playlist, const Segment& segment)
{
    if (segment.keyIndex < 0 || static_cast<std::size_t>(segment.keyIndex) >= playlist.keys.size()) {
        return nullptr;
    }
    return &playlist.keys[static_cast<std::size_t>(segment.keyIndex)];
}

// Tells the forms apart by their shape: a plain number is an index, a number ending in "bps" a
// bandwidth, and two numbers around an 'x' a resolution. So "2" is the third variant, and
// "2000000" is an index too unless "bps" follows.
bool ParseVariantChoice(std::string_view text, VariantChoice& out, std::string& error)
{
    out = VariantChoice{};
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    const std::size_t x = text.find_first_of("xX");
    if (text == "best") {
        out.by = VariantChoice::By::Highest;
    } else if (text == "worst") {
        out.by = VariantChoice::By::Lowest;
    } else if (ParseDecimal(text, first)) {
        out.by = VariantChoice::By::Index;
        out.index = first;
    } else if (text.size() > 3 && text.substr(text.size() - 3) == "bps" &&
               ParseDecimal(text.substr(0, text.size() - 3), first)) {
        out.by = VariantChoice::By::Bandwidth;
        out.bandwidth = first;
    } else if (x != std::string_view::npos && ParseDecimal(text.substr(0, x), first) &&
               ParseDecimal(text.substr(x + 1), second) && first <= 65535 && second <= 65535) {
        // "1280x720" gives first 1280 and second 720. Both were bounded by 65535 above, so the
        // casts lose nothing.
        out.by = VariantChoice::By::Resolution;
        out.width = static_cast<std::uint32_t>(first);
        out.height = static_cast<std::uint32_t>(second);
    } else {
        error = "variant choice \"" + std::string(text) +
                "\" is not best, worst, an index, WIDTHxHEIGHT or a bandwidth such as 2000000bps";
        return false;
    }
    return true;
}

// An index is taken literally; the other choices go through the variants once and keep the best so
// far. index is written only on success.
bool ChooseVariant(const MasterPlaylist& playlist, const VariantChoice& choice, std::size_t& index,
                   std::string& error)
{
    const std::vector<Variant>& variants = playlist.variants;
    if (variants.empty()) {
        error = "the master playlist has no variant";
        return false;
    }
    using By = VariantChoice::By;
    // Comes before the audio-only filter, so an explicit index can pick such a variant as well.
    if (choice.by == By::Index) {
        if (choice.index >= variants.size()) {
            error = "variant " + std::to_string(choice.index) + " does not exist (the playlist has " +
                    std::to_string(variants.size()) + ", counted from 0)";
            return false;
        }
        index = choice.index;
        return true;
    }
    // Variants that the playlist says carry audio alone are passed over,
    // unless there are no others.
    bool someVideo = false;
    for (const Variant& v : variants) someVideo = someVideo || !IsAudioOnly(v);
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        if (someVideo && IsAudioOnly(v)) continue;
        // The first candidate is taken without a comparison, except that for a resolution it has
        // to match exactly.
        if (!best) {
            if (choice.by != By::Resolution || (v.width == choice.width && v.height == choice.height)) best = i;
            continue;
        }
        const Variant& b = variants[*best];
        bool better = false;
        switch (choice.by) {
            case By::Highest:
                // The comparisons are strict, so among equals the variant listed first is kept.
                better = v.bandwidth > b.bandwidth;
                break;
            case By::Lowest:
                better = v.bandwidth < b.bandwidth;
                break;
            case By::Bandwidth:
                // With a choice of 2000000, a variant of 1800000 (200000 away) beats one of
                // 2500000 (500000 away). At equal distances the earlier one stays.
                better = Distance(v.bandwidth, choice.bandwidth) < Distance(b.bandwidth, choice.bandwidth);
                break;
            case By::Resolution:
                // Among variants of the wanted size the one with the highest bandwidth wins.
                better = v.width == choice.width && v.height == choice.height && v.bandwidth > b.bandwidth;
                break;
            case By::Index:
                break;
        }
        if (better) best = i;
    }
    // Only a resolution can end here: the other choices accept the first variant that is not
    // passed over, and there is always one.
    if (!best) {
        std::string available;
        for (const Variant& v : variants) {
            if (!available.empty()) available += ", ";
            available += v.width == 0 && v.height == 0
                             ? std::string("unknown")
                             : std::to_string(v.width) + "x" + std::to_string(v.height);
            // Keeps the message readable when the playlist has a great many variants.
            if (available.size() > 200) {
                available += ", ...";
                break;
            }
        }
        error = "no variant has the resolution " + std::to_string(choice.width) + "x" +
                std::to_string(choice.height) + " (the playlist has " + available + ")";
        return false;
    }
    index = *best;
    return true;
}

// Looks within the variant's audio group by language if one is given, and by name otherwise; name
// is then ignored. The result points into playlist.renditions, and may have an empty uri, which is
// not checked here.
bool FindAudioRendition(const MasterPlaylist& playlist, const Variant& variant, std::string_view language,
                        std::string_view name, const Rendition*& out, std::string& error)
{
    out = nullptr;
    std::vector<const Rendition*> group;
    for (const Rendition& r : playlist.renditions) {
        if (r.type == MediaType::Audio && !variant.audioGroup.empty() && r.groupId == variant.audioGroup) {
            group.push_back(&r);
        }
    }
    const Rendition* close = nullptr;
    for (const Rendition* r : group) {
        // An exact match returns at once, so it beats a close one even when the close one is
        // listed first.
        if (language.empty() ? r->name == name : SameText(r->language, language)) {
            out = r;
            return true;
        }
        // The second choice compares primary languages alone: a request for "en" accepts "en-US",
        // and "en-GB" accepts it too. The first of these is remembered while the search for an
        // exact match goes on.
        if (!language.empty() && close == nullptr && SameText(PrimaryLanguage(r->language), PrimaryLanguage(language))) {
            close = r;
        }
    }
    if (close != nullptr) {
        out = close;
        return true;
    }
    std::string have;
    for (const Rendition* r : group) {
        if (!have.empty()) have += ", ";
        have += "\"" + r->name + "\"";
        if (!r->language.empty()) have += " (" + r->language + ")";
        if (have.size() > 200) {
            have += ", ...";
            break;
        }
    }
    error = std::string("no audio rendition has the ") + (language.empty() ? "name \"" : "language \"") +
            std::string(language.empty() ? name : language) + "\"" +
            (group.empty() ? std::string(" (the variant names no audio group)")
                           : " (the variant's group \"" + variant.audioGroup + "\" has " + have + ")");
    return false;
}

// Sorts the entries of a CODECS list by their beginnings, so "mp4a.40.2" counts as audio and
// "avc1.64001f" as video. Empty entries are skipped, and an empty list sets nothing.
DeclaredCodecs ClassifyCodecs(std::string_view codecs)
{
    static const std::string_view kAudio[] = {"mp4a", "ac-3", "ec-3", "ec+3", "ac-4", "opus", "Opus", "fLaC",
                                              "flac", "alac", "mp3", ".mp3", "dtsc", "dtse", "dtsh", "dtsl",
                                              "mha1", "mhm1"};
    static const std::string_view kVideo[] = {"avc1", "avc3", "hvc1", "hev1", "dvh1", "dvhe", "dva1", "dvav",
                                              "vp08", "vp09", "av01", "mp4v"};
    DeclaredCodecs declared;
    std::size_t at = 0;
    // The end position itself is allowed, which covers an empty string and a trailing comma: the
    // entry found there is empty, and the loop then ends at the missing comma.
    while (at <= codecs.size()) {
        const std::size_t comma = codecs.find(',', at);
        const std::string_view codec = Trim(codecs.substr(at, comma == std::string_view::npos ? std::string_view::npos
                                                                                              : comma - at));
        if (!codec.empty()) {
            bool known = false;
            for (std::string_view audio : kAudio) {
                if (StartsWith(codec, audio)) known = declared.audio = true;
            }
            for (std::string_view video : kVideo) {
                if (StartsWith(codec, video)) known = declared.video = true;
            }
            // An entry of neither table is remembered, which keeps IsAudioOnly from dropping a
            // variant whose content is not fully known.
            if (!known) declared.other = true;
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return declared;
}

// Needs positive evidence: a variant without CODECS declares nothing and so does not count as
// audio-only.
bool IsAudioOnly(const Variant& variant)
{
    const DeclaredCodecs declared = ClassifyCodecs(variant.codecs);
    return declared.audio && !declared.video && !declared.other;
}

// Picks the separate audio stream that goes with a variant: the first one marked default, else the
// first with autoselect, else the first at all. Null means there is none to fetch.
const Rendition* AudioRenditionFor(const MasterPlaylist& playlist, const Variant& variant)
{
    if (variant.audioGroup.empty()) return nullptr;
    const Rendition* first = nullptr;
    const Rendition* autoselect = nullptr;
    for (const Rendition& r : playlist.renditions) {
        // In HLS an audio rendition without a URI is carried in the variant's own stream, so there
        // is nothing separate to return for it.
        if (r.type != MediaType::Audio || r.groupId != variant.audioGroup || r.uri.empty()) continue;
        if (r.isDefault) return &r;
        if (first == nullptr) first = &r;
        if (autoselect == nullptr && r.autoselect) autoselect = &r;
    }
    return autoselect != nullptr ? autoselect : first;
}

}  // namespace zdplayer
