// The engine's COM objects, as the host sees them: the process-wide service,
// the HLS engine it creates, the engine's source stream and the segmented
// streams (the variant's, and its audio rendition's) over the engine's core.
#include "hostlib/player/Engine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "hostlib/player/EngineCore.h"
#include "hostlib/player/Fetch.h"
#include "hostlib/player/Settings.h"
#include "hostlib/player/Url.h"
#include "platform/CodePage.h"

namespace zdplayer {
namespace engine {
namespace {

// Ends the engine's work when its last outside object goes.
struct CoreHandle {
    // The core's own destructor could not end the work, because the reload thread holds a
    // shared_ptr to the core while it runs. The handle is a separate object shared by the engine
    // and its streams, so its count tells when the host has let go of them all.
    explicit CoreHandle(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ~CoreHandle() { core->Shutdown(); }
    std::shared_ptr<Core> core;
};

// Keeps no segment state of its own: its answers come from the core, so two streams over the same
// core see the same list and share one prefetch window.
class SegmentedStream final : public ZDCorePlayer::ISegmentedStream,
                              public ZDCorePlayer::ISegmentTimeLine,
                              public ZDCorePlayer::IMediaInitialization,
                              public ZDCorePlayer::IVariantAudio,
                              private Counted {
public:
    // The segments of `core`: the engine's own, or its audio rendition's.
    SegmentedStream(std::shared_ptr<CoreHandle> handle, Core* core) : m_handle(std::move(handle)), m_core(core) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // COM expects one and the same IUnknown pointer from an object every time, and with
        // several interface bases there is more than one to choose from; ISegmentedStream's is the
        // one used.
        if (iid == IID_IUnknown || iid == ZDCorePlayer::IID_ISegmentedStream) {
            *out = static_cast<ISegmentedStream*>(this);
        } else if (iid == ZDCorePlayer::IID_ISegmentTimeLine) {
            *out = static_cast<ISegmentTimeLine*>(this);
        } else if (iid == ZDCorePlayer::IID_IMediaInitialization) {
            *out = static_cast<IMediaInitialization*>(this);
        } else if (iid == ZDCorePlayer::IID_IVariantAudio && m_core == m_handle->core.get()) {
            *out = static_cast<IVariantAudio*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    uint64_t GetTotalUnits() override { return m_core->TotalUnits(); }
    // Not fixed for a live playlist: reloads raise it, and ending the recording early can lower
    // it, so a loop over the segments has to ask again.
    uint32_t GetSegmentCount() override { return m_core->SegmentCount(); }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    // 0 for an index the list does not have.
    uint64_t GetSegmentUnits(uint32_t index) override { return m_core->SegmentUnits(index); }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT BeginReadSegmentAsByteStream(uint32_t index, IAsyncCallback* callback,
                                         ICancellationToken* token) override
    {
        try {
            // `this` goes along as the owner; EndReadSegmentAsByteStream gives the same pointer to
            // Operation::From, which ties the operation to the stream it was begun on.
            return m_core->BeginReadSegment(index, callback, token, this);
        } catch (...) {
            // No exception may cross a COM call, so whatever the core throws is turned into this
            // one code.
            return E_OUTOFMEMORY;
        }
    }
    HRESULT EndReadSegmentAsByteStream(IUnknown* operation, IByteStream** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        Operation* ours = Operation::From(operation, Operation::Kind::ReadSegment, this);
        if (ours == nullptr) return E_INVALIDARG;
        if (FAILED(ours->result)) return ours->result;
        // These are success codes without a stream: *stream stays null, so a caller has to look at
        // the code itself, not just at SUCCEEDED, before using the stream.
        if (NoMedia(ours->result) || ours->result == ZDCorePlayer::S_NO_MORE_SEGMENTS) return ours->result;
        if (!ours->stream) return E_UNEXPECTED;
        // The operation keeps its own reference, so the caller needs one more.
        ours->stream->AddRef();
        *stream = ours->stream.Get();
        return S_OK;
    }

    // ISegmentTimeLine
    BOOL IsDiscontinuity(uint32_t index) override { return m_core->IsDiscontinuity(index) ? TRUE : FALSE; }
    uint64_t GetTargetUnits() override { return m_core->TargetUnits(); }
    BOOL IsGrowing() override { return m_core->IsGrowing() ? TRUE : FALSE; }

    // IMediaInitialization
    int32_t GetInitializationIndex(uint32_t index) override { return m_core->InitSectionOf(index); }
    uint32_t GetInitializationSize(int32_t section) override { return m_core->InitSectionSize(section); }
    HRESULT CopyInitialization(int32_t section, BYTE* buffer, uint32_t size) override
    {
        return m_core->CopyInitSection(section, buffer, size);
    }

    // IVariantAudio
    BOOL IsAudioDeclared() override { return m_core->IsAudioDeclared() ? TRUE : FALSE; }
    BOOL IsAudioWanted() override { return m_core->IsAudioWanted() ? TRUE : FALSE; }
    HRESULT GetRenditionStream(ZDCorePlayer::ISegmentedStream** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        Core* rendition = m_core->Rendition();
        // A success code with a null stream: no separate audio list is being read beside this one.
        if (rendition == nullptr) return S_FALSE;
        // The new stream shares this one's handle, so holding the audio stream alone keeps both
        // cores working after the variant's stream is released.
        auto* segmented = new (std::nothrow) SegmentedStream(m_handle, rendition);
        if (segmented == nullptr) return E_OUTOFMEMORY;
        *stream = static_cast<ZDCorePlayer::ISegmentedStream*>(segmented);
        return S_OK;
    }
    BOOL IsRenditionChosen() override { return m_core->IsRenditionChosen() ? TRUE : FALSE; }
    HRESULT DescribeAudio(char* buffer, uint32_t size) override
    {
        // A size of 0 has to be refused before the subtraction below: size - 1 would wrap to
        // 4294967295 and the copy would no longer be bounded by the buffer.
        if (buffer == nullptr || size == 0) return E_POINTER;
        const std::string& text = m_core->AudioDescription();
        // Leaves room for the closing zero: 13 bytes of text and a buffer of 8 give a copy of 7
        // bytes and the zero at buffer[7]. A text cut short still returns S_OK.
        const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = 0;
        return text.empty() ? S_FALSE : S_OK;
    }

private:
    // Private, so that the object ends through Release and not by a delete from outside or at the
    // end of a scope.
    ~SegmentedStream() override = default;
    std::shared_ptr<CoreHandle> m_handle;  // keeps every core alive
    // The variant's core or its rendition's. A plain pointer is enough, because m_handle holds the
    // variant's core and that one owns the rendition's. When it differs from the handle's core,
    // this is the rendition's stream and QueryInterface refuses IVariantAudio.
    Core* m_core;
};

// Starts the initialisation and, once that is done, hands out segmented streams. It holds the
// handle and not the HlsEngine, which in turn holds a reference to it, so the two do not keep each
// other alive.
class SourceStream final : public ZDCorePlayer::IRealySourceStream,
                           public ZDCorePlayer::IInitialize,
                           private Counted {
public:
    explicit SourceStream(std::shared_ptr<CoreHandle> handle) : m_handle(std::move(handle)) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == ZDCorePlayer::IID_IRealySourceStream) {
            *out = static_cast<IRealySourceStream*>(this);
        } else if (iid == ZDCorePlayer::IID_IInitialize) {
            *out = static_cast<IInitialize*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    // IRealySourceStream
    BOOL IsInitialized() override { return m_handle->core->IsInitialized(); }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    BOOL IsInitializing() override { return m_handle->core->IsInitializing(); }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    int32_t GetSourceType() override
    {
        // 0 until initialisation has succeeded, so also while it runs and after it has failed.
        return m_handle->core->IsInitialized() ? ZDCorePlayer::kSourceSegmented : 0;
    }
    HRESULT GetStreamInterface(REFIID iid, void** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        if (iid != ZDCorePlayer::IID_ISegmentedStream) return E_NOINTERFACE;
        // The list of segments is filled before the state becomes Done; a stream handed out
        // earlier could read it half made.
        if (!m_handle->core->IsInitialized()) return E_UNEXPECTED;
        // Unlike GetSourceStream, which keeps one object, this makes a new stream at each call,
        // over the same core.
        auto* segmented = new (std::nothrow) SegmentedStream(m_handle, m_handle->core.get());
        if (segmented == nullptr) return E_OUTOFMEMORY;
        *stream = static_cast<ZDCorePlayer::ISegmentedStream*>(segmented);
        return S_OK;
    }

    // IInitialize
    HRESULT BeginInitialize(IAsyncCallback* callback, ICancellationToken* token) override
    {
        try {
            return m_handle->core->BeginInitialize(callback, token, this);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT EndInitialize(IUnknown* operation) override
    {
        Operation* ours = Operation::From(operation, Operation::Kind::Initialize, this);
        // Returns the stored result without waiting for it, so the call belongs after the
        // callback.
        return ours == nullptr ? E_INVALIDARG : ours->result;
    }

private:
    ~SourceStream() override = default;
    std::shared_ptr<CoreHandle> m_handle;
};

// What the host holds for one playlist location. Releasing it does not stop the work while a
// stream is still held, since they share the handle; Close does.
class HlsEngine final : public ZDCorePlayer::IHlsEngine, private Counted {
public:
    explicit HlsEngine(std::shared_ptr<CoreHandle> handle) : m_handle(std::move(handle)) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IHlsEngine*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT GetSourceStream(IUnknown** stream) override
    {
        if (stream == nullptr) return E_POINTER;
        *stream = nullptr;
        // Without the lock, two threads asking at once could both find m_source empty and make two
        // sources.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_source) {
            m_source = Ref<SourceStream>(new (std::nothrow) SourceStream(m_handle), false);
            if (!m_source) return E_OUTOFMEMORY;
        }
        // The caller's own reference, beside the one m_source keeps.
        m_source->AddRef();
        *stream = static_cast<ZDCorePlayer::IRealySourceStream*>(m_source.Get());
        return S_OK;
    }
    HRESULT Close() override
    {
        // Stops the work at once, whoever still holds a stream. The handle calls Shutdown again
        // when its last holder goes, so Shutdown has to bear a second call.
        m_handle->core->Shutdown();
        return S_OK;
    }

private:
    ~HlsEngine() override = default;
    std::mutex m_mutex;
    std::shared_ptr<CoreHandle> m_handle;
    Ref<SourceStream> m_source;
};

class Service final : public ZDCorePlayer::ICorePlayerService {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *out = static_cast<ICorePlayerService*>(this);
        return S_OK;
    }
    // Process-wide and never destroyed.
    ULONG AddRef() override { return 2; }
    // A constant above 0: the count means nothing here, and a surplus Release deletes nothing.
    ULONG Release() override { return 1; }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    // Loads nothing yet: the core just keeps the location, and the playlists are fetched after
    // BeginInitialize. The two integers are ignored.
    HRESULT CreateHttpLiveStreamingEngine(const wchar_t* url, int32_t, int32_t,
                                          ZDCorePlayer::IHlsEngine** engine) override
    {
        if (engine == nullptr) return E_POINTER;
        *engine = nullptr;
        if (url == nullptr) return E_POINTER;
        try {
            const std::string location = platform::WideToUtf8(url);
            // The limit counts UTF-8 bytes, not characters of `url`: one wide character can take
            // several bytes.
            if (location.empty() || location.size() > kMaxLocationBytes) return E_INVALIDARG;
            if (FAILED(InitializeTransfers())) return E_FAIL;
            // The core keeps its own constant copy of the settings, so a setting changed later
            // does not reach this engine.
            auto core = std::make_shared<Core>(location, CurrentSettings());
            // From here on the handle sees to the shutdown: if making the HlsEngine throws,
            // unwinding drops the handle and the core is shut down.
            auto handle = std::make_shared<CoreHandle>(std::move(core));
            *engine = new HlsEngine(std::move(handle));
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
};

}  // namespace
}  // namespace engine

HRESULT InitializeTransfers() { return InitializeCurl() ? S_OK : E_FAIL; }

ZDCorePlayer::ICorePlayerService* CorePlayerService()
{
    // Made at the first call; the language guarantees that threads calling at the same time get
    // one object.
    static engine::Service* service = new engine::Service;  // intentionally never freed
    return service;
}

}  // namespace zdplayer
