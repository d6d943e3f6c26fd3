// AP4_FileObjectByteStream: the merged movie laid out as one read-only MP4
// stream, its media served from the pieces' own streams. Files are built
// here from in-memory tables over pattern sources (and over a real ffmpeg
// file), read back whole and checked by parsing the result independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ap4/Ap4.h"
#include "merge/FileObjectByteStream.h"
#include "support/RefPtr.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"

namespace {

using Bytes = std::vector<AP4_UI08>;
using StreamRef = sutura::CAP4Ptr<AP4_ByteStream>;

// A byte that depends on the source and on the offset, so that a byte
// served from the wrong place shows.
AP4_UI08 PatternByte(AP4_UI32 seed, AP4_UI64 offset)
{
    // All arithmetic is unsigned 64-bit and wraps. The shift folds the high bits into the low ones
    // and the second multiplication spreads them again; the top byte is returned because it
    // depends on all the bits below it. Neighbouring offsets and different seeds thus give
    // unrelated bytes.
    AP4_UI64 x = (offset + 1) * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    return static_cast<AP4_UI08>(x >> 56);
}

// A read-only source of any size that computes its bytes instead of
// storing them; counts its own destruction.
class PatternSource : public AP4_ByteStream {
public:
    // Each read delivers at most max_read bytes (0: no limit).
    PatternSource(AP4_UI32 seed, AP4_UI64 size, bool* destroyed = nullptr, AP4_Size max_read = 0)
        : m_seed(seed), m_size(size), m_destroyed(destroyed), m_max_read(max_read)
    {
    }
    void AddReference() override { ++m_refs; }
    // The count starts at 1 for the creator, so the matching last Release deletes the object.
    void Release() override
    {
        if (--m_refs == 0) delete this;
    }
    // Gives the smallest of what was asked for, what is left and m_max_read, and moves the
    // position by that much. With a limit of 7, a request for 968 bytes gets 7, so the caller has
    // to ask again.
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override
    {
        bytes_read = 0;
        // At the end a request for bytes reports the end of the stream, while a request for none
        // succeeds.
        if (m_position >= m_size) return bytes_to_read ? AP4_ERROR_EOS : AP4_SUCCESS;
        const AP4_UI64 left = m_size - m_position;
        // Narrowed only when what is left is smaller than the 32-bit request, so a source beyond 4
        // GiB loses nothing.
        bytes_read = left < bytes_to_read ? static_cast<AP4_Size>(left) : bytes_to_read;
        if (m_max_read != 0 && bytes_read > m_max_read) bytes_read = m_max_read;
        auto* out = static_cast<AP4_UI08*>(buffer);
        for (AP4_Size i = 0; i < bytes_read; ++i) out[i] = PatternByte(m_seed, m_position + i);
        m_position += bytes_read;
        return AP4_SUCCESS;
    }
    AP4_Result WritePartial(const void*, AP4_Size, AP4_Size& bytes_written) override
    {
        bytes_written = 0;
        return AP4_ERROR_NOT_SUPPORTED;
    }
    AP4_Result Seek(AP4_Position position) override
    {
        // Seeking to exactly the size is allowed; a read from there reports the end.
        if (position > m_size) return AP4_ERROR_OUT_OF_RANGE;
        m_position = position;
        return AP4_SUCCESS;
    }
    AP4_Result Tell(AP4_Position& position) override
    {
        position = m_position;
        return AP4_SUCCESS;
    }
    AP4_Result GetSize(AP4_LargeSize& size) override
    {
        size = m_size;
        return AP4_SUCCESS;
    }

private:
    // Private, so the source can be neither a local variable nor deleted directly, and ends only
    // through Release.
    ~PatternSource() override
    {
        if (m_destroyed) *m_destroyed = true;
    }
    AP4_UI32 m_seed;
    AP4_UI64 m_size;
    AP4_UI64 m_position = 0;
    // Not owned and may be null; the flag has to outlive the source, as the destructor writes to
    // it.
    bool* m_destroyed;
    AP4_Size m_max_read;
    AP4_UI32 m_refs = 1;
};

// What a PatternSource of the same seed delivers from that offset, computed without any stream.
// The expected bytes therefore do not depend on the reading code under test.
Bytes PatternBytes(AP4_UI32 seed, AP4_UI64 offset, AP4_Size size)
{
    Bytes bytes(size);
    for (AP4_Size i = 0; i < size; ++i) bytes[i] = PatternByte(seed, offset + i);
    return bytes;
}

// A memory source holding the pattern of `seed`.
StreamRef MemorySource(AP4_UI32 seed, AP4_Size size)
{
    // The local vector ends with this function; the memory stream keeps a copy of its bytes.
    const Bytes bytes = PatternBytes(seed, 0, size);
    return StreamRef::Adopt(new AP4_MemoryByteStream(bytes.data(), size));
}

// Lets a unique_ptr hold one reference. It releases instead of deleting, as the stream counts its
// references and may have other holders.
struct StreamDeleter {
    void operator()(AP4_FileObjectByteStream* stream) const
    {
        if (stream) stream->Release();
    }
};
using MergedStream = std::unique_ptr<AP4_FileObjectByteStream, StreamDeleter>;

// ---------------------------------------------------------------- building merged files

// One sample of a planned track: where its bytes lie.
struct Placement {
    // An index into the list of sources. The pattern seed of a source is this index plus 1, and
    // SampleBytes relies on that.
    size_t source;
    AP4_UI64 offset;
    AP4_Size size;
};

// A track as the tests plan it. The samples are in the order the track plays them, which need not
// be their order in the source.
struct TrackPlan {
    AP4_Track::Type type;
    AP4_Cardinal chunk_size;  // samples per chunk, as the in-memory table groups them
    std::vector<Placement> samples;
};

// A file of new tracks over in-memory tables whose samples point into the
// sources, with a file type box.
std::unique_ptr<AP4_File> BuildFile(const std::vector<AP4_ByteStream*>& sources, const std::vector<TrackPlan>& plan)
{
    // Builds the input for the stream under test: the sample tables only refer to the sources, so
    // no media is copied here. The sources are given as plain pointers and are indexed by
    // Placement::source.
    auto file = std::make_unique<AP4_File>(new AP4_Movie());
    AP4_Movie* movie = file->GetMovie();
    const AP4_UI32 brands[] = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), AP4_ATOM_TYPE('i', 's', 'o', '2')};
    EXPECT_EQ(file->SetFileType(AP4_ATOM_TYPE('i', 's', 'o', 'm'), 512, brands, 2), AP4_SUCCESS);
    for (const TrackPlan& track_plan : plan) {
        const bool video = track_plan.type == AP4_Track::TYPE_VIDEO;
        auto table = std::make_unique<AP4_SyntheticSampleTable>(track_plan.chunk_size);
        if (video) {
            // Every sample is added below with description index 0, so each table needs this one
            // description.
            table->AddSampleDescription(
                new AP4_GenericVideoSampleDescription(AP4_ATOM_TYPE('v', 'p', '0', '9'), 320, 240, 24, "vp9"));
        } else {
            table->AddSampleDescription(
                new AP4_GenericAudioSampleDescription(AP4_ATOM_TYPE('s', 'o', 'w', 't'), 44100, 16, 2));
        }
        AP4_UI64 dts = 0;
        // Each sample lasts 1000 units of the media time scale and starts where the one before
        // ended. All are sync samples.
        for (const Placement& sample : track_plan.samples) {
            EXPECT_EQ(table->AddSample(*sources[sample.source], sample.offset, sample.size, 1000, 0, dts, 0, true),
                      AP4_SUCCESS);
            dts += 1000;
        }
        // The media runs at 10000 units a second and the movie at 1000, hence dts / 10: three
        // samples last 3000 media units, or 300 movie units. The track ID 0 lets the movie assign
        // one. Width and height are 16.16 fixed point, so 320 is shifted left by 16.
        auto track = std::make_unique<AP4_Track>(track_plan.type, table.release(), 0, 1000, dts / 10, 10000, dts, "und",
                                                 video ? 320u << 16 : 0, video ? 240u << 16 : 0);
        EXPECT_EQ(movie->AddTrack(track.get()), AP4_SUCCESS);
        // The movie owns an added track, so the unique_ptr has to let go of it.
        track.release();
    }
    return file;
}

