/*
 * Rewrites an MP4 file with its samples optionally transformed and its boxes placed ahead of one
 * media data box. Process reads the top-level boxes, lets a subclass adjust them through
 * Initialize, CreateTrackHandler and Finalize, and works out the complete output layout before it
 * writes a byte. TrackState ties a track's boxes, handler and new chunk offsets together, while
 * LocatedSample and SampleSlot carry the layout from the planning passes to the final copy.
 * Handlers therefore have to announce output sizes first, change their boxes second and deliver
 * sample data last.
 */
#include "ap4/processor/Ap4Processor.h"

#include <memory>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4Limits.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4AtomSampleTable.h"
#include "ap4/file/Ap4Sample.h"

namespace {

const AP4_Atom::Type kTypeMfra = AP4_ATOM_TYPE('m', 'f', 'r', 'a');
const AP4_Atom::Type kTypeMoof = AP4_ATOM_TYPE('m', 'o', 'o', 'f');
const AP4_Atom::Type kTypeSidx = AP4_ATOM_TYPE('s', 'i', 'd', 'x');
const AP4_Atom::Type kTypeSsix = AP4_ATOM_TYPE('s', 's', 'i', 'x');

// One sample as the input lays it out, and its size in the output.
struct LocatedSample {
    // Absolute position in the input stream; the copy loop seeks to it.
    AP4_Position input_offset;
    AP4_UI32 input_size;
    AP4_UI32 output_size;
    // Zero-based, so it indexes chunk_offsets directly.
    AP4_Ordinal chunk;
};

// One sample of the output, in output order.
struct SampleSlot {
    AP4_UI32 track;
    AP4_Ordinal index;
};

// The raw pointers refer into the top-level box tree, so a state is usable only while that tree
// lives; the handler and the table are owned here.
struct TrackState {
    AP4_TrakAtom* trak = nullptr;
    AP4_ContainerAtom* stbl = nullptr;
    // Null means the track's samples are copied unchanged.
    std::unique_ptr<AP4_Processor::TrackHandler> handler;
    std::unique_ptr<AP4_AtomSampleTable> table;
    AP4_Cardinal sample_count = 0;
    // Has one entry per entry of the chunk offset table. A chunk that holds no samples keeps 0 and
    // so ends up pointing at the start of the media data.
    std::vector<AP4_UI64> chunk_offsets;  // relative to the start of the media data
};

// Returns 0 when the track has neither kind of offset table; a track that still claims samples is
// then rejected by the chunk range check in Process.
AP4_Cardinal ChunkCount(AP4_ContainerAtom& stbl)
{
    if (auto* stco = dynamic_cast<AP4_StcoAtom*>(stbl.GetChild(AP4_ATOM_TYPE_STCO))) return stco->GetChunkCount();
    if (auto* co64 = dynamic_cast<AP4_Co64Atom*>(stbl.GetChild(AP4_ATOM_TYPE_CO64))) return co64->GetChunkCount();
    return 0;
}

// The result holds only until a box changes, so Process calls it again after each round of
// switching offset tables.
AP4_UI64 TopLevelSize(AP4_AtomParent& top_level)
{
    AP4_UI64 size = 0;
    for (AP4_List<AP4_Atom>::Item* item = top_level.GetChildren().FirstItem(); item; item = item->GetNext()) {
        size += item->GetData()->GetSize();
    }
    return size;
}

}  // namespace

// A handler that changes sample sizes has to override this and predict exactly what ProcessSample
// will produce, because size tables and chunk offsets are written before any sample is processed.
AP4_Size AP4_Processor::TrackHandler::GetProcessedSampleSize(AP4_Sample& sample)
{
    return sample.GetSize();
}

AP4_Result AP4_Processor::Initialize(AP4_AtomParent&, AP4_ByteStream&, ProgressListener*)
{
    return AP4_SUCCESS;
}

AP4_Result AP4_Processor::Finalize(AP4_AtomParent&, ProgressListener*)
{
    return AP4_SUCCESS;
}

