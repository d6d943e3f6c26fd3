// An IWeftByteStream over bytes it does not own, as the segment buffer
// offers a batch: Read copies what is left (the count when asked for, 0 at
// the end) and, like it, refuses a null counter; writes are refused. Header
// only, so that the benchmarks use it without the test tools' library.
#ifndef SUTURA_TESTS_TOOLS_MEMORY_WEFT_STREAM_H
#define SUTURA_TESTS_TOOLS_MEMORY_WEFT_STREAM_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "sutura/Sutura.h"

namespace testtools {

class MemoryWeftStream final : public IWeftByteStream {
public:
    MemoryWeftStream(const uint8_t* data, uint64_t size) : m_data(data), m_size(size) {}

    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override
    {
        // As the segment buffer: the counter is required.
        if (read == nullptr) return -20003;
        if (buffer == nullptr && count > 0) return -3;
        const uint64_t left = m_size - m_position;
        const uint32_t limit = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({left, count, limit}));
        if (n > 0) std::memcpy(buffer, m_data + m_position, n);
        m_position += n;
        *read = n;
        return returnCount ? static_cast<int32_t>(n) : 0;
    }
    int32_t Write(const void*, uint32_t, uint32_t* written) override
    {
        if (written != nullptr) *written = 0;
        return -1;
    }
    int32_t Seek(uint64_t position) override
    {
        if (position > m_size) return -1;
        m_position = position;
        return 0;
    }
    uint64_t Tell() override { return m_position; }
    uint64_t GetSize() override { return m_size; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position = 0;
};

}  // namespace testtools

#endif
