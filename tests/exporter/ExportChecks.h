// How the HLS export tests run an export through the entry points and judge
// the file: its top-level boxes, its samples against ffmpeg's copy, whether
// its video is protected, where a section's first picture is shown, and what
// a failed export leaves under the ".tmp" name.
#ifndef SUTURA_TESTS_EXPORTER_EXPORT_CHECKS_H
#define SUTURA_TESTS_EXPORTER_EXPORT_CHECKS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sutura/Sutura.h"
#include "tests/tools/DecryptFile.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TsFixtures.h"

namespace exportchecks {

using Bytes = std::vector<uint8_t>;

struct Exported {
    int32_t result = -1;
    SuturaExportSummary summary = {};
};

// One export of `url` through the entry points, as a host makes it; the
// summary when it succeeded.
inline Exported Export(const std::string& url, const std::filesystem::path& out, const Bytes* key = nullptr,
                       IExportProgressListener* listener = nullptr)
{
    Exported exported;
    IExportEncryptedVideo* exporter = nullptr;
    EXPECT_EQ(WFT_CreateObject_EncryptedVideo(&exporter, nullptr), 0);
    if (exporter == nullptr) return exported;
    if (key != nullptr) {
        EXPECT_EQ(exporter->SetKey(key->data(), static_cast<uint32_t>(key->size())), 0);
    }
    if (listener != nullptr) {
        EXPECT_EQ(exporter->SetProgressListener(listener), 0);
    }
    const std::wstring wideUrl(url.begin(), url.end());
    exported.result = exporter->AddM3U8UrlAndExport(wideUrl.c_str(), out.wstring().c_str());
    exported.summary.size = sizeof(exported.summary);
    if (exported.result == 0) {
        EXPECT_EQ(exporter->GetExportSummary(&exported.summary), 0);
    }
    EXPECT_EQ(WFT_DestroyObject_EncryptedVideo(exporter), 0);
    return exported;
}

// A section's first shown picture, in seconds: the earliest of the
// `count` pictures from `from` on.
inline double FirstShown(const testtools::ProbeStream& video, size_t from, size_t count)
{
    int64_t earliest = video.packets.at(from).pts;
    for (size_t i = from; i < std::min(from + count, video.packets.size()); ++i)
        earliest = std::min(earliest, video.packets[i].pts);
    return video.Seconds(earliest);
}

inline uint32_t Get32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

struct TopBox {
    size_t offset;
    size_t size;
    std::string type;
};

// The top-level boxes; a box that does not fit ends the list with type "?".
inline std::vector<TopBox> TopLevelBoxes(const Bytes& file)
{
    std::vector<TopBox> boxes;
    size_t at = 0;
    while (at + 8 <= file.size()) {
        const uint64_t size = Get32(file, at);
        if (size < 8 || size > file.size() - at) {
            boxes.push_back({at, file.size() - at, "?"});
            return boxes;
        }
        boxes.push_back({at, static_cast<size_t>(size),
                         std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                     file.begin() + static_cast<std::ptrdiff_t>(at + 8))});
        at += static_cast<size_t>(size);
    }
    return boxes;
}

// "ftyp mdat moov ...".
inline std::string Types(const std::vector<TopBox>& boxes)
{
    std::string text;
    for (const TopBox& box : boxes) text += (text.empty() ? "" : " ") + box.type;
    return text;
}

// Every sample of the file's video and audio equals ffmpeg's, in order.
inline void ExpectSamePackets(const std::filesystem::path& file, const testtools::ProbeResult& expected,
                              const std::string& what)
{
    SCOPED_TRACE(what);
    testtools::ProbeResult ours;
    std::string error;
    ASSERT_TRUE(testtools::ProbeFile(file, ours, error)) << error;
    ASSERT_EQ(ours.streams.size(), expected.streams.size()) << "streams";
    for (const char* type : {"video", "audio"}) {
        const testtools::ProbeStream* want = expected.Find(type);
        const testtools::ProbeStream* got = ours.Find(type);
        if (want == nullptr) continue;
        ASSERT_NE(got, nullptr) << "no " << type << " stream";
        EXPECT_EQ(got->codec_name, want->codec_name) << type;
        const size_t common = std::min(got->packets.size(), want->packets.size());
        for (size_t i = 0; i < common; ++i) {
            if (got->packets[i].md5 != want->packets[i].md5) {
                ADD_FAILURE() << type << " sample " << i << " differs: ours " << got->packets[i].size << " bytes, "
                              << "ffmpeg's " << want->packets[i].size << " bytes";
                break;
            }
        }
        EXPECT_EQ(got->packets.size(), want->packets.size()) << type << " sample count";
    }
}

// Whether the movie box declares a protected video entry ('encv').
inline bool HasProtectedVideo(const std::filesystem::path& file)
{
    const Bytes bytes = testtools::ReadFileBytes(file);
    for (const TopBox& box : TopLevelBoxes(bytes)) {
        if (box.type != "moov") continue;
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(box.offset);
        const auto end = begin + static_cast<std::ptrdiff_t>(box.size);
        const std::string encv = "encv";
        return std::search(begin, end, encv.begin(), encv.end()) != end;
    }
    ADD_FAILURE() << "no movie box in " << file;
    return false;
}

// The export's video decrypted (the writer's video track is track 2).
inline Bytes DecryptVideo(const Bytes& protected_file, const Bytes& key)
{
    return testtools::DecryptFile(protected_file, key, 2);
}

// What an export that failed after its first two batches leaves under the
// ".tmp" name: the file type box, the media data box's header and those
// batches' media, byte for byte as in the complete export but the media
// data box's size, which only the end of an export writes.
inline void ExpectStartOfExport(const Bytes& tmp, const Bytes& complete, size_t two_batches)
{
    const std::vector<TopBox> boxes = TopLevelBoxes(complete);
    ASSERT_EQ(Types(boxes).substr(0, 9), "ftyp mdat");
    const size_t mdat = boxes[1].offset;
    ASSERT_GT(tmp.size(), mdat + 8 + 1024 * 1024) << "media bytes in the .tmp file";
    ASSERT_LT(tmp.size(), complete.size());
    Bytes expected(complete.begin(), complete.begin() + static_cast<std::ptrdiff_t>(tmp.size()));
    std::copy(tmp.begin() + static_cast<std::ptrdiff_t>(mdat), tmp.begin() + static_cast<std::ptrdiff_t>(mdat + 4),
              expected.begin() + static_cast<std::ptrdiff_t>(mdat));
    EXPECT_TRUE(tmp == expected) << "the .tmp file is not the beginning of the complete export";
    // Most of the first two batches' transport stream bytes.
    EXPECT_GT(tmp.size(), two_batches / 10 * 8) << "the first two batches' samples";
    EXPECT_LT(tmp.size(), two_batches);
}

}  // namespace exportchecks

#endif
