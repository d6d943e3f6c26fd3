// AP4_File, AP4_Movie and AP4_Track: files made by ffmpeg read as ffprobe
// reads them; files that do not parse say where; new tracks built from an
// in-memory table come out as files ffprobe reads back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap4/Ap4.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;
using nlohmann::json;
using testtools::Fixture;

// A memory stream holding `bytes`, released with the holder.
struct Stream {
    // The holder owns the reference that comes with `new` and gives it up in the destructor
    // through Release() rather than delete, because streams are reference counted and other code
    // may hold a reference too.
    explicit Stream(const Bytes& bytes)
        : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())))
    {
    }
    Stream() : stream(new AP4_MemoryByteStream()) {}
    ~Stream() { stream->Release(); }
    // A copied holder would share the pointer and call Release() a second time for the same
    // reference.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Copies the whole content from the first byte, wherever the stream's position stands, so the
    // result stays valid after the stream is released.
    Bytes Data() const { return Bytes(stream->GetData(), stream->GetData() + stream->GetDataSize()); }
    AP4_MemoryByteStream* stream;
};

json Probe(const std::filesystem::path& path, const std::string& options)
{
    // Error messages are merged into the output, so a failed run shows ffprobe's own words. If
    // they make the text something other than JSON, the parse below throws nothing and gives a
    // discarded value, for which contains("streams") is false.
    const auto run = testtools::RunCommand("ffprobe -v error -of json " + options + " " +
                                           testtools::Quote(path.string()) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    return json::parse(run.output, nullptr, false);
}

AP4_UI32 FourCC(const std::string& text)
{
    // Any other length gives 0, so a tag that ffprobe does not report, read as an empty string,
    // compares as a mismatch instead of being indexed past its end. For example "isom" gives
    // 0x69736F6D.
    return text.size() == 4 ? AP4_ATOM_TYPE(text[0], text[1], text[2], text[3]) : 0;
}

AP4_UI32 TimeBaseDenominator(const json& stream)
{
    // For "1/44100" the text after the slash gives 44100. Without a slash find() returns npos, and
    // npos + 1 wraps to 0, so the whole string is parsed; an empty string makes stoul throw, which
    // gtest reports as a failure.
    const std::string base = stream.value("time_base", "");
    return static_cast<AP4_UI32>(std::stoul(base.substr(base.find('/') + 1)));
}

// The boxes this layer models at the movie level, as found in a tree.
void ForEachBox(AP4_AtomParent& parent, const std::function<void(AP4_Atom&)>& visit)
{
    // Depth first, each box before its children; `parent` itself is not visited. The next item is
    // read after the visit, so a visitor must not remove the box it is given.
    for (auto* item = parent.GetChildren().FirstItem(); item; item = item->GetNext()) {
        visit(*item->GetData());
        // The list holds AP4_Atom pointers, so the cast asks at run time whether the box has
        // children as well. A leaf gives null and ends the descent there.
        if (auto* child = dynamic_cast<AP4_AtomParent*>(item->GetData())) ForEachBox(*child, visit);
    }
}

bool IsMovieLevelType(AP4_Atom::Type type)
{
    // These are the types GettersAgreeWithFfprobe requires to have a class of their own. A box
    // type missing here is passed over by that check, so a newly modelled type has to be added to
    // be covered.
    switch (type) {
        case AP4_ATOM_TYPE_FTYP:
        case AP4_ATOM_TYPE_MVHD:
        case AP4_ATOM_TYPE_TKHD:
        case AP4_ATOM_TYPE_MDHD:
        case AP4_ATOM_TYPE_HDLR:
        case AP4_ATOM_TYPE_VMHD:
        case AP4_ATOM_TYPE_SMHD:
        case AP4_ATOM_TYPE_ELST:
        case AP4_ATOM_TYPE_DREF:
        case AP4_ATOM_TYPE_URL:
        case AP4_ATOM_TYPE_META:
        case AP4_ATOM_TYPE_TRAK:
            return true;
        default:
            return false;
    }
}

// The first sample's presentation time after the edit list, in the media
// timescale, as a player computes it: empty edits delay, the first edit's
// media time skips.
AP4_SI64 StartPts(AP4_Track& track, AP4_UI32 movie_time_scale)
{
    AP4_Sample first;
    // EXPECT and not ASSERT: the ASSERT macros return without a value, so they compile only in
    // functions returning void.
    EXPECT_EQ(track.GetSample(0, first), AP4_SUCCESS);
    AP4_SI64 start = static_cast<AP4_SI64>(first.GetCts());
    auto* elst = dynamic_cast<AP4_ElstAtom*>(track.GetTrakAtom()->FindChild("edts/elst"));
    if (elst == nullptr) return start;
    // Example: movie timescale 1000, media timescale 12800, first sample at 1024. An empty edit of
    // 500 adds 500 * 12800 / 1000 = 6400, giving 7424; the next edit with media time 1024 returns
    // 6400. The first edit that is not empty ends the search, so later edits have no influence.
    for (const AP4_ElstEntry& entry : elst->GetEntries()) {
        if (entry.m_MediaTime == -1) {
            // Segment durations are in the movie's timescale while sample times are in the track's
            // own, so the delay has to be converted before it is added.
            start += static_cast<AP4_SI64>(
                AP4_ConvertTime(entry.m_SegmentDuration, movie_time_scale, track.GetMediaTimeScale()));
        } else {
            // Samples before the media time (an audio priming delay) are
            // decoded but not shown: the stream starts no earlier than 0.
            return std::max<AP4_SI64>(0, start - entry.m_MediaTime);
        }
    }
    // Reached when the list is empty or holds nothing but empty edits: the delays add up and no
    // media time is taken off.
    return start;
}

// ---------------------------------------------------------------- ffmpeg files

struct ParsedFixture {
    // Members are destroyed in reverse order: the file first, then the stream it reads samples
    // from, then the bytes. Keep the declarations in this order.
    Bytes bytes;
    std::unique_ptr<Stream> stream;
    std::unique_ptr<AP4_File> file;
};

void ParseFixture(const std::filesystem::path& path, ParsedFixture& parsed, AP4_AtomFactory* factory = nullptr)
{
    // The result goes through a parameter because the ASSERT macros need a void function. The
    // stream has to exist before the file is built on it, and it stays in `parsed` because samples
    // are read from it long after parsing.
    parsed.bytes = testtools::ReadFileBytes(path);
    ASSERT_FALSE(parsed.bytes.empty());
    parsed.stream = std::make_unique<Stream>(parsed.bytes);
    parsed.file = factory ? std::make_unique<AP4_File>(*parsed.stream->stream, *factory, false)
                          : std::make_unique<AP4_File>(*parsed.stream->stream);
    ASSERT_EQ(parsed.file->GetParseResult(), AP4_SUCCESS);
    ASSERT_NE(parsed.file->GetMovie(), nullptr);
}

class MovieFromFfmpeg : public ::testing::TestWithParam<Fixture> {};

TEST_P(MovieFromFfmpeg, GettersAgreeWithFfprobe)
{
    std::filesystem::path path;
    SUTURA_REQUIRE_FIXTURE(path, GetParam());
    ParsedFixture parsed;
    ParseFixture(path, parsed);
    AP4_File& file = *parsed.file;
    AP4_Movie& movie = *file.GetMovie();

    // Two readings of one file. With edit lists ignored, ffprobe reports the times and durations
    // as the media tables hold them, which is what the track getters return; with edit lists
    // applied, its start_pts shows their effect and is compared with StartPts.
    const json raw = Probe(path, "-ignore_editlist 1 -show_streams -show_format");
    const json edited = Probe(path, "-show_streams");
    ASSERT_TRUE(raw.contains("streams") && edited.contains("streams"));

    // File type and movie header.
    const json& format = raw["format"];
    ASSERT_NE(file.GetFileType(), nullptr);
    EXPECT_EQ(file.GetFileType()->GetMajorBrand(), FourCC(format["tags"].value("major_brand", "")));
    EXPECT_EQ(std::to_string(file.GetFileType()->GetMinorVersion()), format["tags"].value("minor_version", ""));
    const std::string brands = format["tags"].value("compatible_brands", "");
    // ffprobe joins the brands into one string of four characters each, so 16 characters mean four
    // brands. Comparing the count first also catches an extra brand, which the lookups in the loop
    // would not notice.
    ASSERT_EQ(brands.size(), 4u * file.GetFileType()->GetCompatibleBrands().ItemCount());
    for (size_t i = 0; i < brands.size(); i += 4) {
        EXPECT_TRUE(file.GetFileType()->HasCompatibleBrand(FourCC(brands.substr(i, 4))));
    }
    // Fatal, because the next check divides by the timescale.
    ASSERT_NE(movie.GetTimeScale(), 0u);
    EXPECT_NEAR(static_cast<double>(movie.GetDuration()) / movie.GetTimeScale(),
                std::stod(format.value("duration", "0")), 0.0005);
    EXPECT_EQ(movie.GetDurationMs(), AP4_ConvertTime(movie.GetDuration(), movie.GetTimeScale(), 1000));

    // Where the movie sits against the media.
    bool mdat_before_moov = false;
    // The walk ends at the moov, so an mdat sets the flag only when it comes first; a file with no
    // mdat before the moov keeps it false.
    for (auto* item = file.GetTopLevelAtoms().FirstItem(); item; item = item->GetNext()) {
        if (item->GetData()->GetType() == AP4_ATOM_TYPE_MOOV) break;
        if (item->GetData()->GetType() == AP4_ATOM_TYPE_MDAT) mdat_before_moov = true;
    }
    EXPECT_EQ(file.IsMoovBeforeMdat(), !mdat_before_moov);

    // One track per stream, with ffprobe's values.
    ASSERT_EQ(movie.GetTracks().ItemCount(), raw["streams"].size());
    for (size_t i = 0; i < raw["streams"].size(); ++i) {
        const json& stream = raw["streams"][i];
        SCOPED_TRACE("stream " + std::to_string(i));
        // ffprobe prints the track id in hexadecimal, such as "0x2"; base 16 accepts the prefix
        // and gives 2.
        AP4_Track* track = movie.GetTrack(static_cast<AP4_UI32>(std::stoul(stream.value("id", "0"), nullptr, 16)));
        ASSERT_NE(track, nullptr);
        const bool video = stream.value("codec_type", "") == "video";
        EXPECT_EQ(track->GetType(), video ? AP4_Track::TYPE_VIDEO : AP4_Track::TYPE_AUDIO);
        // Index 0 is the first track of the type, so this holds only while a fixture has at most
        // one video and one audio track.
        EXPECT_EQ(movie.GetTrack(track->GetType(), 0), track);
        EXPECT_EQ(track->GetHandlerType(), video ? AP4_HANDLER_TYPE_VIDE : AP4_HANDLER_TYPE_SOUN);
        EXPECT_EQ(track->GetMediaTimeScale(), TimeBaseDenominator(stream));
        EXPECT_EQ(track->GetMediaDuration(), stream.value("duration_ts", AP4_UI64(0)));
        EXPECT_EQ(std::to_string(track->GetSampleCount()), stream.value("nb_frames", ""));
        EXPECT_EQ(track->GetTrackLanguage(), stream["tags"].value("language", ""));
        EXPECT_EQ(track->GetTrakAtom()->GetHdlrAtom()->GetHandlerName(), stream["tags"].value("handler_name", ""));
        // The track's duration counts in the movie's timescale, unlike GetMediaDuration() above,
        // so the movie's timescale has to be used to turn it into milliseconds.
        EXPECT_EQ(track->GetDurationMs(), AP4_DurationMsFromUnits(track->GetDuration(), movie.GetTimeScale()));
        if (video) {
            // Width and height are 16.16 fixed point: 160 pixels are stored as 160 << 16, and the
            // shift drops the fraction.
            EXPECT_EQ(track->GetWidth() >> 16, stream.value("width", 0u));
            EXPECT_EQ(track->GetHeight() >> 16, stream.value("height", 0u));
        }
        ASSERT_EQ(track->GetSampleDescriptionCount(), 1u);
        ASSERT_NE(track->GetSampleDescription(0), nullptr);
        EXPECT_EQ(track->GetSampleDescription(0)->GetFormat(), FourCC(stream.value("codec_tag_string", "")));
        // The edit list places the first sample where ffprobe starts.
        EXPECT_EQ(StartPts(*track, movie.GetTimeScale()), edited["streams"][i].value("start_pts", AP4_SI64(-1)));
        // A time in milliseconds finds the sample that covers it.
        AP4_Ordinal at_one_second = 0;
        // One second is exactly GetMediaTimeScale() units, so the sample found must start at or
        // before that value and end after it. With 1024 units per sample at 44100, index 43 covers
        // it: 44032 <= 44100 < 45056. The fixtures have to run longer than a second.
        ASSERT_EQ(track->GetSampleIndexForTimeStampMs(1000, at_one_second), AP4_SUCCESS);
        AP4_Sample covering;
        ASSERT_EQ(track->GetSample(at_one_second, covering), AP4_SUCCESS);
        EXPECT_LE(covering.GetDts(), track->GetMediaTimeScale());
        EXPECT_GT(covering.GetDts() + covering.GetDuration(), track->GetMediaTimeScale());
        // The last sample reads from the file.
        AP4_Sample sample;
        AP4_DataBuffer data;
        // The last sample's position depends on the chunk, size and offset tables up to their end,
        // so an error anywhere along them tends to show here.
        ASSERT_EQ(track->ReadSample(track->GetSampleCount() - 1, sample, data), AP4_SUCCESS);
        EXPECT_EQ(data.GetDataSize(), sample.GetSize());
    }

    // Every movie-level box came out as its class, using all its bytes, and
    // the movie box writes back as it was.
    ForEachBox(file, [](AP4_Atom& atom) {
        if (!IsMovieLevelType(atom.GetType())) return;
        SCOPED_TRACE(AP4_FormatFourCC(atom.GetType()));
        // A box read as AP4_UnknownAtom would still write back correctly, so the byte comparison
        // below cannot detect that its class was never used. Trailing bytes would likewise hide
        // fields the class did not read.
        EXPECT_EQ(dynamic_cast<AP4_UnknownAtom*>(&atom), nullptr);
        EXPECT_EQ(atom.GetTrailingBytes().GetDataSize(), 0u);
    });
    AP4_ContainerAtom* moov = movie.GetMoovAtom();
    // The moov's own bytes, cut out of the input by its parsed position and size. The comparison
    // holds because nothing above has changed the tree.
    const Bytes original(parsed.bytes.begin() + static_cast<std::ptrdiff_t>(moov->GetSourceOffset()),
                         parsed.bytes.begin() + static_cast<std::ptrdiff_t>(moov->GetSourceOffset() + moov->GetSize()));
    EXPECT_EQ(WriteOut(*moov), original);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MovieFromFfmpeg,
                         ::testing::Values(Fixture::H264Aac, Fixture::HevcAac, Fixture::AudioOnly, Fixture::EditList,
                                           Fixture::Metadata, Fixture::Co64),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                             return std::string(testtools::FixtureName(info.param));
                         });