std::vector<std::vector<AP4_UI64>> ChunkOffsetsOf(AP4_File& file)
{
    // One list per track, copied out of the file so that a later change to its tables cannot alter
    // the list. The offsets are 64-bit whichever kind of chunk table the track has, which lets the
    // lists be compared after a table was widened.
    std::vector<std::vector<AP4_UI64>> all;
    for (auto* item = file.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext()) {
        AP4_Array<AP4_UI64> offsets;
        EXPECT_EQ(item->GetData()->GetTrakAtom()->GetChunkOffsets(offsets), AP4_SUCCESS);
        std::vector<AP4_UI64> copy;
        for (AP4_Ordinal i = 0; i < offsets.ItemCount(); ++i) copy.push_back(offsets[i]);
        all.push_back(copy);
    }
    return all;
}

MergedStream CreateStream(AP4_File* file, const sutura::CLoggerRef& logger)
{
    // The file is not handed over: the caller keeps it, and the returned object holds the single
    // reference that CreateInstance gave.
    MergedStream stream(AP4_FileObjectByteStream::CreateInstance(file, logger));
    EXPECT_NE(stream, nullptr);
    return stream;
}

// Reads `size` bytes from the current position in requests of `step`.
Bytes ReadBytes(AP4_ByteStream& stream, AP4_UI64 size, AP4_Size step = 65536)
{
    // Asks for at most `step` bytes at a time and expects every request to be filled completely,
    // even one that crosses from one range into the next. A smaller last request keeps it from
    // running past the requested size.
    Bytes bytes;
    Bytes buffer(step);
    while (bytes.size() < size) {
        const AP4_UI64 left = size - bytes.size();
        const AP4_Size wanted = left < step ? static_cast<AP4_Size>(left) : step;
        AP4_Size got = 0;
        const AP4_Result result = stream.ReadPartial(buffer.data(), wanted, got);
        EXPECT_EQ(result, AP4_SUCCESS) << "at " << bytes.size();
        EXPECT_EQ(got, wanted) << "at " << bytes.size();
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
        // Without this a stream that fails or delivers nothing would keep the loop going forever.
        if (result != AP4_SUCCESS || got == 0) break;
    }
    return bytes;
}

Bytes ReadWhole(AP4_FileObjectByteStream& stream, AP4_Size step = 65536)
{
    AP4_LargeSize size = 0;
    EXPECT_EQ(stream.GetSize(size), AP4_SUCCESS);
    EXPECT_EQ(stream.Seek(0), AP4_SUCCESS);
    return ReadBytes(stream, size, step);
}

// The index of the first byte where a and b differ, or -1.
long long FirstDifference(const Bytes& a, const Bytes& b)
{
    // If one is the start of the other, the result is the length of the shorter: 1 2 against 1 2 3
    // gives 2. An index is also far easier to read in a failure than two long byte lists.
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) return static_cast<long long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long long>(common);
}

// ---------------------------------------------------------------- layout cases

const int kGap = -1;
// One stretch of a source: a sample of a track, or bytes no sample uses.
struct Item {
    // Index of the track, 0 for video and 1 for audio, or kGap for bytes that only move the offset
    // on.
    int track;
    AP4_Size size;
};
const AP4_UI64 kSourceStart = 32;  // where the items of a source start

struct LayoutCase {
    const char* name;
    std::vector<std::vector<Item>> sources;  // the items of each source, in source order
    std::vector<AP4_Cardinal> chunk_sizes;   // one per track: video, then audio
    // Per track, the order of its samples as indices into the samples it
    // has in source order (sources one after the other); empty: that order.
    std::vector<std::vector<size_t>> orders;
    // Decides how Plan computes the expected media: source by source in source order, or all of
    // the first track and then all of the second.
    bool ordered;         // the pieces' own order is kept (else the plain track-by-track order)
    // Neighbouring samples that are also back to back in one source share a range, so this counts
    // the breaks in the expected order plus one.
    size_t media_ranges;  // ranges after the header
};

// Test output shows a parameter through this function, so a failure prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

// The first case is used again by the later tests: its pieces hold 1000 and 2000 bytes of media
// without gaps, hence two ranges. In GapsSplitRanges the gaps leave the stretches 100, 50 + 100
// and 50, hence three. In TrackGoesBackInAPiece the track order puts the 110-byte sample before
// the 100-byte one; no two neighbours in the result touch in their source, so the six samples make
// six ranges.
const LayoutCase kLayoutCases[] = {
    {"IncreasingPieces",
     {{{0, 200}, {1, 100}, {0, 200}, {1, 100}, {0, 300}, {1, 100}},
      {{0, 500}, {1, 250}, {0, 500}, {1, 250}, {0, 250}, {1, 250}}},
     {1, 1},
     {},
     true,
     2},
    {"InterleavedChunksOfSeveralSamples",
     {{{0, 100}, {0, 120}, {1, 30}, {1, 31}, {0, 110}, {0, 90}, {1, 32}, {1, 33}, {0, 80}, {0, 81}, {1, 34}, {1, 35}}},
     {2, 2},
     {},
     true,
     1},
    {"GapsSplitRanges", {{{0, 100}, {kGap, 7}, {1, 50}, {0, 100}, {kGap, 9}, {1, 50}}}, {1, 1}, {}, true, 3},
    {"TracksInSeparateSources", {{{0, 300}, {0, 301}}, {{1, 100}, {1, 101}}}, {1, 1}, {}, true, 2},
    // The video track starts with the second piece: that piece's block comes first.
    {"PiecesListedInAnotherOrder", {{{0, 100}, {1, 40}}, {{0, 120}, {1, 50}}}, {1, 1}, {{1, 0}, {1, 0}}, true, 2},
    {"OutOfOrderSamples", {{{0, 100}, {0, 200}, {0, 300}, {1, 50}, {1, 60}}}, {1, 1}, {{2, 0, 1}, {}}, false, 3},
    {"TrackGoesBackInAPiece",
     {{{0, 100}, {1, 40}, {0, 110}, {1, 41}}, {{0, 120}, {1, 50}}},
     {1, 1},
     {{1, 0, 2}, {}},
     false,
     6},
    // Samples of one chunk that are not back to back in their source.
    {"ChunkWithAGap", {{{0, 100}, {kGap, 10}, {0, 100}, {1, 50}}}, {2, 1}, {}, false, 2},
};

