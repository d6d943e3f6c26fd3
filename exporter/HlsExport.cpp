// The HLS export of the exporter: the driver (AddM3U8UrlAndExport and its
// phases), the segment pipeline (WriteMData) and the asynchronous read of
// one segment (ReadByteStream).
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "exporter/AsyncCallbacks.h"
#include "exporter/CorePlayer.h"
#include "exporter/EncyptedVideoExporter.h"
#include "platform/CodePage.h"
#include "platform/Time.h"
#include "sutura/SuturaResults.h"

using sutura::CComPtr;
using sutura::LOG_FAILURE;
using sutura::LOG_TRACE;
using sutura::LOG_WARNING;
using ZDCommon::Helper::WaitableAsyncCallback;

// An assertion whose line quotes `text`, for conditions on reference
// holders that read as pointer tests ("spX != NULL").
#define HLS_ASSERT_AS(condition, text)                                          \
    do {                                                                         \
        if (!(condition)) {                                                      \
            static const ::sutura::CLogSite sutura_log_site_ = SUTURA_LOG_SITE_; \
            ::sutura::LogAssertFailure(sutura_log_site_, __LINE__, text);        \
        }                                                                        \
    } while (0)

namespace {

// How long an aborted initialisation may take before a warning.
const DWORD kAbortWaitMilliseconds = 500;

// Milliseconds of the performance counter; the frequency is read once.
int64_t StopwatchMilliseconds()
{
    // A frequency of zero, as after a failed query, becomes 1 here, because the return statement
    // divides by it.
    static const int64_t frequency = [] {
        LARGE_INTEGER value;
        value.QuadPart = 0;
        QueryPerformanceFrequency(&value);
        return value.QuadPart > 0 ? value.QuadPart : 1;
    }();
    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    QueryPerformanceCounter(&counter);
    // Whole seconds and the remainder are scaled apart, so the full counter is not multiplied by
    // 1000, which could overflow 64 bits. With a frequency of 10,000,000 and a counter of
    // 25,005,000, the first term gives 2 * 1000 and the second 5,005,000 * 1000 / 10,000,000 =
    // 500, so the answer is 2500 ms.
    return counter.QuadPart / frequency * 1000 + counter.QuadPart % frequency * 1000 / frequency;
}

int32_t ElapsedMilliseconds(DWORD startTick)
{
    // The subtraction is unsigned, so it stays right when the tick count wraps to zero between the
    // two readings: a start of 0xFFFFFFF0 and a current tick of 0x10 give 0x20, 32 ms. The cast
    // suits the %d of the log lines and keeps spans below 2^31 ms positive.
    return static_cast<int32_t>(GetTickCount() - startTick);
}

// A path in the ANSI code page for the C library; false when it cannot be
// converted (an empty or null path converts to an empty one).
bool ToAnsiPath(const wchar_t* path, std::string& converted)
{
    // Cleared first, and filled only by the final swap, so a caller finds an empty string after a
    // failure and not a partly converted path.
    converted.clear();
    if (path == nullptr || *path == L'\0') return true;
    // The first call only measures. With a source length of -1 the terminating NUL is converted
    // and counted too, so a path "abc" gives 4 in a single-byte code page; the buffer takes those
    // 4 bytes and is then cut to 3.
    const int size = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, path, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, path, -1, &buffer[0], size, nullptr, nullptr) != size)
        return false;
    buffer.resize(static_cast<size_t>(size) - 1);  // the converted NUL
    converted.swap(buffer);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- the driver

int32_t CEncyptedVideoExporter::AddM3U8UrlAndExport(const wchar_t* url, const wchar_t* outputPath)
{
    // Nothing may escape to the host. What a failed allocation interrupts
    // (the engine, the segment buffer) the destructor disposes of.
    try {
        // The std::wstring and std::string objects built in the driver can throw, as can
        // allocations in the phases below it; the split into two methods lets one handler cover
        // them all.
        return _AddM3U8UrlAndExport(url, outputPath);
    } catch (const std::bad_alloc&) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY-> AddM3U8UrlAndExport\r\n");
        // The same release as on the driver's other failure paths: an interrupted export does not
        // keep the writer.
        m_pHlsFileByteStream.Reset();
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }
}

