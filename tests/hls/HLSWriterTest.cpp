// The HLS writer end to end: transport streams made by ffmpeg, cut into
// segments and batches as the pipeline cuts them, go through the writer;
// ffprobe, our MP4 layer and our decrypting processor then judge the file
// against what `ffmpeg -i whole.ts -c copy` makes of the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4Sample.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4Track.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "hls/HLSFileByteStream.h"
#include "tests/tools/DecryptFile.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/FrameHashes.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/TrackSamples.h"
#include "tests/tools/TsFixtures.h"

namespace {

using Bytes = std::vector<AP4_UI08>;
using testtools::ProbeResult;
using testtools::ProbeStream;
using testtools::TsFixture;
using testtools::TsSource;

// Sixteen bytes, the length of an AES-128 key. The keyed runs hand it to the writer and the
// decrypting step gets the same bytes, so a mismatch anywhere between the two shows up as samples
// that differ from the reference.
const Bytes kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// The ids the writer is expected to give its tracks: ExpectLayout checks both, and the decrypting
// helper is told which track to open by the video id, so a change here has to match the writer.
const AP4_UI32 kVideoTrackId = 2;
const AP4_UI32 kAudioTrackId = 1;

// Takes the bytes from the highest down, the order in which a box type stands in a file. For
// 0x66726565 the shifts 24, 16, 8 and 0 give 0x66, 0x72, 0x65 and 0x65, which read "free".
std::string FourCc(AP4_UI32 type)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((type >> shift) & 0xFF);
    return text;
}

// Reads a big-endian number, the byte order of MP4 boxes: {0, 0, 0, 0x24} gives 36. There is no
// bounds check, so the caller must know that at + 4 bytes exist.
AP4_UI32 Get32(const Bytes& b, size_t at)
{
    // Each byte is widened to unsigned before it is shifted; left as a promoted int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return static_cast<AP4_UI32>(b[at]) << 24 | static_cast<AP4_UI32>(b[at + 1]) << 16 |
           static_cast<AP4_UI32>(b[at + 2]) << 8 | b[at + 3];
}

// ---------------------------------------------------------------- running the writer

struct WriterRelease {
    // The writer is reference counted, so the smart pointer gives back its one reference instead
    // of deleting the object. This also covers the early return after a failed batch.
    void operator()(AP4_HLSFileByteStream* writer) const
    {
        if (writer != nullptr) writer->Release();
    }
};
using WriterPtr = std::unique_ptr<AP4_HLSFileByteStream, WriterRelease>;

// What one run changes from the writer's defaults. A limit left at 0 means that its setter is not
// called at all, and an empty key gives a file in the clear. WriteMp4 takes the options by
// non-const reference because writing the extra boxes empties their table.
struct RunOptions {
    Bytes key;
    AP4_HLSFileByteStream::ExtraBoxTable extra_boxes;
    AP4_UI64 media_data_box_limit = 0;  // 0: the writer's own
    AP4_UI64 chunk_offset_limit = 0;    // 0: the writer's own
    AP4_UI32 video_spill_bytes = 0;     // 0: the writer's own
    sutura::CLoggerRef logger;
};

// The batch index means something only when the result is not 0: a run that succeeds also leaves
// it at 0, which would otherwise read as the first batch.
struct RunResult {
    int result = 0;  // the first failure of a batch, or 0
    size_t failed_batch = 0;
    size_t released_batches = 0;  // batches whose stream was told to let go
};

// A batch as the segment buffer offers it, letting go of what has been read
// once told to: those bytes cannot be sought back to, so that a writer that
// went back over a batch it had said it was done with fails.
class ReleasingStream final : public IWeftByteStream, public IHLSReleasableStream {
public:
    // Copies the batch, so the stream does not depend on the caller's buffer afterwards. The range
    // given must lie inside that buffer.
    ReleasingStream(const uint8_t* data, size_t size) : m_bytes(data, data + size) {}

    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override
    {
        // The count is handed back through this pointer even when the return value carries it too,
        // so a null one is refused before the position moves.
        if (read == nullptr) return -20003;
        // A read past the end is cut short: with 10 bytes, position 8 and a count of 4, n is 2. At
        // the end n is 0 and the call still succeeds, so a reader has to look at the count to
        // notice it. Seek keeps the position within the size, hence the subtraction cannot wrap.
        const size_t n = std::min<size_t>(count, m_bytes.size() - m_position);
        // An empty vector may give a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0) std::memcpy(buffer, m_bytes.data() + m_position, n);
        m_position += n;
        *read = static_cast<uint32_t>(n);
        // Once released, the stream forgets as it goes: the lowest position that can be sought
        // follows every read, not just the moment of the release.
        if (m_released) m_releasedUpTo = m_position;
        return returnCount ? static_cast<int32_t>(n) : 0;
    }
    int32_t Write(const void*, uint32_t, uint32_t*) override { return -1; }
    int32_t Seek(uint64_t position) override
    {
        // Both ends are included: seeking to the very end is allowed, and so is the position where
        // the forgotten bytes stop. After a release at 376, a seek to 376 works and one to 375
        // fails, leaving the position as it was.
        if (position > m_bytes.size() || position < m_releasedUpTo) return -1;
        m_position = static_cast<size_t>(position);
        return 0;
    }
    uint64_t Tell() override { return m_position; }
    uint64_t GetSize() override { return m_bytes.size(); }
    // Gives up what lies before the current position and cannot be undone. Bytes not yet read stay
    // available, and Read moves the boundary on from here.
    void ReleaseReadBytes() override
    {
        m_released = true;
        m_releasedUpTo = m_position;
    }
    bool Released() const { return m_released; }

private:
    Bytes m_bytes;
    size_t m_position = 0;
    size_t m_releasedUpTo = 0;
    bool m_released = false;
};

