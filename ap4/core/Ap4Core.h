// Everything of the MP4 layer's core: types, results, utilities, byte
// streams, buffers and containers.
#ifndef SUTURA_AP4_CORE_AP4_CORE_H
#define SUTURA_AP4_CORE_AP4_CORE_H

#include "ap4/core/Ap4Array.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Interfaces.h"
#include "ap4/core/Ap4List.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"
#include "ap4/core/Ap4Utils.h"

#endif
