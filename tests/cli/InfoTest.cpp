// `sutura info` against an outside reader: for every ffmpeg fixture, each
// track and each sample must read as ffprobe reads them (edit lists
// ignored, so both show the tables' own time stamps).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/Fixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"

namespace {

using nlohmann::json;
using testtools::Quote;
using testtools::RunCommand;

// Leaves stderr out of the captured text, so a warning cannot spoil the JSON. Tests that want the
// error line add the redirection themselves.
std::string Cli(const std::string& args)
{
    return Quote(SUTURA_CLI_PATH) + " " + args;
}

// ffprobe writes some numbers as strings.
long long Number(const json& value)
{
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<long long>();
}

// Parses with exceptions turned off: text that is not JSON gives a discarded value and a recorded
// failure. The function still returns then, so callers assert that they got an object before they
// index it.
json RunJson(const std::string& command)
{
    const testtools::CommandResult result = RunCommand(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    json parsed = json::parse(result.output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << command << " printed no JSON:\n" << result.output;
    return parsed;
}

// Runs once for each known fixture; the parameter carries the fixture and the name used for the
// test.
class InfoAgreesWithFfprobe : public testing::TestWithParam<testtools::FixtureInfo> {};

TEST_P(InfoAgreesWithFfprobe, OnEveryTrackAndSample)
{
    std::filesystem::path path;
    SUTURA_REQUIRE_FIXTURE(path, GetParam().fixture);

    const json ours = RunJson(Cli("info --json --samples " + Quote(path.string())));
    const json probe = RunJson("ffprobe -v error -ignore_editlist 1 -show_packets -show_streams -of json " +
                               Quote(path.string()));
    // Indexing a const json with a key requires an object that holds it, so the test must stop
    // here if either program printed something else.
    ASSERT_TRUE(ours.is_object() && probe.is_object());
    ASSERT_TRUE(ours["boxes"].is_array());
    ASSERT_EQ(ours["tracks"].size(), probe["streams"].size());

    // ffprobe's packets of each stream, in file order (decoding order within a stream).
    std::map<long long, std::vector<json>> packets;
    // Packets of all streams come mixed. Appending them by stream keeps their order, so entry i of
    // a list is to match sample i of the track.
    for (const json& packet : probe["packets"]) packets[Number(packet["stream_index"])].push_back(packet);

    for (const json& stream : probe["streams"]) {
        // ffprobe prints the id as hex text: "0x2" becomes 2, and base 16 accepts the prefix.
        // Matching by id avoids relying on both programs listing the tracks in the same order.
        const long long id = std::stoll(stream["id"].get<std::string>(), nullptr, 16);
        const json* track = nullptr;
        for (const json& candidate : ours["tracks"]) {
            // Points into ours, which lives to the end of the test.
            if (candidate["id"].get<long long>() == id) track = &candidate;
        }
        ASSERT_NE(track, nullptr) << "no track with id " << id;
        SCOPED_TRACE("track " + std::to_string(id));

        const std::string time_base = stream["time_base"];
        EXPECT_EQ((*track)["codec"], stream["codec_tag_string"]);
        // For MP4 the time base is one tick of the track's clock, so a timescale of 12800 must
        // read as "1/12800".
        EXPECT_EQ("1/" + std::to_string((*track)["timescale"].get<long long>()), time_base);
        EXPECT_EQ((*track)["duration"].get<long long>(), Number(stream["duration_ts"]));

        const json& samples = (*track)["samples"];
        // The map makes an empty list for a stream without packets, which the next line turns into
        // a failure instead of a comparison of nothing with nothing.
        const std::vector<json>& expected = packets[Number(stream["index"])];
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(samples.size(), expected.size());
        EXPECT_EQ((*track)["sample_count"].get<size_t>(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            const json& s = samples[i];
            const json& p = expected[i];
            // nlohmann stores a parsed integer as unsigned when it is not negative. A negative,
            // fractional or absent value stops here, before get would convert it or throw.
            ASSERT_TRUE(s["offset"].is_number_unsigned() && s["dts"].is_number_unsigned()) << "sample " << i;
            // ffprobe marks a key packet with the letter 'K' in its flags.
            const bool sync = p["flags"].get<std::string>().find('K') != std::string::npos;
            // The cts compared here is the full presentation time, equal to ffprobe's pts, and not
            // the distance from dts. The five values share one assertion so that a mismatch prints
            // both records whole.
            ASSERT_TRUE(s["offset"].get<long long>() == Number(p["pos"]) &&
                        s["size"].get<long long>() == Number(p["size"]) &&
                        s["dts"].get<long long>() == Number(p["dts"]) &&
                        s["cts"].get<long long>() == Number(p["pts"]) && s["sync"].get<bool>() == sync)
                << "sample " << i << ": ours " << s.dump() << ", ffprobe " << p.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InfoAgreesWithFfprobe, testing::ValuesIn(testtools::AllFixtures()),
                         [](const testing::TestParamInfo<testtools::FixtureInfo>& info) { return info.param.name; });

TEST(Info, TextShowsTheTreeFieldsAndTracks)
{
    std::filesystem::path path;
    SUTURA_REQUIRE_FIXTURE(path, testtools::Fixture::H264Aac);
    const testtools::CommandResult result = RunCommand(Cli("info " + Quote(path.string()) + " 2>&1"));
    ASSERT_EQ(result.status, 0) << result.output;
    // The blanks inside the parts count: those before [trak] check that it is indented below
    // [moov], and the one after offset=0 keeps a longer number from matching.
    for (const char* part : {"[ftyp] offset=0 ", "[moov] offset=", "  [trak] offset=", "timescale=12800",
                             "track 1: handler vide, codec avc1, timescale 12800", ", 160x120",
                             "track 2: handler soun, codec mp4a, timescale 44100", "channels at 44100 Hz"}) {
        EXPECT_NE(result.output.find(part), std::string::npos) << "missing '" << part << "' in\n" << result.output;
    }
    EXPECT_EQ(result.output.find("sample 0:"), std::string::npos) << "samples only with --samples";
}

// The first video sample entry of a file whose 'moov' comes last, marked
// as protected: renamed 'encv', with a 'sinf' (frma 'avc1', schm 'odkm')
// appended and every enclosing box grown to hold it.
std::vector<uint8_t> MarkProtected(std::vector<uint8_t> file)
{
    auto get32 = [&file](size_t at) {
        return static_cast<uint32_t>(file[at]) << 24 | static_cast<uint32_t>(file[at + 1]) << 16 |
               static_cast<uint32_t>(file[at + 2]) << 8 | file[at + 3];
    };
    auto put32 = [&file](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // Returns where the box starts, which is its size field, four bytes before the type. Zero
    // means not found; that is clear for 'moov', which does not stand first in the file.
    auto find = [&file](const std::string& type, size_t from) {
        auto it = std::search(file.begin() + static_cast<std::ptrdiff_t>(from), file.end(), type.begin(), type.end());
        return it == file.end() ? 0 : static_cast<size_t>(it - file.begin()) - 4;
    };
    const size_t moov = find("moov", 0);
    // The first entry follows 16 bytes of 'stsd': size, type, version with flags, and the entry
    // count, four bytes each.
    const size_t entry = find("stsd", moov) + 16;
    // An empty result tells the caller that the file is not laid out as this function needs.
    if (moov == 0 || std::string(file.begin() + static_cast<std::ptrdiff_t>(entry + 4),
                                 file.begin() + static_cast<std::ptrdiff_t>(entry + 8)) != "avc1") {
        return {};
    }
    // The sizes nest: 8 bytes of 'sinf' header, 12 of 'frma' and 20 of 'schm' make the 40 in the
    // first four bytes.
    const std::vector<uint8_t> sinf = {0, 0, 0, 40, 's', 'i', 'n', 'f', 0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'v',
                                       'c', '1', 0, 0, 0, 20, 's', 'c', 'h', 'm', 0, 0, 0, 0, 'o', 'd', 'k', 'm',
                                       0, 0, 2, 0};
    // The entry and the boxes around it: moov trak mdia minf stbl stsd.
    for (size_t at = entry + 1; at-- > moov;) {
        // The loop steps back from the entry to 'moov' byte by byte, not box by box, so the type
        // is tested at each position.
        const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               file.begin() + static_cast<std::ptrdiff_t>(at + 8));
        const bool ancestor = type == "moov" || type == "trak" || type == "mdia" || type == "minf" ||
                              type == "stbl" || type == "stsd" || at == entry;
        // The end test leaves out boxes that merely come before the entry. With the entry at 1600,
        // a 'trak' at 1000 of size 500 ends at 1500 and keeps its size, while one of size 900
        // reaches over the entry and grows by 40.
        if (ancestor && at + get32(at) > entry) put32(at, get32(at) + static_cast<uint32_t>(sinf.size()));
    }
    // The entry's size has already grown by the 40 bytes, so they are taken off again to find its
    // old end. An entry of 150 now says 190, and the insertion goes to entry + 150.
    const size_t end = entry + get32(entry) - sinf.size();
    // With 'moov' last, the media data lies before this point and does not move, so the chunk
    // offsets stay right without being rewritten.
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(end), sinf.begin(), sinf.end());
    std::copy_n("encv", 4, file.begin() + static_cast<std::ptrdiff_t>(entry + 4));
    return file;
}

TEST(Info, ProtectedEntryShowsSchemeAndOriginalFormat)
{
    std::filesystem::path fixture;
    SUTURA_REQUIRE_FIXTURE(fixture, testtools::Fixture::H264Aac);
    const std::vector<uint8_t> marked = MarkProtected(testtools::ReadFileBytes(fixture));
    ASSERT_FALSE(marked.empty()) << "the fixture's layout changed";
    testtools::TempDir dir;
    const std::filesystem::path path = dir / "protected.mp4";
    testtools::WriteFileBytes(path, marked);
    // Still a valid file to an outside reader.
    ASSERT_EQ(RunCommand("ffprobe -v error -show_streams " + Quote(path.string()) + " >/dev/null").status, 0);

    const json ours = RunJson(Cli("info --json " + Quote(path.string())));
    ASSERT_TRUE(ours.is_object());
    // The first 'stsd' in the file was marked, which belongs to the first track; the second track
    // must show no protection at all.
    const json& video = ours["tracks"][0];
    EXPECT_EQ(video["codec"], "encv");
    // Compares the whole object, so an additional field would fail as well.
    EXPECT_EQ(video["protection"], (json{{"scheme", "odkm"}, {"original_format", "avc1"}}));
    EXPECT_FALSE(ours["tracks"][1].contains("protection"));
}

// A file that cannot be read gives one line on stderr, nothing on stdout
// and exit status 1.
TEST(Info, UnreadableFilesGiveOneLineAndStatusOne)
{
    std::filesystem::path fixture;
    SUTURA_REQUIRE_FIXTURE(fixture, testtools::Fixture::H264Aac);
    const std::vector<uint8_t> good = testtools::ReadFileBytes(fixture);

    // Offsets of boxes in the fixture, found by their type.
    auto find = [&good](const char* type) -> size_t {
        // Starts at 4, so that i - 4 cannot fall below zero. The first match wins, which for the
        // sample tables means those of the track that comes first. Zero stands for not found and
        // is ruled out by the assertion below.
        for (size_t i = 4; i + 4 <= good.size(); ++i) {
            if (std::equal(type, type + 4, good.begin() + static_cast<std::ptrdiff_t>(i))) return i - 4;
        }
        return 0;
    };
    // Overwrites bytes in a copy and does not insert, so the file keeps its length and the offsets
    // found in the good file hold for the copy. The bytes must fit between the offset and the end
    // of the file.
    auto with = [&good](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> out = good;
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    };
    const size_t moov = find("moov");
    const size_t stsz = find("stsz");
    const size_t mvhd = find("mvhd");
    const size_t stco = find("stco");
    const size_t stsc = find("stsc");
    const size_t stts = find("stts");
    ASSERT_TRUE(moov && stsz && mvhd && stco && stsc && stts);

    // Every chunk of the first track at one offset, each claiming 20,000
    // one-byte samples: each sample lies inside the file, but together they
    // claim far more bytes than it holds.
    auto be32 = [](const std::vector<uint8_t>& bytes, size_t at) {
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
               uint32_t{bytes[at + 3]};
    };
    // In 'stsz' the common sample size is at + 12 and the count at + 16. A common size other than
    // zero means that no table of sizes follows, so the count of 0x0FFFFFFF is not held back by
    // the length of the box.
    std::vector<uint8_t> overlapping = with(stsz + 12, {0, 0, 0, 1, 0x0F, 0xFF, 0xFF, 0xFF});
    const std::vector<uint8_t> longRun = {0x0F, 0xFF, 0xFF, 0xFF};  // the first time-to-sample run covers all
    std::copy(longRun.begin(), longRun.end(), overlapping.begin() + static_cast<std::ptrdiff_t>(stts + 16));
    for (uint32_t i = 0; i < be32(good, stco + 12); ++i) {
        // Entries of 'stco' are four bytes each from + 16 on, after the count at + 12. The first
        // offset is copied over each of them, itself included.
        std::copy_n(good.begin() + static_cast<std::ptrdiff_t>(stco + 16), 4,
                    overlapping.begin() + static_cast<std::ptrdiff_t>(stco + 16 + 4 * i));
    }
    for (uint32_t i = 0; i < be32(good, stsc + 12); ++i) {
        // 0x4E20 is 20,000. An 'stsc' entry has three numbers of four bytes, the first chunk, the
        // samples per chunk and the description index, so the second number of entry i is at + 20
        // + 12 * i.
        const std::vector<uint8_t> perChunk = {0, 0, 0x4E, 0x20};
        std::copy(perChunk.begin(), perChunk.end(), overlapping.begin() + static_cast<std::ptrdiff_t>(stsc + 20 + 12 * i));
    }

    // Each file breaks one rule. The first four bytes of the text read as a box size of
    // 0x6E6F7420, far more than its 11 bytes. The cut at 500 bytes into 'moov' leaves a box longer
    // than the file. A size of 4 for 'mvhd' is less than the 8 bytes of its own header. The chunk
    // offset 0x7FFFFF00 is close to 2 GiB, well past the fixture's end, and shows first at sample
    // 0.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string line;  // a part of the stderr line
    } cases[] = {
        {"empty", {}, "no MP4 boxes"},
        {"text", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'M', 'P', '4', '\n'}, "at offset 0"},
        {"truncated_moov", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(moov + 500)),
         "'moov' box at offset " + std::to_string(moov)},
        {"stsz_count_past_box", with(stsz + 16, {0x7F, 0xFF, 0xFF, 0xFF}),
         "'stsz' box at offset " + std::to_string(stsz)},
        {"chunk_past_end_of_file", with(stco + 16, {0x7F, 0xFF, 0xFF, 0x00}), "sample 0"},
        {"mvhd_smaller_than_header", with(mvhd, {0, 0, 0, 4}), "'mvhd' box at offset " + std::to_string(mvhd)},
        {"samples_claiming_more_than_the_file", overlapping, "hold more bytes than the file"},
    };
    testtools::TempDir dir;
    for (const auto& c : cases) {
        // The case's name also names the file, so it may hold only characters that suit a path.
        const std::filesystem::path path = dir / (std::string(c.name) + ".mp4");
        testtools::WriteFileBytes(path, c.bytes);
        const testtools::CommandResult result =
            RunCommand(Cli("info --json --samples " + Quote(path.string())) + " 2>&1");
        // Both streams are in this output. It must begin with "sutura: " and hold a single line
        // end, so JSON printed before or after the error would fail the test too.
        EXPECT_EQ(result.status, 1) << c.name << ": " << result.output;
        EXPECT_EQ(result.output.rfind("sutura: ", 0), 0u) << c.name << ": " << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << c.name << ": " << result.output;
        EXPECT_NE(result.output.find(c.line), std::string::npos) << c.name << ": " << result.output;
    }

    // This file is never written. The whole text is compared here, as no offset or box name enters
    // the message.
    const testtools::CommandResult missing = RunCommand(Cli("info " + Quote((dir / "nothing.mp4").string())) + " 2>&1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "sutura: " + (dir / "nothing.mp4").string() + ": no such file\n");
}

}  // namespace