// Drives a writer over the batches into `out` as the exporter does; a
// failed batch abandons the export (the file is closed as it is).
RunResult WriteMp4(const TsFixture& fixture, const Bytes& whole, const std::filesystem::path& out,
                   RunOptions& options)
{
    // The order of calls matters: the file and the key come first, the limits before any batch,
    // then the batches in stream order, and only after the last one the movie box and what follows
    // it. One writer handles all batches, since what it learns from one carries over to the next.
    RunResult run;
    WriterPtr writer(new AP4_HLSFileByteStream(options.logger));  // count 1, released by the holder
    // These are EXPECTs because gtest's ASSERT macros return without a value and cannot be used in
    // a function that returns a result. A failure here is recorded and the run goes on.
    EXPECT_EQ(writer->CreateExportFile(out.wstring().c_str()), 0);
    EXPECT_EQ(writer->PrepareForEncrypting(options.key), 0);
    if (options.media_data_box_limit != 0) writer->SetMediaDataBoxLimit(options.media_data_box_limit);
    if (options.chunk_offset_limit != 0) writer->SetChunkOffsetLimit(options.chunk_offset_limit);
    if (options.video_spill_bytes != 0) writer->SetVideoSpillBytes(options.video_spill_bytes);
    for (size_t i = 0; i < fixture.batches.size(); ++i) {
        const testtools::ByteRange& batch = fixture.batches[i];
        // The stream lives for one turn of the loop, so the writer may not read from a batch after
        // the call that was given it has returned.
        ReleasingStream stream(whole.data() + batch.offset, batch.size);
        const int result = writer->DecodeM3U8ByteStream(&stream);
        // Counted before the result is looked at, so a batch that let go of its bytes and then
        // failed is included.
        if (stream.Released()) ++run.released_batches;
        if (result != 0) {
            run.result = result;
            run.failed_batch = i;
            // No movie box is written on this path, so the file holds only what reached it before
            // the failure, possibly nothing.
            writer->CloseExportFile();
            return run;
        }
    }
    // The closing steps run in this order: the movie box comes after all media data, then the
    // media data header is revised, and the extra boxes go last, which is where the tests look for
    // them.
    EXPECT_EQ(writer->WriteMoov(), 0);
    EXPECT_EQ(writer->ReviseMDataHead(), 0);
    EXPECT_EQ(writer->WriteExtraBoxes(options.extra_boxes), 0);
    writer->CloseExportFile();
    return run;
}

// ---------------------------------------------------------------- reading MP4 files

struct TopBox {
    // The offset counts from the start of the file and the size includes the box's own header, so
    // offset + size is where the next box begins.
    size_t offset;
    size_t size;
    AP4_UI32 type;
};

// The top-level boxes of a file; empty on a size that does not fit.
std::vector<TopBox> TopLevelBoxes(const Bytes& file)
{
    // Walks from header to header: a 36-byte box at 0 puts the next header at 36. An empty result
    // stands for a malformed file as well as an empty one, and callers catch both by checking the
    // number of boxes.
    std::vector<TopBox> boxes;
    size_t at = 0;
    while (at + 8 <= file.size()) {
        AP4_UI64 size = Get32(file, at);
        // A size field of 1 says that the real size follows as 64 bits after the type. If fewer
        // than 16 bytes are left, the size stays 1 and the next check refuses it.
        if (size == 1 && at + 16 <= file.size())
            size = static_cast<AP4_UI64>(Get32(file, at + 8)) << 32 | Get32(file, at + 12);
        // Less than a header's 8 bytes is refused, which includes the size 0 that MP4 allows for a
        // box running to the end of the file. The bound is compared with the bytes left, not with
        // at + size, because a huge 64-bit size could wrap that sum.
        if (size < 8 || size > file.size() - at) return {};
        boxes.push_back({at, static_cast<size_t>(size), Get32(file, at + 4)});
        at += static_cast<size_t>(size);
    }
    // The loop stops when fewer than 8 bytes remain; one to seven stray bytes after the last box
    // make the whole list invalid.
    if (at != file.size()) return {};
    return boxes;
}

// For failure messages, such as "ftyp@0 mdat@36 ", so that a wrong layout can be read off the test
// log without opening the file.
std::string BoxList(const std::vector<TopBox>& boxes)
{
    std::string text;
    for (const TopBox& box : boxes) text += FourCc(box.type) + "@" + std::to_string(box.offset) + " ";
    return text;
}

// A file parsed by our MP4 layer.
class Mp4 {
public:
    explicit Mp4(const Bytes& bytes) : m_stream(bytes), m_file(*m_stream.stream) {}
    // The stream member owns a counted reference through a raw pointer; a copy would release it
    // twice.
    Mp4(const Mp4&) = delete;
    Mp4& operator=(const Mp4&) = delete;

    AP4_Movie* Movie() const { return m_file.GetMovie(); }
    AP4_Track* Track(AP4_Track::Type type) const
    {
        // Null when there is no movie as well as when there is no such track, so one check by the
        // caller covers both.
        return Movie() == nullptr ? nullptr : Movie()->GetTrack(type);
    }
    std::vector<Bytes> Samples(AP4_Track& track) const { return testtools::ReadTrackSamples(track); }

private:
    // Outlives the file, which reads its samples from it.
    struct Stream {
        explicit Stream(const Bytes& bytes)
            : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())))  // count 1
        {
        }
        ~Stream() { stream->Release(); }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        AP4_MemoryByteStream* stream;
    };
    // The order of these two members matters. Members are built in the order declared and
    // destroyed in reverse, so the stream exists before the file is parsed from it and is released
    // only after the file is gone.
    Stream m_stream;
    AP4_File m_file;
};

// An item that is not a sample entry stays in the list as null, so that positions match those in
// the file and callers can report it. The pointers belong to the track's atoms and are valid only
// while the Mp4 lives.
std::vector<AP4_SampleEntry*> Entries(const AP4_Track& track)
{
    std::vector<AP4_SampleEntry*> entries;
    auto* stsd = dynamic_cast<AP4_ContainerAtom*>(track.GetTrakAtom()->FindChild("mdia/minf/stbl/stsd"));
    if (stsd == nullptr) return entries;
    for (auto* item = stsd->GetChildren().FirstItem(); item; item = item->GetNext())
        entries.push_back(dynamic_cast<AP4_SampleEntry*>(item->GetData()));
    return entries;
}

// Null both for a track without entries and for a first item that is not a sample entry.
AP4_SampleEntry* FirstEntry(const AP4_Track& track)
{
    const std::vector<AP4_SampleEntry*> entries = Entries(track);
    return entries.empty() ? nullptr : entries.front();
}

// Reads 'stco' or 'co64', whichever the track has, and widens the 32-bit offsets, so that the
// checks need not know which was written. A missing table adds nothing: the cast of a null pointer
// is null, and a track with neither gives an empty list.
std::vector<AP4_UI64> ChunkOffsets(const AP4_Track& track)
{
    std::vector<AP4_UI64> offsets;
    AP4_Atom* stbl_child = track.GetTrakAtom()->FindChild("mdia/minf/stbl/stco");
    if (auto* stco = dynamic_cast<AP4_StcoAtom*>(stbl_child)) {
        for (AP4_UI32 offset : stco->GetChunkOffsets()) offsets.push_back(offset);
    }
    if (auto* co64 = dynamic_cast<AP4_Co64Atom*>(track.GetTrakAtom()->FindChild("mdia/minf/stbl/co64"))) {
        for (AP4_UI64 offset : co64->GetChunkOffsets()) offsets.push_back(offset);
    }
    return offsets;
}

