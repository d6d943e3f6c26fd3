// The processor and the OMA DCF processors on whole files made by ffmpeg:
// what the encrypted file holds (checked against OpenSSL directly), that
// decrypting gives every sample back, progress and stop requests, the
// 64-bit forms, and both box orders of the input.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4Sample.h"
#include "ap4/file/Ap4Track.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TrackSamples.h"

namespace {

using Bytes = std::vector<AP4_UI08>;
using testtools::Fixture;

const AP4_UI08 kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// ExpectedSample uses just the first 8 bytes and puts the block counter in place of the rest. The
// non-zero second half would show in the comparison if the processor used it.
const AP4_UI08 kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};

Bytes ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Stream {
    explicit Stream(const Bytes& bytes)
        : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())))
    {
    }
    Stream() : stream(new AP4_MemoryByteStream()) {}
    // Release() and not delete: the stream is reference counted, and the holder gives up just its
    // own reference.
    ~Stream() { stream->Release(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Bytes Data() const { return Bytes(stream->GetData(), stream->GetData() + stream->GetDataSize()); }
    AP4_MemoryByteStream* stream;
};

AP4_Result ProcessBytes(AP4_Processor& processor, const Bytes& input, Bytes& output,
               AP4_Processor::ProgressListener* listener = nullptr)
{
    Stream in(input);
    Stream out;
    const AP4_Result result = processor.Process(*in.stream, *out.stream, listener);
    // Copied whatever the result, so that a test can also look at what a stopped or refused run
    // had written.
    output = out.Data();
    return result;
}

// A parsed file with the samples of every track.
struct Parsed {
    explicit Parsed(const Bytes& bytes) : stream(bytes), file(*stream.stream) {}
    AP4_Track* Track(AP4_Track::Type type)
    {
        // Gives the first track of the type, or null if there is none. The file must have a movie,
        // so tests check GetMovie() before calling this on a processor's output.
        for (auto* item = file.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext()) {
            if (item->GetData()->GetType() == type) return item->GetData();
        }
        return nullptr;
    }
    std::vector<Bytes> Samples(AP4_Track& track) { return testtools::ReadTrackSamples(track); }
    std::vector<AP4_UI32> TopLevelTypes()
    {
        std::vector<AP4_UI32> types;
        for (auto* item = file.GetTopLevelAtoms().FirstItem(); item; item = item->GetNext()) {
            types.push_back(item->GetData()->GetType());
        }
        return types;
    }
    // Declared before `file`, so the stream is ready when the file is parsed from it and is
    // released only after the file is gone.
    Stream stream;
    AP4_File file;
};

AP4_SampleEntry* FirstEntry(AP4_Track& track)
{
    // Null comes back when the table is missing, when it has no entry, or when the entry was not
    // read as an AP4_SampleEntry.
    auto* stsd = dynamic_cast<AP4_ContainerAtom*>(track.GetTrakAtom()->FindChild("mdia/minf/stbl/stsd"));
    if (stsd == nullptr || stsd->GetChildren().FirstItem() == nullptr) return nullptr;
    return dynamic_cast<AP4_SampleEntry*>(stsd->GetChildren().FirstItem()->GetData());
}

Bytes Serialize(AP4_Atom& atom)
{
    Stream out;
    EXPECT_EQ(atom.Write(*out.stream), AP4_SUCCESS);
    return out.Data();
}

// The encrypted form of one sample, computed with OpenSSL directly.
Bytes ExpectedSample(const Bytes& clear, AP4_UI64 counter, bool cbc)
{
    // A sample becomes one byte 0x80, the 16-byte IV, then the ciphertext. The IV is the first
    // half of kIv followed by the counter in big-endian order, so counter 3 ends the IV in seven
    // zero bytes and 03.
    Bytes iv(kIv, kIv + 8);
    for (int i = 7; i >= 0; --i) iv.push_back(static_cast<AP4_UI08>(counter >> (8 * i)));
    Bytes out(1, 0x80);
    out.insert(out.end(), iv.begin(), iv.end());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr(), nullptr, kKey, iv.data());
    // Leaves room for the padding. CBC always adds 1 to 16 bytes, so 100 clear bytes become 112
    // and 96 become 112 as well; CTR keeps the length and `tail` stays 0.
    Bytes body(clear.size() + 32);
    int n = 0;
    int tail = 0;
    EVP_EncryptUpdate(ctx, body.data(), &n, clear.data(), static_cast<int>(clear.size()));
    EVP_EncryptFinal_ex(ctx, body.data() + n, &tail);  // CBC: PKCS#7 padding, as RFC 2630
    EVP_CIPHER_CTX_free(ctx);
    body.resize(static_cast<size_t>(n + tail));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string FrameMd5(const std::filesystem::path& path)
{
    // Decodes each stream of the file and gives one checksum line per frame, so equal texts mean
    // equal decoded pictures and sound. Errors land in the same text and would break the equality
    // too.
    const testtools::CommandResult result = testtools::RunCommand(
        "ffmpeg -v error -i " + testtools::Quote(path.string()) + " -map 0 -f framemd5 - 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

bool FfprobeParses(const std::filesystem::path& path, std::string& output)
{
    const testtools::CommandResult result = testtools::RunCommand(
        "ffprobe -v error -show_streams " + testtools::Quote(path.string()) + " 2>&1");
    output = result.output;
    // The names must be found even in an encrypted file: the 'encv' entry still has to lead
    // ffprobe to h264.
    return result.status == 0 && output.find("codec_name=h264") != std::string::npos &&
           output.find("codec_name=aac") != std::string::npos;
}

AP4_UI32 VideoTrackId(const Bytes& input)
{
    Parsed parsed(input);
    AP4_Track* video = parsed.Track(AP4_Track::TYPE_VIDEO);
    // 0 stands for "no video track", as the format does not allow it as a track id.
    return video ? video->GetId() : 0;
}

struct Case {
    const char* name;
    Fixture fixture;  // H264Aac: ftyp/mdat/moov; Co64: ftyp/moov/mdat with 'co64'
    AP4_OmaDcfCipherMode mode;
    AP4_UI64 large_offset_threshold;  // lowered: the 64-bit forms with a small file
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class OmaDcfRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(OmaDcfRoundTrip, EncryptsVideoOnlyAndDecryptsBack)
{
    const Case& c = GetParam();
    std::filesystem::path fixture;
    SUTURA_REQUIRE_FIXTURE(fixture, c.fixture);
    const Bytes input = ReadBytes(fixture);
    const bool cbc = c.mode == AP4_OMA_DCF_CIPHER_MODE_CBC;
    const AP4_UI32 video_id = VideoTrackId(input);
    ASSERT_NE(video_id, 0u);

    AP4_OmaDcfEncryptingProcessor encrypter(c.mode);
    // Keys are looked up by track id. The audio track gets none, which is what leaves it in the
    // clear.
    encrypter.GetKeyMap().SetKey(video_id, kKey, 16, kIv, 16);
    encrypter.SetLargeOffsetThreshold(c.large_offset_threshold);
    Bytes encrypted;
    ASSERT_EQ(ProcessBytes(encrypter, input, encrypted), AP4_SUCCESS);

    testtools::TempDir dir;
    WriteBytes(dir.Path() / "encrypted.mp4", encrypted);
    std::string probe;
    EXPECT_TRUE(FfprobeParses(dir.Path() / "encrypted.mp4", probe)) << probe;

    Parsed in(input);
    Parsed out(encrypted);
    ASSERT_NE(out.file.GetMovie(), nullptr);
    // ftyp first with 'opf2', then the moov; the media data last.
    const std::vector<AP4_UI32> types = out.TopLevelTypes();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), AP4_ATOM_TYPE_FTYP);
    EXPECT_EQ(types.back(), AP4_ATOM_TYPE_MDAT);
    // Whatever the input's layout, the media ends up in a single mdat behind the moov.
    EXPECT_EQ(std::count(types.begin(), types.end(), AP4_ATOM_TYPE_MDAT), 1);
    ASSERT_NE(out.file.GetFileType(), nullptr);
    EXPECT_TRUE(out.file.GetFileType()->HasCompatibleBrand(AP4_ATOM_TYPE('o', 'p', 'f', '2')));
    EXPECT_EQ(out.file.GetFileType()->GetMajorBrand(), in.file.GetFileType()->GetMajorBrand());

    AP4_Track* in_video = in.Track(AP4_Track::TYPE_VIDEO);
    AP4_Track* in_audio = in.Track(AP4_Track::TYPE_AUDIO);
    AP4_Track* out_video = out.Track(AP4_Track::TYPE_VIDEO);
    AP4_Track* out_audio = out.Track(AP4_Track::TYPE_AUDIO);
    ASSERT_TRUE(in_video && in_audio && out_video && out_audio);

    // The entry: 'encv', the original children, then the 103-byte 'sinf'.
    AP4_SampleEntry* entry = FirstEntry(*out_video);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetType(), AP4_ATOM_TYPE_ENCV);
    // 103 = 8 for the sinf header + 12 for frma + 20 for schm + 63 for schi. The schi holds a
    // header of 8 and an odkm of 55, which is 12 + 15 for odaf + 28 for ohdr.
    EXPECT_EQ(entry->GetSize(), FirstEntry(*in_video)->GetSize() + 103);
    AP4_Atom* sinf = entry->GetChildren().LastItem()->GetData();
    ASSERT_EQ(sinf->GetType(), AP4_ATOM_TYPE_SINF);
    // The method and padding fields of the ohdr box: CBC is method 1 with padding 1, CTR is method
    // 2 with padding 0. In the odaf box the last byte, 0x10, is the length of the IV in front of
    // each sample.
    const AP4_UI08 method = cbc ? 1 : 2;
    const AP4_UI08 padding = cbc ? 1 : 0;
    const Bytes expected_sinf = {
        0, 0, 0, 0x67, 's', 'i', 'n', 'f', 0, 0, 0, 0x0C, 'f', 'r', 'm', 'a', 'a', 'v', 'c', '1',
        0, 0, 0, 0x14, 's', 'c', 'h', 'm', 0, 0, 0, 0, 'o', 'd', 'k', 'm', 0, 0, 2, 0,
        0, 0, 0, 0x3F, 's', 'c', 'h', 'i', 0, 0, 0, 0x37, 'o', 'd', 'k', 'm', 0, 0, 0, 0,
        0, 0, 0, 0x0F, 'o', 'd', 'a', 'f', 0, 0, 0, 0, 0x80, 0, 0x10,
        0, 0, 0, 0x1C, 'o', 'h', 'd', 'r', 0, 0, 0, 0, method, padding, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Serialize(*sinf), expected_sinf);

    // Every sample where the tables say: audio as it was, video encrypted
    // under the running block counter.
    const std::vector<Bytes> clear_video = in.Samples(*in_video);
    const std::vector<Bytes> clear_audio = in.Samples(*in_audio);
    EXPECT_EQ(out.Samples(*out_audio), clear_audio);
    const std::vector<Bytes> encrypted_video = out.Samples(*out_video);
    ASSERT_EQ(encrypted_video.size(), clear_video.size());
    // Counts 16-byte blocks of clear data over the whole track, a partial block as a full one.
    // Samples of 100, 33 and 50 bytes start at 0, 7 and 10. The CBC padding is not counted.
    AP4_UI64 counter = 0;
    for (size_t i = 0; i < clear_video.size(); ++i) {
        const Bytes expected = ExpectedSample(clear_video[i], counter, cbc);
        if (!cbc) {
            // CTR does not change the length, so the growth is the prefix alone: 1 + 16 bytes.
            EXPECT_EQ(expected.size(), clear_video[i].size() + 17);
        }
        EXPECT_EQ(encrypted_video[i], expected) << "video sample " << i;
        if (encrypted_video[i] != expected) break;
        counter += (clear_video[i].size() + 15) / 16;
    }

    // 64-bit forms when the offsets or the media data pass the threshold.
    const bool large = c.large_offset_threshold < 0xFFFFFFFFULL;
    if (large) {
        EXPECT_NE(out_video->GetTrakAtom()->FindChild("mdia/minf/stbl/co64"), nullptr);
        EXPECT_NE(out_audio->GetTrakAtom()->FindChild("mdia/minf/stbl/co64"), nullptr);
        EXPECT_EQ(out_video->GetTrakAtom()->FindChild("mdia/minf/stbl/stco"), nullptr);
        AP4_Atom* mdat = out.file.GetTopLevelAtoms().LastItem()->GetData();
        // In the 64-bit form the 32-bit size field holds 1 and the real size follows the type, at
        // offset 8. The mdat is the last box, so its size must be the distance from its start to
        // the end of the file.
        const size_t at = static_cast<size_t>(mdat->GetSourceOffset());
        ASSERT_LE(at + 16, encrypted.size());
        EXPECT_EQ(AP4_BytesToUInt32BE(&encrypted[at]), 1u);
        EXPECT_EQ(AP4_BytesToUInt64BE(&encrypted[at + 8]), encrypted.size() - at);
    }

    // Decrypting gives every sample and the clear entry back.
    AP4_OmaDcfDecryptingProcessor decrypter;
    // No IV is given here: each encrypted sample carries its own in front.
    decrypter.GetKeyMap().SetKey(video_id, kKey, 16);
    decrypter.SetLargeOffsetThreshold(c.large_offset_threshold);
    Bytes decrypted;
    ASSERT_EQ(ProcessBytes(decrypter, encrypted, decrypted), AP4_SUCCESS);
    Parsed back(decrypted);
    ASSERT_NE(back.file.GetMovie(), nullptr);
    EXPECT_FALSE(back.file.GetFileType()->HasCompatibleBrand(AP4_ATOM_TYPE('o', 'p', 'f', '2')));
    AP4_Track* back_video = back.Track(AP4_Track::TYPE_VIDEO);
    AP4_Track* back_audio = back.Track(AP4_Track::TYPE_AUDIO);
    ASSERT_TRUE(back_video && back_audio);
    EXPECT_EQ(FirstEntry(*back_video)->GetType(), AP4_ATOM_TYPE_AVC1);
    EXPECT_EQ(FirstEntry(*back_video)->GetChild(AP4_ATOM_TYPE_SINF), nullptr);
    // Comparing the bytes shows that the entry is the original again, with its size and children,
    // and not merely free of the 'sinf'.
    EXPECT_EQ(Serialize(*FirstEntry(*back_video)), Serialize(*FirstEntry(*in_video)));
    EXPECT_EQ(back.Samples(*back_video), clear_video);
    EXPECT_EQ(back.Samples(*back_audio), clear_audio);

    WriteBytes(dir.Path() / "decrypted.mp4", decrypted);
    EXPECT_EQ(FrameMd5(dir.Path() / "decrypted.mp4"), FrameMd5(fixture));
}

// The 0xFFFFFFFF threshold keeps the 32-bit forms, and 4096 is low enough for a small fixture to
// pass it. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OmaDcfRoundTrip,
    ::testing::Values(Case{"MdatFirstCtr", Fixture::H264Aac, AP4_OMA_DCF_CIPHER_MODE_CTR, 0xFFFFFFFFULL},
                      Case{"MdatFirstCbc", Fixture::H264Aac, AP4_OMA_DCF_CIPHER_MODE_CBC, 0xFFFFFFFFULL},
                      Case{"MoovFirstCtr", Fixture::Co64, AP4_OMA_DCF_CIPHER_MODE_CTR, 0xFFFFFFFFULL},
                      Case{"Offsets64Ctr", Fixture::H264Aac, AP4_OMA_DCF_CIPHER_MODE_CTR, 4096},
                      Case{"Offsets64Cbc", Fixture::H264Aac, AP4_OMA_DCF_CIPHER_MODE_CBC, 4096}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Records the calls; answers `answer` from call `stop_at` on.
class RecordingListener : public AP4_Processor::ProgressListener {
public:
    explicit RecordingListener(unsigned int stop_at = 0, AP4_Result answer = AP4_SUCCESS)
        : m_StopAt(stop_at), m_Answer(answer)
    {
    }
    AP4_Result OnProgress(unsigned int step, unsigned int total) override
    {
        // Recorded before answering, so the call that stops the run is counted as well. A stop_at
        // of 0 means never to stop, because steps start at 1.
        steps.push_back(step);
        totals.push_back(total);
        return m_StopAt != 0 && step >= m_StopAt ? m_Answer : AP4_SUCCESS;
    }
    std::vector<unsigned int> steps;
    std::vector<unsigned int> totals;

private:
    unsigned int m_StopAt;
    AP4_Result m_Answer;
};

TEST(ProcessorProgress, CalledOncePerSampleAndAStopEndsProcess)
{
    std::filesystem::path fixture;
    SUTURA_REQUIRE_FIXTURE(fixture, Fixture::H264Aac);
    const Bytes input = ReadBytes(fixture);
    Parsed in(input);
    unsigned int total = 0;
    for (auto* item = in.file.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext()) {
        // Progress covers the samples of every track, including the audio that is copied without a
        // key.
        total += item->GetData()->GetSampleCount();
    }
    // Keeps the stop at step 5 below well short of the last sample, so that it really cuts the run
    // off.
    ASSERT_GT(total, 10u);

    {
        AP4_OmaDcfEncryptingProcessor encrypter;
        encrypter.GetKeyMap().SetKey(VideoTrackId(input), kKey, 16);
        RecordingListener listener;
        Bytes output;
        ASSERT_EQ(ProcessBytes(encrypter, input, output, &listener), AP4_SUCCESS);
        ASSERT_EQ(listener.steps.size(), total);
        for (unsigned int i = 0; i < total; ++i) {
            EXPECT_EQ(listener.steps[i], i + 1);
            EXPECT_EQ(listener.totals[i], total);
        }
    }
    // Any failure answered (a positive value counts as one too) stops it
    // right after that sample, with that answer.
    for (AP4_Result answer : {AP4_FAILURE, static_cast<AP4_Result>(1)}) {
        AP4_OmaDcfEncryptingProcessor encrypter;
        encrypter.GetKeyMap().SetKey(VideoTrackId(input), kKey, 16);
        RecordingListener listener(5, answer);
        Bytes output;
        EXPECT_EQ(ProcessBytes(encrypter, input, output, &listener), answer);
        EXPECT_EQ(listener.steps.size(), 5u);
        // Encryption makes a complete output longer than the input, so a shorter one shows that
        // the rest was not written.
        EXPECT_LT(output.size(), input.size());
    }
}

// A handler on every track that hands each sample on unchanged: the base
// processor's own work (order, chunk offsets, layout) is all that shows.
class CopyHandler : public AP4_Processor::TrackHandler {
public:
    AP4_Result ProcessSample(AP4_DataBuffer& in, AP4_DataBuffer& out) override
    {
        // The sizes stay the same too, so a wrong offset in the output can come only from the base
        // processor.
        out = in;
        return AP4_SUCCESS;
    }
};

class CopyProcessor : public AP4_Processor {
public:
    TrackHandler* CreateTrackHandler(AP4_TrakAtom*) override { return new CopyHandler(); }
};

TEST(Processor, PlainCopyKeepsEverySampleAndMovesTheMoovFirst)
{
    std::filesystem::path fixture;
    SUTURA_REQUIRE_FIXTURE(fixture, Fixture::H264Aac);
    const Bytes input = ReadBytes(fixture);
    CopyProcessor processor;
    Bytes output;
    ASSERT_EQ(ProcessBytes(processor, input, output), AP4_SUCCESS);
    // The boxes change places but none grows or shrinks, so the total stays the same.
    EXPECT_EQ(output.size(), input.size());
    Parsed in(input);
    Parsed out(output);
    EXPECT_TRUE(out.file.IsMoovBeforeMdat());
    for (AP4_Track::Type type : {AP4_Track::TYPE_VIDEO, AP4_Track::TYPE_AUDIO}) {
        EXPECT_EQ(out.Samples(*out.Track(type)), in.Samples(*in.Track(type)));
    }
    testtools::TempDir dir;
    WriteBytes(dir.Path() / "copy.mp4", output);
    EXPECT_EQ(FrameMd5(dir.Path() / "copy.mp4"), FrameMd5(fixture));
}

TEST(Processor, RefusesASampleCountTheFileCannotHold)
{
    std::filesystem::path fixture;
    SUTURA_REQUIRE_FIXTURE(fixture, Fixture::H264Aac);
    Bytes input = ReadBytes(fixture);
    // The first 'stsz' in the constant-size form claiming 2^28 - 1 samples.
    const std::string text(input.begin(), input.end());
    // Finds the box's type field. The 4 bytes of version and flags come after it, so the patch at
    // +8 lands on the sample size, set to 1, and on the count behind it, set to 0x0FFFFFFF =
    // 268435455.
    const size_t at = text.find("stsz");
    ASSERT_NE(at, std::string::npos);
    const AP4_UI08 patch[8] = {0, 0, 0, 1, 0x0F, 0xFF, 0xFF, 0xFF};
    std::copy(patch, patch + 8, input.begin() + static_cast<std::ptrdiff_t>(at + 8));
    CopyProcessor processor;
    Bytes output;
    EXPECT_EQ(ProcessBytes(processor, input, output), AP4_ERROR_INVALID_FORMAT);
    // The count is refused before anything is written, not partway through the samples.
    EXPECT_TRUE(output.empty());
}

TEST(Processor, NotAnMp4GivesAnEmptyOutput)
{
    // Read as a box header, these bytes claim a size of 0xABABABAB, far more than the 100 present.
    const Bytes garbage(100, 0xAB);
    AP4_OmaDcfEncryptingProcessor encrypter;
    Bytes output;
    // Nothing to parse: only the new 'ftyp' is written, no track is touched.
    EXPECT_EQ(ProcessBytes(encrypter, garbage, output), AP4_SUCCESS);
    Parsed out(output);
    EXPECT_EQ(out.file.GetMovie(), nullptr);
}

}  // namespace