// A planned case: the sources, the samples of each track, and the media
// the virtual file must hold.
struct PlannedCase {
    // Owns the sources that the placements and the plain pointers from Sources() refer to, so a
    // planned case has to live as long as a file built from it is read.
    std::vector<StreamRef> sources;
    std::vector<TrackPlan> tracks;
    Bytes expected_media;
    AP4_UI64 media_size = 0;

    std::vector<AP4_ByteStream*> Sources() const
    {
        std::vector<AP4_ByteStream*> raw;
        for (const StreamRef& source : sources) raw.push_back(source.Get());
        return raw;
    }
};

// The seed is the source index plus 1, the same rule Plan uses when it creates the sources.
Bytes SampleBytes(const Placement& sample)
{
    return PatternBytes(static_cast<AP4_UI32>(sample.source + 1), sample.offset, sample.size);
}

// Works in three steps: lay the items out in their sources, reorder the samples of each track
// where the case says so, then derive the media that the stream must serve from the finished
// tracks.
PlannedCase Plan(const LayoutCase& c)
{
    PlannedCase planned;
    const size_t track_count = c.chunk_sizes.size();
    for (size_t t = 0; t < track_count; ++t) {
        planned.tracks.push_back({t == 0 ? AP4_Track::TYPE_VIDEO : AP4_Track::TYPE_AUDIO, c.chunk_sizes[t], {}});
    }
    for (size_t s = 0; s < c.sources.size(); ++s) {
        // The offset starts anew for each source. In GapsSplitRanges the first sample lies at 32,
        // the gap at 132 and the audio sample at 139.
        AP4_UI64 offset = kSourceStart;
        for (const Item& item : c.sources[s]) {
            if (item.track != kGap) planned.tracks[item.track].samples.push_back({s, offset, item.size});
            offset += item.size;
        }
        // Leaves 16 bytes after the last item, so reading past a sample's end would return pattern
        // bytes that do not belong to the media.
        planned.sources.push_back(MemorySource(static_cast<AP4_UI32>(s + 1), static_cast<AP4_Size>(offset + 16)));
    }
    // The list of orders may be shorter than the list of tracks, or empty; those tracks keep their
    // source order.
    for (size_t t = 0; t < track_count && t < c.orders.size(); ++t) {
        if (c.orders[t].empty()) continue;
        std::vector<Placement> reordered;
        // The order {1, 0, 2} puts the track's second sample first, then the first, then the
        // third. An index beyond the track's samples throws instead of reading past the list.
        for (size_t index : c.orders[t]) reordered.push_back(planned.tracks[t].samples.at(index));
        planned.tracks[t].samples = reordered;
    }

    std::vector<Placement> media;
    if (c.ordered) {
        // Each source in order of first appearance, its samples in source order.
        std::vector<size_t> source_order;
        // The video track is gone through first, so its samples decide which source leads. In
        // PiecesListedInAnotherOrder it starts in source 1, which gives the order 1, 0.
        for (const TrackPlan& track : planned.tracks) {
            for (const Placement& sample : track.samples) {
                if (std::find(source_order.begin(), source_order.end(), sample.source) == source_order.end()) {
                    source_order.push_back(sample.source);
                }
            }
        }
        for (size_t source : source_order) {
            std::vector<Placement> in_source;
            for (const TrackPlan& track : planned.tracks) {
                for (const Placement& sample : track.samples) {
                    if (sample.source == source) in_source.push_back(sample);
                }
            }
            // Mixes the tracks back into the order in which they lie in the source, since the
            // samples were collected track by track.
            std::stable_sort(in_source.begin(), in_source.end(),
                             [](const Placement& a, const Placement& b) { return a.offset < b.offset; });
            media.insert(media.end(), in_source.begin(), in_source.end());
        }
    } else {
        // The plain order: every sample of a track in playing order, and only then the next track.
        for (const TrackPlan& track : planned.tracks)
            media.insert(media.end(), track.samples.begin(), track.samples.end());
    }
    for (const Placement& sample : media) {
        const Bytes bytes = SampleBytes(sample);
        planned.expected_media.insert(planned.expected_media.end(), bytes.begin(), bytes.end());
    }
    planned.media_size = planned.expected_media.size();
    return planned;
}

class LayoutCases : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutCases, ServeEverySampleAtItsNewOffset)
{
    const LayoutCase& c = GetParam();
    PlannedCase planned = Plan(c);
    std::unique_ptr<AP4_File> file = BuildFile(planned.Sources(), planned.tracks);
    // Taken before Init, so the check after it can tell whether working out new offsets touched
    // the file's own tables.
    const auto offsets_before = ChunkOffsetsOf(*file);
    const AP4_UI64 ftyp_size = file->GetFileType()->GetSize();
    const AP4_UI64 moov_size = file->GetMovie()->GetMoovAtom()->GetSize();

    testtools::LogCapture log;
    MergedStream stream = CreateStream(file.get(), log.Logger());
    // Stops the test on failure, as everything below needs the header that Init builds.
    ASSERT_EQ(stream->Init(), AP4_SUCCESS);
    EXPECT_EQ(log.Find("-->exit, result=0").size(), 1u);
    EXPECT_EQ(ChunkOffsetsOf(*file), offsets_before) << "the merged file keeps its own offsets";

    // F + M + 8 + D, the header then the media in the expected order.
    AP4_LargeSize size = 0;
    ASSERT_EQ(stream->GetSize(size), AP4_SUCCESS);
    // These sources are small, so the new offsets fit the existing tables, the movie box keeps its
    // size and the media data header is the short form of 8 bytes.
    const AP4_UI64 media_start = ftyp_size + moov_size + 8;
    ASSERT_EQ(size, media_start + planned.media_size);
    const Bytes whole = ReadWhole(*stream);
    ASSERT_EQ(whole.size(), size);
    // The size is big-endian and includes the 8 header bytes. For the first case that is 3008, or
    // 0xBC0, stored as 00 00 0B C0.
    const Bytes mdat_header = {static_cast<AP4_UI08>((8 + planned.media_size) >> 24),
                               static_cast<AP4_UI08>((8 + planned.media_size) >> 16),
                               static_cast<AP4_UI08>((8 + planned.media_size) >> 8),
                               static_cast<AP4_UI08>(8 + planned.media_size),
                               'm',
                               'd',
                               'a',
                               't'};
    EXPECT_EQ(Bytes(whole.begin() + media_start - 8, whole.begin() + media_start), mdat_header);
    const Bytes media(whole.begin() + media_start, whole.end());
    EXPECT_EQ(FirstDifference(media, planned.expected_media), -1) << "first differing media byte";
    // The 1 is for the header, which is a range of its own in front of the media.
    EXPECT_EQ(stream->GetRanges().size(), 1 + c.media_ranges);

