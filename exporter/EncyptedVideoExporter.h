#ifndef SUTURA_EXPORTER_ENCYPTED_VIDEO_EXPORTER_H
#define SUTURA_EXPORTER_ENCYPTED_VIDEO_EXPORTER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap4/crypto/Ap4ProtectionKeyMap.h"
#include "ap4/processor/Ap4Processor.h"
#include "exporter/Cancellation.h"
#include "exporter/M3U8ByteStream.h"
#include "hls/HLSFileByteStream.h"
#include "host/ZDCorePlayer.h"
#include "merge/FileObjectByteStream.h"
#include "merge/MergedFile.h"
#include "streams/BackgroundFileSync.h"
#include "streams/ByteStream.h"
#include "support/Log.h"
#include "streams/Win32FileByteStream.h"
#include "sutura/Sutura.h"
#include "sutura/SuturaResults.h"

class CHlsSegmentFeed;

// Finds the logger a new exporter uses: the host context's log sink (as a
// logger, or wrapped by the common library), else the global logger.
sutura::CLoggerRef AcquireHostLogger(IHostContext* hostContext);

// The exporter object handed to hosts.
class CEncyptedVideoExporter : public IExportEncryptedVideo,
                               public AP4_Processor::ProgressListener,
                               public CWin32FileByteStream::IFileInfoListener {
public:
    static const uint32_t kKeySize = 16;
    static const uint32_t kBoxHeaderSize = 8;
    typedef std::map<uint32_t, std::vector<uint8_t>> ExtraBoxTable;

    explicit CEncyptedVideoExporter(IHostContext* hostContext);
    ~CEncyptedVideoExporter() override;
    CEncyptedVideoExporter(const CEncyptedVideoExporter&) = delete;
    CEncyptedVideoExporter& operator=(const CEncyptedVideoExporter&) = delete;

    // IExportEncryptedVideo
    int32_t SetKey(const uint8_t* key, uint32_t length) override;
    int32_t Reserved2(uint32_t value) override;
    int32_t AddStream(IWeftByteStream* input) override;
    int32_t Reserved4(uint32_t value) override;
    int32_t AddM3U8UrlAndExport(const wchar_t* url, const wchar_t* outputPath) override;
    int32_t AddBox(uint32_t type, const uint8_t* data, uint32_t length) override;
    int32_t SetProgressListener(IExportProgressListener* listener) override;
    int32_t Export(const wchar_t* fileName) override;
    int32_t Export2(IWeftByteStream** mergedStream) override;
    int32_t GetExportSummary(SuturaExportSummary* summary) override;

    // AP4_Processor::ProgressListener: progress of the encrypted merge export.
    AP4_Result OnProgress(unsigned int step, unsigned int total) override;
    // CWin32FileByteStream::IFileInfoListener: progress of the plain merge export.
    void OnFileSizeChanged(uint64_t size) override;
    // Progress of the HLS export.
    void ReportProgress(uint64_t done, uint64_t total);

    // Hands a copy of the key to the HLS writer's encryption set-up and
    // returns its result (the writer must exist).
    int PrepareForEncrypting();

    // The phases of the HLS export (AddM3U8UrlAndExport runs them in order).
    // Creates the writer over the temporary file: 0, -19010 or the writer's
    // failure.
    int32_t CreateExportFile(const wchar_t* tempPath);
    // Reads the playlist's segments through the core player into the
    // writer: 0, or a negative result.
    int32_t WriteMData(const wchar_t* url);
    int32_t WriteMoov();
    int32_t ReviseWrite();
    // Appends the bytes of one segment's stream to the segment buffer;
    // negative when the segment could not be read completely.
    HRESULT ReadByteStream(ZDCorePlayer::IByteStream* pByteStream);
    // The segment buffer's largest segment: the buffer's 32-bit size must
    // hold a batch below 5 MiB plus one segment, and no HLS segment comes
    // near it.
    static const uint32_t kMaxSegmentLength = 0x40000000;
    void SetHlsFileByteStream(AP4_HLSFileByteStream* writer) { m_pHlsFileByteStream = sutura::CAP4Ptr<AP4_HLSFileByteStream>(writer); }

    bool IsRunning() const { return m_bRunning; }
    const std::vector<uint8_t>& GetKey() const { return m_key; }
    const ExtraBoxTable& GetExtraBoxes() const { return m_extraBoxes; }
    uint64_t GetExtraBoxBytes() const { return m_ullExtraBoxBytes; }
    uint64_t GetProgressTotal() const { return m_ullProgressTotal; }
    const sutura::CLoggerRef& GetLogger() const { return m_logger; }

private:
    int32_t _AddM3U8UrlAndExport(const wchar_t* url, const wchar_t* outputPath);
    // Steps of WriteMData: opening the source through the engine, and its
    // initialisation (with its wait and the abort path).
    HRESULT _OpenSource(const wchar_t* url, sutura::CComPtr<IUnknown>& spSourceStream,
                        sutura::CComPtr<ZDCorePlayer::IRealySourceStream>& spRealySourceStream);
    HRESULT _InitializeSource(ZDCorePlayer::IRealySourceStream* pRealySourceStream,
                              ZDCommon::ICancellationTokenSource* pTokenSource);
    // The segment loop (HlsSegments.cpp).
    HRESULT _ReadSegments(ZDCorePlayer::IRealySourceStream* pRealySourceStream,
                          ZDCommon::ICancellationTokenSource* pTokenSource);
    enum SegmentOutcome { kSegmentMedia, kSegmentGap, kSegmentLost, kSegmentEnd };
    // Starts a segment's read and waits for it: its byte stream (media),
    // none (a gap, a segment lost from a live playlist), or the end of a
    // growing playlist. `video`: the variant's feed (its failures are
    // logged in the system's words).
    HRESULT _BeginSegment(CHlsSegmentFeed& feed, uint32_t index, ZDCommon::ICancellationTokenSource* pTokenSource,
                          bool video, SegmentOutcome& outcome, sutura::CComPtr<ZDCorePlayer::IByteStream>& stream);
    // Appends the segment to the batch, behind its initialization section
    // when it is the batch's first.
    HRESULT _AppendSegment(CHlsSegmentFeed& feed, uint32_t index, ZDCorePlayer::IByteStream* pStream,
                           CM3U8ByteStream& into);
    // A segment without media: counted in the summary, and a gap the time
    // line is to keep.
    void _CountMissing(CHlsSegmentFeed& feed, uint32_t index, SegmentOutcome outcome, bool video);
    // The audio rendition's segments for the batch that ends at
    // `videoEndMs` of the variant's media, into the audio batch.
    HRESULT _GatherAudio(CHlsSegmentFeed& audio, uint32_t videoSection, uint64_t videoEndMs, bool sectionEnd,
                         ZDCommon::ICancellationTokenSource* pTokenSource);
    // Hands the segment buffer (and the audio batch that covers its time)
    // to the writer as one batch and empties them.
    HRESULT _DecodeBatch(CHlsSegmentFeed& video, CHlsSegmentFeed* audio, bool sectionEnd,
                         ZDCommon::ICancellationTokenSource* pTokenSource);
    // False (logged) when the playlist declares audio that the export does
    // not get: no audio stream in the first batch, or at the end no audio.
    bool _CheckAudio(ZDCorePlayer::IVariantAudio* pAudio, bool atEnd);
    // Appends the bytes of one segment's stream to `into`.
    HRESULT _AppendByteStream(ZDCorePlayer::IByteStream* pByteStream, CM3U8ByteStream& into);
    // The summary of the export that has just been written.
    void _SummarizeExport();
    // Steps of the merge export (MergeExport.cpp). Writes the merged movie
    // to the output: encrypted by the processor with the keys given, else
    // copied range by range; then flushes. 0, the processor's answer when
    // the listener stopped it, or sutura::kErrorWriteMergedStream (logged).
    int32_t _WriteMergedStream(AP4_FileObjectByteStream& mergedStream, const AP4_ProtectionKeyMap& keyMap,
                               CWin32FileByteStream& output);
    // Appends the extra boxes in ascending type order and flushes. The
    // table is emptied only when every box was written. 0, or
    // sutura::kErrorWriteExtraBoxes (logged).
    int32_t _WriteExtraBoxes(CWin32FileByteStream& output);
    // Empties the extra-box table and its byte count.
    void _DiscardExtraBoxes();
    // The exporter's cancellation (none when its source could not be made).
    CCancellation _Cancellation() const;

    bool m_bRunning = false;
    std::vector<uint8_t> m_key;
    // Cancelled by the host's common library when the host stops; the merge
    // export reads its pieces and writes its output through streams that
    // fail once it is.
    sutura::CComPtr<ZDCommon::ICancellationTokenSource> m_spCancellationSource;
    // The pieces as the merged file reads them; they outlive it.
    std::vector<std::unique_ptr<CCancellableWeftStream>> m_pieceStreams;
    std::unique_ptr<AP4_MergedFile> m_pMergedFile;
    ExtraBoxTable m_extraBoxes;
    uint64_t m_ullProgressTotal = 0;
    uint64_t m_ullExtraBoxBytes = 0;
    IExportProgressListener* m_pProgressListener = nullptr;
    std::unique_ptr<CByteStream> m_pMergedStream;
    std::unique_ptr<CM3U8ByteStream> m_m3u8ByteStream;
    // The audio rendition's segments for the batch being gathered.
    std::unique_ptr<CM3U8ByteStream> m_audioByteStream;
    uint64_t m_ullLastSegmentLength = 0;
    sutura::CAP4Ptr<AP4_HLSFileByteStream> m_pHlsFileByteStream;
    // Set when the listener asked the encrypting processor to stop.
    bool m_bStopRequested = false;
    // Puts the merge export's output on disk while it is written.
    CBackgroundFileSync m_outputSync;
    sutura::CComPtr<ZDCorePlayer::IHlsEngine> m_spHlsEngine;
    // What the last HLS export wrote; valid once one has succeeded.
    SuturaExportSummary m_exportSummary = {};
    bool m_bHaveExportSummary = false;
    sutura::CLoggerRef m_logger;
};

#endif
