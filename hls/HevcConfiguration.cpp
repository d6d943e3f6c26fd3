// The HEVC decoder configuration record ('hvcC') of the parameter sets a
// stream carries (see NalUnits.h).
#include "hls/NalUnits.h"

#include "hls/NalBitstream.h"

using namespace sutura::nal;

namespace {

const unsigned kHevcMaxVps = 16;
const unsigned kHevcMaxSps = 16;
const unsigned kHevcMaxPps = 64;
const unsigned kHevcMaxSubLayersMinus1 = 6;
const unsigned kHevcMaxShortTermRefPicSets = 64;
const unsigned kHevcMaxLongTermRefPicsSps = 32;
const unsigned kHevcMaxCpbCountMinus1 = 31;
// min_spatial_segmentation_idc is a 12-bit field; a larger value means "none seen".
const AP4_UI32 kHevcNoSpatialSegmentation = 4096 + 1;

// The record's fields as the parameter sets are met, merged the way
// FFmpeg's muxer merges them.
struct HevcRecord {
    AP4_UI32 profile_space = 0;
    AP4_UI32 tier = 0;
    AP4_UI32 profile = 0;
    AP4_UI32 compatibility = 0xFFFFFFFF;
    AP4_UI64 constraints = 0xFFFFFFFFFFFFull;
    AP4_UI32 level = 0;
    AP4_UI32 min_spatial_segmentation = kHevcNoSpatialSegmentation;
    AP4_UI32 parallelism = 0;
    AP4_UI32 chroma_format = 0;
    AP4_UI32 bit_depth_luma_minus8 = 0;
    AP4_UI32 bit_depth_chroma_minus8 = 0;
    AP4_UI32 temporal_layers = 0;
    AP4_UI32 temporal_id_nested = 0;
};

// profile_tier_level(1, max_sub_layers_minus1): the general part merged
// into the record, the sub-layer parts skipped.
void ParseHevcProfileTierLevel(RbspReader& reader, unsigned max_sub_layers_minus1, HevcRecord& record)
{
    const AP4_UI32 space = reader.Bits(2);
    const AP4_UI32 tier = reader.Bits(1);
    const AP4_UI32 profile = reader.Bits(5);
    const AP4_UI32 compatibility = reader.Bits(32);
    const AP4_UI64 constraints_high = reader.Bits(16);
    const AP4_UI64 constraints = (constraints_high << 32) | reader.Bits(32);
    const AP4_UI32 level = reader.Bits(8);

    // The last space seen; the level of the highest tier, else the highest
    // level; the highest tier and profile; the flags every set agrees on.
    record.profile_space = space;
    if (record.tier < tier)
        record.level = level;
    else if (level > record.level)
        record.level = level;
    if (tier > record.tier) record.tier = tier;
    if (profile > record.profile) record.profile = profile;
    record.compatibility &= compatibility;
    record.constraints &= constraints;

    bool profile_present[kHevcMaxSubLayersMinus1] = {};
    bool level_present[kHevcMaxSubLayersMinus1] = {};
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = reader.Flag();
        level_present[i] = reader.Flag();
    }
    if (max_sub_layers_minus1 > 0) reader.Skip(2 * (8 - max_sub_layers_minus1));  // reserved_zero_2bits
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) reader.Skip(88);
        if (level_present[i]) reader.Skip(8);
    }
}

AP4_Result ParseHevcVps(RbspReader& reader, HevcRecord& record)
{
    reader.Skip(12);  // id, base layer flags, vps_max_layers_minus1
    const unsigned max_sub_layers_minus1 = reader.Bits(3);
    if (max_sub_layers_minus1 > kHevcMaxSubLayersMinus1) return AP4_ERROR_INVALID_FORMAT;
    if (max_sub_layers_minus1 + 1 > record.temporal_layers) record.temporal_layers = max_sub_layers_minus1 + 1;
    reader.Skip(17);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
    ParseHevcProfileTierLevel(reader, max_sub_layers_minus1, record);
    return reader.Ok() ? AP4_SUCCESS : AP4_ERROR_INVALID_FORMAT;
}

void SkipHevcScalingListData(RbspReader& reader)
{
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
        for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
            if (!reader.Flag()) {  // scaling_list_pred_mode_flag
                reader.Ue();       // scaling_list_pred_matrix_id_delta
                continue;
            }
            const unsigned coefficients = size_id == 0 ? 16 : 64;
            if (size_id > 1) reader.Ue();  // scaling_list_dc_coef_minus8
            reader.SkipUe(coefficients);   // scaling_list_delta_coef
            if (!reader.Ok()) return;
        }
    }
}

