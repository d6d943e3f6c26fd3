// The HLS export of streams in the forms real servers use, through the
// whole stack: audio renditions of their own (transport stream and packed
// audio), fragmented MP4 segments (muxed, with renditions, behind byte
// ranges with a new initialization section after a discontinuity), a gap,
// AC-3 audio, and a live playlist that grows until it ends. Each is made
// by ffmpeg, served by the loopback server and exported, clear and keyed,
// through the entry points and our engine. The export must hold the
// packets of `ffmpeg -c copy` of the same streams, in order, byte for byte
// (after our decrypter for the keyed one), and keep the source's
// audio-minus-video offset within 1 ms at the start of each section.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/M3U8ByteStream.h"
#include "host/ZDPlayerSettings.h"
#include "sutura/Sutura.h"
#include "sutura/SuturaResults.h"
#include "tests/exporter/ExportChecks.h"
#include "tests/tools/DecryptFile.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/FrameHashes.h"
#include "tests/tools/HlsFormFixtures.h"
#include "tests/tools/HttpTestServer.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace {

namespace fs = std::filesystem;
using testtools::HlsForm;
using testtools::HlsFormSource;
using testtools::ProbePacket;
using testtools::ProbeResult;
using exportchecks::Export;
using exportchecks::Exported;
using exportchecks::FirstShown;
using testtools::ProbeStream;

const std::vector<uint8_t> kVideoKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The pictures of a section's first group looked at for its first one shown.
const size_t kFirstPictures = 8;

std::vector<std::string> Md5s(const ProbeStream& stream)
{
    std::vector<std::string> md5s;
    for (const ProbePacket& packet : stream.packets) md5s.push_back(packet.md5);
    return md5s;
}

// A copy of `file` without the video's parameter-set NAL units, through
// ffmpeg's own bitstream filter: what is left of each packet must be what
// it was.
bool WithoutParameterSets(const fs::path& file, const fs::path& out, bool hevc, std::string& error)
{
    const testtools::CommandResult filtered = testtools::RunCommand(
        "ffmpeg -nostdin -v error -y -i " + testtools::Quote(file.string()) +
        " -map 0 -c copy -bsf:v " + testtools::Quote(std::string("filter_units=remove_types=") + (hevc ? "32|33|34" : "7|8")) + " " +
        testtools::Quote(out.string()) + " 2>&1");
    if (filtered.status != 0) error = "ffmpeg could not filter " + file.string() + ": " + filtered.output;
    return filtered.status == 0;
}

// The packets' md5s of a file's video and audio, in that order; with
// `inBand`, of a copy without the video's parameter sets.
bool PacketMd5s(const fs::path& file, bool inBand, bool hevc, const fs::path& scratch,
                std::vector<std::string> (&md5s)[2], std::string& error)
{
    fs::path probed = file;
    if (inBand) {
        probed = scratch;
        if (!WithoutParameterSets(file, probed, hevc, error)) return false;
    }
    ProbeResult result;
    if (!testtools::ProbeFile(probed, result, error)) return false;
    const ProbeStream* tracks[2] = {result.Find("video"), result.Find("audio")};
    if (tracks[0] == nullptr || tracks[1] == nullptr) {
        error = probed.string() + " lacks a track";
        return false;
    }
    for (int t = 0; t < 2; ++t) md5s[t] = Md5s(*tracks[t]);
    return true;
}

