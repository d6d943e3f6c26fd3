// `sutura info`: what an MP4 file holds, as our MP4 layer reads it: the box
// tree and a summary of every track, as text or as one JSON document.
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4Track.h"
#include "cli/Commands.h"
#include "cli/FileStream.h"

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

// Reads an MP4 file and prints its box tree and a summary of its tracks. RunInfo parses the
// arguments, opens the stream, lets AP4_File parse it, and copies what is to be shown into plain
// BoxInfo and TrackInfo values. Only then does it print them, through BoxJson and TrackJson or
// through PrintBox and PrintTrack, so a file that fails on the way leaves stdout empty. The
// printing functions touch neither the parser nor the stream. A failure comes back as text in
// `error`, which Fail writes to stderr.
const char kInfoUsage[] =
    "usage: sutura info FILE [--json] [--samples]\n"
    "\n"
    "Shows the boxes of an MP4 file (type, offset, size and the fields that\n"
    "matter) and a summary of each track.\n"
    "\n";

struct Options {
    std::string path;
    bool json = false;
    bool samples = false;
};

// A copy of one box that holds its children by value, so the whole tree is freed with its root.
// The fields reach the text output only; BoxJson leaves them out.
struct BoxInfo {
    std::string type;
    AP4_UI64 offset = 0;
    AP4_UI64 size = 0;
    std::vector<AP4_FieldInspector::Field> fields;
    std::vector<BoxInfo> children;
};

// DescribeTrack fills this by position from a braced list. The first four members share one type,
// so changing their order here without changing it there would compile and swap the values.
struct SampleInfo {
    AP4_UI64 offset;
    AP4_UI64 size;
    AP4_UI64 dts;
    AP4_UI64 cts;
    bool sync;
};

// The flags visual, audio and is_protected tell whether the values that follow them were read.
// Both output forms test the flag first, so the zero defaults are not shown as a real width or
// channel count. At most one of visual and audio is set.
struct TrackInfo {
    AP4_UI32 id = 0;
    std::string handler;
    std::string codec;
    AP4_UI64 timescale = 0;
    AP4_UI64 duration = 0;
    AP4_UI64 sample_count = 0;
    bool visual = false;
    AP4_UI64 width = 0;
    AP4_UI64 height = 0;
    bool audio = false;
    AP4_UI64 channels = 0;
    AP4_UI64 sample_rate = 0;
    bool is_protected = false;
    std::string scheme;
    std::string original_format;
    std::vector<SampleInfo> samples;
};

// Copies a box and, by recursion, everything below it. A box counts as a container when it is also
// an AP4_AtomParent, which the dynamic_cast finds out; any other box ends the recursion with no
// children. The children keep their order in the parent.
BoxInfo DescribeBox(AP4_Atom& atom)
{
    BoxInfo info;
    info.type = AP4_FormatFourCC(atom.GetType());
    // A source offset with every bit set means that no position is known, and it is reported as 0
    // rather than as a huge number.
    info.offset = atom.GetSourceOffset() == static_cast<AP4_Position>(-1) ? 0 : atom.GetSourceOffset();
    info.size = atom.GetSize();
    AP4_FieldInspector inspector;
    atom.DescribeFields(inspector);
    // When the inspection fails the fields are dropped as a whole, so no partial list is shown;
    // the box still appears with its type, offset and size.
    if (AP4_SUCCEEDED(inspector.GetResult())) info.fields = inspector.GetFields();
    if (auto* parent = dynamic_cast<AP4_AtomParent*>(&atom)) {
        for (auto* item = parent->GetChildren().FirstItem(); item; item = item->GetNext()) {
            info.children.push_back(DescribeBox(*item->GetData()));
        }
    }
    return info;
}

// The box as it would be written, header included.
std::vector<AP4_UI08> BoxBytes(AP4_Atom& atom)
{
    std::vector<AP4_UI08> bytes;
    AP4_MemoryByteStream* out = new AP4_MemoryByteStream();  // count starts at 1
    // The holder takes over the first reference, so the stream is released on success and on
    // failure alike. The bytes are copied out before that happens.
    StreamPtr<AP4_MemoryByteStream> holder(out);
    // A failed write leaves the vector empty, which FourCCAfterHeader treats like a box too short
    // to hold a code.
    if (AP4_SUCCEEDED(atom.Write(*out))) bytes.assign(out->GetData(), out->GetData() + out->GetDataSize());
    return bytes;
}