    // Parsed independently, every sample's bytes lie where its table says.
    {
        StreamRef out = StreamRef::Adopt(new AP4_MemoryByteStream(whole.data(), static_cast<AP4_Size>(whole.size())));
        AP4_File parsed(*out.Get());
        ASSERT_EQ(parsed.GetParseResult(), AP4_SUCCESS);
        ASSERT_NE(parsed.GetMovie(), nullptr);
        ASSERT_EQ(parsed.GetMovie()->GetTracks().ItemCount(), planned.tracks.size());
        AP4_Ordinal t = 0;
        for (auto* item = parsed.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext(), ++t) {
            AP4_Track& track = *item->GetData();
            // Must hold before the loop, which uses the same index for the planned samples.
            ASSERT_EQ(track.GetSampleCount(), planned.tracks[t].samples.size());
            for (AP4_Ordinal i = 0; i < track.GetSampleCount(); ++i) {
                AP4_Sample sample;
                AP4_DataBuffer data;
                ASSERT_EQ(track.ReadSample(i, sample, data), AP4_SUCCESS);
                EXPECT_EQ(Bytes(data.GetData(), data.GetData() + data.GetDataSize()),
                          SampleBytes(planned.tracks[t].samples[i]))
                    << "track " << t << " sample " << i << " at " << sample.GetOffset();
            }
        }
    }

    // Small reads across every range boundary, and CopyRangesTo, give the
    // same bytes.
    EXPECT_EQ(FirstDifference(ReadWhole(*stream, 7), whole), -1);
    StreamRef copy = StreamRef::Adopt(new AP4_MemoryByteStream());
    ASSERT_EQ(AP4_FileObjectByteStream::CopyRangesTo(stream.get(), *copy.Get()), AP4_SUCCESS);
    // The copy was created as a memory stream just above, so the cast only regains access to its
    // buffer.
    const auto* memory = static_cast<AP4_MemoryByteStream*>(copy.Get());
    EXPECT_EQ(FirstDifference(Bytes(memory->GetData(), memory->GetData() + memory->GetDataSize()), whole), -1);
}

TEST_P(LayoutCases, ReadsEndingAtARangeEndGoOnWithTheNextRange)
{
    PlannedCase planned = Plan(GetParam());
    std::unique_ptr<AP4_File> file = BuildFile(planned.Sources(), planned.tracks);
    testtools::LogCapture log;
    MergedStream stream = CreateStream(file.get(), log.Logger());
    // Init comes first because there are no ranges before it.
    ASSERT_EQ(stream->Init(), AP4_SUCCESS);
    const Bytes whole = ReadWhole(*stream);
    const auto ranges = stream->GetRanges();
    for (size_t r = 0; r < ranges.size(); ++r) {
        ASSERT_EQ(stream->Seek(ranges[r].virtual_offset), AP4_SUCCESS);
        // An offset where one range ends and the next starts must be found in the next one; the
        // range before it has no byte there.
        EXPECT_EQ(stream->_LocateRange(ranges[r].virtual_offset) - stream->GetRanges().begin(), static_cast<long>(r));
        const Bytes first = ReadBytes(*stream, ranges[r].size);
        AP4_Position position = 0;
        ASSERT_EQ(stream->Tell(position), AP4_SUCCESS);
        // After reading a range to its end the position is already the start of the following
        // range, or the size of the stream after the last one.
        EXPECT_EQ(position, ranges[r].virtual_offset + ranges[r].size);
        // After the last range nothing is left, so the minimum is 0 and ReadBytes returns an empty
        // list without making a request.
        const Bytes next = ReadBytes(*stream, std::min<AP4_UI64>(3, whole.size() - position));
        Bytes expected(whole.begin() + ranges[r].virtual_offset, whole.begin() + position + next.size());
        Bytes got = first;
        got.insert(got.end(), next.begin(), next.end());
        EXPECT_EQ(got, expected) << "range " << r;
    }
}

// The case names become part of the test names, so each must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(FileObjectByteStream, LayoutCases, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- one initialised stream

class FileObjectByteStreamBasics : public ::testing::Test {
protected:
    // Leaves the stream uninitialised, so that each test decides when Init runs.
    void SetUp() override
    {
        m_planned = Plan(kLayoutCases[0]);
        m_file = BuildFile(m_planned.Sources(), m_planned.tracks);
        m_stream = CreateStream(m_file.get(), m_log.Logger());
    }

    // The text logged when an operation finds no header. It contains the address of the file, so
    // it has to be put together anew for each test.
    std::string UninitialisedLine() const
    {
        return "-->m_p_file is " + std::to_string(sutura::AddressForLog(m_file.get())) + ", m_p_header is 0";
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // stream goes before its log, its file and the sources.
    PlannedCase m_planned;
    std::unique_ptr<AP4_File> m_file;
    testtools::LogCapture m_log;
    MergedStream m_stream;
};

TEST_F(FileObjectByteStreamBasics, TheEndOfTheStream)
{
    ASSERT_EQ(m_stream->Init(), AP4_SUCCESS);
    AP4_LargeSize size = 0;
    ASSERT_EQ(m_stream->GetSize(size), AP4_SUCCESS);
    AP4_UI08 buffer[16] = {};
    // A value that no read here returns, so the zero below must have been written by the failed
    // call.
    AP4_Size got = 99;

    // The position just after the last byte is valid to seek to; only reading from it fails.
    ASSERT_EQ(m_stream->Seek(size), AP4_SUCCESS);
    EXPECT_EQ(m_stream->ReadPartial(buffer, sizeof(buffer), got), AP4_ERROR_NOT_ENOUGH_DATA);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(m_log.Find("AP4_FileObjectByteStream::ReadPartial: -->not enough data").size(), 1u);

    // A read over the end delivers what there is.
    ASSERT_EQ(m_stream->Seek(size - 5), AP4_SUCCESS);
    // The result is an error although 5 of the 16 bytes arrive, so a caller has to look at the
    // count as well as at the result.
    EXPECT_EQ(m_stream->ReadPartial(buffer, sizeof(buffer), got), AP4_ERROR_NOT_ENOUGH_DATA);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes(m_planned.expected_media.end() - 5, m_planned.expected_media.end()));
    AP4_Position position = 0;
    ASSERT_EQ(m_stream->Tell(position), AP4_SUCCESS);
    EXPECT_EQ(position, size);