int32_t CEncyptedVideoExporter::_AddM3U8UrlAndExport(const wchar_t* url, const wchar_t* outputPath)
{
    // Checked before anything is changed, so a call with a null argument leaves the summary of an
    // earlier export readable.
    if (url == nullptr || outputPath == nullptr) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"AddM3U8UrlAndExport: url or output path is null\r\n");
        return sutura::kErrorInvalidArgument;
    }
    SUTURA_LOG(m_logger, LOG_TRACE, L"AddM3U8UrlAndExport start:  %s", outputPath);
    // From here until the last step succeeds, GetExportSummary answers with a failure. The fields
    // are zeroed as well, because values noted while the segments are read go straight into this
    // structure and must not add to those of an earlier export.
    m_bHaveExportSummary = false;
    m_exportSummary = SuturaExportSummary();
    // All writing goes to the output path with ".tmp" appended ("movie.mp4" becomes
    // "movie.mp4.tmp"), so an unfinished export does not appear under the name the host asked for.
    const std::wstring tempPath = std::wstring(outputPath) + L".tmp";
    const DWORD startTick = GetTickCount();

    // The phases depend on one another: the writer made here is used by each later one. The driver
    // reports one code per phase; the code that CreateExportFile itself returned is not passed on.
    if (CreateExportFile(tempPath.c_str()) != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"CreateExportFile error \r\n");
        m_pHlsFileByteStream.Reset();
        return sutura::kErrorCreateExportFile;
    }
    SUTURA_LOG(m_logger, LOG_TRACE, L"CreateExportFile success \r\n");

    // On a failure the writer is released at once, which writes out what it
    // holds and closes the ".tmp" file: what was decoded stays in it.
    const int32_t written = WriteMData(url);
    if (written != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"WriteMData error \r\n");
        m_pHlsFileByteStream.Reset();
        // A track the playlist declares and the stream lacks is a failure
        // of its own kind, for the host to say so.
        return written == sutura::kErrorTrackMissing ? written : sutura::kErrorWriteMData;
    }
    SUTURA_LOG(m_logger, LOG_TRACE, L"WriteMData success \r\n");

    if (WriteMoov() != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"WriteMoov error \r\n");
        m_pHlsFileByteStream.Reset();
        return sutura::kErrorWriteMoov;
    }
    SUTURA_LOG(m_logger, LOG_TRACE, L"WriteMoov success \r\n");
    // Taken while the writer is still held, since the time line and the video's duration are read
    // from it. The numbers stay hidden from the host until m_bHaveExportSummary is set at the end.
    _SummarizeExport();

    const int32_t result = ReviseWrite();
    if (result != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ReviseWrite error \r\n");
        m_pHlsFileByteStream.Reset();
        return sutura::kErrorReviseWrite;
    }
    SUTURA_LOG(m_logger, LOG_TRACE, L"ReviseWrite success \r\n");

    // The writer empties the table.
    const int extraBoxes = m_pHlsFileByteStream->WriteExtraBoxes(m_extraBoxes);
    // The byte count describes m_extraBoxes and is reset along with it, before the result is
    // looked at, so the two also agree when writing the boxes failed.
    m_ullExtraBoxBytes = 0;
    // Unlike the earlier phases, the writer's own code goes to the host unchanged here.
    if (extraBoxes != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"WriteExtraBoxes error \r\n");
        m_pHlsFileByteStream.Reset();
        return extraBoxes;
    }
    // The file has to be closed before the rename, because Windows refuses to rename a file that
    // is open without delete sharing. This closes the file only; the writer object remains
    // referenced by the member.
    m_pHlsFileByteStream->CloseExportFile();

    // The complete file takes the output's name, replacing a file of that
    // name; when it cannot, it stays under the ".tmp" name.
    std::string ansiOutput;
    std::string ansiTemp;
    // The conditions run left to right, so the rename is not attempted unless both paths could be
    // converted. A failed conversion is therefore reported in the same way as a failed rename.
    if (!ToAnsiPath(outputPath, ansiOutput) || !ToAnsiPath(tempPath.c_str(), ansiTemp) ||
        std::rename(ansiTemp.c_str(), ansiOutput.c_str()) != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"rename error: the file stays as %s\r\n", tempPath.c_str());
        return sutura::kErrorRenameOutput;
    }

    SUTURA_LOG(m_logger, LOG_TRACE, L"AddM3U8UrlAndExport end:  %s, consuming time = %d\r\n", outputPath,
               ElapsedMilliseconds(startTick));
    // Set last, so a summary can be read only for an export that passed every step, the rename
    // included.
    m_bHaveExportSummary = true;
    return result;
}

