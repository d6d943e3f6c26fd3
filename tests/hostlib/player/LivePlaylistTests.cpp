// A live playlist as it grows: what a reload adds, the holes it leaves when
// it dropped segments before they were listed, a reload that went back,
// keys and maps shared with what was listed, the end; where a recording
// from the live edge starts. And the choice of the audio that goes with a
// variant: by language or name, what CODECS declare, the gaps a playlist
// marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/player/LivePlaylist.h"
#include "hostlib/player/Playlist.h"

namespace {

using namespace zdplayer;

const char kUrl[] = "https://cdn.example/live/index.m3u8";

// A failed parse marks the test as failed but doesn't stop it, since gtest's ASSERT macros can't
// be used in a function that returns a value. The caller then goes on with whatever the parser
// left in the playlist.
Playlist MustParse(const std::string& text)
{
    Playlist playlist;
    std::string error;
    EXPECT_TRUE(ParsePlaylist(text, kUrl, playlist, error)) << error;
    return playlist;
}

// A live playlist of segments `first` to `last` (their URIs "s<N>.ts", 2 s
// each), the key "k1" from its start, "k2" from segment `keyed` on.
std::string Window(unsigned first, unsigned last, unsigned keyed = ~0u, bool ended = false)
{
    // The media sequence is `first`, so a segment's sequence number and the number in its name
    // agree: s12.ts has sequence 12 in whichever window it appears.
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) +
                       "\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n";
    for (unsigned i = first; i <= last; ++i) {
        // A key tag covers the segments after it, so it has to go in before segment `keyed`.
        // Window(18, 19, 19) gives s18 under k1 and s19 under k2; a `keyed` outside the window
        // leaves everything under k1.
        if (i == keyed) text += "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n";
        text += "#EXTINF:2,\ns" + std::to_string(i) + ".ts\n";
    }
    return text + (ended ? "#EXT-X-ENDLIST\n" : "");
}

std::vector<std::string> Uris(const MediaPlaylist& list)
{
    std::vector<std::string> uris;
    for (const Segment& segment : list.segments) {
        const std::string& uri = segment.uri;
        uris.push_back(segment.gap ? "(hole " + std::to_string(segment.sequence) + ")"
                                   : uri.substr(uri.rfind('/') + 1));
    }
    return uris;
}

