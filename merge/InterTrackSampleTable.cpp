/*
 * Presents several tracks, laid end to end, as one sample table with a single numbering for
 * samples, chunks, time and sample descriptions. Init records for every piece the chunk, sample
 * and time at which it starts, then builds one list of distinct descriptions and a per-piece map
 * into it. A lookup finds the piece, subtracts that piece's start, asks the piece's own track or
 * table, and shifts the answer back into the merged numbering. Init has to succeed before lookups
 * give useful answers. Two small caches remember the piece found last, so even lookups change the
 * object.
 */
#include "merge/InterTrackSampleTable.h"

#include <map>
#include <memory>
#include <new>

#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"
#include "ap4/file/Ap4SampleDescription.h"

using sutura::LOG_TRACE;

namespace {

// A piece's description that has no merged one (it could not be read).
const AP4_Ordinal kNoDescription = 0xFFFFFFFF;

// The entry count of the track's chunk offset box ('stco', else 'co64');
// 0 without either.
AP4_UI64 ChunkCountOf(AP4_Track& track)
{
    AP4_TrakAtom* trak = track.GetTrakAtom();
    // A track without a trak box counts as having no chunks. GetSampleChunkPosition then refuses
    // each sample of that piece, since no chunk number is below 0.
    if (trak == nullptr) return 0;
    if (auto* stco = dynamic_cast<AP4_StcoAtom*>(trak->FindChild("mdia/minf/stbl/stco"))) {
        return stco->GetChunkCount();
    }
    if (auto* co64 = dynamic_cast<AP4_Co64Atom*>(trak->FindChild("mdia/minf/stbl/co64"))) {
        return co64->GetChunkCount();
    }
    return 0;
}

// What makes two descriptions the same: the bytes of the sample entry box
// each writes, less the bit rates a muxer works out for each file on its own
// ('btrt', and the rates of the 'esds' decoder configuration, of which the
// codec fields are kept). Pieces cut from one recording then share their
// descriptions. False when the entry cannot be written.
bool DescriptionKey(AP4_SampleDescription& description, std::vector<AP4_UI08>& key)
{
    std::unique_ptr<AP4_Atom> entry(description.ToAtom());
    if (!entry) return false;
    // An encrypted entry wraps the original description, and the codec fields sit on the original.
    // The box is still written from the outer description, so a protected and a clear entry keep
    // different keys.
    AP4_SampleDescription* inner = &description;
    if (description.GetType() == AP4_SampleDescription::TYPE_PROTECTED) {
        if (auto* protectedDescription = dynamic_cast<AP4_ProtectedSampleDescription*>(&description)) {
            if (protectedDescription->GetOriginalSampleDescription()) {
                inner = protectedDescription->GetOriginalSampleDescription();
            }
        }
    }
    auto* mpeg = dynamic_cast<AP4_MpegSampleDescription*>(inner);
    if (auto* parent = dynamic_cast<AP4_AtomParent*>(entry.get())) {
        // DeleteChild removes one child per call and fails when none is left, which ends the loop.
        while (AP4_SUCCEEDED(parent->DeleteChild(AP4_ATOM_TYPE_BTRT))) {
        }
        // The 'esds' goes only when its codec fields can be added back below. For other
        // descriptions it stays in the key whole, since dropping it could make different codecs
        // look equal.
        if (mpeg) {
            while (AP4_SUCCEEDED(parent->DeleteChild(AP4_ATOM_TYPE_ESDS))) {
            }
        }
    }
    sutura::CAP4Ptr<AP4_MemoryByteStream> out =
        sutura::CAP4Ptr<AP4_MemoryByteStream>::Adopt(new (std::nothrow) AP4_MemoryByteStream());
    if (!out || AP4_FAILED(entry->Write(*out.Get()))) return false;
    key.assign(out->GetData(), out->GetData() + out->GetDataSize());
    if (mpeg) {
        // The box above is self-delimiting, so what follows cannot be
        // mistaken for it.
        key.push_back(mpeg->GetStreamType());
        key.push_back(mpeg->GetObjectTypeIndication());
        const AP4_DataBuffer& info = mpeg->GetDecoderInfo();
        key.insert(key.end(), info.GetData(), info.GetData() + info.GetDataSize());
    }
    return true;
}

}  // namespace

AP4_InterTrackSampleTable::AP4_InterTrackSampleTable(const sutura::CLoggerRef& logger) : m_logger(logger) {}

AP4_InterTrackSampleTable::~AP4_InterTrackSampleTable() = default;

