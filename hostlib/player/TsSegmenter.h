// A recorded MPEG transport stream file presented as a segmented stream, so
// that a long recording streams through the writer in bounded memory.
//
// The writer demultiplexes each batch of segments with a fresh demuxer, so
// every segment must stand on its own:
// - Segments are consecutive byte ranges of the file of about the target
//   size, cut at 188-byte packet boundaries where no elementary stream has
//   a PES packet in progress: at a packet that starts a PES on the main
//   stream (the first video stream, else the first elementary stream),
//   preferably a random-access point, with every other elementary stream's
//   next packet starting a PES too. Such a point is looked for from the
//   target size on, over at most the search size (by default one more
//   target size); past that the segment ends at the best point found (see
//   Scanner::ForceCut). So a segment holds at most the target and the
//   search size (plus a lost-sync run).
// - Every segment after the first is served with the last complete PAT and
//   PMT sections seen before its start prepended.
// - Durations come from the main stream's PTS: from a segment's first to
//   the next segment's first; the last runs to the last PTS plus the
//   shortest step between PTS (a picture; for audio alone, a PES, which
//   may hold several frames).
//
// Damaged input: a lost sync inside the file is skipped by resyncing on the
// next 0x47 that repeats 188 and 376 bytes on; the skipped bytes stay in
// their segment (the demuxer skips them too). A run of more than
// kMaxLostSyncBytes without sync fails Open. An incomplete last packet is
// kept at the end of the last segment. 192-byte (M2TS) and 204-byte packets
// are recognised and refused with a clear error.
#ifndef SUTURA_HOSTLIB_PLAYER_TS_SEGMENTER_H
#define SUTURA_HOSTLIB_PLAYER_TS_SEGMENTER_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zdplayer {

inline constexpr std::uint64_t kTsPacketSize = 188;
inline constexpr std::uint64_t kDefaultTsSegmentBytes = 4 * 1024 * 1024;
// Smallest target size accepted (smaller ones are raised to it).
inline constexpr std::uint64_t kMinTsSegmentBytes = 64 * kTsPacketSize;
// How the engine cuts a recording: segments of about 1 MiB, each ending at
// the first clean random-access point after that, looked for over 7 MiB
// more (so up to 8 MiB for long groups of pictures). The writer takes
// batches of whole segments of at least 5 MiB: small segments keep a batch
// close to that (the batch, the segment being read and the batch's video
// are what an export holds), and the long search keeps the batches starting
// at random-access points, which the writer's demuxer needs.
inline constexpr std::uint64_t kRecordingSegmentBytes = 1024 * 1024;
inline constexpr std::uint64_t kRecordingSearchBytes = 7 * 1024 * 1024;
// Longest run of bytes without packet sync that Open resyncs over.
inline constexpr std::uint64_t kMaxLostSyncBytes = 1024 * 1024;

class TsSegmenter {
public:
    // A search size of 0 is the target size.
    explicit TsSegmenter(std::uint64_t targetSegmentBytes = kDefaultTsSegmentBytes, std::uint64_t searchBytes = 0);

    // True when the file starts with transport stream packets: 188-byte
    // ones, and also 192- and 204-byte ones (which Open then refuses with a
    // clear error rather than leaving them to be taken for a playlist).
    static bool LooksLikeTransportStream(const std::filesystem::path& file);

    // Scans the whole file once (in blocks; only the cut table is kept).
    // False, with `error` set, when the file cannot be read or is not a
    // supported transport stream. Replaces what an earlier Open found.
    bool Open(const std::filesystem::path& file, std::string& error);

    std::size_t SegmentCount() const { return m_segments.size(); }
    std::uint64_t SegmentDurationMs(std::size_t index) const;
    // The sum of the segments' durations.
    std::uint64_t TotalDurationMs() const { return m_totalMs; }
    // The bytes ReadSegment delivers: the PAT/PMT prefix and the range.
    std::uint64_t SegmentSize(std::size_t index) const;
    // The segment's range of the file (without the prefix).
    std::uint64_t SegmentFileOffset(std::size_t index) const;
    std::uint64_t SegmentFileSize(std::size_t index) const;

    // Reads the segment (prefix, then its range of the file) into `out`.
    // Opens the file for each call, so calls may run concurrently.
    bool ReadSegment(std::size_t index, std::vector<std::uint8_t>& out, std::string& error) const;
    // Reads `size` bytes of what ReadSegment delivers, from `offset` on,
    // into `into`, so that a reader can take a segment in pieces without
    // holding it whole. False when the range passes the segment's end or
    // the file cannot be read. Opens the file for each call, as ReadSegment.
    bool ReadSegmentRange(std::size_t index, std::uint64_t offset, std::uint8_t* into, std::size_t size,
                          std::string& error) const;

private:
    struct Segment {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::uint64_t durationMs = 0;
        std::size_t prefixBegin = 0;  // into m_prefixPackets
        std::size_t prefixCount = 0;
    };

    std::uint64_t m_target;
    std::uint64_t m_search;
    std::filesystem::path m_file;
    std::uint64_t m_fileSize = 0;
    std::vector<Segment> m_segments;
    // File offsets of the packets prepended to segments, in order.
    std::vector<std::uint64_t> m_prefixPackets;
    std::uint64_t m_totalMs = 0;
};

}  // namespace zdplayer

#endif