TEST(LivePlaylist, ReloadsAppendWhatIsNewAndMarkHoles)
{
    struct Step {
        const char* what;
        std::string reload;
        std::vector<std::string> list;  // the whole list after it
        // Counts the holes this one reload added, not the total so far: the last step expects 0
        // though the list still holds two.
        uint64_t unlisted;
        bool merged;
    };
    // The steps share one list, so their order matters. After s14 the next sequence is 15; a
    // window starting at 17 therefore leaves 15 and 16 as holes. The window 3 to 5 is refused, and
    // the step after it shows that merging still works from where the list stood.
    const Step steps[] = {
        {"unchanged", Window(10, 12), {"s10.ts", "s11.ts", "s12.ts"}, 0, true},
        {"two more, two gone", Window(12, 14), {"s10.ts", "s11.ts", "s12.ts", "s13.ts", "s14.ts"}, 0, true},
        {"dropped before listed",
         Window(17, 18),
         {"s10.ts", "s11.ts", "s12.ts", "s13.ts", "s14.ts", "(hole 15)", "(hole 16)", "s17.ts", "s18.ts"},
         2,
         true},
        {"went back", Window(3, 5), {"s10.ts", "s11.ts", "s12.ts", "s13.ts", "s14.ts", "(hole 15)", "(hole 16)",
                                     "s17.ts", "s18.ts"}, 0, false},
        {"a new key", Window(18, 19, 19), {"s10.ts", "s11.ts", "s12.ts", "s13.ts", "s14.ts", "(hole 15)",
                                                "(hole 16)", "s17.ts", "s18.ts", "s19.ts"}, 0, true},
    };
    MediaPlaylist list = MustParse(Window(10, 12)).media;
    // One flag per segment, parallel to `list.segments`; MergeReload has to grow both together.
    std::vector<bool> unlisted(list.segments.size(), false);
    // The sequence number expected next, one past s12.
    uint64_t next = 13;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const MediaPlaylist fresh = MustParse(step.reload).media;
        LiveMerge merge;
        std::string error;
        // The checks that follow run for a refused reload as well, so they also prove that it left
        // the list and the flags as they were.
        EXPECT_EQ(MergeReload(list, unlisted, next, fresh, merge, error), step.merged) << error;
        EXPECT_EQ(Uris(list), step.list);
        EXPECT_EQ(unlisted.size(), list.segments.size());
        EXPECT_EQ(merge.unlistedCount, step.unlisted);
        if (!step.merged) {
            EXPECT_NE(error.find("went back"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(merge.windowStart, fresh.mediaSequence);
        // Holds after every accepted reload, even one that adds nothing: the unchanged window
        // leaves it at 13.
        EXPECT_EQ(next, list.segments.back().sequence + 1);
    }
    // The holes last a target duration each and are unlisted; the keys are
    // the list's own, shared where they are the same.
    EXPECT_EQ(list.segments[5].durationMs, 2000u);
    // s10 to s14 take indexes 0 to 4, so 5 and 6 are the holes 15 and 16, and 7 is s17.
    EXPECT_TRUE(unlisted[5] && unlisted[6] && !unlisted[7]);
    // Every reload declares k1 again, yet the list keeps a single entry for it. Stops the test on
    // a mismatch, because `keys[1]` is read below.
    ASSERT_EQ(list.keys.size(), 2u);
    EXPECT_EQ(list.segments[8].keyIndex, 0);
    EXPECT_EQ(list.segments[9].keyIndex, 1);
    EXPECT_EQ(list.keys[1].uri, "https://cdn.example/live/k2");

    // A new initialization section is one to fetch; the same one is not.
    MediaPlaylist fmp4 = MustParse("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"i1.mp4\"\n#EXTINF:2,\nf0.m4s\n").media;
    std::vector<bool> flags(1, false);
    // Without a media sequence tag the numbering starts at 0, so f0 is segment 0 and the next is
    // 1.
    next = 1;
    LiveMerge merge;
    std::string error;
    ASSERT_TRUE(MergeReload(fmp4, flags, next,
                            MustParse("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"i1.mp4\"\n#EXTINF:2,\n"
                                      "f0.m4s\n#EXTINF:2,\nf1.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"i2.mp4\"\n"
                                      "#EXTINF:2,\nf2.m4s\n#EXT-X-ENDLIST\n")
                                .media,
                            merge, error))
        << error;
    EXPECT_EQ(merge.added, 2u);
    // Holds indexes into the merged list's maps: i1.mp4 is already there at 0, so only i2.mp4, at
    // 1, is reported.
    EXPECT_EQ(merge.newMaps, std::vector<std::size_t>{1});
    EXPECT_EQ(fmp4.segments[1].mapIndex, 0);
    EXPECT_EQ(fmp4.segments[2].mapIndex, 1);
    EXPECT_TRUE(fmp4.segments[2].discontinuity);
    EXPECT_TRUE(merge.ended);
    EXPECT_TRUE(fmp4.endList);
}

TEST(LivePlaylist, TheLiveEdgeIsThreeTargetDurationsFromTheEnd)
{
    // Ten segments of 2 s: three target durations are 6 s, and segment 7 starts exactly 6 s before
    // the end.
    EXPECT_EQ(LiveEdgeStart(MustParse(Window(0, 9)).media), 7u);
    EXPECT_EQ(LiveEdgeStart(MustParse(Window(0, 1)).media), 0u) << "shorter than three target durations";
    const MediaPlaylist uneven =
        MustParse("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na\n#EXTINF:4,\nb\n#EXTINF:3,\nc\n#EXTINF:4,\nd\n"
                  "#EXTINF:2,\ne\n")
            .media;
    // The segments start at 0, 4, 8, 11 and 15 s of 17 s in all. The start must lie at least 12 s
    // before the end, and b is the last that does.
    EXPECT_EQ(LiveEdgeStart(uneven), 1u) << "b starts 13 s before the end, c only 9 s";
    // A rendition starts where the variant does, by the time left out.
    EXPECT_EQ(SegmentStartingAt(uneven, 8000), 2u);
    // 7 s falls inside b, which runs from 4 to 8 s, but is nearer to the start of c.
    EXPECT_EQ(SegmentStartingAt(uneven, 7000), 2u) << "half a segment of rounding";
    EXPECT_EQ(SegmentStartingAt(uneven, 0), 0u);
    // A time past the end gives the segment count, which is not a valid index.
    EXPECT_EQ(SegmentStartingAt(uneven, 60000), 5u);
}

// ---------------------------------------------------------------- the audio of a variant

const std::string kGroup =
    "#EXTM3U\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,URI=\"en.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Fran\xC3\xA7" "ais\",LANGUAGE=\"fr-CA\",URI=\"fr.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Muxed\",LANGUAGE=\"de\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"other\",NAME=\"Other\",LANGUAGE=\"es\",URI=\"es.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1000,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"aac\"\nv.m3u8\n";

TEST(AudioChoice, ARenditionIsFoundByLanguageOrName)
{
    // The only variant uses group "aac". "Other" belongs to another group, which is why "es" isn't
    // found although a rendition has it.
    const Playlist p = MustParse(kGroup);
    const struct {
        const char* language;
        const char* name;
        const char* found;  // null: none, with `error`
        const char* error;
    } cases[] = {
        {"en", "", "English", nullptr},
        {"EN", "", "English", nullptr},
        {"fr-ca", "", "Fran\xC3\xA7" "ais", nullptr},
        {"fr", "", "Fran\xC3\xA7" "ais", nullptr},  // the same primary language
        {"de", "", "Muxed", nullptr},               // found, its audio in the variant
        {"", "English", "English", nullptr},
        {"es", "", nullptr,
         "no audio rendition has the language \"es\" (the variant's group \"aac\" has \"English\" (en), "
         "\"Fran\xC3\xA7" "ais\" (fr-CA), \"Muxed\" (de))"},
        {"", "english", nullptr, "no audio rendition has the name \"english\""},
    };
    // Languages match whatever their case, names only exactly: "EN" finds English, the name
    // "english" doesn't.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + "|" + c.name);
        const Rendition* found = nullptr;
        std::string error;
        EXPECT_EQ(FindAudioRendition(p.master, p.master.variants[0], c.language, c.name, found, error),
                  c.found != nullptr);
        if (c.found != nullptr) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->name, c.found);
        } else {
            // Compares only the start of the message, so a case may give just its first part.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

TEST(AudioChoice, CodecsSayWhatAVariantHolds)
{
    const struct {
        const char* codecs;
        bool audio;
        bool video;
        // Not simply audio without video: an unrecognised codec such as wvtt beside the audio
        // makes it false, and so does an empty list.
        bool audioOnly;
    } cases[] = {
        {"avc1.64001f,mp4a.40.2", true, true, false},
        {"mp4a.40.5", true, false, true},
        {" ec-3 , ac-3", true, false, true},
        {"hvc1.2.4.L123.B0", false, true, false},
        {"mp4a.40.2,wvtt", true, false, false},  // not known to be audio alone
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codecs);
        const DeclaredCodecs declared = ClassifyCodecs(c.codecs);
        EXPECT_EQ(declared.audio, c.audio);
        EXPECT_EQ(declared.video, c.video);
        Variant variant;
        variant.codecs = c.codecs;
        EXPECT_EQ(IsAudioOnly(variant), c.audioOnly);
    }
    // Best and worst pass over audio-only variants, an index does not.
    const Playlist p = MustParse("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=50,CODECS=\"mp4a.40.2\"\na.m3u8\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=900,CODECS=\"avc1.4d401e,mp4a.40.2\"\nv.m3u8\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=9000,CODECS=\"mp4a.40.2\"\nhi.m3u8\n");
    // By bandwidth alone, Lowest would take the variant with 50 and Highest the one with 9000.
    // Both are audio only, so each has to settle on the one with 900, at index 1.
    for (const VariantChoice::By by : {VariantChoice::By::Lowest, VariantChoice::By::Highest}) {
        VariantChoice choice;
        choice.by = by;
        // Out of range for three variants, so a call that leaves it unset can't pass by chance.
        std::size_t index = 9;
        std::string error;
        ASSERT_TRUE(ChooseVariant(p.master, choice, index, error)) << error;
        EXPECT_EQ(index, 1u);
    }
    VariantChoice first;
    // The choice's own index is left at its default, which picks the first variant, audio only or
    // not.
    first.by = VariantChoice::By::Index;
    std::size_t index = 9;
    std::string error;
    ASSERT_TRUE(ChooseVariant(p.master, first, index, error));
    EXPECT_EQ(index, 0u);
}

TEST(AudioChoice, AGapIsMarkedOnItsSegmentAndAMapKeepsItsKey)
{
    const MediaPlaylist media = MustParse("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n#EXT-X-GAP\n"
                                          "#EXTINF:2,\nb.ts\n#EXTINF:2,\nc.ts\n"
                                          "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x1\n#EXT-X-MAP:URI=\"i.mp4\"\n"
                                          "#EXTINF:2,\nd.m4s\n")
                                    .media;
    ASSERT_EQ(media.segments.size(), 4u);
    EXPECT_FALSE(media.segments[0].gap);
    EXPECT_TRUE(media.segments[1].gap);
    // The gap tag applies to the one segment after it and must not carry over to c.
    EXPECT_FALSE(media.segments[2].gap);
    ASSERT_EQ(media.maps.size(), 1u);
    // The key tag comes before the map tag, so it covers the map as well as the segment d.
    EXPECT_EQ(media.maps[0].keyIndex, 0);
}

}  // namespace
