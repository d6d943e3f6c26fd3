// AC-3 and E-AC-3 sync frames (ETSI TS 102 366): the header fields their
// MP4 configuration boxes record ('dac3', 'dec3'), read from the start of a
// frame. A transport stream carries these streams without any
// configuration, so a writer builds the box from the first frames.
#ifndef SUTURA_AP4_CODECS_AP4_AC3_PARSER_H
#define SUTURA_AP4_CODECS_AP4_AC3_PARSER_H

#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

// Frame types of E-AC-3 (strmtyp).
const AP4_UI08 AP4_EAC3_STREAM_TYPE_INDEPENDENT = 0;
const AP4_UI08 AP4_EAC3_STREAM_TYPE_DEPENDENT = 1;
const AP4_UI08 AP4_EAC3_STREAM_TYPE_AC3_CONVERT = 2;

struct AP4_Ac3FrameHeader {
    // E-AC-3 syntax (bsid 11 to 16); AC-3 otherwise (bsid up to 10).
    bool m_Enhanced = false;
    AP4_UI08 m_StreamType = AP4_EAC3_STREAM_TYPE_INDEPENDENT;  // E-AC-3
    AP4_UI08 m_SubstreamId = 0;                                // E-AC-3
    AP4_UI32 m_FrameSize = 0;                                  // bytes
    AP4_UI08 m_Fscod = 0;
    AP4_UI32 m_SampleRate = 0;  // Hz
    AP4_UI08 m_Blocks = 6;      // audio blocks of 256 samples each
    AP4_UI08 m_Frmsizecod = 0;  // AC-3
    AP4_UI08 m_Bsid = 0;
    AP4_UI08 m_Bsmod = 0;  // E-AC-3: 0 unless the frame carries informational metadata
    AP4_UI08 m_Acmod = 0;
    AP4_UI08 m_Lfeon = 0;
    // E-AC-3 dependent substreams: the custom channel map (chanmap, bit 0
    // of the standard the most significant).
    bool m_HasChannelMap = false;
    AP4_UI16 m_ChannelMap = 0;

    // Bits per second: AC-3's nominal rate (from frmsizecod), E-AC-3's from
    // the frame's size and duration.
    AP4_UI32 GetBitRate() const;
    // Channels coded in the frame: those of acmod, plus the LFE.
    AP4_UI16 GetChannelCount() const;
};

// AP4_SUCCESS when `data` starts with a sync frame whose header fits in
// `size` bytes (the rest of the frame need not); AP4_ERROR_INVALID_FORMAT
// for anything else: no sync word, a reserved sample rate, frame size code
// or frame type, a bsid above 16, a frame size too small for the header,
// or too few bytes.
AP4_Result AP4_ParseAc3FrameHeader(const AP4_UI08* data, AP4_Size size, AP4_Ac3FrameHeader& header);

// The channels of an audio coding mode (acmod 0, dual mono, counts 2).
AP4_UI16 AP4_Ac3ChannelCount(AP4_UI08 acmod);

#endif