// The export against the sections' references: every packet of both
// tracks in order, each section's offset, and (keyed) the entry our
// decrypter takes back. Encrypted video whose parameter sets change keeps
// one entry of the in-band kind ('avc3', 'hev1'), and the first picture
// of a batch may carry its parameter sets: with `inBand`, the packets are
// compared without them, on both sides.
void ExpectLikeReferences(const fs::path& file, const std::vector<testtools::HlsFormSection>& sections,
                          const char* audioCodec, bool inBand = false)
{
    ProbeResult ours;
    std::string error;
    ASSERT_TRUE(testtools::ProbeFile(file, ours, error)) << error;
    const ProbeStream* video = ours.Find("video");
    const ProbeStream* audio = ours.Find("audio");
    ASSERT_TRUE(video != nullptr && audio != nullptr) << "the export lacks a track";
    if (audioCodec != nullptr) {
        EXPECT_EQ(audio->codec_name, audioCodec);
    }
    inBand = inBand && (video->codec_tag == "avc3" || video->codec_tag == "hev1");
    const bool hevc = video->codec_name == "hevc";
    std::vector<std::string> wanted[2];
    std::vector<size_t> starts[2];
    for (size_t k = 0; k < sections.size(); ++k) {
        std::vector<std::string> md5s[2];
        const fs::path scratch = file.parent_path() / ("filtered-reference" + std::to_string(k) + ".mp4");
        ASSERT_TRUE(PacketMd5s(sections[k].reference, inBand, hevc, scratch, md5s, error)) << error;
        for (int t = 0; t < 2; ++t) {
            starts[t].push_back(wanted[t].size());
            wanted[t].insert(wanted[t].end(), md5s[t].begin(), md5s[t].end());
        }
    }
    std::vector<std::string> got[2];
    ASSERT_TRUE(PacketMd5s(file, inBand, hevc, file.parent_path() / "filtered.mp4", got, error)) << error;
    for (int t = 0; t < 2; ++t) {
        const auto differ = std::mismatch(got[t].begin(), got[t].end(), wanted[t].begin(), wanted[t].end());
        EXPECT_TRUE(differ.first == got[t].end() && differ.second == wanted[t].end())
            << (t == 0 ? "video" : "audio") << " packets differ from ffmpeg's from packet "
            << (differ.first - got[t].begin()) << " of " << got[t].size() << " (ffmpeg's: " << wanted[t].size()
            << ")" << (inBand ? ", parameter sets left out" : "");
    }
    for (size_t k = 0; k < sections.size(); ++k) {
        ASSERT_LT(starts[0][k], video->packets.size());
        ASSERT_LT(starts[1][k], audio->packets.size());
        const double offset = audio->Seconds(audio->packets[starts[1][k]].pts) - FirstShown(*video, starts[0][k], kFirstPictures);
        EXPECT_NEAR(offset, sections[k].offset, 0.001) << "audio minus video at the start of section " << k;
    }
}

class HlsFormsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_EQ(ZDPlayer_SetOption("reset", ""), S_OK);
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override
    {
        CM3U8ByteStream::SetBatchSizeForTesting(0);
        ZDPlayer_SetOption("reset", "");
        if (HasFailure()) {
            for (const auto& line : m_log.Lines())
                if (line.level >= 2) std::cerr << "  log: " << line.text << "\n";
        }
    }
    // The form's folder, served under /f.
    HlsFormSource Serve(HlsForm form)
    {
        HlsFormSource source;
        std::string error;
        EXPECT_TRUE(testtools::GetHlsForm(form, source, error)) << error;
        EXPECT_TRUE(m_server.AddDirectory("/f", source.dir));
        return source;
    }
    // Exports clear and keyed, the keyed one judged after our decrypter;
    // the clear one in batches as large as ever, the keyed one with each
    // segment a batch of its own, so that a batch's audio is the part of
    // the rendition that covers its time.
    template <class Judge>
    void ExportBoth(const std::string& url, const Judge& judge)
    {
        for (const bool keyed : {false, true}) {
            SCOPED_TRACE(keyed ? "keyed, a batch a segment" : "clear");
            CM3U8ByteStream::SetBatchSizeForTesting(keyed ? 1 : 0);
            m_log.Sink().Clear();
            const fs::path out = m_dir / (keyed ? "keyed.mp4" : "clear.mp4");
            const Exported exported = Export(url, out, keyed ? &kVideoKey : nullptr);
            ASSERT_EQ(exported.result, 0);
            fs::path judged = out;
            if (keyed) {
                judged = m_dir / "decrypted.mp4";
                const std::vector<uint8_t> bytes = testtools::ReadFileBytes(out);
                testtools::WriteFileBytes(judged, testtools::DecryptFile(bytes, kVideoKey, 2));
                // A decrypter that restores only a track's first entry
                // gives every picture too.
                const fs::path firstOnly = m_dir / "decrypted-first-entry.mp4";
                testtools::WriteFileBytes(firstOnly, testtools::DecryptFile(bytes, kVideoKey, 2,
                                                                            testtools::RestoredEntries::FirstOnly));
                testtools::ExpectSameHashes(testtools::VideoFrameHashes(firstOnly),
                                            testtools::VideoFrameHashes(judged), "frame (first entry restored)");
            }
            m_keyed = keyed;
            judge(judged, exported.summary);
        }
    }

    bool m_keyed = false;  // whether the file being judged was exported with a key
    testtools::LogCapture m_log{true};  // the exporter and the engine log through the global logger
    testtools::HttpTestServer m_server;
    testtools::TempDir m_dir;
};