// The four-character code `skip` bytes after the box's header, or "".
std::string FourCCAfterHeader(AP4_Atom* atom, size_t skip)
{
    if (atom == nullptr) return "";
    const std::vector<AP4_UI08> bytes = BoxBytes(*atom);
    if (bytes.size() < 8) return "";
    // A 32-bit size field of 1 means that the real size follows the type as 64 bits, which makes
    // the header 16 bytes long instead of 8.
    const size_t header = AP4_BytesToUInt32BE(bytes.data()) == 1 ? 16 : 8;
    // With an 8-byte header, skip 0 needs 12 bytes and reads bytes 8 to 11; skip 4 needs 16 bytes
    // and reads bytes 12 to 15.
    if (bytes.size() < header + skip + 4) return "";
    return AP4_FormatFourCC(AP4_BytesToUInt32BE(bytes.data() + header + skip));
}

// Fills info from the track's headers and its first sample entry, and lists the samples only on
// request. A track without a sample entry is no error: its codec stays empty and its flags stay
// false. On failure `error` holds the message and info may be partly filled, so the caller must
// not use it.
AP4_Result DescribeTrack(AP4_Track& track, bool with_samples, AP4_LargeSize file_size, TrackInfo& info,
                         std::string& error)
{
    info.id = track.GetId();
    info.handler = AP4_FormatFourCC(track.GetHandlerType());
    info.timescale = track.GetMediaTimeScale();
    info.duration = track.GetMediaDuration();
    info.sample_count = track.GetSampleCount();

    AP4_Atom* entry = nullptr;
    if (AP4_TrakAtom* trak = track.GetTrakAtom()) {
        if (auto* stsd = dynamic_cast<AP4_ContainerAtom*>(trak->FindChild("mdia/minf/stbl/stsd"))) {
            // Only the first sample entry is looked at; a track with several is described by that
            // one alone.
            if (auto* first = stsd->GetChildren().FirstItem()) entry = first->GetData();
        }
    }
    if (entry != nullptr) {
        info.codec = AP4_FormatFourCC(entry->GetType());
        // The entry's class decides which values can be read, not the handler type. An entry of
        // neither class keeps its codec name but gets no picture size or channels.
        if (auto* visual = dynamic_cast<AP4_VisualSampleEntry*>(entry)) {
            info.visual = true;
            info.width = visual->GetWidth();
            info.height = visual->GetHeight();
        } else if (auto* audio = dynamic_cast<AP4_AudioSampleEntry*>(entry)) {
            info.audio = true;
            info.channels = audio->GetChannelCount();
            info.sample_rate = audio->GetSampleRate();
        }
        if (auto* parent = dynamic_cast<AP4_AtomParent*>(entry)) {
            // The 'sinf' box alone marks the track as protected. If 'frma' or 'schm' is absent
            // inside it, FourCCAfterHeader gets a null pointer and that name stays empty.
            if (parent->GetChild(AP4_ATOM_TYPE('s', 'i', 'n', 'f')) != nullptr) {
                info.is_protected = true;
                // 'frma': the original format right after the header; 'schm':
                // the scheme after version and flags.
                info.original_format = FourCCAfterHeader(parent->FindChild("sinf/frma"), 0);
                info.scheme = FourCCAfterHeader(parent->FindChild("sinf/schm"), 4);
            }
        }
    }
    if (!with_samples) return AP4_SUCCESS;

    // The samples of one track cannot hold more bytes than the file: a table
    // claiming more (a constant sample size over a huge count, chunks at one
    // offset) lies, and is not listed at length.
    AP4_UI64 track_bytes = 0;
    for (AP4_Ordinal i = 0; i < info.sample_count; ++i) {
        AP4_Sample sample;
        const AP4_Result result = track.GetSample(i, sample);
        if (AP4_FAILED(result)) {
            error = "track " + std::to_string(info.id) + ": cannot read sample " + std::to_string(i) + " (" +
                    AP4_ResultText(result) + ")";
            return result;
        }
        // Only samples inside the file are real; the walk stops at the first
        // one that is not, so a table that lies cannot make it run long.
        AP4_UI64 end = 0;
        // The sum is checked for overflow before it is compared, since a wrapped end could look
        // small. In a file of 1000 bytes a sample at 900 with size 100 ends at 1000 and passes;
        // with size 101 it is refused.
        if (!AP4_CheckedAdd(sample.GetOffset(), sample.GetSize(), end) || end > file_size) {
            error = "track " + std::to_string(info.id) + ": sample " + std::to_string(i) + " (offset " +
                    std::to_string(sample.GetOffset()) + ", size " + std::to_string(sample.GetSize()) +
                    ") lies past the end of the file";
            return AP4_ERROR_INVALID_FORMAT;
        }
        // This catches samples that each fit but overlap. With a file of 1000 bytes and samples of
        // 400 bytes all at offset 0, the total runs 400, 800, 1200, and sample 2 is refused.
        if (!AP4_CheckedAdd(track_bytes, sample.GetSize(), track_bytes) || track_bytes > file_size) {
            error = "track " + std::to_string(info.id) + ": its samples up to " + std::to_string(i) +
                    " hold more bytes than the file";
            return AP4_ERROR_INVALID_FORMAT;
        }
        info.samples.push_back(
            {sample.GetOffset(), sample.GetSize(), sample.GetDts(), sample.GetCts(), sample.IsSync()});
    }
    return AP4_SUCCESS;
}

