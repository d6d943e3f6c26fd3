// The pieces of one programme, and the movie that plays them one after
// another.
#ifndef SUTURA_MERGE_MERGED_FILE_H
#define SUTURA_MERGE_MERGED_FILE_H

#include <memory>
#include <string>
#include <vector>

#include "ap4/core/Ap4BufferedInputStream.h"
#include "ap4/file/Ap4File.h"
#include "platform/WinTypes.h"
#include "support/Log.h"
#include "streams/Win32FileByteStream.h"
#include "sutura/Sutura.h"

struct AVFormatContext;

// A buffered stream whose reads are filled completely unless the source
// fails or ends: short reads of the source are repeated.
class AP4_BufferedInputStreamEx : public AP4_BufferedInputStream {
public:
    AP4_BufferedInputStreamEx(AP4_ByteStream& source, AP4_Size buffer_size);
    // AP4_SUCCESS when filled, the source's failure, or
    // AP4_ERROR_NOT_ENOUGH_DATA when it ended first.
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;

protected:
    ~AP4_BufferedInputStreamEx() override = default;
};

class AP4_MergedFile {
public:
    static const AP4_UI32 kProbeBufferSize = 32768;
    static const AP4_UI32 kAppend = 0xFFFFFFFF;

    explicit AP4_MergedFile(const sutura::CLoggerRef& logger);
    ~AP4_MergedFile();
    AP4_MergedFile(const AP4_MergedFile&) = delete;
    AP4_MergedFile& operator=(const AP4_MergedFile&) = delete;

    // Adds one piece. An MPEG-TS piece is remuxed into the MP4 file at
    // tempPath (UTF-8), which this object deletes when it is destroyed;
    // anything else is parsed as MP4. The piece goes before the piece at
    // `position` (at or past the count: appended).
    int AddStream(IWeftByteStream* stream, const char* tempPath, AP4_UI32 position);
    int AddAP4File(IWeftByteStream* stream, AP4_UI32 position);
    // Checks a parsed file against the first piece; takes it over on
    // success only.
    int AddFile(AP4_File* file, AP4_UI32 position);
    // Copies the audio and video packets of an opened transport stream into
    // an MP4 file at tempPath.
    int OutPutTmpFile(AVFormatContext* input, const char* tempPath);
    // One track per track position over all pieces, each piece shown where
    // the earlier ones' presentations end; owned here, valid until the next
    // Merge. Null when there are no pieces. With inBandParameterSets (for
    // output that decrypters restoring only a track's first sample entry
    // must read whole), a video track whose pieces differ in their H.264 or
    // H.265 parameter sets gets one 'avc3' or 'hev1' entry, and every key
    // frame carries its piece's parameter sets; else such a track has an
    // entry for each.
    AP4_File* Merge(bool inBandParameterSets = false);

    AP4_Cardinal GetPieceCount() const { return static_cast<AP4_Cardinal>(m_pieces.size()); }
    AP4_File* GetPiece(AP4_Ordinal i) const { return i < m_pieces.size() ? m_pieces[i].get() : nullptr; }
    // Whether tempPath is one of the temporary files this object made (and
    // will delete).
    bool HasTemporaryFile(const std::string& tempPath) const;

private:
    // Releases the streams on the temporary files, then deletes the files.
    void _DeleteTemporaryFiles();
    // The media time scale of the first piece's track at trackIndex (in
    // track-list order) when it is a video track; else 0.
    AP4_UI32 _FirstPieceTimeScale(unsigned int trackIndex) const;

    std::vector<std::unique_ptr<AP4_File>> m_pieces;
    std::unique_ptr<AP4_File> m_pMergedFile;
    HANDLE m_hTmpFile = INVALID_HANDLE_VALUE;
    std::vector<CWin32FileByteStream*> m_tmpStreams;  // one reference held on each
    std::vector<std::string> m_tmpFileNames;          // deleted with this object
    sutura::CLoggerRef m_logger;
};

#endif
