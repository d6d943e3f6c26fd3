// The merge export through the exporter object: pieces made by ffmpeg
// from one programme are added as file streams, exported, and the output
// is judged by ffprobe and `ffmpeg -f framemd5` (after our decrypting
// processor when a key was set) against the pieces themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4AtomFields.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4Track.h"
#include "exporter/EncyptedVideoExporter.h"
#include "platform/CodePage.h"
#include "platform/FileTesting.h"
#include "support/RefPtr.h"
#include "streams/Win32FileByteStream.h"
#include "sutura/SuturaResults.h"
#include "tests/tools/BoxBytes.h"
#include "tests/tools/DecryptFile.h"
#include "tests/tools/FrameHashes.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/MergeFixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testtools::ExpectSameHashes;
using testtools::MarkedKind;
using testtools::Mismatch;
using testtools::PieceKind;
using testtools::Quote;
using testtools::RunCommand;
using testtools::VideoFrameHashes;

const Bytes kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint32_t kFree = 0x66726565;  // 'free'
const uint32_t kUuid = 0x75756964;  // 'uuid'

typedef sutura::CAP4Ptr<CWin32FileByteStream> PiecePtr;

struct RecordingListener : IExportProgressListener {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    int32_t OnExportProgress(uint64_t done, uint64_t total) override
    {
        calls.emplace_back(done, total);
        return 0;
    }
};

// ---------------------------------------------------------------- oracles

// ffprobe's duration of the whole file, in seconds.
double FormatSeconds(const fs::path& file)
{
    const testtools::CommandResult run =
        RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(file.string()));
    EXPECT_EQ(run.status, 0) << file;
    return std::atof(run.output.c_str());
}

testtools::ProbeResult Probe(const fs::path& file)
{
    testtools::ProbeResult result;
    std::string error;
    EXPECT_TRUE(testtools::ProbeFile(file, result, error)) << error;
    return result;
}

std::vector<std::string> AudioPacketHashes(const testtools::ProbeResult& probe)
{
    std::vector<std::string> hashes;
    const testtools::ProbeStream* audio = probe.Find("audio");
    if (audio != nullptr)
        for (const testtools::ProbePacket& packet : audio->packets) hashes.push_back(packet.md5);
    return hashes;
}

// The id of the merged file's video track.
// The video track of an MP4 file: its id and the types of its sample
// entries (ffprobe names a protected entry by its original format).
struct VideoTrack {
    AP4_UI32 id = 0;
    std::vector<std::string> entry_types;
};

VideoTrack FindVideoTrack(const Bytes& file)
{
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(file.data(), static_cast<AP4_Size>(file.size()));  // count 1
    VideoTrack video;
    {
        AP4_File parsed(*stream, true);
        if (parsed.GetMovie() != nullptr) {
            for (auto* item = parsed.GetMovie()->GetTracks().FirstItem(); item != nullptr; item = item->GetNext()) {
                AP4_Track& track = *item->GetData();
                if (track.GetType() != AP4_Track::TYPE_VIDEO) continue;
                video.id = track.GetId();
                for (AP4_Ordinal i = 0; i < track.GetSampleDescriptionCount(); ++i) {
                    AP4_SampleDescription* description = track.GetSampleDescription(i);
                    video.entry_types.push_back(description ? AP4_FormatFourCC(description->GetFormat()) : "none");
                }
            }
        }
    }
    stream->Release();
    EXPECT_NE(video.id, 0u) << "no video track";
    return video;
}

AP4_UI32 VideoTrackId(const Bytes& file)
{
    return FindVideoTrack(file).id;
}

// Reads an exporter's stream from its start to its end.
Bytes ReadWhole(IWeftByteStream& stream)
{
    Bytes bytes;
    EXPECT_EQ(stream.Seek(0), 0);
    const uint64_t size = stream.GetSize();
    uint8_t buffer[65536];
    while (bytes.size() < size) {
        const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(sizeof(buffer), size - bytes.size()));
        uint32_t read = 0;
        const int32_t result = stream.Read(buffer, wanted, &read, false);
        EXPECT_EQ(result, 0) << "at " << bytes.size();
        if (result != 0 || read == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + read);
    }
    EXPECT_EQ(bytes.size(), size);
    return bytes;
}

