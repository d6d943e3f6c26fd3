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
};

extern "C" {
SUTURA_EXPORT int32_t WFT_CreateObject_EncryptedVideo(IExportEncryptedVideo** ppObject, IHostContext* hostContext);
SUTURA_EXPORT int32_t WFT_DestroyObject_EncryptedVideo(IExportEncryptedVideo* pObject);
}

#define SUTURA_VERSION_STRING "0.1.0"

#endif
