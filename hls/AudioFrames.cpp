#include "hls/AudioFrames.h"

#include <cstring>

namespace {

// Reads bits, most significant first; reads past the end give zeros and
// are noted.
class BitReader {
public:
    BitReader(const AP4_UI08* data, AP4_Size size) : m_data(data), m_size(size) {}
    AP4_UI32 Bits(unsigned count)
    {
        AP4_UI32 value = 0;
        for (unsigned i = 0; i < count; ++i) {
            const AP4_UI64 byte = m_position / 8;
            AP4_UI32 bit = 0;
            if (byte < m_size) {
                bit = (m_data[byte] >> (7 - m_position % 8)) & 1;
            } else {
                m_overrun = true;
            }
            value = (value << 1) | bit;
            ++m_position;
        }
        return value;
    }
    void Skip(unsigned count) { Bits(count); }
    bool Overrun() const { return m_overrun; }

private:
    const AP4_UI08* m_data;
    AP4_Size m_size;
    AP4_UI64 m_position = 0;
    bool m_overrun = false;
};

// Writes bits, most significant first, into whole bytes.
class BitWriter {
public:
    void Bits(AP4_UI32 value, unsigned count)
    {
        for (unsigned i = count; i-- > 0;) {
            if (m_bits % 8 == 0) m_bytes[m_bits / 8] = 0;
            if ((value >> i) & 1) m_bytes[m_bits / 8] |= static_cast<AP4_UI08>(0x80 >> (m_bits % 8));
            ++m_bits;
        }
    }
    AP4_Result Into(AP4_DataBuffer& out) const { return out.SetData(m_bytes, (m_bits + 7) / 8); }

private:
    AP4_UI08 m_bytes[8] = {};
    unsigned m_bits = 0;
};

const AP4_UI32 kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                               16000, 12000, 11025, 8000,  7350};

AP4_UI32 SyncSafe(const AP4_UI08* p)
{
    return (AP4_UI32(p[0] & 0x7F) << 21) | (AP4_UI32(p[1] & 0x7F) << 14) | (AP4_UI32(p[2] & 0x7F) << 7) |
           AP4_UI32(p[3] & 0x7F);
}

AP4_UI32 BigEndian32(const AP4_UI08* p)
{
    return (AP4_UI32(p[0]) << 24) | (AP4_UI32(p[1]) << 16) | (AP4_UI32(p[2]) << 8) | AP4_UI32(p[3]);
}

const char kTimestampOwner[] = "com.apple.streaming.transportStreamTimestamp";

// The full-band channels of each audio coding mode.
const AP4_UI16 kAc3Channels[] = {2, 1, 2, 3, 3, 4, 4, 5};
const AP4_UI32 kAc3Rates[] = {48000, 44100, 32000};
const AP4_UI32 kEac3ReducedRates[] = {24000, 22050, 16000};
const unsigned kEac3Blocks[] = {1, 2, 3, 6};

}  // namespace

bool HLS_ParseAdtsHeader(const AP4_UI08* data, AP4_Size size, HLS_AdtsHeader& header)
{
    if (size < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) return false;
    const unsigned rateIndex = (data[2] >> 2) & 0x0F;
    if (rateIndex >= sizeof(kAdtsRates) / sizeof(kAdtsRates[0])) return false;
    const bool crc = (data[1] & 0x01) == 0;
    const AP4_UI32 length = (AP4_UI32(data[3] & 0x03) << 11) | (AP4_UI32(data[4]) << 3) | (data[5] >> 5);
    if (length < (crc ? 9u : 7u)) return false;
    header.frameLength = length;
    header.sampleRate = kAdtsRates[rateIndex];
    header.samples = 1024 * ((data[6] & 0x03) + 1);
    return true;
}

bool HLS_ParseId3Tag(const AP4_UI08* data, AP4_Size size, HLS_Id3Tag& tag)
{
    tag = HLS_Id3Tag();
    if (size < 10 || std::memcmp(data, "ID3", 3) != 0 || data[3] == 0xFF || data[4] == 0xFF) return false;
    for (int i = 6; i < 10; ++i) {
        if (data[i] & 0x80) return false;
    }
    const unsigned version = data[3];
    const AP4_UI08 flags = data[5];
    const AP4_UI64 body = SyncSafe(data + 6);
    const AP4_UI64 whole = 10 + body + ((flags & 0x10) ? 10 : 0);
    if (whole > size) return false;
    tag.size = static_cast<AP4_Size>(whole);
    if (version != 3 && version != 4) return true;  // its size is all we take from it

    AP4_UI64 at = 10;
    const AP4_UI64 end = 10 + body;
    if (flags & 0x40) {  // an extended header
        if (at + 4 > end) return true;
        const AP4_UI64 extended = version == 4 ? SyncSafe(data + at) : BigEndian32(data + at) + 4;
        at += extended;
    }
    while (at + 10 <= end && data[at] != 0) {
        const AP4_UI64 frameSize = version == 4 ? SyncSafe(data + at + 4) : BigEndian32(data + at + 4);
        const AP4_UI64 payload = at + 10;
        if (payload + frameSize > end) break;
        if (std::memcmp(data + at, "PRIV", 4) == 0 && frameSize == sizeof(kTimestampOwner) + 8 &&
            std::memcmp(data + payload, kTimestampOwner, sizeof(kTimestampOwner)) == 0) {
            const AP4_UI08* stamp = data + payload + sizeof(kTimestampOwner);
            AP4_UI64 value = 0;
            for (int i = 0; i < 8; ++i) value = (value << 8) | stamp[i];
            tag.hasTimestamp = true;
            tag.timestamp = value & ((AP4_UI64(1) << 33) - 1);
        }
        at = payload + frameSize;
    }
    return true;
}

