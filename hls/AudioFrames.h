// Audio as HLS segments carry it outside a container: the headers of ADTS
// frames, the ID3 tags in front of packed audio segments (whose PRIV frame
// "com.apple.streaming.transportStreamTimestamp" gives the time of their
// first frame).
#ifndef SUTURA_HLS_AUDIO_FRAMES_H
#define SUTURA_HLS_AUDIO_FRAMES_H

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

// The fixed part of an ADTS header.
struct HLS_AdtsHeader {
    AP4_UI32 frameLength = 0;  // header included
    AP4_UI32 sampleRate = 0;   // Hz
    AP4_UI32 samples = 0;      // PCM samples the frame decodes to (1024 per raw data block)
};

// Whether `data` starts with an ADTS header that names a known sample rate
// and a frame length of at least the header's own.
bool HLS_ParseAdtsHeader(const AP4_UI08* data, AP4_Size size, HLS_AdtsHeader& header);

// An ID3v2 tag at the start of `data`.
struct HLS_Id3Tag {
    AP4_Size size = 0;  // of the whole tag, header and footer included
    bool hasTimestamp = false;
    // The 33-bit MPEG-2 time stamp (1/90000 s) of the PRIV frame
    // "com.apple.streaming.transportStreamTimestamp".
    AP4_UI64 timestamp = 0;
};

// Whether `data` starts with an ID3v2 tag (versions 2.3 and 2.4 are read
// for the time stamp; any version's size is taken) that fits in `size`.
bool HLS_ParseId3Tag(const AP4_UI08* data, AP4_Size size, HLS_Id3Tag& tag);

#endif
