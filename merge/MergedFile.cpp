#include "merge/MergedFile.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "ap4/atoms/Ap4MetaData.h"
#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4ParameterSets.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4TimeHelpers.h"
#include "merge/InsertionByteStream.h"
#include "merge/InterTrackSampleTable.h"
#include "platform/File.h"
#include "streams/ByteStream.h"

using sutura::LOG_FAILURE;
using sutura::LOG_TRACE;
using sutura::LOG_WARNING;

namespace {

// 'F', 'L', 'V' in the low 24 bits of a little-endian word.
const AP4_UI32 kFlvSignature = 0x564C46;

// The codec of a track: the type of its first sample entry, or for a
// protected entry the format it had before.
AP4_UI32 CodecOf(AP4_Track& track)
{
    AP4_SampleDescription* description = track.GetSampleDescription(0);
    if (description == nullptr) return 0;
    if (description->GetType() == AP4_SampleDescription::TYPE_PROTECTED) {
        if (auto* protectedDescription = dynamic_cast<AP4_ProtectedSampleDescription*>(description)) {
            return protectedDescription->GetOriginalFormat();
        }
    }
    return description->GetFormat();
}

AP4_Track::Type TrackTypeOf(AP4_UI32 handler_type)
{
    switch (handler_type) {
        case AP4_HANDLER_TYPE_SOUN:
            return AP4_Track::TYPE_AUDIO;
        case AP4_HANDLER_TYPE_VIDE:
            return AP4_Track::TYPE_VIDEO;
        case AP4_HANDLER_TYPE_HINT:
            return AP4_Track::TYPE_HINT;
        case AP4_HANDLER_TYPE_TEXT:
            return AP4_Track::TYPE_TEXT;
        default:
            return AP4_Track::TYPE_UNKNOWN;
    }
}

// The merged track's edit list: what the first piece puts before its media
// or leaves out at its start (a track that starts later, the first
// pictures' composition offset, audio priming), then every sample on to
// where the last piece's presentation ends. One edit for all: players
// replay or drop samples at every edit, so an edit per piece would not
// do; the pieces' own are met by where the table puts their samples. A
// track shown whole from the start needs none, and gets none. The track
// lasts as long as its edits.
AP4_Result AddEditList(AP4_Track& merged, const AP4_InterTrackSampleTable& table)
{
    const AP4_UI64 empty = table.GetPresentationEmpty();
    const AP4_UI64 start = table.GetPresentationStart();
    const AP4_UI64 shown = table.GetPresentationShown();
    AP4_TrakAtom* trak = merged.GetTrakAtom();
    AP4_TkhdAtom* tkhd = trak->GetTkhdAtom();
    if (tkhd == nullptr) return AP4_ERROR_INVALID_STATE;
    if (empty == 0 && start == 0 &&
        shown == AP4_ConvertTime(table.GetDuration(), merged.GetMediaTimeScale(), merged.GetMovieTimeScale())) {
        return tkhd->SetDuration(shown);
    }
    return trak->AddEditList(empty, start, shown);
}

// The first track of a movie with a sample that does not lie within the
// `size` bytes of its file (its table places it further, or knows it to be
// past the data), with that sample's index; 0 when every sample lies in it.
AP4_UI32 TrackPastEnd(AP4_Movie& movie, AP4_UI64 size, AP4_Ordinal& index)
{
    for (AP4_List<AP4_Track>::Item* item = movie.GetTracks().FirstItem(); item; item = item->GetNext()) {
        AP4_Track& track = *item->GetData();
        for (index = 0; index < track.GetSampleCount(); ++index) {
            AP4_Sample sample;
            if (AP4_FAILED(track.GetSample(index, sample)) ||
                AP4_SaturatingAdd(sample.GetOffset(), sample.GetSize()) > size) {
                return track.GetId();
            }
        }
    }
    return 0;
}

// Whether a video track whose pieces' descriptions do not all decode alike
// can have one entry whose parameter sets travel in the samples: H.264
// throughout, or H.265 throughout, with one NAL length size. False too
// when they all decode alike (nothing to do then).
bool CanCarryParameterSetsInBand(const std::vector<AP4_Track*>& tracks)
{
    if (tracks.empty() || tracks[0]->GetType() != AP4_Track::TYPE_VIDEO) return false;
    const AP4_SampleDescription* first = tracks[0]->GetSampleDescription(0);
    if (first == nullptr) return false;
    const AP4_UI32 format = AP4_GetInBandFormat(first->GetFormat());
    const AP4_UI08 lengthSize = AP4_GetNaluLengthSize(*first);
    if (format == 0 || lengthSize == 0) return false;
    bool differ = false;
    for (AP4_Track* track : tracks) {
        for (AP4_Ordinal i = 0; i < track->GetSampleDescriptionCount(); ++i) {
            const AP4_SampleDescription* description = track->GetSampleDescription(i);
            if (description == nullptr) return false;
            if (AP4_DescriptionsDecodeAlike(*first, *description)) continue;
            if (AP4_GetInBandFormat(description->GetFormat()) != format ||
                AP4_GetNaluLengthSize(*description) != lengthSize) {
                return false;
            }
            differ = true;
        }
    }
    return differ;
}

// One piece's parameter sets put in before a sync sample of it.
struct ParameterSetRun {
    AP4_UI64 offset;
    AP4_Ordinal block;
};

// The runs that put each sync sample's own parameter sets in front of it
// (after its access unit delimiter), in `stream` over the piece's source.
AP4_Result GatherParameterSetRuns(AP4_Track& track, AP4_InsertionByteStream& stream,
                                  std::vector<ParameterSetRun>& runs)
{
    // One block per description of the piece's track.
    std::vector<AP4_Ordinal> blocks(track.GetSampleDescriptionCount(), 0xFFFFFFFF);
    AP4_Sample sample;
    AP4_DataBuffer head;
    for (AP4_Ordinal i = 0; i < track.GetSampleCount(); ++i) {
        AP4_CHECK(track.GetSample(i, sample));
        if (!sample.IsSync()) continue;
        const sutura::CAP4Ptr<AP4_ByteStream> data = sutura::CAP4Ptr<AP4_ByteStream>::Adopt(sample.GetDataStream());
        const AP4_Ordinal d = sample.GetDescriptionIndex();
        if (data.Get() != &stream.GetSource() || d >= blocks.size()) return AP4_ERROR_INVALID_FORMAT;
        const AP4_SampleDescription* description = track.GetSampleDescription(d);
        if (description == nullptr) return AP4_ERROR_INVALID_FORMAT;
        if (blocks[d] == 0xFFFFFFFF) {
            AP4_DataBuffer nalus;
            AP4_CHECK(AP4_GetInBandParameterSets(*description, nalus));
            AP4_CHECK(stream.AddBlock(nalus, blocks[d]));
        }
        const AP4_Size seen =
            sample.GetSize() < AP4_PARAMETER_SETS_POSITION_HEAD ? sample.GetSize() : AP4_PARAMETER_SETS_POSITION_HEAD;
        AP4_CHECK(sample.ReadData(head, seen));
        const bool hevc = AP4_GetInBandFormat(description->GetFormat()) == AP4_ATOM_TYPE_HEV1;
        const AP4_Size position =
            AP4_GetParameterSetsPosition(head.GetData(), head.GetDataSize(), AP4_GetNaluLengthSize(*description), hevc);
        try {
            runs.push_back({sample.GetOffset() + position, blocks[d]});
        } catch (const std::bad_alloc&) {
            return AP4_ERROR_OUT_OF_MEMORY;
        }
    }
    return AP4_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- buffered stream

AP4_BufferedInputStreamEx::AP4_BufferedInputStreamEx(AP4_ByteStream& source, AP4_Size buffer_size)
    : AP4_BufferedInputStream(source, buffer_size, 0)
{
}

AP4_Result AP4_BufferedInputStreamEx::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    bytes_read = 0;
    AP4_UI08* out = static_cast<AP4_UI08*>(buffer);
    while (bytes_read < bytes_to_read) {
        AP4_Size got = 0;
        const AP4_Result result =
            AP4_BufferedInputStream::ReadPartial(out + bytes_read, bytes_to_read - bytes_read, got);
        if (AP4_FAILED(result)) return result;
        if (got == 0) break;
        bytes_read += got;
    }
    return bytes_read == bytes_to_read ? AP4_SUCCESS : AP4_ERROR_NOT_ENOUGH_DATA;
}

// ---------------------------------------------------------------- merged file

// The FFmpeg in use registers its formats and codecs by itself.
AP4_MergedFile::AP4_MergedFile(const sutura::CLoggerRef& logger) : m_logger(logger) {}

AP4_MergedFile::~AP4_MergedFile()
{
    // The merged tracks read the pieces, and the pieces of remuxed files
    // read the temporary streams: release in that order.
    m_pMergedFile.reset();
    for (std::unique_ptr<AP4_File>& piece : m_pieces) piece.reset();
    m_pieces.clear();
    if (m_hTmpFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hTmpFile);
        m_hTmpFile = INVALID_HANDLE_VALUE;
    }
    _DeleteTemporaryFiles();
}

