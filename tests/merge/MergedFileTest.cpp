/*
 * Checks that pieces of one programme can be joined into a single MP4 whose tracks, edit lists and
 * sample tables read as if the pieces were one file, and that unsuitable pieces are refused. Host
 * streams opened on the fixture files go into a merged file, and Merge then builds the joined
 * movie. The expected values come from the same pieces parsed separately, so they don't depend on
 * the code under test. Refusals are judged by result code, piece count and captured log lines. The
 * last test feeds a buffered reader from a source that returns short reads.
 */
#include "merge/MergedFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ap4/Ap4.h"
#include "merge/InterTrackSampleTable.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/MergeFixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TrackSamples.h"

namespace {

namespace fs = std::filesystem;
using sutura::CAP4Ptr;

// Host streams over files. The merged file reads them until it is gone, so
// declare this before the AP4_MergedFile.
class HostFiles {
public:
    // Returns a borrowed pointer, as the reference stays in m_streams. A failed open is recorded
    // as a test failure but still returns null, which AddAP4File is expected to answer with -3.
    IWeftByteStream* Open(const fs::path& path)
    {
        CWin32FileByteStream* stream =
            CWin32FileByteStream::CreateInstance(path.wstring().c_str(), GENERIC_READ, nullptr, sutura::CLoggerRef());
        EXPECT_NE(stream, nullptr) << path;
        m_streams.push_back(CAP4Ptr<CWin32FileByteStream>::Adopt(stream));
        return stream;
    }

private:
    // Grows with each Open and is emptied when the HostFiles object goes, so a test may add one
    // path several times and gets a separate stream each time.
    std::vector<CAP4Ptr<CWin32FileByteStream>> m_streams;
};

// A piece parsed on its own, as the reference for what the merged file
// must give.
struct ParsedPiece {
    // Leaves file null when the stream can't be opened. Callers test file before they use it where
    // a missing piece should stop the test.
    explicit ParsedPiece(const fs::path& path)
        : stream(CAP4Ptr<CWin32FileByteStream>::Adopt(CWin32FileByteStream::CreateInstance(
              path.wstring().c_str(), GENERIC_READ, nullptr, sutura::CLoggerRef())))
    {
        if (stream) file = std::make_unique<AP4_File>(*stream.Get());
    }
    // Needs a parsed movie and an index below its track count. Unlike TrackAt, it reports a
    // missing track as a test failure instead of returning null.
    AP4_Track& Track(AP4_Ordinal i)
    {
        AP4_Track* track = nullptr;
        EXPECT_EQ(file->GetMovie()->GetTracks().Get(i, track), AP4_SUCCESS);
        return *track;
    }

