// The export's time line through the whole stack: streams made by ffmpeg
// whose time stamps restart at discontinuity tags, go back without one,
// repeat two pictures or wrap at 33 bits are served by the loopback server
// and exported, clear and keyed, through the entry points and our engine.
// Each export must hold every packet of `ffmpeg -c copy` of the same
// segments in order (but the repeated pictures), with rising decoding
// times, its video as long as the playlist says, and each section with
// the audio-minus-video offset of its first segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "exporter/M3U8ByteStream.h"
#include "host/ZDPlayerSettings.h"
#include "sutura/Sutura.h"
#include "tests/exporter/ExportChecks.h"
#include "tests/tools/DecryptFile.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/HttpTestServer.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TimeLineFixtures.h"
#include "tests/tools/TsFixtures.h"

namespace {

namespace fs = std::filesystem;
using testtools::ProbePacket;
using testtools::ProbeResult;
using exportchecks::Export;
using exportchecks::Exported;
using exportchecks::FirstShown;
using testtools::ProbeStream;
using testtools::TimeLineCase;

const std::vector<uint8_t> kVideoKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The pictures of a section's first group looked at for its first one shown.
const size_t kFirstPictures = 8;

// Where each section starts in the packets of each track, and the
// audio-minus-video offset its first segment has.
struct Section {
    size_t video = 0;
    size_t audio = 0;
    double offset = 0;
};

// The sections of the source, from its segments' own packets (those up to
// the last section's first); and the shortest packet of each track in the
// first segment (video, audio).
bool Sections(const testtools::TimeLineSource& source, std::vector<Section>& sections, int64_t shortest[2],
              std::string& error)
{
    size_t video = 0;
    size_t audio = 0;
    for (size_t s = 0; s <= source.sections.back(); ++s) {
        ProbeResult probe;
        if (!testtools::ProbeFile(source.segments[s], probe, error)) return false;
        const ProbeStream* v = probe.Find("video");
        const ProbeStream* a = probe.Find("audio");
        if (v == nullptr || a == nullptr || v->packets.empty() || a->packets.empty()) {
            error = "segment " + std::to_string(s) + " lacks a track";
            return false;
        }
        if (s == 0) {
            const ProbeStream* tracks[2] = {v, a};
            for (int t = 0; t < 2; ++t) {
                shortest[t] = tracks[t]->packets.front().duration;
                for (const ProbePacket& packet : tracks[t]->packets) shortest[t] = std::min(shortest[t], packet.duration);
            }
        }
        if (std::find(source.sections.begin(), source.sections.end(), s) != source.sections.end()) {
            Section section;
            section.video = video;
            section.audio = audio;
            section.offset = a->Seconds(a->packets.front().pts) - FirstShown(*v, 0, kFirstPictures);
            sections.push_back(section);
        }
        video += v->packets.size();
        audio += a->packets.size();
    }
    return true;
}

class HlsTimeLineEndToEnd : public ::testing::TestWithParam<TimeLineCase> {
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

