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
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/M3U8ByteStream.h"
#include "host/ZDPlayerSettings.h"
#include "sutura/Sutura.h"
#include "sutura/SuturaResults.h"
#include "tests/tools/DecryptFile.h"
#include "tests/tools/Fixtures.h"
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
using testtools::ProbeStream;

const std::vector<uint8_t> kVideoKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The pictures of a section's first group looked at for its first one shown.
const size_t kFirstPictures = 8;

struct Exported {
    int32_t result = -1;
    SuturaExportSummary summary = {};
};

Exported Export(const std::string& url, const fs::path& out, const std::vector<uint8_t>* key)
{
    Exported exported;
    IExportEncryptedVideo* exporter = nullptr;
    EXPECT_EQ(WFT_CreateObject_EncryptedVideo(&exporter, nullptr), 0);
    if (exporter == nullptr) return exported;
    if (key != nullptr) {
        EXPECT_EQ(exporter->SetKey(key->data(), static_cast<uint32_t>(key->size())), 0);
    }
    exported.result = exporter->AddM3U8UrlAndExport(std::wstring(url.begin(), url.end()).c_str(), out.wstring().c_str());
    exported.summary.size = sizeof(exported.summary);
    if (exported.result == 0) {
        EXPECT_EQ(exporter->GetExportSummary(&exported.summary), 0);
    }
    EXPECT_EQ(WFT_DestroyObject_EncryptedVideo(exporter), 0);
    return exported;
}

// A section's first shown picture: the earliest of its first pictures.
double FirstShown(const ProbeStream& video, size_t from)
{
    int64_t earliest = video.packets.at(from).pts;
    for (size_t i = from; i < std::min(from + kFirstPictures, video.packets.size()); ++i)
        earliest = std::min(earliest, video.packets[i].pts);
    return video.Seconds(earliest);
}

std::vector<std::string> Md5s(const ProbeStream& stream)
{
    std::vector<std::string> md5s;
    for (const ProbePacket& packet : stream.packets) md5s.push_back(packet.md5);
    return md5s;
}

// The export against the sections' references: every packet of both
// tracks in order, each section's offset, and (keyed) the entry our
// decrypter takes back.
void ExpectLikeReferences(const fs::path& file, const std::vector<testtools::HlsFormSection>& sections,
                          const char* audioCodec)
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
    std::vector<std::string> wanted[2];
    std::vector<size_t> starts[2];
    for (const testtools::HlsFormSection& section : sections) {
        ProbeResult reference;
        ASSERT_TRUE(testtools::ProbeFile(section.reference, reference, error)) << error;
        const ProbeStream* tracks[2] = {reference.Find("video"), reference.Find("audio")};
        ASSERT_TRUE(tracks[0] != nullptr && tracks[1] != nullptr) << section.reference;
        for (int t = 0; t < 2; ++t) {
            starts[t].push_back(wanted[t].size());
            const std::vector<std::string> md5s = Md5s(*tracks[t]);
            wanted[t].insert(wanted[t].end(), md5s.begin(), md5s.end());
        }
    }
    const ProbeStream* tracks[2] = {video, audio};
    for (int t = 0; t < 2; ++t) {
        const std::vector<std::string> got = Md5s(*tracks[t]);
        const auto differ = std::mismatch(got.begin(), got.end(), wanted[t].begin(), wanted[t].end());
        EXPECT_TRUE(differ.first == got.end() && differ.second == wanted[t].end())
            << (t == 0 ? "video" : "audio") << " packets differ from ffmpeg's from packet "
            << (differ.first - got.begin()) << " of " << got.size() << " (ffmpeg's: " << wanted[t].size() << ")";
    }
    for (size_t k = 0; k < sections.size(); ++k) {
        ASSERT_LT(starts[0][k], video->packets.size());
        ASSERT_LT(starts[1][k], audio->packets.size());
        const double offset = audio->Seconds(audio->packets[starts[1][k]].pts) - FirstShown(*video, starts[0][k]);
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
                testtools::WriteFileBytes(judged, testtools::DecryptFile(testtools::ReadFileBytes(out), kVideoKey, 2));
            }
            judge(judged, exported.summary);
        }
    }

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
};