    EXPECT_EQ(m_stream->Seek(size + 1), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(m_log
                  .Find("AP4_FileObjectByteStream::Seek: -->new position[" + std::to_string(size + 1) +
                        "] larger than stream size[" + std::to_string(size) + "]")
                  .size(),
              1u);
    // The refused seek left the position at the end, where the short read had put it.
    ASSERT_EQ(m_stream->Tell(position), AP4_SUCCESS);
    EXPECT_EQ(position, size);
    // Asking for nothing succeeds even at the end, unlike asking for bytes.
    EXPECT_EQ(m_stream->ReadPartial(buffer, 0, got), AP4_SUCCESS);
    EXPECT_EQ(got, 0u);
}

TEST_F(FileObjectByteStreamBasics, ASecondInitChangesNothing)
{
    ASSERT_EQ(m_stream->Init(), AP4_SUCCESS);
    const Bytes first = ReadWhole(*m_stream);
    // A position other than 0, so that a second Init which started over would show.
    ASSERT_EQ(m_stream->Seek(100), AP4_SUCCESS);
    const std::vector<AP4_FileObjectByteStream::DataRange> ranges = m_stream->GetRanges();

    EXPECT_EQ(m_stream->Init(), AP4_SUCCESS);
    EXPECT_EQ(m_log.Find("AP4_FileObjectByteStream::Init: -->already been initialized").size(), 1u);
    // Both calls log their start, but only the first one logs an exit: the second returns as soon
    // as it finds the header.
    EXPECT_EQ(m_log.Find("-->enter").size(), 2u);
    EXPECT_EQ(m_log.Find("-->exit").size(), 1u);
    AP4_Position position = 0;
    ASSERT_EQ(m_stream->Tell(position), AP4_SUCCESS);
    EXPECT_EQ(position, 100u);
    ASSERT_EQ(m_stream->GetRanges().size(), ranges.size());
    // The ranges are compared field by field with the copy taken before the second Init, the
    // source pointers included.
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(m_stream->GetRanges()[i].virtual_offset, ranges[i].virtual_offset);
        EXPECT_EQ(m_stream->GetRanges()[i].source_offset, ranges[i].source_offset);
        EXPECT_EQ(m_stream->GetRanges()[i].size, ranges[i].size);
        EXPECT_EQ(m_stream->GetRanges()[i].stream, ranges[i].stream);
    }
    EXPECT_EQ(ReadWhole(*m_stream), first);
}

