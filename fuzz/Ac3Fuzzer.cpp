// Feeds arbitrary bytes to the AC-3 and E-AC-3 configuration builders, as
// a transport stream's first audio packet would: a box that is built
// writes, parses back as its own kind and writes the same bytes again, and
// later access units only ever raise a 'dec3' data rate.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/codecs/Ap4Ac3Parser.h"

namespace {

template <typename T>
void CheckRoundTrip(T& built, AP4_Atom::Type entry_type)
{
    AP4_MemoryByteStream* out = new AP4_MemoryByteStream();
    if (AP4_FAILED(built.Write(*out)) || out->GetDataSize() != built.GetSize()) __builtin_trap();
    std::unique_ptr<AP4_Atom> copy(AP4_SampleEntry::CloneEntryChild(built, entry_type));
    if (dynamic_cast<T*>(copy.get()) == nullptr) __builtin_trap();
    AP4_MemoryByteStream* again = new AP4_MemoryByteStream();
    if (AP4_FAILED(copy->Write(*again)) || again->GetDataSize() != out->GetDataSize() ||
        AP4_CompareMemory(again->GetData(), out->GetData(), out->GetDataSize()) != 0) {
        __builtin_trap();
    }
    again->Release();
    out->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    const AP4_Size length = static_cast<AP4_Size>(size);
    AP4_Ac3FrameHeader header;
    if (AP4_SUCCEEDED(AP4_ParseAc3FrameHeader(data, length, header)) && header.m_FrameSize < 7) __builtin_trap();
    if (std::unique_ptr<AP4_Dac3Atom> dac3{AP4_Dac3Atom::CreateFromSyncFrame(data, length)}) {
        CheckRoundTrip(*dac3, AP4_ATOM_TYPE_AC_3);
    }
    if (std::unique_ptr<AP4_Dec3Atom> dec3{AP4_Dec3Atom::CreateFromSyncFrames(data, length)}) {
        CheckRoundTrip(*dec3, AP4_ATOM_TYPE_EC_3);
        const AP4_UI16 rate = dec3->GetDataRate();
        const AP4_Size half = length / 2;
        if (AP4_SUCCEEDED(dec3->AddAccessUnit(data + half, length - half)) && dec3->GetDataRate() < rate) {
            __builtin_trap();
        }
    }
    return 0;
}
