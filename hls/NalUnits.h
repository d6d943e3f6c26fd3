// H.264 and H.265 elementary streams as a transport stream carries them
// (Annex B: NAL units behind start codes) turned into the MP4 form: NAL
// units behind 4-byte lengths, and decoder configuration records built
// from the parameter sets. The results are the bytes FFmpeg's MP4 muxer
// writes for the same input, so that our files and its agree.
#ifndef SUTURA_HLS_NAL_UNITS_H
#define SUTURA_HLS_NAL_UNITS_H

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

// True when the bytes start with a start code (00 00 01 or 00 00 00 01).
bool HLS_IsAnnexB(const AP4_UI08* data, AP4_Size size);

// Replaces `out` with every NAL unit of `data` behind a 4-byte big-endian
// length. Bytes before the first start code are dropped. Input that holds
// no NAL unit gives an empty `out`. Fails only when memory runs out.
AP4_Result HLS_AnnexBToLengthPrefixed(const AP4_UI08* data, AP4_Size size, AP4_DataBuffer& out);

// Replaces `out` with the parameter sets in `data` that FFmpeg keeps as a
// stream's extra data (H.264: SPS and PPS; HEVC: VPS, SPS and PPS), each
// behind a 4-byte start code, in stream order: a key frame cut down to what
// its stream's extra data holds. Fails only when memory runs out.
AP4_Result HLS_ExtractParameterSets(const AP4_UI08* data, AP4_Size size, bool hevc, AP4_DataBuffer& out);

// True when Annex B bytes carry a whole set of parameter sets of their own
// (H.264: an SPS and a PPS; HEVC: a VPS, an SPS and a PPS), as a transport
// stream's key frames do.
bool HLS_CarriesParameterSets(const AP4_UI08* data, AP4_Size size, bool hevc);

// The payload of an 'avcC' box (AVCDecoderConfigurationRecord, 4-byte NAL
// lengths) from the SPS, PPS and SPS extension NAL units found in Annex B
// bytes (stream extra data or a key frame). No SPS or no PPS, or an SPS
// too short to read: AP4_ERROR_INVALID_FORMAT.
AP4_Result HLS_BuildAvcConfiguration(const AP4_UI08* annexb, AP4_Size size, AP4_DataBuffer& payload);

// The payload of an 'hvcC' box (HEVCDecoderConfigurationRecord, 4-byte NAL
// lengths, arrays not marked complete) from the VPS, SPS, PPS and SEI NAL
// units found in Annex B bytes. No VPS, SPS or PPS, or one that cannot be
// parsed: AP4_ERROR_INVALID_FORMAT.
AP4_Result HLS_BuildHevcConfiguration(const AP4_UI08* annexb, AP4_Size size, AP4_DataBuffer& payload);

#endif
