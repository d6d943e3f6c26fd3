// The byte stream of one segment, as the engine hands it out.
#ifndef SUTURA_HOSTLIB_PLAYER_SEGMENT_STREAM_H
#define SUTURA_HOSTLIB_PLAYER_SEGMENT_STREAM_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "hostlib/player/Body.h"
#include "hostlib/player/EngineOperation.h"
#include "hostlib/player/TsSegmenter.h"

namespace zdplayer {
namespace engine {

class Core;

// A segment's bytes: a fetched segment's from memory, let go once read in
// full; a recorded transport stream's from its file, as they are asked for.
class SegmentStream final : public IByteStream, private Counted {
public:
    SegmentStream(std::shared_ptr<const BlockBody> data, std::weak_ptr<Core> core, uint32_t index,
                  uint64_t generation)
        : m_data(std::move(data)), m_length(m_data->Size()), m_core(std::move(core)), m_index(index),
          m_generation(generation)
    {
    }
    SegmentStream(std::shared_ptr<const TsSegmenter> file, std::weak_ptr<Core> core, uint32_t index)
        : m_file(std::move(file)), m_length(m_file->SegmentSize(index)), m_core(std::move(core)), m_index(index),
          m_generation(0)
    {
    }

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != ZDCorePlayer::IID_IByteStream) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IByteStream*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return AddRefImpl(); }
    ULONG Release() override { return ReleaseImpl(); }

    HRESULT BeginRead(BYTE* buffer, uint32_t count, IAsyncCallback* callback, ICancellationToken* token) override;
    HRESULT EndRead(IUnknown* operation, uint32_t* read) override
    {
        if (read != nullptr) *read = 0;
        Operation* ours = Operation::From(operation, Operation::Kind::Read, this);
        if (ours == nullptr) return E_INVALIDARG;
        if (read != nullptr) *read = ours->read;
        return ours->result;
    }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    uint64_t GetLength() override { return m_length; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    BOOL IsEndOfStream() override
    {
        bool finished = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_position < m_length) return FALSE;
            // An empty segment is read in full without a read.
            finished = !m_finished;
            m_finished = true;
        }
        if (finished) Finish(true);
        return TRUE;
    }

private:
    ~SegmentStream() override;
    void Finish(bool whole);

    std::mutex m_mutex;
    std::shared_ptr<const BlockBody> m_data;  // null once read in full
    std::shared_ptr<const TsSegmenter> m_file;
    const uint64_t m_length;
    uint64_t m_position = 0;
    bool m_finished = false;
    std::weak_ptr<Core> m_core;
    uint32_t m_index;
    uint64_t m_generation;
};

}  // namespace engine
}  // namespace zdplayer

#endif
