// A file opened for reading, as the library's byte-stream interface: how
// the merge command hands its pieces to the exporter.
#ifndef SUTURA_CLI_FILE_WEFT_STREAM_H
#define SUTURA_CLI_FILE_WEFT_STREAM_H

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "sutura/Sutura.h"
#include "sutura/SuturaResults.h"

namespace cli {

class FileWeftStream final : public IWeftByteStream {
public:
    // An existing regular file; null with the reason in `error`.
    static std::unique_ptr<FileWeftStream> Open(const std::string& path, std::string& error)
    {
        std::error_code failed;
        if (!std::filesystem::is_regular_file(path, failed)) {
            error = std::filesystem::exists(path, failed) ? "not a regular file" : "no such file";
            return nullptr;
        }
        const std::uintmax_t size = std::filesystem::file_size(path, failed);
        std::FILE* file = failed ? nullptr : std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            error = "cannot be read";
            return nullptr;
        }
        return std::unique_ptr<FileWeftStream>(new FileWeftStream(file, size));
    }

    ~FileWeftStream() override { std::fclose(m_file); }
    FileWeftStream(const FileWeftStream&) = delete;
    FileWeftStream& operator=(const FileWeftStream&) = delete;

    // Up to count bytes from the position (none at the end); the count
    // when asked for, else 0; a negative code when the file fails.
    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override
    {
        if (read == nullptr) return sutura::kErrorInvalidArgument;
        *read = 0;
        if (buffer == nullptr && count > 0) return sutura::kErrorInvalidArgument;
        const uint64_t left = m_position < m_size ? m_size - m_position : 0;
        uint64_t wanted = count < left ? count : left;
        if (wanted > static_cast<uint64_t>(INT32_MAX)) wanted = INT32_MAX;  // the count must fit the result
        const size_t got = wanted == 0 ? 0 : std::fread(buffer, 1, static_cast<size_t>(wanted), m_file);
        m_position += got;
        *read = static_cast<uint32_t>(got);
        if (got < wanted && std::ferror(m_file)) return sutura::kErrorFailure;
        return returnCount ? static_cast<int32_t>(got) : 0;
    }
    int32_t Write(const void*, uint32_t, uint32_t* written) override
    {
        if (written != nullptr) *written = 0;
        return sutura::kErrorFailure;
    }
    int32_t Seek(uint64_t position) override
    {
        if (position > m_size || position > static_cast<uint64_t>(LONG_MAX) ||
            std::fseek(m_file, static_cast<long>(position), SEEK_SET) != 0) {
            return sutura::kErrorOutOfRange;
        }
        m_position = position;
        return 0;
    }
    uint64_t Tell() override { return m_position; }
    uint64_t GetSize() override { return m_size; }

private:
    FileWeftStream(std::FILE* file, uint64_t size) : m_file(file), m_size(size) {}

    std::FILE* m_file;
    uint64_t m_size;
    uint64_t m_position = 0;
};

}  // namespace cli

#endif