TEST_F(FileObjectByteStreamBasics, WritesAreRefused)
{
    ASSERT_EQ(m_stream->Init(), AP4_SUCCESS);
    const AP4_UI08 bytes[4] = {1, 2, 3, 4};
    AP4_Size written = 99;
    // The count is set to 0 although nothing is written, so no caller goes on with a leftover
    // value.
    EXPECT_EQ(m_stream->WritePartial(bytes, sizeof(bytes), written), AP4_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(m_stream->Write(bytes, sizeof(bytes)), AP4_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(m_stream->Flush(), AP4_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(m_stream->Seek(0), AP4_SUCCESS);
    const Bytes whole = ReadWhole(*m_stream);
    // The media of the first layout case is 1000 + 2000 bytes, and it still matches after the
    // refused writes.
    EXPECT_EQ(Bytes(whole.end() - 3000, whole.end()), m_planned.expected_media);
}

// Every operation of a stream without a header, before Init and after an
// Init that failed.
void ExpectUninitialised(AP4_FileObjectByteStream& stream, testtools::LogCapture& log, const std::string& line)
{
    // Drops what was logged earlier, for instance by a failed Init, so the counts below cover only
    // the five operations here.
    log.Sink().Clear();
    AP4_UI08 buffer[8];
    AP4_Size got = 99;
    EXPECT_EQ(stream.ReadPartial(buffer, sizeof(buffer), got), AP4_ERROR_INVALID_STATE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream.Seek(0), AP4_ERROR_INVALID_STATE);
    AP4_Position position = 7;
    EXPECT_EQ(stream.Tell(position), AP4_ERROR_INVALID_STATE);
    AP4_LargeSize size = 7;
    // GetSize differs from the others: it returns the general failure code and sets its result to
    // 0.
    EXPECT_EQ(stream.GetSize(size), AP4_FAILURE);
    EXPECT_EQ(size, 0u);
    StreamRef out = StreamRef::Adopt(new AP4_MemoryByteStream());
    EXPECT_EQ(AP4_FileObjectByteStream::CopyRangesTo(&stream, *out.Get()), AP4_ERROR_INVALID_STATE);
    EXPECT_TRUE(stream.GetRanges().empty());
    const auto lines = log.Find(line);
    // Five operations, one line each. The loop below then checks that each line carries the name
    // of its own operation.
    EXPECT_EQ(lines.size(), 5u) << "the line is " << line;
    for (const char* operation : {"::ReadPartial: ", "::Seek: ", "::Tell: ", "::GetSize: ", "::CopyRangesTo: "}) {
        EXPECT_EQ(log.Find(std::string("AP4_FileObjectByteStream") + operation + line).size(), 1u) << operation;
    }
    for (const auto& logged : lines) EXPECT_EQ(logged.level, 1);
}

TEST_F(FileObjectByteStreamBasics, BeforeInitEveryOperationFails)
{
    ExpectUninitialised(*m_stream, m_log, UninitialisedLine());
}

// Init failures: the stream stays uninitialised and the merged file as it was.
TEST(FileObjectByteStreamInit, FailuresLeaveTheStreamUninitialised)
{
    const struct {
        const char* name;
        int expected;
        bool empty_track;        // a track with no samples (and so no chunks)
        bool sample_past_table;  // a sample added to the table after the track was built
    } cases[] = {
        {"track without chunks", AP4_ERROR_INVALID_STATE, true, false},
        {"sample beyond the chunk table", AP4_ERROR_INTERNAL, false, true},
    };
    // Each case starts from the same working layout and changes one thing, so the result can only
    // come from that change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlannedCase planned = Plan(kLayoutCases[0]);
        if (c.empty_track) planned.tracks.push_back({AP4_Track::TYPE_AUDIO, 1, {}});
        std::unique_ptr<AP4_File> file = BuildFile(planned.Sources(), planned.tracks);
        if (c.sample_past_table) {
            // The track built its chunk table from the samples it had when it was created. A
            // sample added now is known to the sample table but has no entry in that chunk table.
            auto* table = dynamic_cast<AP4_SyntheticSampleTable*>(
                file->GetMovie()->GetTracks().FirstItem()->GetData()->GetSampleTable());
            ASSERT_NE(table, nullptr);
            ASSERT_EQ(table->AddSample(*planned.sources[0].Get(), 0, 10, 1000, 0, 0, 0, true), AP4_SUCCESS);
        }
        const auto offsets_before = ChunkOffsetsOf(*file);
        testtools::LogCapture log;
        MergedStream stream = CreateStream(file.get(), log.Logger());
        EXPECT_EQ(stream->Init(), c.expected);
        // The failure is logged with the same number that Init returns.
        EXPECT_EQ(log.Find("AP4_FileObjectByteStream::_Init: -->exit, result=" + std::to_string(c.expected)).size(),
                  1u);
        EXPECT_EQ(ChunkOffsetsOf(*file), offsets_before);
        ExpectUninitialised(
            *stream, log, "-->m_p_file is " + std::to_string(sutura::AddressForLog(file.get())) + ", m_p_header is 0");
    }
}

// The ranges hold their sources: the stream reads on after the merged file
// and every other holder are gone, and its last Release lets them go.
TEST(FileObjectByteStreamLifetime, RangesHoldTheirSources)
{
    // The sources write here when they are destroyed, so the flags are declared before anything
    // that holds a source.
    bool destroyed[2] = {false, false};
    const AP4_Size sizes[2] = {600, 500};
    std::vector<StreamRef> sources;
    for (int s = 0; s < 2; ++s) {
        // The list takes over the reference each source is created with, so clearing it later
        // gives up the test's only hold.
        sources.push_back(StreamRef::Adopt(new PatternSource(static_cast<AP4_UI32>(s + 1), sizes[s], &destroyed[s])));
    }
    // Piece 1: video 0..300, audio 300..600; piece 2: video 0..250, audio 250..500.
    const std::vector<TrackPlan> plan = {
        {AP4_Track::TYPE_VIDEO, 1, {{0, 0, 300}, {1, 0, 250}}},
        {AP4_Track::TYPE_AUDIO, 1, {{0, 300, 300}, {1, 250, 250}}},
    };
    testtools::LogCapture log;
    auto file = BuildFile({sources[0].Get(), sources[1].Get()}, plan);
    // A plain pointer instead of MergedStream, because this test makes every Release call itself
    // and counts on the last one.
    AP4_FileObjectByteStream* stream = AP4_FileObjectByteStream::CreateInstance(file.get(), log.Logger());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Init(), AP4_SUCCESS);
    // The header and one range per piece, since video and audio lie back to back within each
    // piece.
    ASSERT_EQ(stream->GetRanges().size(), 3u);
    file.reset();
    sources.clear();
    // The file and the test's references are gone, so only the references held by the ranges can
    // be keeping the sources.
    EXPECT_FALSE(destroyed[0] || destroyed[1]);

    AP4_LargeSize size = 0;
    ASSERT_EQ(stream->GetSize(size), AP4_SUCCESS);
    // The media is the last 600 + 500 bytes of the stream.
    ASSERT_EQ(stream->Seek(size - 1100), AP4_SUCCESS);
    Bytes expected = PatternBytes(1, 0, 600);
    const Bytes second = PatternBytes(2, 0, 500);
    expected.insert(expected.end(), second.begin(), second.end());
    // Steps of 333 do not divide 600, so one of the requests takes bytes from both sources.
    EXPECT_EQ(ReadBytes(*stream, 1100, 333), expected);

    // The count goes from 1 to 2 and back to 1, which must neither log the end nor destroy the
    // stream; the Release after the check reaches zero.
    stream->AddReference();
    stream->Release();
    EXPECT_TRUE(log.Find("-->reference count is zero").empty());
    stream->Release();
    EXPECT_EQ(log.Find("AP4_FileObjectByteStream::Release: -->reference count is zero").size(), 1u);
    EXPECT_TRUE(destroyed[0] && destroyed[1]);
}

// Sources that deliver in small parts are read on; one that ends before
// its samples do fails the read after what it gave.
TEST(FileObjectByteStreamSources, ShortReadsAreRepeatedAndAShortSourceFails)
{
    // The samples cover the source from 32 to 1000, which is 968 bytes. A source of only 900 bytes
    // can give 900 - 32 = 868 of them.
    const struct {
        const char* name;
        AP4_UI64 source_size;
        AP4_Size max_read;
        AP4_Result expected;
        AP4_Size delivered;
    } cases[] = {
        {"partial reads", 1000, 7, AP4_SUCCESS, 968},
        {"source ends early", 900, 0, AP4_ERROR_INTERNAL, 868},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRef source = StreamRef::Adopt(new PatternSource(1, c.source_size, nullptr, c.max_read));
        const std::vector<TrackPlan> plan = {{AP4_Track::TYPE_VIDEO, 1, {{0, 32, 500}}},
                                             {AP4_Track::TYPE_AUDIO, 1, {{0, 532, 468}}}};
        auto file = BuildFile({source.Get()}, plan);
        testtools::LogCapture log;
        MergedStream stream = CreateStream(file.get(), log.Logger());
        ASSERT_EQ(stream->Init(), AP4_SUCCESS);
        // The header and one media range: the audio starts at 532, exactly where the video ends at
        // 32 + 500. A single request therefore covers all of the media.
        ASSERT_EQ(stream->GetRanges().size(), 2u);
        const AP4_UI64 media_start = stream->GetRanges()[1].virtual_offset;
        ASSERT_EQ(stream->Seek(media_start), AP4_SUCCESS);
        Bytes buffer(968);
        AP4_Size got = 0;
        EXPECT_EQ(stream->ReadPartial(buffer.data(), 968, got), c.expected);
        ASSERT_EQ(got, c.delivered);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), PatternBytes(1, 32, got));
        AP4_Position position = 0;
        ASSERT_EQ(stream->Tell(position), AP4_SUCCESS);
        // The position moves by what was delivered, also when the read failed.
        EXPECT_EQ(position, media_start + got);
        const std::string line = "AP4_FileObjectByteStream::ReadPartial: -->readen bytes[" + std::to_string(got) +
                                 "] differ from request bytes[968]";
        // The difference is logged only when the source runs out; a read put together from parts
        // of 7 bytes is complete and logs nothing.
        EXPECT_EQ(log.Find(line).size(), c.expected == AP4_SUCCESS ? 0u : 1u);
    }
}

// ---------------------------------------------------------------- beyond 4 GiB