    // Members are built in declaration order and destroyed in reverse, so the stream exists before
    // the constructor body parses it and outlasts the file that reads from it.
    CAP4Ptr<CWin32FileByteStream> stream;
    std::unique_ptr<AP4_File> file;  // released before the stream
};

// Gives null both for a file without a movie and for an index past the last track, so callers can
// use it on a file that may not have parsed.
AP4_Track* TrackAt(AP4_File& file, AP4_Ordinal i)
{
    AP4_Track* track = nullptr;
    if (file.GetMovie() == nullptr || AP4_FAILED(file.GetMovie()->GetTracks().Get(i, track))) return nullptr;
    return track;
}

// Reads sample 0 of track 0, whatever that track holds. An empty result stands for no movie, no
// track or a failed read, so a caller that compares two results must first know that one of them
// isn't empty.
std::vector<AP4_UI08> FirstSample(AP4_File& file)
{
    AP4_Track* track = TrackAt(file, 0);
    if (track == nullptr) return {};
    AP4_Sample sample;
    AP4_DataBuffer data;
    if (AP4_FAILED(track->ReadSample(0, sample, data))) return {};
    return std::vector<AP4_UI08>(data.GetData(), data.GetData() + data.GetDataSize());
}

// Looks for the 32-bit chunk offset box. A track without an 'stco', such as one that uses 'co64',
// counts as 0 chunks.
AP4_Cardinal ChunkCount(AP4_Track& track)
{
    auto* stco = dynamic_cast<AP4_StcoAtom*>(track.GetTrakAtom()->FindChild("mdia/minf/stbl/stco"));
    return stco ? stco->GetChunkCount() : 0;
}

// Whether some line ends in "Function: message" (the sink drops the line's
// closing newline), at level 1.
bool HasLine(testtools::LogCapture& log, const std::string& tail)
{
    for (const auto& line : log.Lines()) {
        const std::string& text = line.text;
        // Comparing the end of the text leaves room for whatever the logger puts in front. The
        // size test comes first because text.size() - tail.size() is unsigned and would wrap for a
        // line shorter than the tail.
        if (line.level == 1 && text.size() >= tail.size() &&
            text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// The log and the host streams are members, while the merged files are locals of the test bodies.
// The merged files are therefore destroyed first, as HostFiles requires.
class MergedFileTest : public ::testing::Test {
protected:
    void SetUp() override { SUTURA_REQUIRE_MERGE_PIECES(set, testtools::PieceKind::Mp4); }

    testtools::PieceSet set;
    testtools::LogCapture log;
    HostFiles host;
};

// A piece goes before the piece at its position; at or past the count it
// is appended.
TEST_F(MergedFileTest, PositionRule)
{
    // The position refers to the list as it is at that moment, after the adds before it.
    struct Add {
        int piece;
        AP4_UI32 position;
    };
    struct Case {
        std::vector<Add> adds;
        std::vector<int> order;
    };
    // Third case: 0 gives [0], 1 at position 1 equals the count and is appended to give [0, 1],
    // and 2 at position 1 goes before piece 1 to give [0, 2, 1]. Fourth case: 1 at position 5 of
    // an empty list gives [1], 2 at 2 is past the count of 1 and gives [1, 2], and 0 at 0 goes in
    // front.
    const Case cases[] = {
        {{{0, AP4_MergedFile::kAppend}, {1, AP4_MergedFile::kAppend}, {2, AP4_MergedFile::kAppend}}, {0, 1, 2}},
        {{{2, 0}, {1, 0}, {0, 0}}, {0, 1, 2}},
        {{{0, 0}, {1, 1}, {2, 1}}, {0, 2, 1}},
        {{{1, 5}, {2, 2}, {0, 0}}, {0, 1, 2}},
    };
    // The bytes of a piece's first sample serve as its identity, so the order can be read back
    // from the merged file without asking it for paths.
    std::vector<std::vector<AP4_UI08>> firsts;
    for (const fs::path& path : set.pieces) {
        ParsedPiece piece(path);
        ASSERT_TRUE(piece.file);
        firsts.push_back(FirstSample(*piece.file));
        // FirstSample returns an empty vector on failure, so without this check two failed reads
        // would compare as equal below.
        ASSERT_FALSE(firsts.back().empty());
    }
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        AP4_MergedFile merged(log.Logger());
        for (const Add& add : cases[c].adds) {
            ASSERT_EQ(merged.AddAP4File(host.Open(set.pieces[add.piece]), add.position), 0);
        }
        ASSERT_EQ(merged.GetPieceCount(), cases[c].order.size());
        for (size_t i = 0; i < cases[c].order.size(); ++i) {
            EXPECT_EQ(FirstSample(*merged.GetPiece(i)), firsts[cases[c].order[i]]) << "piece " << i;
        }
    }
}

// A piece that differs from the first is refused with the line naming the
// difference, and the pieces stay as they were; as a first piece it is
// taken without a check.
TEST_F(MergedFileTest, MismatchedPieces)
{
    using testtools::Mismatch;
    // A null line means that the piece is accepted and nothing is logged. A handler of 0 means
    // that the difference concerns the whole movie, so the line carries no track id.
    struct Case {
        Mismatch which;
        int result;
        AP4_UI32 handler;  // the first piece's track the line names (0: none)
        const char* line;
    };
    // The swapped piece holds the same kinds of track, yet it is refused, because tracks are
    // paired by position and not by type. The first pair then already differs in media timescale.
    // A different 'avcC' alone is no mismatch, since the merged track can hold a second sample
    // description.
    const Case cases[] = {
        {Mismatch::ExtraTrack, -3, 0, "-->track count is wrong"},
        {Mismatch::MovieTimescale, -3, 0, "-->timescale is wrong"},
        {Mismatch::AudioRate, -3, AP4_HANDLER_TYPE_SOUN, "media timescale is wrong"},
        {Mismatch::VideoSize, -3, AP4_HANDLER_TYPE_VIDE, "width is wrong"},
        {Mismatch::SwappedTracks, -3, AP4_HANDLER_TYPE_VIDE, "media timescale is wrong"},
        {Mismatch::Codec, -3, AP4_HANDLER_TYPE_VIDE, "codec is wrong"},
        {Mismatch::AvccOnly, 0, 0, nullptr},
    };
    // Parsed separately to look up the track ids that the log lines quote.
    ParsedPiece first(set.pieces[0]);
    ASSERT_TRUE(first.file);
    for (const Case& c : cases) {
        fs::path path;
        SUTURA_REQUIRE_MISMATCHED_PIECE(path, c.which);
        SCOPED_TRACE(path.parent_path().filename().string());
        {
            // Shows that the odd piece parses by itself, so a refusal further down comes from the
            // comparison with the first piece and not from a broken file.
            AP4_MergedFile alone(log.Logger());
            EXPECT_EQ(alone.AddAP4File(host.Open(path), AP4_MergedFile::kAppend), 0);
        }
        AP4_MergedFile merged(log.Logger());
        ASSERT_EQ(merged.AddAP4File(host.Open(set.pieces[0]), AP4_MergedFile::kAppend), 0);
        // Drops what the earlier cases and the adds above logged, so that the line count below
        // covers just the second add.
        log.Sink().Clear();
        EXPECT_EQ(merged.AddAP4File(host.Open(path), AP4_MergedFile::kAppend), c.result);
        EXPECT_EQ(merged.GetPieceCount(), c.result == 0 ? 2u : 1u);
        if (c.line == nullptr) {
            EXPECT_TRUE(log.Lines().empty());
            continue;
        }
        // For a video track with id 1 and a wrong width this builds "AP4_MergedFile::AddFile:
        // -->track 1: width is wrong". Lines about the whole movie bring their own arrow in
        // c.line.
        std::string want = "AP4_MergedFile::AddFile: ";
        if (c.handler != 0) {
            AP4_UI32 id = 0;
            for (AP4_List<AP4_Track>::Item* it = first.file->GetMovie()->GetTracks().FirstItem(); it;
                 it = it->GetNext()) {
                if (it->GetData()->GetHandlerType() == c.handler) id = it->GetData()->GetId();
            }
            want += "-->track " + std::to_string(id) + ": ";
        }
        want += c.line;
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(HasLine(log, want)) << log.Lines()[0].text << "\nwanted: " << want;
    }
}

// A stream without a movie is refused; an FLV file says so.
TEST_F(MergedFileTest, NotAMovie)
{
    testtools::TempDir dir;
    const fs::path flv = dir / "piece.flv";
    const fs::path text = dir / "piece.txt";
    // Copies half a second of the first piece into an FLV container without encoding it again.
    // Standard error is joined to standard output so that ffmpeg's message can show up in the
    // assertion.
    const auto made = testtools::RunCommand("ffmpeg -nostdin -loglevel error -y -i " +
                                            testtools::Quote(set.pieces[0].string()) + " -t 0.5 -c copy -f flv " +
                                            testtools::Quote(flv.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    // Read as a box header, the first four bytes give a size of 0x78787878, far beyond the 200
    // bytes of the file.
    testtools::WriteFileBytes(text, std::vector<uint8_t>(200, 'x'));

    struct Case {
        fs::path path;
        int result;
        std::vector<std::string> lines;
    };
    // FLV has a result code of its own, -18, as well as a second log line, so a caller can tell it
    // from other input that fails to parse with -3.
    const Case cases[] = {
        {flv,
         -18,
         {"AP4_MergedFile::AddAP4File: -->parse new stream failed", "AP4_MergedFile::AddAP4File: -->it is flv"}},
        {text, -3, {"AP4_MergedFile::AddAP4File: -->parse new stream failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        AP4_MergedFile merged(log.Logger());
        log.Sink().Clear();
        EXPECT_EQ(merged.AddAP4File(host.Open(c.path), AP4_MergedFile::kAppend), c.result);
        EXPECT_EQ(merged.GetPieceCount(), 0u);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (const std::string& want : c.lines) EXPECT_TRUE(HasLine(log, want)) << want;
        // With no piece accepted there is nothing to merge, and the answer is null rather than an
        // empty movie.
        EXPECT_EQ(merged.Merge(), nullptr);
    }
    // A null stream and a null file get the same -3 as unreadable input.
    AP4_MergedFile merged(log.Logger());
    EXPECT_EQ(merged.AddAP4File(nullptr, 0), -3);
    EXPECT_EQ(merged.AddFile(nullptr, 0), -3);
}

// The merged tracks chain the pieces: counts and durations are the sums,
// the rest (the edit list too, stretched over the later pieces) is the
// first piece's; over one piece they are that piece's.
TEST_F(MergedFileTest, MergeSumsThePieces)
{
    std::vector<std::unique_ptr<ParsedPiece>> parsed;
    for (const fs::path& path : set.pieces) parsed.push_back(std::make_unique<ParsedPiece>(path));
    // A count of 1 covers the merge without seams, where the media duration must match exactly.
    for (size_t count = 1; count <= 3; ++count) {
        SCOPED_TRACE(std::to_string(count) + " pieces");
        AP4_MergedFile merged(log.Logger());
        for (size_t p = 0; p < count; ++p) {
            ASSERT_EQ(merged.AddAP4File(host.Open(set.pieces[p]), AP4_MergedFile::kAppend), 0);
        }
        // Merging again must start afresh: anything left over from this call would double the sums
        // checked below. The pointer it returns must not be kept past the next call.
        merged.Merge();  // replaced by the next one
        AP4_File* file = merged.Merge();
        ASSERT_NE(file, nullptr);
        AP4_Movie& firstMovie = *parsed[0]->file->GetMovie();
        ASSERT_EQ(file->GetMovie()->GetTracks().ItemCount(), firstMovie.GetTracks().ItemCount());
        EXPECT_EQ(file->GetMovie()->GetTimeScale(), firstMovie.GetTimeScale());
        for (AP4_Ordinal t = 0; t < firstMovie.GetTracks().ItemCount(); ++t) {
            AP4_Track& track = *TrackAt(*file, t);
            AP4_Track& first = parsed[0]->Track(t);
            AP4_Cardinal samples = 0;
            AP4_UI64 mediaDuration = 0;
            AP4_UI64 before = 0;  // how long the earlier pieces last
            for (size_t p = 0; p < count; ++p) {
                samples += parsed[p]->Track(t).GetSampleCount();
                mediaDuration += parsed[p]->Track(t).GetMediaDuration();
                // Adds the duration of the whole movie, not of this track, because the next piece
                // starts for all tracks where the longest part of this one ends. With movies of
                // 2000 units and a last track of 1990, three pieces give 2000 + 2000 + 1990 =
                // 5990.
                if (p + 1 < count) before += parsed[p]->file->GetMovie()->GetDuration();
            }
            // Pieces cut from one programme: each starts where the one
            // before ends, every sample is kept, and each seam changes the
            // media by less than a frame.
            EXPECT_EQ(track.GetSampleCount(), samples);
            EXPECT_EQ(track.GetDuration(), before + parsed[count - 1]->Track(t).GetDuration());
            AP4_Sample sample;
            ASSERT_EQ(first.GetSample(0, sample), AP4_SUCCESS);
            // The tolerance is one frame for each seam, in media timescale units. With a sample
            // duration of 1024, three pieces may differ by 2048 and a single piece by 0.
            EXPECT_NEAR(static_cast<double>(track.GetMediaDuration()), static_cast<double>(mediaDuration),
                        static_cast<double>((count - 1) * sample.GetDuration()));
            EXPECT_EQ(track.GetId(), first.GetId());
            EXPECT_EQ(track.GetHandlerType(), first.GetHandlerType());
            EXPECT_EQ(track.GetMediaTimeScale(), first.GetMediaTimeScale());
            EXPECT_EQ(track.GetWidth(), first.GetWidth());
            EXPECT_EQ(track.GetHeight(), first.GetHeight());
            EXPECT_EQ(track.GetTrackLanguage(), "eng");

            // The first piece's start (its empty edit, the media it skips),
            // then the media up to the track's end.
            auto* firstElst = dynamic_cast<AP4_ElstAtom*>(first.GetTrakAtom()->FindChild("edts/elst"));
            ASSERT_NE(firstElst, nullptr) << "ffmpeg's pieces have edit lists";
            const std::vector<AP4_ElstEntry>& own = firstElst->GetEntries();
            ASSERT_FALSE(own.empty());
            auto* elst = dynamic_cast<AP4_ElstAtom*>(track.GetTrakAtom()->FindChild("edts/elst"));
            ASSERT_NE(elst, nullptr);
            const std::vector<AP4_ElstEntry>& edits = elst->GetEntries();
            ASSERT_EQ(edits.size(), own.size());
            // A media time of -1 marks an empty edit, which delays the track without showing
            // media. Later pieces must not change that delay, so its duration stays the first
            // piece's own.
            if (own.size() == 2) {
                EXPECT_EQ(edits[0].m_MediaTime, -1);
                EXPECT_EQ(edits[0].m_SegmentDuration, own[0].m_SegmentDuration);
            }
            EXPECT_EQ(edits.back().m_MediaTime, own.back().m_MediaTime);
            // The edits together must fill the track. With an empty edit of 40 and a track
            // duration of 6000, the media edit has to be stretched to 5960.
            EXPECT_EQ(edits[0].m_SegmentDuration + (edits.size() == 2 ? edits[1].m_SegmentDuration : 0),
                      track.GetDuration());
        }
        AP4_FtypAtom* ftyp = file->GetFileType();
        AP4_FtypAtom* firstFtyp = parsed[0]->file->GetFileType();
        ASSERT_NE(ftyp, nullptr);
        ASSERT_NE(firstFtyp, nullptr);
        EXPECT_EQ(ftyp->GetMajorBrand(), firstFtyp->GetMajorBrand());
        EXPECT_EQ(ftyp->GetMinorVersion(), firstFtyp->GetMinorVersion());
        ASSERT_EQ(ftyp->GetCompatibleBrands().ItemCount(), firstFtyp->GetCompatibleBrands().ItemCount());
        for (AP4_Ordinal b = 0; b < ftyp->GetCompatibleBrands().ItemCount(); ++b) {
            EXPECT_EQ(ftyp->GetCompatibleBrands()[b], firstFtyp->GetCompatibleBrands()[b]);
        }
    }
}

// Every merged sample reads back as the pieces' samples in order; the
// written movie box numbers chunks on across pieces, and the pieces' video
// shares one description.
TEST_F(MergedFileTest, MergedTablesChainThePieces)
{
    std::vector<std::unique_ptr<ParsedPiece>> parsed;
    AP4_MergedFile merged(log.Logger());
    for (const fs::path& path : set.pieces) {
        parsed.push_back(std::make_unique<ParsedPiece>(path));
        ASSERT_EQ(merged.AddAP4File(host.Open(path), AP4_MergedFile::kAppend), 0);
    }
    AP4_File* file = merged.Merge();
    ASSERT_NE(file, nullptr);

    // The movie box as written, parsed back.
    auto written = CAP4Ptr<AP4_MemoryByteStream>::Adopt(new AP4_MemoryByteStream());
    ASSERT_EQ(file->Write(*written.Get()), AP4_SUCCESS);
    // Writing leaves the position at the end, while the parser reads on from the current position,
    // so the stream has to be rewound first.
    ASSERT_EQ(written->Seek(0), AP4_SUCCESS);
    AP4_File reread(*written.Get());
    ASSERT_NE(reread.GetMovie(), nullptr);

    const AP4_Cardinal trackCount = file->GetMovie()->GetTracks().ItemCount();
    for (AP4_Ordinal t = 0; t < trackCount; ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        AP4_Track& track = *TrackAt(*file, t);
        std::vector<std::vector<AP4_UI08>> want;
        for (auto& piece : parsed) {
            // The expected samples are gathered piece by piece, which makes their order in the
            // list the order required of the merged track.
            auto samples = testtools::ReadTrackSamples(piece->Track(t));
            want.insert(want.end(), samples.begin(), samples.end());
        }
        const auto got = testtools::ReadTrackSamples(track);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;

        AP4_Track* back = TrackAt(reread, t);
        ASSERT_NE(back, nullptr);
        auto* table = dynamic_cast<AP4_AtomSampleTable*>(back->GetSampleTable());
        ASSERT_NE(table, nullptr);
        // Holds the number of chunks in the pieces already passed, while index runs on over the
        // whole merged track and isn't reset between pieces.
        AP4_Cardinal chunks = 0;
        AP4_Ordinal index = 0;
        for (auto& piece : parsed) {
            AP4_SampleTable* own = piece->Track(t).GetSampleTable();
            for (AP4_Ordinal i = 0; i < own->GetSampleCount(); ++i, ++index) {
                AP4_Ordinal ownChunk = 0, ownPosition = 0, chunk = 0, position = 0, description = 0;
                ASSERT_EQ(own->GetSampleChunkPosition(i, ownChunk, ownPosition), AP4_SUCCESS);
                ASSERT_EQ(table->GetChunkForSample(index, chunk, position, description), AP4_SUCCESS);
                // If the first piece has 5 chunks, a sample in chunk 2 of the second piece must be
                // in chunk 5 + 2 = 7. The position inside the chunk stays the same, so chunks are
                // neither joined nor split at a seam.
                ASSERT_EQ(chunk, chunks + ownChunk) << "sample " << index;
                ASSERT_EQ(position, ownPosition) << "sample " << index;
            }
            // Raised after the piece's own samples are checked, since they are offset by the
            // earlier pieces alone.
            chunks += ChunkCount(piece->Track(t));
        }
        EXPECT_EQ(ChunkCount(*back), chunks);
        EXPECT_EQ(track.GetSampleDescriptionCount(), 1u);
    }
}

// A piece whose 'avcC' differs brings its own description, and its samples
// name it.
TEST_F(MergedFileTest, DifferentAvccGetsItsOwnDescription)
{
    fs::path other;
    SUTURA_REQUIRE_MISMATCHED_PIECE(other, testtools::Mismatch::AvccOnly);
    AP4_MergedFile merged(log.Logger());
    ASSERT_EQ(merged.AddAP4File(host.Open(set.pieces[0]), AP4_MergedFile::kAppend), 0);
    ASSERT_EQ(merged.AddAP4File(host.Open(other), AP4_MergedFile::kAppend), 0);
    // A piece with the first piece's 'avcC' follows the odd one, so the samples must go back to
    // the first description instead of staying on the second or adding a third.
    ASSERT_EQ(merged.AddAP4File(host.Open(set.pieces[1]), AP4_MergedFile::kAppend), 0);
    AP4_File* file = merged.Merge();
    ASSERT_NE(file, nullptr);
    AP4_Track* video = file->GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    ASSERT_EQ(video->GetSampleDescriptionCount(), 2u);

    AP4_Cardinal counts[3] = {};
    for (AP4_Ordinal p = 0; p < 3; ++p) {
        counts[p] = merged.GetPiece(p)->GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO)->GetSampleCount();
    }
    auto* stbl = dynamic_cast<AP4_ContainerAtom*>(video->GetTrakAtom()->FindChild("mdia/minf/stbl"));
    ASSERT_NE(stbl, nullptr);
    auto empty = CAP4Ptr<AP4_MemoryByteStream>::Adopt(new AP4_MemoryByteStream());
    // Reads the tables straight from the merged track's atoms. No sample data is fetched through
    // it, so an empty stream is enough for the constructor.
    AP4_AtomSampleTable written(stbl, *empty.Get());
    AP4_Ordinal index = 0;
    for (AP4_Ordinal p = 0; p < 3; ++p) {
        for (AP4_Ordinal i = 0; i < counts[p]; ++i, ++index) {
            // Starts at 9, which is neither of the expected indexes, so a call that leaves the
            // value unset can't pass by chance.
            AP4_Ordinal chunk = 0, position = 0, description = 9;
            ASSERT_EQ(written.GetChunkForSample(index, chunk, position, description), AP4_SUCCESS);
            // Indexes count from 0: the middle piece uses description 1, and the pieces on both
            // sides share description 0.
            ASSERT_EQ(description, p == 1 ? 1u : 0u) << "sample " << index;
        }
    }
}

// Without a file type box in the first piece the merged file gets the
// brands of a plain ISO file with H.264.
TEST_F(MergedFileTest, FirstPieceWithoutFileType)
{
    testtools::TempDir dir;
    std::vector<uint8_t> bytes = testtools::ReadFileBytes(set.pieces[0]);
    // The size and type fields take up the first 8 bytes, which are read and patched below.
    ASSERT_GT(bytes.size(), 8u);
    ASSERT_EQ(std::memcmp(&bytes[4], "ftyp", 4), 0);
    // Box sizes are big-endian, so the bytes 0, 0, 0, 32 give 32. Widening to size_t before the
    // shift keeps a high first byte out of the sign bit of an int.
    const size_t ftypSize = size_t{bytes[0]} << 24 | size_t{bytes[1]} << 16 | size_t{bytes[2]} << 8 | bytes[3];
    ASSERT_LT(ftypSize, bytes.size());
    // A 'free' box of the same size keeps every chunk offset valid.
    std::memcpy(&bytes[4], "free", 4);
    const fs::path bare = dir / "bare.mp4";
    testtools::WriteFileBytes(bare, bytes);

    AP4_MergedFile merged(log.Logger());
    ASSERT_EQ(merged.AddAP4File(host.Open(bare), AP4_MergedFile::kAppend), 0);
    ASSERT_EQ(merged.AddAP4File(host.Open(set.pieces[1]), AP4_MergedFile::kAppend), 0);
    // Confirms that the patched box is no longer seen as a file type, without which the defaults
    // below wouldn't be tested.
    ASSERT_EQ(merged.GetPiece(0)->GetFileType(), nullptr);
    AP4_File* file = merged.Merge();
    ASSERT_NE(file, nullptr);
    AP4_FtypAtom* ftyp = file->GetFileType();
    ASSERT_NE(ftyp, nullptr);
    EXPECT_EQ(ftyp->GetMajorBrand(), AP4_ATOM_TYPE('i', 's', 'o', 'm'));
    EXPECT_EQ(ftyp->GetMinorVersion(), 512u);
    const AP4_UI32 want[] = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), AP4_ATOM_TYPE('i', 's', 'o', '2'),
                             AP4_ATOM_TYPE('a', 'v', 'c', '1'), AP4_ATOM_TYPE('m', 'p', '4', '1')};
    ASSERT_EQ(ftyp->GetCompatibleBrands().ItemCount(), 4u);
    for (AP4_Ordinal b = 0; b < 4; ++b) EXPECT_EQ(ftyp->GetCompatibleBrands()[b], want[b]) << b;
}

// The temporary file of a remuxed piece is recorded and goes with the
// merged file; a path that was not used stays the caller's.
TEST(MergedFile, DeletesItsTemporaryFiles)
{
    testtools::PieceSet ts;
    SUTURA_REQUIRE_MERGE_PIECES(ts, testtools::PieceKind::Ts);
    testtools::PieceSet mp4;
    SUTURA_REQUIRE_MERGE_PIECES(mp4, testtools::PieceKind::Mp4);
    testtools::TempDir dir;
    const std::string remuxed = (dir / "remuxed.mp4").string();
    const std::string unused = (dir / "unused.mp4").string();
    // Both paths exist beforehand as empty files. A size above 0 then proves that the remuxer
    // wrote to the first, and finding the second at the end proves that it wasn't deleted.
    testtools::WriteFileBytes(remuxed, {});
    testtools::WriteFileBytes(unused, {});

    testtools::LogCapture log;
    HostFiles host;
    {
        // The inner scope ends the merged file while the log and the host streams are still alive,
        // so the deletion can be checked afterwards.
        AP4_MergedFile merged(log.Logger());
        ASSERT_EQ(merged.AddStream(host.Open(ts.pieces[0]), remuxed.c_str(), AP4_MergedFile::kAppend), 0);
        // An MP4 piece is taken as it is, so the path offered for a remux isn't used or recorded.
        ASSERT_EQ(merged.AddStream(host.Open(mp4.pieces[1]), unused.c_str(), AP4_MergedFile::kAppend), 0);
        EXPECT_TRUE(merged.HasTemporaryFile(remuxed));
        EXPECT_FALSE(merged.HasTemporaryFile(unused));
        EXPECT_GT(fs::file_size(remuxed), 0u);
        // The remuxed piece has to match the MP4 piece for this to work, and its temporary file
        // must last until the merged file is gone.
        ASSERT_NE(merged.Merge(), nullptr);
    }
    EXPECT_FALSE(fs::exists(remuxed));
    EXPECT_TRUE(fs::exists(unused));
}

// A source that gives at most `step` bytes a read, then ends (0 bytes, as
// the host adapter does) or fails.
class TrickleStream : public AP4_ByteStream {
public:
    // The end value is what a read returns once the data has run out: AP4_SUCCESS with 0 bytes for
    // a quiet end, or an error code for a failing source.
    TrickleStream(AP4_Size size, AP4_Size step, AP4_Result end) : m_size(size), m_step(step), m_end(end) {}
    void AddReference() override { ++m_refs; }
    // The object deletes itself with its last reference. The private destructor keeps it off the
    // stack and makes callers go through here.
    void Release() override
    {
        if (--m_refs == 0) delete this;
    }
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override
    {
        // With 10 bytes and a step of 3, successive large reads give 3, 3, 3, 1 and then 0. The
        // subtraction can't wrap, because neither reading nor seeking moves m_position past
        // m_size.
        bytes_read = std::min({bytes_to_read, m_step, m_size - m_position});
        // Asking for 0 bytes succeeds even at the end, so m_end is returned just when bytes were
        // wanted and none are left.
        if (bytes_read == 0) return bytes_to_read == 0 ? AP4_SUCCESS : m_end;
        // A byte's value is its offset modulo 256, so lost, repeated or misplaced bytes show up in
        // the output.
        for (AP4_Size i = 0; i < bytes_read; ++i) static_cast<AP4_UI08*>(buffer)[i] = AP4_UI08(m_position + i);
        m_position += bytes_read;
        return AP4_SUCCESS;
    }
    AP4_Result WritePartial(const void*, AP4_Size, AP4_Size&) override { return AP4_ERROR_NOT_SUPPORTED; }
    AP4_Result Seek(AP4_Position position) override
    {
        // Seeking to exactly m_size is allowed, and the next read then reports the end. The check
        // also keeps the narrowing cast below from losing bits.
        if (position > m_size) return AP4_FAILURE;
        m_position = static_cast<AP4_Size>(position);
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
    ~TrickleStream() override = default;
    // Starts at 1 for the creator, whose reference is handed to the CAP4Ptr by Adopt.
    AP4_Cardinal m_refs = 1;
    AP4_Size m_size, m_step, m_position = 0;
    AP4_Result m_end;
};

TEST(BufferedInputStreamEx, RepeatsShortReads)
{
    struct Case {
        AP4_Size size, step, request;
        AP4_Result end;
        AP4_Result result;
        AP4_Size read;
    };
    // The requests exceed the 8-byte buffer. At 3 bytes a read, 40 bytes take at least 14 source
    // reads. In the other two cases the 10 available bytes must still be delivered and counted,
    // although the result is an error: a quiet end becomes AP4_ERROR_NOT_ENOUGH_DATA, and the
    // source's own error is passed on unchanged.
    const Case cases[] = {
        {100, 3, 40, AP4_SUCCESS, AP4_SUCCESS, 40},                   // many source reads, many refills
        {10, 3, 16, AP4_SUCCESS, AP4_ERROR_NOT_ENOUGH_DATA, 10},      // the source ends first
        {10, 3, 16, AP4_ERROR_READ_FAILED, AP4_ERROR_READ_FAILED, 10}, // the source fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request) + " of " + std::to_string(c.size));
        // Declared before the buffered stream, so it is released after the stream that reads from
        // it.
        auto source = CAP4Ptr<TrickleStream>::Adopt(new TrickleStream(c.size, c.step, c.end));
        auto buffered = CAP4Ptr<AP4_BufferedInputStreamEx>::Adopt(new AP4_BufferedInputStreamEx(*source.Get(), 8));
        // The filler 0xEE is 238, outside the expected values of 0 to 39, so a byte that was
        // counted but not written fails the comparison.
        std::vector<AP4_UI08> out(c.request, 0xEE);
        AP4_Size read = 0;
        EXPECT_EQ(buffered->ReadPartial(out.data(), c.request, read), c.result);
        EXPECT_EQ(read, c.read);
        for (AP4_Size i = 0; i < read; ++i) ASSERT_EQ(out[i], AP4_UI08(i)) << i;
    }
}

}  // namespace