// Builds the object from the leaves up. The children entry is there for a leaf too, as an empty
// array, so a reader of the JSON need not test for it. The keys come out in the order written
// here, because Json is the ordered variant.
Json BoxJson(const BoxInfo& box)
{
    Json children = Json::array();
    for (const BoxInfo& child : box.children) children.push_back(BoxJson(child));
    return Json{{"type", box.type}, {"offset", box.offset}, {"size", box.size}, {"children", children}};
}

// Keys that do not apply are left out rather than set to zero or null: picture size, audio values
// and protection appear only with their flag. The samples array depends on the option instead, so
// with --samples a track without samples still has an empty one.
Json TrackJson(const TrackInfo& track, bool with_samples)
{
    Json out{{"id", track.id},
             {"handler", track.handler},
             {"codec", track.codec},
             {"timescale", track.timescale},
             {"duration", track.duration},
             {"sample_count", track.sample_count}};
    if (track.visual) {
        out["width"] = track.width;
        out["height"] = track.height;
    }
    if (track.audio) {
        out["channels"] = track.channels;
        out["sample_rate"] = track.sample_rate;
    }
    if (track.is_protected) out["protection"] = {{"scheme", track.scheme}, {"original_format", track.original_format}};
    if (with_samples) {
        Json samples = Json::array();
        for (const SampleInfo& s : track.samples) {
            samples.push_back(
                {{"offset", s.offset}, {"size", s.size}, {"dts", s.dts}, {"cts", s.cts}, {"sync", s.sync}});
        }
        out["samples"] = samples;
    }
    return out;
}

// Prints a box before its children, two spaces deeper per level: a box at depth 2 starts after
// four spaces. The line is built as one string because the number of fields varies.
void PrintBox(const BoxInfo& box, int depth)
{
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    line += "[" + box.type + "] offset=" + std::to_string(box.offset) + " size=" + std::to_string(box.size);
    for (const AP4_FieldInspector::Field& field : box.fields) line += " " + field.name + "=" + field.value;
    std::printf("%s\n", line.c_str());
    for (const BoxInfo& child : box.children) PrintBox(child, depth + 1);
}

// The summary is one line put together by several printf calls, so the line break comes only after
// the optional parts. The sample loop needs no option: without --samples DescribeTrack leaves the
// list empty. Counts are cast to match the %llu format.
void PrintTrack(const TrackInfo& track)
{
    std::printf("track %u: handler %s, codec %s, timescale %llu, duration %llu, %llu samples", track.id,
                track.handler.c_str(), track.codec.c_str(), static_cast<unsigned long long>(track.timescale),
                static_cast<unsigned long long>(track.duration), static_cast<unsigned long long>(track.sample_count));
    if (track.visual) {
        std::printf(", %llux%llu", static_cast<unsigned long long>(track.width),
                    static_cast<unsigned long long>(track.height));
    }
    if (track.audio) {
        std::printf(", %llu channels at %llu Hz", static_cast<unsigned long long>(track.channels),
                    static_cast<unsigned long long>(track.sample_rate));
    }
    std::printf("\n");
    if (track.is_protected) {
        std::printf("  protected: scheme %s, original format %s\n", track.scheme.c_str(),
                    track.original_format.c_str());
    }
    for (size_t i = 0; i < track.samples.size(); ++i) {
        const SampleInfo& s = track.samples[i];
        std::printf("  sample %zu: offset=%llu size=%llu dts=%llu cts=%llu%s\n", i,
                    static_cast<unsigned long long>(s.offset), static_cast<unsigned long long>(s.size),
                    static_cast<unsigned long long>(s.dts), static_cast<unsigned long long>(s.cts),
                    s.sync ? " sync" : "");
    }
}