TEST(Movie, MetadataItemsReadStructuredAndWriteBackUnchanged)
{
    std::filesystem::path path;
    SUTURA_REQUIRE_FIXTURE(path, Fixture::Metadata);
    // Declared before `parsed`, so the factory that the file was given by reference is destroyed
    // after the file.
    AP4_DefaultAtomFactory factory;
    ASSERT_EQ(factory.AddTypeHandler(new AP4_MetaDataAtomTypeHandler(&factory)), AP4_SUCCESS);
    ParsedFixture parsed;
    ParseFixture(path, parsed, &factory);

    // The title is one of the items' values.
    bool found_title = false;
    ForEachBox(*parsed.file, [&found_title](AP4_Atom& atom) {
        // The |= keeps a match once it is found; a plain assignment would let the next item clear
        // it.
        if (auto* data = dynamic_cast<AP4_DataAtom*>(&atom)) found_title |= data->GetStringValue() == "Sutura";
    });
    EXPECT_TRUE(found_title);
    auto* meta = dynamic_cast<AP4_MetaAtom*>(parsed.file->GetMovie()->GetMoovAtom()->FindChild("udta/meta"));
    ASSERT_NE(meta, nullptr);
    auto* hdlr = dynamic_cast<AP4_HdlrAtom*>(meta->GetChild(AP4_ATOM_TYPE_HDLR));
    ASSERT_NE(hdlr, nullptr);
    EXPECT_EQ(hdlr->GetHandlerType(), AP4_ATOM_TYPE('m', 'd', 't', 'a'));

    Stream out;
    // This writes the whole file, media included, so the structured items must give back exactly
    // the bytes they were read from.
    ASSERT_EQ(parsed.file->Write(*out.stream), AP4_SUCCESS);
    EXPECT_EQ(out.Data(), parsed.bytes);
}