Bytes ToBytes(const AP4_DataBuffer& buffer) { return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetDataSize()); }

// The payload of the video configuration record ('avcC' or 'hvcC') of a
// sample description.
bool VideoConfig(AP4_Track& track, AP4_Ordinal index, Bytes& config)
{
    // The two codecs have unrelated description classes, so each is tried in turn. When neither
    // fits, a null description included, the result is false and config is left as it was.
    AP4_SampleDescription* description = track.GetSampleDescription(index);
    if (auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(description)) {
        config = ToBytes(avc->GetRawBytes());
        return true;
    }
    if (auto* hevc = dynamic_cast<AP4_HevcSampleDescription*>(description)) {
        config = ToBytes(hevc->GetRawBytes());
        return true;
    }
    return false;
}

// The AudioSpecificConfig in 'esds'.
bool AudioConfig(AP4_Track& track, Bytes& config)
{
    // Looks at the first description only, which is enough where a source keeps one audio format
    // throughout. The rate change test goes through the descriptions itself.
    auto* mpeg = dynamic_cast<AP4_MpegAudioSampleDescription*>(track.GetSampleDescription(0));
    if (mpeg == nullptr) return false;
    config = ToBytes(mpeg->GetDecoderInfo());
    return true;
}

Bytes Decrypt(const Bytes& protected_file, const Bytes& key)
{
    return testtools::DecryptFile(protected_file, key, kVideoTrackId);  // the video track
}

// ---------------------------------------------------------------- judging against the reference

struct SourceCase {
    // The flags choose what is expected: hevc selects the file type box, the entry types and a
    // reduced check of the per-segment run. min_batches guards the fixture itself, since a source
    // cut into fewer batches would no longer exercise the joins between them.
    TsSource source;
    bool audio;
    bool video;
    bool hevc;
    size_t min_batches;
    // Where the time stamps restart: ffmpeg's copy moves the audio against
    // the video there, ours keeps each section's own offset, so a track's
    // duration may differ from the copy's by one more packet at each.
    int seams = 0;
};

// gtest finds this by its name and argument type and uses it to print the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const SourceCase& c, std::ostream* out) { *out << testtools::TsSourceName(c.source); }

// What stays the same across the checks of one source.
struct Judge {
    // Holds references only, so the probes and the parsed reference must outlive it. The test
    // keeps them all as locals declared before it.
    const SourceCase& source;
    const ProbeResult& source_probe;     // of the transport stream
    const ProbeResult& reference_probe;  // of ffmpeg's MP4
    const Mp4& reference;
};

// The packet data in order; reports the first that differs.
void ExpectSamePackets(const ProbeStream& actual, const ProbeStream& expected, const char* type)
{
    // Compares as far as both lists reach and stops at the first difference, because one lost or
    // extra sample shifts everything after it. The count is checked apart: 99 samples equal to the
    // first 99 of 100 fail on the count alone.
    const size_t common = std::min(actual.packets.size(), expected.packets.size());
    for (size_t i = 0; i < common; ++i) {
        if (actual.packets[i].md5 != expected.packets[i].md5) {
            ADD_FAILURE() << type << " sample " << i << " differs: ours " << actual.packets[i].size << " bytes "
                          << actual.packets[i].md5 << ", reference " << expected.packets[i].size << " bytes "
                          << expected.packets[i].md5;
            break;
        }
    }
    EXPECT_EQ(actual.packets.size(), expected.packets.size()) << type << " sample count";
}

// The same, for whole files as ffprobe reads them, stream type by type.
void ExpectSamePacketsAs(const std::filesystem::path& file, const std::filesystem::path& reference,
                         std::initializer_list<const char*> types)
{
    ProbeResult ours, expected;
    std::string error;
    // An ASSERT returns from this function only; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(testtools::ProbeFile(file, ours, error)) << error;
    ASSERT_TRUE(testtools::ProbeFile(reference, expected, error)) << error;
    for (const char* type : types) {
        ASSERT_TRUE(ours.Find(type) && expected.Find(type)) << type;
        ExpectSamePackets(*ours.Find(type), *expected.Find(type), type);
    }
}

