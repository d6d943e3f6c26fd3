// Audio outside a container: ADTS headers, and the ID3 tags in front of
// packed audio and the time stamp they carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hls/AudioFrames.h"

namespace {

using Bytes = std::vector<AP4_UI08>;

// An ADTS frame of `payload` bytes: AAC LC, 44100 Hz, one channel.
Bytes Adts(size_t payload, bool crc = false)
{
    // The header takes 7 bytes, or 9 with a checksum. The two checksum bytes get the same 0x11
    // filler as the payload and are not computed.
    const size_t length = payload + (crc ? 9 : 7);
    // The 13-bit length is spread over three bytes: 2 bits, then 8, then 3. For a payload of 100
    // it is 107, giving 0 in the low bits of the fourth byte, 13 in the fifth and 3 at the top of
    // the sixth, which becomes 0x7F.
    Bytes frame = {0xFF, static_cast<AP4_UI08>(crc ? 0xF0 : 0xF1), 0x50, static_cast<AP4_UI08>(0x40 | (length >> 11)),
                   static_cast<AP4_UI08>(length >> 3), static_cast<AP4_UI08>((length & 7) << 5 | 0x1F), 0xFC};
    frame.resize(length, 0x11);
    return frame;
}

// Seven bits go in each byte with the top bit clear, so 200 becomes 0, 0, 1, 72. Sizes from 2^28
// up do not fit.
Bytes SyncSafe(size_t size)
{
    return {static_cast<AP4_UI08>((size >> 21) & 0x7F), static_cast<AP4_UI08>((size >> 14) & 0x7F),
            static_cast<AP4_UI08>((size >> 7) & 0x7F), static_cast<AP4_UI08>(size & 0x7F)};
}

// Big-endian with all eight bits used: 200 becomes 0, 0, 0, 200. Below 128 this gives the same
// bytes as SyncSafe.
Bytes Plain(size_t size)
{
    return {static_cast<AP4_UI08>(size >> 24), static_cast<AP4_UI08>(size >> 16), static_cast<AP4_UI08>(size >> 8),
            static_cast<AP4_UI08>(size)};
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An ID3 tag of `version` with the frames given, optionally an extended
// header and a footer.
Bytes Id3(AP4_UI08 version, const Bytes& frames, bool extended = false, bool footer = false)
{
    Bytes extension;
    // The two versions count differently. In version 4 the size of 6 includes its own four bytes,
    // so the header is 6 bytes long; in version 3 it leaves them out, so the header is 10.
    if (extended) extension = version == 4 ? Cat({SyncSafe(6), {1, 0}}) : Cat({Plain(6), Bytes(6, 0)});
    const Bytes body = Cat({extension, frames});
    const AP4_UI08 flags = static_cast<AP4_UI08>((extended ? 0x40 : 0) | (footer ? 0x10 : 0));
    // The size covers the extended header and the frames, but not these ten bytes.
    Bytes tag = Cat({Text("ID3"), {version, 0, flags}, SyncSafe(body.size()), body});
    // The footer adds ten more bytes that the size does not count, so the whole tag is the body
    // plus 20.
    if (footer) tag = Cat({tag, Text("3DI"), {version, 0, flags}, SyncSafe(body.size())});
    return tag;
}

// The size in a frame's header covers the payload alone, and is sync-safe only in version 4.
Bytes Frame(AP4_UI08 version, const std::string& id, const Bytes& payload)
{
    return Cat({Text(id), version == 4 ? SyncSafe(payload.size()) : Plain(payload.size()), {0, 0}, payload});
}

// The owner ends with a zero byte, and eight big-endian bytes follow: 900000 ends in 0D BB A0.
Bytes Timestamp(AP4_UI64 pts, const std::string& owner = "com.apple.streaming.transportStreamTimestamp")
{
    Bytes payload = Text(owner);
    payload.push_back(0);
    for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<AP4_UI08>(pts >> shift));
    return payload;
}

// The size in the tag's header stays as it was, so the tag promises more bytes than there are. The
// cut must not exceed the length.
Bytes CutShort(Bytes bytes, size_t by)
{
    bytes.resize(bytes.size() - by);
    return bytes;
}

TEST(AudioFrames, Id3TagsGiveTheirSizeAndTimeStamp)
{
    const AP4_UI64 wrapped = (AP4_UI64(1) << 33) + 12345;  // only the 33 bits count
    const struct {
        const char* name;
        Bytes tag;
        bool parsed;
        bool timed;
        AP4_UI64 timestamp;
    } cases[] = {
        {"v2.4", Id3(4, Frame(4, "PRIV", Timestamp(900000))), true, true, 900000},
        {"v2.3 with an extended header", Id3(3, Frame(3, "PRIV", Timestamp(90)), true), true, true, 90},
        {"v2.4 with a footer, the time stamp after another frame",
         Id3(4, Cat({Frame(4, "TIT2", Cat({{3}, Text("title")})), Frame(4, "PRIV", Timestamp(wrapped))}), true, true),
         true, true, 12345},
        {"another owner", Id3(4, Frame(4, "PRIV", Timestamp(5, "com.example.other"))), true, false, 0},
        {"v2.2: sized only", Cat({Text("ID3"), {2, 0, 0}, SyncSafe(4), Bytes(4, 0)}), true, false, 0},
        {"padding after the frames", Cat({Id3(4, Cat({Frame(4, "PRIV", Timestamp(7)), Bytes(20, 0)}))}), true, true, 7},
        {"cut short", CutShort(Id3(4, Frame(4, "PRIV", Timestamp(1))), 3), false, false, 0},
        {"a size that is not sync-safe", Cat({Text("ID3"), {4, 0, 0}, {0, 0, 0x80, 0}, Bytes(200, 0)}), false, false, 0},
        {"not a tag", Adts(20), false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HLS_Id3Tag tag;
        ASSERT_EQ(HLS_ParseId3Tag(c.tag.data(), static_cast<AP4_Size>(c.tag.size()), tag), c.parsed);
        if (!c.parsed) continue;
        // The size is that of the whole tag, with header, padding and footer, so it leads to the
        // byte after the tag. The version 2.2 case gives 10 + 4 = 14.
        EXPECT_EQ(tag.size, c.tag.size());
        EXPECT_EQ(tag.hasTimestamp, c.timed);
        // A tag without a usable time stamp still parses, and its time stamp must read 0.
        EXPECT_EQ(tag.timestamp, c.timestamp);
    }
}

TEST(AudioFrames, AdtsHeadersGiveTheFrameAndItsSamples)
{
    HLS_AdtsHeader header;
    const Bytes frame = Adts(100);
    ASSERT_TRUE(HLS_ParseAdtsHeader(frame.data(), static_cast<AP4_Size>(frame.size()), header));
    // The frame length includes the header: 100 + 7, and 100 + 9 with the checksum below.
    EXPECT_EQ(header.frameLength, 107u);
    EXPECT_EQ(header.sampleRate, 44100u);
    EXPECT_EQ(header.samples, 1024u);
    const Bytes crc = Adts(100, true);
    ASSERT_TRUE(HLS_ParseAdtsHeader(crc.data(), static_cast<AP4_Size>(crc.size()), header));
    EXPECT_EQ(header.frameLength, 109u);
    Bytes badRate = frame;
    // The mask keeps the bits around the four-bit rate index. Index 13 stands for no rate, and the
    // byte goes from 0x50 to 0x74.
    badRate[2] = static_cast<AP4_UI08>((badRate[2] & 0xC3) | (13 << 2));
    EXPECT_FALSE(HLS_ParseAdtsHeader(badRate.data(), static_cast<AP4_Size>(badRate.size()), header));
    Bytes tooShort = Adts(0);
    // Together with the next line this clears the length to 0, less than the header's own 7 bytes.
    tooShort[4] = 0;
    tooShort[5] &= 0x1F;
    EXPECT_FALSE(HLS_ParseAdtsHeader(tooShort.data(), static_cast<AP4_Size>(tooShort.size()), header));
}

}  // namespace