bool AP4_MergedFile::HasTemporaryFile(const std::string& tempPath) const
{
    return std::find(m_tmpFileNames.begin(), m_tmpFileNames.end(), tempPath) != m_tmpFileNames.end();
}

void AP4_MergedFile::_DeleteTemporaryFiles()
{
    for (CWin32FileByteStream* stream : m_tmpStreams) {
        if (stream) stream->Release();
    }
    m_tmpStreams.clear();
    for (const std::string& name : m_tmpFileNames) {
        if (!DeleteFileA(name.c_str())) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->delete temporary file failed, error %u\n",
                       static_cast<unsigned int>(GetLastError()));
        }
    }
    m_tmpFileNames.clear();
}

int AP4_MergedFile::AddAP4File(IWeftByteStream* stream, AP4_UI32 position)
{
    if (stream == nullptr) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"IByteStream * pStream is NULL.\r\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // Both streams start with one reference, which these holders own.
    auto source = sutura::CAP4Ptr<CAP4_ByteStream>::Adopt(new (std::nothrow) CAP4_ByteStream(stream, m_logger));
    if (!source) return AP4_ERROR_OUT_OF_MEMORY;
    auto buffered = sutura::CAP4Ptr<AP4_BufferedInputStreamEx>::Adopt(
        new (std::nothrow) AP4_BufferedInputStreamEx(*source.Get(), kProbeBufferSize));
    if (!buffered) return AP4_ERROR_OUT_OF_MEMORY;

    AP4_DefaultAtomFactory factory;
    std::unique_ptr<AP4_MetaDataAtomTypeHandler> metadata(new (std::nothrow) AP4_MetaDataAtomTypeHandler(&factory));
    if (!metadata) return AP4_ERROR_OUT_OF_MEMORY;
    if (AP4_SUCCEEDED(factory.AddTypeHandler(metadata.get()))) static_cast<void>(metadata.release());

    AP4_Position start = 0;
    if (AP4_FAILED(buffered->Tell(start))) start = 0;

    std::unique_ptr<AP4_File> file(new (std::nothrow) AP4_File(*buffered.Get(), factory, false));
    if (!file) {
        static_cast<void>(buffered->Seek(start));
        return AP4_ERROR_OUT_OF_MEMORY;
    }

    int result = AP4_SUCCESS;
    AP4_Movie* movie = file->GetMovie();
    if (movie == nullptr || movie->GetTracks().ItemCount() == 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->parse new stream failed\n");
        result = AP4_ERROR_INVALID_PARAMETERS;
        AP4_UI08 head[4] = {0, 0, 0, 0};
        AP4_Size got = 0;
        if (AP4_SUCCEEDED(buffered->Seek(0)) && AP4_SUCCEEDED(buffered->ReadPartial(head, sizeof(head), got)) &&
            (AP4_UI32{head[0]} | AP4_UI32{head[1]} << 8 | AP4_UI32{head[2]} << 16) == kFlvSignature) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->it is flv\n");
            result = AP4_ERROR_NOT_SUPPORTED;
        }
        file.reset();
    } else {
        // A piece cut short keeps its movie box when that comes first, but
        // not the media it describes: refused here, not in the middle of
        // the export.
        AP4_Ordinal sample = 0;
        const AP4_UI64 size = stream->GetSize();
        const AP4_UI32 cut = TrackPastEnd(*movie, size, sample);
        if (cut != 0) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"-->track %u: sample %u lies past the end of the piece (%I64u bytes)\n",
                       cut, static_cast<uint32_t>(sample), static_cast<uint64_t>(size));
            result = AP4_ERROR_NOT_ENOUGH_DATA;
        } else {
            result = AddFile(file.get(), position);
        }
        if (result == AP4_SUCCESS) {
            static_cast<void>(file.release());  // a piece now
        } else {
            file.reset();
        }
    }
    static_cast<void>(buffered->Seek(start));
    return result;
}