// Per stream: the packet data md5s in order, the duration (within one
// frame), the configuration records; and the start offset between audio and
// video.
void ExpectSameMedia(const Judge& judge, const std::filesystem::path& file, const Bytes& bytes, const char* what)
{
    SCOPED_TRACE(what);
    ProbeResult ours;
    std::string error;
    ASSERT_TRUE(testtools::ProbeFile(file, ours, error)) << error;
    for (const char* type : {"video", "audio"}) {
        const ProbeStream* expected = judge.reference_probe.Find(type);
        const ProbeStream* actual = ours.Find(type);
        // The comparison works both ways: a stream the reference lacks must be absent from ours
        // too. For the video-only source, an audio track appearing out of nothing would fail here.
        if (expected == nullptr) {
            EXPECT_EQ(actual, nullptr) << "a " << type << " stream that the reference does not have";
            continue;
        }
        ASSERT_NE(actual, nullptr) << "no " << type << " stream";
        EXPECT_EQ(actual->codec_name, expected->codec_name) << type;
        EXPECT_EQ(actual->codec_tag, expected->codec_tag) << type;
        ExpectSamePackets(*actual, *expected, type);
        ASSERT_TRUE(actual->has_duration && expected->has_duration) << type << " duration";
        // One longest packet of slack, plus one for each restart: with one seam and a longest
        // packet of 0.040 s, up to 0.080 s may differ. The last term absorbs rounding in the
        // floating-point arithmetic.
        EXPECT_LE(std::fabs(actual->duration - expected->duration),
                  (1 + judge.source.seams) * expected->LongestPacket() + 1e-6)
            << type << " duration: ours " << actual->duration << " s, reference " << expected->duration << " s";
    }

    // The start offset between the two streams, as in the source.
    const ProbeStream* source_video = judge.source_probe.Find("video");
    const ProbeStream* source_audio = judge.source_probe.Find("audio");
    if (source_video != nullptr && source_audio != nullptr && ours.Find("video") != nullptr &&
        ours.Find("audio") != nullptr) {
        // Only the difference of the starts is compared, so a common shift cancels out: audio at
        // 1.5 s and video at 1.4 s in the source match 0.1 s and 0 s in ours. The source is the
        // measure here, not the reference, since ffmpeg's copy may move one track against the
        // other.
        const double source_offset = source_audio->start_time - source_video->start_time;
        const double our_offset = ours.Find("audio")->start_time - ours.Find("video")->start_time;
        EXPECT_NEAR(our_offset, source_offset, 0.001) << "audio start minus video start";
    }

    // The configuration records, through our MP4 layer.
    Mp4 mp4(bytes);
    ASSERT_NE(mp4.Movie(), nullptr) << "our MP4 layer cannot read the file";
    if (judge.source.video) {
        AP4_Track* ours_video = mp4.Track(AP4_Track::TYPE_VIDEO);
        AP4_Track* ref_video = judge.reference.Track(AP4_Track::TYPE_VIDEO);
        ASSERT_TRUE(ours_video != nullptr && ref_video != nullptr);
        const std::vector<AP4_SampleEntry*> entries = Entries(*ours_video);
        // The same check serves the decrypted file, so it also shows that decrypting put the
        // original type back in each entry.
        for (size_t i = 0; i < entries.size(); ++i) {
            ASSERT_NE(entries[i], nullptr) << "video sample entry " << i;
            EXPECT_EQ(FourCc(entries[i]->GetType()), judge.source.hevc ? "hev1" : "avc1")
                << "video sample entry " << i << " of " << entries.size();
        }
        Bytes ref_config;
        ASSERT_TRUE(VideoConfig(*ref_video, 0, ref_config));
        // Each of our descriptions is held against the reference's first, so a track with several
        // passes only if they all repeat the same record.
        for (AP4_Ordinal i = 0; i < ours_video->GetSampleDescriptionCount(); ++i) {
            Bytes ours_config;
            ASSERT_TRUE(VideoConfig(*ours_video, i, ours_config)) << "video description " << i;
            EXPECT_EQ(ours_config, ref_config)
                << (judge.source.hevc ? "hvcC" : "avcC") << " payload of video description " << i;
        }
    }
    if (judge.source.audio) {
        AP4_Track* ours_audio = mp4.Track(AP4_Track::TYPE_AUDIO);
        AP4_Track* ref_audio = judge.reference.Track(AP4_Track::TYPE_AUDIO);
        ASSERT_TRUE(ours_audio != nullptr && ref_audio != nullptr);
        Bytes ours_config, ref_config;
        ASSERT_TRUE(AudioConfig(*ours_audio, ours_config)) << "our audio entry is not mp4a";
        ASSERT_TRUE(AudioConfig(*ref_audio, ref_config));
        EXPECT_EQ(ours_config, ref_config) << "AudioSpecificConfig";
    }
}

// The box's first number is its own size: 0x24 is 36, made of an 8-byte header, the major brand,
// the minor version and five compatible brands of 4 bytes each. The HEVC box below has four brands
// and so 0x20, or 32.
const Bytes kAvcFtyp = {0, 0, 0, 0x24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's',
                        'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1', 'o', 'p', 'f', '2'};
const Bytes kHevcFtyp = {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', '4', 0, 0, 0, 1,
                         'i', 's', 'o', '4', 'h', 'v', 'c', '1', 'm', 'p', '4', '2', 'o', 'p', 'f', '2'};

// ftyp, one mdat reaching the moov, the moov; the tracks' ids; the movie
// timescale; every chunk inside the media data.
void ExpectLayout(const SourceCase& source, const Bytes& bytes, const char* what)
{
    SCOPED_TRACE(what);
    const Bytes& ftyp = source.hevc ? kHevcFtyp : kAvcFtyp;
    const size_t h = ftyp.size();
    // Makes sure that the file type box and the header after it are there, since the byte range
    // and the Get32 at h below do not check for themselves.
    ASSERT_GE(bytes.size(), h + 8);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(h)), ftyp) << "file type box";
    const std::vector<TopBox> boxes = TopLevelBoxes(bytes);
    ASSERT_EQ(boxes.size(), 3u) << "top-level boxes: " << BoxList(boxes);
    EXPECT_EQ(boxes[1].type, AP4_ATOM_TYPE('m', 'd', 'a', 't')) << BoxList(boxes);
    EXPECT_EQ(boxes[1].offset, h);
    // A size field of 1 would announce a 64-bit size and a 16-byte header, and the payload would
    // then not start at h + 8 as the chunk check assumes.
    EXPECT_NE(Get32(bytes, h), 1u) << "a 64-bit media data header";
    EXPECT_EQ(boxes[2].type, AP4_ATOM_TYPE('m', 'o', 'o', 'v')) << BoxList(boxes);
    EXPECT_EQ(boxes[1].size, boxes[2].offset - h) << "media data size";

    Mp4 mp4(bytes);
    ASSERT_NE(mp4.Movie(), nullptr);
    AP4_Track* video = mp4.Track(AP4_Track::TYPE_VIDEO);
    AP4_Track* audio = mp4.Track(AP4_Track::TYPE_AUDIO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->GetId(), kVideoTrackId);
    EXPECT_EQ(mp4.Movie()->GetTracks().ItemCount(), source.audio ? 2u : 1u);
    if (source.audio) {
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->GetId(), kAudioTrackId);
        // Applies only with audio: the movie is expected to take over the audio track's timescale,
        // and nothing is demanded of it for a video-only file.
        EXPECT_EQ(mp4.Movie()->GetTimeScale(), audio->GetMediaTimeScale()) << "movie timescale";
    } else {
        EXPECT_EQ(audio, nullptr);
    }
    for (AP4_Track* track : {audio, video}) {
        if (track == nullptr) continue;
        const std::vector<AP4_UI64> offsets = ChunkOffsets(*track);
        EXPECT_FALSE(offsets.empty()) << "track " << track->GetId() << " has no chunk offsets";
        for (size_t i = 0; i < offsets.size(); ++i) {
            // The first payload byte is the lowest offset allowed, 36 + 8 = 44 for AVC, and the
            // start of the moov is already too far. Only the start of each chunk is checked; the
            // samples' bytes are compared elsewhere.
            EXPECT_GE(offsets[i], h + 8) << "track " << track->GetId() << " chunk " << i;
            EXPECT_LT(offsets[i], boxes[2].offset) << "track " << track->GetId() << " chunk " << i;
        }
    }
}

