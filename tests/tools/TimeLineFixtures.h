// HLS streams made by ffmpeg whose time stamps do what streams in the wild
// do: restart at a discontinuity tag (earlier, at the same time, far
// later), go back without a tag, repeat two frames between segments, and
// wrap at 33 bits between segments, inside one (with B-frames) and at the
// start of a segment whose first picture's presentation time has wrapped
// before its decoding time. Each comes as its segments with the EXTINF
// values and tags of its playlist, the sections it is made of, and the MP4
// that `ffmpeg -c copy` makes of the segments one after the other.
//
// Each source is made the first time a test asks for it and kept in the
// build folder (its folder name carries a hash of the recipe).
#ifndef SUTURA_TESTS_TOOLS_TIME_LINE_FIXTURES_H
#define SUTURA_TESTS_TOOLS_TIME_LINE_FIXTURES_H

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace testtools {

enum class TimeLineCase {
    RestartEarlierAtTag,   // a second clip 6 s below where the first ended, after a tag
    RestartSameAtTag,      // a second clip where the first ended, after a tag
    ForwardJumpAtTag,      // a second clip 100 s after the first ended, after a tag
    BackWithoutTag,        // a second clip 3 s below where the first ended, no tag
    TwoFrameOverlap,       // the second segment repeats the first one's last two pictures
    WrapBetweenSegments,   // no B-frames; the clock wraps between two segments
    WrapInsideSegment,     // B-frames; the clock wraps inside a segment
    WrapAtSegmentStart,    // B-frames; a segment's first picture shows after the wrap, decodes before it
};

const char* TimeLineCaseName(TimeLineCase which);
inline void PrintTo(TimeLineCase which, std::ostream* out) { *out << TimeLineCaseName(which); }

struct TimeLineSource {
    std::vector<std::filesystem::path> segments;
    std::vector<std::string> extinf;  // as the muxer wrote them, e.g. "2.000000"
    std::vector<bool> discontinuity;  // an EXT-X-DISCONTINUITY before the segment
    // The first segment of each section of the time line.
    std::vector<size_t> sections;
    // The video packets of the reference (by index) that repeat time
    // stamps of earlier ones.
    std::vector<size_t> repeated_video;
    std::filesystem::path whole;      // the segments, one after the other
    std::filesystem::path reference;  // ffmpeg -i whole -c copy reference.mp4
};

// The case's files, making them if needed; false (with `error` set) when
// they could not be made or are not what the case says.
bool GetTimeLineSource(TimeLineCase which, TimeLineSource& source, std::string& error);

}  // namespace testtools

#endif
