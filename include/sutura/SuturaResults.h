// Result codes a host sees from the exporter. Besides these, a result can be
// a media-layer code moved down by 20000 (-1 becomes -20001), an HRESULT of
// the host's engine, or a positive system error code of a failed file write.
#ifndef SUTURA_SUTURA_RESULTS_H
#define SUTURA_SUTURA_RESULTS_H

#include <cstdint>

namespace sutura {

constexpr int32_t kSuccess = 0;
// AddStream: the piece is neither MP4 nor MPEG-TS.
constexpr int32_t kPieceNotSupported = 50;

constexpr int32_t ZDE_GENERIC_OUTOFMEMORY = -19010;
constexpr int32_t kErrorDemuxAllocation = -19201;
constexpr int32_t ZDE_SPLIT_OPEN_STREAM = -19202;
constexpr int32_t kErrorNoStreamInfo = -19203;

// HLS export.
constexpr int32_t kErrorCreateExportFile = -19701;
constexpr int32_t kErrorCreateEngine = -19702;
constexpr int32_t kErrorGetSourceStream = -19703;
constexpr int32_t kErrorBeginInitialize = -19704;
constexpr int32_t kErrorBeginReadSegment = -19705;
constexpr int32_t kErrorReadByteStream = -19706;
constexpr int32_t kErrorDecodeBatch = -19707;
constexpr int32_t kErrorWriteMData = -19708;
constexpr int32_t kErrorWriteMoov = -19709;
constexpr int32_t kErrorReviseWrite = -19710;
constexpr int32_t kErrorWriteBatch = -19711;
constexpr int32_t kErrorPrepareForEncrypting = -19712;
// The engine offers the playlist as one byte stream, which the export
// cannot read (only segmented sources are).
constexpr int32_t kErrorSourceNotSegmented = -19713;
// The complete file could not be moved from its ".tmp" name to the output
// path; it stays under the ".tmp" name.
constexpr int32_t kErrorRenameOutput = -19714;
// Export: writing the merged movie (its copy or its encryption) to the
// output failed, or appending the extra boxes after it did; the output is
// removed. The log line names the system error behind it.
constexpr int32_t kErrorWriteMergedStream = -19715;
constexpr int32_t kErrorWriteExtraBoxes = -19716;
// HLS export: the stream lacks a track its playlist declares (audio that
// its CODECS or AUDIO group promise), or has no video; nothing is written
// under the output's name. The log line says what is missing.
constexpr int32_t kErrorTrackMissing = -19717;

// Media-layer codes handed to the host are moved down by this much.
constexpr int32_t kMediaResultOffset = 20000;
constexpr int32_t kErrorFailure = -20001;
constexpr int32_t kErrorInvalidArgument = -20003;
constexpr int32_t kErrorEndOfStream = -20007;
constexpr int32_t kErrorOutOfRange = -20012;
constexpr int32_t kErrorAlreadyRunning = -20014;

}  // namespace sutura

#endif
