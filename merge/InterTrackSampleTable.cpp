#include "merge/InterTrackSampleTable.h"

#include <memory>
#include <new>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4TimeHelpers.h"

using sutura::LOG_TRACE;

namespace {

// A piece's description that has no merged one (it could not be read).
const AP4_Ordinal kNoDescription = 0xFFFFFFFF;
// Times and durations the placement works with: it adds and subtracts them
// in signed 64 bits.
const AP4_UI64 kLargestTime = 1ull << 60;

// A signed time in `from` units, in `to` units.
AP4_SI64 ConvertSigned(AP4_SI64 time, AP4_UI32 from, AP4_UI32 to)
{
    const AP4_UI64 magnitude = AP4_ConvertTime(static_cast<AP4_UI64>(time < 0 ? -time : time), from, to);
    const AP4_SI64 bounded = static_cast<AP4_SI64>(magnitude < kLargestTime ? magnitude : kLargestTime);
    return time < 0 ? -bounded : bounded;
}

// What the placement needs of a sample: its own decoding time, its
// presentation (from its composition time on) and how long it lasts.
struct SampleTimes {
    AP4_SI64 dts = 0;
    AP4_SI64 cts = 0;
    AP4_SI64 duration = 0;
};

AP4_Result TimesOf(AP4_Track& track, AP4_Ordinal index, SampleTimes& times)
{
    AP4_Sample sample;
    AP4_CHECK(track.GetSample(index, sample));
    if (sample.GetDts() >= kLargestTime) return AP4_ERROR_OUT_OF_RANGE;
    times.dts = static_cast<AP4_SI64>(sample.GetDts());
    times.cts = times.dts + sample.GetCtsDelta();
    times.duration = sample.GetDuration();
    return AP4_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- table

struct AP4_InterTrackSampleTable::Taken {
    AP4_UI32 count = 0;  // the piece's own samples
    AP4_UI32 first = 0;  // the own indexes taken, when count != 0
    AP4_UI32 last = 0;
    AP4_UI64 first_dts = 0;
    AP4_UI64 start = 0;  // merged decoding time of the first taken
    AP4_UI32 last_duration = 0;
    bool has_last_duration = false;
    AP4_SI64 late = 0;  // how much later than its presentation says it starts
    AP4_TrackPresentation presentation;
};

AP4_InterTrackSampleTable::AP4_InterTrackSampleTable(const sutura::CLoggerRef& logger) : m_logger(logger) {}

AP4_InterTrackSampleTable::~AP4_InterTrackSampleTable() = default;

void AP4_InterTrackSampleTable::_Reset()
{
    m_pTracks.clear();
    m_pExtents.clear();
    m_descriptions.clear();
    m_descriptionIndexes.clear();
    m_pSingleDescription.reset();
    m_pieceStreams.clear();
    m_ui32TrackCount = 0;
    m_ui32SampleCount = 0;
    m_ui32ChunkCount = 0;
    m_ui64Duration = 0;
    m_ui64PresentationEmpty = 0;
    m_ui64PresentationStart = 0;
    m_ui64PresentationShown = 0;
    m_ui32TimeCache = 0;
    m_ui32SampleCachePiece = 0;
    m_ui32SampleCacheCount = 0;
    m_ui32SampleCacheFirst = 0;
}

int AP4_InterTrackSampleTable::Init(AP4_Track** tracks, AP4_UI32 count, const AP4_UI64* piece_starts)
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
    std::vector<Taken> taken;
    try {
        m_pExtents.resize(count);
        m_pieceStreams.resize(count);
        taken.resize(count);
    } catch (const std::bad_alloc&) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->create track extent information array failed\n");
        _Reset();
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    m_ui32TrackCount = count;

    int result = _Place(piece_starts, taken);
    if (AP4_SUCCEEDED(result)) result = _Number(taken);
    if (AP4_SUCCEEDED(result)) {
        result = _CollectDescriptions();
        if (AP4_FAILED(result)) SUTURA_LOG(m_logger, LOG_TRACE, L"-->collect sample descriptions failed\n");
    }
    if (AP4_FAILED(result)) {
        _Reset();
        return result;
    }
    return AP4_SUCCESS;
}

int AP4_InterTrackSampleTable::_Place(const AP4_UI64* piece_starts, std::vector<Taken>& taken)
{
    for (AP4_UI32 i = 0; i < m_ui32TrackCount; ++i) {
        AP4_Track& track = *m_pTracks[i];
        taken[i].count = track.GetSampleCount();
        taken[i].presentation = AP4_TrackPresentation::Of(track);
        if (taken[i].count != 0) {
            taken[i].last = taken[i].count - 1;
            SampleTimes first;
            AP4_CHECK(TimesOf(track, 0, first));
            taken[i].first_dts = static_cast<AP4_UI64>(first.dts);
        }
    }

    if (piece_starts == nullptr) {
        // One after the other: each piece where the earlier ones' media end.
        AP4_UI64 start = 0;
        for (AP4_UI32 i = 0; i < m_ui32TrackCount; ++i) {
            taken[i].start = start;
            if (!AP4_CheckedAdd(start, m_pTracks[i]->GetMediaDuration(), start) || start >= kLargestTime) {
                SUTURA_LOG(m_logger, LOG_TRACE, L"-->piece %u does not fit the merged track\n", i);
                return AP4_ERROR_OUT_OF_RANGE;
            }
        }
        m_ui64Duration = start;
        // The first piece's start, up to where the last piece's shown media
        // end.
        const AP4_TrackPresentation& first = taken[0].presentation;
        const Taken& last = taken[m_ui32TrackCount - 1];
        const AP4_UI64 end = AP4_SaturatingAdd(last.start, last.presentation.media_start + last.presentation.shown);
        m_ui64PresentationEmpty = first.empty;
        m_ui64PresentationStart = first.media_start < start ? first.media_start : 0;
        m_ui64PresentationShown =
            AP4_ConvertTime(end > m_ui64PresentationStart ? end - m_ui64PresentationStart : 0,
                            m_pTracks[0]->GetMediaTimeScale(), m_pTracks[0]->GetMovieTimeScale());
        return AP4_SUCCESS;
    }

    const AP4_UI32 movieScale = m_pTracks[0]->GetMovieTimeScale();
    const AP4_UI32 mediaScale = m_pTracks[0]->GetMediaTimeScale();
    // The first piece with samples sets the merged media time's origin at
    // its first sample: its presentation, and the empty time of the pieces
    // before it, become the merged track's edit list.
    AP4_SI64 originEmpty = 0;  // movie time scale
    AP4_SI64 originMedia = 0;  // merged media time where that piece's shown media starts
    AP4_SI64 end = 0;          // merged end of the samples placed so far
    bool placed = false;
    AP4_UI32 previous = 0;
    auto endOf = [&](AP4_UI32 i, AP4_SI64& sampleEnd) -> AP4_Result {
        SampleTimes last;
        AP4_CHECK(TimesOf(*m_pTracks[i], taken[i].last, last));
        sampleEnd = static_cast<AP4_SI64>(taken[i].start) + (last.dts - static_cast<AP4_SI64>(taken[i].first_dts)) +
                    last.duration;
        return AP4_SUCCESS;
    };
    for (AP4_UI32 i = 0; i < m_ui32TrackCount; ++i) {
        Taken& piece = taken[i];
        if (piece.count == 0) continue;
        const AP4_TrackPresentation& shown = piece.presentation;
        if (piece_starts[i] >= kLargestTime || shown.empty >= kLargestTime || shown.media_start >= kLargestTime ||
            shown.shown >= kLargestTime || shown.duration >= kLargestTime) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->piece %u does not fit the merged track\n", i);
            return AP4_ERROR_OUT_OF_RANGE;
        }
        const AP4_SI64 pieceEmpty = static_cast<AP4_SI64>(piece_starts[i] + shown.empty);
        if (!placed) {
            originEmpty = pieceEmpty;
            originMedia = static_cast<AP4_SI64>(shown.media_start) - static_cast<AP4_SI64>(piece.first_dts);
            piece.start = 0;
            placed = true;
        } else {
            // Where the piece's own time 0 goes on the merged media time.
            const AP4_SI64 origin = ConvertSigned(pieceEmpty - originEmpty, movieScale, mediaScale) + originMedia -
                                    static_cast<AP4_SI64>(shown.media_start);
            AP4_Track& track = *m_pTracks[i];
            SampleTimes first;
            AP4_CHECK(TimesOf(track, piece.first, first));
            AP4_SI64 gap = origin + first.dts - end;
            // Samples its edit list hides that would run into the piece
            // before by more than half their length: priming frames of a
            // piece encoded on its own. (Less is what the edit lists'
            // rounding leaves, for the sample before the seam to take up.)
            while (gap < 0 && -2 * gap > first.duration && piece.first < piece.last &&
                   first.cts + first.duration <= static_cast<AP4_SI64>(shown.media_start)) {
                ++piece.first;
                AP4_CHECK(TimesOf(track, piece.first, first));
                gap = origin + first.dts - end;
            }
            piece.first_dts = static_cast<AP4_UI64>(first.dts);
            // And samples the piece before hides at its end.
            Taken& before = taken[previous];
            while (gap < 0 && before.last > before.first) {
                SampleTimes last;
                AP4_CHECK(TimesOf(*m_pTracks[previous], before.last, last));
                if (-2 * gap <= last.duration ||
                    last.cts < static_cast<AP4_SI64>(before.presentation.media_start + before.presentation.shown)) {
                    break;
                }
                --before.last;
                AP4_CHECK(endOf(previous, end));
                gap = origin + first.dts - end;
            }
            // The last sample before the seam takes up what is left over.
            SampleTimes last;
            AP4_CHECK(TimesOf(*m_pTracks[previous], before.last, last));
            AP4_SI64 duration = last.duration + gap;
            if (duration < 1) {
                SUTURA_LOG(m_logger, LOG_TRACE, L"-->piece %u overlaps the piece before by %I64d: it starts later\n",
                           i, static_cast<long long>(1 - duration));
                duration = 1;
            } else if (duration > 0xFFFFFFFFll) {
                duration = 0xFFFFFFFFll;
            }
            if (duration != last.duration) {
                before.last_duration = static_cast<AP4_UI32>(duration);
                before.has_last_duration = true;
            }
            piece.start = static_cast<AP4_UI64>(end - last.duration + duration);
            piece.late = static_cast<AP4_SI64>(piece.start) - (origin + first.dts);
            if (piece.late < 0) piece.late = 0;
        }
        AP4_CHECK(endOf(i, end));
        if (end < 0 || static_cast<AP4_UI64>(end) >= kLargestTime) return AP4_ERROR_OUT_OF_RANGE;
        previous = i;
    }
    m_ui64Duration = placed ? static_cast<AP4_UI64>(end) : 0;