void CEncyptedVideoExporter::_SummarizeExport()
{
    SuturaExportSummary& summary = m_exportSummary;
    // The full size of the structure; GetExportSummary replaces it in the caller's copy with the
    // number of bytes it handed over.
    summary.size = sizeof(summary);
    const CHLSTimeLine& timeLine = m_pHlsFileByteStream->GetTimeLine();
    summary.sections = timeLine.SectionCount();
    summary.exportedMs = m_pHlsFileByteStream->GetVideoMilliseconds();
    const CHLSTimeLine::Track video = CHLSTimeLine::kVideo;
    const CHLSTimeLine::Track audio = CHLSTimeLine::kAudio;
    summary.videoRepeated = timeLine.Dropped(video, CHLSTimeLine::kDropRepeated);
    summary.audioRepeated = timeLine.Dropped(audio, CHLSTimeLine::kDropRepeated);
    summary.videoUntimed = timeLine.Dropped(video, CHLSTimeLine::kDropUntimed);
    summary.audioUntimed = timeLine.Dropped(audio, CHLSTimeLine::kDropUntimed);
    summary.videoUnreadable = timeLine.Dropped(video, CHLSTimeLine::kDropUnreadable);
    summary.audioUnreadable = timeLine.Dropped(audio, CHLSTimeLine::kDropUnreadable);
    // (The playlist's durations were noted while its segments were read.)
    const uint64_t exported = summary.exportedMs;
    const uint64_t listed = summary.playlistMs;
    // Both values are unsigned, so the smaller is taken from the larger to avoid wrapping.
    const uint64_t difference = exported > listed ? exported - listed : listed - exported;
    // One target duration of difference is tolerated, and a target of zero turns the check off.
    // With a target of 6000 ms, 9000 ms exported against 10,000 ms listed passes, while 3000 ms
    // differs by 7000 and is logged. The warning does not change the result of the export.
    if (summary.targetDurationMs > 0 && difference > summary.targetDurationMs) {
        SUTURA_LOG(m_logger, LOG_WARNING,
                   L"the exported video lasts %I64u ms, the playlist's segments %I64u ms\r\n",
                   static_cast<unsigned long long>(exported), static_cast<unsigned long long>(listed));
    }
}

int32_t CEncyptedVideoExporter::GetExportSummary(SuturaExportSummary* summary)
{
    // The caller must set `size` to the bytes it has room for before the call; less than two
    // 32-bit fields is refused.
    if (summary == nullptr || summary->size < 2 * sizeof(uint32_t)) return sutura::kErrorInvalidArgument;
    if (!m_bHaveExportSummary) return sutura::kErrorFailure;
    // The smaller of the two sizes is copied, so a host whose structure is shorter or longer than
    // this one can still call. One that passes 16 gets the first 16 bytes; in a longer structure
    // the bytes past the copy are left as they were.
    const uint32_t size = summary->size < sizeof(m_exportSummary) ? summary->size : sizeof(m_exportSummary);
    std::memcpy(summary, &m_exportSummary, size);
    // Needed after the copy, which may have put this side's full structure size into the field.
    summary->size = size;
    return 0;
}

int32_t CEncyptedVideoExporter::CreateExportFile(const wchar_t* tempPath)
{
    typedef sutura::CAP4Ptr<AP4_HLSFileByteStream> WriterPtr;
    // Adopt takes over the reference the new object starts with, without adding another. A writer
    // left from an earlier export is replaced by this assignment.
    m_pHlsFileByteStream = WriterPtr::Adopt(new (std::nothrow) AP4_HLSFileByteStream(m_logger));  // count 1
    if (!m_pHlsFileByteStream) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY->  m_pHlsFileByteStream = new FAILED \r\n");
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }
    const int result = m_pHlsFileByteStream->CreateExportFile(tempPath);
    if (result != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"m_pHlsFileByteStream->CreateExportFile error \r\n");
        // The writer stays in the member after a failure; releasing it is left to the driver.
        return result;
    }
    return 0;
}

int32_t CEncyptedVideoExporter::WriteMoov()
{
    // The phases are public, so they can be called without CreateExportFile having made a writer.
    if (!m_pHlsFileByteStream) return sutura::kErrorWriteMoov;
    return m_pHlsFileByteStream->WriteMoov();
}

int32_t CEncyptedVideoExporter::ReviseWrite()
{
    if (!m_pHlsFileByteStream) return sutura::kErrorReviseWrite;
    return m_pHlsFileByteStream->ReviseMDataHead();
}

// ---------------------------------------------------------------- the segment pipeline

