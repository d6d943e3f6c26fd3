#include "exporter/EncyptedVideoExporter.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "platform/Folders.h"
#include "sutura/SuturaResults.h"

using sutura::CLoggerRef;
using sutura::LOG_TRACE;

namespace {

// Where the exporter's log file lives below the application-data folder.
const wchar_t kLogFileTail[] = L"/Norvane/Halcyte/Log/Sutura.log";

}  // namespace

CLoggerRef AcquireHostLogger(IHostContext* hostContext)
{
    CLoggerRef logger;
    if (hostContext != nullptr) {
        sutura::CComPtr<IUnknown> sink;
        // The results of these queries are not looked at: an empty pointer after a call is what
        // moves the search on to the next source.
        hostContext->QueryService(ZDCommon::SID_LogService, ZDCommon::IID_ILogSink,
                                  reinterpret_cast<void**>(sink.Receive()));
        if (sink) {
            sink->QueryInterface(ZDCommon::IID_ILogger, reinterpret_cast<void**>(logger.Receive()));
            if (!logger) ZDCommon_CreateLoggerFromSink(sink.Get(), logger.Receive());
        }
    }
    if (!logger) ZDCommon_GetGlobalLogger(logger.Receive());
    return logger;
}

CEncyptedVideoExporter::CEncyptedVideoExporter(IHostContext* hostContext)
{
    CLoggerRef baseLogger = AcquireHostLogger(hostContext);
    if (!baseLogger) {
        wchar_t folder[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder))) {
            const std::wstring path = std::wstring(folder) + kLogFileTail;
            CLoggerRef fileLogger;
            ZDCommon_CreateSimpleLogger(path.c_str(), fileLogger.Receive());
        }
    }
    if (baseLogger) baseLogger->CreateTaggedLogger(L"[Sutura]", m_logger.Receive());
    SUTURA_LOG(m_logger, LOG_TRACE, L"CEncyptedVideoExporter Constructed\r\n");
    m_pMergedFile = std::make_unique<AP4_MergedFile>(m_logger);
    if (FAILED(ZDCommon_CreateCancellationTokenSource(m_spCancellationSource.Receive()))) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->no cancellation source: the merge cannot be cancelled\n");
    }
    std::srand(static_cast<unsigned int>(std::time(nullptr)));
}

CCancellation CEncyptedVideoExporter::_Cancellation() const
{
    return m_spCancellationSource ? CCancellation(m_spCancellationSource->GetToken()) : CCancellation();
}

CEncyptedVideoExporter::~CEncyptedVideoExporter()
{
    SUTURA_LOG(m_logger, LOG_TRACE, L"CEncyptedVideoExporter Destructed\r\n");
    m_extraBoxes.clear();
    m_pMergedStream.reset();
    m_m3u8ByteStream.reset();
    m_pHlsFileByteStream.Reset();
    // An engine is still here when an exception left WriteMData before its own clean-up; it is
    // closed before its reference goes.
    if (m_spHlsEngine) {
        m_spHlsEngine->Close();
        m_spHlsEngine.Reset();
    }
    // Deletes the temporary files of the transport-stream pieces too.
    m_pMergedFile.reset();
}

int32_t CEncyptedVideoExporter::SetKey(const uint8_t* key, uint32_t length)
{
    if (m_bRunning) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->running\n");
        return 0;
    }
    // A null key of another length falls through to the length check, so the copy below is reached
    // with a non-null pointer and a length of 16.
    if (key == nullptr && length == kKeySize) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->key is null\n");
        return sutura::kErrorInvalidArgument;
    }
    if (length != kKeySize) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->key len[%d] error\n", static_cast<int32_t>(length));
        return sutura::kErrorInvalidArgument;
    }
    m_key.assign(key, key + kKeySize);
    return 0;
}

int CEncyptedVideoExporter::PrepareForEncrypting()
{
    SUTURA_LOG(m_logger, LOG_TRACE, L"CEncyptedVideoExporter::PrepareForEncrypting\r\n");
    if (!m_pHlsFileByteStream) return AP4_ERROR_INVALID_STATE;
    return m_pHlsFileByteStream->PrepareForEncrypting(m_key);
}

int32_t CEncyptedVideoExporter::Reserved2(uint32_t)
{
    return 0;
}

int32_t CEncyptedVideoExporter::Reserved4(uint32_t)
{
    return 0;
}

int32_t CEncyptedVideoExporter::AddBox(uint32_t type, const uint8_t* data, uint32_t length)
{
    if (m_bRunning) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->running\n");
        return 0;
    }
    if (data == nullptr && length != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->pData is null, but length is larger than zero\n");
        return sutura::kErrorInvalidArgument;
    }
    // The box's size field is 32 bits and counts its header.
    if (length > UINT32_MAX - kBoxHeaderSize) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->box length[%u] too large\n", length);
        return sutura::kErrorInvalidArgument;
    }
    // The copy is made before the table is touched, so a failed allocation here leaves both the
    // table and its byte count as they were.
    std::vector<uint8_t> block;
    try {
        block.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY-> AddBox length = %u\r\n", length);
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }
    auto existing = m_extraBoxes.find(type);
    if (existing != m_extraBoxes.end()) {
        // A repeated type replaces the earlier box, whose share is taken out first: 100 bytes
        // replaced by 20 take the count from 108 to 0, and the addition below makes it 28.
        m_ullExtraBoxBytes -= existing->second.size() + kBoxHeaderSize;
        existing->second.swap(block);
    } else {
        try {
            m_extraBoxes.emplace(type, std::move(block));
        } catch (const std::bad_alloc&) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY-> AddBox length = %u\r\n", length);
            return sutura::ZDE_GENERIC_OUTOFMEMORY;
        }
    }
    m_ullExtraBoxBytes += static_cast<uint64_t>(length) + kBoxHeaderSize;
    return 0;
}

int32_t CEncyptedVideoExporter::SetProgressListener(IExportProgressListener* listener)
{
    if (m_bRunning) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->running\n");
        return 0;
    }
    m_pProgressListener = listener;
    return 0;
}

AP4_Result CEncyptedVideoExporter::OnProgress(unsigned int step, unsigned int total)
{
    if (m_key.empty()) return AP4_FAILURE;
    m_ullProgressTotal = static_cast<uint64_t>(total) + m_ullExtraBoxBytes;
    if (m_pProgressListener == nullptr) return AP4_SUCCESS;
    // One less than step is reported: step 3 gives 2, and steps 0 and 1 both give 0, since
    // subtracting from 0 would wrap.
    const uint64_t done = step == 0 ? 0 : static_cast<uint64_t>(step) - 1;
    if (m_pProgressListener->OnExportProgress(done, m_ullProgressTotal) == 0) return AP4_SUCCESS;
    // A non-zero answer from the listener is a request to stop: the flag records it, and the
    // failure returned next tells the processor.
    m_bStopRequested = true;
    return AP4_FAILURE;
}

void CEncyptedVideoExporter::OnFileSizeChanged(uint64_t size)
{
    // Noted before the listener is tested, so the background sync hears of written data whether or
    // not progress is reported.
    m_outputSync.Wrote();
    if (m_pProgressListener != nullptr && m_key.empty()) m_pProgressListener->OnExportProgress(size, m_ullProgressTotal);
}

void CEncyptedVideoExporter::ReportProgress(uint64_t done, uint64_t total)
{
    if (m_pProgressListener != nullptr && m_key.empty()) m_pProgressListener->OnExportProgress(done, total);
}
