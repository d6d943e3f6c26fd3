// Fixed-size integer and size types of the MP4 layer.
#ifndef SUTURA_AP4_CORE_AP4_TYPES_H
#define SUTURA_AP4_CORE_AP4_TYPES_H

#include <cstdint>

typedef uint8_t AP4_UI08;
typedef uint16_t AP4_UI16;
typedef uint32_t AP4_UI32;
typedef uint64_t AP4_UI64;
typedef int8_t AP4_SI08;
typedef int16_t AP4_SI16;
typedef int32_t AP4_SI32;
typedef int64_t AP4_SI64;

typedef AP4_UI08 AP4_Byte;

// Size of one in-memory object or of one read/write request.
typedef AP4_UI32 AP4_Size;
// Size of a stream or of a box, which may exceed 4 GiB.
typedef AP4_UI64 AP4_LargeSize;
// Absolute position in a stream.
typedef AP4_UI64 AP4_Position;
// Signed distance between two positions.
typedef AP4_SI64 AP4_Offset;

typedef AP4_UI32 AP4_Ordinal;
typedef AP4_UI32 AP4_Cardinal;
typedef AP4_UI32 AP4_Flags;
typedef AP4_UI32 AP4_Mask;
typedef AP4_SI32 AP4_Coordinate;
typedef AP4_SI32 AP4_Result;

typedef float AP4_Float;
typedef double AP4_Double;

static_assert(sizeof(AP4_Float) == 4, "AP4_Float must be 32 bits");
static_assert(sizeof(AP4_Double) == 8, "AP4_Double must be 64 bits");

#endif