int32_t CEncyptedVideoExporter::WriteMData(const wchar_t* url)
{
    SUTURA_LOG(m_logger, LOG_TRACE, L"CEncyptedVideoExporter::WriteMData\r\n");
    // The encryption set-up comes before the first segment reaches the writer. It needs the
    // writer, so CreateExportFile must have succeeded before this method is called.
    const int prepared = PrepareForEncrypting();
    if (prepared != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"PrepareForEncrypting failed:%.8X\r\n", prepared);
        return sutura::kErrorPrepareForEncrypting;
    }
    // This buffer exists only while WriteMData runs; ReadByteStream answers E_POINTER when it is
    // absent.
    m_m3u8ByteStream.reset(new (std::nothrow) CM3U8ByteStream(m_logger));
    if (!m_m3u8ByteStream) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"ZDE_GENERIC_OUTOFMEMORY-> m_m3u8ByteStream = new failed \r\n");
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }
    const DWORD startTick = GetTickCount();
    // Its outcome does not stop the export: an engine that could not start
    // fails the calls below.
    static_cast<void>(sutura::InitializeCoreSDK());

    HRESULT result = S_OK;
    {
        // These references live in a block of their own so that they are released before the
        // engine is closed further down.
        CComPtr<IUnknown> spSourceStream;
        CComPtr<ZDCorePlayer::IRealySourceStream> spRealySourceStream;
        CComPtr<ZDCommon::ICancellationTokenSource> spTokenSource;
        result = _OpenSource(url, spSourceStream, spRealySourceStream);
        if (SUCCEEDED(result)) {
            // One token source serves both the initialisation and the segment loop, so cancelling
            // it reaches either of them.
            result = ZDCommon_CreateCancellationTokenSource(spTokenSource.Receive());
            if (FAILED(result) || !spTokenSource) {
                SUTURA_LOG(m_logger, LOG_FAILURE, L"ZDCommon_CreateCancellationTokenSource failed: hr = 0x%.8X\r\n",
                           result);
                // A success code without an object would let the steps below use a null pointer,
                // so it is turned into a failure.
                if (SUCCEEDED(result)) result = E_POINTER;
            }
        }
        // A source that is already initialised, or is being initialised, is not asked to start
        // again.
        if (SUCCEEDED(result) && !spRealySourceStream->IsInitialized() && !spRealySourceStream->IsInitializing())
            result = _InitializeSource(spRealySourceStream.Get(), spTokenSource.Get());
        if (SUCCEEDED(result)) result = _ReadSegments(spRealySourceStream.Get(), spTokenSource.Get());
    }

    // Clean-up, whatever happened above (the source's references are gone).
    if (m_spHlsEngine) {
        // The engine is a member set by _OpenSource, so it can be present even when a later step
        // failed. It is closed explicitly first, and only then is the reference dropped.
        m_spHlsEngine->Close();
        m_spHlsEngine.Reset();
    }
    m_m3u8ByteStream.reset();
    m_audioByteStream.reset();
    SUTURA_LOG(m_logger, LOG_TRACE, L"WriteMdata consuming time:  %d\r\n", ElapsedMilliseconds(startTick));
    // Every success is 0 for the driver, which fails on anything else.
    return SUCCEEDED(result) ? 0 : result;
}

HRESULT CEncyptedVideoExporter::_OpenSource(const wchar_t* url, CComPtr<IUnknown>& spSourceStream,
                                            CComPtr<ZDCorePlayer::IRealySourceStream>& spRealySourceStream)
{
    ZDCorePlayer::ICorePlayerService* spCorePlayerService = sutura::GetCorePlayerService();
    // Starts as a failure, so that a missing service ends in the same error branch as a failed
    // engine creation.
    HRESULT hr = E_POINTER;
    if (spCorePlayerService != nullptr)
        hr = spCorePlayerService->CreateHttpLiveStreamingEngine(url, 0, 0, m_spHlsEngine.Receive());
    if (FAILED(hr) || !m_spHlsEngine) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"CreateHttpLiveStreamingEngine failed: hr = 0x%.8X\r\n", hr);
        return sutura::kErrorCreateEngine;
    }
    hr = m_spHlsEngine->GetSourceStream(spSourceStream.Receive());
    if (FAILED(hr) || !spSourceStream) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"IHlsEngine::GetSourceStream failed: hr = 0x%.8X\r\n", hr);
        return sutura::kErrorGetSourceStream;
    }
    hr = spSourceStream->QueryInterface(ZDCorePlayer::IID_IRealySourceStream,
                                        reinterpret_cast<void**>(spRealySourceStream.Receive()));
    HLS_ASSERT_AS(spRealySourceStream, L"spRealySourceStream != NULL");
    // The pointer decides, not the code: a success that brought no interface becomes
    // E_NOINTERFACE, so S_OK from this method means that the stream can be used.
    if (!spRealySourceStream) return FAILED(hr) ? hr : E_NOINTERFACE;
    return S_OK;
}

