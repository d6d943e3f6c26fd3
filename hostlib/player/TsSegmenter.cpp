#include "hostlib/player/TsSegmenter.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "hostlib/player/TsPackets.h"

namespace zdplayer {

namespace {

using ts::PacketInfo;
using ts::ParsePacket;
using ts::ParsePesStart;
using ts::PesStart;

constexpr std::size_t kPacket = static_cast<std::size_t>(kTsPacketSize);
constexpr std::uint8_t kSync = 0x47;
constexpr std::size_t kBlockBytes = 1024 * 1024;
// Enough of the start of a file to see three packets of any known size.
constexpr std::size_t kProbeBytes = 1024;
// A lost sync is found again where 0x47 repeats 188 and 376 bytes on.
constexpr std::size_t kResyncSpan = 2 * kPacket + 1;

constexpr std::uint16_t kPatPid = 0;
constexpr std::uint16_t kNullPid = 0x1FFF;
constexpr std::uint16_t kNoPid = 0xFFFF;
constexpr std::size_t kPidCount = 8192;
// A PSI section is at most 1024 bytes (12-bit length, at most 1021).
constexpr std::size_t kMaxSectionBytes = 1024;
constexpr std::size_t kMaxSectionPackets = 8;
constexpr std::size_t kMaxPrograms = 64;
constexpr std::size_t kMaxStreamsPerProgram = 64;
// Cut candidates waiting for another stream's next packet.
constexpr std::size_t kMaxPendingCandidates = 16;

constexpr std::int64_t kPtsModulo = std::int64_t{1} << 33;
// A larger step between two PTS of the main stream is a discontinuity.
constexpr std::int64_t kMaxPtsStep = 10 * 90000;
constexpr std::int64_t kNoClock = std::numeric_limits<std::int64_t>::min();

enum class Layout { Ts188, M2ts192, Ts204, Unknown };

// The packet layout of a file from its first bytes: every expected sync
// byte among the first three packets present, and at least two packets
// (or exactly one 188-byte packet).
Layout DetectLayout(const std::uint8_t* data, std::size_t size)
{
    const auto syncs = [&](std::size_t first, std::size_t stride) {
        std::size_t count = 0;
        for (std::size_t at = first; at < size && count < 3; at += stride, ++count) {
            if (data[at] != kSync) return false;
        }
        return count >= 2;
    };
    if (syncs(0, kPacket) || (size == kPacket && data[0] == kSync)) return Layout::Ts188;
    if (syncs(0, 204)) return Layout::Ts204;
    if (syncs(4, 192)) return Layout::M2ts192;
    return Layout::Unknown;
}

// CRC-32 as MPEG-2 sections use it; over a whole section with its CRC it
// gives 0.
std::uint32_t SectionCrc(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

bool IsVideoStreamType(std::uint8_t type)
{
    switch (type) {
        case 0x01:  // MPEG-1 video
        case 0x02:  // MPEG-2 video
        case 0x10:  // MPEG-4 part 2
        case 0x1B:  // H.264
        case 0x24:  // HEVC
        case 0x33:  // VVC
        case 0xEA:  // VC-1
            return true;
        default:
            return false;
    }
}

// True when the bytes (the start of a PES payload) hold a NAL unit that
// begins a random-access picture or its parameter sets.
bool HoldsRandomAccessNal(std::uint8_t streamType, const std::uint8_t* data, std::size_t size)
{
    if (streamType != 0x1B && streamType != 0x24) return false;
    for (std::size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const std::uint8_t header = data[i + 3];
        if (streamType == 0x1B) {
            const int type = header & 0x1F;
            if (type == 5 || type == 7) return true;  // IDR slice, SPS
        } else {
            const int type = (header >> 1) & 0x3F;
            if ((type >= 16 && type <= 21) || type == 32 || type == 33) return true;  // IRAP, VPS, SPS
        }
        i += 2;
    }
    return false;
}

// The file read in blocks, with a little carried over from block to block.
class BlockReader {
public:
    bool Open(const std::filesystem::path& file)
    {
        m_in.open(file, std::ios::binary);
        m_buffer.resize(kBlockBytes + kProbeBytes);
        return static_cast<bool>(m_in);
    }

    // At least `want` bytes from the current position, or all that is left.
    bool Fill(std::size_t want)
    {
        while (Available() < want && !m_end) {
            if (m_pos > 0) {
                std::memmove(m_buffer.data(), m_buffer.data() + m_pos, Available());
                m_base += m_pos;
                m_used -= m_pos;
                m_pos = 0;
            }
            m_in.read(reinterpret_cast<char*>(m_buffer.data() + m_used),
                      static_cast<std::streamsize>(m_buffer.size() - m_used));
            const std::streamsize got = m_in.gcount();
            if (m_in.bad()) return false;
            m_used += static_cast<std::size_t>(got);
            if (!m_in) m_end = true;
        }
        return true;
    }

    std::size_t Available() const { return m_used - m_pos; }
    const std::uint8_t* Data() const { return m_buffer.data() + m_pos; }
    std::uint64_t Position() const { return m_base + m_pos; }
    bool AtEnd() const { return m_end; }
    void Skip(std::size_t count) { m_pos += std::min(count, Available()); }

private:
    std::ifstream m_in;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_used = 0;
    std::uint64_t m_base = 0;  // file offset of m_buffer[0]
    bool m_end = false;
};

struct Cut {
    std::uint64_t offset = 0;
    std::int64_t clock = kNoClock;  // the main stream's first PTS, unwrapped
    std::vector<std::uint64_t> prefix;
};

// Chooses the cut points while the packets go by, in order.
class Scanner {
public:
    Scanner(std::uint64_t target, std::uint64_t search) : m_target(target), m_search(search), m_pids(kPidCount)
    {
        m_pids[kPatPid].kind = Kind::Pat;
        m_cuts.push_back(Cut());
        m_nominal = target;
        m_windowEnd = m_nominal + search;
    }

    void Packet(std::uint64_t offset, const std::uint8_t* p);

    // The segments' starts: the first at offset 0, without a prefix.
    std::vector<Cut>& Cuts() { return m_cuts; }
    std::int64_t MinClock() const { return m_minClock; }
    // Where the last picture (or PES) of the main stream ends.
    std::int64_t EndClock() const { return m_maxClock == kNoClock ? kNoClock : m_maxClock + m_step; }

private:
    enum class Kind : std::uint8_t { None, Pat, Pmt, Es };

    struct PidState {
        Kind kind = Kind::None;
        std::uint8_t streamType = 0;
        // Bytes of the current PES still to come; -1 for an open-ended PES
        // (length 0) that has started; 0 when none is in progress.
        std::int64_t pesLeft = 0;
    };

    struct Section {
        std::vector<std::uint8_t> bytes;     // being assembled
        std::vector<std::uint64_t> packets;  // their packets' offsets
        std::vector<std::uint64_t> complete;  // packets of the last valid section
        std::vector<std::uint8_t> applied;   // the last section acted on
    };

    struct Candidate {
        Cut cut;
        bool randomAccess = false;
        std::vector<std::uint16_t> unresolved;  // streams whose next packet must start a PES
        bool failed = false;
    };

    void CutAt(Cut cut);
    void ForceCut(std::uint64_t offset);
    void Offer(std::uint64_t offset, bool randomAccess, std::int64_t clock);
    void Resolve(std::uint16_t pid, bool start);
    void Drain();
    std::int64_t Unwrap(std::int64_t pts);
    std::vector<std::uint64_t> CurrentPrefix() const;
    void SectionPacket(std::uint16_t pid, std::uint64_t offset, const PacketInfo& packet);
    void ApplyPat(const std::vector<std::uint8_t>& section);
    void ApplyPmt(std::uint16_t pid, const std::vector<std::uint8_t>& section);
    void RebuildStreams();

    std::uint64_t m_target;
    std::uint64_t m_search;
    std::uint64_t m_nominal;    // candidates are looked for from here
    std::uint64_t m_windowEnd;  // the segment is cut here at the latest
    std::vector<Cut> m_cuts;

    std::deque<Candidate> m_pending;
    std::optional<Cut> m_cleanFallback;  // first clean PES start without random access
    std::optional<Cut> m_anyFallback;    // first PES start of the main stream

    std::vector<PidState> m_pids;
    std::map<std::uint16_t, Section> m_sections;  // the PAT and the current PMTs
    std::vector<std::uint16_t> m_pmtPids;         // in PAT order
    std::map<std::uint16_t, std::vector<std::pair<std::uint16_t, std::uint8_t>>> m_programStreams;
    std::vector<std::uint16_t> m_esPids;
    std::uint16_t m_mainPid = kNoPid;

    std::int64_t m_lastPts = -1;
    std::int64_t m_lastClock = kNoClock;
    std::int64_t m_minClock = kNoClock;
    std::int64_t m_maxClock = kNoClock;
    std::int64_t m_step = 0;  // shortest step between PTS: one picture
};

void Scanner::Packet(std::uint64_t offset, const std::uint8_t* p)
{
    if (offset >= m_nominal) {
        if (m_mainPid == kNoPid)
            CutAt(Cut{offset, kNoClock, CurrentPrefix()});  // nothing to align to
        else if (offset >= m_windowEnd)
            ForceCut(offset);
    }
    const PacketInfo packet = ParsePacket(p);
    if (packet.pid == kNullPid) return;
    PidState& state = m_pids[packet.pid];
    if (state.kind == Kind::Pat || state.kind == Kind::Pmt) {
        if (!packet.error) SectionPacket(packet.pid, offset, packet);
        return;
    }
    if (state.kind != Kind::Es || packet.payloadSize == 0) return;

    PesStart pes;
    if (packet.start) pes = ParsePesStart(packet.payload, packet.payloadSize);
    const bool mainStart = packet.pid == m_mainPid && pes.isPes;
    const std::int64_t clock = mainStart && pes.pts >= 0 ? Unwrap(pes.pts) : kNoClock;

    // This packet is the first at or after every earlier candidate.
    Resolve(packet.pid, packet.start);
    if (mainStart && offset >= m_nominal) {
        const bool randomAccess =
            packet.randomAccess || HoldsRandomAccessNal(state.streamType, packet.payload + pes.headerEnd,
                                                        packet.payloadSize - pes.headerEnd);
        Offer(offset, randomAccess, clock);
    }

    if (packet.start) {
        if (!pes.isPes)
            state.pesLeft = 0;  // sections or junk: nothing we can keep whole
        else if (pes.length == 0)
            state.pesLeft = -1;
        else
            state.pesLeft = std::max<std::int64_t>(
                0, static_cast<std::int64_t>(pes.length + 6) - static_cast<std::int64_t>(packet.payloadSize));
    } else if (state.pesLeft > 0) {
        state.pesLeft = std::max<std::int64_t>(0, state.pesLeft - static_cast<std::int64_t>(packet.payloadSize));
    }
    Drain();
}

void Scanner::CutAt(Cut cut)
{
    m_nominal = cut.offset + m_target;
    m_windowEnd = m_nominal + m_search;
    m_cuts.push_back(std::move(cut));
    m_pending.clear();
    m_cleanFallback.reset();
    m_anyFallback.reset();
}

// No random-access point came within the window. The cut goes to the first
// PES start of the main stream after the target size where no other stream
// has a PES in progress; failing that, to its first PES start at all (a PES
// of another stream in progress there is split, and the demuxer drops its
// halves: input without a better point); failing that (no PES start of the
// main stream in reach), to this packet.
void Scanner::ForceCut(std::uint64_t offset)
{
    if (m_cleanFallback)
        CutAt(std::move(*m_cleanFallback));
    else if (m_anyFallback)
        CutAt(std::move(*m_anyFallback));
    else
        CutAt(Cut{offset, kNoClock, CurrentPrefix()});
}

void Scanner::Offer(std::uint64_t offset, bool randomAccess, std::int64_t clock)
{
    Candidate candidate;
    candidate.cut = Cut{offset, clock, CurrentPrefix()};
    candidate.randomAccess = randomAccess;
    for (std::uint16_t pid : m_esPids) {
        if (pid != m_mainPid && m_pids[pid].pesLeft != 0) candidate.unresolved.push_back(pid);
    }
    if (!m_anyFallback) m_anyFallback = candidate.cut;
    if (m_pending.size() < kMaxPendingCandidates) m_pending.push_back(std::move(candidate));
}

void Scanner::Resolve(std::uint16_t pid, bool start)
{
    for (Candidate& candidate : m_pending) {
        auto found = std::find(candidate.unresolved.begin(), candidate.unresolved.end(), pid);
        if (found == candidate.unresolved.end()) continue;
        if (start)
            candidate.unresolved.erase(found);
        else
            candidate.failed = true;  // a PES of that stream runs across the candidate
    }
}

// Takes the oldest candidates as far as they are decided: the first clean
// random-access one is the cut.
void Scanner::Drain()
{
    while (!m_pending.empty()) {
        Candidate& front = m_pending.front();
        if (!front.failed) {
            if (!front.unresolved.empty()) return;
            if (front.randomAccess) {
                CutAt(std::move(front.cut));
                return;
            }
            if (!m_cleanFallback) m_cleanFallback = std::move(front.cut);
        }
        m_pending.pop_front();
    }
}

// The main stream's PTS on a clock that neither wraps nor jumps: a step
// beyond kMaxPtsStep counts as one picture.
std::int64_t Scanner::Unwrap(std::int64_t pts)
{
    if (m_lastPts < 0) {
        m_lastClock = pts;
    } else {
        std::int64_t step = ((pts - m_lastPts) % kPtsModulo + kPtsModulo) % kPtsModulo;
        if (step >= kPtsModulo / 2) step -= kPtsModulo;
        if (step > kMaxPtsStep || step < -kMaxPtsStep) {
            step = m_step;
        } else if (step != 0) {
            const std::int64_t size = step < 0 ? -step : step;
            if (m_step == 0 || size < m_step) m_step = size;
        }
        m_lastClock += step;
    }
    m_lastPts = pts;
    if (m_minClock == kNoClock || m_lastClock < m_minClock) m_minClock = m_lastClock;
    if (m_maxClock == kNoClock || m_lastClock > m_maxClock) m_maxClock = m_lastClock;
    // A segment whose first PES had no PTS starts at the next one.
    if (m_cuts.back().clock == kNoClock) m_cuts.back().clock = m_lastClock;
    return m_lastClock;
}

std::vector<std::uint64_t> Scanner::CurrentPrefix() const
{
    std::vector<std::uint64_t> prefix;
    const auto pat = m_sections.find(kPatPid);
    if (pat == m_sections.end() || pat->second.complete.empty()) return prefix;
    prefix = pat->second.complete;
    for (std::uint16_t pid : m_pmtPids) {
        const auto pmt = m_sections.find(pid);
        if (pmt != m_sections.end())
            prefix.insert(prefix.end(), pmt->second.complete.begin(), pmt->second.complete.end());
    }
    return prefix;
}

// Assembles PAT and PMT sections (one per unit start; what follows a
// section's end in its last packet is ignored).
void Scanner::SectionPacket(std::uint16_t pid, std::uint64_t offset, const PacketInfo& packet)
{
    Section& section = m_sections[pid];
    if (packet.start) {
        section.bytes.clear();
        section.packets.clear();
        if (packet.payloadSize < 1) return;
        const std::size_t begin = 1 + static_cast<std::size_t>(packet.payload[0]);
        if (begin >= packet.payloadSize) return;
        section.bytes.assign(packet.payload + begin, packet.payload + packet.payloadSize);
    } else {
        if (section.packets.empty()) return;  // not inside a section
        if (section.packets.size() >= kMaxSectionPackets) {
            section.packets.clear();
            return;
        }
        section.bytes.insert(section.bytes.end(), packet.payload, packet.payload + packet.payloadSize);
    }
    section.packets.push_back(offset);
    if (section.bytes.size() < 3) return;
    const std::size_t need = 3 + (static_cast<std::size_t>(section.bytes[1] & 0x0F) << 8 | section.bytes[2]);
    if (need > kMaxSectionBytes) {
        section.packets.clear();
        return;
    }
    if (section.bytes.size() < need) return;

    section.bytes.resize(need);
    std::vector<std::uint64_t> packets;
    packets.swap(section.packets);
    const std::uint8_t tableId = pid == kPatPid ? 0x00 : 0x02;
    const bool valid = need >= 12 && section.bytes[0] == tableId && (section.bytes[1] & 0x80) &&
                       (section.bytes[5] & 0x01) && SectionCrc(section.bytes.data(), need) == 0;
    if (!valid) return;
    section.complete = std::move(packets);
    if (section.bytes == section.applied) return;
    section.applied = section.bytes;
    // Applying a PAT may drop other sections; copy before the map changes.
    const std::vector<std::uint8_t> bytes = section.applied;
    if (pid == kPatPid)
        ApplyPat(bytes);
    else
        ApplyPmt(pid, bytes);
}

void Scanner::ApplyPat(const std::vector<std::uint8_t>& section)
{
    std::vector<std::uint16_t> pmts;
    for (std::size_t at = 8; at + 4 + 4 <= section.size() && pmts.size() < kMaxPrograms; at += 4) {
        const int program = section[at] << 8 | section[at + 1];
        const std::uint16_t pid = static_cast<std::uint16_t>((section[at + 2] & 0x1F) << 8 | section[at + 3]);
        if (program == 0 || pid == kPatPid || pid == kNullPid) continue;  // the network PID
        if (std::find(pmts.begin(), pmts.end(), pid) == pmts.end()) pmts.push_back(pid);
    }
    for (std::uint16_t old : m_pmtPids) {
        if (std::find(pmts.begin(), pmts.end(), old) != pmts.end()) continue;
        m_sections.erase(old);
        m_programStreams.erase(old);
        m_pids[old].kind = Kind::None;
    }
    for (std::uint16_t pid : pmts) {
        m_pids[pid].kind = Kind::Pmt;
        m_pids[pid].pesLeft = 0;
    }
    m_pmtPids = std::move(pmts);
    RebuildStreams();
}

void Scanner::ApplyPmt(std::uint16_t pid, const std::vector<std::uint8_t>& section)
{
    std::vector<std::pair<std::uint16_t, std::uint8_t>> streams;
    if (section.size() >= 16) {
        const std::size_t end = section.size() - 4;  // the CRC
        std::size_t at = 12 + (static_cast<std::size_t>(section[10] & 0x0F) << 8 | section[11]);
        while (at + 5 <= end && streams.size() < kMaxStreamsPerProgram) {
            const std::uint8_t type = section[at];
            const std::uint16_t es = static_cast<std::uint16_t>((section[at + 1] & 0x1F) << 8 | section[at + 2]);
            const std::size_t next = at + 5 + (static_cast<std::size_t>(section[at + 3] & 0x0F) << 8 | section[at + 4]);
            if (next > end) break;
            streams.emplace_back(es, type);
            at = next;
        }
    }
    m_programStreams[pid] = std::move(streams);
    RebuildStreams();
}

// The elementary streams of every current program, and the main one: the
// first video stream, else the first stream.
void Scanner::RebuildStreams()
{
    const std::vector<std::uint16_t> old = std::move(m_esPids);
    m_esPids.clear();
    for (std::uint16_t pid : old) {
        if (m_pids[pid].kind == Kind::Es) m_pids[pid].kind = Kind::None;
    }
    m_mainPid = kNoPid;
    std::uint16_t firstVideo = kNoPid;
    for (std::uint16_t pmt : m_pmtPids) {
        const auto program = m_programStreams.find(pmt);
        if (program == m_programStreams.end()) continue;
        for (const auto& [pid, type] : program->second) {
            if (pid == kNullPid || m_pids[pid].kind != Kind::None) continue;
            m_pids[pid].kind = Kind::Es;
            m_pids[pid].streamType = type;
            m_esPids.push_back(pid);
            if (firstVideo == kNoPid && IsVideoStreamType(type)) firstVideo = pid;
        }
    }
    for (std::uint16_t pid : old) {
        if (m_pids[pid].kind != Kind::Es && m_pids[pid].kind != Kind::Pmt) m_pids[pid].pesLeft = 0;
    }
    if (firstVideo != kNoPid)
        m_mainPid = firstVideo;
    else if (!m_esPids.empty())
        m_mainPid = m_esPids.front();
}

}  // namespace

TsSegmenter::TsSegmenter(std::uint64_t targetSegmentBytes, std::uint64_t searchBytes)
    : m_target(std::max(targetSegmentBytes, kMinTsSegmentBytes)),
      m_search(searchBytes == 0 ? m_target : std::max(searchBytes, kMinTsSegmentBytes))
{
}

bool TsSegmenter::LooksLikeTransportStream(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::uint8_t head[kProbeBytes];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return DetectLayout(head, static_cast<std::size_t>(in.gcount())) != Layout::Unknown;
}

bool TsSegmenter::Open(const std::filesystem::path& file, std::string& error)
{
    m_file = file;
    m_fileSize = 0;
    m_segments.clear();
    m_prefixPackets.clear();
    m_totalMs = 0;
    const std::string name = file.string();
    try {
        BlockReader reader;
        if (!reader.Open(file)) {
            error = "cannot open " + name;
            return false;
        }
        const auto readFailed = [&]() {
            error = "cannot read " + name + " at offset " + std::to_string(reader.Position());
            return false;
        };
        if (!reader.Fill(kProbeBytes)) return readFailed();
        switch (DetectLayout(reader.Data(), reader.Available())) {
            case Layout::Ts188:
                break;
            case Layout::M2ts192:
                error = name + ": 192-byte packets (M2TS) are not supported, only 188-byte transport stream packets";
                return false;
            case Layout::Ts204:
                error = name + ": 204-byte packets are not supported, only 188-byte transport stream packets";
                return false;
            case Layout::Unknown:
                error = reader.Available() == 0 ? name + " is empty"
                                                : name + " is not an MPEG transport stream (no packet sync at its start)";
                return false;
        }

        Scanner scanner(m_target, m_search);
        for (;;) {
            if (!reader.Fill(kResyncSpan)) return readFailed();
            if (reader.Available() == 0) break;
            if (reader.Data()[0] == kSync) {
                if (reader.Available() < kPacket) break;  // an incomplete last packet stays in the last segment
                scanner.Packet(reader.Position(), reader.Data());
                reader.Skip(kPacket);
                continue;
            }
            // Lost sync: on to the next 0x47 that repeats one and two
            // packets on (as far as the file goes).
            const std::uint64_t lostAt = reader.Position();
            bool found = false;
            while (!found) {
                if (!reader.Fill(kBlockBytes)) return readFailed();
                const std::uint8_t* data = reader.Data();
                const std::size_t available = reader.Available();
                std::size_t at = 0;
                for (; at < available && (at + kResyncSpan <= available || reader.AtEnd()); ++at) {
                    if (data[at] != kSync) continue;
                    found = (at + kPacket >= available || data[at + kPacket] == kSync) &&
                            (at + 2 * kPacket >= available || data[at + 2 * kPacket] == kSync);
                    if (found) break;
                }
                reader.Skip(at);
                if (reader.Position() - lostAt > kMaxLostSyncBytes) {
                    error = name + ": lost packet sync at offset " + std::to_string(lostAt) + " for more than " +
                            std::to_string(kMaxLostSyncBytes) + " bytes";
                    return false;
                }
                if (!found && reader.AtEnd()) break;  // junk up to the end: part of the last segment
            }
            if (!found) break;
        }
        m_fileSize = reader.Position() + reader.Available();

        // The cut table, and the durations from the main stream's clock.
        std::vector<Cut>& cuts = scanner.Cuts();
        const std::int64_t base = scanner.MinClock();
        const auto msFromStart = [base](std::int64_t clock) -> std::uint64_t {
            if (base == kNoClock || clock == kNoClock || clock <= base) return 0;
            return static_cast<std::uint64_t>((clock - base + 45) / 90);
        };
        // Where each segment starts, in milliseconds from the first PTS;
        // kept in order, so the durations add up to the total.
        std::vector<std::uint64_t> starts;
        starts.reserve(cuts.size() + 1);
        m_segments.reserve(cuts.size());
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            Segment segment;
            segment.offset = cuts[i].offset;
            segment.size = (i + 1 < cuts.size() ? cuts[i + 1].offset : m_fileSize) - segment.offset;
            segment.prefixBegin = m_prefixPackets.size();
            segment.prefixCount = cuts[i].prefix.size();
            m_prefixPackets.insert(m_prefixPackets.end(), cuts[i].prefix.begin(), cuts[i].prefix.end());
            m_segments.push_back(segment);
            starts.push_back(i == 0 ? 0 : std::max(starts.back(), msFromStart(cuts[i].clock)));
        }
        starts.push_back(std::max(msFromStart(scanner.EndClock()), starts.back()));
        for (std::size_t i = 0; i < m_segments.size(); ++i) m_segments[i].durationMs = starts[i + 1] - starts[i];
        m_totalMs = starts.back();
        return true;
    } catch (const std::bad_alloc&) {
        m_segments.clear();
        m_prefixPackets.clear();
        error = "out of memory while scanning " + name;
        return false;
    }
}

std::uint64_t TsSegmenter::SegmentDurationMs(std::size_t index) const
{
    return index < m_segments.size() ? m_segments[index].durationMs : 0;
}

std::uint64_t TsSegmenter::SegmentSize(std::size_t index) const
{
    if (index >= m_segments.size()) return 0;
    return m_segments[index].prefixCount * kTsPacketSize + m_segments[index].size;
}

std::uint64_t TsSegmenter::SegmentFileOffset(std::size_t index) const
{
    return index < m_segments.size() ? m_segments[index].offset : 0;
}

std::uint64_t TsSegmenter::SegmentFileSize(std::size_t index) const
{
    return index < m_segments.size() ? m_segments[index].size : 0;
}

bool TsSegmenter::ReadSegment(std::size_t index, std::vector<std::uint8_t>& out, std::string& error) const
{
    out.clear();
    if (index >= m_segments.size()) {
        error = "no segment " + std::to_string(index) + " in " + m_file.string() + " (" +
                std::to_string(m_segments.size()) + " segments)";
        return false;
    }
    try {
        out.resize(static_cast<std::size_t>(SegmentSize(index)));
    } catch (const std::bad_alloc&) {
        error = "out of memory for segment " + std::to_string(index) + " of " + m_file.string();
        return false;
    }
    if (!ReadSegmentRange(index, 0, out.data(), out.size(), error)) {
        out.clear();
        return false;
    }
    return true;
}

bool TsSegmenter::ReadSegmentRange(std::size_t index, std::uint64_t offset, std::uint8_t* into, std::size_t size,
                                   std::string& error) const
{
    if (index >= m_segments.size()) {
        error = "no segment " + std::to_string(index) + " in " + m_file.string() + " (" +
                std::to_string(m_segments.size()) + " segments)";
        return false;
    }
    const Segment& segment = m_segments[index];
    const std::uint64_t total = SegmentSize(index);
    if (offset > total || size > total - offset) {
        error = "bytes " + std::to_string(offset) + "+" + std::to_string(size) + " are past the end of segment " +
                std::to_string(index) + " (" + std::to_string(total) + " bytes) of " + m_file.string();
        return false;
    }
    if (size == 0) return true;
    if (into == nullptr) {
        error = "no buffer to read segment " + std::to_string(index) + " into";
        return false;
    }
    std::ifstream in(m_file, std::ios::binary);
    if (!in) {
        error = "cannot open " + m_file.string();
        return false;
    }
    const auto readAt = [&](std::uint64_t at, std::uint8_t* to, std::uint64_t count) {
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(to), static_cast<std::streamsize>(count));
        if (in && static_cast<std::uint64_t>(in.gcount()) == count) return true;
        error = "cannot read " + std::to_string(count) + " bytes of " + m_file.string() + " at offset " +
                std::to_string(at) + " (has the file changed?)";
        return false;
    };
    // The prepended packets first, each from where the file holds it, then
    // the segment's own range.
    std::uint64_t position = offset;
    std::uint64_t left = size;
    const std::uint64_t prefixBytes = segment.prefixCount * kTsPacketSize;
    while (left > 0 && position < prefixBytes) {
        const std::size_t packet = static_cast<std::size_t>(position / kTsPacketSize);
        const std::uint64_t within = position % kTsPacketSize;
        const std::uint64_t count = std::min<std::uint64_t>(left, kTsPacketSize - within);
        if (!readAt(m_prefixPackets[segment.prefixBegin + packet] + within, into, count)) return false;
        into += count;
        position += count;
        left -= count;
    }
    return left == 0 || readAt(segment.offset + (position - prefixBytes), into, left);
}

}  // namespace zdplayer
