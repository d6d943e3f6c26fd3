// AC-3 and E-AC-3: the sync frame headers read for their MP4 configuration
// boxes, the 'dac3' and 'dec3' built from the first frames (as a writer
// must for a transport stream, which carries no configuration), checked
// against the boxes ffmpeg writes for the same frames.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/codecs/Ap4Ac3Parser.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4Track.h"
#include "tests/tools/BoxBytes.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/RunCommand.h"
#include "tests/tools/TempDir.h"

namespace {

using namespace testtools::box_bytes;

// Fields, most significant bit first, as a frame header is laid out.
class BitWriter {
public:
    // Appends the low `bits` bits of value, highest first, adding a zero byte whenever a byte
    // boundary is reached; higher bits of value are ignored. Put(1, 2).Put(8, 5) writes 01 and
    // 01000, which leaves the first byte at 0x50 with its last bit free.
    BitWriter& Put(AP4_UI32 value, unsigned int bits)
    {
        for (unsigned int i = bits; i-- > 0;) {
            if (m_Used % 8 == 0) m_Bytes.push_back(0);
            if ((value >> i) & 1) m_Bytes.back() |= static_cast<AP4_UI08>(0x80 >> (m_Used % 8));
            ++m_Used;
        }
        return *this;
    }
    // The bytes, zero-filled to `size` (a whole frame).
    Bytes Frame(size_t size) const
    {
        Bytes frame = m_Bytes;
        // resize would also cut, so size must be at least the number of bytes written.
        frame.resize(size, 0);
        return frame;
    }

private:
    Bytes m_Bytes;
    // Bits written so far; modulo 8 it is the place of the next bit, 0 being the top bit of a new
    // byte.
    unsigned int m_Used = 0;
};

// An AC-3 frame (bsid 8 unless given), zero after its bsi.
Bytes Ac3Frame(AP4_UI08 fscod, AP4_UI08 frmsizecod, AP4_UI08 bsmod, AP4_UI08 acmod, AP4_UI08 lfeon, size_t size,
               AP4_UI08 bsid = 8)
{
    // The 16 bits after the sync word, where AC-3 has a checksum, stay 0: the parser is expected
    // to read the header without checking it.
    BitWriter bits;
    bits.Put(0x0B77, 16).Put(0, 16).Put(fscod, 2).Put(frmsizecod, 6).Put(bsid, 5).Put(bsmod, 3).Put(acmod, 3);
    // The optional fields move lfeon: with acmod 7 both mix levels come first and lfeon is the
    // fifth bit after acmod, with acmod 1 it follows at once. They are filled with ones, so a
    // parser that skips too little reads a 1 where the frame's lfeon is 0.
    if ((acmod & 1) && acmod != 1) bits.Put(3, 2);  // cmixlev
    if (acmod & 4) bits.Put(3, 2);                  // surmixlev
    if (acmod == 2) bits.Put(3, 2);                 // dsurmod
    bits.Put(lfeon, 1);
    return bits.Frame(size);
}

// What one E-AC-3 frame is built from. The defaults give an independent 5.1 frame at 48 kHz with
// six blocks, 768 words or 1536 bytes long; a test changes only what it is about. For chanmap and
// bsmod, -1 writes the presence flag as 0, or no flag at all for a chanmap in an independent
// frame.
struct Eac3 {
    AP4_UI08 strmtyp = 0;
    AP4_UI08 substreamid = 0;
    AP4_UI16 words = 768;  // frame size in 16-bit words
    AP4_UI08 fscod = 0;
    // Two bits with two meanings: the reduced rate code when fscod is 3, and the block count code
    // otherwise.
    AP4_UI08 fscod2_or_numblkscod = 3;
    AP4_UI08 acmod = 7;
    AP4_UI08 lfeon = 1;
    int chanmap = -1;       // dependent frames: the channel map, when any
    bool mixing = false;    // mixing metadata of every kind before the bsmod
    int bsmod = -1;         // informational metadata with this bsmod, when any
};

Bytes Eac3Frame(const Eac3& f)
{
    BitWriter bits;
    // The size field holds the words less one, so 768 goes in as 767, and its 11 bits limit words
    // to 1 through 2048.
    bits.Put(0x0B77, 16).Put(f.strmtyp, 2).Put(f.substreamid, 3).Put(f.words - 1u, 11).Put(f.fscod, 2);
    bits.Put(f.fscod2_or_numblkscod, 2).Put(f.acmod, 3).Put(f.lfeon, 1).Put(16, 5).Put(31, 5);  // bsid, dialnorm
    bits.Put(1, 1).Put(0xA5, 8);                                                                 // compre, compr
    if (f.acmod == 0) bits.Put(31, 5).Put(1, 1).Put(0x5A, 8);  // dialnorm2, compr2e, compr2
    if (f.strmtyp == 1) {
        bits.Put(f.chanmap >= 0, 1);
        if (f.chanmap >= 0) bits.Put(static_cast<AP4_UI32>(f.chanmap), 16);
    }
    bits.Put(f.mixing, 1);
    // None of these fields shows up in the expected results; they are there to be skipped. Which
    // ones are present depends on acmod, lfeon, strmtyp and the block count, so a parser that gets
    // one length wrong reads the bsmod behind them from the wrong bits.
    if (f.mixing) {
        if (f.acmod > 2) bits.Put(1, 2);
        if ((f.acmod & 1) && f.acmod > 2) bits.Put(0x2A, 6);
        if (f.acmod & 4) bits.Put(0x15, 6);
        if (f.lfeon) bits.Put(1, 1).Put(9, 5);
        if (f.strmtyp == 0) {
            bits.Put(1, 1).Put(33, 6);  // pgmscl
            if (f.acmod == 0) bits.Put(1, 1).Put(34, 6);
            bits.Put(1, 1).Put(35, 6);                   // extpgmscl
            bits.Put(3, 2).Put(1, 5).Put(0xABCDEF, 24);  // mixdef 3: 3 bytes of mixdata
            if (f.acmod < 2) {
                bits.Put(1, 1).Put(0x3FFF, 14);
                if (f.acmod == 0) bits.Put(1, 1).Put(0x3FFF, 14);
            }
            // Block count from the two-bit code: 0 gives one block, as in the dual mono case, and
            // 1 gives two, as in the mono case. With fscod 3 those bits hold the rate code, and
            // the count is fixed at six.
            const unsigned int blocks = f.fscod == 3 ? 6 : "\x01\x02\x03\x06"[f.fscod2_or_numblkscod];
            bits.Put(1, 1);  // frmmixcfginfoe
            if (blocks == 1) {
                // A single block has its configuration word right after the flag. With more blocks
                // each one has a flag of its own, and only every second block gets a word, so both
                // forms occur in one frame.
                bits.Put(0x1F, 5);
            } else {
                for (unsigned int b = 0; b < blocks; ++b) {
                    bits.Put(b % 2, 1);
                    if (b % 2) bits.Put(0x1F, 5);
                }
            }
        }
    }
    // The flag is written even without a bsmod; the parser then has to report 0.
    bits.Put(f.bsmod >= 0, 1);
    if (f.bsmod >= 0) bits.Put(static_cast<AP4_UI32>(f.bsmod), 3).Put(0, 2);
    return bits.Frame(f.words * 2u);
}

// ---------------------------------------------------------------- frame headers

struct HeaderCase {
    // One frame with the values the parser must give for it; frame_size is also the length of the
    // frame's bytes.
    const char* name;
    Bytes frame;
    bool enhanced;
    AP4_UI32 frame_size;
    AP4_UI32 sample_rate;
    AP4_UI32 bit_rate;
    AP4_UI08 acmod, lfeon, bsmod;
    AP4_UI16 channels;
};

TEST(Ap4Ac3FrameHeader, FieldsOfEachSyntax)
{
    Eac3 mixed;  // mixing metadata of every kind, then the bsmod
    mixed.mixing = true;
    mixed.bsmod = 5;
    Eac3 mono = mixed;  // mono: the pan information too
    mono.acmod = 1;
    mono.lfeon = 0;
    mono.fscod2_or_numblkscod = 1;  // 2 blocks
    Eac3 dual = mixed;  // dual mono: second dialnorm, compr, pgmscl and pan
    dual.acmod = 0;
    dual.fscod2_or_numblkscod = 0;  // 1 block
    dual.words = 200;
    Eac3 low;  // fscod 3: the half rates, 6 blocks
    low.fscod = 3;
    low.fscod2_or_numblkscod = 1;
    low.acmod = 2;
    low.lfeon = 0;
    low.words = 300;
    // The E-AC-3 bit rates follow from frame size, sample rate and 256 samples a block: 1536 * 8 *
    // 48000 / 512 = 1152000 for two blocks, 400 * 8 * 48000 / 256 = 600000 for one, and 600 * 8 *
    // 22050 / 1536 = 68906.25, rounded down. For AC-3 the nominal rate is expected instead: the
    // 836 and 834 byte frames at 44.1 kHz both give 192000. The channel count is that of acmod
    // plus one for lfeon, so mono with an LFE gives 2.
    const HeaderCase cases[] = {
        {"ac-3 48 kHz 5.1 384k", Ac3Frame(0, 28, 0, 7, 1, 1536), false, 1536, 48000, 384000, 7, 1, 0, 6},
        {"ac-3 44.1 kHz padded frame", Ac3Frame(1, 21, 2, 2, 0, 836), false, 836, 44100, 192000, 2, 0, 2, 2},
        {"ac-3 44.1 kHz unpadded", Ac3Frame(1, 20, 2, 2, 0, 834), false, 834, 44100, 192000, 2, 0, 2, 2},
        {"ac-3 32 kHz mono 32k", Ac3Frame(2, 0, 7, 1, 1, 192), false, 192, 32000, 32000, 1, 1, 7, 2},
        {"ac-3 3/0 with its centre mix level", Ac3Frame(0, 12, 1, 3, 1, 384), false, 384, 48000, 96000, 3, 1, 1, 4},
        {"ac-3 2/1 with its surround mix level", Ac3Frame(0, 12, 0, 4, 1, 384), false, 384, 48000, 96000, 4, 1, 0, 4},
        {"ac-3 dual mono", Ac3Frame(0, 12, 0, 0, 1, 384), false, 384, 48000, 96000, 0, 1, 0, 3},
        {"ac-3 bsid 9: half the rate", Ac3Frame(0, 28, 0, 2, 0, 1536, 9), false, 1536, 24000, 192000, 2, 0, 0, 2},
        {"e-ac-3 without metadata", Eac3Frame(Eac3{}), true, 1536, 48000, 384000, 7, 1, 0, 6},
        {"e-ac-3 5.1 after mixing metadata", Eac3Frame(mixed), true, 1536, 48000, 384000, 7, 1, 5, 6},
        {"e-ac-3 mono, 2 blocks", Eac3Frame(mono), true, 1536, 48000, 1152000, 1, 0, 5, 1},
        {"e-ac-3 dual mono, 1 block", Eac3Frame(dual), true, 400, 48000, 600000, 0, 1, 5, 3},
        {"e-ac-3 22.05 kHz", Eac3Frame(low), true, 600, 22050, 68906, 2, 0, 0, 2},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        AP4_Ac3FrameHeader header;
        // Asserted rather than expected, because the fields mean nothing when the parse has
        // failed.
        ASSERT_EQ(AP4_ParseAc3FrameHeader(c.frame.data(), static_cast<AP4_Size>(c.frame.size()), header),
                  AP4_SUCCESS);
        EXPECT_EQ(header.m_Enhanced, c.enhanced);
        EXPECT_EQ(header.m_FrameSize, c.frame_size);
        EXPECT_EQ(header.m_SampleRate, c.sample_rate);
        EXPECT_EQ(header.GetBitRate(), c.bit_rate);
        EXPECT_EQ(header.m_Acmod, c.acmod);
        EXPECT_EQ(header.m_Lfeon, c.lfeon);
        EXPECT_EQ(header.m_Bsmod, c.bsmod);
        EXPECT_EQ(header.GetChannelCount(), c.channels);
    }
}

TEST(Ap4Ac3FrameHeader, WhatIsNoFrameIsRefused)
{
    Bytes no_sync = Ac3Frame(0, 28, 0, 7, 1, 1536);
    // Spoils the second byte of the sync word, 0x0B77, and leaves the rest of the frame as it was.
    no_sync[1] = 0x78;
    Eac3 reserved_type;
    reserved_type.strmtyp = 3;
    Eac3 reserved_rate;
    reserved_rate.fscod = 3;
    reserved_rate.fscod2_or_numblkscod = 3;
    Bytes bsid17 = Ac3Frame(0, 28, 0, 7, 1, 1536);
    // 40 bits come before the bsid, so it fills the top five bits of byte 5; the mask keeps the
    // bsmod in the low three.
    bsid17[5] = static_cast<AP4_UI08>((17 << 3) | (bsid17[5] & 7));
    Eac3 mixed;
    mixed.mixing = true;
    mixed.bsmod = 1;
    // Before its bsmod flag this frame has 147 bits, so the 16 bytes (128 bits) kept of it below
    // end before the flag.
    const Bytes mixed_frame = Eac3Frame(mixed);
    Bytes tiny_frame = mixed_frame;  // frmsiz 0: two bytes, less than its own header
    // The 11-bit size field is the low three bits of byte 2 and all of byte 3. Cleared, it means
    // (0 + 1) * 2 = 2 bytes.
    tiny_frame[2] &= 0xF8;
    tiny_frame[3] = 0;
    // Five bytes end just short of the bsid, which both syntaxes have at bit 40 and which tells
    // them apart, so nothing after it can be interpreted.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"no sync word", no_sync},
        {"ac-3 reserved sample rate", Ac3Frame(3, 28, 0, 7, 1, 1536)},
        {"ac-3 frame size code 38", Ac3Frame(0, 38, 0, 7, 1, 1536)},
        {"bsid 17", bsid17},
        {"e-ac-3 reserved frame type", Eac3Frame(reserved_type)},
        {"e-ac-3 reserved reduced rate", Eac3Frame(reserved_rate)},
        {"five bytes", Bytes(mixed_frame.begin(), mixed_frame.begin() + 5)},
        {"header cut before its bsmod", Bytes(mixed_frame.begin(), mixed_frame.begin() + 16)},
        {"e-ac-3 frame smaller than its header", tiny_frame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AP4_Ac3FrameHeader header;
        EXPECT_EQ(AP4_ParseAc3FrameHeader(c.bytes.data(), static_cast<AP4_Size>(c.bytes.size()), header),
                  AP4_ERROR_INVALID_FORMAT);
    }
}

// ---------------------------------------------------------------- dac3 and dec3 from frames

Bytes PayloadOf(AP4_Atom& atom)
{
    // Leaves out the box's 8-byte header, size and type, so that only the fields are compared.
    const Bytes box = WriteOut(atom);
    return Bytes(box.begin() + 8, box.end());
}

TEST(Ap4Dac3Atom, BuiltFromTheFirstSyncFrame)
{
    const Bytes frame = Ac3Frame(1, 21, 2, 2, 0, 836);
    std::unique_ptr<AP4_Dac3Atom> dac3(AP4_Dac3Atom::CreateFromSyncFrame(frame.data(), 836));
    ASSERT_NE(dac3, nullptr);
    // fscod 1, bsid 8, bsmod 2, acmod 2, lfeon 0, bit rate code 10, reserved.
    BitWriter expected;
    // The bit rate code 10 is the frame size code 21 without its lowest bit, which at 44.1 kHz
    // only tells the padded frame from the unpadded one. The fields add up to 2 + 5 + 3 + 3 + 1 +
    // 5 + 5 = 24 bits, hence the 3 bytes.
    expected.Put(1, 2).Put(8, 5).Put(2, 3).Put(2, 3).Put(0, 1).Put(10, 5).Put(0, 5);
    EXPECT_EQ(PayloadOf(*dac3), expected.Frame(3));

    EXPECT_EQ(AP4_Dac3Atom::CreateFromSyncFrame(frame.data(), 835), nullptr) << "a frame cut short";
    const Bytes half_rate = Ac3Frame(0, 28, 0, 2, 0, 1536, 9);
    EXPECT_EQ(AP4_Dac3Atom::CreateFromSyncFrame(half_rate.data(), 1536), nullptr) << "bsid 9";
    const Bytes enhanced = Eac3Frame(Eac3{});
    EXPECT_EQ(AP4_Dac3Atom::CreateFromSyncFrame(enhanced.data(), 1536), nullptr) << "e-ac-3";
}

// An access unit of frames, one after the other.
Bytes Unit(std::initializer_list<Bytes> frames) { return Cat(frames); }

// Short form for the access unit tests. Independent frames get an LFE channel and bsmod 1,
// dependent ones neither, so the expected entries show that these values come from the independent
// frame.
Eac3 Frame(AP4_UI08 strmtyp, AP4_UI08 id, AP4_UI16 words, AP4_UI08 acmod, int chanmap = -1)
{
    Eac3 f;
    f.strmtyp = strmtyp;
    f.substreamid = id;
    f.words = words;
    f.acmod = acmod;
    f.lfeon = strmtyp == 0 ? 1 : 0;
    f.chanmap = chanmap;
    f.bsmod = strmtyp == 0 ? 1 : -1;
    return f;
}

TEST(Ap4Dec3Atom, BuiltFromTheFirstAccessUnit)
{
    // chanmap bits (bit 0 the most significant): 6 Lrs/Rrs, 14 LFE2, 9 Lsd/Rsd.
    const int lrs = 1 << (15 - 6), lfe2 = 1 << (15 - 14), lsd = 1 << (15 - 9);
    struct Substream {
        AP4_UI08 fscod, bsid, bsmod, acmod, lfeon, deps;
        // Collects the channels of all dependents of a substream, in a bit order other than
        // chanmap's: Lrs/Rrs becomes 1 << 7, Lsd/Rsd 1 << 4 and LFE2 1. The 7.1 case therefore
        // expects 0x80 + 0x10 + 0x01 = 0x91.
        AP4_UI16 chan_loc;
    };
    const struct {
        const char* name;
        Bytes unit;
        // In kbit/s, summed over the frames of the first unit. At 48 kHz with six blocks a frame
        // lasts 32 ms, so the rate is half its words: 768 give 384, 256 give 128 and 128 give 64.
        // In the two-programme case the second frame with substream 0 starts the next unit, and
        // nothing from there on is added.
        AP4_UI16 data_rate;
        // One entry for each independent substream, or for the AC-3 core in its place; dependents
        // appear only in deps and chan_loc.
        std::vector<Substream> substreams;
    } cases[] = {
        {"one independent substream", Eac3Frame(Frame(0, 0, 768, 7)), 384, {{0, 16, 1, 7, 1, 0, 0}}},
        {"a 7.1 programme: two dependent substreams add their channels",
         Unit({Eac3Frame(Frame(0, 0, 768, 7)), Eac3Frame(Frame(1, 0, 256, 2, lrs)),
               Eac3Frame(Frame(1, 1, 128, 1, lfe2 | lsd))}),
         384 + 128 + 64, {{0, 16, 1, 7, 1, 2, 1 << 7 | 1 << 4 | 1}}},
        {"a dependent substream without a channel map",
         Unit({Eac3Frame(Frame(0, 0, 768, 7)), Eac3Frame(Frame(1, 0, 256, 2))}), 512, {{0, 16, 1, 7, 1, 1, 0}}},
        {"two programmes, up to the next unit",
         Unit({Eac3Frame(Frame(0, 0, 768, 7)), Eac3Frame(Frame(0, 1, 256, 2)), Eac3Frame(Frame(1, 0, 128, 2, lrs)),
               Eac3Frame(Frame(0, 0, 768, 7)), Eac3Frame(Frame(0, 1, 256, 2))}),
         384 + 128 + 64, {{0, 16, 1, 7, 1, 0, 0}, {0, 16, 1, 2, 1, 1, 1 << 7}}},
        {"an AC-3 core and an E-AC-3 extension",
         Unit({Ac3Frame(0, 28, 3, 7, 1, 1536), Eac3Frame(Frame(1, 0, 256, 2, lrs)), Ac3Frame(0, 28, 3, 7, 1, 1536)}),
         384 + 128, {{0, 8, 3, 7, 1, 1, 1 << 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AP4_Dec3Atom> dec3(
            AP4_Dec3Atom::CreateFromSyncFrames(c.unit.data(), static_cast<AP4_Size>(c.unit.size())));
        ASSERT_NE(dec3, nullptr);
        BitWriter expected;
        // The number of substreams is stored less one, so a single one is written as 0.
        expected.Put(c.data_rate, 13).Put(static_cast<AP4_UI32>(c.substreams.size() - 1), 3);
        for (const Substream& s : c.substreams) {
            expected.Put(s.fscod, 2).Put(s.bsid, 5).Put(0, 2).Put(s.bsmod, 3).Put(s.acmod, 3).Put(s.lfeon, 1);
            expected.Put(0, 3).Put(s.deps, 4);
            if (s.deps > 0) {
                expected.Put(s.chan_loc, 9);
            } else {
                expected.Put(0, 1);
            }
        }
        // Two bytes hold the rate and the count. An entry has 23 bits up to deps, then either 9
        // bits of chan_loc or one zero bit, which makes 4 or 3 bytes. The two-programme case thus
        // takes 2 + 3 + 4 = 9 bytes.
        size_t bytes = 2;
        for (const Substream& s : c.substreams) bytes += s.deps > 0 ? 4 : 3;
        EXPECT_EQ(PayloadOf(*dec3), expected.Frame(bytes));
    }
}

TEST(Ap4Dec3Atom, LaterAccessUnitsRaiseTheDataRate)
{
    // 416 words are 832 bytes and give 416 / 2 = 208 kbit/s; the 418 words further down give 209,
    // and the 400 would give 200. The frame is a temporary that lasts only to the end of this
    // statement, so the atom must not keep a pointer into it.
    std::unique_ptr<AP4_Dec3Atom> dec3(AP4_Dec3Atom::CreateFromSyncFrames(Eac3Frame(Frame(0, 0, 416, 2)).data(), 832));
    ASSERT_NE(dec3, nullptr);
    EXPECT_EQ(dec3->GetDataRate(), 208);
    const Bytes longer = Eac3Frame(Frame(0, 0, 418, 2));
    EXPECT_EQ(dec3->AddAccessUnit(longer.data(), 836), AP4_SUCCESS);
    EXPECT_EQ(dec3->GetDataRate(), 209);
    const Bytes shorter = Eac3Frame(Frame(0, 0, 400, 2));
    EXPECT_EQ(dec3->AddAccessUnit(shorter.data(), 800), AP4_SUCCESS);
    EXPECT_EQ(dec3->GetDataRate(), 209) << "never lowered";
    // One byte short of the 800 the header announces: the unit is refused and the rate reached so
    // far stays.
    EXPECT_EQ(dec3->AddAccessUnit(shorter.data(), 799), AP4_ERROR_INVALID_FORMAT);
    EXPECT_EQ(dec3->GetDataRate(), 209);
}

TEST(Ap4Dec3Atom, WhatIsNoAccessUnitIsRefused)
{
    const Bytes independent = Eac3Frame(Frame(0, 0, 768, 7));
    const Bytes dependent = Eac3Frame(Frame(1, 0, 256, 2));
    Bytes sixteen_dependents = independent;
    // Sixteen is one more than the four-bit count of dependents can hold, so the unit cannot be
    // described even though each of its frames is well formed.
    for (int i = 0; i < 16; ++i) sixteen_dependents = Cat({sixteen_dependents, dependent});
    // Each case breaks one rule: a unit opens with an independent frame, its substreams are
    // numbered without gaps, and its bytes are whole frames to the very end.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"nothing", {}},
        {"a dependent frame first", Unit({dependent, independent})},
        {"substream 2 after 0", Unit({independent, Eac3Frame(Frame(0, 2, 256, 2))})},
        {"the last frame cut short", Bytes(independent.begin(), independent.end() - 1)},
        {"bytes after the frames that are none", Cat({independent, Bytes(8, 0)})},
        {"sixteen dependent substreams", sixteen_dependents},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AP4_Dec3Atom::CreateFromSyncFrames(c.bytes.data(), static_cast<AP4_Size>(c.bytes.size())),
                  nullptr);
    }
}

// ---------------------------------------------------------------- against ffmpeg

struct Encoding {
    const char* name;
    const char* args;  // ffmpeg's output options
    AP4_UI32 format;
};

// googletest finds this by argument-dependent lookup, so it has to stay in Encoding's namespace;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const Encoding& e, std::ostream* out) { *out << e.name; }

class Ap4Ac3FromFfmpeg : public testing::TestWithParam<Encoding> {};

// ffmpeg encodes a sine into MP4 and writes the configuration box from the
// frames it muxes; the one built from the file's first sample is the same,
// and so is the whole entry a description made from it writes (less the
// 'btrt' ffmpeg adds).
TEST_P(Ap4Ac3FromFfmpeg, TheBoxBuiltFromTheFirstFrameIsFfmpegs)
{
    // Skipped instead of failed, so the other tests still count on a machine without ffmpeg.
    if (!testtools::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const Encoding& e = GetParam();
    testtools::TempDir dir;
    const std::string path = (dir / "audio.mp4").string();
    // The closing 2>&1 puts ffmpeg's error text into made.output, where the assertion below can
    // show it.
    const testtools::CommandResult made = testtools::RunCommand(
        std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 "
                    "-t 0.4 ") +
        e.args + " " + testtools::Quote(path) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;

    const Bytes bytes = testtools::ReadFileBytes(path);
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size()));
    AP4_File file(*stream);
    // Gives up the test's own reference; the sample reads further down depend on the parsed file
    // keeping the stream alive.
    stream->Release();
    ASSERT_EQ(file.GetParseResult(), AP4_SUCCESS);
    AP4_Track* track = file.GetMovie() ? file.GetMovie()->GetTrack(AP4_Track::TYPE_AUDIO) : nullptr;
    ASSERT_NE(track, nullptr);
    auto* stsd = dynamic_cast<AP4_AtomParent*>(track->GetTrakAtom()->FindChild("mdia/minf/stbl/stsd"));
    ASSERT_NE(stsd, nullptr);
    // With a single entry, the first one describes every sample of the track.
    ASSERT_EQ(stsd->GetChildren().ItemCount(), 1u);
    auto* entry = dynamic_cast<AP4_AudioSampleEntry*>(stsd->GetChildren().FirstItem()->GetData());
    ASSERT_NE(entry, nullptr);
    // Settles that ffmpeg wrote the expected kind of entry before the format picks the dac3 or the
    // dec3 branch below.
    ASSERT_EQ(entry->GetType(), e.format);
    // The entry as read writes back the file's bytes.
    const auto at = static_cast<size_t>(entry->GetSourceOffset());
    // Keeps the iterators of the next comparison within the file's bytes.
    ASSERT_LE(at + entry->GetSize(), bytes.size());
    EXPECT_EQ(WriteOut(*entry), Bytes(bytes.begin() + static_cast<long>(at),
                                      bytes.begin() + static_cast<long>(at + entry->GetSize())));
    AP4_Sample sample;
    AP4_DataBuffer first;
    ASSERT_EQ(track->ReadSample(0, sample, first), AP4_SUCCESS);

    std::unique_ptr<AP4_SampleDescription> description;
    // The first frame is enough for a dac3. A dec3 also holds a data rate that any later sample
    // may raise, so the other branch passes every sample to AddAccessUnit before it compares.
    if (e.format == AP4_ATOM_TYPE_AC_3) {
        AP4_Atom* reference = entry->GetChild(AP4_ATOM_TYPE_DAC3);
        // The cast proves that the reader made a typed atom; a box merely carried along as unknown
        // bytes would fail here.
        ASSERT_NE(dynamic_cast<AP4_Dac3Atom*>(reference), nullptr);
        std::unique_ptr<AP4_Dac3Atom> built(AP4_Dac3Atom::CreateFromSyncFrame(first.GetData(), first.GetDataSize()));
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(WriteOut(*built), WriteOut(*reference));
        // The same 16 and 2 go in for mono, stereo and 5.1 alike, and the entry must still equal
        // ffmpeg's in each case.
        description = std::make_unique<AP4_Ac3SampleDescription>(entry->GetSampleRate(), 16, 2, *built);
    } else {
        AP4_Atom* reference = entry->GetChild(AP4_ATOM_TYPE_DEC3);
        ASSERT_NE(dynamic_cast<AP4_Dec3Atom*>(reference), nullptr);
        std::unique_ptr<AP4_Dec3Atom> built(AP4_Dec3Atom::CreateFromSyncFrames(first.GetData(), first.GetDataSize()));
        ASSERT_NE(built, nullptr);
        // The data rate is the stream's highest.
        for (AP4_Ordinal i = 1; i < track->GetSampleCount(); ++i) {
            AP4_DataBuffer unit;
            ASSERT_EQ(track->ReadSample(i, sample, unit), AP4_SUCCESS);
            ASSERT_EQ(built->AddAccessUnit(unit.GetData(), unit.GetDataSize()), AP4_SUCCESS) << "sample " << i;
        }
        EXPECT_EQ(WriteOut(*built), WriteOut(*reference));
        description = std::make_unique<AP4_Eac3SampleDescription>(entry->GetSampleRate(), 16, 2, *built);
    }
    ASSERT_EQ(description->GetDetailsResult(), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> written(description->ToAtom());
    ASSERT_NE(written, nullptr);
    // The 'btrt' is taken out of a clone, since the entry itself belongs to the file and is read
    // again below.
    std::unique_ptr<AP4_Atom> copy(entry->Clone());
    ASSERT_NE(copy, nullptr);
    // A cast to a reference throws std::bad_cast instead of giving null, so a clone of the wrong
    // type also fails the test.
    dynamic_cast<AP4_AtomParent&>(*copy).DeleteChild(AP4_ATOM_TYPE_BTRT);
    EXPECT_EQ(WriteOut(*written), WriteOut(*copy));

    // The file's own entry reads as the same kind of description.
    std::unique_ptr<AP4_SampleDescription> parsed(entry->ToSampleDescription());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->GetType(), description->GetType());
}

// The lambda turns each encoding's name into the test's suffix. googletest wants these suffixes
// unique and made of letters and digits, which a new entry's name has to respect.
INSTANTIATE_TEST_SUITE_P(
    Encodings, Ap4Ac3FromFfmpeg,
    testing::Values(Encoding{"Ac3At48kHz51", "-ac 6 -c:a ac3 -b:a 384k", AP4_ATOM_TYPE_AC_3},
                    Encoding{"Ac3At44kHzStereoVisuallyImpaired",
                             "-ac 2 -ar 44100 -c:a ac3 -b:a 192k -audio_service_type vi", AP4_ATOM_TYPE_AC_3},
                    Encoding{"Ac3At32kHzMono", "-ac 1 -ar 32000 -c:a ac3 -b:a 64k", AP4_ATOM_TYPE_AC_3},
                    Encoding{"Eac3At48kHz51", "-ac 6 -c:a eac3 -b:a 448k", AP4_ATOM_TYPE_EC_3},
                    Encoding{"Eac3At44kHzStereo", "-ac 2 -ar 44100 -c:a eac3 -b:a 96k", AP4_ATOM_TYPE_EC_3},
                    Encoding{"Eac3At32kHzMono", "-ac 1 -ar 32000 -c:a eac3 -b:a 64k", AP4_ATOM_TYPE_EC_3}),
    [](const testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

}  // namespace