// ---------------------------------------------------------------- the fixture

// Points $TMPDIR at a folder of the test's own, so that the temporary files
// of transport-stream pieces can be counted, and captures the log.
class MergeExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) m_oldTmpDir = std::string(old);
        fs::create_directory(m_tmpDir);
        setenv("TMPDIR", m_tmpDir.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_oldTmpDir)
            setenv("TMPDIR", m_oldTmpDir->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    PiecePtr OpenPiece(const fs::path& path)
    {
        PiecePtr piece = PiecePtr::Adopt(CWin32FileByteStream::CreateInstance(
            platform::Utf8ToWide(path.string()).c_str(), GENERIC_READ, nullptr, m_log.Logger()));
        EXPECT_TRUE(piece && piece->GetLastSysError() == 0) << path;
        return piece;
    }
    // Opens and adds every piece; they are read until the export ends, so
    // the caller keeps them beyond the exporter.
    std::vector<PiecePtr> AddPieces(CEncyptedVideoExporter& exporter, const std::vector<fs::path>& paths)
    {
        std::vector<PiecePtr> pieces;
        for (const fs::path& path : paths) {
            pieces.push_back(OpenPiece(path));
            EXPECT_EQ(exporter.AddStream(pieces.back().Get()), 0) << path;
        }
        return pieces;
    }
    size_t TempFileCount() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(m_tmpDir), fs::directory_iterator()));
    }
    // The output folder's names, for checks that nothing else was left.
    std::vector<std::string> OutputNames() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_out.Path()))
            if (entry.path() != m_tmpDir) names.push_back(entry.path().filename().string());
        return names;
    }

    testtools::LogCapture m_log{true};
    testtools::TempDir m_out;
    fs::path m_tmpDir = m_out / "tmpdir";
    std::optional<std::string> m_oldTmpDir;
};

// ---------------------------------------------------------------- one programme from its pieces

struct ProgrammeCase {
    const char* name;
    std::vector<PieceKind> kinds;  // which set each of the three pieces comes from
    bool key;
};

void PrintTo(const ProgrammeCase& c, std::ostream* out)
{
    *out << c.name;
}

class MergeProgramme : public MergeExportTest, public ::testing::WithParamInterface<ProgrammeCase> {};

