// Pieces of one programme for the merge tests, made by ffmpeg the first
// time a test asks for them and kept in the build folder (the folder's name
// carries a hash of the recipe).
#ifndef SUTURA_TESTS_TOOLS_MERGE_FIXTURES_H
#define SUTURA_TESTS_TOOLS_MERGE_FIXTURES_H

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/Fixtures.h"

namespace testtools {

enum class PieceKind {
    Mp4,           // MP4 pieces, time stamps starting at 0 in each
    Ts,            // MPEG-TS pieces, time stamps running on from the source
    Mp4OwnScale,   // as Mp4, with the video time scale ffmpeg picks itself (12800)
};

struct PieceSet {
    // The whole programme: H.264 with B-frames + AAC (44.1 kHz), 6 s,
    // 160x120 at 25 fps, a key frame every second, video timescale 90000
    // (12800 for Mp4OwnScale).
    std::filesystem::path source;
    // Its three pieces of 2 s each, cut at key frames, in play order.
    std::vector<std::filesystem::path> pieces;
};

// Empty `pieces` (with `error` set) when they could not be made.
PieceSet MergePieces(PieceKind kind, std::string& error);

// One 2-second MP4 piece that differs from the Mp4 pieces in one property
// only.
enum class Mismatch {
    ExtraTrack,      // a second audio track (three tracks)
    MovieTimescale,  // movie timescale 600 instead of 1000
    AudioRate,       // audio at 48 kHz: the audio track's media timescale
    VideoSize,       // 176x144
    SwappedTracks,   // the audio track listed before the video track
    Codec,           // HEVC video
    AvccOnly,        // H.264 with other encoder settings: only the 'avcC' differs
    HevcOther,       // HEVC as Codec, with other encoder settings: only the 'hvcC' differs from Codec's
};

// Empty (with `error` set) when it could not be made.
std::filesystem::path MismatchedPiece(Mismatch which, std::string& error);

// The marked programme: its picture flashes white and its sound beeps at
// the same instants (1 s, 3 s, 5 s ... 19 s), so that the audio-minus-video
// offset can be measured at every flash of a file made of it. 20 s of
// H.264 with B-frames (64x48, 25 fps, a key frame every 2 s, video
// timescale 90000) and mono AAC at 48 kHz.
enum class MarkedKind {
    CutMp4,    // the programme cut at its key frames into ten MP4 pieces (the segment muxer)
    CutTs,     // the same cuts as transport streams
    OneByOne,  // ten 2 s MP4 pieces, each encoded on its own (its own AAC priming, which its edit list skips)
};

struct MarkedSet {
    std::filesystem::path source;  // the programme encoded whole
    std::vector<std::filesystem::path> pieces;
};

// Empty `pieces` (with `error` set) when they could not be made.
MarkedSet MarkedPieces(MarkedKind kind, std::string& error);

// When a file's flashes and beeps begin, in seconds, as ffmpeg decodes it
// (its edit lists applied): the first frame bright again after black
// frames, the first audible sample after silence. A mark still going on at
// the end of the file is none.
struct Marks {
    std::vector<double> flashes;
    std::vector<double> beeps;
};
bool MeasureMarks(const std::filesystem::path& file, Marks& marks, std::string& error);

// For each flash, the start of the beep closest to it minus the flash's
// (NaN where no beep lies within half a second).
std::vector<double> AudioMinusVideo(const Marks& marks);

}  // namespace testtools

// In a test body: skips when ffmpeg is missing, fails when the pieces cannot
// be made, else sets `set_var` (a testtools::PieceSet).
#define SUTURA_REQUIRE_MERGE_PIECES(set_var, kind)                               \
    do {                                                                         \
        if (!::testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"; \
        std::string pieces_error_;                                               \
        set_var = ::testtools::MergePieces(kind, pieces_error_);                 \
        ASSERT_FALSE(set_var.pieces.empty()) << pieces_error_;                   \
    } while (0)

// The same for the marked programme's pieces (`set_var` a
// testtools::MarkedSet).
#define SUTURA_REQUIRE_MARKED_PIECES(set_var, kind)                              \
    do {                                                                         \
        if (!::testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"; \
        std::string marked_error_;                                               \
        set_var = ::testtools::MarkedPieces(kind, marked_error_);                \
        ASSERT_FALSE(set_var.pieces.empty()) << marked_error_;                   \
    } while (0)

// The same for one mismatched piece (`path_var` a std::filesystem::path).
#define SUTURA_REQUIRE_MISMATCHED_PIECE(path_var, which)                         \
    do {                                                                         \
        if (!::testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"; \
        std::string piece_error_;                                                \
        path_var = ::testtools::MismatchedPiece(which, piece_error_);            \
        ASSERT_FALSE(path_var.empty()) << piece_error_;                          \
    } while (0)

#endif
