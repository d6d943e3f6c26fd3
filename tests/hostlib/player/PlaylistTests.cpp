// HLS playlists: what good ones of each kind parse to, the messages bad ones
// give, the choice of a variant, and random damage that must not crash.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hostlib/player/Playlist.h"

namespace {

using namespace zdplayer;

using Iv = std::array<std::uint8_t, 16>;

// Media playlist cases resolve their URIs against this address: a plain name lands in /v/720p/,
// "../keys/k1" in /v/keys/, and a path with a leading slash keeps just the scheme and host.
constexpr const char* kMediaUrl = "https://cdn.example/v/720p/index.m3u8";
// The query belongs to the master playlist alone. Variants resolved against it, such as
// low/index.m3u8, are expected without token=t.
constexpr const char* kMasterUrl = "https://cdn.example/v/master.m3u8?token=t";

// Parses text that must be accepted. ASSERT_ macros return void and can't be used in a function
// that returns a value, so a refusal is recorded with its message and the test goes on with
// whatever the playlist then holds. Tests that index into the result therefore do well to assert
// the sizes first.
Playlist MustParse(const std::string& text, const std::string& location = kMediaUrl)
{
    Playlist playlist;
    std::string error;
    EXPECT_TRUE(ParsePlaylist(text, location, playlist, error)) << error;
    return playlist;
}

// Builds an IV from its last bytes, with zeros in front: IvOf({10}) is fifteen zero bytes and then
// 10, the form a small sequence number takes.
Iv IvOf(std::initializer_list<std::uint8_t> tail)
{
    Iv iv{};
    // The tail may have at most 16 bytes. A longer one would make this unsigned subtraction wrap
    // and the loop write outside the array.
    std::size_t i = iv.size() - tail.size();
    for (const std::uint8_t b : tail) iv[i++] = b;
    return iv;
}

// BOM, CRLF, comments, unknown tags, titles, both EXTINF forms, keys
// changing and ending, byte ranges, a discontinuity.
const std::string kMedia =
    "\xEF\xBB\xBF#EXTM3U\r\n"
    "#EXT-X-VERSION:4\r\n"
    "#EXT-X-TARGETDURATION:10\r\n"
    "#EXT-X-MEDIA-SEQUENCE:7\r\n"
    "#EXT-X-PLAYLIST-TYPE:VOD\r\n"
    "# a comment\r\n"
    "#EXT-X-SOMETHING-NEW:FOO=1\r\n"
    "#EXTINF:9.009,first\r\n"
    "seg7.ts\r\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1?token=abc\",IV=0x000102030405060708090A0B0C0D0E0F\r\n"
    "#EXTINF:10,\r\n"
    "#EXT-X-BYTERANGE:1000@0\r\n"
    "all.ts\r\n"
    "#EXT-X-BYTERANGE:500\r\n"
    "#EXTINF:4.5\r\n"
    "all.ts\r\n"
    "\r\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\r\n"
    "#EXT-X-DISCONTINUITY\r\n"
    "#EXTINF:0.0005,\r\n"
    "https://other.example/x.ts#frag\r\n"
    "#EXT-X-KEY:METHOD=NONE\r\n"
    "#EXTINF:1.2345,\r\n"
    "/abs/last.ts\r\n"
    "#EXT-X-ENDLIST\r\n";

// The bandwidths run 1280000, 5000000, 2500000, so the highest, the lowest and the last variant
// are three different entries and a wrong choice shows in the index. The second STREAM-INF has
// spaces after its colon and commas, which the parser has to skip. The I-frame entry must not be
// counted as a variant.
const std::string kMaster =
    "#EXTM3U\n"
    "#EXT-X-INDEPENDENT-SEGMENTS\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,"
    "AUTOSELECT=YES,URI=\"audio/en.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"French\",LANGUAGE=\"fr\",DEFAULT=NO,URI=\"audio/fr.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"muxed\",NAME=\"Main\",DEFAULT=YES\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,RESOLUTION=640x360,"
    "CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aac\"\n"
    "low/index.m3u8\n"
    "#EXT-X-STREAM-INF: BANDWIDTH=5000000, RESOLUTION=1920x1080, CODECS=\"avc1.640028\", AUDIO=\"muxed\"\n"
    "hi/index.m3u8\n"
    "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,URI=\"iframes.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\n"
    "https://mirror.example/mid/index.m3u8\n";

// Checks kMedia field by field: first the values of the whole playlist, then the key list, then
// each segment with the state (key, range, discontinuity) in force when its URI line was read.
TEST(PlayerPlaylist, ReadsAMediaPlaylist)
{
    const Playlist p = MustParse(kMedia);
    ASSERT_EQ(PlaylistKind::Media, p.kind);
    const MediaPlaylist& m = p.media;
    EXPECT_EQ(4u, m.version);
    EXPECT_EQ(10u, m.targetDurationSeconds);
    EXPECT_EQ(7u, m.mediaSequence);
    EXPECT_EQ(PlaylistType::Vod, m.type);
    EXPECT_TRUE(m.endList);

    // Three EXT-X-KEY lines give two keys: METHOD=NONE ends encryption and adds no entry. A
    // segment points into this list by index.
    ASSERT_EQ(2u, m.keys.size());
    EXPECT_EQ(KeyMethod::Aes128, m.keys[0].method);
    // The query of a key URI has to survive resolution, as a server may ask for it when the key is
    // fetched.
    EXPECT_EQ("https://cdn.example/v/keys/k1?token=abc", m.keys[0].uri);
    EXPECT_TRUE(m.keys[0].hasIv);
    EXPECT_EQ(IvOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), m.keys[0].iv);
    EXPECT_EQ("https://cdn.example/v/720p/k2", m.keys[1].uri);
    EXPECT_FALSE(m.keys[1].hasIv);

