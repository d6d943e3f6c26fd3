// What a player would show of a file's video: the hashes of its decoded
// frames by `ffmpeg -f framemd5`, in order, and a comparison that names
// the first frame that differs.
#ifndef SUTURA_TESTS_TOOLS_FRAME_HASHES_H
#define SUTURA_TESTS_TOOLS_FRAME_HASHES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/RunCommand.h"

namespace testtools {

// The decoded frames of the first video stream, time stamps left out
// (they move when pieces are joined).
inline std::vector<std::string> VideoFrameHashes(const std::filesystem::path& file)
{
    const CommandResult run =
        RunCommand("ffmpeg -nostdin -v quiet -i " + Quote(file.string()) + " -map 0:v:0 -fps_mode passthrough -f framemd5 -");
    EXPECT_EQ(run.status, 0) << file;
    std::vector<std::string> hashes;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.find_last_of(", ") + 1));
    }
    return hashes;
}

// Hash by hash, naming the first frame or packet that differs.
inline void ExpectSameHashes(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                             const char* what)
{
    EXPECT_EQ(actual.size(), expected.size()) << what << " count";
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << what << " " << i << " differs";
            return;
        }
    }
}

}  // namespace testtools

#endif