void AP4_InterTrackSampleTable::_Reset()
{
    // The piece list, the extents, the totals and the caches describe one another, so they are
    // cleared together. A cache left over from an earlier set of tracks could name a piece that no
    // longer exists.
    m_pTracks.clear();
    m_pExtents.clear();
    m_descriptions.clear();
    m_descriptionIndexes.clear();
    m_ui32TrackCount = 0;
    m_ui32SampleCount = 0;
    m_ui32ChunkCount = 0;
    m_ui64Duration = 0;
    m_ui32TimeCache = 0;
    m_ui32SampleCachePiece = 0;
    m_ui32SampleCacheCount = 0;
    m_ui32SampleCacheFirst = 0;
}

// Invalid parameters are refused before the reset, so they leave an earlier table as it was. Each
// later failure ends in _Reset and leaves the table empty, not half filled. Durations are added as
// they stand, with no conversion, so the merged times make sense only if the pieces share one time
// scale.
int AP4_InterTrackSampleTable::Init(AP4_Track** tracks, AP4_UI32 count)
{
    bool valid = tracks != nullptr && count != 0;
    for (AP4_UI32 i = 0; valid && i < count; ++i) valid = tracks[i] != nullptr;
    if (!valid) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->invalid parameters, ppTracks=%u, track_count=%u\n",
                   sutura::AddressForLog(tracks), count);
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    _Reset();

    try {
        m_pTracks.assign(tracks, tracks + count);
    } catch (const std::bad_alloc&) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->create track array failed\n");
        _Reset();
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    try {
        m_pExtents.resize(count);
    } catch (const std::bad_alloc&) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->create track extent information array failed\n");
        _Reset();
        return AP4_ERROR_OUT_OF_MEMORY;
    }

    // Sums in 64 bits; the merged numbering must fit the interface's 32.
    AP4_UI64 chunks = 0;
    AP4_UI64 samples = 0;
    AP4_UI64 duration = 0;
    for (AP4_UI32 i = 0; i < count; ++i) {
        // Each piece starts where the sums of the pieces before it end. With pieces of 10 chunks,
        // 100 samples, duration 1000 and then 5, 50, 500, the extents are {0, 0, 0} and {10, 100,
        // 1000}, and the totals become 15, 150 and 1500.
        m_pExtents[i] = {static_cast<AP4_UI32>(chunks), static_cast<AP4_UI32>(samples), duration};
        AP4_Track& track = *m_pTracks[i];
        chunks += ChunkCountOf(track);
        samples += track.GetSampleCount();
        // Tested after every piece, so the narrowing casts at the top of the next round and after
        // the loop lose nothing.
        if (chunks > 0xFFFFFFFFull || samples > 0xFFFFFFFFull ||
            !AP4_CheckedAdd(duration, track.GetMediaDuration(), duration)) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->piece %u does not fit the merged track\n", i);
            _Reset();
            return AP4_ERROR_OUT_OF_RANGE;
        }
    }
    m_ui32TrackCount = count;
    m_ui32ChunkCount = static_cast<AP4_UI32>(chunks);
    m_ui32SampleCount = static_cast<AP4_UI32>(samples);
    m_ui64Duration = duration;

    // Runs after the totals are set, because it loops over m_ui32TrackCount.
    const AP4_Result result = _CollectDescriptions();
    if (AP4_FAILED(result)) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->collect sample descriptions failed\n");
        _Reset();
        return result;
    }
    return AP4_SUCCESS;
}