TEST(FileObjectByteStreamLarge, PastFourGibibytesTheOffsetsAre64Bit)
{
    // Piece 1 is a source of more than 4 GiB: 1 GiB video samples with small
    // audio samples between them, back to back. Piece 2 is small.
    const AP4_Size kVideo = 0x40000000;
    const AP4_Size kAudio = 1000;
    const AP4_UI64 kStart = 64;
    std::vector<TrackPlan> plan = {{AP4_Track::TYPE_VIDEO, 1, {}}, {AP4_Track::TYPE_AUDIO, 1, {}}};
    std::vector<Placement> source_order;  // every sample of piece 1 in source order, then piece 2's
    AP4_UI64 offset = kStart;
    // Lays out five audio samples with four video samples between them, so the loop stops after
    // the fifth audio sample. The end lies at 64 + 5 * 1000 + 4 GiB.
    for (int i = 0; i < 5; ++i) {
        source_order.push_back({0, offset, kAudio});
        plan[1].samples.push_back(source_order.back());
        offset += kAudio;
        if (i == 4) break;
        source_order.push_back({0, offset, kVideo});
        plan[0].samples.push_back(source_order.back());
        offset += kVideo;
    }
    const AP4_UI64 huge_size = offset + 4096;
    // Guards the purpose of the test: should the sizes above be reduced, it stops here instead of
    // passing without reaching 64-bit offsets.
    ASSERT_GT(huge_size, 0x100000000ull);
    // Video, audio and video back to back from 16 to 1516, so piece 2 also makes a single range.
    const Placement second[] = {{1, 16, 700}, {1, 716, 300}, {1, 1016, 500}};
    source_order.insert(source_order.end(), std::begin(second), std::end(second));
    plan[0].samples.push_back(second[0]);
    plan[1].samples.push_back(second[1]);
    plan[0].samples.push_back(second[2]);
    AP4_UI64 media_size = 0;
    for (const Placement& sample : source_order) media_size += sample.size;

    // A PatternSource computes its bytes when asked, so more than 4 GiB of source takes no memory.
    // Piece 2 is small enough to be held in memory.
    StreamRef huge = StreamRef::Adopt(new PatternSource(1, huge_size));
    StreamRef small = MemorySource(2, 1600);
    auto file = BuildFile({huge.Get(), small.Get()}, plan);
    const auto offsets_before = ChunkOffsetsOf(*file);
    const AP4_UI64 ftyp_size = file->GetFileType()->GetSize();
    const AP4_UI64 moov_size = file->GetMovie()->GetMoovAtom()->GetSize();
    // The video track's own offsets pass 4 GiB already: it has a 'co64'.
    size_t stco_entries = 0;
    for (auto* item = file->GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext()) {
        if (auto* stco =
                dynamic_cast<AP4_StcoAtom*>(item->GetData()->GetTrakAtom()->FindChild("mdia/minf/stbl/stco"))) {
            stco_entries += stco->GetChunkCount();
        }
    }
    // Only the audio track still has 32-bit offsets. With one sample per chunk, its table has 5 +
    // 1 = 6 entries.
    ASSERT_EQ(stco_entries, plan[1].samples.size());

    testtools::LogCapture log;
    MergedStream stream = CreateStream(file.get(), log.Logger());
    ASSERT_EQ(stream->Init(), AP4_SUCCESS);
    ASSERT_EQ(stream->GetRanges().size(), 3u);  // header, piece 1, piece 2

    // The movie box grew by 4 bytes per entry of the 'stco' that became a
    // 'co64'; the media data header is the 16-byte form.
    const AP4_UI64 grown_moov = moov_size + 4 * stco_entries;
    // With the six entries the movie box grows by 24 bytes. The media starts later by that amount,
    // and by 8 more for the longer header, so the offsets have to be worked out with both
    // included.
    const AP4_UI64 media_start = ftyp_size + grown_moov + 16;
    AP4_LargeSize size = 0;
    ASSERT_EQ(stream->GetSize(size), AP4_SUCCESS);
    ASSERT_EQ(size, media_start + media_size);
    // The first range takes in the file type box, the grown movie box and the 16 bytes of the
    // media data header.
    EXPECT_EQ(stream->GetRanges()[0].size, media_start);

    ASSERT_EQ(stream->Seek(0), AP4_SUCCESS);
    const Bytes header = ReadBytes(*stream, media_start);
    ASSERT_EQ(header.size(), media_start);
    // A size field of 1 says that the real size follows the type as a 64-bit number.
    Bytes mdat = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    // Appends the size from the highest byte down. The media is 4 GiB + 6500 bytes; with the 16
    // header bytes the last eight bytes are 00 00 00 01 00 00 19 74.
    for (int shift = 56; shift >= 0; shift -= 8) mdat.push_back(static_cast<AP4_UI08>((16 + media_size) >> shift));
    EXPECT_EQ(Bytes(header.end() - 16, header.end()), mdat);

    StreamRef header_stream =
        StreamRef::Adopt(new AP4_MemoryByteStream(header.data(), static_cast<AP4_Size>(header.size())));
    // The flag makes the parser stop once it has the movie box, as these bytes hold the header
    // without the media it announces.
    AP4_File parsed(*header_stream.Get(), true);
    ASSERT_NE(parsed.GetMovie(), nullptr);
    EXPECT_EQ(parsed.GetMovie()->GetMoovAtom()->GetSize(), grown_moov);

    // Every chunk where the ordered layout puts it, and its bytes there.
    std::vector<AP4_UI64> new_offset(source_order.size());
    // Walks the samples in the expected order and gives each one the offset where the sizes before
    // it add up.
    AP4_UI64 at = media_start;
    for (size_t i = 0; i < source_order.size(); ++i) {
        new_offset[i] = at;
        at += source_order[i].size;
    }
    // Source and offset together identify a sample. The 0 for a sample that is not found can match
    // no chunk, because the media starts after the header.
    auto new_offset_of = [&](const Placement& sample) {
        for (size_t i = 0; i < source_order.size(); ++i) {
            if (source_order[i].source == sample.source && source_order[i].offset == sample.offset)
                return new_offset[i];
        }
        return AP4_UI64(0);
    };
    AP4_Ordinal t = 0;
    for (auto* item = parsed.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext(), ++t) {
        AP4_TrakAtom* trak = item->GetData()->GetTrakAtom();
        // Both tracks must now have the 64-bit table, and the old one must be gone rather than
        // left beside it.
        EXPECT_EQ(trak->FindChild("mdia/minf/stbl/stco"), nullptr);
        auto* co64 = dynamic_cast<AP4_Co64Atom*>(trak->FindChild("mdia/minf/stbl/co64"));
        ASSERT_NE(co64, nullptr);
        // Each chunk holds one sample here, so the same index serves for chunks and samples in the
        // loop below.
        ASSERT_EQ(co64->GetChunkCount(), plan[t].samples.size());
        for (size_t i = 0; i < plan[t].samples.size(); ++i) {
            const Placement& sample = plan[t].samples[i];
            EXPECT_EQ(co64->GetChunkOffsets()[i], new_offset_of(sample)) << "track " << t << " chunk " << i;
            // The first and the last bytes of each sample.
            const AP4_Size probe = std::min<AP4_Size>(sample.size, 64);
            ASSERT_EQ(stream->Seek(co64->GetChunkOffsets()[i]), AP4_SUCCESS);
            EXPECT_EQ(ReadBytes(*stream, probe), SampleBytes({sample.source, sample.offset, probe}));
            // For an audio sample of 1000 bytes this is byte 936, the start of its last 64.
            // Checking only the two ends avoids reading a whole gibibyte for each video sample.
            ASSERT_EQ(stream->Seek(co64->GetChunkOffsets()[i] + sample.size - probe), AP4_SUCCESS);
            EXPECT_EQ(ReadBytes(*stream, probe),
                      SampleBytes({sample.source, sample.offset + sample.size - probe, probe}));
        }
    }

    // The last stretch: the end of piece 1 and all of piece 2.
    const AP4_UI64 tail = 1500 + 2000;
    ASSERT_EQ(stream->Seek(size - tail), AP4_SUCCESS);
    // `offset` still marks the end of the last audio sample, so these 2000 bytes are that sample
    // and the last 1000 bytes of the video before it.
    Bytes expected = PatternBytes(1, offset - 2000, 2000);
    // The three samples of piece 2 add up to 700 + 300 + 500 bytes from offset 16.
    const Bytes piece2 = PatternBytes(2, 16, 1500);
    expected.insert(expected.end(), piece2.begin(), piece2.end());
    EXPECT_EQ(FirstDifference(ReadBytes(*stream, tail, 1024), expected), -1);

    // The merged file keeps its offsets (in the 64-bit tables it now has).
    EXPECT_EQ(ChunkOffsetsOf(*file), offsets_before);
}