// With no handler, the samples pass through and the track's size table is left alone.
AP4_Processor::TrackHandler* AP4_Processor::CreateTrackHandler(AP4_TrakAtom*)
{
    return nullptr;
}

AP4_Result AP4_Processor::Process(AP4_ByteStream& input, AP4_ByteStream& output, ProgressListener* listener,
                                  AP4_AtomFactory* factory)
{
    AP4_DefaultAtomFactory default_factory;
    if (factory == nullptr) factory = &default_factory;

    // 1. The top-level boxes, without the media data.
    AP4_AtomParent top_level;
    std::unique_ptr<AP4_Atom> mfra;
    std::unique_ptr<AP4_Atom> first_sidx;
    unsigned int sidx_count = 0;
    int sidx_position = -1;
    int position = 0;
    for (;;) {
        AP4_Atom* created = nullptr;
        // The end of the input also arrives here, as a box that cannot be created.
        if (AP4_FAILED(factory->CreateAtomFromStream(input, created)) || created == nullptr) break;
        std::unique_ptr<AP4_Atom> atom(created);
        const AP4_Atom::Type type = atom->GetType();
        // Movie fragments are refused, since the layout below is built from the sample tables in
        // 'moov' alone.
        if (type == kTypeMoof) return AP4_ERROR_NOT_SUPPORTED;
        // Media data is fetched later through the sample offsets and gets a new header, so the old
        // box is not kept.
        if (type == AP4_ATOM_TYPE_MDAT || type == kTypeSsix) continue;
        if (type == kTypeMfra) {
            mfra = std::move(atom);
            continue;
        }
        if (type == kTypeSidx) {
            if (++sidx_count == 1) {
                first_sidx = std::move(atom);
                // Counts only the boxes kept so far: for 'ftyp', 'mdat', 'sidx' the position is 1.
                // With two or more 'sidx' boxes none is put back.
                sidx_position = position;
            }
            continue;
        }
        AP4_CHECK(top_level.AddChild(atom.get()));
        // The parent owns the box once AddChild has succeeded; until then the unique_ptr frees it
        // on an early return.
        atom.release();
        ++position;
    }
    if (sidx_count == 1) {
        AP4_CHECK(top_level.AddChild(first_sidx.get(), sidx_position));
        first_sidx.release();
    }

    // 2.
    AP4_CHECK(Initialize(top_level, input));

    // 3. The tracks and their handlers.
    std::vector<TrackState> tracks;
    // Looked up after Initialize, which may have added, removed or moved boxes.
    auto* moov = dynamic_cast<AP4_ContainerAtom*>(top_level.GetChild(AP4_ATOM_TYPE_MOOV));
    if (moov != nullptr) {
        if (moov->GetChild(AP4_ATOM_TYPE_MVEX) != nullptr) return AP4_ERROR_NOT_SUPPORTED;
        for (AP4_List<AP4_Atom>::Item* item = moov->GetChildren().FirstItem(); item; item = item->GetNext()) {
            auto* trak = dynamic_cast<AP4_TrakAtom*>(item->GetData());
            if (trak == nullptr) continue;
            auto* stbl = dynamic_cast<AP4_ContainerAtom*>(trak->FindChild("mdia/minf/stbl"));
            if (stbl == nullptr) continue;
            TrackState state;
            state.trak = trak;
            state.stbl = stbl;
            state.handler.reset(CreateTrackHandler(trak));
            state.table.reset(new AP4_AtomSampleTable(stbl, input));
            state.sample_count = state.table->GetSampleCount();
            state.chunk_offsets.assign(ChunkCount(*stbl), 0);
            tracks.push_back(std::move(state));
        }
    }

    // 4-6. Output order (by input offset), chunks and sizes.
    AP4_UI64 total_samples = 0;
    for (const TrackState& track : tracks) total_samples += track.sample_count;
    // Each sample takes a byte of media data or four of a size table, so a
    // count beyond the input's size is a damaged table (a constant-size
    // 'stsz' can claim any count), not something to allocate for.
    AP4_LargeSize input_size = 0;
    // With no known input size, a fixed limit still bounds the allocations below.
    if (AP4_FAILED(input.GetSize(input_size))) input_size = AP4_MAX_TABLE_ENTRIES;
    if (total_samples > input_size) return AP4_ERROR_INVALID_FORMAT;
    // Every sample is located before any size changes (a sample's offset
    // in its chunk follows from the sizes of the samples before it). Only
    // what the layout needs is kept of each: a movie may hold millions.
    std::vector<std::vector<LocatedSample>> located(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) {
        TrackState& track = tracks[t];
        located[t].resize(track.sample_count);
        AP4_Sample sample;
        for (AP4_Ordinal i = 0; i < track.sample_count; ++i) {
            LocatedSample& where = located[t][i];
            AP4_CHECK(track.table->GetSample(i, sample));
            AP4_Ordinal position_in_chunk = 0;
            AP4_CHECK(track.table->GetSampleChunkPosition(i, where.chunk, position_in_chunk));
            // Guards the write into chunk_offsets in the merge loop.
            if (where.chunk >= track.chunk_offsets.size()) return AP4_ERROR_INVALID_FORMAT;
            if (sample.GetSize() > AP4_MAX_SAMPLE_SIZE) return AP4_ERROR_INVALID_FORMAT;
            where.input_offset = sample.GetOffset();
            where.input_size = sample.GetSize();
            where.output_size = track.handler ? track.handler->GetProcessedSampleSize(sample) : sample.GetSize();
        }
    }
    std::vector<SampleSlot> slots;
    slots.reserve(static_cast<size_t>(total_samples));
    std::vector<AP4_Ordinal> next(tracks.size(), 0);
    AP4_UI64 payload_size = 0;
    // No track has this index, so the very first sample always opens a chunk.
    AP4_UI32 last_track = ~static_cast<AP4_UI32>(0);
    AP4_Ordinal last_chunk = 0;
    // Merges the tracks by comparing only the next unplaced sample of each. A track's own samples
    // thus stay in index order even if their offsets run backwards, which handlers that carry
    // state between samples depend on. On equal offsets the later track wins.
    for (;;) {
        size_t best = tracks.size();
        for (size_t t = 0; t < tracks.size(); ++t) {
            if (next[t] >= tracks[t].sample_count) continue;
            if (best == tracks.size() ||
                located[t][next[t]].input_offset <= located[best][next[best]].input_offset) {
                best = t;
            }
        }
        if (best == tracks.size()) break;
        TrackState& track = tracks[best];
        const AP4_Ordinal index = next[best]++;
        const LocatedSample& where = located[best][index];
        // A change of track or chunk marks a chunk start. If track 0 has a chunk of two samples
        // that grow from 100 to 120 bytes and track 1 follows, their chunks start at 0 and 240.
        if (best != last_track || where.chunk != last_chunk) {
            track.chunk_offsets[where.chunk] = payload_size;
            last_track = static_cast<AP4_UI32>(best);
            last_chunk = where.chunk;
        }
        if (track.handler) {
            track.table->SetSampleSize(index, where.output_size);  // a constant-size table keeps its form
        }
        if (!AP4_CheckedAdd(payload_size, where.output_size, payload_size)) return AP4_ERROR_OUT_OF_RANGE;
        slots.push_back({static_cast<AP4_UI32>(best), index});
    }
    // The tables point into the boxes changed below.
    for (TrackState& track : tracks) track.table.reset();

    // 7-8.
    for (TrackState& track : tracks) {
        // Runs before any offset is final, because boxes added here enlarge 'moov' and push the
        // media data further back.
        if (track.handler) track.handler->ProcessTrack();
    }
    Finalize(top_level);

    // 9. Final offsets: 64-bit offset tables where a track needs them
    // (which grows the 'moov', so the sum is taken again).
    const AP4_UI32 mdat_header_size = payload_size + 8 > m_LargeOffsetThreshold ? 16 : 8;
    AP4_UI64 base = 0;
    // Switching one track grows 'moov' and raises base, which may push another track over the
    // threshold, so passes repeat until one switches nothing.
    for (bool changed = true; changed;) {
        changed = false;
        base = TopLevelSize(top_level) + mdat_header_size;
        for (TrackState& track : tracks) {
            auto* stco = dynamic_cast<AP4_StcoAtom*>(track.stbl->GetChild(AP4_ATOM_TYPE_STCO));
            if (stco == nullptr) continue;
            for (AP4_UI64 offset : track.chunk_offsets) {
                if (base + offset > m_LargeOffsetThreshold) {
                    AP4_CHECK(track.trak->UseLargeChunkOffsets());
                    changed = true;
                    break;
                }
            }
        }
    }
    for (TrackState& track : tracks) {
        auto* stco = dynamic_cast<AP4_StcoAtom*>(track.stbl->GetChild(AP4_ATOM_TYPE_STCO));
        auto* co64 = dynamic_cast<AP4_Co64Atom*>(track.stbl->GetChild(AP4_ATOM_TYPE_CO64));
        for (size_t c = 0; c < track.chunk_offsets.size(); ++c) {
            // With 1000 bytes of boxes and an 8-byte header, base is 1008, and a chunk at 240 in
            // the payload lands at 1248.
            const AP4_UI64 offset = base + track.chunk_offsets[c];
            // SetChunkOffset counts chunks from 1, the vector from 0.
            const AP4_Ordinal chunk = static_cast<AP4_Ordinal>(c + 1);
            if (stco != nullptr) {
                AP4_CHECK(stco->SetChunkOffset(chunk, static_cast<AP4_UI32>(offset)));
            } else if (co64 != nullptr) {
                AP4_CHECK(co64->SetChunkOffset(chunk, offset));
            }
        }
    }

    // 10. The boxes and the media data header.
    for (AP4_List<AP4_Atom>::Item* item = top_level.GetChildren().FirstItem(); item; item = item->GetNext()) {
        AP4_CHECK(item->GetData()->Write(output));
    }
    if (payload_size > 0) {
        if (mdat_header_size == 16) {
            // A size field of 1 tells readers that the real size follows the type as 64 bits. Both
            // forms count the header itself, so 1000 payload bytes give 1008 in the short one.
            AP4_CHECK(output.WriteUI32(1));
            AP4_CHECK(output.WriteUI32(AP4_ATOM_TYPE_MDAT));
            AP4_CHECK(output.WriteUI64(payload_size + 16));
        } else {
            AP4_CHECK(output.WriteUI32(static_cast<AP4_UI32>(payload_size + 8)));
            AP4_CHECK(output.WriteUI32(AP4_ATOM_TYPE_MDAT));
        }
    }

    // 11. The samples.
    const unsigned int total = static_cast<unsigned int>(slots.size());
    AP4_DataBuffer data_in;
    AP4_DataBuffer data_out;
    // Must follow slot order exactly, since the chunk offsets already written assume it.
    for (size_t i = 0; i < slots.size(); ++i) {
        const SampleSlot& slot = slots[i];
        const LocatedSample& where = located[slot.track][slot.index];
        AP4_CHECK(data_in.SetDataSize(where.input_size));
        AP4_CHECK(input.Seek(where.input_offset));
        AP4_CHECK(input.Read(data_in.UseData(), where.input_size));
        TrackHandler* handler = tracks[slot.track].handler.get();
        if (handler != nullptr) {
            AP4_CHECK(handler->ProcessSample(data_in, data_out));
            // The tables already say how large it is.
            if (data_out.GetDataSize() != where.output_size) return AP4_ERROR_INVALID_FORMAT;
            AP4_CHECK(output.Write(data_out.GetData(), data_out.GetDataSize()));
        } else {
            AP4_CHECK(output.Write(data_in.GetData(), data_in.GetDataSize()));
        }
        // A failing listener stops the run, leaving the output incomplete.
        if (listener != nullptr) AP4_CHECK(listener->OnProgress(static_cast<unsigned int>(i + 1), total));
    }

    // 12.
    if (mfra) AP4_CHECK(mfra->Write(output));
    return AP4_SUCCESS;
}
