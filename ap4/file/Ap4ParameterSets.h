// H.264 and H.265 parameter sets that travel in the samples: the sample
// entry types that allow it ('avc3', 'hev1'), the NAL units a sample then
// carries in front of its picture, and where they go in a sample.
#ifndef SUTURA_AP4_FILE_AP4_PARAMETER_SETS_H
#define SUTURA_AP4_FILE_AP4_PARAMETER_SETS_H

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Types.h"
#include "ap4/file/Ap4SampleDescription.h"

// The entry type that lets samples carry their own parameter sets, for an
// entry of `format`: 'avc1' gives 'avc3', 'avc2' 'avc4', 'hvc1' 'hev1'
// ('avc3', 'avc4' and 'hev1' already do); 0 for any other format.
AP4_UI32 AP4_GetInBandFormat(AP4_UI32 format);

// A copy of an H.264 or H.265 description under its in-band entry type,
// the configuration record and the other boxes kept (the record's
// parameter sets are those a decoder starts with). Null for any other
// description, or when the copy fails.
AP4_SampleDescription* AP4_CloneForInBandParameterSets(const AP4_SampleDescription& description);

// The NAL length size of an H.264 or H.265 description's samples; 0 for
// any other description.
AP4_UI08 AP4_GetNaluLengthSize(const AP4_SampleDescription& description);

// The parameter sets of an H.264 or H.265 description's configuration
// record (SPS, SPS extensions and PPS; or every array of an 'hvcC', in its
// order), each behind a length field of the description's NAL length size:
// the bytes a sample carries to bring them in-band. AP4_ERROR_NOT_SUPPORTED
// for any other description; AP4_ERROR_INVALID_FORMAT when a unit does not
// fit its length field.
AP4_Result AP4_GetInBandParameterSets(const AP4_SampleDescription& description, AP4_DataBuffer& nalus);

// Where parameter sets go in a sample that begins with `head` (its first
// bytes, up to `size`): after an access unit delimiter, which must stay
// the sample's first NAL unit, else at the start. The delimiter's bytes,
// length field included, or 0.
AP4_Size AP4_GetParameterSetsPosition(const AP4_UI08* head, AP4_Size size, AP4_UI08 nalu_length_size, bool hevc);

// How many of a sample's first bytes AP4_GetParameterSetsPosition needs to
// see: a length field and the largest delimiter.
const AP4_Size AP4_PARAMETER_SETS_POSITION_HEAD = 4 + 3;

#endif
