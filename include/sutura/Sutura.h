// Public interface of the Sutura library for host applications.
//
// A host creates one exporter with WFT_CreateObject_EncryptedVideo, configures
// it (key, extra boxes, progress listener), runs one export and destroys it
// with WFT_DestroyObject_EncryptedVideo. Every operation returns a signed
// 32-bit result: 0 on success, negative on failure (see SuturaResults.h).
#ifndef SUTURA_SUTURA_H
#define SUTURA_SUTURA_H

#include <cstdint>

#include "sutura/SuturaTypes.h"
#include "sutura/SuturaVersion.h"

#if defined(__GNUC__)
#define SUTURA_EXPORT __attribute__((visibility("default")))
#else
#define SUTURA_EXPORT
#endif

// The library's own byte-stream interface: the host hands pieces in through
// it and gets the merged stream back through it.
class IWeftByteStream {
public:
    virtual ~IWeftByteStream() {}
    // Reads up to count bytes. With returnCount the result is the byte count
    // (or a negative code), otherwise 0 on success.
    virtual int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) = 0;
    virtual int32_t Write(const void* buffer, uint32_t count, uint32_t* written) = 0;
    virtual int32_t Seek(uint64_t position) = 0;
    virtual uint64_t Tell() = 0;
    virtual uint64_t GetSize() = 0;
};

// Implemented by the host; called on the thread that runs the export. A
// non-zero answer stops an encrypting merge export (Export with a key),
// which then fails; the other exports report their progress and go on.
class IExportProgressListener {
public:
    virtual ~IExportProgressListener() {}
    virtual int32_t OnExportProgress(uint64_t done, uint64_t total) = 0;
};

// The host object passed to the factory; only QueryService (slot 15) is used.
class IHostContext : public IUnknown {
public:
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    virtual HRESULT Reserved12() = 0;
    virtual HRESULT Reserved13() = 0;
    virtual HRESULT Reserved14() = 0;
    virtual HRESULT QueryService(REFGUID service, REFIID iid, void** ppv) = 0;

protected:
    ~IHostContext() = default;
};

// What the last HLS export (AddM3U8UrlAndExport) wrote, for a host's
// summary. The host sets `size` to the size of the structure it knows; the
// exporter fills in what fits, so that fields added at its end later leave
// older hosts working.
struct SuturaExportSummary {
    uint32_t size;
    // Sections of the time line: 1, and one more at each discontinuity.
    uint32_t sections;
    // How long the exported video plays, in milliseconds.
    uint64_t exportedMs;
    // The playlist's durations: the sum of its EXTINF values (of a recording,
    // of its segments) and the target duration (0 when not known).
    uint64_t playlistMs;
    uint64_t targetDurationMs;
    // Packets left out, by track and reason: they repeated time already
    // written, they had no time stamps to be placed by, or they could not be
    // read.
    uint32_t videoRepeated;
    uint32_t audioRepeated;
    uint32_t videoUntimed;
    uint32_t audioUntimed;
    uint32_t videoUnreadable;
    uint32_t audioUnreadable;
    // Media the playlist did not give, in milliseconds and segments:
    // segments marked EXT-X-GAP (gaps), and segments of a live playlist that
    // left it before they could be fetched (lost); of the video's playlist,
    // and of the audio rendition's (when the audio is one of its own).
    uint64_t gapMs;
    uint64_t lostMs;
    uint32_t gapSegments;
    uint32_t lostSegments;
    uint64_t audioGapMs;
    uint64_t audioLostMs;
    // Non-zero when the audio came from a rendition of its own.
    uint32_t separateAudio;
    // Non-zero when the playlist was live: the export recorded it until it
    // ended, was stopped or was long enough.
    uint32_t live;
};

// The exporter, the only object a host holds.
class IExportEncryptedVideo {
public:
    virtual ~IExportEncryptedVideo() {}
    virtual int32_t SetKey(const uint8_t* key, uint32_t length) = 0;
    virtual int32_t Reserved2(uint32_t value) = 0;
    virtual int32_t AddStream(IWeftByteStream* input) = 0;
    virtual int32_t Reserved4(uint32_t value) = 0;
    virtual int32_t AddM3U8UrlAndExport(const wchar_t* url, const wchar_t* outputPath) = 0;
    virtual int32_t AddBox(uint32_t type, const uint8_t* data, uint32_t length) = 0;
    virtual int32_t SetProgressListener(IExportProgressListener* listener) = 0;
    virtual int32_t Export(const wchar_t* fileName) = 0;
    // The stream handed out stays owned by the exporter; it is valid until
    // the next successful Export2 or the exporter's destruction.
    virtual int32_t Export2(IWeftByteStream** mergedStream) = 0;
    // Added after the slots above, which keep their places. Fills `summary`
    // (up to summary->size bytes) for the last successful HLS export: 0; a
    // null summary or one too small for `size` gives -20003, no successful
    // HLS export yet -20001.
    virtual int32_t GetExportSummary(SuturaExportSummary* summary) = 0;
};

extern "C" {
SUTURA_EXPORT int32_t WFT_CreateObject_EncryptedVideo(IExportEncryptedVideo** ppObject, IHostContext* hostContext);
SUTURA_EXPORT int32_t WFT_DestroyObject_EncryptedVideo(IExportEncryptedVideo* pObject);
}

#endif
