#include "ap4/codecs/Ap4Ac3Parser.h"

namespace {

// Reads bits most significant first; a read past the end gives 0 and
// marks the reader, so a short header is found once, at the end.
class BitReader {
public:
    BitReader(const AP4_UI08* data, AP4_Size size) : m_Data(data), m_Size(size) {}

    AP4_UI32 Read(unsigned int bits)
    {
        AP4_UI32 value = 0;
        for (unsigned int i = 0; i < bits; ++i) {
            const AP4_UI64 byte = m_Position / 8;
            if (byte >= m_Size) {
                m_Overrun = true;
                return 0;
            }
            value = (value << 1) | ((m_Data[byte] >> (7 - m_Position % 8)) & 1u);
            ++m_Position;
        }
        return value;
    }
    bool Flag() { return Read(1) != 0; }
    void Skip(unsigned int bits)
    {
        m_Position += bits;
        if ((m_Position + 7) / 8 > m_Size) m_Overrun = true;
    }
    bool Overrun() const { return m_Overrun; }
    // Whole bytes the bits read so far take.
    AP4_UI64 BytesUsed() const { return (m_Position + 7) / 8; }

private:
    const AP4_UI08* m_Data;
    AP4_Size m_Size;
    AP4_UI64 m_Position = 0;
    bool m_Overrun = false;
};

const AP4_UI32 kSampleRates[3] = {48000, 44100, 32000};
// Nominal kbit/s of AC-3 by frmsizecod / 2.
const AP4_UI32 kAc3BitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
const AP4_UI08 kEac3Blocks[4] = {1, 2, 3, 6};

// bsi() of an AC-3 frame, after the sync information.
AP4_Result ParseAc3(BitReader& bits, AP4_Ac3FrameHeader& header)
{
    header.m_Enhanced = false;
    bits.Skip(16);  // crc1
    header.m_Fscod = static_cast<AP4_UI08>(bits.Read(2));
    header.m_Frmsizecod = static_cast<AP4_UI08>(bits.Read(6));
    if (header.m_Fscod == 3 || header.m_Frmsizecod > 37) return AP4_ERROR_INVALID_FORMAT;
    header.m_Bsid = static_cast<AP4_UI08>(bits.Read(5));
    header.m_Bsmod = static_cast<AP4_UI08>(bits.Read(3));
    header.m_Acmod = static_cast<AP4_UI08>(bits.Read(3));
    if ((header.m_Acmod & 1) && header.m_Acmod != 1) bits.Skip(2);  // cmixlev
    if (header.m_Acmod & 4) bits.Skip(2);                           // surmixlev
    if (header.m_Acmod == 2) bits.Skip(2);                          // dsurmod
    header.m_Lfeon = static_cast<AP4_UI08>(bits.Read(1));
    // bsid 9 and 10 halve and quarter the sample rate, frame sizes kept.
    const unsigned int shift = header.m_Bsid > 8 ? header.m_Bsid - 8u : 0u;
    header.m_SampleRate = kSampleRates[header.m_Fscod] >> shift;
    header.m_Blocks = 6;
    // 16-bit words per frame: the rate's bytes over 1536 samples at the
    // base rate, 44.1 kHz frames one word longer when padded.
    const AP4_UI32 kbps = kAc3BitRates[header.m_Frmsizecod >> 1];
    AP4_UI32 words = kbps * 96000 / kSampleRates[header.m_Fscod];
    if (header.m_Fscod == 1) words += header.m_Frmsizecod & 1;
    header.m_FrameSize = words * 2;
    return AP4_SUCCESS;
}

// bsi() of an E-AC-3 frame (ETSI TS 102 366 annex E), as far as bsmod.
AP4_Result ParseEac3(BitReader& bits, AP4_Ac3FrameHeader& header)
{
    header.m_Enhanced = true;
    header.m_StreamType = static_cast<AP4_UI08>(bits.Read(2));
    if (header.m_StreamType == 3) return AP4_ERROR_INVALID_FORMAT;
    header.m_SubstreamId = static_cast<AP4_UI08>(bits.Read(3));
    header.m_FrameSize = (bits.Read(11) + 1) * 2;
    header.m_Fscod = static_cast<AP4_UI08>(bits.Read(2));
    if (header.m_Fscod == 3) {
        const AP4_UI32 fscod2 = bits.Read(2);
        if (fscod2 == 3) return AP4_ERROR_INVALID_FORMAT;
        header.m_SampleRate = kSampleRates[fscod2] / 2;
        header.m_Blocks = 6;
    } else {
        header.m_SampleRate = kSampleRates[header.m_Fscod];
        header.m_Blocks = kEac3Blocks[bits.Read(2)];
    }
    const AP4_UI08 acmod = header.m_Acmod = static_cast<AP4_UI08>(bits.Read(3));
    header.m_Lfeon = static_cast<AP4_UI08>(bits.Read(1));
    header.m_Bsid = static_cast<AP4_UI08>(bits.Read(5));
    bits.Skip(5);                    // dialnorm
    if (bits.Flag()) bits.Skip(8);   // compre: compr
    if (acmod == 0) {
        bits.Skip(5);                   // dialnorm2
        if (bits.Flag()) bits.Skip(8);  // compr2e: compr2
    }
    if (header.m_StreamType == AP4_EAC3_STREAM_TYPE_DEPENDENT && bits.Flag()) {  // chanmape
        header.m_HasChannelMap = true;
        header.m_ChannelMap = static_cast<AP4_UI16>(bits.Read(16));
    }
    if (bits.Flag()) {  // mixmdate
        if (acmod > 2) bits.Skip(2);                 // dmixmod
        if ((acmod & 1) && acmod > 2) bits.Skip(6);  // ltrtcmixlev, lorocmixlev
        if (acmod & 4) bits.Skip(6);                 // ltrtsurmixlev, lorosurmixlev
        if (header.m_Lfeon && bits.Flag()) bits.Skip(5);  // lfemixlevcode: lfemixlevcod
        if (header.m_StreamType == AP4_EAC3_STREAM_TYPE_INDEPENDENT) {
            if (bits.Flag()) bits.Skip(6);                  // pgmscle: pgmscl
            if (acmod == 0 && bits.Flag()) bits.Skip(6);    // pgmscl2e: pgmscl2
            if (bits.Flag()) bits.Skip(6);                  // extpgmscle: extpgmscl
            switch (bits.Read(2)) {                         // mixdef
                case 1:
                    bits.Skip(5);  // premixcmpsel, drcsrc, premixcmpscl
                    break;
                case 2:
                    bits.Skip(12);  // mixdata
                    break;
                case 3:
                    bits.Skip(8 * (bits.Read(5) + 2));  // mixdeflen: mixdata
                    break;
                default:
                    break;
            }
            if (acmod < 2) {
                if (bits.Flag()) bits.Skip(14);                 // paninfoe: panmean, paninfo
                if (acmod == 0 && bits.Flag()) bits.Skip(14);   // paninfo2e: panmean2, paninfo2
            }
            if (bits.Flag()) {  // frmmixcfginfoe
                if (header.m_Blocks == 1) {
                    bits.Skip(5);  // blkmixcfginfo[0]
                } else {
                    for (unsigned int block = 0; block < header.m_Blocks; ++block) {
                        if (bits.Flag()) bits.Skip(5);  // blkmixcfginfoe: blkmixcfginfo
                    }
                }
            }
        }
    }
    if (bits.Flag()) header.m_Bsmod = static_cast<AP4_UI08>(bits.Read(3));  // infomdate: bsmod
    return AP4_SUCCESS;
}

}  // namespace