// The protected video entry: 'encv' {..., sinf {frma, schm, schi {odkm {odaf, ohdr}}}}.
void ExpectProtectedVideo(const SourceCase& source, const Bytes& bytes)
{
    Mp4 mp4(bytes);
    ASSERT_NE(mp4.Movie(), nullptr);
    AP4_Track* video = mp4.Track(AP4_Track::TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    const std::vector<AP4_SampleEntry*> entries = Entries(*video);
    ASSERT_FALSE(entries.empty());
    // All entries must be protected, while the boxes inside are examined for the first one only.
    for (size_t i = 0; i < entries.size(); ++i) {
        ASSERT_NE(entries[i], nullptr);
        EXPECT_EQ(FourCc(entries[i]->GetType()), "encv") << "video sample entry " << i << " of " << entries.size();
    }
    AP4_SampleEntry* entry = entries.front();
    auto* sinf = dynamic_cast<AP4_ContainerAtom*>(entry->GetChild(AP4_ATOM_TYPE('s', 'i', 'n', 'f')));
    ASSERT_NE(sinf, nullptr) << "no sinf";
    std::vector<std::string> children;
    for (auto* item = sinf->GetChildren().FirstItem(); item; item = item->GetNext())
        children.push_back(FourCc(item->GetData()->GetType()));
    // Compares the list as a whole, so a missing box, an additional one or a different order
    // fails.
    EXPECT_EQ(children, (std::vector<std::string>{"frma", "schm", "schi"}));
    auto* frma = dynamic_cast<AP4_FrmaAtom*>(sinf->GetChild(AP4_ATOM_TYPE_FRMA));
    ASSERT_NE(frma, nullptr);
    // The type that the entry had before it became 'encv'. A decrypter needs it to restore the
    // entry, and the checks of the decrypted file rely on its coming back.
    EXPECT_EQ(FourCc(frma->GetOriginalFormat()), source.hevc ? "hev1" : "avc1");
    auto* schm = dynamic_cast<AP4_SchmAtom*>(sinf->GetChild(AP4_ATOM_TYPE_SCHM));
    ASSERT_NE(schm, nullptr);
    EXPECT_EQ(schm->GetSchemeType(), AP4_PROTECTION_SCHEME_TYPE_OMA);
    EXPECT_EQ(schm->GetSchemeVersion(), AP4_PROTECTION_SCHEME_VERSION_OMA_20);
    auto* odaf = dynamic_cast<AP4_OdafAtom*>(sinf->FindChild("schi/odkm/odaf"));
    auto* ohdr = dynamic_cast<AP4_OhdrAtom*>(sinf->FindChild("schi/odkm/ohdr"));
    ASSERT_TRUE(odaf != nullptr && ohdr != nullptr) << "schi/odkm/{odaf, ohdr}";
    EXPECT_TRUE(odaf->GetSelectiveEncryption());
    // Sixteen bytes are one AES block, the size of a full counter block.
    EXPECT_EQ(odaf->GetIvLength(), 16);
    EXPECT_EQ(ohdr->GetEncryptionMethod(), 2) << "AES-CTR";
    EXPECT_EQ(ohdr->GetPaddingScheme(), 0);

    if (source.audio) {
        AP4_Track* audio = mp4.Track(AP4_Track::TYPE_AUDIO);
        ASSERT_NE(audio, nullptr);
        ASSERT_NE(FirstEntry(*audio), nullptr);
        // Only the video is encrypted, so the audio entry must keep its plain type even when a key
        // is set.
        EXPECT_EQ(FourCc(FirstEntry(*audio)->GetType()), "mp4a");
    }
}

// ---------------------------------------------------------------- per source

class HlsWriterSource : public ::testing::TestWithParam<SourceCase> {};

// Writes each source up to three times: in the clear, with a key, and with one batch per segment.
// The clear and the decrypted file must both match the reference, so a fault in encryption shows
// only in the second, and a fault in cutting or timing in both.
TEST_P(HlsWriterSource, MatchesFfmpegCopyClearAndEncrypted)
{
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const SourceCase& source = GetParam();
    TsFixture fixture;
    std::string error;
    ASSERT_TRUE(testtools::GetTsFixture(source.source, fixture, error)) << error;
    EXPECT_GE(fixture.batches.size(), source.min_batches) << "batches of the source";
    const Bytes whole = testtools::ReadFileBytes(fixture.whole);
    ProbeResult source_probe, reference_probe;
    ASSERT_TRUE(testtools::ProbeFile(fixture.whole, source_probe, error)) << error;
    ASSERT_TRUE(testtools::ProbeFile(fixture.reference, reference_probe, error)) << error;
    const Mp4 reference(testtools::ReadFileBytes(fixture.reference));
    ASSERT_NE(reference.Movie(), nullptr);
    const Judge judge{source, source_probe, reference_probe, reference};
    testtools::TempDir dir;

    // In the clear.
    RunOptions clear_options;
    const RunResult clear_run = WriteMp4(fixture, whole, dir / "clear.mp4", clear_options);
    ASSERT_EQ(clear_run.result, 0) << "batch " << clear_run.failed_batch;
    EXPECT_GE(clear_run.released_batches, 1u) << "an analysed batch lets go of what it has read";
    const Bytes clear = testtools::ReadFileBytes(dir / "clear.mp4");
    ExpectLayout(source, clear, "clear");
    {
        Mp4 mp4(clear);
        ASSERT_NE(mp4.Movie(), nullptr);
        ASSERT_NE(mp4.Track(AP4_Track::TYPE_VIDEO), nullptr);
        // Without a key no trace of protection may remain: an entry that carried a 'sinf' would
        // make a reader try to decrypt clear samples.
        EXPECT_EQ(FirstEntry(*mp4.Track(AP4_Track::TYPE_VIDEO))->GetChild(AP4_ATOM_TYPE('s', 'i', 'n', 'f')),
                  nullptr);
    }
    ExpectSameMedia(judge, dir / "clear.mp4", clear, "clear");

    // With a key.
    RunOptions keyed_options;
    keyed_options.key = kKey;
    const RunResult keyed_run = WriteMp4(fixture, whole, dir / "keyed.mp4", keyed_options);
    ASSERT_EQ(keyed_run.result, 0) << "batch " << keyed_run.failed_batch;
    const Bytes keyed = testtools::ReadFileBytes(dir / "keyed.mp4");
    ExpectLayout(source, keyed, "keyed");
    ExpectProtectedVideo(source, keyed);
    if (source.audio) {
        Mp4 a(clear), b(keyed);
        ASSERT_TRUE(a.Track(AP4_Track::TYPE_AUDIO) && b.Track(AP4_Track::TYPE_AUDIO));
        // Compares the raw sample bytes, with no decryption in between, so it fails if the key
        // touches the audio at all. EXPECT_TRUE around the comparison keeps gtest from printing
        // whole tracks on a failure.
        EXPECT_TRUE(a.Samples(*a.Track(AP4_Track::TYPE_AUDIO)) == b.Samples(*b.Track(AP4_Track::TYPE_AUDIO)))
            << "the audio samples differ between the clear and the keyed run";
    }
    const Bytes decrypted = Decrypt(keyed, kKey);
    testtools::WriteFileBytes(dir / "decrypted.mp4", decrypted);
    ExpectSameMedia(judge, dir / "decrypted.mp4", decrypted, "decrypted");

    // A batch per segment, so that most batches start from what the first
    // one was found to hold, and none is demultiplexed twice.
    if (fixture.segments.size() > 1) {
        // Only the list of ranges is exchanged. The segments are offsets into the same whole
        // stream, so the reference and the probes stay valid for this run.
        TsFixture by_segment = fixture;
        by_segment.batches = fixture.segments;
        testtools::LogCapture log;
        RunOptions options;
        options.logger = log.Logger();
        const RunResult run = WriteMp4(by_segment, whole, dir / "segments.mp4", options);
        ASSERT_EQ(run.result, 0) << "batch " << run.failed_batch;
        // Rests on the wording of the writer's log line: were that text to change, this check
        // would pass without testing anything. The rate change test expects the same words exactly
        // once and would then fail, which gives the change away.
        EXPECT_TRUE(log.Find("the streams changed").empty()) << "a batch was demultiplexed twice";
        const Bytes bytes = testtools::ReadFileBytes(dir / "segments.mp4");
        ExpectLayout(source, bytes, "a batch per segment");
        if (!source.hevc) {
            ExpectSameMedia(judge, dir / "segments.mp4", bytes, "a batch per segment");
        } else {
            // The last picture of an HEVC batch lacks the zero byte that the
            // next start code lends it in one piece; the records still hold.
            Mp4 mp4(bytes);
            ASSERT_NE(mp4.Movie(), nullptr);
            AP4_Track* video = mp4.Track(AP4_Track::TYPE_VIDEO);
            AP4_Track* ref_video = reference.Track(AP4_Track::TYPE_VIDEO);
            ASSERT_TRUE(video != nullptr && ref_video != nullptr);
            // Every segment brings its parameter sets again; equal ones must share one description
            // rather than add one per batch.
            EXPECT_EQ(video->GetSampleDescriptionCount(), 1u);
            Bytes ours_config, ref_config;
            ASSERT_TRUE(VideoConfig(*video, 0, ours_config) && VideoConfig(*ref_video, 0, ref_config));
            EXPECT_EQ(ours_config, ref_config) << "hvcC payload, a batch per segment";
        }
    }
}

// The fields are audio, video, hevc, the least number of batches and the seams. Only the restart
// source has a seam, and so gets twice the tolerance on its durations.
INSTANTIATE_TEST_SUITE_P(Sources, HlsWriterSource,
                         ::testing::Values(SourceCase{TsSource::H264Aac, true, true, false, 3},
                                           SourceCase{TsSource::HevcAac, true, true, true, 1},
                                           SourceCase{TsSource::VideoOnly, false, true, false, 1},
                                           SourceCase{TsSource::AudioDelayed, true, true, false, 1},
                                           SourceCase{TsSource::Restart, true, true, false, 1, 1}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) {
                             // gtest puts this into the test's name, so each source name has to be
                             // unique and made of letters and digits.
                             return std::string(testtools::TsSourceName(info.param.source));
                         });

// ---------------------------------------------------------------- focused cases

class HlsWriter : public ::testing::Test {
protected:
    // Skipping and failing here return from Load alone, not from the test that called it. That is
    // why each test checks IsSkipped() and HasFatalFailure() right after the call; without it, the
    // test would run on an empty fixture.
    void Load(TsSource source)
    {
        if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        std::string error;
        ASSERT_TRUE(testtools::GetTsFixture(source, fixture, error)) << error;
        whole = testtools::ReadFileBytes(fixture.whole);
    }
    TsFixture fixture;
    Bytes whole;
    testtools::TempDir dir;
};

TEST_F(HlsWriter, AudioOnlyFailsOnTheFirstBatchAndWritesNothing)
{
    Load(TsSource::AudioOnly);
    if (IsSkipped() || HasFatalFailure()) return;
    testtools::LogCapture log;
    RunOptions options;
    options.key = kKey;
    options.logger = log.Logger();
    const RunResult run = WriteMp4(fixture, whole, dir / "out.mp4", options);
    EXPECT_EQ(run.result, -19711);
    EXPECT_EQ(run.failed_batch, 0u);
    EXPECT_TRUE(std::filesystem::exists(dir / "out.mp4"));
    // The file exists because it is created before the first batch, but not even the file type box
    // may have been written when that batch is refused.
    EXPECT_EQ(std::filesystem::file_size(dir / "out.mp4"), 0u);
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line.level == 4; }))
        << "no level-4 line";
}