// st_ref_pic_set(index) of an SPS. delta_pocs[] holds NumDeltaPocs of the
// sets before; an entry predicted from the set before counts when it is
// used or kept (used_by_curr_pic_flag or use_delta_flag).
AP4_Result SkipHevcShortTermRefPicSet(RbspReader& reader, unsigned index, AP4_UI32* delta_pocs)
{
    if (index > 0 && reader.Flag()) {  // inter_ref_pic_set_prediction_flag
        reader.Skip(1);                // delta_rps_sign
        reader.Ue();                   // abs_delta_rps_minus1
        AP4_UI32 count = 0;
        const AP4_UI64 reference_count = delta_pocs[index - 1];
        for (AP4_UI64 j = 0; j <= reference_count && reader.Ok(); ++j) {
            const bool used = reader.Flag();
            const bool kept = used || reader.Flag();
            if (kept) ++count;
        }
        delta_pocs[index] = count;
    } else {
        const AP4_UI64 negative = reader.Ue();
        const AP4_UI64 positive = reader.Ue();
        // No more pictures than two full picture buffers.
        if (!reader.Ok() || negative + positive > 32) return AP4_ERROR_INVALID_FORMAT;
        for (AP4_UI64 j = 0; j < negative + positive && reader.Ok(); ++j) {
            reader.Ue();       // delta_poc_s0/s1_minus1
            reader.Skip(1);    // used_by_curr_pic_s0/s1_flag
        }
        delta_pocs[index] = static_cast<AP4_UI32>(negative + positive);
    }
    return reader.Ok() ? AP4_SUCCESS : AP4_ERROR_INVALID_FORMAT;
}

// sub_layer_hrd_parameters()
void SkipHevcSubLayerHrd(RbspReader& reader, AP4_UI32 cpb_count_minus1, bool sub_picture_parameters)
{
    for (AP4_UI32 i = 0; i <= cpb_count_minus1 && reader.Ok(); ++i) {
        reader.SkipUe(sub_picture_parameters ? 4 : 2);  // bit rate and CPB size (and their DU forms)
        reader.Skip(1);                                // cbr_flag
    }
}

// hrd_parameters(1, max_sub_layers_minus1)
AP4_Result SkipHevcHrd(RbspReader& reader, unsigned max_sub_layers_minus1)
{
    const bool nal_hrd = reader.Flag();
    const bool vcl_hrd = reader.Flag();
    bool sub_picture_parameters = false;
    if (nal_hrd || vcl_hrd) {
        sub_picture_parameters = reader.Flag();
        if (sub_picture_parameters) reader.Skip(8 + 5 + 1 + 5);
        reader.Skip(4 + 4);  // bit_rate_scale, cpb_size_scale
        if (sub_picture_parameters) reader.Skip(4);  // cpb_size_du_scale
        reader.Skip(5 + 5 + 5);  // the delay lengths
    }
    for (unsigned i = 0; i <= max_sub_layers_minus1; ++i) {
        const bool fixed_rate_general = reader.Flag();
        // fixed_pic_rate_within_cvs_flag is 1 when the general flag is.
        // (FFmpeg 5.1's muxer takes it as 0 there and reads on from the
        // wrong bit; only a bitstream restriction after such HRD
        // parameters can make its min_spatial_segmentation_idc differ.)
        const bool fixed_rate_within_cvs = fixed_rate_general || reader.Flag();
        bool low_delay = false;
        if (fixed_rate_within_cvs)
            reader.Ue();  // elemental_duration_in_tc_minus1
        else
            low_delay = reader.Flag();
        AP4_UI32 cpb_count_minus1 = 0;
        if (!low_delay) cpb_count_minus1 = reader.Ue();
        if (!reader.Ok() || cpb_count_minus1 > kHevcMaxCpbCountMinus1) return AP4_ERROR_INVALID_FORMAT;
        if (nal_hrd) SkipHevcSubLayerHrd(reader, cpb_count_minus1, sub_picture_parameters);
        if (vcl_hrd) SkipHevcSubLayerHrd(reader, cpb_count_minus1, sub_picture_parameters);
    }
    return reader.Ok() ? AP4_SUCCESS : AP4_ERROR_INVALID_FORMAT;
}

