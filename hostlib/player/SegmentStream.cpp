// The segments' byte streams: reads from the fetched body or the recorded
// file, and the word to the engine once a segment is read in full or let go.
#include "hostlib/player/SegmentStream.h"

#include <new>
#include <string>

#include "hostlib/player/EngineCore.h"

namespace zdplayer {
namespace engine {

HRESULT SegmentStream::BeginRead(BYTE* buffer, uint32_t count, IAsyncCallback* callback, ICancellationToken* token)
{
    if (callback == nullptr || (buffer == nullptr && count != 0)) return E_POINTER;
    Ref<Operation> operation(new (std::nothrow) Operation(Operation::Kind::Read, this), false);
    if (!operation) return E_OUTOFMEMORY;
    bool finished = false;
    std::string error;
    if (Cancelled(token)) {
        operation->result = E_ABORT;
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t left = m_length - m_position;
        const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
        operation->result = S_OK;
        if (n != 0 && m_data) {
            m_data->Read(static_cast<std::size_t>(m_position), buffer, n);
        } else if (n != 0) {
            try {
                if (!m_file->ReadSegmentRange(m_index, m_position, buffer, n, error)) {
                    operation->result = ZDPLAYER_E_FILE;
                }
            } catch (...) {
                operation->result = E_OUTOFMEMORY;  // nothing escapes to the reader
                error.clear();
            }
        }
        if (SUCCEEDED(operation->result)) {
            m_position += n;
            operation->read = n;
        }
        if (m_position == m_length && !m_finished) {
            m_finished = true;
            finished = true;
            m_data.reset();  // the reader has every byte: the memory goes now
        }
    }
    if (m_file && (operation->read != 0 || !error.empty())) {
        std::shared_ptr<Core> core = m_core.lock();
        if (core && !error.empty()) {
            try {
                core->FileReadFailed("segment " + std::to_string(m_index) + ": " + error);
            } catch (...) {
                // Out of memory for the message: the result still says it.
            }
        }
        if (core) core->FileBytesRead(operation->read);
    }
    if (finished) Finish(true);
    Complete(callback, operation.Get());
    return S_OK;
}

void SegmentStream::Finish(bool whole)
{
    try {
        if (std::shared_ptr<Core> core = m_core.lock()) core->SegmentDone(m_index, m_generation, whole);
    } catch (...) {
        // Out of memory while fetching more: the next request starts it again.
    }
}

SegmentStream::~SegmentStream()
{
    if (!m_finished) Finish(false);
}

}  // namespace engine
}  // namespace zdplayer
