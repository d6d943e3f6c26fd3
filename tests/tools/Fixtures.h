// Small MP4 files made by ffmpeg for the whole-file tests. Each is made the
// first time a test asks for it and kept in the build folder (its name
// carries a hash of the recipe, so a changed recipe makes a new file).
#ifndef SUTURA_TESTS_TOOLS_FIXTURES_H
#define SUTURA_TESTS_TOOLS_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace testtools {

enum class Fixture {
    H264Aac,    // H.264 with B-frames + AAC
    HevcAac,    // HEVC + AAC
    AudioOnly,  // AAC alone
    EditList,   // H.264 + AAC with the audio delayed by an edit list
    Metadata,   // H.264 + AAC with udta/meta items
    Co64,       // H.264 + AAC, 'moov' first, chunk offsets in 'co64' boxes
};

struct FixtureInfo {
    Fixture fixture;
    const char* name;  // usable as a test name
};

const char* FixtureName(Fixture fixture);

// Test parameters show as their name.
inline void PrintTo(const FixtureInfo& info, std::ostream* out)
{
    *out << info.name;
}
inline void PrintTo(Fixture fixture, std::ostream* out)
{
    *out << FixtureName(fixture);
}

// Every fixture, in a fixed order.
const std::vector<FixtureInfo>& AllFixtures();

// True when ffmpeg and ffprobe can be run.
bool HaveFfmpeg();

// The fixture's path, making it if needed; empty (with `error` set) when it
// could not be made.
std::filesystem::path FixturePath(Fixture fixture, std::string& error);

// Rewrites every 'stco' box under the 'moov' of an MP4 file as a 'co64' box
// with the same offsets (moved by the growth of the 'moov' where the media
// follow it). False (with `error` set) when the file is not as expected.
bool ConvertStcoToCo64(std::vector<uint8_t>& file, std::string& error);

}  // namespace testtools

// In a test body: skips when ffmpeg is missing, fails when the fixture
// cannot be made, else sets `path_var` (a std::filesystem::path).
#define SUTURA_REQUIRE_FIXTURE(path_var, fixture)                                \
    do {                                                                         \
        if (!::testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"; \
        std::string fixture_error_;                                              \
        path_var = ::testtools::FixturePath(fixture, fixture_error_);            \
        ASSERT_FALSE(path_var.empty()) << fixture_error_;                        \
    } while (0)

#endif
