// The limits every parser of untrusted MP4 data checks against, each with
// the reason it has the value it has.
#ifndef SUTURA_AP4_CORE_AP4_LIMITS_H
#define SUTURA_AP4_CORE_AP4_LIMITS_H

#include "ap4/core/Ap4Types.h"

// Boxes nest a dozen levels in real files (moov/trak/mdia/minf/stbl/stsd/
// encv/sinf/schi/odkm/ohdr ...); anything much deeper is hostile.
const unsigned int AP4_MAX_ATOM_DEPTH = 32;

// MPEG-4 descriptors hold descriptors only a few levels deep in real
// streams (ES > DecoderConfig > DecoderSpecificInfo); deeper is hostile.
const unsigned int AP4_MAX_DESCRIPTOR_DEPTH = 8;

// The largest box whose body is loaded into memory to be parsed (a sample
// table of tens of millions of entries still fits). Larger modelled boxes
// are refused; larger unknown boxes are kept as references to their stream.
const AP4_LargeSize AP4_MAX_LOADED_ATOM_SIZE = 0x40000000;  // 1 GiB

// Unknown boxes up to this size are copied into memory; larger ones (and
// every 'mdat') stay in their source stream.
const AP4_LargeSize AP4_UNKNOWN_ATOM_LOAD_LIMIT = 4096;

// No table may claim more entries than this, whatever its box size says.
const AP4_UI32 AP4_MAX_TABLE_ENTRIES = 0x10000000;

// The largest single sample any reader allocates for.
const AP4_Size AP4_MAX_SAMPLE_SIZE = 0x10000000;  // 256 MiB

#endif