TEST_P(MergeProgramme, PlaysAsOneProgramme)
{
    const ProgrammeCase& c = GetParam();
    std::map<PieceKind, testtools::PieceSet> sets;
    for (const PieceKind kind : c.kinds) {
        if (sets.count(kind) == 0) SUTURA_REQUIRE_MERGE_PIECES(sets[kind], kind);
    }

    // Each piece's frames, and its audio packets as an MP4 holds them
    // (ffmpeg's own remux of a transport-stream piece).
    std::vector<fs::path> paths;
    std::vector<std::string> expectedFrames;
    std::vector<std::string> expectedAudio;
    double expectedSeconds = 0;
    double tolerance = 0;
    size_t tsPieces = 0;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
        const fs::path piece = sets[c.kinds[i]].pieces[i];
        paths.push_back(piece);
        const std::vector<std::string> frames = VideoFrameHashes(piece);
        ASSERT_FALSE(frames.empty()) << piece;
        expectedFrames.insert(expectedFrames.end(), frames.begin(), frames.end());
        fs::path audioReference = piece;
        if (c.kinds[i] == PieceKind::Ts) {
            ++tsPieces;
            audioReference = m_out / ("reference" + std::to_string(i) + ".mp4");
            const testtools::CommandResult remux = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(piece.string()) +
                                                              " -map 0 -c copy " + Quote(audioReference.string()) + " 2>&1");
            ASSERT_EQ(remux.status, 0) << remux.output;
        }
        const std::vector<std::string> audio = AudioPacketHashes(Probe(audioReference));
        ASSERT_FALSE(audio.empty()) << piece;
        expectedAudio.insert(expectedAudio.end(), audio.begin(), audio.end());
        const testtools::ProbeResult probe = Probe(piece);
        const testtools::ProbeStream* video = probe.Find("video");
        ASSERT_TRUE(video != nullptr && video->has_duration) << piece;
        expectedSeconds += video->duration;
        tolerance += video->LongestPacket();
    }
    // The pieces follow each other as they were cut from the programme.
    const double expectedFileSeconds = FormatSeconds(sets[c.kinds[0]].source);

    const fs::path out = m_out / "out.mp4";
    {
        std::vector<PiecePtr> pieces;
        CEncyptedVideoExporter exporter(nullptr);
        if (c.key) {
            ASSERT_EQ(exporter.SetKey(kKey.data(), 16), 0);
        }
        pieces = AddPieces(exporter, paths);
        EXPECT_EQ(TempFileCount(), tsPieces) << "a temporary file for each transport-stream piece";
        ASSERT_EQ(exporter.Export(platform::Utf8ToWide(out.string()).c_str()), 0);
        EXPECT_EQ(m_log.Find("-->export result 0, last error:0").size(), 1u);
    }
    EXPECT_EQ(TempFileCount(), 0u) << "temporary files left behind";
    EXPECT_EQ(OutputNames().size(), 1u + tsPieces) << "only the output (and the references) in its folder";

    const testtools::ProbeResult probe = Probe(out);
    const testtools::ProbeStream* video = probe.Find("video");
    const testtools::ProbeStream* audio = probe.Find("audio");
    ASSERT_TRUE(video != nullptr && audio != nullptr);
    // One entry: the pieces' descriptions decode alike (a remuxed transport
    // stream's has no compressor name).
    EXPECT_EQ(FindVideoTrack(testtools::ReadFileBytes(out)).entry_types,
              std::vector<std::string>{c.key ? "encv" : "avc1"});
    EXPECT_EQ(audio->codec_tag, "mp4a");
    ASSERT_TRUE(video->has_duration);
    EXPECT_NEAR(video->duration, expectedSeconds, tolerance);
    // The file lasts as long as the programme: no gap between the pieces.
    EXPECT_NEAR(FormatSeconds(out), expectedFileSeconds, tolerance);
    // Audio stays clear, packet for packet.
    ExpectSameHashes(AudioPacketHashes(probe), expectedAudio, "audio packet");

    fs::path clear = out;
    if (c.key) {
        const Bytes file = testtools::ReadFileBytes(out);
        clear = m_out / "clear.mp4";
        testtools::WriteFileBytes(clear, testtools::DecryptFile(file, kKey, VideoTrackId(file),
                                                                testtools::RestoredEntries::FirstOnly));
        const testtools::ProbeResult decrypted = Probe(clear);
        ASSERT_NE(decrypted.Find("video"), nullptr);
        EXPECT_EQ(decrypted.Find("video")->codec_tag, "avc1");
    }
    ExpectSameHashes(VideoFrameHashes(clear), expectedFrames, "video frame");
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, MergeProgramme,
    ::testing::Values(ProgrammeCase{"Mp4", {PieceKind::Mp4, PieceKind::Mp4, PieceKind::Mp4}, false},
                      ProgrammeCase{"Mp4Key", {PieceKind::Mp4, PieceKind::Mp4, PieceKind::Mp4}, true},
                      ProgrammeCase{"Ts", {PieceKind::Ts, PieceKind::Ts, PieceKind::Ts}, false},
                      ProgrammeCase{"TsKey", {PieceKind::Ts, PieceKind::Ts, PieceKind::Ts}, true},
                      ProgrammeCase{"Mix", {PieceKind::Ts, PieceKind::Mp4, PieceKind::Ts}, false},
                      ProgrammeCase{"MixKey", {PieceKind::Ts, PieceKind::Mp4, PieceKind::Ts}, true},
                      ProgrammeCase{"Mp4TsMp4Key", {PieceKind::Mp4, PieceKind::Ts, PieceKind::Mp4}, true},
                      // The transport stream takes the video time scale of
                      // the MP4 pieces around it.
                      ProgrammeCase{"MixOwnScale", {PieceKind::Mp4OwnScale, PieceKind::Ts, PieceKind::Mp4OwnScale},
                                    false}),
    [](const ::testing::TestParamInfo<ProgrammeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- in step at every seam

struct SyncCase {
    const char* name;
    std::vector<MarkedKind> kinds;  // the set each piece comes from, in turn
    bool key;
};

void PrintTo(const SyncCase& c, std::ostream* out)
{
    *out << c.name;
}

class MergeKeepsSync : public MergeExportTest, public ::testing::WithParamInterface<SyncCase> {};

// The marked programme's ten pieces merged: at every flash the audio is as
// far from the picture as in the programme (within 5 ms), and the frames
// are the pieces' frames in order. Keyed output is judged after a decrypter
// that restores only a track's first sample entry.
TEST_P(MergeKeepsSync, AtEveryFlash)
{
    const SyncCase& c = GetParam();
    std::map<MarkedKind, testtools::MarkedSet> sets;
    for (const MarkedKind kind : c.kinds) {
        if (sets.count(kind) == 0) SUTURA_REQUIRE_MARKED_PIECES(sets[kind], kind);
    }
    std::vector<fs::path> paths;
    std::vector<std::string> expectedFrames;
    for (size_t k = 0; k < sets[c.kinds[0]].pieces.size(); ++k) {
        paths.push_back(sets[c.kinds[k % c.kinds.size()]].pieces[k]);
        const std::vector<std::string> frames = VideoFrameHashes(paths.back());
        expectedFrames.insert(expectedFrames.end(), frames.begin(), frames.end());
    }
    std::string error;
    testtools::Marks source;
    ASSERT_TRUE(testtools::MeasureMarks(sets[c.kinds[0]].source, source, error)) << error;
    const std::vector<double> expected = testtools::AudioMinusVideo(source);
    ASSERT_EQ(expected.size(), 10u) << "flashes of the programme";

    const fs::path out = m_out / "out.mp4";
    {
        std::vector<PiecePtr> pieces;
        CEncyptedVideoExporter exporter(nullptr);
        if (c.key) {
            ASSERT_EQ(exporter.SetKey(kKey.data(), 16), 0);
        }
        pieces = AddPieces(exporter, paths);
        ASSERT_EQ(exporter.Export(platform::Utf8ToWide(out.string()).c_str()), 0);
    }
    fs::path clear = out;
    if (c.key) {
        const Bytes file = testtools::ReadFileBytes(out);
        clear = m_out / "clear.mp4";
        testtools::WriteFileBytes(clear, testtools::DecryptFile(file, kKey, VideoTrackId(file),
                                                                testtools::RestoredEntries::FirstOnly));
    }
    testtools::Marks merged;
    ASSERT_TRUE(testtools::MeasureMarks(clear, merged, error)) << error;
    const std::vector<double> offsets = testtools::AudioMinusVideo(merged);
    ASSERT_EQ(offsets.size(), expected.size()) << "flashes of the merged file";
    for (size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_NEAR(offsets[i], expected[i], 0.005) << "audio minus video at flash " << i << " (" << merged.flashes[i]
                                                    << " s)";
    }
    ExpectSameHashes(VideoFrameHashes(clear), expectedFrames, "video frame");
}

INSTANTIATE_TEST_SUITE_P(
    Marked, MergeKeepsSync,
    ::testing::Values(SyncCase{"CutMp4", {MarkedKind::CutMp4}, false}, SyncCase{"CutMp4Key", {MarkedKind::CutMp4}, true},
                      SyncCase{"CutTs", {MarkedKind::CutTs}, false}, SyncCase{"CutTsKey", {MarkedKind::CutTs}, true},
                      // MP4 and transport-stream pieces in turn.
                      SyncCase{"Mix", {MarkedKind::CutMp4, MarkedKind::CutTs}, false},
                      SyncCase{"MixKey", {MarkedKind::CutMp4, MarkedKind::CutTs}, true},
                      SyncCase{"OneByOne", {MarkedKind::OneByOne}, false},
                      SyncCase{"OneByOneKey", {MarkedKind::OneByOne}, true}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- Export against Export2

TEST_F(MergeExportTest, ExportIsTheMergedStreamFollowedByTheBoxes)
{
    testtools::PieceSet mp4;
    SUTURA_REQUIRE_MERGE_PIECES(mp4, PieceKind::Mp4);
    const Bytes uuidPayload = {'s', 'u', 't', 'u', 'r', 'a', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes freePayload = {0xAB, 0xCD};

    Bytes stream;
    {
        std::vector<PiecePtr> pieces;
        CEncyptedVideoExporter exporter(nullptr);
        RecordingListener listener;
        exporter.SetProgressListener(&listener);
        exporter.AddBox(kUuid, uuidPayload.data(), static_cast<uint32_t>(uuidPayload.size()));
        pieces = AddPieces(exporter, mp4.pieces);
        IWeftByteStream* merged = nullptr;
        ASSERT_EQ(exporter.Export2(&merged), 0);
        ASSERT_NE(merged, nullptr);
        stream = ReadWhole(*merged);
        // The boxes are no part of the stream, and the total is its size.
        EXPECT_TRUE(exporter.GetExtraBoxes().empty());
        EXPECT_EQ(exporter.GetExtraBoxBytes(), 0u);
        ASSERT_EQ(listener.calls.size(), 1u);
        EXPECT_EQ(listener.calls.back(), std::make_pair(uint64_t{stream.size()}, uint64_t{stream.size()}));
        EXPECT_EQ(exporter.Export2(&merged), sutura::kErrorAlreadyRunning);
        EXPECT_EQ(exporter.Export(platform::Utf8ToWide((m_out / "late.mp4").string()).c_str()),
                  sutura::kErrorAlreadyRunning);
    }
    ASSERT_GT(stream.size(), 1000u);

    const fs::path out = m_out / "out.mp4";
    {
        std::vector<PiecePtr> pieces;
        CEncyptedVideoExporter exporter(nullptr);
        RecordingListener listener;
        exporter.SetProgressListener(&listener);
        // Added in the other order: written in ascending type order.
        exporter.AddBox(kUuid, uuidPayload.data(), static_cast<uint32_t>(uuidPayload.size()));
        exporter.AddBox(kFree, freePayload.data(), static_cast<uint32_t>(freePayload.size()));
        pieces = AddPieces(exporter, mp4.pieces);
        ASSERT_EQ(exporter.Export(platform::Utf8ToWide(out.string()).c_str()), 0);
        EXPECT_TRUE(exporter.GetExtraBoxes().empty());
        const uint64_t total = stream.size() + freePayload.size() + 8 + uuidPayload.size() + 8;
        // Written bytes against the total, once the total is known (the
        // file's creation is heard before), and the whole at the end.
        ASSERT_FALSE(listener.calls.empty());
        EXPECT_EQ(listener.calls.back(), std::make_pair(total, total));
        uint64_t done = 0;
        for (const auto& call : listener.calls) {
            if (call.second == 0) continue;
            EXPECT_EQ(call.second, total);
            EXPECT_GE(call.first, done);
            done = call.first;
        }
        IWeftByteStream* merged = nullptr;
        EXPECT_EQ(exporter.Export2(&merged), sutura::kErrorAlreadyRunning);
        EXPECT_EQ(exporter.Export(platform::Utf8ToWide(out.string()).c_str()), sutura::kErrorAlreadyRunning);
    }
    Bytes expected = stream;
    for (const Bytes& box : {testtools::box_bytes::Box("free", freePayload), testtools::box_bytes::Box("uuid", uuidPayload)})
        expected.insert(expected.end(), box.begin(), box.end());
    const Bytes written = testtools::ReadFileBytes(out);
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(written[i], expected[i]) << "first difference at " << i;
    EXPECT_FALSE(fs::exists(m_out / "out.mp4.tmp"));
}

// ---------------------------------------------------------------- failures

TEST_F(MergeExportTest, AnUnopenableOutputLeavesTheExporterIdle)
{
    testtools::PieceSet mp4;
    SUTURA_REQUIRE_MERGE_PIECES(mp4, PieceKind::Mp4);
    std::vector<PiecePtr> pieces;
    CEncyptedVideoExporter exporter(nullptr);
    pieces = AddPieces(exporter, mp4.pieces);
    // A missing folder, and an empty name (which must not become ".tmp").
    for (const std::wstring& name :
         {platform::Utf8ToWide((m_out / "missing" / "out.mp4").string()), std::wstring()}) {
        m_log.Sink().Clear();
        EXPECT_LT(exporter.Export(name.c_str()), -20000);
        EXPECT_EQ(m_log.Find("-->create output file failed").size(), 1u);
        EXPECT_FALSE(exporter.IsRunning());
    }
    EXPECT_FALSE(fs::exists(".tmp"));
    const fs::path out = m_out / "out.mp4";
    EXPECT_EQ(exporter.Export(platform::Utf8ToWide(out.string()).c_str()), 0);
    EXPECT_TRUE(fs::is_regular_file(out));
}

TEST_F(MergeExportTest, PiecesThatAreNotMp4OrTsAreRefused)
{
    testtools::PieceSet mp4;
    SUTURA_REQUIRE_MERGE_PIECES(mp4, PieceKind::Mp4);
    const fs::path flv = m_out / "piece.flv";
    const testtools::CommandResult made =
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v flv1 -f flv " +
                   Quote(flv.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;

    std::vector<PiecePtr> pieces;
    CEncyptedVideoExporter exporter(nullptr);
    pieces = AddPieces(exporter, {mp4.pieces[0]});
    pieces.push_back(OpenPiece(flv));
    EXPECT_EQ(exporter.AddStream(pieces.back().Get()), sutura::kPieceNotSupported);
    EXPECT_EQ(m_log.Find("-->it is flv").size(), 1u);
    EXPECT_EQ(m_log.Find("ERROR_NOT_SUPPORTED: o ").size(), 1u);
    // The fresh temporary file of a piece that needed none is gone at once.
    EXPECT_EQ(TempFileCount(), 0u);
    EXPECT_EQ(exporter.AddStream(nullptr), sutura::kErrorInvalidArgument);
    EXPECT_EQ(TempFileCount(), 0u);
}

// Only a transport-stream piece needs its temporary file: without a
// temporary folder it alone is refused.
TEST_F(MergeExportTest, WithoutATemporaryFolderOnlyTransportStreamsFail)
{
    testtools::PieceSet mp4;
    testtools::PieceSet ts;
    SUTURA_REQUIRE_MERGE_PIECES(mp4, PieceKind::Mp4);
    SUTURA_REQUIRE_MERGE_PIECES(ts, PieceKind::Ts);
    setenv("TMPDIR", (m_tmpDir / "missing").c_str(), 1);
    std::vector<PiecePtr> pieces;
    CEncyptedVideoExporter exporter(nullptr);
    pieces = AddPieces(exporter, {mp4.pieces[0]});
    pieces.push_back(OpenPiece(ts.pieces[1]));
    EXPECT_EQ(exporter.AddStream(pieces.back().Get()), sutura::kErrorFailure);
    EXPECT_EQ(m_log.Find("an MPEG-TS piece cannot be remuxed").size(), 2u);
    pieces.push_back(OpenPiece(mp4.pieces[1]));
    EXPECT_EQ(exporter.AddStream(pieces.back().Get()), 0);
    EXPECT_EQ(TempFileCount(), 0u);
}

// Once the host cancels (for good, hence in a child process), a piece being
// added and an export being written stop: they fail with E_ABORT and leave
// no temporary piece, no output and no ".tmp" file.
TEST_F(MergeExportTest, CancelledWorkStopsAndLeavesNothing)
{
    testtools::PieceSet ts;
    SUTURA_REQUIRE_MERGE_PIECES(ts, PieceKind::Ts);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path out = m_out / "out.mp4";
    EXPECT_EXIT(
        {
            std::vector<PiecePtr> pieces;
            bool ok = true;
            {
                CEncyptedVideoExporter exporter(nullptr);
                pieces = AddPieces(exporter, {ts.pieces[0], ts.pieces[1]});
                ok = TempFileCount() == 2 && ZDCommon_CancelAll() == S_OK;
                pieces.push_back(OpenPiece(ts.pieces[2]));
                ok = ok && exporter.AddStream(pieces.back().Get()) == E_ABORT && TempFileCount() == 2;
                ok = ok && exporter.Export(platform::Utf8ToWide(out.string()).c_str()) == E_ABORT;
            }
            ok = ok && TempFileCount() == 0 && OutputNames().empty();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Different encoder settings in the middle piece. Without a key the merged
// track carries both configuration records, an entry for each; with one,
// a single 'avc3' or 'hev1' entry and the parameter sets in the key
// frames, so that a decrypter that restores only a track's first entry
// gives every frame. Either way every frame decodes as in its own piece.
struct OtherSettingsCase {
    const char* name;
    Mismatch middle;
    std::optional<Mismatch> outer;  // none: the Mp4 pieces
    const char* clear_entry;
    const char* keyed_entry;
};

void PrintTo(const OtherSettingsCase& c, std::ostream* out)
{
    *out << c.name;
}

class OtherParameterSets : public MergeExportTest, public ::testing::WithParamInterface<OtherSettingsCase> {};

TEST_P(OtherParameterSets, DecodeAsInTheirPieces)
{
    const OtherSettingsCase& c = GetParam();
    std::vector<fs::path> paths;
    fs::path middle;
    SUTURA_REQUIRE_MISMATCHED_PIECE(middle, c.middle);
    if (c.outer) {
        fs::path outer;
        SUTURA_REQUIRE_MISMATCHED_PIECE(outer, *c.outer);
        paths = {outer, middle, outer};
    } else {
        testtools::PieceSet mp4;
        SUTURA_REQUIRE_MERGE_PIECES(mp4, PieceKind::Mp4);
        paths = {mp4.pieces[0], middle, mp4.pieces[2]};
    }
    std::vector<std::string> expected;
    for (const fs::path& path : paths) {
        const std::vector<std::string> frames = VideoFrameHashes(path);
        expected.insert(expected.end(), frames.begin(), frames.end());
    }
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "with a key" : "without a key");
        const fs::path out = m_out / (keyed ? "keyed.mp4" : "clear.mp4");
        {
            std::vector<PiecePtr> pieces;
            CEncyptedVideoExporter exporter(nullptr);
            if (keyed) exporter.SetKey(kKey.data(), 16);
            pieces = AddPieces(exporter, paths);
            ASSERT_EQ(exporter.Export(platform::Utf8ToWide(out.string()).c_str()), 0);
        }
        const VideoTrack video = FindVideoTrack(testtools::ReadFileBytes(out));
        EXPECT_EQ(video.entry_types, keyed ? std::vector<std::string>{"encv"} : std::vector<std::string>(2, c.clear_entry));
        fs::path clear = out;
        if (keyed) {
            const Bytes file = testtools::ReadFileBytes(out);
            clear = m_out / "decrypted.mp4";
            testtools::WriteFileBytes(clear, testtools::DecryptFile(file, kKey, VideoTrackId(file),
                                                                    testtools::RestoredEntries::FirstOnly));
            EXPECT_EQ(FindVideoTrack(testtools::ReadFileBytes(clear)).entry_types,
                      std::vector<std::string>{c.keyed_entry});
        }
        // The decoder takes each sample entry's parameter sets as the track
        // switches to it; the demuxer's own header parser does not (it
        // warns about the other entry's slices), so it is left out here.
        const testtools::CommandResult decoded = RunCommand("ffmpeg -nostdin -v error -fflags +noparse -i " +
                                                            Quote(clear.string()) + " -f null - 2>&1");
        EXPECT_EQ(decoded.status, 0);
        EXPECT_TRUE(decoded.output.empty()) << decoded.output.substr(0, 600);
        ExpectSameHashes(VideoFrameHashes(clear), expected, "video frame");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, OtherParameterSets,
    ::testing::Values(OtherSettingsCase{"H264", Mismatch::AvccOnly, std::nullopt, "avc1", "avc3"},
                      OtherSettingsCase{"Hevc", Mismatch::HevcOther, Mismatch::Codec, "hev1", "hev1"}),
    [](const ::testing::TestParamInfo<OtherSettingsCase>& info) { return std::string(info.param.name); });

// A write that fails, in the merged movie or in the boxes after it, is
// named in the log and in the result, and leaves neither the output nor
// its ".tmp" file.
TEST_F(MergeExportTest, AFailedWriteSaysWhichAndLeavesNoFile)
{
    testtools::PieceSet mp4;
    SUTURA_REQUIRE_MERGE_PIECES(mp4, PieceKind::Mp4);
    const Bytes payload(100, 0x5A);
    for (const bool keyed : {false, true}) {
        // The size of the movie alone, as this export writes it.
        uint64_t movieSize = 0;
        {
            std::vector<PiecePtr> pieces;
            CEncyptedVideoExporter exporter(nullptr);
            if (keyed) exporter.SetKey(kKey.data(), 16);
            pieces = AddPieces(exporter, mp4.pieces);
            const fs::path reference = m_out / "reference.mp4";
            ASSERT_EQ(exporter.Export(platform::Utf8ToWide(reference.string()).c_str()), 0);
            movieSize = fs::file_size(reference);
            fs::remove(reference);
        }
        // A limit of 0 stands for a disk that takes the bytes but fails to
        // put them on disk once, in the sync made while the movie is
        // written: the final flush succeeds, and the export must still
        // fail, since the system may report a lost write-out only once.
        const struct {
            const char* name;
            uint64_t limit;
            int32_t result;
            const char* line;
        } cases[] = {
            {"in the movie", movieSize / 2, sutura::kErrorWriteMergedStream,
             "-->writing the merged stream failed"},
            {"in the boxes", movieSize + 50, sutura::kErrorWriteExtraBoxes,
             "-->writing the extra boxes failed"},
            {"in its syncs", 0, sutura::kErrorWriteMergedStream, "-->writing the merged stream failed"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (keyed ? ", with a key" : ", without a key"));
            m_log.Sink().Clear();
            const fs::path out = m_out / "out.mp4";
            std::vector<PiecePtr> pieces;
            CEncyptedVideoExporter exporter(nullptr);
            if (keyed) exporter.SetKey(kKey.data(), 16);
            exporter.AddBox(kFree, payload.data(), static_cast<uint32_t>(payload.size()));
            pieces = AddPieces(exporter, mp4.pieces);
            {
                // The disk is full once the output holds `limit` bytes.
                platform::testing::FileHooksGuard hooks;
                if (c.limit != 0) {
                    platform::testing::FailWritesAfter(c.limit, ENOSPC);
                } else {
                    platform::testing::FailNextFlush(EIO);
                }
                EXPECT_EQ(exporter.Export(platform::Utf8ToWide(out.string()).c_str()), c.result);
            }
            EXPECT_EQ(m_log.Find(c.line).size(), 1u);
            if (c.limit == 0) {
                EXPECT_EQ(m_log.Find("-->FlushFileBuffers failed, sys error:5").size(), 1u);
            }
            EXPECT_EQ(m_log.Find("-->export result " + std::to_string(c.result)).size(), 1u);
            EXPECT_TRUE(OutputNames().empty()) << OutputNames().front();
        }
    }
}

}  // namespace