int AP4_MergedFile::AddFile(AP4_File* file, AP4_UI32 position)
{
    if (file == nullptr) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"pFile is NULL.\r\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    AP4_Movie* movie = file->GetMovie();
    if (movie == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->file has no movie\n");
        return AP4_ERROR_INVALID_PARAMETERS;
    }

    if (!m_pieces.empty()) {
        AP4_Movie* first = m_pieces[0]->GetMovie();
        AP4_List<AP4_Track>& firstTracks = first->GetTracks();
        AP4_List<AP4_Track>& tracks = movie->GetTracks();
        if (tracks.ItemCount() != firstTracks.ItemCount()) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->track count is wrong\n");
            return AP4_ERROR_INVALID_PARAMETERS;
        }
        if (movie->GetTimeScale() != first->GetTimeScale()) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->timescale is wrong\n");
            return AP4_ERROR_INVALID_PARAMETERS;
        }
        AP4_List<AP4_Track>::Item* mine = tracks.FirstItem();
        for (AP4_List<AP4_Track>::Item* theirs = firstTracks.FirstItem(); theirs && mine;
             theirs = theirs->GetNext(), mine = mine->GetNext()) {
            AP4_Track& a = *theirs->GetData();
            AP4_Track& b = *mine->GetData();
            const wchar_t* wrong = nullptr;
            if (a.GetMediaTimeScale() != b.GetMediaTimeScale()) {
                wrong = L"media timescale";
            } else if (a.GetWidth() != b.GetWidth()) {
                wrong = L"width";
            } else if (a.GetHeight() != b.GetHeight()) {
                wrong = L"height";
            } else if (a.GetHandlerType() != b.GetHandlerType()) {
                wrong = L"handler";
            } else if (CodecOf(a) != CodecOf(b)) {
                wrong = L"codec";
            }
            if (wrong != nullptr) {
                SUTURA_LOG(m_logger, LOG_TRACE, L"-->track %u: %s is wrong\n", a.GetId(), wrong);
                return AP4_ERROR_INVALID_PARAMETERS;
            }
        }
    }

    // Room first, so that taking the file over cannot fail half way.
    try {
        m_pieces.reserve(m_pieces.size() + 1);
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    std::unique_ptr<AP4_File> piece(file);
    if (position >= m_pieces.size()) {
        m_pieces.push_back(std::move(piece));
    } else {
        m_pieces.insert(m_pieces.begin() + position, std::move(piece));
    }
    return AP4_SUCCESS;
}