// vui_parameters(): only min_spatial_segmentation_idc is kept.
AP4_Result ParseHevcVui(RbspReader& reader, unsigned max_sub_layers_minus1, HevcRecord& record)
{
    if (reader.Flag() && reader.Bits(8) == 255) reader.Skip(32);  // aspect ratio, sar_width and _height
    if (reader.Flag()) reader.Skip(1);                            // overscan_appropriate_flag
    if (reader.Flag()) {                                          // video_signal_type_present_flag
        reader.Skip(4);                                           // video_format, video_full_range_flag
        if (reader.Flag()) reader.Skip(24);                       // colour description
    }
    if (reader.Flag()) reader.SkipUe(2);  // chroma sample locations
    reader.Skip(3);                       // neutral chroma, field_seq_flag, frame_field_info_present_flag
    if (reader.Flag()) reader.SkipUe(4);  // default display window
    if (reader.Flag()) {                  // vui_timing_info_present_flag
        reader.Skip(64);                  // num_units_in_tick, time_scale
        if (reader.Flag()) reader.Ue();   // num_ticks_poc_diff_one_minus1
        if (reader.Flag()) AP4_CHECK(SkipHevcHrd(reader, max_sub_layers_minus1));
    }
    if (reader.Flag()) {  // bitstream_restriction_flag
        reader.Skip(3);
        const AP4_UI32 min_spatial_segmentation = reader.Ue();
        if (min_spatial_segmentation < record.min_spatial_segmentation)
            record.min_spatial_segmentation = min_spatial_segmentation;
        reader.SkipUe(4);
    }
    return reader.Ok() ? AP4_SUCCESS : AP4_ERROR_INVALID_FORMAT;
}

AP4_Result ParseHevcSps(RbspReader& reader, HevcRecord& record)
{
    reader.Skip(4);  // sps_video_parameter_set_id
    const unsigned max_sub_layers_minus1 = reader.Bits(3);
    if (max_sub_layers_minus1 > kHevcMaxSubLayersMinus1) return AP4_ERROR_INVALID_FORMAT;
    if (max_sub_layers_minus1 + 1 > record.temporal_layers) record.temporal_layers = max_sub_layers_minus1 + 1;
    record.temporal_id_nested = reader.Bits(1);
    ParseHevcProfileTierLevel(reader, max_sub_layers_minus1, record);

    reader.Ue();  // sps_seq_parameter_set_id
    record.chroma_format = reader.Ue();
    if (record.chroma_format == 3) reader.Skip(1);  // separate_colour_plane_flag
    reader.SkipUe(2);                               // picture width and height
    if (reader.Flag()) reader.SkipUe(4);            // conformance window
    record.bit_depth_luma_minus8 = reader.Ue();
    record.bit_depth_chroma_minus8 = reader.Ue();
    const AP4_UI32 log2_max_poc_lsb_minus4 = reader.Ue();
    if (!reader.Ok() || record.chroma_format > 3 || record.bit_depth_luma_minus8 > 8 ||
        record.bit_depth_chroma_minus8 > 8 || log2_max_poc_lsb_minus4 > 12) {
        return AP4_ERROR_INVALID_FORMAT;
    }

    // Sub-layer ordering: for every sub-layer, or only the highest.
    const unsigned first = reader.Flag() ? 0 : max_sub_layers_minus1;
    reader.SkipUe(3 * (max_sub_layers_minus1 - first + 1));
    reader.SkipUe(6);  // coding and transform block sizes, hierarchy depths
    if (reader.Flag() && reader.Flag()) SkipHevcScalingListData(reader);
    reader.Skip(2);       // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (reader.Flag()) {  // pcm_enabled_flag
        reader.Skip(8);   // PCM bit depths
        reader.SkipUe(2);
        reader.Skip(1);
    }

    const AP4_UI32 short_term_sets = reader.Ue();
    if (!reader.Ok() || short_term_sets > kHevcMaxShortTermRefPicSets) return AP4_ERROR_INVALID_FORMAT;
    AP4_UI32 delta_pocs[kHevcMaxShortTermRefPicSets] = {};
    for (unsigned i = 0; i < short_term_sets; ++i) AP4_CHECK(SkipHevcShortTermRefPicSet(reader, i, delta_pocs));

    if (reader.Flag()) {  // long_term_ref_pics_present_flag
        const AP4_UI32 long_term_pictures = reader.Ue();
        if (!reader.Ok() || long_term_pictures > kHevcMaxLongTermRefPicsSps) return AP4_ERROR_INVALID_FORMAT;
        // lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag
        for (unsigned i = 0; i < long_term_pictures; ++i) reader.Skip(log2_max_poc_lsb_minus4 + 4 + 1);
    }
    reader.Skip(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    if (reader.Flag()) AP4_CHECK(ParseHevcVui(reader, max_sub_layers_minus1, record));
    return reader.Ok() ? AP4_SUCCESS : AP4_ERROR_INVALID_FORMAT;
}