// Returns the exit status, so that a caller can report and leave in one statement.
int Fail(const Options& options, const std::string& message)
{
    std::fprintf(stderr, "sutura: %s: %s\n", options.path.c_str(), message.c_str());
    return kExitFailure;
}

// Why the file's boxes could not be read, or "" when they could.
std::string ParseError(AP4_File& file)
{
    if (AP4_FAILED(file.GetParseResult())) {
        // An error type of 0 means that the parser did not get as far as naming a box, so the
        // message falls back to "a box"; the offset is given either way.
        const std::string what = file.GetParseErrorType() != 0
                                     ? "the '" + AP4_FormatFourCC(file.GetParseErrorType()) + "' box"
                                     : "a box";
        return "cannot parse " + what + " at offset " + std::to_string(file.GetParseErrorOffset()) + " (" +
               AP4_ResultText(file.GetParseResult()) + ")";
    }
    // Parsing can succeed without finding anything, so a file with no boxes is turned into an
    // error here instead of giving an empty listing.
    if (file.GetTopLevelAtoms().ItemCount() == 0) return "no MP4 boxes in the file";
    return "";
}

const OptionTable<Options>& Table()
{
    // Built once, on first use, and shared by the parser, the help text and the command's
    // description, so a new option added here shows up in all three.
    static const OptionTable<Options> table = {
        Flag<Options>({"--json"}, "print one JSON document instead of text", &Options::json),
        Flag<Options>({"--samples"}, "add every sample of every track (offset, size, dts, cts, sync)",
                      &Options::samples),
        HelpOption<Options>(),
    };
    return table;
}

// Runs the command and returns its exit status. Mistakes in the arguments end in UsageError,
// trouble with the file in Fail. Help is answered before parsing, so it works without a file name.
int RunInfo(const std::vector<std::string>& args)
{
    if (AsksForHelp(args)) {
        std::fputs(kInfoUsage, stdout);
        std::fputs(OptionHelp(Describe(Table())).c_str(), stdout);
        return kExitOk;
    }
    Options options;
    std::vector<std::string> positional;
    std::string error;
    if (!ParseArguments(args, Table(), options, positional, error)) return UsageError("info: " + error);
    if (positional.size() > 1) return UsageError("info: more than one file given");
    if (!positional.empty()) options.path = positional[0];
    // Testing the path, not the count, also refuses an empty string given as the file name.
    if (options.path.empty()) return UsageError("info: no file given");

    StreamHolder stream(FileStream::OpenForReading(options.path, error));
    if (!stream) return Fail(options, error);

    AP4_LargeSize file_size = 0;
    if (AP4_FAILED(stream->GetSize(file_size))) return Fail(options, "cannot tell the file's size");
    // The file works on the stream by reference. Being declared after the stream, it is destroyed
    // first, and this order must stay.
    AP4_File file(*stream);
    error = ParseError(file);
    if (!error.empty()) return Fail(options, error);

    std::vector<TrackInfo> tracks;
    if (AP4_Movie* movie = file.GetMovie()) {
        for (auto* item = movie->GetTracks().FirstItem(); item; item = item->GetNext()) {
            TrackInfo track;
            // One unreadable track fails the whole command, even when earlier tracks were fine;
            // nothing has been printed at this point.
            if (AP4_FAILED(DescribeTrack(*item->GetData(), options.samples, file_size, track, error))) {
                return Fail(options, error);
            }
            tracks.push_back(std::move(track));
        }
    }
    std::vector<BoxInfo> boxes;
    for (auto* item = file.GetTopLevelAtoms().FirstItem(); item; item = item->GetNext()) {
        boxes.push_back(DescribeBox(*item->GetData()));
    }

    if (options.json) {
        Json document{{"boxes", Json::array()}, {"tracks", Json::array()}};
        for (const BoxInfo& box : boxes) document["boxes"].push_back(BoxJson(box));
        for (const TrackInfo& track : tracks) document["tracks"].push_back(TrackJson(track, options.samples));
        std::printf("%s\n", document.dump(2).c_str());
    } else {
        for (const BoxInfo& box : boxes) PrintBox(box, 0);
        for (const TrackInfo& track : tracks) PrintTrack(track);
    }
    return kExitOk;
}

}  // namespace

// The command table's entry for this command. The options are given as a function, so the option
// table is not built until someone asks for it or the command runs.
const Command& InfoCommand()
{
    static const Command command = {"info", "show the boxes and tracks of an MP4 file", RunInfo, [] { return Describe(Table()); }};
    return command;
}

}  // namespace cli
