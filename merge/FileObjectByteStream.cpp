#include "merge/FileObjectByteStream.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>

#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/core/Ap4Array.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4Track.h"
#include "support/RefPtr.h"

namespace {

// A box header is a 32-bit size and a 32-bit type; the large form adds a 64-bit size after them.
const AP4_UI64 kSmallMediaHeaderSize = 8;
const AP4_UI64 kLargeMediaHeaderSize = 16;
// Past this end the file needs 64-bit chunk offsets and the large form of
// the media data header.
const AP4_UI64 kLargestSmallFileEnd = 0xFFFFFFFFull;

typedef sutura::CAP4Ptr<AP4_ByteStream> StreamRef;

// Reads until `size` bytes came, the source failed or it gave nothing.
AP4_Result ReadFully(AP4_ByteStream& source, AP4_UI08* buffer, AP4_Size size, AP4_Size& received)
{
    received = 0;
    AP4_Result result = AP4_SUCCESS;
    while (received < size) {
        AP4_Size got = 0;
        result = source.ReadPartial(buffer + received, size - received, got);
        // Keeps `received` within `size` even if a source reports more than it was asked for.
        if (got > size - received) got = size - received;
        received += got;
        // A source that gives nothing may still report success, so callers must compare `received`
        // with the size they asked for.
        if (AP4_FAILED(result) || got == 0) break;
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------- AP4_ReadOnlyByteStream

AP4_Result AP4_ReadOnlyByteStream::WritePartial(const void*, AP4_Size, AP4_Size& bytes_written)
{
    bytes_written = 0;
    return AP4_ERROR_NOT_SUPPORTED;
}

AP4_Result AP4_ReadOnlyByteStream::Flush()
{
    return AP4_ERROR_NOT_SUPPORTED;
}

// ---------------------------------------------------------------- layout records

struct AP4_FileObjectByteStream::LayoutState {
    struct Track {
        AP4_TrakAtom* trak = nullptr;
        AP4_SampleTable* table = nullptr;
        AP4_Cardinal chunkCount = 0;
        std::vector<AP4_UI64> offsets;  // the new chunk offsets
        std::vector<ChunkInfo> chunks;  // while the layout is ordered
    };
    // One source stream of media data.
    struct StreamLayout {
        AP4_ByteStream* stream = nullptr;
        AP4_UI64 total = 0;           // bytes of all samples of all tracks in this stream
        AP4_UI64 offset = 0;          // last sample offset in the current track, later the free offset
        AP4_UI64 order = 0;           // order of first appearance
        AP4_Ordinal seenInTrack = 0;  // 1 + index of the last track with a sample here (0: none)
        // During _LayOutOrdered, the locator whose chunk comes next in this source.
        ChunkLocator* best = nullptr;
    };

    std::vector<Track> tracks;
    std::vector<StreamLayout> streams;  // in order of first appearance
    // Position of each source in `streams`. The stream pointers kept in this record are not
    // counted; only the entries of m_ranges hold references.
    std::unordered_map<AP4_ByteStream*, size_t> streamIndex;
    // Output position of the media data box, which follows directly after the movie box.
    AP4_UI64 dataStart = 0;
    // Starts with the box header counted in, so dataStart + mediaLength is where the next sample
    // goes in the plain order.
    AP4_UI64 mediaLength = kSmallMediaHeaderSize;
    // True while the chunks can be moved as whole blocks. Unorder clears it for good.
    bool ordered = true;

    // Gives up the ordered layout and frees its records; swapping with an empty vector releases
    // the memory, which clear() would keep. The plain offsets in Track::offsets stay, as
    // _LayOutPlain depends on them.
    void Unorder()
    {
        ordered = false;
        for (Track& track : tracks) std::vector<ChunkInfo>().swap(track.chunks);
        streams.clear();
        streamIndex.clear();
    }
};

// ---------------------------------------------------------------- AP4_FileObjectByteStream

AP4_FileObjectByteStream* AP4_FileObjectByteStream::CreateInstance(AP4_File* file, const sutura::CLoggerRef& logger)
{
    return new (std::nothrow) AP4_FileObjectByteStream(file, logger);
}

AP4_FileObjectByteStream::AP4_FileObjectByteStream(AP4_File* file, const sutura::CLoggerRef& logger)
    : m_p_file(file), m_logger(logger)
{
    // The end iterator means that no range is located yet.
    m_itCursor = m_ranges.end();
}

AP4_FileObjectByteStream::~AP4_FileObjectByteStream()
{
    _Reset();
    m_p_file = nullptr;
}

// Returns the object to its state before Init. The header has two references to drop, one held by
// its range and one by m_p_header. Emptying the list invalidates the cursor, so it is set again.
void AP4_FileObjectByteStream::_Reset()
{
    m_ui64Size = 0;
    for (DataRange& range : m_ranges) {
        if (range.stream != nullptr) range.stream->Release();
    }
    RangeList().swap(m_ranges);
    m_itCursor = m_ranges.end();
    if (m_p_header != nullptr) m_p_header->Release();
    m_p_header = nullptr;
}

void AP4_FileObjectByteStream::AddReference()
{
    ++m_ui32ReferenceCount;
}

void AP4_FileObjectByteStream::Release()
{
    if (m_ui32ReferenceCount == 0) return;
    if (--m_ui32ReferenceCount == 0) {
        // The logger is a member, so the message has to come before the delete.
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->reference count is zero\n");
        delete this;
    }
}

// A header that exists marks the object as initialised, and a second call does nothing. A failure
// resets everything, so Init can be tried again. Running out of memory in the containers is turned
// into a result code here.
int AP4_FileObjectByteStream::Init()
{
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->enter\n");
    if (m_p_header != nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->already been initialized\n");
        return AP4_SUCCESS;
    }
    int result;
    try {
        result = _Init();
    } catch (const std::bad_alloc&) {
        result = AP4_ERROR_OUT_OF_MEMORY;
    }
    if (AP4_FAILED(result)) {
        _Reset();
        return result;
    }
    // Building the list moved its storage, so the cursor set in the constructor is no longer
    // valid.
    m_itCursor = m_ranges.end();
    return AP4_SUCCESS;
}

int AP4_FileObjectByteStream::_Init()
{
    m_p_header = new (std::nothrow) AP4_MemoryByteStream();
    if (m_p_header == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->create header failed\n");
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    // A missing file is reported after the header was created; Init's _Reset releases it again.
    const int result = m_p_file != nullptr ? _BuildLayout() : AP4_ERROR_INVALID_STATE;
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->exit, result=%d\n", result);
    return result;
}

int AP4_FileObjectByteStream::_BuildLayout()
{
    AP4_MemoryByteStream& header = *m_p_header;
    // The header range; its size is known at the end.
    m_ranges.push_back({0, 0, 0, m_p_header});
    m_p_header->AddReference();

    // The file type box first, then the other top-level boxes but the media
    // data and the movie.
    if (AP4_FtypAtom* ftyp = m_p_file->GetFileType()) AP4_CHECK(ftyp->Write(header));
    for (AP4_List<AP4_Atom>::Item* item = m_p_file->GetTopLevelAtoms().FirstItem(); item; item = item->GetNext()) {
        AP4_Atom* atom = item->GetData();
        const AP4_Atom::Type type = atom->GetType();
        if (type == AP4_ATOM_TYPE_MDAT || type == AP4_ATOM_TYPE_FTYP || type == AP4_ATOM_TYPE_MOOV) continue;
        AP4_CHECK(atom->Write(header));
    }

    AP4_Movie* movie = m_p_file->GetMovie();
    if (movie == nullptr) {
        // Nothing but those boxes.
        m_ranges.front().size = header.GetDataSize();
        m_ui64Size = header.GetDataSize();
        return AP4_SUCCESS;
    }
    AP4_ContainerAtom* moov = movie->GetMoovAtom();
    if (moov == nullptr) return AP4_ERROR_INVALID_STATE;

    LayoutState state;
    AP4_Position headEnd = 0;
    AP4_CHECK(header.Tell(headEnd));
    if (!AP4_CheckedAdd(headEnd, moov->GetSize(), state.dataStart)) return AP4_ERROR_OUT_OF_RANGE;

    for (AP4_List<AP4_Track>::Item* item = movie->GetTracks().FirstItem(); item; item = item->GetNext()) {
        LayoutState::Track track;
        track.trak = item->GetData()->GetTrakAtom();
        track.table = item->GetData()->GetSampleTable();
        if (track.trak == nullptr || track.table == nullptr) return AP4_ERROR_INVALID_STATE;
        state.tracks.push_back(std::move(track));
    }
    AP4_CHECK(_CollectChunks(state));
    if (state.ordered) {
        AP4_CHECK(_LayOutOrdered(state));
    } else {
        // The header describes the plain order: every track's samples back
        // to back, the tracks one after the other; serve that order.
        AP4_CHECK(_LayOutPlain(state));
    }
    _SortAndMergeRanges();

    AP4_UI64 end = 0;
    if (!AP4_CheckedAdd(state.dataStart, state.mediaLength, end)) return AP4_ERROR_OUT_OF_RANGE;
    const bool large = end > kLargestSmallFileEnd;
    const AP4_UI64 moovSizeBefore = moov->GetSize();

    // Store the new offsets in the tracks for as long as the movie box is
    // written, keeping the offsets they had.
    std::vector<AP4_Array<AP4_UI64>> kept(state.tracks.size());
    size_t changed = 0;
    auto writeLayout = [&]() -> int {
        for (; changed < state.tracks.size(); ++changed) {
            LayoutState::Track& track = state.tracks[changed];
            AP4_CHECK(track.trak->GetChunkOffsets(kept[changed]));
            if (large) AP4_CHECK(track.trak->UseLargeChunkOffsets());
            const AP4_Array<AP4_UI64> offsets(track.offsets.data(), static_cast<AP4_Cardinal>(track.offsets.size()));
            if (offsets.ItemCount() != track.offsets.size()) return AP4_ERROR_OUT_OF_MEMORY;
            AP4_CHECK(track.trak->SetChunkOffsets(offsets));
        }
        AP4_UI64 headerSize = kSmallMediaHeaderSize;
        if (large) {
            // The 64-bit tables made the movie box grow, and the media data
            // header takes 8 bytes more: everything after them moves.
            const AP4_UI64 growth = moov->GetSize() - moovSizeBefore;
            const AP4_UI64 shift = growth + (kLargeMediaHeaderSize - kSmallMediaHeaderSize);
            if (!AP4_CheckedAdd(state.dataStart, growth, state.dataStart) ||
                !AP4_CheckedAdd(state.mediaLength, kLargeMediaHeaderSize - kSmallMediaHeaderSize, state.mediaLength) ||
                !AP4_CheckedAdd(state.dataStart, state.mediaLength, end) || shift > static_cast<AP4_UI64>(INT64_MAX)) {
                return AP4_ERROR_OUT_OF_RANGE;
            }
            for (LayoutState::Track& track : state.tracks) {
                AP4_CHECK(track.trak->AdjustChunkOffsets(static_cast<AP4_SI64>(shift)));
            }
            for (size_t i = 1; i < m_ranges.size(); ++i) m_ranges[i].virtual_offset += shift;
            headerSize = kLargeMediaHeaderSize;
        }
        AP4_CHECK(moov->Write(header));
        if (large) {
            AP4_CHECK(header.WriteUI32(1));
            AP4_CHECK(header.WriteUI32(AP4_ATOM_TYPE_MDAT));
            AP4_CHECK(header.WriteUI64(state.mediaLength));
        } else {
            AP4_CHECK(header.WriteUI32(static_cast<AP4_UI32>(state.mediaLength)));
            AP4_CHECK(header.WriteUI32(AP4_ATOM_TYPE_MDAT));
        }
        // The header must end where the media data starts, and the ranges
        // must cover the file without a gap.
        if (header.GetDataSize() != state.dataStart + headerSize) return AP4_ERROR_INTERNAL;
        m_ranges.front().size = header.GetDataSize();
        AP4_UI64 covered = 0;
        for (const DataRange& range : m_ranges) {
            if (range.virtual_offset != covered) return AP4_ERROR_INTERNAL;
            covered += range.size;
        }
        if (covered != end) return AP4_ERROR_INTERNAL;
        m_ui64Size = end;
        return AP4_SUCCESS;
    };
    const int written = writeLayout();

    // The merged file keeps the offsets it had (a track given a 64-bit
    // table keeps that table).
    int result = AP4_SUCCESS;
    for (size_t i = 0; i < changed && i < kept.size(); ++i) result = state.tracks[i].trak->SetChunkOffsets(kept[i]);
    if (changed < state.tracks.size() && changed < kept.size() && kept[changed].ItemCount() != 0) {
        // The track being changed when a step failed.
        static_cast<void>(state.tracks[changed].trak->SetChunkOffsets(kept[changed]));
    }
    return AP4_FAILED(written) ? written : result;
}

// Walks every sample once and does three things: gives each chunk its offset in the plain order,
// adds up the media length, and finds out whether the chunks can be placed as blocks. Both layouts
// depend on the sum, and its final check lets them add offsets without checking again.
int AP4_FileObjectByteStream::_CollectChunks(LayoutState& state)
{
    for (AP4_Ordinal t = 0; t < state.tracks.size(); ++t) {
        LayoutState::Track& track = state.tracks[t];
        if (auto* stco = dynamic_cast<AP4_StcoAtom*>(track.trak->FindChild("mdia/minf/stbl/stco"))) {
            track.chunkCount = stco->GetChunkCount();
        } else if (auto* co64 = dynamic_cast<AP4_Co64Atom*>(track.trak->FindChild("mdia/minf/stbl/co64"))) {
            track.chunkCount = co64->GetChunkCount();
        }
        // A track with neither table, or with an empty one, makes the whole layout fail.
        if (track.chunkCount == 0) return AP4_ERROR_INVALID_STATE;
        track.offsets.assign(track.chunkCount, 0);
        if (state.ordered) track.chunks.assign(track.chunkCount, ChunkInfo{nullptr, 0, 0});

        // Chunks come one after the other, each sample right after the
        // previous one of its chunk: the order the track's 'stbl' describes.
        AP4_Ordinal nextChunk = 0;
        const AP4_Cardinal sampleCount = track.table->GetSampleCount();
        for (AP4_Ordinal i = 0; i < sampleCount; ++i) {
            AP4_Ordinal chunk = 0;
            AP4_Ordinal position = 0;
            AP4_CHECK(track.table->GetSampleChunkPosition(i, chunk, position));
            AP4_Sample sample;
            AP4_CHECK(track.table->GetSample(i, sample));
            const AP4_UI64 offset = sample.GetOffset();
            const AP4_UI64 size = sample.GetSize();
            AP4_UI64 sampleEnd = 0;
            if (!AP4_CheckedAdd(offset, size, sampleEnd)) return AP4_ERROR_INVALID_FORMAT;
            // The first sample of a chunk fixes the chunk's offset. With dataStart 1000 the first
            // chunk goes to 1008; if its samples take 100 and 50 bytes, the next chunk goes to
            // 1158. _LayOutOrdered overwrites these values.
            if (position == 0) {
                if (chunk >= track.chunkCount || chunk != nextChunk) return AP4_ERROR_INTERNAL;
                ++nextChunk;
                if (!AP4_CheckedAdd(state.dataStart, state.mediaLength, track.offsets[chunk])) {
                    return AP4_ERROR_OUT_OF_RANGE;
                }
            } else if (nextChunk == 0 || chunk != nextChunk - 1) {
                return AP4_ERROR_INTERNAL;
            }
            // Takes over the reference that GetDataStream returns, so it is dropped at the end of
            // each pass.
            const StreamRef stream = StreamRef::Adopt(sample.GetDataStream());
            if (!stream) return AP4_ERROR_INTERNAL;

            if (state.ordered) {
                ChunkInfo& info = track.chunks[chunk];
                if (position == 0) {
                    // The size starts at 0 because this sample is added further down like the
                    // others.
                    info = ChunkInfo{stream.Get(), 0, offset};
                } else if (info.stream != stream.Get() || info.offset + info.size != offset) {
                    // A chunk that is not one stretch of one source cannot be
                    // placed as a block.
                    state.Unorder();
                }
            }
            // Asked again because Unorder may just have freed track.chunks.
            if (state.ordered) {
                ChunkInfo& info = track.chunks[chunk];
                // Chunk sizes are kept in 32 bits; subtracting from the limit tests the sum
                // without overflowing it.
                if (size > 0xFFFFFFFFull - info.size) {
                    state.Unorder();
                } else {
                    info.size += static_cast<AP4_UI32>(size);
                }
            }
            if (state.ordered) {
                auto found = state.streamIndex.find(stream.Get());
                if (found == state.streamIndex.end()) {
                    LayoutState::StreamLayout layout;
                    layout.stream = stream.Get();
                    layout.order = state.streams.size();
                    found = state.streamIndex.emplace(stream.Get(), state.streams.size()).first;
                    state.streams.push_back(layout);
                } else {
                    const LayoutState::StreamLayout& layout = state.streams[found->second];
                    // Within one track, the samples lying in the same source must have strictly
                    // increasing offsets, since the merge in _LayOutOrdered takes each track's
                    // chunks in order. An equal offset, as after an empty sample, also leads to
                    // the plain layout. A later track starts afresh, because seenInTrack then
                    // holds an earlier track's number.
                    if (layout.seenInTrack == t + 1 && offset <= layout.offset) state.Unorder();
                }
                // Unorder also empties `streams` and the index, so `found` must not be used after
                // it ran.
                if (state.ordered) {
                    LayoutState::StreamLayout& layout = state.streams[found->second];
                    layout.total += size;  // bounded by the media length checked below
                    layout.offset = offset;
                    layout.seenInTrack = t + 1;
                }
            }
            if (!AP4_CheckedAdd(state.mediaLength, size, state.mediaLength)) return AP4_ERROR_OUT_OF_RANGE;
        }
        // Every chunk in the table must have had a sample, or its offset would still be 0.
        if (nextChunk != track.chunkCount) return AP4_ERROR_INTERNAL;
    }
    AP4_UI64 end = 0;
    if (!AP4_CheckedAdd(state.dataStart, state.mediaLength, end)) return AP4_ERROR_OUT_OF_RANGE;
    return AP4_SUCCESS;
}

// Writes one block for each source and merges the tracks' chunks inside it by their source offset.
// Where the chunks adjoin in the source as well, _AppendRange joins them, so a source interleaving
// several tracks can end up as one range.
int AP4_FileObjectByteStream::_LayOutOrdered(LayoutState& state)
{
    // For each source, the chunks of each track that lie in it, in chunk
    // order.
    const size_t trackCount = state.tracks.size();
    std::vector<std::vector<std::vector<AP4_UI32>>> chunksBySource(state.streams.size(),
                                                                   std::vector<std::vector<AP4_UI32>>(trackCount));
    for (size_t t = 0; t < trackCount; ++t) {
        const LayoutState::Track& track = state.tracks[t];
        for (AP4_UI32 c = 0; c < track.chunkCount; ++c) {
            const auto found = state.streamIndex.find(track.chunks[c].stream);
            if (found == state.streamIndex.end()) return AP4_ERROR_INTERNAL;
            chunksBySource[found->second][t].push_back(c);
        }
    }

    // The sources' blocks follow each other after the media data header;
    // within a block the chunks of all tracks go in increasing source
    // offset (the earlier track first on equal offsets).
    AP4_UI64 blockStart = state.dataStart + kSmallMediaHeaderSize;
    for (size_t s = 0; s < state.streams.size(); ++s) {
        LayoutState::StreamLayout& source = state.streams[s];
        const std::vector<std::vector<AP4_UI32>>& lists = chunksBySource[s];
        const AP4_UI64 blockEnd = blockStart + source.total;  // inside the checked media length
        source.offset = blockStart;

        std::vector<ChunkLocator> locators(trackCount);
        for (size_t t = 0; t < trackCount; ++t) {
            // `chunk` counts through this track's list for the current source; it is not the chunk
            // number itself.
            locators[t] = ChunkLocator{nullptr, static_cast<AP4_UI32>(t), static_cast<AP4_UI32>(lists[t].size()), 0};
        }
        // Picks the lowest remaining source offset on each pass. With video chunks at 0 (100
        // bytes) and 300 (50 bytes) and an audio chunk at 100 (200 bytes), the order is video,
        // audio, video, placed at 0, 100 and 300 from the block's start.
        for (;;) {
            source.best = nullptr;
            const ChunkInfo* bestInfo = nullptr;
            for (ChunkLocator& locator : locators) {
                if (locator.chunk >= locator.count) continue;
                const AP4_UI32 c = lists[locator.track][locator.chunk];
                LayoutState::Track& track = state.tracks[locator.track];
                // Remembers where the chosen chunk's new offset has to be stored, so the track
                // need not be looked up again.
                locator.offset_slot = &track.offsets[c];
                const ChunkInfo& info = track.chunks[c];
                if (bestInfo == nullptr || info.offset < bestInfo->offset) {
                    source.best = &locator;
                    bestInfo = &info;
                }
            }
            if (source.best == nullptr) break;
            *source.best->offset_slot = source.offset;
            // A chunk of empty samples gets an offset but no range, as it has no bytes to serve.
            if (bestInfo->size != 0) {
                AP4_CHECK(_AppendRange(source.offset, bestInfo->offset, bestInfo->size, source.stream));
            }
            source.offset += bestInfo->size;
            ++source.best->chunk;
        }
        // The chunks must fill exactly the bytes counted for this source, or the next block would
        // overlap or leave a gap.
        if (source.offset != blockEnd) return AP4_ERROR_INTERNAL;
        blockStart = blockEnd;
    }
    return AP4_SUCCESS;
}

// Adds the samples in the same order in which _CollectChunks counted them, so the chunk offsets
// set there fit these ranges and are not touched here.
int AP4_FileObjectByteStream::_LayOutPlain(LayoutState& state)
{
    AP4_UI64 at = state.dataStart + kSmallMediaHeaderSize;
    for (LayoutState::Track& track : state.tracks) {
        const AP4_Cardinal sampleCount = track.table->GetSampleCount();
        for (AP4_Ordinal i = 0; i < sampleCount; ++i) {
            AP4_Sample sample;
            AP4_CHECK(track.table->GetSample(i, sample));
            const StreamRef stream = StreamRef::Adopt(sample.GetDataStream());
            if (!stream) return AP4_ERROR_INTERNAL;
            if (sample.GetSize() != 0) AP4_CHECK(_AppendRange(at, sample.GetOffset(), sample.GetSize(), stream.Get()));
            at += sample.GetSize();  // inside the checked media length
        }
    }
    return at == state.dataStart + state.mediaLength ? AP4_SUCCESS : AP4_ERROR_INTERNAL;
}

// Extends the last range when the new piece follows it both in the output and in the same source;
// otherwise it adds one. Only a new range takes a reference, so there is one for each entry. The
// check of the source end means that later sums inside a range cannot wrap.
int AP4_FileObjectByteStream::_AppendRange(AP4_UI64 virtualOffset, AP4_UI64 sourceOffset, AP4_UI64 size,
                                           AP4_ByteStream* stream)
{
    if (stream == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    AP4_UI64 sourceEnd = 0;
    if (!AP4_CheckedAdd(sourceOffset, size, sourceEnd)) return AP4_ERROR_INVALID_FORMAT;
    if (!m_ranges.empty()) {
        DataRange& last = m_ranges.back();
        if (last.stream == stream && last.virtual_offset + last.size == virtualOffset &&
            last.source_offset + last.size == sourceOffset) {
            last.size += size;
            return AP4_SUCCESS;
        }
    }
    m_ranges.push_back({virtualOffset, sourceOffset, size, stream});
    stream->AddReference();
    return AP4_SUCCESS;
}

// Puts the ranges in output order, which the binary search in _LocateRange needs, and joins
// neighbours. It compacts in place: `kept` is the last finished entry and never passes `i`.
void AP4_FileObjectByteStream::_SortAndMergeRanges()
{
    std::stable_sort(m_ranges.begin(), m_ranges.end(),
                     [](const DataRange& a, const DataRange& b) { return a.virtual_offset < b.virtual_offset; });
    size_t kept = 0;
    for (size_t i = 1; i < m_ranges.size(); ++i) {
        DataRange& last = m_ranges[kept];
        const DataRange& next = m_ranges[i];
        if (last.stream == next.stream && last.virtual_offset + last.size == next.virtual_offset &&
            last.source_offset + last.size == next.source_offset) {
            last.size += next.size;
            // Two entries became one, so one of their two references has to go.
            next.stream->Release();
        } else {
            m_ranges[++kept] = next;
        }
    }
    // The entries cut off here are stale copies whose references were moved or released already.
    if (!m_ranges.empty()) m_ranges.resize(kept + 1);
}

AP4_FileObjectByteStream::RangeList::iterator AP4_FileObjectByteStream::_LocateRange(AP4_UI64 position)
{
    // The end of the stream belongs to no range.
    if (position >= m_ui64Size || m_ranges.empty()) return m_ranges.end();
    // The first range starting after the position; the one before holds it.
    auto after = std::upper_bound(m_ranges.begin(), m_ranges.end(), position,
                                  [](AP4_UI64 value, const DataRange& range) { return value < range.virtual_offset; });
    if (after == m_ranges.begin()) return after;
    // With ranges at 0 and 1032, position 1100 finds nothing that starts later, so the step back
    // gives the second one.
    return after - 1;
}

// Gives either all the bytes asked for or an error, crossing as many ranges as needed. On an error
// `bytes_read` says how many bytes were still delivered.
AP4_Result AP4_FileObjectByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    bytes_read = 0;
    if (m_p_file == nullptr || m_p_header == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->m_p_file is %u, m_p_header is %u\n",
                   sutura::AddressForLog(m_p_file), sutura::AddressForLog(m_p_header));
        return AP4_ERROR_INVALID_STATE;
    }
    if (bytes_to_read == 0) return AP4_SUCCESS;
    if (buffer == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    // A position exactly at the cursor's end is accepted; the loop then finds nothing left there
    // and moves on to the next range.
    if (m_itCursor == m_ranges.end() || m_ui64Position < m_itCursor->virtual_offset ||
        m_ui64Position - m_itCursor->virtual_offset > m_itCursor->size) {
        m_itCursor = _LocateRange(m_ui64Position);
    }

    AP4_UI08* out = static_cast<AP4_UI08*>(buffer);
    AP4_Result result = AP4_SUCCESS;
    for (RangeList::iterator range = m_itCursor; range != m_ranges.end(); ++range) {
        // Cannot go negative: the ranges have no gaps, so after one is used up the position equals
        // the start of the next.
        const AP4_UI64 into = m_ui64Position - range->virtual_offset;
        const AP4_UI64 left = range->size - into;
        const AP4_Size wanted = bytes_to_read - bytes_read;
        const AP4_Size part = left < wanted ? static_cast<AP4_Size>(left) : wanted;
        if (part == 0) continue;  // at the end of this range: the next one starts here
        m_itCursor = range;
        // Seeks each time, because several ranges can share one source and its position may have
        // been moved since.
        result = range->stream->Seek(range->source_offset + into);
        if (AP4_FAILED(result)) return result;
        AP4_Size received = 0;
        result = ReadFully(*range->stream, out + bytes_read, part, received);
        // Advanced before the test for a short read, so the position matches what the caller
        // received.
        m_ui64Position += received;
        bytes_read += received;
        if (received < part) {
            SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->readen bytes[%u] differ from request bytes[%u]\n",
                       static_cast<unsigned int>(received), static_cast<unsigned int>(part));
            return AP4_ERROR_INTERNAL;
        }
        if (bytes_read == bytes_to_read) {
            // This range is used up, so the next read begins with its successor. At the last range
            // this gives the end iterator, and the next read searches again.
            if (part == left) ++m_itCursor;
            return result;
        }
    }
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->not enough data\n");
    m_itCursor = m_ranges.end();
    return AP4_ERROR_NOT_ENOUGH_DATA;
}

AP4_Result AP4_FileObjectByteStream::Seek(AP4_Position position)
{
    if (m_p_file == nullptr || m_p_header == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->m_p_file is %u, m_p_header is %u\n",
                   sutura::AddressForLog(m_p_file), sutura::AddressForLog(m_p_header));
        return AP4_ERROR_INVALID_STATE;
    }
    // Seeking to the very end is allowed; the cursor becomes the end iterator and a read there
    // finds no data.
    if (position > m_ui64Size) {
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->new position[%I64u] larger than stream size[%I64u]\n",
                   static_cast<uint64_t>(position), static_cast<uint64_t>(m_ui64Size));
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // Touches no source stream: ReadPartial seeks the one it needs. An unchanged position keeps
    // the cursor and spares the search.
    if (position != m_ui64Position) {
        m_ui64Position = position;
        m_itCursor = _LocateRange(position);
    }
    return AP4_SUCCESS;
}

AP4_Result AP4_FileObjectByteStream::Tell(AP4_Position& position)
{
    if (m_p_file == nullptr || m_p_header == nullptr) {
        position = 0;
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->m_p_file is %u, m_p_header is %u\n",
                   sutura::AddressForLog(m_p_file), sutura::AddressForLog(m_p_header));
        return AP4_ERROR_INVALID_STATE;
    }
    position = m_ui64Position;
    return AP4_SUCCESS;
}

AP4_Result AP4_FileObjectByteStream::GetSize(AP4_LargeSize& size)
{
    if (m_p_file == nullptr || m_p_header == nullptr) {
        size = 0;
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"-->m_p_file is %u, m_p_header is %u\n",
                   sutura::AddressForLog(m_p_file), sutura::AddressForLog(m_p_header));
        return AP4_FAILURE;
    }
    size = m_ui64Size;
    return AP4_SUCCESS;
}

// Copies the whole laid-out file, range by range, to the output's current position. The stream's
// own read position is neither used nor changed. The sources' positions do move, which does not
// disturb ReadPartial because it seeks before each read.
int AP4_FileObjectByteStream::CopyRangesTo(AP4_FileObjectByteStream* stream, AP4_ByteStream& output)
{
    if (stream == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    if (stream->m_p_file == nullptr || stream->m_p_header == nullptr) {
        SUTURA_LOG(stream->m_logger, sutura::LOG_TRACE, L"-->m_p_file is %u, m_p_header is %u\n",
                   sutura::AddressForLog(stream->m_p_file), sutura::AddressForLog(stream->m_p_header));
        return AP4_ERROR_INVALID_STATE;
    }
    for (const DataRange& range : stream->m_ranges) {
        AP4_CHECK(range.stream->Seek(range.source_offset));
        AP4_CHECK(range.stream->CopyTo(output, range.size));
    }
    return AP4_SUCCESS;
}