// The PPS up to its tile and wavefront flags.
AP4_Result ParseHevcPps(RbspReader& reader, HevcRecord& record)
{
    reader.SkipUe(2);  // pps_pic_parameter_set_id, pps_seq_parameter_set_id
    reader.Skip(7);    // dependent slices, output flag, extra header bits, sign hiding, cabac init
    reader.SkipUe(3);  // default reference counts, init_qp_minus26
    reader.Skip(2);    // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (reader.Flag()) reader.Ue();  // diff_cu_qp_delta_depth
    reader.SkipUe(2);                // pps_cb_qp_offset, pps_cr_qp_offset
    reader.Skip(4);                  // chroma offsets, weighted prediction, transquant bypass
    const bool tiles = reader.Flag();
    const bool wavefronts = reader.Flag();
    if (!reader.Ok()) return AP4_ERROR_INVALID_FORMAT;
    // 0 mixed, 1 slices, 2 tiles, 3 wavefronts.
    record.parallelism = tiles && wavefronts ? 0 : wavefronts ? 3 : tiles ? 2 : 1;
    return AP4_SUCCESS;
}

AP4_Result ParseHevcNal(const NalUnit& nal, unsigned type, HevcRecord& record)
{
    if (type == kHevcNalSeiPrefix || type == kHevcNalSeiSuffix) return AP4_SUCCESS;  // kept, not read
    RbspReader reader(nal.data, nal.size, 2);
    reader.Skip(16);  // the NAL unit header
    if (type == kHevcNalVps) return ParseHevcVps(reader, record);
    if (type == kHevcNalSps) return ParseHevcSps(reader, record);
    return ParseHevcPps(reader, record);
}

}  // namespace

AP4_Result HLS_BuildHevcConfiguration(const AP4_UI08* annexb, AP4_Size size, AP4_DataBuffer& payload)
{
    // First pass: parse the parameter sets in stream order, note the order
    // in which each kind first appears (the order of the arrays) and count.
    HevcRecord record;
    unsigned order[5] = {};
    unsigned kinds = 0;
    unsigned counts[64] = {};
    AP4_UI64 bytes = 0;
    NalUnit nal;
    for (NalScanner scanner(annexb, size); scanner.Next(nal);) {
        if (nal.size == 0) continue;
        const unsigned type = HevcNalType(nal);
        if (!HevcTypeInRecord(type)) continue;
        if (nal.size > kMaxParameterSetSize || counts[type] == 0xFFFF) return AP4_ERROR_INVALID_FORMAT;
        if (counts[type]++ == 0) order[kinds++] = type;
        bytes += 2 + nal.size;
        AP4_CHECK(ParseHevcNal(nal, type, record));
    }
    const unsigned vps = counts[kHevcNalVps], sps = counts[kHevcNalSps], pps = counts[kHevcNalPps];
    if (vps == 0 || sps == 0 || pps == 0 || vps > kHevcMaxVps || sps > kHevcMaxSps || pps > kHevcMaxPps) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    if (record.min_spatial_segmentation >= 4096) record.min_spatial_segmentation = 0;
    // The parallelism type only qualifies a spatial segmentation.
    if (record.min_spatial_segmentation == 0) record.parallelism = 0;

    AP4_CHECK(payload.SetDataSize(0));
    AP4_CHECK(payload.Reserve(static_cast<AP4_Size>(23 + 3 * kinds + bytes)));
    RecordWriter writer(payload);
    writer.U8(1);  // configurationVersion
    writer.U8(record.profile_space << 6 | record.tier << 5 | record.profile);
    writer.U32(record.compatibility);
    writer.U32(static_cast<AP4_UI32>(record.constraints >> 16));
    writer.U16(static_cast<AP4_UI32>(record.constraints & 0xFFFF));
    writer.U8(record.level);
    writer.U16(0xF000 | record.min_spatial_segmentation);
    writer.U8(0xFC | record.parallelism);
    writer.U8(0xFC | record.chroma_format);
    writer.U8(0xF8 | record.bit_depth_luma_minus8);
    writer.U8(0xF8 | record.bit_depth_chroma_minus8);
    writer.U16(0);  // avgFrameRate: unknown
    // constantFrameRate 0 (unknown), the temporal layers, 4-byte lengths.
    writer.U8(record.temporal_layers << 3 | record.temporal_id_nested << 2 | 3);
    writer.U8(kinds);
    for (unsigned k = 0; k < kinds; ++k) {
        writer.U8(order[k]);  // array_completeness 0
        writer.U16(counts[order[k]]);
        for (NalScanner scanner(annexb, size); scanner.Next(nal);) {
            if (nal.size > 0 && HevcNalType(nal) == order[k]) writer.Nal(nal);
        }
    }
    return writer.Result();
}