TEST_F(HlsWriter, ExtraBoxesFollowTheMovieInAscendingTypeOrder)
{
    Load(TsSource::AudioDelayed);
    if (IsSkipped() || HasFatalFailure()) return;
    RunOptions options;
    // The higher type goes in first, so that a writer keeping the order of insertion would give
    // 'skip' before 'free' and fail.
    options.extra_boxes[0x736B6970] = {1, 2, 3};  // 'skip', added first
    options.extra_boxes[0x66726565] = {4, 5};     // 'free'
    const RunResult run = WriteMp4(fixture, whole, dir / "out.mp4", options);
    ASSERT_EQ(run.result, 0);
    // The writer consumes the table, so the same options cannot be used for a second run that
    // needs these boxes.
    EXPECT_TRUE(options.extra_boxes.empty()) << "the table is emptied";
    const Bytes bytes = testtools::ReadFileBytes(dir / "out.mp4");
    const std::vector<TopBox> boxes = TopLevelBoxes(bytes);
    // The five are ftyp, mdat, moov and the two extra boxes; index 3 is therefore where the tail
    // begins.
    ASSERT_EQ(boxes.size(), 5u) << BoxList(boxes);
    EXPECT_EQ(FourCc(boxes[2].type), "moov");
    const Bytes tail(bytes.begin() + static_cast<std::ptrdiff_t>(boxes[3].offset), bytes.end());
    // Each size counts the 8-byte header as well as the payload: 8 + 2 = 10 for 'free' and 8 + 3 =
    // 11 for 'skip'.
    const Bytes expected = {0, 0, 0, 10, 'f', 'r', 'e', 'e', 4, 5, 0, 0, 0, 11, 's', 'k', 'i', 'p', 1, 2, 3};
    EXPECT_EQ(tail, expected);
}

