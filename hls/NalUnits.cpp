/*
 * Walks Annex B bytes with a NalScanner and either rewrites the NAL units behind 4-byte lengths or
 * picks out parameter sets by NAL unit type. The scanner hands out pointers into the input, so
 * those bytes must stay in place and unchanged until a function returns. Apart from the
 * length-prefixed rewrite, which keeps an empty NAL unit as a zero length, the loops skip empty
 * units before they read a type from the first byte. No state is kept between calls.
 */
#include "hls/NalUnits.h"

#include "ap4/core/Ap4Utils.h"
#include "hls/NalBitstream.h"

using namespace sutura::nal;

namespace {

// The record's 5-bit SPS count, and the limits FFmpeg keeps to.
const unsigned kAvcMaxSps = 31;
const unsigned kAvcMaxPps = 255;
const unsigned kAvcMaxSpsExtensions = 255;

// The profiles whose SPS carries chroma_format_idc and the bit depths (the
// list FFmpeg's muxer reads them for).
bool AvcProfileHasChromaInfo(unsigned profile)
{
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134:
            return true;
        default:
            return false;
    }
}

struct AvcChromaInfo {
    AP4_UI32 chroma_format = 1;
    AP4_UI32 bit_depth_luma_minus8 = 0;
    AP4_UI32 bit_depth_chroma_minus8 = 0;
};

// Needs a non-empty NAL unit, as the header byte is stepped over unread. For a profile outside the
// list, info keeps its defaults: chroma format 1 and 8-bit samples.
AP4_Result ParseAvcSps(const NalUnit& sps, AvcChromaInfo& info)
{
    RbspReader reader(sps.data + 1, sps.size - 1, 0);
    const unsigned profile = reader.Bits(8);
    reader.Skip(16);  // constraint flags, reserved bits, level_idc
    reader.Ue();      // seq_parameter_set_id
    if (AvcProfileHasChromaInfo(profile)) {
        info.chroma_format = reader.Ue();
        if (info.chroma_format == 3) reader.Skip(1);  // separate_colour_plane_flag
        info.bit_depth_luma_minus8 = reader.Ue();
        info.bit_depth_chroma_minus8 = reader.Ue();
    }
    // One check at the end is enough, because a read past the end returns zeros and leaves the
    // reader failed. The limits are also the widths of the record's fields: 2 bits for the chroma
    // format, 3 for each bit depth.
    if (!reader.Ok() || info.chroma_format > 3 || info.bit_depth_luma_minus8 > 7 ||
        info.bit_depth_chroma_minus8 > 7) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    return AP4_SUCCESS;
}

}  // namespace

bool HLS_IsAnnexB(const AP4_UI08* data, AP4_Size size)
{
    // Three bytes settle the short start code; the long one needs a fourth, hence the second size
    // test below.
    if (data == nullptr || size < 3) return false;
    if (data[0] != 0 || data[1] != 0) return false;
    return data[2] == 1 || (size >= 4 && data[2] == 0 && data[3] == 1);
}

AP4_Result HLS_AnnexBToLengthPrefixed(const AP4_UI08* data, AP4_Size size, AP4_DataBuffer& out)
{
    AP4_CHECK(out.SetDataSize(0));
    // Every NAL unit loses a start code of 3 bytes at least and gains a
    // 4-byte length, so the output never passes size + size / 3 + 4.
    const AP4_UI64 bound = AP4_UI64(size) + size / 3 + 4;
    if (bound > 0xFFFFFFFFull) return AP4_ERROR_OUT_OF_MEMORY;
    AP4_CHECK(out.Reserve(static_cast<AP4_Size>(bound)));

    // The writes go straight into the reserved memory while the data size is still 0, so the size
    // is set last. For example, 00 00 00 01 65 AA reserves 6 + 2 + 4 = 12 bytes and comes out as
    // the 6 bytes 00 00 00 02 65 AA.
    AP4_UI08* const start = out.UseData();
    AP4_UI08* cursor = start;
    NalScanner scanner(data, size);
    NalUnit nal;
    while (scanner.Next(nal)) {
        AP4_BytesFromUInt32BE(cursor, nal.size);
        AP4_CopyMemory(cursor + 4, nal.data, nal.size);
        cursor += 4 + nal.size;
    }
    return out.SetDataSize(static_cast<AP4_Size>(cursor - start));
}