AP4_File* AP4_MergedFile::Merge(bool inBandParameterSets)
{
    m_pMergedFile.reset();
    if (m_pieces.empty()) return nullptr;

    std::unique_ptr<AP4_Movie> movie(new (std::nothrow) AP4_Movie(0, 0));
    if (!movie) return nullptr;
    AP4_File& firstPiece = *m_pieces[0];
    const AP4_Cardinal pieceCount = static_cast<AP4_Cardinal>(m_pieces.size());
    const AP4_Cardinal trackCount = firstPiece.GetMovie()->GetTracks().ItemCount();

    // Track t of piece p, and where each piece's presentation starts on
    // the merged time line: as early as it can without any of its tracks
    // overlapping that track's part of the piece before. Pieces cut from
    // one recording thus follow each other as they were recorded, also
    // where a track of one starts a little before its others (the audio of
    // a transport stream cut at a key frame).
    std::vector<std::vector<AP4_Track*>> tracks;
    std::vector<AP4_UI64> starts;
    std::vector<std::vector<ParameterSetRun>> runs;
    std::vector<sutura::CAP4Ptr<AP4_InsertionByteStream>> streams;
    std::vector<bool> inBand;
    std::vector<AP4_TrackPresentation> shown;
    try {
        tracks.assign(trackCount, std::vector<AP4_Track*>(pieceCount, nullptr));
        starts.assign(pieceCount, 0);
        runs.resize(pieceCount);
        streams.resize(pieceCount);
        inBand.assign(trackCount, false);
        shown.resize(static_cast<size_t>(trackCount) * pieceCount);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (AP4_Cardinal p = 0; p < pieceCount; ++p) {
        AP4_Ordinal t = 0;
        // Every piece was checked to have as many tracks as the first.
        for (AP4_List<AP4_Track>::Item* item = m_pieces[p]->GetMovie()->GetTracks().FirstItem();
             item != nullptr && t < trackCount; item = item->GetNext(), ++t) {
            tracks[t][p] = item->GetData();
            shown[t * pieceCount + p] = AP4_TrackPresentation::Of(*item->GetData());
        }
        if (t != trackCount) return nullptr;
        if (p == 0) continue;
        AP4_UI64 latest = 0;    // the longest presentation of the piece before
        AP4_UI64 earliest = 0;  // where this one may start
        bool bound = false;
        for (t = 0; t < trackCount; ++t) {
            const AP4_TrackPresentation& before = shown[t * pieceCount + p - 1];
            const AP4_TrackPresentation& now = shown[t * pieceCount + p];
            latest = std::max(latest, before.duration);
            if (tracks[t][p - 1]->GetSampleCount() == 0 || tracks[t][p]->GetSampleCount() == 0) continue;
            const AP4_UI64 end = AP4_SaturatingAdd(starts[p - 1], before.duration);
            const AP4_UI64 from = end > now.empty ? end - now.empty : 0;
            earliest = bound ? std::max(earliest, from) : from;
            bound = true;
        }
        starts[p] = bound ? std::max(earliest, starts[p - 1]) : AP4_SaturatingAdd(starts[p - 1], latest);
    }

    // Video whose pieces differ in their parameter sets, for decrypters
    // that restore only a track's first entry: one entry, and every key
    // frame carrying its piece's parameter sets.
    for (AP4_Ordinal t = 0; inBandParameterSets && t < trackCount; ++t) {
        inBand[t] = CanCarryParameterSetsInBand(tracks[t]);
        if (!inBand[t]) continue;
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->track %u: the pieces' parameter sets differ; they go in the key frames\n",
                   tracks[t][0]->GetId());
        for (AP4_Cardinal p = 0; p < pieceCount; ++p) {
            AP4_Track& track = *tracks[t][p];
            if (track.GetSampleCount() == 0) continue;
            if (!streams[p]) {
                AP4_Sample sample;
                if (AP4_FAILED(track.GetSample(0, sample))) return nullptr;
                const sutura::CAP4Ptr<AP4_ByteStream> data =
                    sutura::CAP4Ptr<AP4_ByteStream>::Adopt(sample.GetDataStream());
                if (!data) return nullptr;
                streams[p] = sutura::CAP4Ptr<AP4_InsertionByteStream>::Adopt(
                    new (std::nothrow) AP4_InsertionByteStream(*data.Get()));
                if (!streams[p]) return nullptr;
            }
            if (AP4_FAILED(GatherParameterSetRuns(track, *streams[p].Get(), runs[p]))) {
                SUTURA_LOG(m_logger, LOG_FAILURE, L"-->the parameter sets of track %u cannot go in its samples\n",
                           track.GetId());
                return nullptr;
            }
        }
    }
    for (AP4_Cardinal p = 0; p < pieceCount; ++p) {
        std::stable_sort(runs[p].begin(), runs[p].end(),
                         [](const ParameterSetRun& a, const ParameterSetRun& b) { return a.offset < b.offset; });
        for (const ParameterSetRun& run : runs[p]) {
            if (AP4_FAILED(streams[p]->Insert(run.offset, run.block))) return nullptr;
        }
    }

    for (AP4_Ordinal t = 0; t < trackCount; ++t) {
        AP4_Track& first = *tracks[t][0];

        // A merged movie without one of its tracks would pass for whole:
        // no movie at all instead.
        std::unique_ptr<AP4_InterTrackSampleTable> table(new (std::nothrow) AP4_InterTrackSampleTable(m_logger));
        if (!table) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"-->merging track %u failed: out of memory\n", first.GetId());
            return nullptr;
        }
        // A table that did not take the tracks reports it on every read.
        static_cast<void>(table->Init(tracks[t].data(), pieceCount, starts.data()));
        for (AP4_Cardinal p = 0; p < pieceCount; ++p) {
            if (streams[p]) static_cast<void>(table->SetPieceStream(p, streams[p].Get()));
        }
        if (inBand[t]) {
            AP4_SampleDescription* description = table->GetSampleDescription(0);
            if (description == nullptr ||
                AP4_FAILED(table->SetSingleDescription(AP4_CloneForInBandParameterSets(*description)))) {
                SUTURA_LOG(m_logger, LOG_FAILURE, L"-->merging track %u failed: no entry for in-band parameter sets\n",
                           first.GetId());
                return nullptr;
            }
        } else if (inBandParameterSets && table->GetSampleDescriptionCount() > 1 &&
                   first.GetType() != AP4_Track::TYPE_AUDIO) {
            SUTURA_LOG(m_logger, LOG_WARNING,
                       L"-->track %u keeps %u sample entries: a decrypter that restores only the first does not read "
                       L"it whole\n",
                       first.GetId(), table->GetSampleDescriptionCount());
        }

        const AP4_UI64 mediaDuration = table->GetDuration();
        const AP4_InterTrackSampleTable& merged = *table;
        std::unique_ptr<AP4_Track> track(new (std::nothrow) AP4_Track(
            TrackTypeOf(first.GetHandlerType()), table.get(), first.GetId(), first.GetMovieTimeScale(),
            AP4_ConvertTime(mediaDuration, first.GetMediaTimeScale(), first.GetMovieTimeScale()),
            first.GetMediaTimeScale(), mediaDuration, "eng", first.GetWidth(), first.GetHeight()));
        if (!track) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"-->merging track %u failed: out of memory\n", first.GetId());
            return nullptr;
        }
        static_cast<void>(table.release());  // the track's now
        // Without its edit list the track would lose the offset the first
        // piece gives it against the others: no movie rather than one out
        // of step.
        const AP4_Result edited = AddEditList(*track, merged);
        if (AP4_FAILED(edited)) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"-->edit list of track %u failed: %d\n", first.GetId(),
                       static_cast<int>(edited));
            return nullptr;
        }

        AP4_MvhdAtom* mvhd = movie->GetMvhdAtom();
        if (mvhd != nullptr && movie->GetTimeScale() == 0) {
            static_cast<void>(mvhd->SetTimeScale(first.GetMovieTimeScale()));
        }
        if (AP4_FAILED(movie->AddTrack(track.get()))) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"-->add track %u failed\n", first.GetId());
            return nullptr;
        }
        static_cast<void>(track.release());  // the movie's now
    }

    std::unique_ptr<AP4_File> merged(new (std::nothrow) AP4_File(movie.get()));
    if (!merged) return nullptr;
    static_cast<void>(movie.release());  // the file's now

    if (AP4_FtypAtom* ftyp = firstPiece.GetFileType()) {
        const AP4_Array<AP4_UI32>& brands = ftyp->GetCompatibleBrands();
        static_cast<void>(merged->SetFileType(ftyp->GetMajorBrand(), ftyp->GetMinorVersion(),
                                              brands.ItemCount() ? &brands[0] : nullptr, brands.ItemCount()));
    } else {
        // A first piece without a file type box: the brands of a plain
        // ISO base media file with H.264.
        static const AP4_UI32 kBrands[] = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), AP4_ATOM_TYPE('i', 's', 'o', '2'),
                                           AP4_ATOM_TYPE('a', 'v', 'c', '1'), AP4_ATOM_TYPE('m', 'p', '4', '1')};
        static_cast<void>(merged->SetFileType(kBrands[0], 512, kBrands, 4));
    }
    m_pMergedFile = std::move(merged);
    return m_pMergedFile.get();
}
