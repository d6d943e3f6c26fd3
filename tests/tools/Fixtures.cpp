/*
 * Makes small MP4 files with ffmpeg on demand and keeps them for later runs. FixturePath names a
 * file by its fixture and the hash of its recipe and returns an existing one at once; otherwise
 * Make encodes to a temporary name, converts the chunk offsets where the fixture needs it, and
 * publishes the finished file with a hard link. A mutex orders the threads of one process, while
 * the random temporary names and the link handle several processes. The conversion parses the
 * boxes, rewrites the 'moov' twice and leaves its input unchanged on failure.
 */
#include "tests/tools/Fixtures.h"

#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"
#include "tests/tools/Hex.h"

namespace testtools {

namespace {

// Not part of Recipe, so a change here keeps the file names and the files already made. The pieces
// end in a blank because they are joined as they stand.
const char kFfmpeg[] = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
const char kVideoIn[] = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char kAudioIn[] = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
const char kH264[] = "-c:v libx264 -bf 2 -pix_fmt yuv420p ";
const char kAac[] = "-c:a aac ";
// Placed after the inputs, so it limits the output: 2 s at 25 frames a second give 50 pictures.
const char kLength[] = "-t 2 ";

// The ffmpeg arguments between the command name and the output file.
std::string Recipe(Fixture fixture)
{
    const std::string av = std::string(kVideoIn) + kAudioIn + kLength + kH264 + kAac;
    switch (fixture) {
        case Fixture::H264Aac:
            return av;
        case Fixture::Co64:  // the 'moov' first, so the conversion moves the media
            return av + "-movflags +faststart ";
        case Fixture::HevcAac:
            return std::string(kVideoIn) + kAudioIn + kLength +
                   "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p " + kAac;
        case Fixture::AudioOnly:
            return std::string(kAudioIn) + kLength + kAac;
        case Fixture::EditList:
            // -itsoffset acts on the input that follows it, so the sound alone starts 0.2 s late.
            return std::string(kVideoIn) + "-itsoffset 0.2 " + kAudioIn + kLength + kH264 + kAac;
        case Fixture::Metadata:
            return av + "-metadata title=Sutura -metadata comment=fixture -movflags +use_metadata_tags ";
    }
    return av;
}

std::filesystem::path FixtureDir()
{
    return std::filesystem::path(SUTURA_FIXTURE_DIR);
}

// A name no other process picks, next to `target`.
std::filesystem::path TempNameFor(const std::filesystem::path& target)
{
    std::random_device random;
    return target.parent_path() / (target.filename().string() + ".part" + std::to_string(random()) + ".mp4");
}

bool Make(Fixture fixture, const std::filesystem::path& target, std::string& error)
{
    const std::filesystem::path part = TempNameFor(target);
    // 2>&1 puts ffmpeg's error text into the output that the error message quotes.
    const CommandResult made = RunCommand(std::string(kFfmpeg) + Recipe(fixture) + Quote(part.string()) + " 2>&1");
    if (made.status != 0) {
        error = std::string("ffmpeg failed for ") + FixtureName(fixture) + ": " + made.output;
        std::filesystem::remove(part);
        return false;
    }
    if (fixture == Fixture::Co64) {
        std::vector<uint8_t> bytes = ReadFileBytes(part);
        if (!ConvertStcoToCo64(bytes, error)) {
            std::filesystem::remove(part);
            return false;
        }
        WriteFileBytes(part, bytes);
        // It must still decode from start to end.
        const CommandResult check =
            RunCommand("ffmpeg -nostdin -v error -i " + Quote(part.string()) + " -f null - 2>&1");
        // With -v error ffmpeg prints nothing but errors, so any output counts as a failure even
        // when the exit status is 0.
        if (check.status != 0 || !check.output.empty()) {
            error = "co64 fixture does not decode: " + check.output;
            std::filesystem::remove(part);
            return false;
        }
    }
    // Published whole and never replaced, so a test that opens the file twice
    // sees the same bytes even when another test process made it too.
    std::error_code failed;
    // A link, unlike a rename, fails when the target exists. If another process was first, its
    // file stays and still counts as published.
    std::filesystem::create_hard_link(part, target, failed);
    const bool published = !failed || std::filesystem::exists(target);
    // Once linked, this drops one of two names and the data stays under the target. It overwrites
    // `failed`, so `published` has to be worked out before it.
    std::filesystem::remove(part, failed);
    if (!published) {
        error = "cannot publish " + target.string();
        return false;
    }
    return true;
}

// --- 'stco' -> 'co64' --------------------------------------------------

uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    // Most significant byte first. Callers have to make sure that at + 3 lies inside the vector.
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Put64(std::vector<uint8_t>& out, uint64_t v)
{
    Put32(out, static_cast<uint32_t>(v >> 32));
    Put32(out, static_cast<uint32_t>(v));
}

// Gives the same number that Get32 reads from a box header, so the two compare directly.
uint32_t Type(const char* t)
{
    return static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 | static_cast<uint32_t>(t[2]) << 8 |
           static_cast<uint32_t>(t[3]);
}

struct Box {
    size_t offset;
    // The whole size with the header, which takes 8 bytes or, with a 64-bit size, 16.
    size_t size;
    size_t header;
    uint32_t type;
};

// The boxes in [begin, end); false when a size does not fit.
bool ListBoxes(const std::vector<uint8_t>& file, size_t begin, size_t end, std::vector<Box>& boxes, std::string& error)
{
    size_t at = begin;
    while (at < end) {
        if (end - at < 8) {
            error = "stray bytes at offset " + std::to_string(at);
            return false;
        }
        uint64_t size = Get32(file, at);
        size_t header = 8;
        // Size 1 means that a 64-bit size follows the type; size 0 means that the box runs to the
        // end of the range.
        if (size == 1) {
            if (end - at < 16) {
                error = "short large box at offset " + std::to_string(at);
                return false;
            }
            size = static_cast<uint64_t>(Get32(file, at + 8)) << 32 | Get32(file, at + 12);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        // A size smaller than the header is refused, and the upper bound is compared with end - at
        // because at + size could overflow.
        if (size < header || size > end - at) {
            error = "bad box size at offset " + std::to_string(at);
            return false;
        }
        boxes.push_back({at, static_cast<size_t>(size), header, Get32(file, at + 4)});
        at += static_cast<size_t>(size);
    }
    return true;
}

bool IsPathToStco(uint32_t type)
{
    return type == Type("moov") || type == Type("trak") || type == Type("mdia") || type == Type("minf") ||
           type == Type("stbl");
}

// Appends the box rewritten: 'stco' as 'co64' with offsets at or after
// `moved_from` moved by `growth`; containers on the way with new sizes.
bool Rewrite(const std::vector<uint8_t>& file, const Box& box, size_t moved_from, uint64_t growth,
             std::vector<uint8_t>& out, uint64_t& stco_entries, std::string& error)
{
    if (box.type == Type("stco")) {
        if (box.header != 8 || box.size < 16) {
            error = "unexpected stco header at offset " + std::to_string(box.offset);
            return false;
        }
        const uint32_t count = Get32(file, box.offset + 12);
        // Done in 64 bits so that a huge count cannot wrap and match. For 3 entries the box has to
        // be 16 + 12 = 28 bytes, and the 'co64' below gets 16 + 24 = 40.
        if (box.size != 16 + static_cast<uint64_t>(count) * 4) {
            error = "stco size does not match its count at offset " + std::to_string(box.offset);
            return false;
        }
        Put32(out, static_cast<uint32_t>(16 + static_cast<uint64_t>(count) * 8));
        Put32(out, Type("co64"));
        Put32(out, Get32(file, box.offset + 8));  // version and flags
        Put32(out, count);
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t offset = Get32(file, box.offset + 16 + size_t{i} * 4);
            // Data in front of the 'moov' stays where it is, so smaller offsets are kept.
            if (offset >= moved_from) offset += growth;
            Put64(out, offset);
        }
        stco_entries += count;
        return true;
    }
    // Boxes off the path are copied byte for byte.
    if (!IsPathToStco(box.type) || box.header != 8) {
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(box.offset),
                   file.begin() + static_cast<std::ptrdiff_t>(box.offset + box.size));
        return true;
    }
    std::vector<Box> children;
    if (!ListBoxes(file, box.offset + box.header, box.offset + box.size, children, error)) return false;
    // The children are written first because the parent's new size is known only afterwards.
    std::vector<uint8_t> body;
    for (const Box& child : children) {
        if (!Rewrite(file, child, moved_from, growth, body, stco_entries, error)) return false;
    }
    if (8 + body.size() > 0xFFFFFFFFu) {
        error = "box too large";
        return false;
    }
    Put32(out, static_cast<uint32_t>(8 + body.size()));
    Put32(out, box.type);
    out.insert(out.end(), body.begin(), body.end());
    return true;
}

}  // namespace