    // One row for each segment. A segment with no key has key -1 and an IV of zeros; one with a
    // key has an index into m.keys and the IV to decrypt it with, whether that was written in the
    // tag or derived.
    struct Expected {
        std::string uri;
        std::uint64_t durationMs;
        std::uint64_t sequence;
        bool hasRange;
        ByteRange range;
        bool discontinuity;
        std::int32_t key;
        Iv iv;
    };
    const Iv k1 = m.keys[0].iv;
    // Durations are rounded to the nearest millisecond, halves up: 0.0005 s becomes 1 and 1.2345 s
    // becomes 1235. Sequence numbers count from 7. The range without an offset starts at 0 + 1000
    // = 1000, and its tag may stand before EXTINF. The fourth segment loses its fragment, and as
    // its key has no IV it gets its sequence number, 10, as one. The discontinuity marks that
    // segment and not the next.
    const std::vector<Expected> expected = {
        {"https://cdn.example/v/720p/seg7.ts", 9009, 7, false, {}, false, -1, Iv{}},
        {"https://cdn.example/v/720p/all.ts", 10000, 8, true, {0, 1000}, false, 0, k1},
        {"https://cdn.example/v/720p/all.ts", 4500, 9, true, {1000, 500}, false, 0, k1},
        {"https://other.example/x.ts", 1, 10, false, {}, true, 1, IvOf({10})},
        {"https://cdn.example/abs/last.ts", 1235, 11, false, {}, false, -1, Iv{}},
    };
    // Stops the test on a wrong count, since the loop indexes m.segments by the expected size.
    ASSERT_EQ(expected.size(), m.segments.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Segment& s = m.segments[i];
        const Expected& e = expected[i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(e.uri, s.uri);
        EXPECT_EQ(e.durationMs, s.durationMs);
        EXPECT_EQ(e.sequence, s.sequence);
        // Has to be an ASSERT: the lines below dereference the optional when a range is expected.
        ASSERT_EQ(e.hasRange, s.range.has_value());
        if (e.hasRange) {
            EXPECT_EQ(e.range.offset, s.range->offset);
            EXPECT_EQ(e.range.length, s.range->length);
        }
        EXPECT_EQ(e.discontinuity, s.discontinuity);
        EXPECT_EQ(e.key, s.keyIndex);
        // KeyOf must give null exactly for the segments whose index is negative, so callers can
        // test the pointer and leave the index alone.
        EXPECT_EQ(e.key < 0, KeyOf(m, s) == nullptr);
        EXPECT_EQ(e.iv, s.iv);
        EXPECT_EQ(-1, s.mapIndex);
    }
    // The total is the sum of the rounded durations, 24745. Adding the written seconds first gives
    // 24.744, so rounding once at the end would be one millisecond short.
    EXPECT_EQ(9009u + 10000u + 4500u + 1u + 1235u, m.totalDurationMs);
}

// A live fMP4 playlist with SAMPLE-AES: everything the engine needs to refuse
// it is recorded; the missing ENDLIST is no error.
TEST(PlayerPlaylist, RecordsWhatTheEngineRefuses)
{
    // BYTERANGE in EXT-X-MAP is quoted and has the length first: "720@16" is 720 bytes from offset
    // 16. The map applies to the segments after it, so a.m4s gets map index 0.
    const Playlist p = MustParse(
        "#EXTM3U\n"
        "#EXT-X-TARGETDURATION:6\n"
        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@16\"\n"
        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\",KEYFORMAT=\"com.example.drm\"\n"
        "#EXTINF:6,\n"
        "a.m4s\n");
    const MediaPlaylist& m = p.media;
    EXPECT_FALSE(m.endList);
    ASSERT_EQ(1u, m.maps.size());
    EXPECT_EQ("https://cdn.example/v/720p/init.mp4", m.maps[0].uri);
    ASSERT_TRUE(m.maps[0].range.has_value());
    EXPECT_EQ(16u, m.maps[0].range->offset);
    EXPECT_EQ(720u, m.maps[0].range->length);
    ASSERT_EQ(1u, m.segments.size());
    EXPECT_EQ(0, m.segments[0].mapIndex);
    // The key is recorded although its method is not AES-128. The method's own text is kept beside
    // the enum value, and the skd URI, being absolute, is left as it stands.
    const Key* key = KeyOf(m, m.segments[0]);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(KeyMethod::SampleAes, key->method);
    EXPECT_EQ("SAMPLE-AES", key->methodName);
    EXPECT_EQ("skd://key", key->uri);
    EXPECT_EQ("com.example.drm", key->keyFormat);
}

// A location without a scheme is a file path, so segment URIs become paths: %20 is decoded to a
// space, and ../b/2.ts climbs out of /data/show to /data/b/2.ts. A remote playlist gives URLs
// instead.
TEST(PlayerPlaylist, LocalPlaylistNamesFiles)
{
    const Playlist p = MustParse("#EXTM3U\n#EXTINF:4,\nseg%201.ts\n#EXTINF:4,\n../b/2.ts\n",
                                 "/data/show/index.m3u8");
    ASSERT_EQ(2u, p.media.segments.size());
    EXPECT_EQ("/data/show/seg 1.ts", p.media.segments[0].uri);
    EXPECT_EQ("/data/b/2.ts", p.media.segments[1].uri);
}

// Each range without an offset starts where the one before it ended: 50 + 100 = 150, then 150 +
// 200 = 350. An explicit offset restarts the chain, so after 10@0 the next range begins at 10.
TEST(PlayerPlaylist, ByteRangesWithoutOffsetFollowThePreviousRange)
{
    const Playlist p = MustParse(
        "#EXTM3U\n"
        "#EXTINF:1,\n#EXT-X-BYTERANGE:100@50\nall.ts\n"
        "#EXTINF:1,\n#EXT-X-BYTERANGE:200\nall.ts\n"
        "#EXTINF:1,\n#EXT-X-BYTERANGE:300\nall.ts\n"
        "#EXTINF:1,\n#EXT-X-BYTERANGE:10@0\nother.ts\n"
        "#EXTINF:1,\n#EXT-X-BYTERANGE:5\nother.ts\n");
    // The pairs are offset and then length, the reverse of the order in the tag.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {50, 100}, {150, 200}, {350, 300}, {0, 10}, {10, 5}};
    ASSERT_EQ(expected.size(), p.media.segments.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(p.media.segments[i].range.has_value()) << i;
        EXPECT_EQ(expected[i].first, p.media.segments[i].range->offset) << i;
        EXPECT_EQ(expected[i].second, p.media.segments[i].range->length) << i;
    }
}

// Without an IV attribute the IV is the media sequence number, 16 bytes big
// endian; with one, short forms are right-aligned.
TEST(PlayerPlaylist, DerivesAndReadsIvs)
{
    EXPECT_EQ(Iv{}, IvFromSequence(0));
    EXPECT_EQ(IvOf({1}), IvFromSequence(1));
    EXPECT_EQ(IvOf({1, 2, 3, 4, 5, 6, 7, 8}), IvFromSequence(0x0102030405060708ull));
    // The largest sequence number fills the low eight bytes; the high eight stay zero, with no
    // sign extension.
    EXPECT_EQ(IvOf({255, 255, 255, 255, 255, 255, 255, 255}), IvFromSequence(UINT64_MAX));

    // 4294967296 is 2^32, which no longer fits 32 bits: its IV has a 1 in the fifth byte from the
    // end. The second segment adds one to the number and so to the last byte.
    const Playlist derived = MustParse(
        "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4294967296\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
        "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n");
    ASSERT_EQ(2u, derived.media.segments.size());
    EXPECT_EQ(IvOf({1, 0, 0, 0, 0}), derived.media.segments[0].iv);
    EXPECT_EQ(IvOf({1, 0, 0, 0, 1}), derived.media.segments[1].iv);

    // The 0x prefix may be in either case, an odd number of digits is fine, and leading zeros do
    // not change the value. The last entry fills the whole IV.
    const std::vector<std::pair<std::string, Iv>> explicitIvs = {
        {"0x1", IvOf({1})},
        {"0X00000000000000000000000000000000ab", IvOf({0xab})},
        {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", IvOf({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                                     255, 255, 255, 255})},
    };
    for (const auto& [text, iv] : explicitIvs) {
        const Playlist p =
            MustParse("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=" + text + "\n#EXTINF:1,\na.ts\n");
        ASSERT_EQ(1u, p.media.segments.size());
        EXPECT_EQ(iv, p.media.segments[0].iv) << text;
    }
}

// Reads kMaster into variants and renditions, both in file order, and then looks up the audio that
// goes with each variant.
TEST(PlayerPlaylist, ReadsAMasterPlaylist)
{
    const Playlist p = MustParse(kMaster, kMasterUrl);
    ASSERT_EQ(PlaylistKind::Master, p.kind);
    const MasterPlaylist& m = p.master;
    ASSERT_EQ(3u, m.variants.size());
    EXPECT_EQ("https://cdn.example/v/low/index.m3u8", m.variants[0].uri);
    EXPECT_EQ(1280000u, m.variants[0].bandwidth);
    EXPECT_EQ(1000000u, m.variants[0].averageBandwidth.value_or(0));
    EXPECT_EQ(640u, m.variants[0].width);
    EXPECT_EQ(360u, m.variants[0].height);
    // The comma inside the quotes belongs to the value. Splitting the attribute list at every
    // comma would cut the codecs in two and leave a stray piece that is no NAME=VALUE pair.
    EXPECT_EQ("avc1.4d401e,mp4a.40.2", m.variants[0].codecs);
    EXPECT_EQ("aac", m.variants[0].audioGroup);
    EXPECT_EQ("https://cdn.example/v/hi/index.m3u8", m.variants[1].uri);
    EXPECT_EQ(5000000u, m.variants[1].bandwidth);
    EXPECT_EQ(1920u, m.variants[1].width);
    EXPECT_EQ("https://mirror.example/mid/index.m3u8", m.variants[2].uri);
    // Attributes left out stay recognizable as such: the average bandwidth is an empty optional
    // instead of a zero, and the audio group is an empty string.
    EXPECT_FALSE(m.variants[2].averageBandwidth.has_value());
    EXPECT_TRUE(m.variants[2].audioGroup.empty());

    // The rendition without a URI is kept too. Its empty URI is how the list says that the sound
    // is in the variant's own stream.
    ASSERT_EQ(3u, m.renditions.size());
    EXPECT_EQ("English", m.renditions[0].name);
    EXPECT_EQ("en", m.renditions[0].language);
    EXPECT_TRUE(m.renditions[0].isDefault);
    EXPECT_TRUE(m.renditions[0].autoselect);
    EXPECT_FALSE(m.renditions[1].isDefault);
    EXPECT_TRUE(m.renditions[2].uri.empty());

    // Null means there is no separate audio playlist to load. The first variant gets the English
    // rendition, the default of its group; the second names a group whose one entry has no URI,
    // and the third names no group.
    const Rendition* audio = AudioRenditionFor(m, m.variants[0]);
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ("https://cdn.example/v/audio/en.m3u8", audio->uri);
    EXPECT_EQ(nullptr, AudioRenditionFor(m, m.variants[1])) << "its group's audio is in the variant";
    EXPECT_EQ(nullptr, AudioRenditionFor(m, m.variants[2]));
}

// With no DEFAULT=YES rendition, an AUTOSELECT one, else the first with a URI.
TEST(PlayerPlaylist, PicksAnAudioRenditionWithoutDefault)
{
    // Appended to both playlists below, so the same variant asks for audio group "a" each time and
    // the renditions alone decide.
    const std::string variant = "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n";
    // Three traps surround the right answer: the default of the group has no URI and is passed
    // over, "first" is listed earlier but lacks AUTOSELECT, and "other" is a default with a URI
    // but in group "b".
    const Playlist autoselect = MustParse(
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"none\",DEFAULT=YES\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"first\",URI=\"1.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"auto\",AUTOSELECT=YES,URI=\"2.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",NAME=\"other\",DEFAULT=YES,URI=\"3.m3u8\"\n" +
        variant);
    const Rendition* chosen = AudioRenditionFor(autoselect.master, autoselect.master.variants[0]);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ("auto", chosen->name);

    // The subtitles share the group id, come first and are marked as default. They must still
    // lose, since the type has to be AUDIO as well as the group matching.
    const Playlist first = MustParse(
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"a\",NAME=\"subs\",DEFAULT=YES,URI=\"s.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"first\",URI=\"1.m3u8\"\n" +
        variant);
    chosen = AudioRenditionFor(first.master, first.master.variants[0]);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ("first", chosen->name);
}

// Runs each way of choosing against kMaster, whose variants are 0: 1280000 at 640x360, 1: 5000000
// at 1920x1080 and 2: 2500000 at 1280x720.
TEST(PlayerPlaylist, ChoosesVariants)
{
    const Playlist p = MustParse(kMaster, kMasterUrl);
    using By = VariantChoice::By;
    struct Case {
        const char* what;
        VariantChoice choice;
        std::size_t expected;  // SIZE_MAX: must fail with `error`
        std::string error;
    };
    // The initializers are by, index, bandwidth, width, height, and a choice uses just the fields
    // its kind needs. A bandwidth picks the nearest variant on either side: 2000000 is 500000 from
    // variant 2 and 720000 from variant 0. UINT64_MAX and 0 check that the distance does not
    // overflow or go below zero. A missing resolution is an error that lists what there is, not a
    // fallback to a near one.
    const std::vector<Case> cases = {
        {"default", VariantChoice{}, 1, ""},
        {"lowest", {By::Lowest, 0, 0, 0, 0}, 0, ""},
        {"index", {By::Index, 2, 0, 0, 0}, 2, ""},
        {"index past the end", {By::Index, 3, 0, 0, 0}, SIZE_MAX,
         "variant 3 does not exist (the playlist has 3, counted from 0)"},
        {"closest bandwidth", {By::Bandwidth, 0, 2000000, 0, 0}, 2, ""},
        {"bandwidth above all", {By::Bandwidth, 0, UINT64_MAX, 0, 0}, 1, ""},
        {"bandwidth below all", {By::Bandwidth, 0, 0, 0, 0}, 0, ""},
        {"resolution", {By::Resolution, 0, 0, 1280, 720}, 2, ""},
        {"missing resolution", {By::Resolution, 0, 0, 800, 600}, SIZE_MAX,
         "no variant has the resolution 800x600 (the playlist has 640x360, 1920x1080, 1280x720)"},
    };
    for (const Case& c : cases) {
        // Reset for each case, so that a call which reports success without setting the index
        // can't pass on the value of the case before.
        std::size_t index = SIZE_MAX;
        std::string error;
        const bool ok = ChooseVariant(p.master, c.choice, index, error);
        EXPECT_EQ(c.expected != SIZE_MAX, ok) << c.what << ": " << error;
        EXPECT_EQ(c.expected, ok ? index : SIZE_MAX) << c.what;
        // Compared on success too, where the expected text is empty: a choice that works must
        // leave no message.
        EXPECT_EQ(c.error, error) << c.what;
    }

    // Equal bandwidths or resolutions: the first listed wins.
    const Playlist twins = MustParse(
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,RESOLUTION=2x2\na.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=9,RESOLUTION=1x1\nb.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=9,RESOLUTION=2x2\nc.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5,RESOLUTION=1x1\nd.m3u8\n");
    // These start at fixed values, but the four calls below share them, and each is asserted
    // before its index is read.
    std::size_t index = 0;
    std::string error;
    ASSERT_TRUE(ChooseVariant(twins.master, VariantChoice{}, index, error));
    EXPECT_EQ(1u, index);
    ASSERT_TRUE(ChooseVariant(twins.master, {By::Lowest, 0, 0, 0, 0}, index, error));
    EXPECT_EQ(0u, index);
    // 7 is two away from both 5 and 9. The tie goes to the first listed, index 0, and not to the
    // higher bandwidth.
    ASSERT_TRUE(ChooseVariant(twins.master, {By::Bandwidth, 0, 7, 0, 0}, index, error));
    EXPECT_EQ(0u, index);
    // Variants 0 and 2 are both 2x2. Index 2 is expected, as its bandwidth of 9 beats 5; bandwidth
    // is weighed before the order in the list.
    ASSERT_TRUE(ChooseVariant(twins.master, {By::Resolution, 0, 0, 2, 2}, index, error));
    EXPECT_EQ(2u, index);
}

// The form of the text decides the kind of choice: a word, a bare number for an index,
// WIDTHxHEIGHT for a resolution, or a number ending in bps for a bandwidth.
TEST(PlayerPlaylist, ReadsVariantChoiceSettings)
{
    using By = VariantChoice::By;
    // For a text that must be refused, by, value and height are fillers that the loop does not
    // look at.
    struct Case {
        std::string text;
        bool ok;
        By by;
        std::uint64_t value;  // index, bandwidth or width
        std::uint32_t height;
    };
    // "2" and "2000000bps" differ by the suffix alone, so a bare number is an index however large
    // it is meant to be. A resolution needs both sides, which rules out "12x" and "x5". "99999x1"
    // has the right form and is refused for its size. Empty text is an error, not the default
    // choice.
    const std::vector<Case> cases = {
        {"best", true, By::Highest, 0, 0},
        {"worst", true, By::Lowest, 0, 0},
        {"2", true, By::Index, 2, 0},
        {"1280x720", true, By::Resolution, 1280, 720},
        {"2000000bps", true, By::Bandwidth, 2000000, 0},
        {"", false, By::Highest, 0, 0},
        {"fast", false, By::Highest, 0, 0},
        {"12x", false, By::Highest, 0, 0},
        {"x5", false, By::Highest, 0, 0},
        {"-1", false, By::Highest, 0, 0},
        {"99999x1", false, By::Highest, 0, 0},
        {"bps", false, By::Highest, 0, 0},
    };
    for (const Case& c : cases) {
        VariantChoice choice;
        std::string error;
        ASSERT_EQ(c.ok, ParseVariantChoice(c.text, choice, error)) << c.text;
        // A refusal must come with a message, but its wording is left open here.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(c.by, choice.by) << c.text;
        // Just the field that belongs to the kind is compared; the others have no expected value
        // in the table.
        if (c.by == By::Index) {
            EXPECT_EQ(c.value, choice.index);
        }
        if (c.by == By::Bandwidth) {
            EXPECT_EQ(c.value, choice.bandwidth);
        }
        if (c.by == By::Resolution) {
            EXPECT_EQ(c.value, choice.width);
            EXPECT_EQ(c.height, choice.height);
        }
    }
}

// Each text has one thing wrong and the exact message is expected, line number included, since a
// user finds the fault by it. Faults of the playlist as a whole, such as having no segment, carry
// no line.
TEST(PlayerPlaylist, RejectsBadPlaylistsWithTheLine)
{
    struct Case {
        std::string text;
        std::string error;
        // The percent-encoding case replaces this with a local path, because that is where a URI
        // is decoded into a file name.
        std::string location = kMediaUrl;
    };
    const std::string h = "#EXTM3U\n";
    // A good segment of two lines. It keeps a case from failing for having no segment, and moves
    // what follows it down by two.
    const std::string seg = "#EXTINF:1,\na.ts\n";
    // The offset is 2^64 - 1 and a valid number by itself; adding the length of 2 is what
    // overflows.
    const std::string bigRange = "#EXTINF:1,\n#EXT-X-BYTERANGE:2@18446744073709551615\na.ts\n";
    const std::vector<Case> cases = {
        {"", "playlist is empty"},
        {"#EXTINF:10,\nx.ts\n", "line 1: playlist does not start with #EXTM3U"},
        {h + "#EXTINF:abc,\nx.ts\n", "line 2: EXTINF duration is not a number"},
        {h + "#EXTINF:-2,\nx.ts\n", "line 2: EXTINF duration is not a number"},
        {h + "#EXTINF:1e3,\nx.ts\n", "line 2: EXTINF duration is not a number"},
        {h + "#EXTINF:.,\nx.ts\n", "line 2: EXTINF duration is not a number"},
        {h + "#EXTINF:86400.001,\nx.ts\n", "line 2: EXTINF duration is longer than 86400 seconds"},
        {h + "#EXTINF:99999999999999999999999999,\nx.ts\n",
         "line 2: EXTINF duration is longer than 86400 seconds"},
        {h + "#EXT-X-TARGETDURATION:10\n#EXT-X-ENDLIST\n", "media playlist has no segment"},
        {h, "media playlist has no segment"},
        {h + "#EXTINF:10,\n", "media playlist has no segment"},
        {h + "#EXTINF:10,\n#EXTINF:10,\nx.ts\n",
         "line 3: EXTINF follows EXTINF with no segment URI between them"},
        {h + "#EXT-X-TARGETDURATION:ten\n" + seg, "line 2: EXT-X-TARGETDURATION is not a decimal integer"},
        {h + seg + "#EXT-X-MEDIA-SEQUENCE:3\n", "line 4: EXT-X-MEDIA-SEQUENCE after the first segment"},
        {h + "#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n" + seg + seg,
         "line 6: media sequence number goes past 2^64"},
        {h + "#EXT-X-VERSION:0\n" + seg, "line 2: EXT-X-VERSION is out of range"},
        {h + bigRange, "line 3: EXT-X-BYTERANGE ends past 2^64"},
        {h + "#EXTINF:1,\n#EXT-X-BYTERANGE:2@18446744073709551613\na.ts\n#EXTINF:1,\n"
             "#EXT-X-BYTERANGE:2\na.ts\n",
         "line 6: EXT-X-BYTERANGE ends past 2^64"},
        {h + "#EXTINF:1,\n#EXT-X-BYTERANGE:abc\na.ts\n", "line 3: EXT-X-BYTERANGE is not <length>[@<offset>]"},
        {h + "#EXTINF:1,\n#EXT-X-BYTERANGE:0@0\na.ts\n", "line 3: EXT-X-BYTERANGE length is zero"},
        {h + "#EXT-X-BYTERANGE:10@0\n", "media playlist has no segment"},
        {h + "#EXT-X-KEY:METHOD=AES-128\n" + seg, "line 2: EXT-X-KEY without URI"},
        {h + "#EXT-X-KEY:URI=\"k\"\n" + seg, "line 2: EXT-X-KEY without METHOD"},
        {h + "#EXT-X-KEY:METHOD=AES-128,URI=k\n" + seg, "line 2: EXT-X-KEY URI is not a quoted string"},
        {h + "#EXT-X-KEY:METHOD=\"AES-128\",URI=\"k\"\n" + seg, "line 2: EXT-X-KEY METHOD must not be quoted"},
        {h + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x1" + std::string(32, '0') + "\n" + seg,
         "line 2: EXT-X-KEY IV is not a hexadecimal number of at most 128 bits"},
        {h + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\n" + seg,
         "line 2: EXT-X-KEY IV is not a hexadecimal number of at most 128 bits"},
        {h + "#EXT-X-KEY:METHOD=NONE,METHOD=NONE\n" + seg, "line 2: EXT-X-KEY: duplicate attribute METHOD"},
        {h + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\n" + seg,
         "line 2: EXT-X-KEY: attribute URI has an unterminated quoted string"},
        {h + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"x\n" + seg,
         "line 2: EXT-X-KEY: attribute URI has text after its quoted string"},
        {h + "#EXT-X-KEY:METHOD\n" + seg, "line 2: EXT-X-KEY: bad attribute list (expected NAME=VALUE)"},
        {h + "#EXT-X-KEY:method=NONE\n" + seg, "line 2: EXT-X-KEY: bad attribute name \"method\""},
        {h + "#EXT-X-MAP:BYTERANGE=\"1@0\"\n" + seg, "line 2: EXT-X-MAP without URI"},
        {h + "#EXT-X-STREAM-INF:RESOLUTION=1x1\na.m3u8\n", "line 2: EXT-X-STREAM-INF without BANDWIDTH"},
        {h + "#EXT-X-STREAM-INF:BANDWIDTH=1.5.2\na.m3u8\n",
         "line 2: EXT-X-STREAM-INF BANDWIDTH is not a decimal integer"},
        {h + "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1280*720\na.m3u8\n",
         "line 2: EXT-X-STREAM-INF RESOLUTION is not WIDTHxHEIGHT"},
        {h + "#EXT-X-STREAM-INF:BANDWIDTH=1\n", "line 2: EXT-X-STREAM-INF without a URI line"},
        {h + "#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\na.m3u8\n",
         "line 2: EXT-X-STREAM-INF without a URI line"},
        {h + "#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\nb.m3u8\n", "line 4: URI line without EXT-X-STREAM-INF"},
        {h + "#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n" + seg, "line 4: EXTINF in a master playlist"},
        {h + seg + "#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n", "line 4: EXT-X-STREAM-INF in a media playlist"},
        {h + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"n\"\n", "master playlist has no variant"},
        {h + "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"n\"\n", "line 2: EXT-X-MEDIA without GROUP-ID"},
        {h + "#EXT-X-MEDIA:TYPE=SOUND,GROUP-ID=\"a\",NAME=\"n\"\n", "line 2: EXT-X-MEDIA TYPE SOUND is unknown"},
        {h + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"n\",DEFAULT=yes\n",
         "line 2: EXT-X-MEDIA DEFAULT is neither YES nor NO"},
        {h + "#EXTINF:1,\xff\na.ts\n", "line 2: text is not valid UTF-8"},
        {h + "#EXTINF:1,\xC0\xAF\na.ts\n", "line 2: text is not valid UTF-8"},
        {h + "#EXTINF:1,\xED\xA0\x80\na.ts\n", "line 2: text is not valid UTF-8"},
        {h + "#EXTINF:1,\na\x01.ts\n", "line 3: control character in the playlist"},
        {h + std::string("#EXTINF:1,\na\0.ts\n", 17), "line 3: control character in the playlist"},
        {h + "#EXTINF:1,\na\r.ts\n", "line 3: control character in the playlist"},
        {h + "#EXTINF:1,\nseg%zz.ts\n", "line 3: bad percent-encoding in a path", "/media/index.m3u8"},
        {h + "#EXTM3U\n", "line 2: #EXTM3U appears again"},
        {h + std::string(kMaxPlaylistBytes, '#'), "playlist is larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        Playlist playlist;
        std::string error;
        // The expected message serves as the label, as a playlist that is wrongly accepted has no
        // error to print.
        EXPECT_FALSE(ParsePlaylist(c.text, c.location, playlist, error)) << c.error;
        // The text is cut to 200 bytes because one case is over 16 MiB and would flood the log.
        EXPECT_EQ(c.error, error) << c.text.substr(0, 200);
    }
}

// What a playlist yields, in short: a media playlist's first sequence
// number and its segments ("name:ms", "@offset+length" for a range, the
// key: the bytes of a data: URI in hex, else the URI's last part), or a
// master playlist's variants ("name:bandwidth").
std::string Describe(const Playlist& p)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    // A URI such as "k" thus needs no special case.
    auto last = [](const std::string& uri) { return uri.substr(uri.rfind('/') + 1); };
    std::string out;
    if (p.kind == PlaylistKind::Master) {
        for (const Variant& v : p.master.variants) {
            // The separator depends on out being empty, so the first variant gets no leading
            // space. The media form below starts with seq= and can add a space before each
            // segment.
            out += (out.empty() ? "" : " ") + last(v.uri) + ":" + std::to_string(v.bandwidth);
        }
        return out;
    }
    out = "seq=" + std::to_string(p.media.mediaSequence);
    for (const Segment& s : p.media.segments) {
        out += " " + last(s.uri) + ":" + std::to_string(s.durationMs);
        if (s.range) out += "@" + std::to_string(s.range->offset) + "+" + std::to_string(s.range->length);
        // Segments in the clear add nothing, so a missing " key=" in an expected text asserts that
        // no key applies.
        if (const Key* key = KeyOf(p.media, s)) {
            out += " key=";
            if (key->inlineData) {
                static const char kHex[] = "0123456789abcdef";
                // Each byte gives two digits, high half first: 0x0a is written "0a". Leading zeros
                // matter, as the length of the text shows how many bytes the key has.
                for (const std::uint8_t b : *key->inlineData) out += {kHex[b >> 4], kHex[b & 15]};
            } else {
                out += last(key->uri);
            }
        }
    }
    return out;
}

// Playlists that break RFC 8216 in ways ffmpeg and hls.js read: what each
// yields and the line that says what was bent; or, where reading it would
// lose or mistake media, the refusal.
struct TolerantCase {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters, digits and underscores, as googletest requires.
    const char* name;
    std::string text;
    bool accepted;
    std::string yields;  // Describe() when accepted, the error when refused
    // The complete list in order. Empty means the text must be read without remark.
    std::vector<std::string> notes;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TolerantCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const TolerantCase& c, std::ostream* out) { *out << c.name; }

class PlayerPlaylistTolerance : public testing::TestWithParam<TolerantCase> {};

TEST_P(PlayerPlaylistTolerance, ReadsWhatPlayersReadAndSaysWhatWasBent)
{
    const TolerantCase& c = GetParam();
    Playlist playlist;
    std::string error;
    const bool parsed = ParsePlaylist(c.text, kMediaUrl, playlist, error);
    // An ASSERT, since the meaning of yields depends on it: after a wrong outcome the comparison
    // below would set a description against an error message.
    ASSERT_EQ(c.accepted, parsed) << error;
    if (!parsed) {
        EXPECT_EQ(c.yields, error);
        return;
    }
    EXPECT_EQ(c.yields, Describe(playlist));
    // Comparing the whole list catches remarks too many as well as missing ones, such as a second
    // note for a repeated EXT-X-SESSION-KEY.
    EXPECT_EQ(c.notes, playlist.notes);
}

const std::string kH = "#EXTM3U\n";
// Sixteen bytes in the lower-case hex that Describe prints. Cases put it into a data: URI and also
// use it as the expected key.
const std::string kKey16 = "000102030405060708090a0b0c0d0e0f";

// Many cases come in pairs that mark where tolerance ends. A bare URI is read if some other has an
// EXTINF, but refused if none does. A negative media sequence is read as 0 unless a key needs the
// number for its IV. BANDWIDTH=1.5 is read as 2, but 1e6 is refused. One line can give two notes:
// "587500@" has an empty offset, and then no earlier range to follow, so it is read from byte 0. A
// data: key is shown in hex whichever way it was encoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerPlaylistTolerance,
    testing::Values(
        TolerantCase{"UriWithoutExtinf", kH + "#EXTINF:2,\na.ts\nb.ts\n#EXTINF:3,\nc.ts\n", true,
                     "seq=0 a.ts:2000 b.ts:0 c.ts:3000", {"line 4: segment URI without EXTINF; read with no duration"}},
        TolerantCase{"FirstUriWithoutExtinf", kH + "b.ts\n#EXTINF:3,\nc.ts\n", true, "seq=0 b.ts:0 c.ts:3000",
                     {"line 2: segment URI without EXTINF; read with no duration"}},
        TolerantCase{"NoUriHasAnExtinf", kH + "a.ts\nb.ts\n", false, "line 2: segment URI without EXTINF", {}},
        TolerantCase{"NegativeMediaSequence", kH + "#EXT-X-MEDIA-SEQUENCE:-3\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n",
                     true, "seq=0 a.ts:2000 b.ts:2000",
                     {"line 2: EXT-X-MEDIA-SEQUENCE -3 is negative; the segments are numbered from 0"}},
        TolerantCase{"NegativeMediaSequenceWithAKeyOfItsOwnIv",
                     kH + "#EXT-X-MEDIA-SEQUENCE:-1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x1\n#EXTINF:2,\na.ts\n",
                     true, "seq=0 a.ts:2000 key=k",
                     {"line 2: EXT-X-MEDIA-SEQUENCE -1 is negative; the segments are numbered from 0"}},
        // The IV would be the sequence number, which then has no defined
        // value: a guess would decrypt the first block of every segment
        // wrong.
        TolerantCase{"NegativeMediaSequenceWithAKeyWithoutIv",
                     kH + "#EXT-X-MEDIA-SEQUENCE:-1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:2,\na.ts\n", false,
                     "line 5: a key without an IV under a negative EXT-X-MEDIA-SEQUENCE: the segment's IV is not "
                     "defined",
                     {}},
        TolerantCase{"SessionKeyInAMediaPlaylist",
                     kH + "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:2,\na.ts\n#EXT-X-SESSION-KEY:x\n", true,
                     "seq=0 a.ts:2000", {"line 2: EXT-X-SESSION-KEY in a media playlist is ignored"}},
        TolerantCase{"SessionKeyInAMasterPlaylist",
                     kH + "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-STREAM-INF:BANDWIDTH=5\nv.m3u8\n", true,
                     "v.m3u8:5", {}},
        TolerantCase{"LastExtinfWithoutUri", kH + "#EXTINF:2,\na.ts\n#EXTINF:2,\n#EXT-X-ENDLIST\n", true,
                     "seq=0 a.ts:2000", {"line 4: the last EXTINF has no segment URI; it is left out"}},
        TolerantCase{"LastByteRangeWithoutUri", kH + "#EXTINF:2,\na.ts\n#EXT-X-BYTERANGE:10@0\n", true,
                     "seq=0 a.ts:2000", {"line 4: the last EXT-X-BYTERANGE has no segment URI; it is left out"}},
        TolerantCase{"BandwidthWithAFraction",
                     kH + "#EXT-X-STREAM-INF:BANDWIDTH=1280000.0\nlow.m3u8\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=1.5,AVERAGE-BANDWIDTH=0.4\nx.m3u8\n",
                     true, "low.m3u8:1280000 x.m3u8:2",
                     {"line 2: EXT-X-STREAM-INF BANDWIDTH=1280000.0 is not an integer; read as 1280000",
                      "line 4: EXT-X-STREAM-INF BANDWIDTH=1.5 is not an integer; read as 2",
                      "line 4: EXT-X-STREAM-INF AVERAGE-BANDWIDTH=0.4 is not an integer; read as 0"}},
        TolerantCase{"BandwidthInScientificNotation", kH + "#EXT-X-STREAM-INF:BANDWIDTH=1e6\nv.m3u8\n", false,
                     "line 2: EXT-X-STREAM-INF BANDWIDTH is not a decimal integer", {}},
        TolerantCase{"OffsetlessByteRangeAfterAnotherUri",
                     kH + "#EXTINF:1,\n#EXT-X-BYTERANGE:100@50\na.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:200\nb.ts\n", true,
                     "seq=0 a.ts:1000@50+100 b.ts:1000@150+200",
                     {"line 6: EXT-X-BYTERANGE without an offset follows a range of another URI; read from byte 150, "
                      "where that range ends"}},
        TolerantCase{"OffsetlessByteRangeAfterNoRange",
                     kH + "#EXTINF:1,\nall.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:100\nall.ts\n#EXTINF:1,\n"
                          "#EXT-X-BYTERANGE:5\nall.ts\n",
                     true, "seq=0 all.ts:1000 all.ts:1000@0+100 all.ts:1000@100+5",
                     {"line 5: EXT-X-BYTERANGE without an offset follows no range; read from byte 0"}},
        TolerantCase{"ByteRangeWithAnEmptyOffset",
                     kH + "#EXTINF:1,\n#EXT-X-BYTERANGE:587500@\nall.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:100@\nall.ts\n",
                     true, "seq=0 all.ts:1000@0+587500 all.ts:1000@587500+100",
                     {"line 3: EXT-X-BYTERANGE:587500@ has an empty offset; read without one",
                      "line 3: EXT-X-BYTERANGE without an offset follows no range; read from byte 0",
                      "line 6: EXT-X-BYTERANGE:100@ has an empty offset; read without one"}},
        TolerantCase{"HeaderAfterComments", "# made by a tool\n\n#EXTM3U\n#EXTINF:2,\na.ts\n", true,
                     "seq=0 a.ts:2000",
                     {"line 3: #EXTM3U follows blank or comment lines; the playlist is read from here"}},
        TolerantCase{"TagBeforeTheHeader", "#EXT-X-VERSION:3\n#EXTM3U\n#EXTINF:2,\na.ts\n", false,
                     "line 1: playlist does not start with #EXTM3U", {}},
        TolerantCase{"WebPage", "\n<!DOCTYPE html>\n<html>#EXTM3U</html>\n", false,
                     "line 2: playlist does not start with #EXTM3U", {}},
        TolerantCase{"CommentsOnly", "# nothing\n\n", false, "line 1: playlist does not start with #EXTM3U", {}},
        // Channels of a TV service, each a live stream of its own: they
        // are no segments of one programme.
        TolerantCase{"IptvChannelList",
                     "#EXTM3U url-tvg=\"http://tv.example/epg.xml\"\n"
                     "#EXTINF:-1 tvg-id=\"news.example\" group-title=\"News, World\",News\nhttp://tv.example/news.m3u8\n"
                     "#EXTINF:-1,Sport\nhttp://tv.example/sport.ts\n",
                     false,
                     "line 2: EXTINF:-1 marks an IPTV channel list, not an HLS media playlist; export one of its "
                     "channels' URIs instead",
                     {}},
        TolerantCase{"DataKeyInBase64",
                     kH + "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAECAwQFBgcICQoLDA0ODw==\"\n"
                          "#EXTINF:2,\na.ts\n",
                     true, "seq=0 a.ts:2000 key=" + kKey16, {}},
        TolerantCase{"DataKeyInUrlSafeOrPercentEncodedBase64",
                     kH + "#EXT-X-KEY:METHOD=AES-128,URI=\"data:;BASE64,----_wABAgMEBQYHCAkK_w\"\n#EXTINF:2,\na.ts\n" +
                         "#EXT-X-KEY:METHOD=AES-128,URI=\"data:;base64,%2B%2B%2B%2b%2FwABAgMEBQYHCAkK%2Fw%3D%3D\"\n" +
                         "#EXTINF:2,\nb.ts\n",
                     true,
                     "seq=0 a.ts:2000 key=fbefbeff000102030405060708090aff b.ts:2000 key=fbefbeff000102030405060708090aff",
                     {}},
        TolerantCase{"DataKeyInHex",
                     kH + "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain," + kKey16 + "\"\n#EXTINF:2,\na.ts\n" +
                         "#EXT-X-KEY:METHOD=AES-128,URI=\"DATA:,0X" + kKey16 + "\"\n#EXTINF:2,\nb.ts\n",
                     true, "seq=0 a.ts:2000 key=" + kKey16 + " b.ts:2000 key=" + kKey16, {}},
        TolerantCase{"DataKeyAsPercentEncodedBytes",
                     kH + "#EXT-X-KEY:METHOD=AES-128,URI=\"data:application/octet-stream,%00%01AB%ff\"\n"
                          "#EXTINF:2,\na.ts\n",
                     true, "seq=0 a.ts:2000 key=00014142ff", {}},
        TolerantCase{"DataKeyThatIsNotBase64",
                     kH + "#EXT-X-KEY:METHOD=AES-128,URI=\"data:;base64,AAEC*wQF\"\n#EXTINF:2,\na.ts\n", false,
                     "line 2: EXT-X-KEY URI: data: URI is not valid base64", {}},
        TolerantCase{"DataKeyWithoutData", kH + "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain\"\n#EXTINF:2,\na.ts\n",
                     false, "line 2: EXT-X-KEY URI: data: URI without a comma before its data", {}}),
    [](const testing::TestParamInfo<TolerantCase>& info) { return std::string(info.param.name); });

// A playlist bent on every line says so a bounded number of times.
TEST(PlayerPlaylist, NotesOfBentLinesAreCapped)
{
    std::string text = "#EXTM3U\n#EXTINF:1,\nfirst.ts\n";
    for (int i = 0; i < 100; ++i) text += "s" + std::to_string(i) + ".ts\n";
    const Playlist p = MustParse(text);
    EXPECT_EQ(101u, p.media.segments.size());
    // The extra entry is the summary. The 100 bare URIs give one note each up to the cap, and the
    // rest are counted: 80 left over means 20 were written out. All 101 segments are still read.
    ASSERT_EQ(kMaxPlaylistNotes + 1, p.notes.size());
    EXPECT_EQ("line 4: segment URI without EXTINF; read with no duration", p.notes.front());
    EXPECT_EQ("and 80 more lines read the same ways", p.notes.back());
}

// The caps that keep a hostile playlist from making us store more than its
// text could justify.
TEST(PlayerPlaylist, CapsEntriesAndResolvedUris)
{
    std::string many = "#EXTM3U\n";
    // The <= makes one segment more than the cap. At 13 bytes each the text stays near 1.3 MB, far
    // below the 16 MiB limit, so that check can't be the one that answers.
    for (std::size_t i = 0; i <= kMaxPlaylistEntries; ++i) many += "#EXTINF:1,\na\n";
    Playlist playlist;
    std::string error;
    EXPECT_FALSE(ParsePlaylist(many, kMediaUrl, playlist, error));
    EXPECT_EQ("line " + std::to_string(3 + 2 * kMaxPlaylistEntries) + ": more than 100000 segments", error);

    // A base URL of 16000 bytes makes every one-letter URI line that long.
    const std::string base = "https://cdn.example/" + std::string(16000, 'p') + "/index.m3u8";
    std::string text = "#EXTM3U\n";
    // 5000 segments are well inside the entry cap and take 65000 bytes of text, yet resolved at
    // about 16020 bytes each they come to some 80 million bytes, above the 67108864 of 64 MiB.
    for (int i = 0; i < 5000; ++i) text += "#EXTINF:1,\na\n";
    EXPECT_FALSE(ParsePlaylist(text, base, playlist, error));
    // Matches the wording alone; the line at which the sum passes the cap depends on the length of
    // the base.
    EXPECT_NE(std::string::npos, error.find("URIs take more than 64 MiB once resolved")) << error;
}

// Random damage to good playlists: parsing must neither crash nor hand back
// a playlist that breaks its own invariants.
TEST(PlayerPlaylist, SurvivesRandomMutations)
{
    const std::vector<std::string> seeds = {kMedia, kMaster};
    // Fragments that matter to the parser: separators, tags cut off before their value, the
    // largest 64-bit number, a UTF-8 lead byte with nothing after it, and a byte that is not valid
    // in UTF-8 at all.
    const std::vector<std::string> pieces = {
        "\n",   ",", "\"", "=",     "@",        ":",      "#",      "0x",       ".",        "x",
        "\r\n", " ", "99", "-",     "\xC3",     "\xFF",   "../",    "%",        "18446744073709551615",
        "#EXTINF:",       "#EXT-X-BYTERANGE:", "#EXT-X-KEY:METHOD=AES-128,URI=\"", "#EXT-X-STREAM-INF:BANDWIDTH=",
        "#EXT-X-MEDIA-SEQUENCE:", "#EXT-X-MAP:URI=\"i\"", "#EXT-X-ENDLIST", "#EXT-X-DISCONTINUITY\n"};
    // The fixed seed makes a failure repeatable: the standard defines the numbers mt19937 yields,
    // so each run damages the texts in the same way.
    std::mt19937 random(12345);
    // A number from 0 to n - 1, or 0 for n = 0. That case is needed because erasing can leave the
    // text empty, and a modulo by zero is undefined.
    auto below = [&random](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    int parsed = 0;
    for (int iteration = 0; iteration < 4000; ++iteration) {
        std::string text = seeds[below(seeds.size())];
        const std::size_t mutations = 1 + below(6);
        for (std::size_t k = 0; k < mutations; ++k) {
            // The position may equal the size, so that text can also be added at the end. It can't
            // be larger, which keeps erase and insert from throwing out_of_range.
            const std::size_t at = below(text.size() + 1);
            switch (below(4)) {
                case 0:
                    // The one mutation that needs an existing character, hence the check. The cast
                    // keeps the low byte, so zero bytes and broken UTF-8 come up as well.
                    if (at < text.size()) text[at] = static_cast<char>(random());
                    break;
                case 1:
                    // erase stops at the end of the string, so the count needs no check against
                    // what is left.
                    text.erase(at, below(16));
                    break;
                case 2:
                    text.insert(at, pieces[below(pieces.size())]);
                    break;
                default: {
                    // Copies up to 63 bytes from one place to another, which repeats or splits
                    // tags and lines. In an empty text this is 0, which substr accepts. substr
                    // returns a new string, so inserting it into the text it came from is fine.
                    const std::size_t from = below(text.size());
                    text.insert(at, text.substr(from, below(64)));
                    break;
                }
            }
        }
        Playlist p;
        std::string error;
        // Alternates between a URL and a local path as the base, so both ways of resolving URIs
        // meet the damage.
        if (!ParsePlaylist(text, iteration % 2 == 0 ? kMediaUrl : "/local/dir/index.m3u8", p, error)) {
            ASSERT_FALSE(error.empty());
            continue;
        }
        ++parsed;
        if (p.kind == PlaylistKind::Master) {
            ASSERT_FALSE(p.master.variants.empty());
            std::size_t index = 0;
            // A master playlist that was accepted has at least one variant, so the default choice
            // must succeed on it.
            ASSERT_TRUE(ChooseVariant(p.master, VariantChoice{}, index, error)) << error;
            // The result is not used; the lookup just has to cope with any mix of groups and
            // renditions.
            for (const Variant& v : p.master.variants) AudioRenditionFor(p.master, v);
            continue;
        }
        const MediaPlaylist& m = p.media;
        ASSERT_FALSE(m.segments.empty());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < m.segments.size(); ++i) {
            const Segment& s = m.segments[i];
            // Numbers must run on without a gap from the first, even where damage moved or
            // repeated EXT-X-MEDIA-SEQUENCE.
            ASSERT_EQ(m.mediaSequence + i, s.sequence);
            // The size is cast to a signed type because -1, for no key, compared with an unsigned
            // size would count as a huge number and fail.
            ASSERT_LT(s.keyIndex, static_cast<std::int32_t>(m.keys.size()));
            ASSERT_LT(s.mapIndex, static_cast<std::int32_t>(m.maps.size()));
            if (s.range) {
                // Says that offset + length fits 64 bits, written as a subtraction so that the
                // test itself can't overflow.
                ASSERT_LE(s.range->offset, UINT64_MAX - s.range->length);
            }
            const Key* key = KeyOf(m, s);
            // A key with an IV of its own is left out, since the segment's IV then comes from the
            // tag and not from its number.
            if (key != nullptr && !key->hasIv) {
                ASSERT_EQ(IvFromSequence(s.sequence), s.iv);
            }
            total += s.durationMs;
        }
        ASSERT_EQ(total, m.totalDurationMs);
    }
    // Without this the test would pass even if each damaged text were refused, and the checks on
    // accepted playlists would not have run once.
    EXPECT_GT(parsed, 0) << "the mutations should leave some playlists readable";
}

}  // namespace