// ---------------------------------------------------------------- a real file

// Presents another track's sample table to a new track, which owns this
// adapter but not the table behind it.
class BorrowedSampleTable : public AP4_SampleTable {
public:
    explicit BorrowedSampleTable(AP4_SampleTable& table) : m_table(table) {}
    AP4_Cardinal GetSampleCount() override { return m_table.GetSampleCount(); }
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) override { return m_table.GetSample(index, sample); }
    // The chunk positions are passed on too, so the new track groups its samples into the same
    // chunks as the original track.
    AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                      AP4_Ordinal& position_in_chunk) override
    {
        return m_table.GetSampleChunkPosition(sample_index, chunk_index, position_in_chunk);
    }
    AP4_Cardinal GetSampleDescriptionCount() override { return m_table.GetSampleDescriptionCount(); }
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) override
    {
        return m_table.GetSampleDescription(index);
    }
    AP4_Result GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index) override
    {
        return m_table.GetSampleIndexForTimeStamp(ts, sample_index);
    }
    AP4_Ordinal GetNearestSyncSampleIndex(AP4_Ordinal index, bool before) override
    {
        return m_table.GetNearestSyncSampleIndex(index, before);
    }

private:
    // Only a reference: the parsed file that owns the table has to outlive every track using this
    // adapter.
    AP4_SampleTable& m_table;
};

std::string FrameMd5(const std::filesystem::path& path)
{
    // Hashes each packet as stored, without decoding, so two files give equal text only if
    // packets, order and timing agree. Edit lists are ignored because the rebuilt tracks do not
    // carry over the one from the source. Errors go into the same output and so appear in the
    // failure message.
    const testtools::CommandResult result =
        testtools::RunCommand("ffmpeg -v error -ignore_editlist 1 -i " + testtools::Quote(path.string()) +
                              " -map 0 -c copy -f framemd5 - 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

class FileObjectByteStreamFfmpeg : public ::testing::TestWithParam<bool> {};

// The tracks of an ffmpeg file, over one source or (split) the video from
// one copy of the file and the audio from another: the virtual file plays
// with every packet as in the original.
TEST_P(FileObjectByteStreamFfmpeg, ServesEveryPacketOfTheSource)
{
    const bool split = GetParam();
    std::filesystem::path path;
    SUTURA_REQUIRE_FIXTURE(path, testtools::Fixture::H264Aac);
    const Bytes bytes = testtools::ReadFileBytes(path);
    ASSERT_FALSE(bytes.empty());
    // Equal bytes but two separate streams, so a range from one can never be joined with a range
    // from the other.
    StreamRef copies[2] = {
        StreamRef::Adopt(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size()))),
        StreamRef::Adopt(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())))};
    // Both parsed files are declared before the merged one and so outlive it, which the borrowed
    // sample tables need.
    AP4_File parsed0(*copies[0].Get());
    AP4_File parsed1(*copies[1].Get());
    ASSERT_NE(parsed0.GetMovie(), nullptr);
    ASSERT_NE(parsed1.GetMovie(), nullptr);
    ASSERT_NE(parsed0.GetFileType(), nullptr);

    AP4_File file(new AP4_Movie());
    AP4_Movie* movie = file.GetMovie();
    const AP4_FtypAtom& ftyp = *parsed0.GetFileType();
    // The file type box of the original is rebuilt with the same brands and version.
    std::vector<AP4_UI32> brands;
    for (AP4_Ordinal i = 0; i < ftyp.GetCompatibleBrands().ItemCount(); ++i)
        brands.push_back(ftyp.GetCompatibleBrands()[i]);
    ASSERT_EQ(file.SetFileType(ftyp.GetMajorBrand(), ftyp.GetMinorVersion(), brands.data(),
                               static_cast<AP4_Cardinal>(brands.size())),
              AP4_SUCCESS);
    const AP4_UI32 movie_time_scale = parsed0.GetMovie()->GetTimeScale();
    AP4_Ordinal index = 0;
    for (auto* item = parsed0.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext(), ++index) {
        AP4_Track* from = item->GetData();
        if (split && from->GetType() == AP4_Track::TYPE_AUDIO) {
            // Replaces the pointer with the track at the same index of the second copy, so the
            // table and all the properties read below come from there.
            ASSERT_EQ(parsed1.GetMovie()->GetTracks().Get(index, from), AP4_SUCCESS);
        }
        // The track owns the new adapter, while durations, time scales, language and dimensions
        // are copied from the original. The ID 0 again leaves the choice to the movie.
        auto track = std::make_unique<AP4_Track>(from->GetType(), new BorrowedSampleTable(*from->GetSampleTable()), 0,
                                                 movie_time_scale, from->GetDuration(), from->GetMediaTimeScale(),
                                                 from->GetMediaDuration(), from->GetTrackLanguage().c_str(),
                                                 from->GetWidth(), from->GetHeight());
        ASSERT_EQ(movie->AddTrack(track.get()), AP4_SUCCESS);
        track.release();
    }

    testtools::LogCapture log;
    MergedStream stream = CreateStream(&file, log.Logger());
    ASSERT_EQ(stream->Init(), AP4_SUCCESS);
    // ffmpeg writes the chunks back to back: one range for the whole media.
    if (split) {
        // Each copy now serves only one track, and the chunks of the other track are gaps in it.
        // The media therefore falls into many ranges instead of one.
        EXPECT_GT(stream->GetRanges().size(), 3u);
    } else {
        EXPECT_EQ(stream->GetRanges().size(), 2u);
    }

    testtools::TempDir dir;
    const auto out = dir / "virtual.mp4";
    // Written to disk because the tools read a file; ReadWhole fetches it through the stream under
    // test.
    testtools::WriteFileBytes(out, ReadWhole(*stream));
    const auto probe =
        testtools::RunCommand("ffprobe -v error -show_streams " + testtools::Quote(out.string()) + " 2>&1");
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    const std::string expected = FrameMd5(path);
    // Makes sure there are real packets to compare, as two nearly empty listings would also be
    // equal.
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 100);
    EXPECT_EQ(FrameMd5(out), expected);
}

INSTANTIATE_TEST_SUITE_P(FileObjectByteStream, FileObjectByteStreamFfmpeg, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two runs after what they do instead of by a plain index.
                             return std::string(info.param ? "VideoAndAudioFromTwoSources" : "OneSource");
                         });

}  // namespace