// ---------------------------------------------------------------- parsing small files

Bytes Ftyp()
{
    // 20 bytes: the 8-byte box header, the major brand, the minor version 0x200 = 512 and one
    // compatible brand. The offsets expected below build on this size.
    return Box("ftyp", Cat({{'i', 's', 'o', 'm', 0, 0, 2, 0}, {'i', 's', 'o', 'm'}}));
}

TEST(Movie, ParsingStopsWhereABoxIsBrokenAndSaysWhere)
{
    // The moov's child claims more bytes than the moov holds.
    const Bytes broken_child = Cat({{0, 0, 0, 200}, {'t', 'r', 'a', 'k'}});
    // The moov is well formed in itself: its payload is the 8-byte child header, which claims 200
    // bytes.
    const Bytes file_bytes = Cat({Ftyp(), Box("moov", broken_child), Box("free", {})});
    Stream in(file_bytes);
    AP4_File file(*in.stream);
    EXPECT_EQ(file.GetParseResult(), AP4_ERROR_INVALID_FORMAT);
    EXPECT_EQ(file.GetParseErrorType(), AP4_ATOM_TYPE_TRAK);
    // The moov starts at 20 and its first child after the 8-byte header, at 28. The error names
    // the child that does not fit, not the box around it.
    EXPECT_EQ(file.GetParseErrorOffset(), Ftyp().size() + 8);
    // What came before is kept; nothing after.
    EXPECT_EQ(file.GetTopLevelAtoms().ItemCount(), 1u);
    EXPECT_NE(file.GetFileType(), nullptr);
    EXPECT_EQ(file.GetMovie(), nullptr);

    // A top-level size past the end of the data.
    const Bytes cut = Cat({Ftyp(), {0, 0, 1, 0}, {'m', 'o', 'o', 'v'}, Bytes(20, 0)});
    // Here the moov claims 0x100 = 256 bytes and only 28 are left, so the moov itself is named, at
    // offset 20. An mdat with the same claim is accepted, as SmallFilesParseToTheirEnd shows.
    Stream cut_in(cut);
    AP4_File cut_file(*cut_in.stream);
    EXPECT_EQ(cut_file.GetParseResult(), AP4_ERROR_INVALID_FORMAT);
    EXPECT_EQ(cut_file.GetParseErrorType(), AP4_ATOM_TYPE_MOOV);
    EXPECT_EQ(cut_file.GetParseErrorOffset(), Ftyp().size());
}

