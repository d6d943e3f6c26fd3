// Feeds arbitrary bytes to the Annex B conversion and to the AVC and HEVC
// configuration-record builders, as a transport stream's video would; a
// record that is built must parse back as one.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ap4/atoms/Ap4SampleEntries.h"
#include "hls/NalUnits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    const AP4_Size length = static_cast<AP4_Size>(size);
    AP4_DataBuffer out;
    static_cast<void>(HLS_AnnexBToLengthPrefixed(data, length, out));
    AP4_DataBuffer record;
    if (AP4_SUCCEEDED(HLS_BuildAvcConfiguration(data, length, record))) {
        std::unique_ptr<AP4_AvccAtom> avcc(AP4_AvccAtom::CreateFromPayload(record.GetData(), record.GetDataSize()));
        if (!avcc) __builtin_trap();
    }
    if (AP4_SUCCEEDED(HLS_BuildHevcConfiguration(data, length, record))) {
        std::unique_ptr<AP4_HvccAtom> hvcc(AP4_HvccAtom::CreateFromPayload(record.GetData(), record.GetDataSize()));
        if (!hvcc) __builtin_trap();
    }
    return 0;
}