// Gives each distinct description a merged number in order of first appearance. If piece 0 has A
// and B and piece 1 has B and C, the merged list is A, B, C and the maps are {0, 1} and {1, 2}.
// The first description seen with a key represents all later ones with that key.
AP4_Result AP4_InterTrackSampleTable::_CollectDescriptions()
{
    try {
        // Descriptions are told apart by their keys.
        std::map<std::vector<AP4_UI08>, AP4_Ordinal> known;
        std::vector<AP4_UI08> bytes;
        m_descriptionIndexes.resize(m_ui32TrackCount);
        for (AP4_UI32 i = 0; i < m_ui32TrackCount; ++i) {
            AP4_Track& track = *m_pTracks[i];
            const AP4_Cardinal count = track.GetSampleDescriptionCount();
            std::vector<AP4_Ordinal>& indexes = m_descriptionIndexes[i];
            indexes.reserve(count);
            for (AP4_Ordinal k = 0; k < count; ++k) {
                AP4_SampleDescription* description = track.GetSampleDescription(k);
                if (description == nullptr || !DescriptionKey(*description, bytes)) {
                    // The placeholder keeps the map aligned with the piece's own numbering.
                    // Skipping the entry would shift every later description of the piece by one.
                    indexes.push_back(kNoDescription);
                    continue;
                }
                const auto found = known.find(bytes);
                if (found != known.end()) {
                    indexes.push_back(found->second);
                    continue;
                }
                // Taken before the push, so the size is the position the new entry will get.
                const AP4_Ordinal merged = static_cast<AP4_Ordinal>(m_descriptions.size());
                m_descriptions.push_back(description);
                known.emplace(bytes, merged);
                indexes.push_back(merged);
            }
        }
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    return AP4_SUCCESS;
}

// The count is the distance to the next piece's first sample, or to the total for the last piece.
// Requires i below m_ui32TrackCount. An empty piece starts where its successor starts and yields
// 0.
AP4_UI32 AP4_InterTrackSampleTable::_GetPieceSampleCount(AP4_UI32 i) const
{
    const AP4_UI32 end = i + 1 < m_ui32TrackCount ? m_pExtents[i + 1].first_sample : m_ui32SampleCount;
    return end - m_pExtents[i].first_sample;
}

AP4_UI32 AP4_InterTrackSampleTable::_GetPieceChunkCount(AP4_UI32 i) const
{
    const AP4_UI32 end = i + 1 < m_ui32TrackCount ? m_pExtents[i + 1].first_chunk : m_ui32ChunkCount;
    return end - m_pExtents[i].first_chunk;
}

// Finds the piece by walking the sample counts, starting from the cached piece when the index is
// not before it. With pieces of 100, 50 and 80 samples and piece 1 cached (first 100, count 50),
// index 160 resumes at piece 2 with start 150 and matches there. Callers check the index against
// the sample count first, because 0 is also the answer when nothing matches.
AP4_UI32 AP4_InterTrackSampleTable::_GetTrackIndexBySampleIndex(AP4_UI32 index)
{
    AP4_UI32 piece = 0;
    AP4_UI32 start = 0;
    if (index != 0 && m_ui32SampleCacheCount != 0 && index >= m_ui32SampleCacheFirst) {
        const AP4_UI32 into = index - m_ui32SampleCacheFirst;
        if (into < m_ui32SampleCacheCount) return m_ui32SampleCachePiece;
        // Further on: go on from the piece after the cached one.
        piece = m_ui32SampleCachePiece + 1;
        start = m_ui32SampleCacheFirst + m_ui32SampleCacheCount;
    }
    for (; piece < m_ui32TrackCount; ++piece) {
        const AP4_UI32 count = _GetPieceSampleCount(piece);
        // A piece without samples can't match, as no distance is below 0, so the cached count is
        // nonzero whenever the cache is in use.
        if (index >= start && index - start < count) {
            m_ui32SampleCachePiece = piece;
            m_ui32SampleCacheCount = count;
            m_ui32SampleCacheFirst = start;
            return piece;
        }
        start += count;
    }
    m_ui32SampleCachePiece = 0;
    m_ui32SampleCacheCount = 0;
    m_ui32SampleCacheFirst = 0;
    return 0;
}

AP4_UI32 AP4_InterTrackSampleTable::_GetTrackIndexByTimeStamp(AP4_UI64 timestamp)
{
    if (!_IsInitialized()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->uninitialized\n");
        return 0;
    }
    if (timestamp > m_ui64Duration) timestamp = m_ui64Duration;

    // The piece of the last answer still holds the time: [start, next start).
    const AP4_UI32 cached = m_ui32TimeCache;
    // Start times never decrease, so when the time lies before the next piece's start, no later
    // piece can qualify and the cached answer equals that of the scan below.
    if (cached < m_ui32TrackCount && _GetPieceSampleCount(cached) != 0 && timestamp >= m_pExtents[cached].start_time &&
        (cached + 1 == m_ui32TrackCount || timestamp < m_pExtents[cached + 1].start_time)) {
        return cached;
    }
    // The last piece holding samples that starts at or before the time; a
    // piece without samples has no time of its own, even where it starts.
    AP4_UI32 found = 0;
    // Going backwards settles ties at a shared start time. With durations 1000, 0 (no samples) and
    // 500, the starts are 0, 1000 and 1000, and time 1000 gives piece 2. If the third piece were
    // absent, the empty one would be passed over and time 1000 would give piece 0.
    for (AP4_UI32 i = m_ui32TrackCount; i-- > 0;) {
        if (m_pExtents[i].start_time <= timestamp && _GetPieceSampleCount(i) != 0) {
            found = i;
            break;
        }
    }
    m_ui32TimeCache = found;
    return found;
}

AP4_Cardinal AP4_InterTrackSampleTable::GetSampleCount()
{
    return m_ui32SampleCount;
}

AP4_Result AP4_InterTrackSampleTable::GetSample(AP4_Ordinal index, AP4_Sample& sample)
{
    // An empty table has a sample count of 0, so this test already turns away every index.
    if (index >= GetSampleCount()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->sample index larger than smaple count\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    if (!_IsInitialized()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->uninitialized\n");
        return AP4_FAILURE;
    }
    const AP4_UI32 piece = _GetTrackIndexBySampleIndex(index);
    AP4_CHECK(m_pTracks[piece]->GetSample(index - m_pExtents[piece].first_sample, sample));

    // The sample names its own piece's description, renumbered.
    const std::vector<AP4_Ordinal>& indexes = m_descriptionIndexes[piece];
    const AP4_Ordinal own = sample.GetDescriptionIndex();
    // The piece's table supplies this number, so it is checked before it is used as a subscript. A
    // description that could not be read fails here, when a sample needs it, and not in Init.
    if (own >= indexes.size() || indexes[own] == kNoDescription) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->sample %u has no sample description\n", index);
        return AP4_ERROR_INVALID_FORMAT;
    }
    sample.SetDescriptionIndex(indexes[own]);
    return AP4_SUCCESS;
}

// Only the chunk number is shifted; the position inside the chunk is the same in both numberings.
// chunk_index is written only on success.
AP4_Result AP4_InterTrackSampleTable::GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                                             AP4_Ordinal& position_in_chunk)
{
    if (sample_index >= GetSampleCount()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->index larger than sample count\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    if (!_IsInitialized()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->uninitialized\n");
        return AP4_FAILURE;
    }
    const AP4_UI32 piece = _GetTrackIndexBySampleIndex(sample_index);
    AP4_SampleTable* table = m_pTracks[piece]->GetSampleTable();
    if (table == nullptr) return AP4_FAILURE;
    AP4_Ordinal chunk = 0;
    const AP4_Result result =
        table->GetSampleChunkPosition(sample_index - m_pExtents[piece].first_sample, chunk, position_in_chunk);
    if (AP4_FAILED(result)) return result;
    // A chunk the piece's offset box does not hold would take the number of
    // a chunk of the next piece.
    if (chunk >= _GetPieceChunkCount(piece)) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->sample %u lies in chunk %u, beyond its piece's chunks\n", sample_index,
                   chunk);
        return AP4_ERROR_INVALID_FORMAT;
    }
    chunk_index = m_pExtents[piece].first_chunk + chunk;
    return AP4_SUCCESS;
}