const std::vector<FixtureInfo>& AllFixtures()
{
    static const std::vector<FixtureInfo> fixtures = {
        {Fixture::H264Aac, "H264Aac"},   {Fixture::HevcAac, "HevcAac"},   {Fixture::AudioOnly, "AudioOnly"},
        {Fixture::EditList, "EditList"}, {Fixture::Metadata, "Metadata"}, {Fixture::Co64, "Co64"},
    };
    return fixtures;
}

const char* FixtureName(Fixture fixture)
{
    for (const FixtureInfo& info : AllFixtures()) {
        if (info.fixture == fixture) return info.name;
    }
    return "unknown";
}

bool HaveFfmpeg()
{
    // Asked once per process; later calls reuse the answer.
    static const bool have = RunCommand("ffmpeg -version >/dev/null 2>&1").status == 0 &&
                             RunCommand("ffprobe -version >/dev/null 2>&1").status == 0;
    return have;
}

std::filesystem::path FixturePath(Fixture fixture, std::string& error)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    std::error_code failed;
    std::filesystem::create_directories(FixtureDir(), failed);
    if (failed) {
        error = "cannot create " + FixtureDir().string() + ": " + failed.message();
        return {};
    }
    const std::string recipe = Recipe(fixture);
    const std::filesystem::path target =
        FixtureDir() / (std::string(FixtureName(fixture)) + "-" + RecipeTag(recipe) + ".mp4");
    // Make links a file to this name only when it is complete, so existence is enough.
    if (std::filesystem::exists(target)) return target;
    if (!Make(fixture, target, error)) return {};
    return target;
}

