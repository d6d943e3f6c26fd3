#include "merge/MergedFile.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "ap4/atoms/Ap4MetaData.h"
#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4TimeHelpers.h"
#include "merge/InterTrackSampleTable.h"
#include "platform/File.h"
#include "streams/ByteStream.h"

using sutura::LOG_FAILURE;
using sutura::LOG_TRACE;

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

// a + b, held at the largest value instead of wrapping.
AP4_UI64 SaturatedAdd(AP4_UI64 a, AP4_UI64 b)
{
    AP4_UI64 sum = 0;
    return AP4_CheckedAdd(a, b, sum) ? sum : ~AP4_UI64(0);
}


// Where a piece that starts at `start` (merged media time) stops being
// shown: the end of its last edit that shows media, else of its media.
AP4_UI64 PresentationEnd(AP4_Track& piece, AP4_UI64 start)
{
    AP4_UI64 end = piece.GetMediaDuration();
    if (auto* elst = dynamic_cast<AP4_ElstAtom*>(piece.GetTrakAtom()->FindChild("edts/elst"))) {
        const std::vector<AP4_ElstEntry>& entries = elst->GetEntries();
        auto last = std::find_if(entries.rbegin(), entries.rend(),
                                 [](const AP4_ElstEntry& entry) { return entry.m_MediaTime >= 0; });
        if (last != entries.rend()) {
            end = SaturatedAdd(static_cast<AP4_UI64>(last->m_MediaTime),
                               AP4_ConvertTime(last->m_SegmentDuration, piece.GetMovieTimeScale(),
                                               piece.GetMediaTimeScale()));
        }
    }
    return SaturatedAdd(start, end);
}

// The first piece's edit list, its last edit running on to the end of the
// last piece's media: what the first piece leaves out at its start (the
// first pictures' composition offset, audio priming) or puts before it (a
// track that starts later) holds for the merged track, which then shows
// every later sample. An edit per piece would say more, but players replay
// or drop samples at every such edit. Pieces whose first one shows its
// media from the start need none, and get none.
AP4_Result AddEditList(AP4_Track& merged, AP4_UI64 media_duration, const std::vector<AP4_Track*>& tracks)
{
    if (tracks.empty()) return AP4_SUCCESS;
    auto* elst = dynamic_cast<AP4_ElstAtom*>(tracks[0]->GetTrakAtom()->FindChild("edts/elst"));
    if (elst == nullptr || elst->GetEntries().empty()) return AP4_SUCCESS;
    std::vector<AP4_ElstEntry> entries = elst->GetEntries();
    if (entries.size() == 1 && entries[0].m_MediaTime == 0) return AP4_SUCCESS;

    // The last edit that shows media runs on.
    auto last = std::find_if(entries.rbegin(), entries.rend(),
                             [](const AP4_ElstEntry& entry) { return entry.m_MediaTime != -1; });
    if (last == entries.rend()) return AP4_SUCCESS;
    const AP4_UI64 from = static_cast<AP4_UI64>(last->m_MediaTime);
    const AP4_UI64 end = PresentationEnd(*tracks.back(), media_duration - tracks.back()->GetMediaDuration());
    if (tracks.size() > 1 && from < end) {
        last->m_SegmentDuration =
            AP4_ConvertTime(end - from, tracks[0]->GetMediaTimeScale(), tracks[0]->GetMovieTimeScale());
    }

    std::unique_ptr<AP4_ElstAtom> list(new (std::nothrow) AP4_ElstAtom());
    std::unique_ptr<AP4_ContainerAtom> edts(new (std::nothrow) AP4_ContainerAtom(AP4_ATOM_TYPE_EDTS));
    if (!list || !edts) return AP4_ERROR_OUT_OF_MEMORY;
    for (const AP4_ElstEntry& entry : entries) AP4_CHECK(list->AddEntry(entry));
    AP4_CHECK(edts->AddChild(list.get()));
    static_cast<void>(list.release());
    // After 'tkhd', before 'mdia'; the track's duration stays the sum of
    // the pieces' own.
    AP4_CHECK(merged.GetTrakAtom()->AddChild(edts.get(), 1));
    static_cast<void>(edts.release());
    return AP4_SUCCESS;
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
                SaturatedAdd(sample.GetOffset(), sample.GetSize()) > size) {
                return track.GetId();
            }
        }
    }
    return 0;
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

AP4_File* AP4_MergedFile::Merge()
{
    m_pMergedFile.reset();
    if (m_pieces.empty()) return nullptr;

    std::unique_ptr<AP4_Movie> movie(new (std::nothrow) AP4_Movie(0, 0));
    if (!movie) return nullptr;
    AP4_File& firstPiece = *m_pieces[0];
    const AP4_Cardinal pieceCount = static_cast<AP4_Cardinal>(m_pieces.size());
    const AP4_Cardinal trackCount = firstPiece.GetMovie()->GetTracks().ItemCount();

    // Each piece's tracks, in list order, walked along together.
    std::vector<AP4_List<AP4_Track>::Item*> cursors;
    std::vector<AP4_Track*> tracks;
    try {
        cursors.reserve(pieceCount);
        tracks.resize(pieceCount);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (const std::unique_ptr<AP4_File>& piece : m_pieces) {
        cursors.push_back(piece->GetMovie()->GetTracks().FirstItem());
    }

    for (AP4_Ordinal t = 0; t < trackCount; ++t) {
        AP4_UI64 duration = 0;
        AP4_UI64 mediaDuration = 0;
        bool complete = true;
        for (AP4_Cardinal p = 0; p < pieceCount; ++p) {
            AP4_Track* track = cursors[p] ? cursors[p]->GetData() : nullptr;
            tracks[p] = track;
            if (cursors[p]) cursors[p] = cursors[p]->GetNext();
            if (track == nullptr) {
                complete = false;
                continue;
            }
            duration = SaturatedAdd(duration, track->GetDuration());
            mediaDuration = SaturatedAdd(mediaDuration, track->GetMediaDuration());
        }
        // Every piece was checked to have as many tracks as the first.
        if (!complete) break;
        AP4_Track& first = *tracks[0];

        // A merged movie without one of its tracks would pass for whole:
        // no movie at all instead.
        std::unique_ptr<AP4_InterTrackSampleTable> table(new (std::nothrow) AP4_InterTrackSampleTable(m_logger));
        if (!table) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"-->merging track %u failed: out of memory\n", first.GetId());
            return nullptr;
        }
        // A table that did not take the tracks reports it on every read.
        static_cast<void>(table->Init(tracks.data(), pieceCount));

        std::unique_ptr<AP4_Track> track(new (std::nothrow) AP4_Track(
            TrackTypeOf(first.GetHandlerType()), table.get(), first.GetId(), first.GetMovieTimeScale(), duration,
            first.GetMediaTimeScale(), mediaDuration, "eng", first.GetWidth(), first.GetHeight()));
        if (!track) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"-->merging track %u failed: out of memory\n", first.GetId());
            return nullptr;
        }
        static_cast<void>(table.release());  // the track's now
        // Without its edit list the track would lose the offset the first
        // piece gives it against the others: no movie rather than one out
        // of step.
        const AP4_Result edited = AddEditList(*track, mediaDuration, tracks);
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