AP4_Cardinal AP4_InterTrackSampleTable::GetSampleDescriptionCount()
{
    if (!_IsInitialized()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->uninitialized\n");
        return 0;
    }
    return static_cast<AP4_Cardinal>(m_descriptions.size());
}

AP4_SampleDescription* AP4_InterTrackSampleTable::GetSampleDescription(AP4_Ordinal index)
{
    if (!_IsInitialized()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->uninitialized\n");
        return nullptr;
    }
    // The pointer is the one obtained from the piece's track, not a copy, so the tracks must
    // outlive its use.
    return index < m_descriptions.size() ? m_descriptions[index] : nullptr;
}

AP4_Result AP4_InterTrackSampleTable::GetSampleIndexForTimeStamp(AP4_UI64 timestamp, AP4_Ordinal& sample_index)
{
    if (!_IsInitialized()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->uninitialized\n");
        return AP4_FAILURE;
    }
    // A time equal to the total duration is let through. It reaches the piece's table as a time at
    // that piece's end, and the table decides whether a sample answers to it.
    if (timestamp > m_ui64Duration) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->timestamp larger than total time\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_UI32 piece = _GetTrackIndexByTimeStamp(timestamp);
    AP4_SampleTable* table = m_pTracks[piece]->GetSampleTable();
    if (table == nullptr) return AP4_FAILURE;
    AP4_Ordinal local = 0;
    const AP4_Result result = table->GetSampleIndexForTimeStamp(timestamp - m_pExtents[piece].start_time, local);
    if (AP4_FAILED(result)) return result;
    // A local index past the piece's samples would silently name a sample of a later piece.
    if (local >= _GetPieceSampleCount(piece)) return AP4_ERROR_INVALID_FORMAT;
    sample_index = m_pExtents[piece].first_sample + local;
    return AP4_SUCCESS;
}

// The search stays inside the piece that holds the index. The value 0 is returned for a bad index
// too, so it does not by itself prove that a sync sample was found.
AP4_Ordinal AP4_InterTrackSampleTable::GetNearestSyncSampleIndex(AP4_Ordinal index, bool before)
{
    if (index >= GetSampleCount()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->index invalid, index=%u, sample count=%u\n", index, GetSampleCount());
        return 0;
    }
    if (!_IsInitialized()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->uninitialized\n");
        return 0;
    }
    const AP4_UI32 piece = _GetTrackIndexBySampleIndex(index);
    AP4_Ordinal local =
        m_pTracks[piece]->GetNearestSyncSampleIndex(index - m_pExtents[piece].first_sample, before);
    // Within the piece, or one past its last sample (the next piece's first).
    const AP4_UI32 count = _GetPieceSampleCount(piece);
    // For a piece starting at 100 with 50 samples, any larger answer is cut to 50 and becomes
    // merged index 150. In the last piece that equals GetSampleCount(), which is not a valid
    // sample index.
    if (local > count) local = count;
    return m_pExtents[piece].first_sample + local;
}