TEST(Movie, SmallFilesParseToTheirEnd)
{
    // The smallest movie these tests need: an mvhd with timescale 600 and duration 1200, which is
    // 2000 ms. The temporary atom lives until the end of the full expression, long enough for
    // WriteOut.
    const Bytes moov = Box("moov", WriteOut(*std::make_unique<AP4_MvhdAtom>(0, 0, 600, 1200)));
    // `top_level` counts the boxes kept. In the moov-only case reading ends after ftyp and moov,
    // so the count is 2 and the mdat behind them is never listed. Three stray bytes are too few
    // for an 8-byte header and are ignored. Size 0 is the format's way of saying that a box runs
    // to the end of the file.
    const struct {
        const char* name;
        Bytes bytes;
        bool moov_only;
        AP4_Cardinal top_level;
        bool moov_before_mdat;
    } cases[] = {
        {"moov then mdat", Cat({Ftyp(), moov, Box("mdat", {1, 2, 3})}), false, 3, true},
        {"mdat then moov", Cat({Ftyp(), Box("mdat", {1, 2, 3}), moov}), false, 3, false},
        {"moov only stops after moov", Cat({Ftyp(), moov, Box("mdat", {1}), Box("free", {})}), true, 2, true},
        {"a few stray bytes at the end", Cat({Ftyp(), moov, {0, 0, 0}}), false, 2, true},
        {"mdat running past the end is cut", Cat({Ftyp(), moov, {0, 0, 1, 0}, {'m', 'd', 'a', 't'}, {9}}), false, 3,
         true},
        {"size 0 runs to the end", Cat({Ftyp(), moov, {0, 0, 0, 0}, {'m', 'd', 'a', 't'}, {9, 9}}), false, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream in(c.bytes);
        AP4_File file(*in.stream, c.moov_only);
        EXPECT_EQ(file.GetParseResult(), AP4_SUCCESS);
        EXPECT_EQ(file.GetTopLevelAtoms().ItemCount(), c.top_level);
        EXPECT_EQ(file.IsMoovBeforeMdat(), c.moov_before_mdat);
        ASSERT_NE(file.GetMovie(), nullptr);
        EXPECT_EQ(file.GetMovie()->GetTimeScale(), 600u);
        EXPECT_EQ(file.GetMovie()->GetDurationMs(), 2000u);
        EXPECT_EQ(file.GetMovie()->GetMoovAtom()->GetParent(), &file);
    }
}

TEST(Movie, SetFileTypeReplacesTheFtypAndPutsItFirst)
{
    const Bytes moov = Box("moov", WriteOut(*std::make_unique<AP4_MvhdAtom>(0, 0, 1000, 0)));
    // The ftyp is deliberately not the first box, so the test can tell moving it to the front from
    // replacing it in place.
    Stream in(Cat({Box("free", {}), Ftyp(), moov}));
    AP4_File file(*in.stream);
    ASSERT_EQ(file.GetParseResult(), AP4_SUCCESS);
    const AP4_UI32 brands[] = {AP4_ATOM_TYPE('o', 'p', 'f', '2'), AP4_ATOM_TYPE('i', 's', 'o', 'm')};
    ASSERT_EQ(file.SetFileType(AP4_ATOM_TYPE('m', 'p', '4', '2'), 1, brands, 2), AP4_SUCCESS);
    // Still three boxes: the old ftyp is gone rather than kept beside the new one, which the
    // lookup of a second ftyp below confirms.
    ASSERT_EQ(file.GetTopLevelAtoms().ItemCount(), 3u);
    EXPECT_EQ(file.GetTopLevelAtoms().FirstItem()->GetData(), file.GetFileType());
    EXPECT_EQ(file.GetChild(AP4_ATOM_TYPE_FTYP, 1), nullptr);
    EXPECT_TRUE(file.GetFileType()->HasCompatibleBrand(AP4_ATOM_TYPE('o', 'p', 'f', '2')));

    Stream out;
    ASSERT_EQ(file.Write(*out.stream), AP4_SUCCESS);
    const Bytes expected_ftyp =
        Box("ftyp", Cat({{'m', 'p', '4', '2', 0, 0, 0, 1}, {'o', 'p', 'f', '2', 'i', 's', 'o', 'm'}}));
    EXPECT_EQ(out.Data(), Cat({expected_ftyp, Box("free", {}), moov}));

    // A file around a new movie gets one too, before the movie.
    AP4_File fresh(new AP4_Movie(1000));
    ASSERT_EQ(fresh.SetFileType(AP4_ATOM_TYPE('i', 's', 'o', 'm'), 0), AP4_SUCCESS);
    ASSERT_EQ(fresh.GetTopLevelAtoms().ItemCount(), 2u);
    EXPECT_EQ(fresh.GetTopLevelAtoms().LastItem()->GetData(), fresh.GetMovie()->GetMoovAtom());
}

TEST(Movie, TimeConversionsRoundAndTruncateAsDocumented)
{
    // Both functions see the same input but round differently: 2999 at 3000 is 999.67 ms, which
    // converts to 1000 but counts as 999 whole milliseconds. 1 at 4 to a timescale of 2 is 0.5 and
    // rounds up to 1. A source timescale of 0 gives 0 instead of dividing, and a result too large
    // for 64 bits stays at UINT64_MAX.
    const struct {
        AP4_UI64 value;
        AP4_UI32 from;
        AP4_UI32 to;
        AP4_UI64 converted;  // rounded to the nearest, halves up
        AP4_UI64 ms;         // value at `from` in whole milliseconds
    } cases[] = {
        {60000, 1000, 44100, 2646000, 60000},
        {1, 3, 2, 1, 333},
        {1, 4, 2, 1, 250},
        {2999, 3000, 1000, 1000, 999},
        {5, 0, 1000, 0, 0},
        {UINT64_MAX, 1, 1000, UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.from));
        EXPECT_EQ(AP4_ConvertTime(c.value, c.from, c.to), c.converted);
        EXPECT_EQ(AP4_DurationMsFromUnits(c.value, c.from), c.ms);
    }
}