    testtools::LogCapture m_log{true};  // the exporter and the engine log through the global logger
    testtools::HttpTestServer m_server;
    testtools::TempDir m_dir;
};

TEST_P(HlsTimeLineEndToEnd, KeepsEveryPacketAndEachSectionsOffset)
{
    const TimeLineCase which = GetParam();
    testtools::TimeLineSource source;
    std::string error;
    ASSERT_TRUE(testtools::GetTimeLineSource(which, source, error)) << error;
    ProbeResult reference;
    ASSERT_TRUE(testtools::ProbeFile(source.reference, reference, error)) << error;
    std::vector<Section> sections;
    int64_t shortest[2] = {};
    ASSERT_TRUE(Sections(source, sections, shortest, error)) << error;
    ASSERT_EQ(sections.size(), source.sections.size());

    // The playlist, with its tags.
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    double listed = 0;
    for (size_t i = 0; i < source.segments.size(); ++i) {
        if (source.discontinuity[i]) playlist += "#EXT-X-DISCONTINUITY\n";
        playlist += "#EXTINF:" + source.extinf[i] + ",\nseg" + std::to_string(i) + ".ts\n";
        listed += std::strtod(source.extinf[i].c_str(), nullptr);
        m_server.AddFile("/t/seg" + std::to_string(i) + ".ts", testtools::ReadFileBytes(source.segments[i]),
                         "video/mp2t");
    }
    playlist += "#EXT-X-ENDLIST\n";
    m_server.AddText("/t/index.m3u8", playlist, "application/vnd.apple.mpegurl");
    // Each segment a batch of its own: the wrap at a segment's start is a
    // wrap between batches.
    if (which == TimeLineCase::WrapAtSegmentStart) CM3U8ByteStream::SetBatchSizeForTesting(1);

    // ffmpeg's packets, but those that repeat earlier pictures.
    const ProbeStream* refVideo = reference.Find("video");
    const ProbeStream* refAudio = reference.Find("audio");
    ASSERT_TRUE(refVideo != nullptr && refAudio != nullptr);
    std::vector<std::string> wanted[2];
    for (size_t i = 0; i < refVideo->packets.size(); ++i) {
        if (std::find(source.repeated_video.begin(), source.repeated_video.end(), i) == source.repeated_video.end())
            wanted[0].push_back(refVideo->packets[i].md5);
    }
    for (const ProbePacket& packet : refAudio->packets) wanted[1].push_back(packet.md5);

    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed" : "clear");
        m_log.Sink().Clear();
        const fs::path out = m_dir / (keyed ? "keyed.mp4" : "clear.mp4");
        const Exported exported = Export(m_server.Url("/t/index.m3u8"), out, keyed ? &kVideoKey : nullptr);
        ASSERT_EQ(exported.result, 0);
        fs::path judged = out;
        if (keyed) {
            judged = m_dir / "decrypted.mp4";
            testtools::WriteFileBytes(judged, testtools::DecryptFile(testtools::ReadFileBytes(out), kVideoKey, 2));
        }
        ProbeResult ours;
        ASSERT_TRUE(testtools::ProbeFile(judged, ours, error)) << error;
        const ProbeStream* video = ours.Find("video");
        const ProbeStream* audio = ours.Find("audio");
        ASSERT_TRUE(video != nullptr && audio != nullptr);

        // Every packet, in order, byte for byte.
        const ProbeStream* tracks[2] = {video, audio};
        for (int t = 0; t < 2; ++t) {
            const char* name = t == 0 ? "video" : "audio";
            std::vector<std::string> got;
            for (const ProbePacket& packet : tracks[t]->packets) got.push_back(packet.md5);
            const auto differ = std::mismatch(got.begin(), got.end(), wanted[t].begin(), wanted[t].end());
            EXPECT_TRUE(differ.first == got.end() && differ.second == wanted[t].end())
                << name << " packets differ from ffmpeg's from packet " << (differ.first - got.begin()) << " of "
                << got.size() << " (ffmpeg's: " << wanted[t].size() << ")";
            // Decoding times that rise, and no packet cut short where a
            // section follows it.
            for (size_t i = 1; i < tracks[t]->packets.size(); ++i) {
                const ProbePacket& before = tracks[t]->packets[i - 1];
                if (tracks[t]->packets[i].dts <= before.dts || before.duration < shortest[t]) {
                    ADD_FAILURE() << name << " packet " << i << " decodes at " << tracks[t]->packets[i].dts
                                  << ", the one before at " << before.dts << " for " << before.duration
                                  << " (a packet of the source lasts at least " << shortest[t] << ")";
                    break;
                }
            }
        }

        // The video lasts what the playlist says, within a picture.
        int64_t first = video->packets.front().pts;
        int64_t end = first;
        for (const ProbePacket& packet : video->packets) {
            first = std::min(first, packet.pts);
            end = std::max(end, packet.pts + packet.duration);
        }
        EXPECT_NEAR(video->Seconds(end - first), listed, refVideo->LongestPacket() + 1e-6) << "the video's length";
        EXPECT_NEAR(static_cast<double>(exported.summary.exportedMs) / 1000, listed, refVideo->LongestPacket() + 1e-3);
        EXPECT_EQ(exported.summary.playlistMs, static_cast<uint64_t>(listed * 1000 + 0.5));

        // Each section keeps its first segment's offset.
        for (size_t k = 0; k < sections.size(); ++k) {
            const Section& section = sections[k];
            ASSERT_LT(section.video, video->packets.size());
            ASSERT_LT(section.audio, audio->packets.size());
            const double offset = audio->Seconds(audio->packets[section.audio].pts) -
                                  FirstShown(*video, section.video, kFirstPictures);
            EXPECT_NEAR(offset, section.offset, 0.001) << "audio minus video at the start of section " << k;
        }

        // Only repeated pictures are left out, and the log and the summary
        // count them.
        EXPECT_EQ(exported.summary.sections, sections.size());
        EXPECT_EQ(exported.summary.videoRepeated, source.repeated_video.size());
        EXPECT_EQ(exported.summary.audioRepeated, 0u);
        EXPECT_EQ(exported.summary.videoUntimed + exported.summary.audioUntimed, 0u);
        const auto counted = m_log.Find("repeated earlier time stamps and were left out");
        if (source.repeated_video.empty()) {
            EXPECT_TRUE(counted.empty()) << counted.front().text;
        } else {
            ASSERT_EQ(counted.size(), 1u);
            EXPECT_EQ(counted[0].level, 2);
            EXPECT_NE(counted[0].text.find(std::to_string(source.repeated_video.size()) + " video and 0 audio"),
                      std::string::npos)
                << counted[0].text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HlsTimeLineEndToEnd,
                         ::testing::Values(TimeLineCase::RestartEarlierAtTag, TimeLineCase::RestartSameAtTag,
                                           TimeLineCase::ForwardJumpAtTag, TimeLineCase::BackWithoutTag,
                                           TimeLineCase::TwoFrameOverlap, TimeLineCase::WrapBetweenSegments,
                                           TimeLineCase::WrapInsideSegment, TimeLineCase::WrapAtSegmentStart),
                         [](const ::testing::TestParamInfo<TimeLineCase>& info) {
                             return std::string(testtools::TimeLineCaseName(info.param));
                         });

}  // namespace
