// Interfaces of the host's core player engine, in the order the HLS export
// calls them. All objects are reference counted; results are HRESULTs.
#ifndef SUTURA_HOST_ZDCOREPLAYER_H
#define SUTURA_HOST_ZDCOREPLAYER_H

#include "host/ZDCommon.h"

#if defined(__GNUC__)
// Default visibility keeps the entry points at the end of this header exported even when the
// library is built with hidden symbols.
#define ZDPLAYER_EXPORT __attribute__((visibility("default")))
#else
#define ZDPLAYER_EXPORT
#endif

namespace ZDCorePlayer {

// 94EF57EB-420E-49FA-82CB-2DA620032B4B
constexpr GUID IID_IRealySourceStream = {0x94EF57EB, 0x420E, 0x49FA, {0x82, 0xCB, 0x2D, 0xA6, 0x20, 0x03, 0x2B, 0x4B}};
// CCAE848A-C0FA-4A7E-8009-09FF5D669EA9
constexpr GUID IID_IInitialize = {0xCCAE848A, 0xC0FA, 0x4A7E, {0x80, 0x09, 0x09, 0xFF, 0x5D, 0x66, 0x9E, 0xA9}};
// 0A577BA1-580E-42FF-AD33-83DED74B0F7E
constexpr GUID IID_IByteStream = {0x0A577BA1, 0x580E, 0x42FF, {0xAD, 0x33, 0x83, 0xDE, 0xD7, 0x4B, 0x0F, 0x7E}};
// B16AC28C-24CA-4AEC-8BAE-2187B73C9CF6
constexpr GUID IID_ISegmentedStream = {0xB16AC28C, 0x24CA, 0x4AEC, {0x8B, 0xAE, 0x21, 0x87, 0xB7, 0x3C, 0x9C, 0xF6}};

// GetSourceType returns a bare int32_t, so callers compare its result with these fixed numbers.
enum SourceType { kSourceByteStream = 1, kSourceSegmented = 2 };

// Reads bytes asynchronously. Calls go through the virtual table, so declaration order is the
// binary contract: IUnknown fills slots 0 to 2 and the first method here takes slot 3. The
// Reserved entries have to stay, because dropping Reserved5 would move GetLength from slot 6 to
// slot 5, and callers built against the old order would reach the wrong function.
class IByteStream : public IUnknown {
public:
    virtual HRESULT BeginRead(BYTE* buffer, uint32_t count, ZDCommon::IAsyncCallback* callback,
                              ZDCommon::ICancellationToken* token) = 0;       // slot 3
    // Takes the operation that the callback's Invoke received. The byte count comes from here, as
    // BeginRead has no output for it.
    virtual HRESULT EndRead(IUnknown* operation, uint32_t* read) = 0;        // slot 4
    virtual HRESULT Reserved5() = 0;                                         // slot 5
    virtual uint64_t GetLength() = 0;                                        // slot 6
    virtual HRESULT Reserved7() = 0;                                         // slot 7
    virtual HRESULT Reserved8() = 0;                                         // slot 8
    // Non-zero once every byte of the stream has been read.
    virtual BOOL IsEndOfStream() = 0;                                        // slot 9

protected:
    // Protected, so deleting through an interface pointer does not compile; references end with
    // Release.
    ~IByteStream() = default;
};

// Offers media as indexed segments. Each one is opened with the Begin and End pair below, and its
// bytes are then read from the resulting IByteStream with that interface's own pair.
class ISegmentedStream : public IUnknown {
public:
    virtual uint64_t GetTotalUnits() = 0;                  // slot 3
    virtual uint32_t GetSegmentCount() = 0;                // slot 4
    virtual HRESULT Reserved5() = 0;                       // slot 5
    virtual uint64_t GetSegmentUnits(uint32_t index) = 0;  // slot 6
    virtual HRESULT Reserved7() = 0;                       // slot 7
    virtual HRESULT Reserved8() = 0;                       // slot 8
    virtual HRESULT Reserved9() = 0;                       // slot 9
    virtual HRESULT BeginReadSegmentAsByteStream(uint32_t index, ZDCommon::IAsyncCallback* callback,
                                                 ZDCommon::ICancellationToken* token) = 0;  // slot 10
    // The caller owns the reference stored in `stream` and has to release it.
    virtual HRESULT EndReadSegmentAsByteStream(IUnknown* operation, IByteStream** stream) = 0;  // slot 11

protected:
    ~ISegmentedStream() = default;
};

// Our engine's addition, obtained by QueryInterface from ISegmentedStream:
// what the playlist says of its time line. An engine without it leaves the
// export to find discontinuities from the time stamps alone.
// 5C3F9E21-7B4A-4D1E-9A6F-2E8D41B07C55
constexpr GUID IID_ISegmentTimeLine = {0x5C3F9E21, 0x7B4A, 0x4D1E, {0x9A, 0x6F, 0x2E, 0x8D, 0x41, 0xB0, 0x7C, 0x55}};

class ISegmentTimeLine : public IUnknown {
public:
    // Non-zero when the segment opens a new section of the time line: an
    // EXT-X-DISCONTINUITY tag comes before it.
    virtual BOOL IsDiscontinuity(uint32_t index) = 0;  // slot 3
    // The longest a segment may last, in the units of GetSegmentUnits (the
    // playlist's target duration; for a recording, its longest segment);
    // 0 when unknown.
    virtual uint64_t GetTargetUnits() = 0;  // slot 4
    // Non-zero while the playlist may list more segments (a live or event
    // playlist without EXT-X-ENDLIST, reloaded as it grows). A read of a
    // segment at or past GetSegmentCount() then waits until the playlist
    // lists it, or ends with S_NO_MORE_SEGMENTS once the playlist has
    // ended before it (its EXT-X-ENDLIST, a recording stopped or long
    // enough).
    virtual BOOL IsGrowing() = 0;  // slot 5

protected:
    ~ISegmentTimeLine() = default;
};

// Results of EndReadSegmentAsByteStream that succeed without a stream.
// The segment has no media: the playlist marks it as a gap (EXT-X-GAP) ...
constexpr HRESULT S_SEGMENT_GAP = SUTURA_HRESULT(0x00510001u);
// ... or it left a live playlist before it could be fetched (a hole in
// the recording). GetSegmentUnits says how long it was (for a segment the
// playlist dropped before it was ever listed, its target duration).
constexpr HRESULT S_SEGMENT_LOST = SUTURA_HRESULT(0x00510002u);
// There is no such segment: the growing playlist ended before it.
constexpr HRESULT S_NO_MORE_SEGMENTS = SUTURA_HRESULT(0x00510003u);

// Our engine's addition, obtained by QueryInterface from ISegmentedStream:
// the media initialization sections (EXT-X-MAP) that fragmented MP4
// segments follow. Every batch of such segments is read behind its
// section.
// 2E7D0B94-61C3-4A8F-B25E-90D4C7A1E36B
constexpr GUID IID_IMediaInitialization = {0x2E7D0B94, 0x61C3, 0x4A8F, {0xB2, 0x5E, 0x90, 0xD4, 0xC7, 0xA1, 0xE3, 0x6B}};

class IMediaInitialization : public IUnknown {
public:
    // The number of the section the segment follows; -1 when it needs none
    // (a transport stream, packed audio). A number other than the segment
    // before's is a new section.
    virtual int32_t GetInitializationIndex(uint32_t index) = 0;  // slot 3
    // The section's size in bytes; 0 for a number that is none.
    virtual uint32_t GetInitializationSize(int32_t section) = 0;  // slot 4
    // Copies the section into `buffer`: S_OK; E_INVALIDARG for a number
    // that is none or a buffer smaller than the section; E_POINTER.
    virtual HRESULT CopyInitialization(int32_t section, BYTE* buffer, uint32_t size) = 0;  // slot 5

protected:
    ~IMediaInitialization() = default;
};

// Our engine's addition, obtained by QueryInterface from ISegmentedStream:
// the audio the master playlist promises with the chosen variant, and the
// audio rendition fetched beside it.
// 8A41C6F2-0D95-4B37-9E1C-6F2B5D83A40E
constexpr GUID IID_IVariantAudio = {0x8A41C6F2, 0x0D95, 0x4B37, {0x9E, 0x1C, 0x6F, 0x2B, 0x5D, 0x83, 0xA4, 0x0E}};

class IVariantAudio : public IUnknown {
public:
    // Non-zero when the export is to hold audio: the variant's CODECS names
    // an audio codec, or the variant names an AUDIO group.
    virtual BOOL IsAudioDeclared() = 0;  // slot 3
    // Zero when the host asked for the video alone: no audio is fetched,
    // and the variant's own is left out.
    virtual BOOL IsAudioWanted() = 0;  // slot 4
    // The audio rendition fetched beside the variant, a segmented stream of
    // its own (answering ISegmentTimeLine and IMediaInitialization too), a
    // new reference: S_OK; S_FALSE and null when there is none (the audio
    // is in the variant's segments, or is not wanted).
    virtual HRESULT GetRenditionStream(ISegmentedStream** stream) = 0;  // slot 5
    // Non-zero when the host chose the rendition itself (by its language
    // or its name): its audio then replaces the variant's own.
    virtual BOOL IsRenditionChosen() = 0;  // slot 6
    // For messages, what the playlist says of the audio (UTF-8, cut to fit,
    // NUL-terminated): `CODECS="avc1.64001f,mp4a.40.2"`, `AUDIO="aac"`, the
    // rendition's NAME and LANGUAGE. S_FALSE and "" when it says nothing.
    virtual HRESULT DescribeAudio(char* buffer, uint32_t size) = 0;  // slot 7

protected:
    ~IVariantAudio() = default;
};

// The HRESULT of BeginInitialize covers only the start of the work; the outcome comes from
// EndInitialize, called with the finished operation.
class IInitialize : public IUnknown {
public:
    virtual HRESULT BeginInitialize(ZDCommon::IAsyncCallback* callback,
                                    ZDCommon::ICancellationToken* token) = 0;  // slot 3
    virtual HRESULT EndInitialize(IUnknown* operation) = 0;                   // slot 4

protected:
    ~IInitialize() = default;
};

class IRealySourceStream : public IUnknown {
public:
    virtual BOOL IsInitialized() = 0;                                    // slot 3
    virtual HRESULT Reserved4() = 0;                                     // slot 4
    virtual BOOL IsInitializing() = 0;                                   // slot 5
    virtual HRESULT Reserved6() = 0;                                     // slot 6
    virtual int32_t GetSourceType() = 0;                                 // slot 7
    // `void**` carries no type, so the pointer has to match `iid`: IID_IByteStream goes with an
    // IByteStream*, IID_ISegmentedStream with an ISegmentedStream*. A mismatch still compiles
    // after a cast, but later calls go through the wrong slots.
    virtual HRESULT GetStreamInterface(REFIID iid, void** stream) = 0;   // slot 8

protected:
    ~IRealySourceStream() = default;
};

class IHlsEngine : public IUnknown {
public:
    virtual HRESULT Reserved3() = 0;                          // slot 3
    virtual HRESULT Reserved4() = 0;                          // slot 4
    // Typed as IUnknown, so the caller needs QueryInterface, for instance with
    // IID_IRealySourceStream, before using the methods of that interface.
    virtual HRESULT GetSourceStream(IUnknown** stream) = 0;   // slot 5
    virtual HRESULT Close() = 0;                              // slot 6

protected:
    ~IHlsEngine() = default;
};

class ICorePlayerService : public IUnknown {
public:
    virtual HRESULT Reserved3() = 0;  // slot 3
    virtual HRESULT Reserved4() = 0;  // slot 4
    virtual HRESULT Reserved5() = 0;  // slot 5
    // The engine copies the host settings when it is created, so options have to be set before
    // this call to affect it.
    virtual HRESULT CreateHttpLiveStreamingEngine(const wchar_t* url, int32_t reserved1, int32_t reserved2,
                                                  IHlsEngine** engine) = 0;  // slot 6

protected:
    ~ICorePlayerService() = default;
};

}  // namespace ZDCorePlayer

extern "C" {
ZDPLAYER_EXPORT HRESULT ZDPlayer_InitializeSDK(const char* applicationId, int32_t deployment, int32_t flags);
// Returns the service directly, so no HRESULT explains a failure.
ZDPLAYER_EXPORT ZDCorePlayer::ICorePlayerService* ZDPlayer_GetCoreFactory();
}

#endif
