// HLS streams made by ffmpeg in the forms real servers use beyond muxed
// transport streams: audio in renditions of its own (two languages, as
// transport streams and as packed ADTS audio with ID3 time stamps),
// fragmented MP4 segments (muxed, with separate audio, in one file behind
// byte ranges with a new initialization section after a discontinuity),
// a playlist with a gap, short segments for a playlist that grows, and
// AC-3 and E-AC-3 audio (E-AC-3 also at 44.1 kHz). Each comes as a folder to serve, the playlist to
// export, and what the export must hold: per section of its time line, the
// packets of `ffmpeg -c copy` of the same streams and the source's
// audio-minus-video offset.
//
// Each source is made the first time a test asks for it and kept in the
// build folder (its folder name carries a hash of the recipe).
#ifndef SUTURA_TESTS_TOOLS_HLS_FORM_FIXTURES_H
#define SUTURA_TESTS_TOOLS_HLS_FORM_FIXTURES_H

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace testtools {

enum class HlsForm {
    RenditionsTs,       // a video-only variant and audio renditions "en" (DEFAULT) and "fr", all TS; and
                        // "muxed.m3u8", whose variant's segments carry the English audio too
    RenditionsPacked,   // the same, the renditions as packed ADTS audio
    Fmp4Muxed,          // fragmented MP4 segments of video and audio
    Fmp4Renditions,     // fragmented MP4: a video-only variant, audio renditions "en" and "fr"
    Fmp4ByteRanges,     // two clips of fragmented MP4, each one file behind byte ranges (its map too),
                        // the second after a discontinuity with an initialization section of its own
    Gap,                // muxed TS of 20 s, its segments from the third marked EXT-X-GAP for 12 s
    ShortSegments,      // muxed TS in segments of 1 s, for a live playlist
    Ac3,                // muxed TS: H.264 and AC-3
    Eac3,               // muxed TS: H.264 and E-AC-3
    Eac3At44100,        // the same at 44.1 kHz, where the frames differ in size (and so in data rate)
};

const char* HlsFormName(HlsForm form);
inline void PrintTo(HlsForm form, std::ostream* out) { *out << HlsFormName(form); }

// What one section of the export must hold.
struct HlsFormSection {
    std::filesystem::path reference;  // ffmpeg -c copy of the section's streams
    double offset = 0;                // the source's audio-minus-video offset, seconds
};

struct HlsFormSource {
    std::filesystem::path dir;  // the files to serve
    // The playlist to export, relative to dir; for renditions, the master.
    std::string playlist;
    // The segments of a media playlist, as it lists them (for a growing
    // playlist to list them one by one): their EXTINF values and URIs.
    std::vector<std::string> extinf;
    std::vector<std::string> uris;
    // By audio (the renditions' languages, in the order of the master's
    // EXT-X-MEDIA tags, "en" the default; one entry "" for the others),
    // the sections of the export.
    std::vector<std::string> languages;
    std::vector<std::vector<HlsFormSection>> sections;
    // Milliseconds of media the playlist marks as missing.
    uint64_t gapMs = 0;
};

// The form's files, making them if needed; false (with `error` set) when
// they could not be made.
bool GetHlsForm(HlsForm form, HlsFormSource& source, std::string& error);

}  // namespace testtools

#endif