// ---------------------------------------------------------------- what each form exports

struct FormCase {
    const char* name;
    HlsForm form;
    // Engine settings, name and value pairs.
    std::vector<std::pair<const char*, const char*>> settings;
    size_t audio;  // which of the source's audios the export holds
    const char* audioCodec;
    bool separate;  // the audio comes from a rendition of its own
    const char* configBox = nullptr;  // the audio entry's box whose bytes must be ffmpeg's
    const char* playlist = nullptr;   // another than the source's own
};

// The payload of the first box of `type` in a file (empty when none).
std::vector<uint8_t> BoxPayload(const fs::path& file, const char* type)
{
    const std::vector<uint8_t> bytes = testtools::ReadFileBytes(file);
    const std::string name(type, 4);
    for (size_t at = 4; at + 4 <= bytes.size(); ++at) {
        if (std::equal(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
            const size_t size = static_cast<size_t>(bytes[at - 4]) << 24 | static_cast<size_t>(bytes[at - 3]) << 16 |
                                static_cast<size_t>(bytes[at - 2]) << 8 | bytes[at - 1];
            if (size < 8 || at - 4 + size > bytes.size()) continue;
            return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(at - 4 + size));
        }
    }
    return {};
}

void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

const FormCase kForms[] = {
    {"RenditionsTsDefault", HlsForm::RenditionsTs, {}, 0, "aac", true},
    {"RenditionsTsByLanguage", HlsForm::RenditionsTs, {{"audio-lang", "FR"}}, 1, "aac", true},
    {"RenditionsPackedDefault", HlsForm::RenditionsPacked, {}, 0, "aac", true},
    {"RenditionsPackedByName", HlsForm::RenditionsPacked, {{"audio", "audio_2"}}, 1, "aac", true},
    {"Fmp4Muxed", HlsForm::Fmp4Muxed, {}, 0, "aac", false},
    {"Fmp4Renditions", HlsForm::Fmp4Renditions, {{"audio-lang", "fr-CA"}}, 1, "aac", true},
    {"Fmp4ByteRangesAndANewMap", HlsForm::Fmp4ByteRanges, {}, 0, "aac", false},
    // A variant whose segments carry audio keeps it, unless a rendition is
    // chosen.
    {"MuxedAudioIsKeptBesideARendition", HlsForm::RenditionsTs, {}, 0, "aac", false, nullptr, "muxed.m3u8"},
    {"AChosenRenditionReplacesMuxedAudio", HlsForm::RenditionsTs, {{"audio-lang", "fr"}}, 1, "aac", true, nullptr,
     "muxed.m3u8"},
    {"Ac3", HlsForm::Ac3, {}, 0, "ac3", false, "dac3"},
    {"Eac3", HlsForm::Eac3, {}, 0, "eac3", false, "dec3"},
    // Frames of two sizes: the data rate is the stream's highest.
    {"Eac3At44100", HlsForm::Eac3At44100, {}, 0, "eac3", false, "dec3"},
};

class HlsFormsExport : public HlsFormsEndToEnd, public ::testing::WithParamInterface<FormCase> {};

