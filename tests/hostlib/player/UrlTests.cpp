// URL parsing and resolution, local paths, and URLs as logs show them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/player/Url.h"

namespace {

using zdplayer::LocalPathFromLocation;
using zdplayer::LocationForLog;
using zdplayer::ResolveLocation;

struct ResolveCase {
    std::string base;
    std::string reference;
    std::string expected;  // empty: resolution must fail
};

void ExpectResolves(const std::vector<ResolveCase>& cases)
{
    for (const ResolveCase& c : cases) {
        std::string out;
        std::string error;
        const bool ok = ResolveLocation(c.base, c.reference, out, error);
        if (c.expected.empty()) {
            EXPECT_FALSE(ok) << c.base << " + " << c.reference << " gave " << out;
            EXPECT_FALSE(error.empty()) << c.reference;
        } else {
            EXPECT_TRUE(ok) << c.base << " + " << c.reference << ": " << error;
            EXPECT_EQ(c.expected, out) << c.base << " + " << c.reference;
        }
    }
}

// RFC 3986 section 5.4: every normal and abnormal example.
TEST(PlayerUrl, ResolvesTheRfcExamples)
{
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<std::string, std::string>> examples = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    std::vector<ResolveCase> cases;
    for (const auto& [reference, expected] : examples) cases.push_back({base, reference, expected});
    ExpectResolves(cases);
}

// What playlists in the field hand us beyond the RFC's table.
TEST(PlayerUrl, ResolvesPlaylistReferences)
{
    ExpectResolves({
        {"https://cdn.example/v/index.m3u8?token=t", "seg1.ts", "https://cdn.example/v/seg1.ts"},
        {"https://cdn.example", "seg1.ts", "https://cdn.example/seg1.ts"},
        {"HTTPS://cdn.example/v/i.m3u8", "../a/b.ts", "https://cdn.example/a/b.ts"},
        {"https://cdn.example/v/i.m3u8", "//other.example/x.ts", "https://other.example/x.ts"},
        // Bytes a URI may not hold are encoded; existing escapes are kept.
        {"https://cdn.example/v/i.m3u8", "seg 1 \xC3\xBC.ts", "https://cdn.example/v/seg%201%20%C3%BC.ts"},
        {"https://cdn.example/v/i.m3u8", "seg%201.ts", "https://cdn.example/v/seg%201.ts"},
        {"https://cdn.example/a b/i.m3u8?q=a b", "x.ts?k=\"v\"", "https://cdn.example/a%20b/x.ts?k=%22v%22"},
        {"https://cdn.example/v/i.m3u8", "//h\xC3\xBC.example/a b", "https://h\xC3\xBC.example/a%20b"},
        {"file:///media/a%20b/index.m3u8", "seg.ts", "file:///media/a%20b/seg.ts"},
        // Plain paths: references are decoded and joined to the base's folder.
        {"/media/show/index.m3u8", "seg1.ts", "/media/show/seg1.ts"},
        {"/media/show/index.m3u8", "../other/seg%201.ts", "/media/other/seg 1.ts"},
        {"/media/show/index.m3u8", "sub/./a/../b.ts?token=1#f", "/media/show/sub/b.ts"},
        {"/media/show/index.m3u8", "/abs/x.ts", "/abs/x.ts"},
        {"/media/show/index.m3u8", "../../../../x.ts", "/x.ts"},
        {"/media/show/index.m3u8", "http://cdn.example/x.ts", "http://cdn.example/x.ts"},
        {"show/index.m3u8", "../../x.ts", "../x.ts"},
        {"show/index.m3u8", "seg.ts", "show/seg.ts"},
        {"index.m3u8", "seg.ts", "seg.ts"},
        {"C:/media/index.m3u8", "seg.ts", "C:/media/seg.ts"},
        // Failures.
        {"/media/index.m3u8", "//host/x.ts", ""},
        {"/media/index.m3u8", "seg%zz.ts", ""},
        {"/media/index.m3u8", "seg%2", ""},
        {"/media/index.m3u8", "seg%00.ts", ""},
        {"https://cdn.example/", "seg\x01.ts", ""},
        {"https://cdn.example/", std::string(zdplayer::kMaxLocationBytes + 1, 'a'), ""},
    });
}

TEST(PlayerUrl, MapsLocalLocationsToPaths)
{
    struct Case {
        std::string location;
        std::string expected;  // empty: must fail
    };
    const std::vector<Case> cases = {
        {"file:///a/b%20c.ts", "/a/b c.ts"},
        {"FILE://LocalHost/a", "/a"},
        {"file:/a/b", "/a/b"},
        {"/plain/100%.ts", "/plain/100%.ts"},
        {"relative/x.ts", "relative/x.ts"},
        {"file://server/a", ""},
        {"http://a/b", ""},
        {"file:///a%2", ""},
        {"file:///a%00b", ""},
        {"file:relative", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string path;
        std::string error;
        const bool ok = LocalPathFromLocation(c.location, path, error);
        EXPECT_EQ(!c.expected.empty(), ok) << c.location << ": " << error;
        if (ok) {
            EXPECT_EQ(c.expected, path) << c.location;
        }
        EXPECT_EQ(zdplayer::IsLocalLocation(c.location), c.location.rfind("http", 0) != 0) << c.location;
    }
}

TEST(PlayerUrl, LogsNoCredentialsOrQuery)
{
    EXPECT_EQ("https://cdn.example:8443/p/seg.ts",
              LocationForLog("https://user:secret@cdn.example:8443/p/seg.ts?token=SECRET#frag"));
    EXPECT_EQ("https://cdn.example/key", LocationForLog("https://cdn.example/key?"));
    EXPECT_EQ("http://a/b?c", LocationForLog("http://a/b\x01" "c?k=1"));
    EXPECT_EQ("/local/path.ts", LocationForLog("/local/path.ts"));
    // A data: URI holds its content (a key): only the header shows.
    EXPECT_EQ("data:text/plain;base64,...", LocationForLog("data:text/plain;base64,AAECAwQFBgcICQoLDA0ODw=="));
    EXPECT_EQ("DATA:,...", LocationForLog("DATA:,000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ("data:" + std::string(59, 'x') + ",...", LocationForLog("data:" + std::string(100, 'x')));
    // Over-long URLs are still rendered, without their query.
    const std::string longPath(zdplayer::kMaxLocationBytes, 'p');
    EXPECT_EQ("http://a/" + longPath, LocationForLog("http://a/" + longPath + "?key=1"));
}

}  // namespace
