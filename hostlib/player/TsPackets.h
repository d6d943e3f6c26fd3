// Transport stream packets: the fields the engine reads from a packet and
// from the start of a PES packet, and what it judges a segment's body by.
#ifndef SUTURA_HOSTLIB_PLAYER_TS_PACKETS_H
#define SUTURA_HOSTLIB_PLAYER_TS_PACKETS_H

#include <cstddef>
#include <cstdint>

#include "hostlib/player/Body.h"

namespace zdplayer {
namespace ts {

inline constexpr std::size_t kPacketBytes = 188;
inline constexpr std::uint8_t kSyncByte = 0x47;

struct PacketInfo {
    std::uint16_t pid = 0;
    bool start = false;         // payload_unit_start_indicator
    bool error = false;         // transport_error_indicator
    bool randomAccess = false;  // adaptation field random_access_indicator
    const std::uint8_t* payload = nullptr;
    std::size_t payloadSize = 0;
};

// The fields of one 188-byte packet (its sync byte is not checked).
PacketInfo ParsePacket(const std::uint8_t* p);

struct PesStart {
    bool isPes = false;
    std::uint64_t length = 0;  // PES_packet_length; 0 when open-ended
    std::int64_t pts = -1;
    std::size_t headerEnd = 0;  // where the payload starts, within the bytes given
};

// The header of a PES packet starting at `d` (`n` bytes of it at hand).
PesStart ParsePesStart(const std::uint8_t* d, std::size_t n);

// Whether a segment's body is a transport stream, as a playlist of them
// promises: at least one packet, the sync byte at the start of each of its
// first three packets, and at more than half of all the packet starts (a
// stream that loses its sync on the way still passes; the demuxer finds it
// again). An empty body, a web page or random bytes do not.
bool LooksLikeTransportStream(const BlockBody& body);

// The time the media of a transport stream cover, in milliseconds: for
// each stream, from its earliest PES time stamp to its latest plus the mean
// step between them; the longest of the streams. 0 when no packet starts a
// PES with a time stamp; -1 when some do but no stream has two of them to
// judge by.
std::int64_t MediaSpanMs(const BlockBody& body);

}  // namespace ts
}  // namespace zdplayer

#endif