// Scans the input twice, because the record puts each count ahead of its NAL units. Both passes
// must select the same units, or the counts written would not match what follows them. Repeated
// parameter sets are counted and written again. Input that fails the checks leaves payload
// untouched.
AP4_Result HLS_BuildAvcConfiguration(const AP4_UI08* annexb, AP4_Size size, AP4_DataBuffer& payload)
{
    // First pass: count, size and check the parameter sets.
    unsigned counts[3] = {};  // SPS, PPS, SPS extensions
    AP4_UI64 bytes = 0;
    NalUnit first_sps;
    NalUnit nal;
    for (NalScanner scanner(annexb, size); scanner.Next(nal);) {
        if (nal.size == 0) continue;
        const unsigned type = AvcNalType(nal);
        const int kind = type == kAvcNalSps ? 0 : type == kAvcNalPps ? 1 : type == kAvcNalSpsExtension ? 2 : -1;
        if (kind < 0) continue;
        if (nal.size > kMaxParameterSetSize) return AP4_ERROR_INVALID_FORMAT;
        if (kind == 0 && counts[0] == 0) first_sps = nal;
        ++counts[kind];
        bytes += 2 + nal.size;
    }
    // The 4 bytes are the NAL header, profile, compatibility and level, which are read by index
    // below.
    if (counts[0] == 0 || counts[1] == 0 || counts[0] > kAvcMaxSps || counts[1] > kAvcMaxPps ||
        counts[2] > kAvcMaxSpsExtensions || first_sps.size < 4) {
        return AP4_ERROR_INVALID_FORMAT;
    }

    // Profile, compatibility and level are the first SPS's bytes; the
    // baseline, main and extended profiles have no chroma part.
    const unsigned profile = first_sps.data[1];
    const bool chroma_part = profile != 66 && profile != 77 && profile != 88;
    AvcChromaInfo chroma;
    if (chroma_part) AP4_CHECK(ParseAvcSps(first_sps, chroma));

    AP4_CHECK(payload.SetDataSize(0));
    // 7 is the six bytes up to the SPS count plus the PPS count, and 4 is the chroma part. A
    // 20-byte SPS and a 4-byte PPS give bytes = 22 + 6 = 28, so 39 are reserved. The count and
    // size limits checked above keep the sum far below 32 bits.
    AP4_CHECK(payload.Reserve(static_cast<AP4_Size>(7 + 4 + bytes)));
    RecordWriter writer(payload);
    writer.U8(1);  // configurationVersion
    writer.Bytes(first_sps.data + 1, 3);
    writer.U8(0xFF);  // 4-byte lengths
    // The upper three bits are set and the count fills the lower five, so one SPS gives 0xE1.
    writer.U8(0xE0 | counts[0]);
    for (int kind = 0; kind < 3; ++kind) {
        if (kind == 1) writer.U8(counts[1]);
        if (kind == 2) {
            // Without the chroma part the record ends after the PPS, and SPS extensions found in
            // the input are left out.
            if (!chroma_part) break;
            writer.U8(0xFC | chroma.chroma_format);
            writer.U8(0xF8 | chroma.bit_depth_luma_minus8);
            writer.U8(0xF8 | chroma.bit_depth_chroma_minus8);
            writer.U8(counts[2]);
        }
        const unsigned wanted = kind == 0 ? kAvcNalSps : kind == 1 ? kAvcNalPps : kAvcNalSpsExtension;
        for (NalScanner scanner(annexb, size); scanner.Next(nal);) {
            if (nal.size > 0 && AvcNalType(nal) == wanted) writer.Nal(nal);
        }
    }
    return writer.Result();
}

AP4_Result HLS_ExtractParameterSets(const AP4_UI08* data, AP4_Size size, bool hevc, AP4_DataBuffer& out)
{
    static const AP4_UI08 kStartCode[4] = {0, 0, 0, 1};
    out.SetDataSize(0);
    NalUnit nal;
    for (NalScanner scanner(data, size); scanner.Next(nal);) {
        if (nal.size == 0) continue;
        // The codecs keep the type in different bits of the first byte: 0x67 & 0x1F is 7, an H.264
        // SPS, while (0x42 >> 1) & 0x3F is 33, an H.265 SPS.
        const bool kept = hevc ? (HevcNalType(nal) == kHevcNalVps || HevcNalType(nal) == kHevcNalSps ||
                                  HevcNalType(nal) == kHevcNalPps)
                               : (AvcNalType(nal) == kAvcNalSps || AvcNalType(nal) == kAvcNalPps);
        if (!kept) continue;
        AP4_CHECK(out.AppendData(kStartCode, sizeof(kStartCode)));
        AP4_CHECK(out.AppendData(nal.data, nal.size));
    }
    return AP4_SUCCESS;
}

bool HLS_CarriesParameterSets(const AP4_UI08* data, AP4_Size size, bool hevc)
{
    // H.264 has no VPS, so that condition starts out met. Only the presence of each type counts,
    // in whatever order; the contents are not parsed.
    bool vps = !hevc;
    bool sps = false;
    bool pps = false;
    NalUnit nal;
    for (NalScanner scanner(data, size); scanner.Next(nal);) {
        if (nal.size == 0) continue;
        const unsigned type = hevc ? HevcNalType(nal) : AvcNalType(nal);
        if (hevc && type == kHevcNalVps) vps = true;
        if (type == (hevc ? kHevcNalSps : kAvcNalSps)) sps = true;
        if (type == (hevc ? kHevcNalPps : kAvcNalPps)) pps = true;
    }
    return vps && sps && pps;
}