bool ConvertStcoToCo64(std::vector<uint8_t>& file, std::string& error)
{
    std::vector<Box> top;
    if (!ListBoxes(file, 0, file.size(), top, error)) return false;
    const Box* moov = nullptr;
    for (const Box& box : top) {
        if (box.type == Type("moov")) moov = &box;
    }
    if (moov == nullptr) {
        error = "no moov box";
        return false;
    }
    // First pass: how much the moov grows (4 bytes per entry).
    std::vector<uint8_t> scratch;
    uint64_t entries = 0;
    if (!Rewrite(file, *moov, 0, 0, scratch, entries, error)) return false;
    if (entries == 0) {
        error = "no stco entries to convert";
        return false;
    }
    // A 'co64' entry takes 8 bytes whatever its value, so the growth measured with unmoved offsets
    // holds for the second pass too: 50 entries add 200 bytes. A chunk at 5000 behind the 'moov'
    // is then written as 5200.
    const uint64_t growth = scratch.size() - moov->size;
    std::vector<uint8_t> moov_bytes;
    // Rewrite adds to the count, so it starts again from zero.
    entries = 0;
    if (!Rewrite(file, *moov, moov->offset, growth, moov_bytes, entries, error)) return false;
    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(moov->offset));
    out.insert(out.end(), moov_bytes.begin(), moov_bytes.end());
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(moov->offset + moov->size), file.end());
    // The caller's bytes change only here, after both passes have succeeded.
    file.swap(out);
    return true;
}

}  // namespace testtools