AP4_UI16 AP4_Ac3ChannelCount(AP4_UI08 acmod)
{
    static const AP4_UI08 kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    return kChannels[acmod & 7];
}

AP4_UI32 AP4_Ac3FrameHeader::GetBitRate() const
{
    if (!m_Enhanced) {
        const unsigned int shift = m_Bsid > 8 ? m_Bsid - 8u : 0u;  // the lower sample rates
        return (kAc3BitRates[(m_Frmsizecod >> 1) % 19] * 1000) >> shift;
    }
    return static_cast<AP4_UI32>(static_cast<AP4_UI64>(m_FrameSize) * 8 * m_SampleRate / (m_Blocks * 256u));
}

AP4_UI16 AP4_Ac3FrameHeader::GetChannelCount() const
{
    return static_cast<AP4_UI16>(AP4_Ac3ChannelCount(m_Acmod) + m_Lfeon);
}

AP4_Result AP4_ParseAc3FrameHeader(const AP4_UI08* data, AP4_Size size, AP4_Ac3FrameHeader& header)
{
    header = AP4_Ac3FrameHeader();
    if (data == nullptr || size < 6 || data[0] != 0x0B || data[1] != 0x77) return AP4_ERROR_INVALID_FORMAT;
    // bsid sits in the same place in both syntaxes.
    const AP4_UI08 bsid = data[5] >> 3;
    if (bsid > 16) return AP4_ERROR_INVALID_FORMAT;
    BitReader bits(data + 2, size - 2);
    const AP4_Result result = bsid <= 10 ? ParseAc3(bits, header) : ParseEac3(bits, header);
    if (AP4_FAILED(result)) return result;
    if (bits.Overrun()) return AP4_ERROR_INVALID_FORMAT;
    // A frame must at least hold its own header.
    return header.m_FrameSize < 2 + bits.BytesUsed() ? AP4_ERROR_INVALID_FORMAT : AP4_SUCCESS;
}