// ---------------------------------------------------------------- new tracks

TEST(Movie, NewTracksBuildTheirBoxesAndJoinTheMovie)
{
    AP4_Movie movie;  // timescale 0: the first track's media timescale
    // The two durations describe the same 60 s: 60000 at the movie timescale 1000 and 2646000 at
    // the media timescale 44100. Id 0 leaves the numbering to AddTrack.
    auto audio = std::make_unique<AP4_Track>(AP4_Track::TYPE_AUDIO, nullptr, 0, 1000, 60000, 44100, 2646000, "eng",
                                             0, 0);
    AP4_TrakAtom* trak = audio->GetTrakAtom();
    // The whole track box, in order, with the sizes of its layout.
    const struct {
        const char* path;
        AP4_UI64 size;
    } layout[] = {{"tkhd", 92}, {"mdia/mdhd", 32}, {"mdia/hdlr", 53}, {"mdia/minf/smhd", 16},
                  {"mdia/minf/dinf", 36}, {"mdia/minf/dinf/dref", 28}, {"mdia/minf/dinf/dref/url ", 12}};
    // The nested sizes add up: the 'url ' box takes 12 bytes, dref adds a 12-byte header and a
    // 4-byte count for 28, and dinf another 8 for 36.
    for (const auto& box : layout) {
        SCOPED_TRACE(box.path);
        ASSERT_NE(trak->FindChild(box.path), nullptr);
        EXPECT_EQ(trak->FindChild(box.path)->GetSize(), box.size);
    }
    EXPECT_EQ(trak->FindChild("mdia/minf/stbl"), nullptr);  // no table, no stbl
    EXPECT_EQ(trak->FindChild("edts"), nullptr);
    // Volume is 8.8 fixed point, so 0x0100 is 1.0. Flags 7 combine enabled (1), in movie (2) and
    // in preview (4). Flag 1 on the 'url ' box says the media is in the same file, which is why
    // the box carries no address.
    EXPECT_EQ(trak->GetTkhdAtom()->GetVolume(), 0x0100);
    EXPECT_EQ(trak->GetTkhdAtom()->GetFlags(), 7u);
    EXPECT_EQ(trak->FindChild("mdia/minf/dinf/dref/url ")->GetFlags(), 1u);
    EXPECT_EQ(audio->GetTrackLanguage(), "eng");
    EXPECT_EQ(audio->GetType(), AP4_Track::TYPE_AUDIO);
    EXPECT_EQ(audio->GetDurationMs(), 60000u);

    // The unique_ptr gives the track up only after AddTrack has succeeded; if the assertion fails,
    // the test still owns the track and frees it.
    ASSERT_EQ(movie.AddTrack(audio.get()), AP4_SUCCESS);
    AP4_Track* audio_track = audio.release();  // the movie owns it now
    EXPECT_EQ(audio_track->GetId(), 1u);
    // The movie had no timescale and takes 44100 from this track. The track's duration, given at
    // 1000, is rescaled with it: 60000 * 44100 / 1000 = 2646000.
    EXPECT_EQ(movie.GetTimeScale(), 44100u);
    EXPECT_EQ(audio_track->GetDuration(), 2646000u);
    EXPECT_EQ(movie.GetDuration(), 2646000u);

    auto video = std::make_unique<AP4_Track>(AP4_Track::TYPE_VIDEO, nullptr, 0, 0, 61000, 12800, 780800, "und",
                                             160u << 16, 120u << 16);
    EXPECT_EQ(video->GetMovieTimeScale(), 1000u);  // 0 means 1000
    ASSERT_NE(video->GetTrakAtom()->FindChild("mdia/minf/vmhd"), nullptr);
    EXPECT_EQ(video->GetTrakAtom()->FindChild("mdia/minf/vmhd")->GetFlags(), 1u);
    ASSERT_EQ(movie.AddTrack(video.get()), AP4_SUCCESS);
    AP4_Track* video_track = video.release();
    EXPECT_EQ(video_track->GetId(), 2u);
    EXPECT_EQ(video_track->GetDuration(), 2690100u);  // 61 s at 44100
    // The movie lasts as long as its longest track: 61 s of video against 60 s of audio.
    EXPECT_EQ(movie.GetDuration(), 2690100u);
    EXPECT_EQ(movie.GetTrack(2), video_track);
    EXPECT_EQ(movie.GetTrack(AP4_Track::TYPE_VIDEO), video_track);
    EXPECT_EQ(movie.GetTrack(AP4_Track::TYPE_VIDEO, 1), nullptr);

    // mvhd first, then the tracks in the order they were added.
    auto* moov = movie.GetMoovAtom();
    ASSERT_EQ(moov->GetChildren().ItemCount(), 3u);
    EXPECT_EQ(moov->GetChildren().FirstItem()->GetData(), movie.GetMvhdAtom());
    EXPECT_EQ(moov->GetChild(AP4_ATOM_TYPE_TRAK, 1), video_track->GetTrakAtom());
    // All ones is the format's value for "search for a free id", so it does not have to follow the
    // ids handed out.
    EXPECT_EQ(movie.GetMvhdAtom()->GetNextTrackId(), 0xFFFFFFFFu);
    // A track already in a movie cannot join another.
    AP4_Movie other;
    EXPECT_EQ(other.AddTrack(video_track), AP4_ERROR_INVALID_PARAMETERS);
}

