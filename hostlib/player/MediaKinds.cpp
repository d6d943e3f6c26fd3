/*
 * Tells what kind of media some bytes hold by looking at their structure. Two quick checks read
 * just the first bytes of a segment body, while ReadInitSection walks the nested boxes of an
 * initialization section through CollectEntries and gathers the sample entry types. Both the walk
 * and the fragment check compare box types as big-endian 32-bit numbers, which FourCc turns back
 * into text.
 */
#include "hostlib/player/MediaKinds.h"

#include <cstring>

namespace zdplayer {
namespace media {
namespace {

std::uint32_t Read32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Packs the name in the same byte order as Read32, so the two compare directly; being constexpr,
// it can serve as a case label. The array size of 5 admits just four characters and the
// terminator.
constexpr std::uint32_t Type(const char (&name)[5])
{
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[3]));
}

// A box at [at, end): its type and where its payload starts and ends.
struct Box {
    // Offsets count from the start of the whole byte vector, not from the enclosing box.
    std::uint32_t type = 0;
    std::size_t payload = 0;
    std::size_t end = 0;
};

bool ReadBox(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t end, Box& box)
{
    // `at` must not be past `end`, or this unsigned difference would wrap; the callers' loops test
    // that first.
    if (end - at < 8) return false;
    std::uint64_t size = Read32(bytes.data() + at);
    box.type = Read32(bytes.data() + at + 4);
    std::size_t header = 8;
    // A size of 1 means that the real size follows the type as 64 bits, making the header 16
    // bytes; 0 means that the box runs to the end of its container.
    if (size == 1) {
        if (end - at < 16) return false;
        size = static_cast<std::uint64_t>(Read32(bytes.data() + at + 8)) << 32 | Read32(bytes.data() + at + 12);
        header = 16;
    } else if (size == 0) {
        size = end - at;
    }
    // A box is at least as long as its header, so box.end always lies beyond `at` and the callers'
    // loops move forward. It also stays within the container.
    if (size < header || size > end - at) return false;
    box.payload = at + header;
    box.end = at + static_cast<std::size_t>(size);
    return true;
}

// Each sample entry type of the 'stsd' boxes under `at`..`end`, following
// the containers on the way (moov/trak/mdia/minf/stbl).
void CollectEntries(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t end, int depth,
                    InitSection& out)
{
    // Bounds the recursion when containers are nested in each other over and over. The usual path
    // needs less: moov is met at depth 0 and stsd at depth 5.
    if (depth > 8) return;
    Box box;
    while (at < end && ReadBox(bytes, at, end, box)) {
        switch (box.type) {
            case Type("moov"):
                out.isMovie = true;
                CollectEntries(bytes, box.payload, box.end, depth + 1, out);
                break;
            case Type("trak"):
            case Type("mdia"):
            case Type("minf"):
            case Type("stbl"):
                CollectEntries(bytes, box.payload, box.end, depth + 1, out);
                break;
            case Type("stsd"): {
                // version and flags, then an entry count, then the entries.
                std::size_t entry = box.payload + 8;
                Box sample;
                while (entry < box.end && ReadBox(bytes, entry, box.end, sample)) {
                    out.sampleEntries.push_back(sample.type);
                    entry = sample.end;
                }
                break;
            }
            default:
                break;
        }
        at = box.end;
    }
}

}  // namespace

bool LooksLikeFragment(const BlockBody& body)
{
    if (body.Size() < 8) return false;
    std::uint8_t start[8];
    body.Read(0, start, sizeof(start));
    const std::uint32_t size = Read32(start);
    const std::uint32_t type = Read32(start + 4);
    const bool known = type == Type("styp") || type == Type("moof") || type == Type("sidx") ||
                       type == Type("prft") || type == Type("emsg") || type == Type("free") || type == Type("skip");
    // For a 64-bit size the marker 1 is enough, and the size itself is not read. A size of 0 is
    // refused.
    return known && (size == 1 || (size >= 8 && size <= body.Size()));
}

bool LooksLikePackedAudio(const BlockBody& body)
{
    if (body.Size() < 10) return false;
    std::uint8_t start[3];
    body.Read(0, start, sizeof(start));
    if (std::memcmp(start, "ID3", 3) == 0) return true;
    // The sync bits must be set and the two layer bits zero, as in ADTS; the version and
    // protection bits are masked out. So FF F1 passes, but FF FB, an MP3 header, gives F2 and
    // fails.
    return start[0] == 0xFF && (start[1] & 0xF6) == 0xF0;
}

InitSection ReadInitSection(const std::vector<std::uint8_t>& bytes)
{
    InitSection section;
    CollectEntries(bytes, 0, bytes.size(), 0, section);
    return section;
}

std::string FourCc(std::uint32_t type)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((type >> shift) & 0xFF);
        // Bytes outside printable ASCII become '?', so the text is always four characters:
        // 0x61766331 gives "avc1".
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

}  // namespace media
}  // namespace zdplayer