HRESULT CEncyptedVideoExporter::_InitializeSource(ZDCorePlayer::IRealySourceStream* pRealySourceStream,
                                                  ZDCommon::ICancellationTokenSource* pTokenSource)
{
    const int64_t stopwatchStart = StopwatchMilliseconds();
    CComPtr<ZDCorePlayer::IInitialize> spInitialize;
    HRESULT hr = pRealySourceStream->QueryInterface(ZDCorePlayer::IID_IInitialize,
                                                    reinterpret_cast<void**>(spInitialize.Receive()));
    HLS_ASSERT_AS(spInitialize, L"spInitialize != NULL");
    if (!spInitialize) return FAILED(hr) ? hr : E_NOINTERFACE;

    // The callback's constructor is given the address of hr, so hr must start as a success. When
    // the allocation itself yields null, no constructor runs, hr stays S_OK and the next line
    // supplies E_OUTOFMEMORY.
    hr = S_OK;
    typedef CComPtr<WaitableAsyncCallback> CallbackPtr;
    CallbackPtr spCallback = CallbackPtr::Adopt(new (std::nothrow) WaitableAsyncCallback(&hr));  // count 1
    if (!spCallback && SUCCEEDED(hr)) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) {
        SUTURA_LOG(m_logger, LOG_FAILURE,
                   L"ZDE_GENERIC_OUTOFMEMORY-> Create WaitableAsyncCallback failed: hr = 0x%.8X\r\n", hr);
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }

    hr = spInitialize->BeginInitialize(spCallback.Get(), pTokenSource->GetToken());
    if (FAILED(hr)) {
        SUTURA_ASSERT(SUCCEEDED(hr));
        SUTURA_LOG(m_logger, LOG_FAILURE, L"spInitialize->BeginInitialize failed: hr = 0x%.8X\n", hr);
        return sutura::kErrorBeginInitialize;
    }

    // Blocks until the callback is signalled. E_ABORT is handled apart from other outcomes, as the
    // branch below has to wind the operation down before it returns.
    hr = spCallback->Wait(INFINITE);
    SUTURA_ASSERT(SUCCEEDED(hr) || hr == E_ABORT);
    if (hr == E_ABORT) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"Abort initializing source stream...\n");
        pTokenSource->Cancel();
        const DWORD cancelTick = GetTickCount();
        // A second wait follows the cancellation, so that the method does not return while the
        // operation may still be running. The limit only decides when a warning is logged: on
        // E_PENDING the wait is resumed without a limit.
        HRESULT hr2 = spCallback->Wait(kAbortWaitMilliseconds);
        if (hr2 == E_PENDING) {
            // The negation of a string literal is false, so this assertion fails whenever the
            // branch is reached.
            SUTURA_ASSERT(!"Timeout!!!");
            SUTURA_LOG(m_logger, LOG_WARNING, L"Wait aborting operation timeout: %d ms, continue waiting ...\r\n",
                       ElapsedMilliseconds(cancelTick));
            hr2 = spCallback->Wait(INFINITE);
        }
        SUTURA_ASSERT(SUCCEEDED(hr2));
        SUTURA_LOG(m_logger, LOG_TRACE, L"Creating media source is aborted.\n");
        return E_ABORT;
    }

    // The wait only tells that the operation has finished; whether the initialisation succeeded
    // comes from this call, given the operation the callback received.
    hr = spInitialize->EndInitialize(spCallback->GetOperation());
    if (FAILED(hr)) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"spInitialize->EndInitialize failed: hr = 0x%.8X\n", hr);
        return hr;
    }
    SUTURA_LOG(m_logger, LOG_TRACE, L"[Performance]Initialize source stream spend %d ms\n",
               static_cast<int32_t>(StopwatchMilliseconds() - stopwatchStart));
    return hr;
}

// ---------------------------------------------------------------- reading one segment