TEST_P(HlsFormsExport, HoldsFfmpegsPacketsAndTheSourcesOffset)
{
    const FormCase& c = GetParam();
    const HlsFormSource source = Serve(c.form);
    ASSERT_LT(c.audio, source.sections.size());
    for (const auto& setting : c.settings) ASSERT_EQ(ZDPlayer_SetOption(setting.first, setting.second), S_OK);
    const std::string playlist = c.playlist != nullptr ? c.playlist : source.playlist;
    ExportBoth(m_server.Url("/f/" + playlist), [&](const fs::path& file, const SuturaExportSummary& summary) {
        ExpectLikeReferences(file, source.sections[c.audio], c.audioCodec, m_keyed);
        EXPECT_EQ(summary.sections, source.sections[c.audio].size());
        EXPECT_EQ(summary.separateAudio != 0, c.separate);
        EXPECT_EQ(summary.gapSegments + summary.lostSegments, 0u);
        if (c.configBox != nullptr) {
            const std::vector<uint8_t> ours = BoxPayload(file, c.configBox);
            EXPECT_FALSE(ours.empty()) << "no " << c.configBox;
            EXPECT_TRUE(ours == BoxPayload(source.sections[c.audio][0].reference, c.configBox))
                << "the " << c.configBox << " box differs from ffmpeg's";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Forms, HlsFormsExport, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a gap

// The gap segments are never asked for; the time line keeps the gap (longer
// than a jump that opens a section) where the next segment's time stamps
// put it, and the summary says how long it was.
TEST_F(HlsFormsEndToEnd, AGapIsNotFetchedAndStaysOnTheTimeLine)
{
    const HlsFormSource source = Serve(HlsForm::Gap);
    ASSERT_GT(source.gapMs, 0u);
    ExportBoth(m_server.Url("/f/" + source.playlist), [&](const fs::path& file, const SuturaExportSummary& summary) {
        ExpectLikeReferences(file, source.sections[0], "aac");
        EXPECT_EQ(summary.gapSegments, 6u);
        EXPECT_EQ(summary.gapMs, source.gapMs);
        EXPECT_EQ(summary.sections, 1u);
        // The longest step between pictures shown is the gap.
        ProbeResult ours;
        std::string error;
        ASSERT_TRUE(testtools::ProbeFile(file, ours, error)) << error;
        std::vector<double> shown;
        for (const ProbePacket& packet : ours.Find("video")->packets) shown.push_back(ours.Find("video")->Seconds(packet.pts));
        std::sort(shown.begin(), shown.end());
        double longest = 0;
        for (size_t i = 1; i < shown.size(); ++i) longest = std::max(longest, shown[i] - shown[i - 1]);
        EXPECT_NEAR(longest, static_cast<double>(source.gapMs) / 1000 + 0.04, 0.05);
    });
    EXPECT_EQ(m_server.RequestCount("/f/missing.ts"), 0);
}

// ---------------------------------------------------------------- a live playlist

// The media playlists of a form, served growing: each lists its first
// segments and no EXT-X-ENDLIST until it lists them all.
class GrowingPlaylists {
public:
    // `endless`: playlists that never end.
    GrowingPlaylists(testtools::HttpTestServer& server, const fs::path& dir, const std::vector<std::string>& names,
                     const std::vector<std::string>& endless = {})
        : m_server(server), m_endless(endless)
    {
        for (const std::string& name : names) {
            Playlist playlist{name, "", {}};
            std::ifstream in(dir / name);
            std::string line;
            std::string extinf;
            while (std::getline(in, line)) {
                if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
                    playlist.target = line;
                } else if (line.rfind("#EXTINF:", 0) == 0) {
                    extinf = line;
                } else if (!line.empty() && line[0] != '#') {
                    playlist.segments.push_back(extinf + "\n" + line + "\n");
                }
            }
            m_playlists.push_back(playlist);
        }
    }
    size_t Longest() const
    {
        size_t longest = 0;
        for (const Playlist& playlist : m_playlists) longest = std::max(longest, playlist.segments.size());
        return longest;
    }
    // Each lists its first `count` segments (all of them once `count`
    // reaches the longest), and ends two counts later: the end comes after
    // the last segment (in a reload of its own), as a live playlist's does.
    void Publish(size_t count)
    {
        const bool ended = count > Longest() + 1;
        for (const Playlist& playlist : m_playlists) {
            std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n" + playlist.target + "\n#EXT-X-MEDIA-SEQUENCE:0\n";
            for (size_t i = 0; i < std::min(count, playlist.segments.size()); ++i) text += playlist.segments[i];
            const bool endless = std::find(m_endless.begin(), m_endless.end(), playlist.name) != m_endless.end();
            if (ended && !endless) text += "#EXT-X-ENDLIST\n";
            m_server.AddText("/f/" + playlist.name, text, "application/vnd.apple.mpegurl");
        }
    }
    // One more segment every `period` until all are listed.
    void Grow(size_t from, std::chrono::milliseconds period)
    {
        m_thread = std::thread([this, from, period] {
            for (size_t count = from; count <= Longest() + 2 && !m_stop; ++count) {
                std::this_thread::sleep_for(period);
                Publish(count);
            }
        });
    }
    ~GrowingPlaylists()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    struct Playlist {
        std::string name;
        std::string target;  // its EXT-X-TARGETDURATION line
        std::vector<std::string> segments;
    };
    testtools::HttpTestServer& m_server;
    std::vector<std::string> m_endless;
    std::vector<Playlist> m_playlists;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct LiveCase {
    const char* name;
    HlsForm form;
    std::vector<std::string> playlists;  // the media playlists that grow
    int periodMs;                        // one more segment this often
    std::vector<bool> small;             // exported in batches of a segment, or as large as ever
    std::vector<std::string> endless = {};  // playlists that never end
};

void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.name; }

const LiveCase kLive[] = {
    {"MuxedSegmentsOfOneSecond", HlsForm::ShortSegments, {"l.m3u8"}, 1000, {false}},
    // The video's last segment is decoded before its playlist ends: the
    // rendition's last segments go with no video of their own.
    {"VideoAndAudioRendition", HlsForm::RenditionsTs, {"p0.m3u8", "p1.m3u8", "p2.m3u8"}, 500, {true}},
    // The renditions' playlists never end: they end with the video's.
    {"ARenditionThatNeverEnds", HlsForm::RenditionsTs, {"p0.m3u8", "p1.m3u8", "p2.m3u8"}, 500, {false},
     {"p1.m3u8", "p2.m3u8"}},
};

class HlsFormsLive : public HlsFormsEndToEnd, public ::testing::WithParamInterface<LiveCase> {};

// The playlists list one more segment every second (or, for the
// renditions, twice a second) and then end: the export follows them,
// fetching each segment once, and holds them all.
TEST_P(HlsFormsLive, ALivePlaylistIsRecordedUntilItEnds)
{
    const LiveCase& c = GetParam();
    const HlsFormSource source = Serve(c.form);
    const std::string playlist = c.playlists.size() > 1 ? source.playlist : c.playlists[0];
    for (const bool small : c.small) {
        SCOPED_TRACE(small ? "a batch a segment" : "batches as large as ever");
        CM3U8ByteStream::SetBatchSizeForTesting(small ? 1 : 0);
        m_server.ResetCounters();
        GrowingPlaylists growing(m_server, source.dir, c.playlists, c.endless);
        ASSERT_GE(growing.Longest(), 3u);
        growing.Publish(1);
        growing.Grow(2, std::chrono::milliseconds(c.periodMs));
        const fs::path out = m_dir / "live.mp4";
        const auto start = std::chrono::steady_clock::now();
        const Exported exported = Export(m_server.Url("/f/" + playlist), out, nullptr);
        ASSERT_EQ(exported.result, 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(c.periodMs * static_cast<int>(growing.Longest())));
        ExpectLikeReferences(out, source.sections[0], "aac");
        EXPECT_EQ(exported.summary.live, 1u);
        EXPECT_EQ(exported.summary.lostSegments, 0u);
        for (const auto& entry : fs::directory_iterator(source.dir)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".ts") != std::string::npos && name.rfind("ref", 0) != 0) {
                EXPECT_LE(m_server.RequestCount("/f/" + name), 1) << name << " fetched twice";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Live, HlsFormsLive, ::testing::ValuesIn(kLive),
                         [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

// With a length set, the recording ends once that much media is listed,
// without waiting for the playlist's end.
TEST_F(HlsFormsEndToEnd, ALiveRecordingOfASetLengthEndsThere)
{
    const HlsFormSource source = Serve(HlsForm::ShortSegments);
    GrowingPlaylists growing(m_server, source.dir, {"l.m3u8"});
    growing.Publish(2);
    growing.Grow(3, std::chrono::milliseconds(1000));
    ASSERT_EQ(ZDPlayer_SetOption("live-duration", "3"), S_OK);
    const fs::path out = m_dir / "three.mp4";
    const Exported exported = Export(m_server.Url("/f/l.m3u8"), out, nullptr);
    ASSERT_EQ(exported.result, 0);
    EXPECT_NEAR(static_cast<double>(exported.summary.exportedMs), 3000, 100);
    EXPECT_EQ(m_server.RequestCount("/f/" + source.uris[3]), 0);
    // Its packets are the first of the whole stream's.
    ProbeResult ours;
    ProbeResult reference;
    std::string error;
    ASSERT_TRUE(testtools::ProbeFile(out, ours, error)) << error;
    ASSERT_TRUE(testtools::ProbeFile(source.sections[0][0].reference, reference, error)) << error;
    for (const char* type : {"video", "audio"}) {
        const std::vector<std::string> got = Md5s(*ours.Find(type));
        const std::vector<std::string> all = Md5s(*reference.Find(type));
        ASSERT_LE(got.size(), all.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << type << " packets are not the stream's first";
    }
}

}  // namespace
