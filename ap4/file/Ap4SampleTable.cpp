/*
 * Turns the samples of a table into a full 'stbl' box tree. One pass over the samples collects
 * durations, composition offsets, sync numbers, sizes and the chunk layout in local vectors; these
 * then fill the boxes, which are attached to the container one by one. The pass sees the table
 * only through its virtual calls, so a subclass gets a working 'stbl' without overriding this. The
 * caller receives ownership of the box, and only when every step has succeeded.
 */
#include "ap4/file/Ap4SampleTable.h"

#include <memory>
#include <utility>
#include <vector>

#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4Utils.h"

namespace {

// Adds a box made here to the 'stbl' being built.
AP4_Result Attach(AP4_ContainerAtom& stbl, std::unique_ptr<AP4_Atom> box)
{
    AP4_CHECK(stbl.AddChild(box.get()));
    box.release();
    return AP4_SUCCESS;
}

}  // namespace

AP4_Result AP4_SampleTable::GenerateStblAtom(AP4_ContainerAtom*& stbl)
{
    // Cleared first and set again only at the end, so the caller sees null after any failure.
    stbl = nullptr;
    std::unique_ptr<AP4_ContainerAtom> out(new AP4_ContainerAtom(AP4_ATOM_TYPE_STBL));
    std::unique_ptr<AP4_StsdAtom> stsd(new AP4_StsdAtom(this));
    std::unique_ptr<AP4_SttsAtom> stts(new AP4_SttsAtom());
    std::unique_ptr<AP4_CttsAtom> ctts(new AP4_CttsAtom());
    std::unique_ptr<AP4_StscAtom> stsc(new AP4_StscAtom());
    std::unique_ptr<AP4_StszAtom> stsz(new AP4_StszAtom());
    std::unique_ptr<AP4_StssAtom> stss(new AP4_StssAtom());

    // Runs of equal durations and of equal composition offsets.
    std::vector<AP4_SttsTableEntry> durations;
    std::vector<AP4_CttsTableEntry> offsets;
    bool some_offset = false;
    std::vector<AP4_UI32> sync_samples;
    std::vector<AP4_UI32> sizes;

    // Chunks as the table groups them, laid end to end from 0.
    std::vector<AP4_UI64> chunk_offsets;
    AP4_UI64 chunk_start = 0;
    AP4_UI64 chunk_bytes = 0;
    AP4_Cardinal chunk_samples = 0;
    AP4_Ordinal chunk_description = 0;
    bool have_chunk_index = false;
    AP4_Ordinal current_chunk_index = 0;
    auto close_chunk = [&]() -> AP4_Result {
        if (chunk_samples == 0) return AP4_SUCCESS;
        // Description numbers in the box start at 1, so description 0 is written as 1. The chunk
        // gets the description of its last sample, so a table must not mix descriptions within one
        // chunk.
        AP4_CHECK(stsc->AddEntry(1, chunk_samples, chunk_description + 1));
        chunk_offsets.push_back(chunk_start);
        // With chunks of 300 and 50 bytes the recorded offsets are 0 and 300, and chunk_start ends
        // at 350.
        if (!AP4_CheckedAdd(chunk_start, chunk_bytes, chunk_start)) return AP4_ERROR_OUT_OF_RANGE;
        chunk_bytes = 0;
        chunk_samples = 0;
        return AP4_SUCCESS;
    };

    const AP4_Cardinal sample_count = GetSampleCount();
    sizes.reserve(sample_count);
    AP4_Sample sample;
    for (AP4_Ordinal i = 0; i < sample_count; ++i) {
        AP4_CHECK(GetSample(i, sample));

        // Durations 512, 512, 1024 give the runs {2, 512} and {1, 1024}.
        if (!durations.empty() && durations.back().m_SampleDuration == sample.GetDuration()) {
            ++durations.back().m_SampleCount;
        } else {
            durations.push_back({1, sample.GetDuration()});
        }
        if (!offsets.empty() && offsets.back().m_SampleOffset == sample.GetCtsDelta()) {
            ++offsets.back().m_SampleCount;
        } else {
            offsets.push_back({1, sample.GetCtsDelta()});
        }
        if (sample.GetCtsDelta() != 0) some_offset = true;
        if (sample.IsSync()) sync_samples.push_back(i + 1);

        AP4_Ordinal chunk_index = 0;
        AP4_Ordinal position = 0;
        // A sample whose chunk is unknown joins the chunk being filled, so a table that gives no
        // chunk positions comes out as one chunk.
        if (AP4_SUCCEEDED(GetSampleChunkPosition(i, chunk_index, position))) {
            if (have_chunk_index && chunk_index != current_chunk_index) AP4_CHECK(close_chunk());
            current_chunk_index = chunk_index;
            have_chunk_index = true;
        }
        ++chunk_samples;
        chunk_bytes += sample.GetSize();
        chunk_description = sample.GetDescriptionIndex();
        sizes.push_back(sample.GetSize());
    }
    // The loop closes a chunk only when the next one starts, so the last one is still open here.
    AP4_CHECK(close_chunk());

    // Counted now because the vector is moved from below.
    const size_t sync_count = sync_samples.size();
    AP4_CHECK(stts->SetEntries(std::move(durations)));
    AP4_CHECK(ctts->SetEntries(std::move(offsets)));
    AP4_CHECK(stsz->SetSampleSizes(std::move(sizes)));
    AP4_CHECK(stss->SetEntries(std::move(sync_samples)));

    AP4_CHECK(Attach(*out, std::move(stsd)));
    AP4_CHECK(Attach(*out, std::move(stts)));
    // Any non-zero offset needs the table, even when all are the same.
    if (some_offset) AP4_CHECK(Attach(*out, std::move(ctts)));
    AP4_CHECK(Attach(*out, std::move(stsc)));
    AP4_CHECK(Attach(*out, std::move(stsz)));
    // Without 'stss' every sample counts as sync, so the box is left out when it would list them
    // all.
    if (sync_count != 0 && sync_count != sample_count) AP4_CHECK(Attach(*out, std::move(stss)));
    // The offsets never decrease, so the last one decides whether 32 bits are enough for all of
    // them.
    if (!chunk_offsets.empty() && chunk_offsets.back() > 0xFFFFFFFFull) {
        std::unique_ptr<AP4_Co64Atom> co64(
            new AP4_Co64Atom(chunk_offsets.data(), static_cast<AP4_Cardinal>(chunk_offsets.size())));
        AP4_CHECK(Attach(*out, std::move(co64)));
    } else {
        std::vector<AP4_UI32> offsets32(chunk_offsets.begin(), chunk_offsets.end());
        std::unique_ptr<AP4_StcoAtom> stco(
            new AP4_StcoAtom(offsets32.data(), static_cast<AP4_Cardinal>(offsets32.size())));
        AP4_CHECK(Attach(*out, std::move(stco)));
    }
    stbl = out.release();
    return AP4_SUCCESS;
}
