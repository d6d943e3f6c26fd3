// The merge export of the exporter: pieces are added one by one
// (AddStream), merged into one movie, and either written to a file,
// encrypted when a key is set (Export), or handed out as a stream
// (Export2).
#include <cstdio>
#include <new>
#include <string>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4Track.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "exporter/EncyptedVideoExporter.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Folders.h"
#include "sutura/SuturaResults.h"

using sutura::CAP4Ptr;
using sutura::LOG_FAILURE;
using sutura::LOG_TRACE;
using sutura::LOG_WARNING;

namespace {

// Where a transport-stream piece is remuxed to: a fresh file of its own in
// the temporary folder.
const wchar_t kPieceFilePrefix[] = L"sutura-piece-";
const wchar_t kPieceFileSuffix[] = L".mp4";

// The name the output is written under until it is complete.
const wchar_t kPartialSuffix[] = L".tmp";

// The output under its ".tmp" name: deleted, once created, unless it is
// kept.
class CPartialOutput {
public:
    explicit CPartialOutput(std::wstring name) : m_name(std::move(name)) {}
    ~CPartialOutput()
    {
        if (m_bDelete) DeleteFileW(m_name.c_str());
    }
    CPartialOutput(const CPartialOutput&) = delete;
    CPartialOutput& operator=(const CPartialOutput&) = delete;

    const std::wstring& Name() const { return m_name; }
    void Created() { m_bDelete = true; }
    void Keep() { m_bDelete = false; }

private:
    std::wstring m_name;
    bool m_bDelete = false;
};

}  // namespace

int32_t CEncyptedVideoExporter::AddStream(IWeftByteStream* input)
{
    SUTURA_LOG(m_logger, LOG_FAILURE, L"MP4  AddStream\r\n");
    if (m_bRunning) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->running\n");
        return 0;
    }
    int result = 0;
    try {
        // Only a transport-stream piece uses its file; the merged file
        // records (and later deletes) the ones it used.
        std::wstring tempPath;
        if (input != nullptr &&
            !platform::CreateUniqueFile(platform::GetTempFolder(), kPieceFilePrefix, kPieceFileSuffix, tempPath)) {
            SUTURA_LOG(m_logger, LOG_WARNING,
                       L"-->no temporary file in %s, sys error[%u]: an MPEG-TS piece cannot be remuxed\n",
                       platform::GetTempFolder().c_str(), static_cast<uint32_t>(GetLastError()));
        }
        const std::string tempPathUtf8 = platform::WideToUtf8(tempPath);
        // The piece is read through a stream that stops the work once the
        // exporter is cancelled; the merged file keeps reading it.
        IWeftByteStream* piece = input;
        if (input != nullptr) {
            m_pieceStreams.push_back(std::make_unique<CCancellableWeftStream>(input, _Cancellation()));
            piece = m_pieceStreams.back().get();
        }
        result = m_pMergedFile->AddStream(piece, tempPathUtf8.c_str(), AP4_MergedFile::kAppend);
        if (!tempPath.empty() && !m_pMergedFile->HasTemporaryFile(tempPathUtf8)) DeleteFileW(tempPath.c_str());
    } catch (const std::bad_alloc&) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY-> AddStream\r\n");
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }
    if (result != 0 && _Cancellation().IsCancelled()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->cancelled\n");
        return E_ABORT;
    }
    if (result == AP4_ERROR_NOT_SUPPORTED) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ERROR_NOT_SUPPORTED: o \r\n");
        return sutura::kPieceNotSupported;
    }
    return result == 0 ? 0 : result - sutura::kMediaResultOffset;
}

