// libFuzzer target: an MP4 file from the input bytes, parsed as a reader
// of untrusted files would: every box inspected, every sample of every
// track looked up and read, the sample tables generated again from the
// samples, the 'moov' box written out again; then the whole file run
// through the decrypting processor, as `sutura decrypt` would.
#include <cstddef>
#include <cstdint>

#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4SampleTable.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"

namespace {

// Enough to reach every sample of any input the fuzzer makes, short of a
// table claiming a huge count of constant-size samples.
const AP4_Cardinal kMaxSamplesWalked = 1 << 16;

void Inspect(AP4_AtomParent& parent)
{
    for (auto* item = parent.GetChildren().FirstItem(); item; item = item->GetNext()) {
        AP4_FieldInspector inspector;
        item->GetData()->DescribeFields(inspector);
        if (auto* children = dynamic_cast<AP4_AtomParent*>(item->GetData())) Inspect(*children);
    }
}

void WalkTrack(AP4_Track& track, AP4_LargeSize input_size)
{
    for (AP4_Ordinal i = 0; i < track.GetSampleDescriptionCount(); ++i) {
        if (AP4_SampleDescription* description = track.GetSampleDescription(i)) {
            delete description->ToAtom();
        }
    }
    AP4_DataBuffer data;
    const AP4_Cardinal count = track.GetSampleCount();
    for (AP4_Ordinal i = 0; i < count && i < kMaxSamplesWalked; ++i) {
        AP4_Sample sample;
        if (AP4_FAILED(track.GetSample(i, sample))) break;
        // A sample outside the input cannot be read; stop like a reader would.
        if (sample.GetOffset() > input_size || sample.GetSize() > input_size - sample.GetOffset()) break;
        sample.ReadData(data);
        track.GetNearestSyncSampleIndex(i);
    }
    // The tables built again from what was read.
    if (count <= kMaxSamplesWalked && track.GetSampleTable() != nullptr) {
        AP4_ContainerAtom* stbl = nullptr;
        if (AP4_SUCCEEDED(track.GetSampleTable()->GenerateStblAtom(stbl))) delete stbl;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size > AP4_MEMORY_BYTE_STREAM_MAX_SIZE) return 0;
    AP4_MemoryByteStream* input = new AP4_MemoryByteStream(bytes, static_cast<AP4_Size>(size));  // count starts at 1
    {
        AP4_File file(*input);
        Inspect(file);
        if (AP4_Movie* movie = file.GetMovie()) {
            for (auto* item = movie->GetTracks().FirstItem(); item; item = item->GetNext()) {
                WalkTrack(*item->GetData(), size);
            }
            if (AP4_ContainerAtom* moov = movie->GetMoovAtom()) {
                AP4_MemoryByteStream* output = new AP4_MemoryByteStream();  // count starts at 1
                moov->Write(*output);
                output->Release();
            }
        }
    }
    {
        AP4_OmaDcfDecryptingProcessor processor;
        const AP4_UI08 key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                  0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
        for (AP4_UI32 track_id = 1; track_id <= 4; ++track_id) processor.GetKeyMap().SetKey(track_id, key, 16);
        if (AP4_SUCCEEDED(input->Seek(0))) {
            AP4_MemoryByteStream* output = new AP4_MemoryByteStream();  // count starts at 1
            processor.Process(*input, *output);
            output->Release();
        }
    }
    input->Release();
    return 0;
}