AP4_Result HLS_ParseAc3Config(const AP4_UI08* data, AP4_Size size, HLS_Ac3Config& config)
{
    if (size < 8 || data[0] != 0x0B || data[1] != 0x77) return AP4_ERROR_INVALID_FORMAT;
    const unsigned bsid = data[5] >> 3;
    BitWriter box;
    if (bsid <= 10) {
        // AC-3: syncinfo, then the start of the bit stream information.
        BitReader bits(data + 2, size - 2);
        bits.Skip(16);  // crc1
        const unsigned fscod = bits.Bits(2);
        const unsigned frmsizecod = bits.Bits(6);
        bits.Skip(5);  // bsid
        const unsigned bsmod = bits.Bits(3);
        const unsigned acmod = bits.Bits(3);
        if ((acmod & 1) && acmod != 1) bits.Skip(2);  // cmixlev
        if (acmod & 4) bits.Skip(2);                  // surmixlev
        if (acmod == 2) bits.Skip(2);                 // dsurmod
        const unsigned lfeon = bits.Bits(1);
        if (fscod >= 3 || frmsizecod >= 38 || bits.Overrun()) return AP4_ERROR_INVALID_FORMAT;
        config.enhanced = false;
        config.sampleRate = kAc3Rates[fscod];
        config.channels = static_cast<AP4_UI16>(kAc3Channels[acmod] + lfeon);
        box.Bits(fscod, 2);
        box.Bits(bsid, 5);
        box.Bits(bsmod, 3);
        box.Bits(acmod, 3);
        box.Bits(lfeon, 1);
        box.Bits(frmsizecod >> 1, 5);
        box.Bits(0, 5);
        return box.Into(config.payload);
    }
    if (bsid > 16) return AP4_ERROR_INVALID_FORMAT;

    // E-AC-3: every sync frame of the access unit must belong to the one
    // independent substream.
    unsigned fscod = 0;
    unsigned acmod = 0;
    unsigned lfeon = 0;
    AP4_UI32 rate = 0;
    AP4_UI64 bytes = 0;
    AP4_UI64 samples = 0;
    AP4_Size at = 0;
    while (at < size) {
        if (size - at < 6 || data[at] != 0x0B || data[at + 1] != 0x77) return AP4_ERROR_INVALID_FORMAT;
        BitReader bits(data + at + 2, size - at - 2);
        const unsigned strmtyp = bits.Bits(2);
        const unsigned substreamid = bits.Bits(3);
        const unsigned frmsiz = bits.Bits(11);
        const unsigned frameFscod = bits.Bits(2);
        unsigned blocks = 6;
        AP4_UI32 frameRate = 0;
        if (frameFscod == 3) {
            const unsigned fscod2 = bits.Bits(2);
            if (fscod2 == 3) return AP4_ERROR_INVALID_FORMAT;
            frameRate = kEac3ReducedRates[fscod2];
        } else {
            blocks = kEac3Blocks[bits.Bits(2)];
            frameRate = kAc3Rates[frameFscod];
        }
        const unsigned frameAcmod = bits.Bits(3);
        const unsigned frameLfeon = bits.Bits(1);
        if (bits.Overrun()) return AP4_ERROR_INVALID_FORMAT;
        if (strmtyp != 0 || substreamid != 0) return AP4_ERROR_NOT_SUPPORTED;
        const AP4_Size frameBytes = (frmsiz + 1) * 2;
        if (at == 0) {
            fscod = frameFscod;
            acmod = frameAcmod;
            lfeon = frameLfeon;
            rate = frameRate;
        }
        bytes += frameBytes;
        samples += 256 * blocks;
        if (frameBytes > size - at) break;  // the last frame is cut short: judged by what is there
        at += frameBytes;
    }
    config.enhanced = true;
    config.sampleRate = rate;
    config.channels = static_cast<AP4_UI16>(kAc3Channels[acmod] + lfeon);
    const AP4_UI64 kbps = samples > 0 ? bytes * 8 * rate / samples / 1000 : 0;
    box.Bits(static_cast<AP4_UI32>(kbps > 0x1FFF ? 0x1FFF : kbps), 13);  // data_rate
    box.Bits(0, 3);                                                      // num_ind_sub - 1
    box.Bits(fscod, 2);
    box.Bits(bsid, 5);
    box.Bits(0, 1);  // reserved
    box.Bits(0, 1);  // asvc
    box.Bits(0, 3);  // bsmod: main audio service
    box.Bits(acmod, 3);
    box.Bits(lfeon, 1);
    box.Bits(0, 3);  // reserved
    box.Bits(0, 4);  // num_dep_sub
    box.Bits(0, 1);  // reserved
    return box.Into(config.payload);
}