int32_t CEncyptedVideoExporter::Export(const wchar_t* fileName)
{
    if (m_bRunning) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->running(%u), key length(%u)\n", static_cast<uint32_t>(m_bRunning),
                   static_cast<uint32_t>(m_key.size()));
        return sutura::kErrorAlreadyRunning;
    }
    if (fileName == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->file name is null\n");
        return sutura::kErrorInvalidArgument;
    }
    int32_t result = 0;
    int32_t error = 0;
    try {
        // The file takes its name only once everything is in it; until then
        // (and for good when the export fails) it is NAME.tmp.
        // An empty name stays empty: the file stream refuses it.
        CPartialOutput partial(*fileName == L'\0' ? std::wstring() : std::wstring(fileName) + kPartialSuffix);
        typedef CAP4Ptr<CWin32FileByteStream> FilePtr;
        FilePtr output = FilePtr::Adopt(CWin32FileByteStream::CreateInstance(
            partial.Name().c_str(), GENERIC_WRITE, static_cast<CWin32FileByteStream::IFileInfoListener*>(this),
            m_logger));  // count 1
        if (!output) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->create output file failed\n");
            return sutura::ZDE_GENERIC_OUTOFMEMORY;
        }
        AP4_LargeSize ignored = 0;
        const AP4_Result created = output->GetSize(ignored);
        if (created != 0) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->create output file failed\n");
            return created - sutura::kMediaResultOffset;
        }
        partial.Created();
        // However this ends, the sync of the output stops before the file
        // is closed.
        struct CSyncStopper {
            CBackgroundFileSync& sync;
            ~CSyncStopper() { static_cast<void>(sync.Stop(false)); }
        } syncStopper{m_outputSync};

        // Keyed output must read whole through decrypters that restore only
        // a track's first sample entry.
        AP4_File* mergedFile = m_pMergedFile->Merge(!m_key.empty());
        if (mergedFile == nullptr || mergedFile->GetMovie() == nullptr) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"pMergedFile = m_pMergedFile->Merge() failed: pMergedFile == NULL.\r\n");
            return AP4_FAILURE;
        }
        m_bRunning = true;

        // Every track but audio is encrypted.
        AP4_ProtectionKeyMap keyMap;
        if (!m_key.empty()) {
            for (AP4_List<AP4_Track>::Item* item = mergedFile->GetMovie()->GetTracks().FirstItem(); item != nullptr;
                 item = item->GetNext()) {
                AP4_Track* track = item->GetData();
                if (track == nullptr || track->GetType() == AP4_Track::TYPE_AUDIO) continue;
                result = keyMap.SetKey(track->GetId(), m_key.data(), kKeySize);
                if (result != 0) break;
            }
        }

        typedef CAP4Ptr<AP4_FileObjectByteStream> MergedPtr;
        MergedPtr mergedStream;
        if (result == 0) {
            mergedStream = MergedPtr::Adopt(AP4_FileObjectByteStream::CreateInstance(mergedFile, m_logger));  // count 1
            if (!mergedStream) {
                SUTURA_LOG(m_logger, LOG_TRACE, L"-->CreateInstance return NULL.\n");
                result = AP4_ERROR_OUT_OF_MEMORY;
            }
        }
        if (result == 0) {
            const int init = mergedStream->Init();
            if (init != 0) {
                SUTURA_LOG(m_logger, LOG_TRACE, L"-->call Init return %d\n", init);
                result = init;
            }
        }
        if (result == 0) result = _WriteMergedStream(*mergedStream.Get(), keyMap, *output.Get());
        error = output->GetLastSysError();
        if (result == 0 && error == 0) {
            result = _WriteExtraBoxes(*output.Get());
            error = output->GetLastSysError();
        }
        mergedStream.Reset();
        output.Reset();  // closes the file

        if (result == 0 && error == 0) {
            // Replaces a file of the output's name; when the move fails the
            // complete file stays under its ".tmp" name.
            partial.Keep();
            if (std::rename(platform::WideToUtf8(partial.Name()).c_str(), platform::WideToUtf8(fileName).c_str()) !=
                0) {
                SUTURA_LOG(m_logger, LOG_FAILURE, L"-->rename error: the file stays as %s\n", partial.Name().c_str());
                result = sutura::kErrorRenameOutput;
            }
        }
    } catch (const std::bad_alloc&) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY-> Export\r\n");
        result = sutura::ZDE_GENERIC_OUTOFMEMORY;
    }

    if (result == 0 && error == 0 && m_pProgressListener != nullptr)
        m_pProgressListener->OnExportProgress(m_ullProgressTotal, m_ullProgressTotal);
    SUTURA_LOG(m_logger, LOG_TRACE, L"-->export result %d, last error:%d\n", result, error);
    if (result == sutura::kErrorWriteMergedStream && _Cancellation().IsCancelled()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->cancelled\n");
        return E_ABORT;
    }
    if (result == 0 && error == 0) return 0;
    return result != 0 ? result : error;
}

int32_t CEncyptedVideoExporter::_WriteMergedStream(AP4_FileObjectByteStream& mergedStream,
                                                   const AP4_ProtectionKeyMap& keyMap, CWin32FileByteStream& output)
{
    AP4_Result result = AP4_SUCCESS;
    // Without it the final flush would wait for the whole file.
    if (!m_outputSync.Start(output.GetHandle())) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->the background sync of the output cannot start\n");
    }
    // Written through a stream that stops the work once the exporter is
    // cancelled.
    CCancellableOutput target(output, _Cancellation());
    if (!m_key.empty()) {
        AP4_OmaDcfEncryptingProcessor processor(AP4_OMA_DCF_CIPHER_MODE_CTR, nullptr);
        result = processor.GetKeyMap().SetKeys(keyMap);
        AP4_DefaultAtomFactory factory;
        if (result == AP4_SUCCESS) result = mergedStream.Seek(0);
        m_bStopRequested = false;
        if (result == AP4_SUCCESS) result = processor.Process(mergedStream, target, this, &factory);
    } else {
        AP4_LargeSize size = 0;
        result = mergedStream.GetSize(size);
        m_ullProgressTotal = static_cast<uint64_t>(size) + m_ullExtraBoxBytes;
        if (result == AP4_SUCCESS) result = target.Seek(0);
        if (result == AP4_SUCCESS) result = AP4_FileObjectByteStream::CopyRangesTo(&mergedStream, target);
    }
    // The sync stops however the writing went. A write-out that failed in
    // the background is this write's failure: the system may not report it
    // to the final flush again.
    const DWORD synced = m_outputSync.Stop(result == AP4_SUCCESS);
    if (result != AP4_SUCCESS && !m_key.empty() && m_bStopRequested) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->stopped by the progress listener\n");
        return result;
    }
    if (synced != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"-->FlushFileBuffers failed, sys error:%u\n", static_cast<uint32_t>(synced));
    }
    // What is still buffered belongs to the merged stream: it goes out here,
    // so that a failure to write it is not taken for one of the boxes.
    if (result == AP4_SUCCESS) result = output.Flush();
    int32_t error = output.GetLastSysError();
    if (error == 0 && synced != 0) error = static_cast<int32_t>(synced);
    if (result == AP4_SUCCESS && error == 0) return 0;
    SUTURA_LOG(m_logger, LOG_FAILURE, L"-->writing the merged stream failed: result %d, last error:%d\n",
               static_cast<int32_t>(result), error);
    return sutura::kErrorWriteMergedStream;
}