    // The merged edit: the origin piece's empty time, then the media from
    // where it shows them to where the last piece's shown media end.
    m_ui64PresentationEmpty = static_cast<AP4_UI64>(originEmpty > 0 ? originEmpty : 0);
    m_ui64PresentationStart = originMedia > 0 ? static_cast<AP4_UI64>(originMedia) : 0;
    if (m_ui64PresentationStart > m_ui64Duration) m_ui64PresentationStart = m_ui64Duration;
    // To where the last piece's presentation ends: the track's own
    // duration, from where the piece starts (later, by what it could not
    // be moved up when it overlapped the piece before).
    if (placed) {
        const Taken& last = taken[previous];
        const AP4_SI64 shownEnd = static_cast<AP4_SI64>(piece_starts[previous] + last.presentation.duration) +
                                  ConvertSigned(last.late, mediaScale, movieScale);
        m_ui64PresentationShown = shownEnd > originEmpty ? static_cast<AP4_UI64>(shownEnd - originEmpty) : 0;
    }
    return AP4_SUCCESS;
}

int AP4_InterTrackSampleTable::_Number(std::vector<Taken>& taken)
{
    // Sums in 64 bits; the merged numbering must fit the interface's 32.
    AP4_UI64 chunks = 0;
    AP4_UI64 samples = 0;
    for (AP4_UI32 i = 0; i < m_ui32TrackCount; ++i) {
        const Taken& piece = taken[i];
        TrackExtent& extent = m_pExtents[i];
        extent = TrackExtent{static_cast<AP4_UI32>(chunks), static_cast<AP4_UI32>(samples), piece.start, piece.first,
                             piece.first_dts, 0, 0, piece.last_duration, piece.has_last_duration};
        if (piece.count == 0) continue;
        AP4_SampleTable* table = m_pTracks[i]->GetSampleTable();
        if (table == nullptr) return AP4_ERROR_INVALID_FORMAT;
        AP4_Ordinal lastChunk = 0;
        AP4_Ordinal lastPosition = 0;
        AP4_CHECK(table->GetSampleChunkPosition(piece.first, extent.first_own_chunk, extent.first_own_position));
        AP4_CHECK(table->GetSampleChunkPosition(piece.last, lastChunk, lastPosition));
        if (lastChunk < extent.first_own_chunk) return AP4_ERROR_INVALID_FORMAT;
        chunks += lastChunk - extent.first_own_chunk + 1;
        samples += piece.last - piece.first + 1;
        if (chunks > 0xFFFFFFFFull || samples > 0xFFFFFFFFull) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->piece %u does not fit the merged track\n", i);
            return AP4_ERROR_OUT_OF_RANGE;
        }
    }
    m_ui32ChunkCount = static_cast<AP4_UI32>(chunks);
    m_ui32SampleCount = static_cast<AP4_UI32>(samples);
    return AP4_SUCCESS;
}