TEST_F(HlsWriter, LoweredMediaDataLimitSplitsTheMediaData)
{
    Load(TsSource::H264Aac);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_GE(fixture.batches.size(), 3u);
    RunOptions options;
    // Two batches do not fit under it, one does.
    options.media_data_box_limit = 0x800000;
    const RunResult run = WriteMp4(fixture, whole, dir / "out.mp4", options);
    ASSERT_EQ(run.result, 0) << "batch " << run.failed_batch;
    const Bytes bytes = testtools::ReadFileBytes(dir / "out.mp4");
    const std::vector<TopBox> boxes = TopLevelBoxes(bytes);
    // At least four: ftyp, two media data boxes and the moov. This also guarantees the bytes and
    // indexes used below.
    ASSERT_GE(boxes.size(), 4u) << BoxList(boxes);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 36), kAvcFtyp);

    // ftyp, then only media data boxes, back to back, up to the moov.
    size_t mdats = 0;
    size_t media_end = 36;
    // Leaves out the first box and the last, which are checked on their own. media_end ends up as
    // the end of the last media data box.
    for (size_t i = 1; i + 1 < boxes.size(); ++i) {
        ASSERT_EQ(FourCc(boxes[i].type), "mdat") << BoxList(boxes);
        EXPECT_EQ(Get32(bytes, boxes[i].offset), boxes[i].size) << "a 32-bit header";
        // The limit is on the whole box, its header included, not on the payload alone.
        EXPECT_LE(boxes[i].size, options.media_data_box_limit) << "mdat " << i;
        media_end = boxes[i].offset + boxes[i].size;
        ++mdats;
    }
    EXPECT_GE(mdats, 2u) << BoxList(boxes);
    ASSERT_EQ(FourCc(boxes.back().type), "moov");
    EXPECT_EQ(media_end, boxes.back().offset) << "the media data boxes' sizes add up to the moov";

    // Every chunk lies in the payload of one media data box.
    Mp4 mp4(bytes);
    ASSERT_NE(mp4.Movie(), nullptr);
    for (AP4_Track::Type type : {AP4_Track::TYPE_AUDIO, AP4_Track::TYPE_VIDEO}) {
        AP4_Track* track = mp4.Track(type);
        ASSERT_NE(track, nullptr);
        for (AP4_UI64 offset : ChunkOffsets(*track)) {
            // Offsets must avoid the headers between the boxes too: for a box at 36 of size 1000,
            // a chunk may start from 44 to 1035, and 1036 to 1043 would be the next box's header.
            const bool inside = std::any_of(boxes.begin() + 1, boxes.end() - 1, [offset](const TopBox& box) {
                return offset >= box.offset + 8 && offset < box.offset + box.size;
            });
            EXPECT_TRUE(inside) << "track " << track->GetId() << " chunk at " << offset;
        }
    }

    // The samples still match ffmpeg's.
    ExpectSamePacketsAs(dir / "out.mp4", fixture.reference, {"video", "audio"});
}

// A batch whose streams are not those of the batches before (here the
// audio turns from 44.1 to 48 kHz where the time stamps restart) is
// analysed afresh: its samples are timed by its own rate and named by an
// entry of their own; the batches that keep the streams are not.
TEST_F(HlsWriter, ChangedStreamsBetweenBatchesAreAnalysedAfresh)
{
    Load(TsSource::RateChange);
    if (IsSkipped() || HasFatalFailure()) return;
    TsFixture by_segment = fixture;
    by_segment.batches = fixture.segments;
    ASSERT_GE(by_segment.batches.size(), 4u);
    // The change is found at the batch's end (its video is all gathered),
    // or when its first piece of video is to go to the file.
    for (const AP4_UI32 spill : {0u, 4096u}) {
        SCOPED_TRACE("video pieces of " + (spill == 0 ? std::string("the writer's own size") : std::to_string(spill)));
        testtools::LogCapture log;
        RunOptions options;
        options.key = kKey;
        options.logger = log.Logger();
        options.video_spill_bytes = spill;
        const std::filesystem::path out = dir / ("out-" + std::to_string(spill) + ".mp4");
        const RunResult run = WriteMp4(by_segment, whole, out, options);
        ASSERT_EQ(run.result, 0) << "batch " << run.failed_batch;
        // Exactly one: the batch where the rate changes is analysed again, and the ones after it
        // have the new streams already, so they must not set it off once more.
        EXPECT_EQ(log.Find("the streams changed").size(), 1u) << "batches analysed again";
        EXPECT_GE(run.released_batches, 2u) << "the first batch and the one analysed again";

        const Bytes bytes = testtools::ReadFileBytes(out);
        Mp4 mp4(bytes);
        ASSERT_NE(mp4.Movie(), nullptr);
        AP4_Track* audio = mp4.Track(AP4_Track::TYPE_AUDIO);
        ASSERT_NE(audio, nullptr);
        ASSERT_EQ(audio->GetSampleDescriptionCount(), 2u);
        const AP4_UI32 rates[2] = {44100, 48000};
        for (AP4_Ordinal d = 0; d < 2; ++d) {
            auto* entry = dynamic_cast<AP4_AudioSampleDescription*>(audio->GetSampleDescription(d));
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->GetSampleRate(), rates[d]) << "audio entry " << d;
        }
        // Each entry's frames last 1024 samples at its own rate, in the track's
        // 1/90000 s (the typical one: time stamps and the section's end make
        // some differ).
        const double expected[2] = {1024.0 * 90000 / 44100, 1024.0 * 90000 / 48000};
        // The durations are sorted by the description that each sample names, so a sample timed by
        // one rate but filed under the other entry counts against that entry's median. The
        // expected values are about 2089.8 and exactly 1920.
        std::vector<AP4_UI32> durations[2];
        AP4_Sample sample;
        for (AP4_Ordinal i = 0; i < audio->GetSampleCount(); ++i) {
            ASSERT_TRUE(AP4_SUCCEEDED(audio->GetSample(i, sample)));
            const AP4_Ordinal d = sample.GetDescriptionIndex();
            ASSERT_LT(d, 2u);
            durations[d].push_back(sample.GetDuration());
        }
        for (int d = 0; d < 2; ++d) {
            ASSERT_GT(durations[d].size(), 10u) << "audio entry " << d;
            // Only the middle element is needed, so a partial sort will do. Durations are whole
            // ticks, and the tolerance of 1 lets 2089.8 be written as either 2089 or 2090.
            std::nth_element(durations[d].begin(), durations[d].begin() + durations[d].size() / 2, durations[d].end());
            EXPECT_NEAR(durations[d][durations[d].size() / 2], expected[d], 1.0) << "median frame of audio entry " << d;
        }

        // The samples are still ffmpeg's.
        testtools::WriteFileBytes(dir / ("decrypted-" + std::to_string(spill) + ".mp4"), Decrypt(bytes, kKey));
        ExpectSamePacketsAs(dir / ("decrypted-" + std::to_string(spill) + ".mp4"), fixture.reference, {"video"});
    }
}