int32_t CEncyptedVideoExporter::_WriteExtraBoxes(CWin32FileByteStream& output)
{
    AP4_Result result = AP4_SUCCESS;
    for (const ExtraBoxTable::value_type& box : m_extraBoxes) {
        const AP4_UI32 payloadSize = static_cast<AP4_UI32>(box.second.size());  // AddBox keeps it below 2^32 - 8
        AP4_UI08 header[kBoxHeaderSize];
        AP4_BytesFromUInt32BE(header, payloadSize + kBoxHeaderSize);
        AP4_BytesFromUInt32BE(header + 4, box.first);
        result = output.Write(header, kBoxHeaderSize);
        if (result == AP4_SUCCESS && payloadSize != 0) {
            AP4_Size written = 0;
            result = output.WritePartial(box.second.data(), payloadSize, written);
            if (result == AP4_SUCCESS && written != payloadSize) result = AP4_ERROR_WRITE_FAILED;
        }
        if (result != AP4_SUCCESS) break;
    }
    if (result == AP4_SUCCESS) result = output.Flush();
    const int32_t error = output.GetLastSysError();
    if (result == AP4_SUCCESS && error == 0) {
        _DiscardExtraBoxes();
        return 0;
    }
    SUTURA_LOG(m_logger, LOG_FAILURE, L"-->writing the extra boxes failed: result %d, last error:%d\n",
               static_cast<int32_t>(result), error);
    return sutura::kErrorWriteExtraBoxes;
}

void CEncyptedVideoExporter::_DiscardExtraBoxes()
{
    m_extraBoxes.clear();
    m_ullExtraBoxBytes = 0;
}

int32_t CEncyptedVideoExporter::Export2(IWeftByteStream** mergedStream)
{
    if (m_bRunning) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->running(%u), key length(%u)\n", static_cast<uint32_t>(m_bRunning),
                   static_cast<uint32_t>(m_key.size()));
        return sutura::kErrorAlreadyRunning;
    }
    if (mergedStream == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->ppMergedStream is null\n");
        return sutura::kErrorInvalidArgument;
    }
    *mergedStream = nullptr;
    m_bRunning = true;

    AP4_File* mergedFile = m_pMergedFile->Merge();
    if (mergedFile == nullptr) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->AP4_MergedFile::Merge return null\n");
        return sutura::kErrorFailure;
    }
    typedef CAP4Ptr<AP4_FileObjectByteStream> MergedPtr;
    MergedPtr stream = MergedPtr::Adopt(AP4_FileObjectByteStream::CreateInstance(mergedFile, m_logger));  // count 1
    int result = 0;
    if (!stream) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->CreateInstance return NULL.\n");
        result = AP4_ERROR_OUT_OF_MEMORY;
    }
    if (result == 0) {
        result = stream->Init();
        if (result != 0) SUTURA_LOG(m_logger, LOG_TRACE, L"-->call Init return %d\n", result);
    }
    if (result == 0) {
        std::unique_ptr<CByteStream> wrapper(new (std::nothrow) CByteStream(stream.Get()));  // its own reference
        if (!wrapper) {
            SUTURA_LOG(m_logger, LOG_TRACE, L"-->new CByteStream failed \n");
            result = AP4_ERROR_OUT_OF_MEMORY;
        } else {
            m_pMergedStream = std::move(wrapper);
            *mergedStream = m_pMergedStream.get();
            AP4_LargeSize size = 0;
            stream->GetSize(size);
            m_ullProgressTotal = static_cast<uint64_t>(size);
            // The boxes are not part of the stream.
            _DiscardExtraBoxes();
        }
    }
    stream.Reset();

    if (result == 0 && m_pProgressListener != nullptr)
        m_pProgressListener->OnExportProgress(m_ullProgressTotal, m_ullProgressTotal);
    SUTURA_LOG(m_logger, LOG_TRACE, L"-->export result %d\n", result);
    return result == 0 ? 0 : result - sutura::kMediaResultOffset;
}