AP4_Result AP4_InterTrackSampleTable::_CollectDescriptions()
{
    try {
        // A description joins one of those kept when it decodes alike.
        m_descriptionIndexes.resize(m_ui32TrackCount);
        for (AP4_UI32 i = 0; i < m_ui32TrackCount; ++i) {
            AP4_Track& track = *m_pTracks[i];
            const AP4_Cardinal count = track.GetSampleDescriptionCount();
            std::vector<AP4_Ordinal>& indexes = m_descriptionIndexes[i];
            indexes.reserve(count);
            for (AP4_Ordinal k = 0; k < count; ++k) {
                AP4_SampleDescription* description = track.GetSampleDescription(k);
                if (description == nullptr) {
                    indexes.push_back(kNoDescription);
                    continue;
                }
                AP4_Ordinal merged = 0;
                while (merged < m_descriptions.size() &&
                       !AP4_DescriptionsDecodeAlike(*m_descriptions[merged], *description)) {
                    ++merged;
                }
                if (merged == m_descriptions.size()) m_descriptions.push_back(description);
                indexes.push_back(merged);
            }
        }
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_InterTrackSampleTable::SetPieceStream(AP4_UI32 piece, AP4_InsertionByteStream* stream)
{
    if (!_IsInitialized() || piece >= m_ui32TrackCount) return AP4_ERROR_INVALID_PARAMETERS;
    m_pieceStreams[piece] = sutura::CAP4Ptr<AP4_InsertionByteStream>(stream);
    return AP4_SUCCESS;
}

AP4_Result AP4_InterTrackSampleTable::SetSingleDescription(AP4_SampleDescription* description)
{
    std::unique_ptr<AP4_SampleDescription> owned(description);
    if (!_IsInitialized() || owned == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    try {
        m_descriptions.assign(1, owned.get());
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    for (std::vector<AP4_Ordinal>& indexes : m_descriptionIndexes) {
        for (AP4_Ordinal& index : indexes) {
            if (index != kNoDescription) index = 0;
        }
    }
    m_pSingleDescription = std::move(owned);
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
    if (index >= GetSampleCount()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->sample index larger than smaple count\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    if (!_IsInitialized()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->uninitialized\n");
        return AP4_FAILURE;
    }
    const AP4_UI32 piece = _GetTrackIndexBySampleIndex(index);
    const TrackExtent& extent = m_pExtents[piece];
    const AP4_UI32 taken = index - extent.first_sample;
    AP4_CHECK(m_pTracks[piece]->GetSample(extent.first_own + taken, sample));

    // On the merged time line; the last sample before a seam lasts up to it.
    sample.SetDts(extent.start_time + (sample.GetDts() - extent.first_own_dts));
    if (extent.has_last_duration && taken + 1 == _GetPieceSampleCount(piece)) sample.SetDuration(extent.last_duration);

    // Read where bytes have been put in: the piece's bytes keep their order,
    // and a sample holds what was put in inside it.
    if (AP4_InsertionByteStream* inserted = m_pieceStreams[piece].Get()) {
        const sutura::CAP4Ptr<AP4_ByteStream> data = sutura::CAP4Ptr<AP4_ByteStream>::Adopt(sample.GetDataStream());
        if (data.Get() == &inserted->GetSource()) {
            const AP4_UI64 offset = sample.GetOffset();
            const AP4_UI64 size = sample.GetSize();
            const AP4_UI64 grown = size + inserted->InsertedWithin(offset, offset + size);
            if (grown > 0xFFFFFFFFull) return AP4_ERROR_OUT_OF_RANGE;
            sample.SetOffset(offset + inserted->InsertedBefore(offset));
            sample.SetSize(static_cast<AP4_Size>(grown));
            sample.SetDataStream(*inserted);
        }
    }

    // The sample names its own piece's description, renumbered.
    const std::vector<AP4_Ordinal>& indexes = m_descriptionIndexes[piece];
    const AP4_Ordinal own = sample.GetDescriptionIndex();
    if (own >= indexes.size() || indexes[own] == kNoDescription) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->sample %u has no sample description\n", index);
        return AP4_ERROR_INVALID_FORMAT;
    }
    sample.SetDescriptionIndex(indexes[own]);
    return AP4_SUCCESS;
}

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
    const TrackExtent& extent = m_pExtents[piece];
    AP4_SampleTable* table = m_pTracks[piece]->GetSampleTable();
    if (table == nullptr) return AP4_FAILURE;
    AP4_Ordinal chunk = 0;
    AP4_Ordinal position = 0;
    const AP4_Result result =
        table->GetSampleChunkPosition(extent.first_own + (sample_index - extent.first_sample), chunk, position);
    if (AP4_FAILED(result)) return result;
    // Numbered from the piece's first chunk taken; a chunk before it or past
    // its last would take the number of another piece's chunk.
    if (chunk < extent.first_own_chunk || chunk - extent.first_own_chunk >= _GetPieceChunkCount(piece) ||
        (chunk == extent.first_own_chunk && position < extent.first_own_position)) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->sample %u lies in chunk %u, beyond its piece's chunks\n", sample_index,
                   chunk);
        return AP4_ERROR_INVALID_FORMAT;
    }
    if (chunk == extent.first_own_chunk) position -= extent.first_own_position;
    chunk_index = extent.first_chunk + (chunk - extent.first_own_chunk);
    position_in_chunk = position;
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
    if (timestamp > m_ui64Duration) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->timestamp larger than total time\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_UI32 piece = _GetTrackIndexByTimeStamp(timestamp);
    const TrackExtent& extent = m_pExtents[piece];
    const AP4_UI32 count = _GetPieceSampleCount(piece);
    AP4_SampleTable* table = m_pTracks[piece]->GetSampleTable();
    if (table == nullptr || count == 0) return AP4_FAILURE;
    const AP4_UI64 into = timestamp > extent.start_time ? timestamp - extent.start_time : 0;
    AP4_Ordinal own = 0;
    const AP4_Result result = table->GetSampleIndexForTimeStamp(extent.first_own_dts + into, own);
    if (AP4_FAILED(result)) {
        // Past the piece's own media but before the merged track's end: its
        // last sample taken, which lasts up to the next piece.
        if (timestamp >= m_ui64Duration) return result;
        own = extent.first_own + count - 1;
    }
    if (own < extent.first_own) own = extent.first_own;
    if (own - extent.first_own >= count) own = extent.first_own + count - 1;
    sample_index = extent.first_sample + (own - extent.first_own);
    return AP4_SUCCESS;
}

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
    const TrackExtent& extent = m_pExtents[piece];
    AP4_Ordinal own =
        m_pTracks[piece]->GetNearestSyncSampleIndex(extent.first_own + (index - extent.first_sample), before);
    // Within the samples taken, or one past the last (the next piece's first).
    const AP4_UI32 count = _GetPieceSampleCount(piece);
    if (own < extent.first_own) own = extent.first_own;
    if (own - extent.first_own > count) own = extent.first_own + count;
    return extent.first_sample + (own - extent.first_own);
}
