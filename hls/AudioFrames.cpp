/*
 * Reads packed audio from raw bytes, one header or tag per call, keeping no state between calls.
 * Each parser reports a length counted from the start of its data, so _TimePackedAudio can step
 * from tag to frame by adding it. An accepted length is at least 7 for a frame and 10 for a tag,
 * which keeps that walk moving forward.
 */
#include "hls/AudioFrames.h"

#include <cstring>

namespace {

const AP4_UI32 kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                               16000, 12000, 11025, 8000,  7350};

AP4_UI32 SyncSafe(const AP4_UI08* p)
{
    // Seven bits count per byte: 00 00 02 01 gives 2 * 128 + 1 = 257.
    return (AP4_UI32(p[0] & 0x7F) << 21) | (AP4_UI32(p[1] & 0x7F) << 14) | (AP4_UI32(p[2] & 0x7F) << 7) |
           AP4_UI32(p[3] & 0x7F);
}

AP4_UI32 BigEndian32(const AP4_UI08* p)
{
    return (AP4_UI32(p[0]) << 24) | (AP4_UI32(p[1]) << 16) | (AP4_UI32(p[2]) << 8) | AP4_UI32(p[3]);
}

const char kTimestampOwner[] = "com.apple.streaming.transportStreamTimestamp";

}  // namespace

bool HLS_ParseAdtsHeader(const AP4_UI08* data, AP4_Size size, HLS_AdtsHeader& header)
{
    // The mask leaves out the MPEG version bit and the CRC flag, so either value of both passes.
    if (size < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) return false;
    const unsigned rateIndex = (data[2] >> 2) & 0x0F;
    if (rateIndex >= sizeof(kAdtsRates) / sizeof(kAdtsRates[0])) return false;
    const bool crc = (data[1] & 0x01) == 0;
    // Thirteen bits over three bytes: low bits 0, then 0x2E and 0x60, give 46 * 8 + 3 = 371. It
    // may exceed `size`; the caller checks that.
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
        // Version 2.4 counts the size field itself, 2.3 does not, hence the 4.
        const AP4_UI64 extended = version == 4 ? SyncSafe(data + at) : BigEndian32(data + at) + 4;
        at += extended;
    }
    // A zero byte where a frame ID would start is padding and ends the walk.
    while (at + 10 <= end && data[at] != 0) {
        const AP4_UI64 frameSize = version == 4 ? SyncSafe(data + at + 4) : BigEndian32(data + at + 4);
        const AP4_UI64 payload = at + 10;
        if (payload + frameSize > end) break;
        // sizeof counts the owner's terminating zero, which the frame must hold too, before the 8
        // stamp bytes.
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
