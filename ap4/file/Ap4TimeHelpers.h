// Conversions between timescales.
#ifndef SUTURA_AP4_FILE_AP4_TIME_HELPERS_H
#define SUTURA_AP4_FILE_AP4_TIME_HELPERS_H

#include <cmath>

#include "ap4/core/Ap4Types.h"

// time_value in `from` units per second, converted to `to` units and
// rounded to the nearest (in double precision, as the rest of the media
// world does); 0 when `from` is 0. Saturates at the largest 64-bit value.
inline AP4_UI64 AP4_ConvertTime(AP4_UI64 time_value, AP4_UI32 from, AP4_UI32 to)
{
    if (from == 0) return 0;
    const double converted = std::floor(0.5 + static_cast<double>(time_value) * static_cast<double>(to) /
                                                  static_cast<double>(from));
    // 2^64 as a double: anything at or above it does not fit.
    if (converted >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<AP4_UI64>(converted);
}

// units at units_per_second, in whole milliseconds (truncated, exact in
// integers); 0 when units_per_second is 0. Saturates like AP4_ConvertTime.
inline AP4_UI64 AP4_DurationMsFromUnits(AP4_UI64 units, AP4_UI32 units_per_second)
{
    if (units_per_second == 0) return 0;
    if (units / units_per_second > UINT64_MAX / 1000 - 1) return UINT64_MAX;
    return (units / units_per_second) * 1000 + ((units % units_per_second) * 1000) / units_per_second;
}

#endif