HRESULT CEncyptedVideoExporter::ReadByteStream(ZDCorePlayer::IByteStream* pByteStream)
{
    if (!m_m3u8ByteStream) return E_POINTER;
    return _AppendByteStream(pByteStream, *m_m3u8ByteStream);
}

HRESULT CEncyptedVideoExporter::_AppendByteStream(ZDCorePlayer::IByteStream* pByteStream, CM3U8ByteStream& into)
{
    if (pByteStream == nullptr) return E_POINTER;
    const uint64_t announced = pByteStream->GetLength();
    // Tested on the 64-bit value before it is narrowed. A length of 0x100000010 would otherwise
    // become 16 and pass for a tiny segment. Exactly kMaxSegmentLength is still accepted.
    if (announced > kMaxSegmentLength) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"[Sutura] segment too large: size = %I64u\r\n", announced);
        return E_OUTOFMEMORY;
    }
    const uint32_t length = static_cast<uint32_t>(announced);

    // The segment is read straight into the segment buffer, behind what it
    // holds, a block of the buffer at a time; only the bytes that arrive
    // become part of it.
    HRESULT result = S_OK;
    // `offset` and `remaining` add up to `length` after every pass; `offset` serves only the log
    // line at the end. A length of zero skips the loop and returns S_OK with nothing appended.
    uint32_t offset = 0;
    uint32_t remaining = length;
    while (remaining > 0 && !pByteStream->IsEndOfStream()) {
        uint32_t room = 0;
        // `room` receives how much may be read in this pass. If 65,536 bytes are lent for a
        // segment of 100,000, the next pass asks for the remaining 34,464. When a later pass
        // fails, the blocks appended before it stay in `into`.
        uint8_t* buffer = into.BeginAppend(remaining, room);
        if (buffer == nullptr) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"[Sutura]  new failed:  size = %d\r\n", static_cast<int32_t>(length));
            result = E_OUTOFMEMORY;
            break;
        }
        CComPtr<ZDCommon::ICancellationTokenSource> spTokenSource;
        HRESULT hr = ZDCommon_CreateCancellationTokenSource(spTokenSource.Receive());
        if (FAILED(hr) || !spTokenSource) {
            SUTURA_LOG(m_logger, LOG_FAILURE,
                       L"[Sutura] ZDCommon_CreateCancellationTokenSource failed: hr = 0x%.8X\r\n", hr);
            result = FAILED(hr) ? hr : E_POINTER;
            break;
        }
        typedef CComPtr<ReadAsyncCallback> CallbackPtr;
        // The callback reports through `result`, which is still a success here because each
        // failure in an earlier pass has left the loop.
        CallbackPtr spCallback = CallbackPtr::Adopt(new (std::nothrow) ReadAsyncCallback(pByteStream, &result));  // 1
        if (!spCallback) result = E_OUTOFMEMORY;
        if (FAILED(result)) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"[Sutura] Create ReadAsyncCallback failed: hr = 0x%.8X\r\n", result);
            break;
        }
        // The read fills the lent memory directly, so `into` must not be touched until the wait
        // below has returned.
        hr = pByteStream->BeginRead(buffer, room, spCallback.Get(), spTokenSource->GetToken());
        if (FAILED(hr)) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"[Sutura]  IByteStream::BeginRead failed: hr = 0x%.8X\r\n", hr);
            result = hr;
            break;
        }
        hr = spCallback->Wait(INFINITE);
        SUTURA_ASSERT(SUCCEEDED(hr));
        // Two outcomes are merged: a failed wait gives its own code, otherwise the result of the
        // read itself counts.
        result = SUCCEEDED(hr) ? spCallback->GetResult() : hr;
        if (FAILED(result)) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"[Sutura] Read data failed: hr = 0x%.8X, %d\r\n", result, result);
            break;
        }
        const uint32_t read = spCallback->GetBytesRead();
        // A count above `room` cannot be true of the memory lent. Accepting it would append bytes
        // that were not read and could make the unsigned `remaining` wrap to a huge value.
        if (read > room) {
            SUTURA_LOG(m_logger, LOG_FAILURE, L"[Sutura] Read data failed: %u bytes read, %u asked\r\n", read,
                       room);
            result = E_UNEXPECTED;
            break;
        }
        // A read that brings nothing ends the segment, as its end would.
        if (read == 0) break;
        // Only the bytes that arrived are appended.
        into.EndAppend(read);
        remaining -= read;
        offset += read;
    }
    if (SUCCEEDED(result) && remaining != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"[Sutura] segment ended early: %u of %u bytes\r\n", offset, length);
    }
    return result;
}
