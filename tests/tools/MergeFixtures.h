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
};

// Empty (with `error` set) when it could not be made.
std::filesystem::path MismatchedPiece(Mismatch which, std::string& error);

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

// The same for one mismatched piece (`path_var` a std::filesystem::path).
#define SUTURA_REQUIRE_MISMATCHED_PIECE(path_var, which)                         \
    do {                                                                         \
        if (!::testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"; \
        std::string piece_error_;                                                \
        path_var = ::testtools::MismatchedPiece(which, piece_error_);            \
        ASSERT_FALSE(path_var.empty()) << piece_error_;                          \
    } while (0)

#endif