void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

const FormCase kForms[] = {
    {"RenditionsTsDefault", HlsForm::RenditionsTs, {}, 0, "aac", true},
    {"RenditionsTsByLanguage", HlsForm::RenditionsTs, {{"audio-lang", "FR"}}, 1, "aac", true},
    {"RenditionsPackedDefault", HlsForm::RenditionsPacked, {}, 0, "aac", true},
    {"RenditionsPackedByName", HlsForm::RenditionsPacked, {{"audio", "audio_2"}}, 1, "aac", true},
    {"Fmp4Muxed", HlsForm::Fmp4Muxed, {}, 0, "aac", false},
    {"Fmp4Renditions", HlsForm::Fmp4Renditions, {{"audio-lang", "fr-CA"}}, 1, "aac", true},
    {"Fmp4ByteRangesAndANewMap", HlsForm::Fmp4ByteRanges, {}, 0, "aac", false},
    {"Ac3", HlsForm::Ac3, {}, 0, "ac3", false},
    {"Eac3", HlsForm::Eac3, {}, 0, "eac3", false},
};

class HlsFormsExport : public HlsFormsEndToEnd, public ::testing::WithParamInterface<FormCase> {};

TEST_P(HlsFormsExport, HoldsFfmpegsPacketsAndTheSourcesOffset)
{
    const FormCase& c = GetParam();
    const HlsFormSource source = Serve(c.form);
    ASSERT_LT(c.audio, source.sections.size());
    for (const auto& setting : c.settings) ASSERT_EQ(ZDPlayer_SetOption(setting.first, setting.second), S_OK);
    ExportBoth(m_server.Url("/f/" + source.playlist), [&](const fs::path& file, const SuturaExportSummary& summary) {
        ExpectLikeReferences(file, source.sections[c.audio], c.audioCodec);
        EXPECT_EQ(summary.sections, source.sections[c.audio].size());
        EXPECT_EQ(summary.separateAudio != 0, c.separate);
        EXPECT_EQ(summary.gapSegments + summary.lostSegments, 0u);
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

// The playlist lists one more segment every second and then ends: the
// export follows it, fetching each segment once, and holds them all.
TEST_F(HlsFormsEndToEnd, ALivePlaylistIsRecordedUntilItEnds)
{
    const HlsFormSource source = Serve(HlsForm::ShortSegments);
    ASSERT_GE(source.uris.size(), 4u);
    auto publish = [&](size_t count, bool ended) {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (size_t i = 0; i < count; ++i) text += "#EXTINF:" + source.extinf[i] + ",\n" + source.uris[i] + "\n";
        if (ended) text += "#EXT-X-ENDLIST\n";
        m_server.AddText("/f/live.m3u8", text, "application/vnd.apple.mpegurl");
    };
    publish(2, false);
    std::atomic<bool> stop{false};
    std::thread grower([&] {
        for (size_t count = 3; count <= source.uris.size() && !stop; ++count) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            publish(count, count == source.uris.size());
        }
    });
    const fs::path out = m_dir / "live.mp4";
    const auto start = std::chrono::steady_clock::now();
    const Exported exported = Export(m_server.Url("/f/live.m3u8"), out, nullptr);
    stop = true;
    grower.join();
    ASSERT_EQ(exported.result, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(source.uris.size() - 3));
    ExpectLikeReferences(out, source.sections[0], "aac");
    EXPECT_EQ(exported.summary.live, 1u);
    EXPECT_EQ(exported.summary.lostSegments, 0u);
    for (const std::string& uri : source.uris) EXPECT_EQ(m_server.RequestCount("/f/" + uri), 1) << uri;
    EXPECT_GE(m_server.RequestCount("/f/live.m3u8"), static_cast<int>(source.uris.size() - 1));
}

}  // namespace