// The samples of a track, as (offset, size, dts, cts, sync).
struct SampleInfo {
    AP4_UI64 offset;
    AP4_Size size;
    AP4_UI64 dts;
    AP4_UI64 cts;
    bool sync;
    // Exact on all five fields. The same comparison serves the packets ffprobe reports and the
    // samples read back by this layer.
    bool operator==(const SampleInfo& o) const
    {
        return offset == o.offset && size == o.size && dts == o.dts && cts == o.cts && sync == o.sync;
    }
};

std::vector<SampleInfo> Samples(AP4_Track& track)
{
    std::vector<SampleInfo> out;
    for (AP4_Ordinal i = 0; i < track.GetSampleCount(); ++i) {
        AP4_Sample sample;
        EXPECT_EQ(track.GetSample(i, sample), AP4_SUCCESS);
        out.push_back({sample.GetOffset(), sample.GetSize(), sample.GetDts(), sample.GetCts(), sample.IsSync()});
    }
    return out;
}

TEST(Movie, NewTracksFromInMemoryTablesAreReadBackByFfprobe)
{
    std::filesystem::path source_path;
    SUTURA_REQUIRE_FIXTURE(source_path, Fixture::H264Aac);
    ParsedFixture source;
    ParseFixture(source_path, source);

    // The media of every source track, one after the other, after a header
    // of fixed size; the tables point into that buffer.
    const AP4_UI64 media_start = 8;
    Bytes media;
    Stream media_stream;  // what the samples refer to (the tables only need their sizes)
    // Handed to `file` on the next line; the test goes on using the plain pointer and does not
    // delete it.
    AP4_Movie* movie = new AP4_Movie();
    AP4_File file(movie);
    const AP4_UI32 brands[] = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), AP4_ATOM_TYPE('a', 'v', 'c', '1')};
    ASSERT_EQ(file.SetFileType(AP4_ATOM_TYPE('i', 's', 'o', 'm'), 512, brands, 2), AP4_SUCCESS);

    struct Expected {
        std::string codec;
        AP4_UI32 time_scale;
        AP4_UI64 duration;
        std::vector<SampleInfo> samples;  // offsets in the new file
    };
    std::vector<Expected> expected;
    for (auto* item = source.file->GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext()) {
        AP4_Track& from = *item->GetData();
        auto table = std::make_unique<AP4_SyntheticSampleTable>(7);
        ASSERT_NE(from.GetSampleDescription(0), nullptr);
        // The description belongs to the source track, so the new table gets a clone of its own.
        ASSERT_EQ(table->AddSampleDescription(from.GetSampleDescription(0)->Clone()), AP4_SUCCESS);
        Expected track_expected{from.GetType() == AP4_Track::TYPE_VIDEO ? "h264" : "aac", from.GetMediaTimeScale(),
                                from.GetMediaDuration(), {}};
        for (AP4_Ordinal i = 0; i < from.GetSampleCount(); ++i) {
            AP4_Sample sample;
            AP4_DataBuffer data;
            ASSERT_EQ(from.ReadSample(i, sample, data), AP4_SUCCESS);
            // Taken before the sample is appended, so it is where the sample will start: the first
            // is at 8, and after one of 700 bytes the next is at 708.
            const AP4_UI64 offset = media_start + media.size();
            media.insert(media.end(), data.GetData(), data.GetData() + data.GetDataSize());
            ASSERT_EQ(table->AddSample(*media_stream.stream, offset, sample.GetSize(), sample.GetDuration(), 0,
                                       sample.GetDts(), sample.GetCtsDelta(), sample.IsSync()),
                      AP4_SUCCESS);
            track_expected.samples.push_back(
                {offset, sample.GetSize(), sample.GetDts(), sample.GetCts(), sample.IsSync()});
        }
        const AP4_Track::Type type = from.GetType();
        auto track = std::make_unique<AP4_Track>(type, table.release(), 0, 1000, from.GetDurationMs(),
                                                 from.GetMediaTimeScale(), from.GetMediaDuration(), "und",
                                                 from.GetWidth(), from.GetHeight());
        ASSERT_NE(track->GetTrakAtom()->FindChild("mdia/minf/stbl/stsd"), nullptr);
        // The generated offsets count from the track's first chunk.
        ASSERT_EQ(track->GetTrakAtom()->AdjustChunkOffsets(static_cast<AP4_SI64>(track_expected.samples[0].offset)),
                  AP4_SUCCESS);
        ASSERT_EQ(movie->AddTrack(track.get()), AP4_SUCCESS);
        track.release();
        expected.push_back(track_expected);
    }
    ASSERT_EQ(file.GetTopLevelAtoms().ItemCount(), 2u);  // ftyp, moov

    // ftyp, mdat, moov.
    Stream out;
    AP4_FtypAtom* ftyp = file.GetFileType();
    Bytes header;
    Put32(header, static_cast<AP4_UI32>(8 + media.size()));
    header.insert(header.end(), {'m', 'd', 'a', 't'});
    // The offsets were computed with media_start before this header existed, so its length has to
    // match.
    ASSERT_EQ(header.size(), media_start);
    // The media offsets above assumed the mdat right at the start: move
    // every track by the ftyp in front of it.
    for (auto* item = movie->GetTracks().FirstItem(); item; item = item->GetNext()) {
        // The ftyp here is 24 bytes: header, major brand, minor version and two compatible brands.
        // The first sample of the first track therefore moves from 8 to 32. The moov must be
        // written after this, or it would carry the old offsets.
        ASSERT_EQ(item->GetData()->GetTrakAtom()->AdjustChunkOffsets(static_cast<AP4_SI64>(ftyp->GetSize())),
                  AP4_SUCCESS);
    }
    // Written piece by piece because `file` holds no mdat; file.Write would give the ftyp and the
    // moov alone.
    ASSERT_EQ(ftyp->Write(*out.stream), AP4_SUCCESS);
    ASSERT_EQ(out.stream->Write(header.data(), static_cast<AP4_Size>(header.size())), AP4_SUCCESS);
    ASSERT_EQ(out.stream->Write(media.data(), static_cast<AP4_Size>(media.size())), AP4_SUCCESS);
    ASSERT_EQ(movie->GetMoovAtom()->Write(*out.stream), AP4_SUCCESS);
    for (Expected& track : expected) {
        for (SampleInfo& sample : track.samples) sample.offset += ftyp->GetSize();
    }

    testtools::TempDir dir;
    const auto path = dir / "new.mp4";
    const Bytes written = out.Data();
    testtools::WriteFileBytes(path, written);

    // ffprobe: codec, timescale, duration, sample count and every packet.
    const json probe = Probe(path, "-ignore_editlist 1 -show_streams -show_packets");
    ASSERT_TRUE(probe.contains("streams"));
    ASSERT_EQ(probe["streams"].size(), expected.size());
    for (size_t t = 0; t < expected.size(); ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        const json& stream = probe["streams"][t];
        EXPECT_EQ(stream.value("codec_name", ""), expected[t].codec);
        EXPECT_EQ(TimeBaseDenominator(stream), expected[t].time_scale);
        EXPECT_EQ(stream.value("duration_ts", AP4_UI64(0)), expected[t].duration);
        EXPECT_EQ(stream.value("nb_frames", ""), std::to_string(expected[t].samples.size()));
        std::vector<SampleInfo> packets;
        for (const json& packet : probe["packets"]) {
            // ffprobe lists the packets of both streams in one array, so each pass picks out its
            // own. Within a stream their order is the sample order, which the index-by-index
            // comparison relies on.
            if (packet.value("stream_index", -1) != static_cast<int>(t)) continue;
            // ffprobe prints pos and size as strings but dts and pts as numbers, hence the
            // different conversions. A 'K' in the flags marks a key frame and corresponds to the
            // sync flag.
            packets.push_back({std::stoull(packet.value("pos", "0")),
                               static_cast<AP4_Size>(std::stoul(packet.value("size", "0"))),
                               packet.value("dts", AP4_UI64(0)), packet.value("pts", AP4_UI64(0)),
                               packet.value("flags", "").find('K') != std::string::npos});
        }
        ASSERT_EQ(packets.size(), expected[t].samples.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            ASSERT_TRUE(packets[i] == expected[t].samples[i]) << "packet " << i;
        }
    }

    // Our own layer reads the same samples back.
    Stream in(written);
    AP4_File reread(*in.stream);
    ASSERT_EQ(reread.GetParseResult(), AP4_SUCCESS);
    ASSERT_NE(reread.GetMovie(), nullptr);
    ASSERT_EQ(reread.GetMovie()->GetTracks().ItemCount(), expected.size());
    size_t t = 0;
    for (auto* item = reread.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext(), ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        // Ids follow the order in which the tracks were added, starting at 1.
        EXPECT_EQ(item->GetData()->GetId(), t + 1);
        EXPECT_TRUE(Samples(*item->GetData()) == expected[t].samples);
    }
}

}  // namespace