// Parameter sets that change between batches (the second clip has other
// encoder settings). In the clear each gets an entry of its own; encrypted,
// the track keeps its one entry, as 'avc3', and the first picture of each
// batch carries its parameter sets: a decrypter that restores only a
// track's first entry then gives every frame.
TEST_F(HlsWriter, ChangedParameterSetsKeepOneEncryptedEntry)
{
    Load(TsSource::ParameterChange);
    if (IsSkipped() || HasFatalFailure()) return;
    TsFixture by_segment = fixture;
    by_segment.batches = fixture.segments;
    ASSERT_GE(by_segment.batches.size(), 2u);
    // Decoded frames are compared here instead of packets: parameter sets carried inside the
    // samples change the packets' bytes but not the pictures they decode to.
    const std::vector<std::string> expected = testtools::VideoFrameHashes(fixture.reference);
    ASSERT_FALSE(expected.empty());
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "with a key" : "without a key");
        RunOptions options;
        if (keyed) options.key = kKey;
        const std::filesystem::path out = dir / (keyed ? "keyed.mp4" : "clear.mp4");
        const RunResult run = WriteMp4(by_segment, whole, out, options);
        ASSERT_EQ(run.result, 0) << "batch " << run.failed_batch;
        // Names the file to be judged: the output itself for a run without a key, and its
        // decrypted copy for one with a key.
        std::filesystem::path clear = out;
        if (keyed) {
            clear = dir / "decrypted.mp4";
            // Restores the first entry only, unlike the other tests' Decrypt, to stand for a
            // decrypter that leaves further entries alone. Had the writer added a second encrypted
            // entry, its frames would come out wrong here.
            testtools::WriteFileBytes(clear, testtools::DecryptFile(testtools::ReadFileBytes(out), kKey, kVideoTrackId,
                                                                    testtools::RestoredEntries::FirstOnly));
        }
        const Bytes bytes = testtools::ReadFileBytes(clear);
        Mp4 mp4(bytes);
        ASSERT_NE(mp4.Movie(), nullptr);
        ASSERT_NE(mp4.Track(AP4_Track::TYPE_VIDEO), nullptr);
        std::vector<std::string> types;
        for (AP4_SampleEntry* entry : Entries(*mp4.Track(AP4_Track::TYPE_VIDEO))) {
            types.push_back(entry != nullptr ? FourCc(entry->GetType()) : "none");
        }
        // Two entries in the clear, one for each clip's parameter sets. With a key there is a
        // single 'avc3', the type that allows parameter sets within the samples.
        const std::vector<std::string> want = keyed ? std::vector<std::string>{"avc3"} : std::vector<std::string>(2, "avc1");
        EXPECT_EQ(types, want);
        testtools::ExpectSameHashes(testtools::VideoFrameHashes(clear), expected, "video frame");
    }
}

// Offsets past the 32-bit limit (lowered here) put the whole track's chunk
// offsets in 'co64'; the file reads the same.
TEST_F(HlsWriter, ChunkOffsetsPastTheLimitAreSixtyFourBit)
{
    Load(TsSource::H264Aac);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_GE(fixture.batches.size(), 3u);
    RunOptions options;
    options.key = kKey;
    // Past the first batch's chunks, before the second's.
    options.chunk_offset_limit = fixture.batches[0].size;
    const RunResult run = WriteMp4(fixture, whole, dir / "out.mp4", options);
    ASSERT_EQ(run.result, 0) << "batch " << run.failed_batch;
    const Bytes bytes = testtools::ReadFileBytes(dir / "out.mp4");
    const std::vector<TopBox> boxes = TopLevelBoxes(bytes);
    // The media data limit is left alone here, so there is still one mdat: wide chunk offsets do
    // not depend on the media data being split.
    ASSERT_EQ(boxes.size(), 3u) << BoxList(boxes);
    const TopBox& mdat = boxes[1];

    Mp4 mp4(bytes);
    ASSERT_NE(mp4.Movie(), nullptr);
    for (AP4_Track::Type type : {AP4_Track::TYPE_AUDIO, AP4_Track::TYPE_VIDEO}) {
        AP4_Track* track = mp4.Track(type);
        ASSERT_NE(track, nullptr);
        AP4_TrakAtom* trak = track->GetTrakAtom();
        // A track uses one table for all its chunks, so a single offset over the limit moves the
        // early, small ones to 'co64' too, and no 'stco' may be left beside it.
        EXPECT_NE(trak->FindChild("mdia/minf/stbl/co64"), nullptr) << "track " << track->GetId();
        EXPECT_EQ(trak->FindChild("mdia/minf/stbl/stco"), nullptr) << "track " << track->GetId();
        const std::vector<AP4_UI64> offsets = ChunkOffsets(*track);
        ASSERT_GE(offsets.size(), 3u);
        // The first offset within the limit and the last beyond it show that the track really
        // crosses it. With all of them on one side, the change of table partway through would not
        // be tested.
        EXPECT_LE(offsets.front(), options.chunk_offset_limit);
        EXPECT_GT(offsets.back(), options.chunk_offset_limit);
        for (AP4_UI64 offset : offsets) {
            EXPECT_TRUE(offset >= mdat.offset + 8 && offset < mdat.offset + mdat.size)
                << "track " << track->GetId() << " chunk at " << offset;
        }
    }

    // ffmpeg reads it, and the samples decrypt to ffmpeg's.
    testtools::WriteFileBytes(dir / "decrypted.mp4", Decrypt(bytes, kKey));
    // Packets match only if the offsets in 'co64' lead to the right bytes: a wrong one would make
    // both the decrypter and ffprobe read other data.
    ExpectSamePacketsAs(dir / "decrypted.mp4", fixture.reference, {"video", "audio"});
}

}  // namespace
