// Feeds arbitrary bytes to the Annex B conversion, to the AVC and HEVC
// configuration-record builders and to the parameter-set extraction, as a
// transport stream's video would; a record that is built must parse back
// as one.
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
    // What a key frame is cut down to before a record is built from it:
    // never more than the input and its start codes, and a record built
    // from it parses back too.
    for (bool hevc : {false, true}) {
        AP4_DataBuffer sets;
        if (AP4_FAILED(HLS_ExtractParameterSets(data, length, hevc, sets))) continue;
        if (sets.GetDataSize() > 2 * static_cast<AP4_UI64>(length) + 4) __builtin_trap();
        if (hevc && AP4_SUCCEEDED(HLS_BuildHevcConfiguration(sets.GetData(), sets.GetDataSize(), record))) {
            std::unique_ptr<AP4_HvccAtom> hvcc(AP4_HvccAtom::CreateFromPayload(record.GetData(), record.GetDataSize()));
            if (!hvcc) __builtin_trap();
        }
        if (!hevc && AP4_SUCCEEDED(HLS_BuildAvcConfiguration(sets.GetData(), sets.GetDataSize(), record))) {
            std::unique_ptr<AP4_AvccAtom> avcc(AP4_AvccAtom::CreateFromPayload(record.GetData(), record.GetDataSize()));
            if (!avcc) __builtin_trap();
        }
    }
    return 0;
}
