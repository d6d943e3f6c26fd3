#include "hostlib/player/TsPackets.h"

#include <algorithm>
#include <map>

namespace zdplayer {
namespace ts {

namespace {

constexpr std::int64_t kPtsModulo = std::int64_t{1} << 33;
constexpr std::int64_t kPtsPerMs = 90;

// A stream's time stamps, against its first one (33-bit wraps undone).
struct Stamps {
    std::int64_t first = 0;
    std::int64_t lowest = 0;   // relative to first
    std::int64_t highest = 0;  // relative to first
    std::uint64_t count = 0;

    void Add(std::int64_t pts)
    {
        if (count++ == 0) {
            first = pts;
            return;
        }
        std::int64_t step = ((pts - first) % kPtsModulo + kPtsModulo) % kPtsModulo;
        if (step >= kPtsModulo / 2) step -= kPtsModulo;
        lowest = std::min(lowest, step);
        highest = std::max(highest, step);
    }
};

}  // namespace

PacketInfo ParsePacket(const std::uint8_t* p)
{
    PacketInfo info;
    info.error = (p[1] & 0x80) != 0;
    info.start = (p[1] & 0x40) != 0;
    info.pid = static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    const int control = (p[3] >> 4) & 3;
    std::size_t at = 4;
    if (control & 2) {
        const std::size_t length = p[4];
        if (5 + length > kPacketBytes) return info;  // a broken adaptation field: no payload
        if (length > 0) info.randomAccess = (p[5] & 0x40) != 0;
        at = 5 + length;
    }
    if (control & 1) {
        info.payload = p + at;
        info.payloadSize = kPacketBytes - at;
    }
    return info;
}

PesStart ParsePesStart(const std::uint8_t* d, std::size_t n)
{
    PesStart pes;
    if (n < 6 || d[0] != 0 || d[1] != 0 || d[2] != 1) return pes;
    pes.isPes = true;
    pes.length = static_cast<std::uint64_t>(d[4]) << 8 | d[5];
    pes.headerEnd = 6;
    const std::uint8_t id = d[3];
    const bool optionalHeader = id != 0xBC && id != 0xBE && id != 0xBF && id != 0xF0 && id != 0xF1 && id != 0xF2 &&
                                id != 0xF8 && id != 0xFF;
    if (!optionalHeader || n < 9 || (d[6] & 0xC0) != 0x80) return pes;
    const std::size_t headerLength = d[8];
    pes.headerEnd = std::min(n, 9 + headerLength);
    if ((d[7] & 0x80) && headerLength >= 5 && n >= 14) {
        pes.pts = static_cast<std::int64_t>((d[9] >> 1) & 7) << 30 | static_cast<std::int64_t>(d[10]) << 22 |
                  static_cast<std::int64_t>(d[11] >> 1) << 15 | static_cast<std::int64_t>(d[12]) << 7 |
                  static_cast<std::int64_t>(d[13] >> 1);
    }
    return pes;
}

bool LooksLikeTransportStream(const BlockBody& body)
{
    const std::size_t size = body.Size();
    if (size < kPacketBytes) return false;
    std::size_t starts = 0;
    std::size_t synced = 0;
    for (std::size_t at = 0; at < size; at += kPacketBytes, ++starts) {
        std::uint8_t byte = 0;
        body.Read(at, &byte, 1);
        if (byte == kSyncByte) {
            ++synced;
        } else if (starts < 3) {
            return false;
        }
    }
    return synced * 2 > starts;
}

std::int64_t MediaSpanMs(const BlockBody& body)
{
    std::map<std::uint16_t, Stamps> streams;
    std::uint8_t packet[kPacketBytes];
    for (std::size_t at = 0; at + kPacketBytes <= body.Size(); at += kPacketBytes) {
        body.Read(at, packet, kPacketBytes);
        if (packet[0] != kSyncByte) continue;
        const PacketInfo info = ParsePacket(packet);
        if (!info.start || info.error || info.payload == nullptr) continue;
        const PesStart pes = ParsePesStart(info.payload, info.payloadSize);
        if (pes.pts >= 0) streams[info.pid].Add(pes.pts);
    }
    std::int64_t longest = streams.empty() ? 0 : -1;
    for (const auto& entry : streams) {
        const Stamps& stamps = entry.second;
        if (stamps.count < 2) continue;
        const std::int64_t span = stamps.highest - stamps.lowest;
        const std::int64_t covered = span + span / static_cast<std::int64_t>(stamps.count - 1);
        longest = std::max(longest, covered / kPtsPerMs);
    }
    return longest;
}

}  // namespace ts
}  // namespace zdplayer
