/*
 * Wraps a C stdio file as a reference-counted byte stream for the MP4 layer. Open hands out an
 * object with one reference, a StreamPtr gives that back through Release, and the last Release
 * deletes the object and closes the file. Position and size are tracked here beside stdio's own
 * state: the size comes from the file system when reading and grows with the writes otherwise. A
 * writer needs to call Close and check it, since buffered data can still fail at that point, and
 * no read, write or seek may follow it.
 */
#ifndef SUTURA_CLI_FILE_STREAM_H
#define SUTURA_CLI_FILE_STREAM_H

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "ap4/core/Ap4ByteStream.h"

namespace cli {

// A file opened for reading ("rb") or writing ("wb"), for the commands
// that work on MP4 files through the MP4 layer.
class FileStream final : public AP4_ByteStream {
public:
    // An existing regular file for reading; null with the reason in `error`
    // ("no such file", "not a regular file", ...).
    static FileStream* OpenForReading(const std::string& path, std::string& error)
    {
        std::error_code failed;
        if (!std::filesystem::is_regular_file(path, failed)) {
            error = failed ? failed.message() : "not a regular file";
            // Tested last so that a missing path gets this wording whatever the first check
            // reported.
            if (!std::filesystem::exists(path, failed)) error = "no such file";
            return nullptr;
        }
        FileStream* stream = Open(path, false);
        if (stream == nullptr) error = "cannot be read";
        return stream;
    }

    // Opening for writing empties an existing file and starts with size 0. Null means failure, and
    // the caller owns the one reference of the returned object.
    static FileStream* Open(const std::string& path, bool write)
    {
        std::FILE* file = std::fopen(path.c_str(), write ? "wb" : "rb");
        if (file == nullptr) return nullptr;
        AP4_LargeSize size = 0;
        if (!write) {
            std::error_code failed;
            const std::uintmax_t file_size = std::filesystem::file_size(path, failed);
            if (failed) {
                std::fclose(file);
                return nullptr;
            }
            size = static_cast<AP4_LargeSize>(file_size);
        }
        return new FileStream(file, size);  // count starts at 1
    }

    void AddReference() override { ++m_References; }
    void Release() override
    {
        if (--m_References == 0) delete this;
    }
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override
    {
        bytes_read = 0;
        // Tested before the end of the file, so an empty read succeeds even there.
        if (bytes_to_read == 0) return AP4_SUCCESS;
        if (m_Position >= m_Size) return AP4_ERROR_EOS;
        const AP4_LargeSize left = m_Size - m_Position;
        // Limits the read to what is left: at position 90 of 100, a request for 64 bytes reads 10,
        // and the next one gives AP4_ERROR_EOS.
        const AP4_Size wanted = left < bytes_to_read ? static_cast<AP4_Size>(left) : bytes_to_read;
        bytes_read = static_cast<AP4_Size>(std::fread(buffer, 1, wanted, m_File));
        m_Position += bytes_read;
        return bytes_read == 0 ? AP4_ERROR_READ_FAILED : AP4_SUCCESS;
    }
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override
    {
        bytes_written = static_cast<AP4_Size>(std::fwrite(buffer, 1, bytes_to_write, m_File));
        m_Position += bytes_written;
        // Overwriting earlier bytes does not grow the size: after 100 bytes, a seek to 40 and 20
        // more, the position is 60 and the size still 100.
        if (m_Position > m_Size) m_Size = m_Position;
        if (bytes_written == bytes_to_write) return AP4_SUCCESS;
        NoteError();
        return AP4_ERROR_WRITE_FAILED;
    }
    AP4_Result Seek(AP4_Position position) override
    {
        // fseek takes a long, so larger positions are refused before the cast could change them. A
        // failed seek leaves m_Position as it was.
        if (position > static_cast<AP4_Position>(LONG_MAX) ||
            std::fseek(m_File, static_cast<long>(position), SEEK_SET) != 0) {
            return AP4_ERROR_OUT_OF_RANGE;
        }
        m_Position = position;
        return AP4_SUCCESS;
    }
    AP4_Result Tell(AP4_Position& position) override
    {
        position = m_Position;
        return AP4_SUCCESS;
    }
    AP4_Result GetSize(AP4_LargeSize& size) override
    {
        size = m_Size;
        return AP4_SUCCESS;
    }
    // Flushes and closes; false when the data did not all reach the file.
    bool Close()
    {
        if (m_File == nullptr) return false;
        // Flushed separately so that a write error is noted before fclose, which runs in either
        // case to free the handle.
        const bool ok = std::fflush(m_File) == 0 && std::ferror(m_File) == 0;
        if (!ok) NoteError();
        const bool closed = std::fclose(m_File) == 0;
        if (!closed) NoteError();
        m_File = nullptr;
        return ok && closed;
    }
    // The system's reason for the first write that failed, or 0.
    int Error() const { return m_Error; }

private:
    FileStream(std::FILE* file, AP4_LargeSize size) : m_File(file), m_Size(size) {}
    // Private, so that the object is given up through Release and not deleted directly.
    ~FileStream() override
    {
        if (m_File != nullptr) std::fclose(m_File);
    }

    void NoteError()
    {
        // Keeps the first reason, since later errors often just follow from it. EIO stands in when
        // errno is 0, so that a failure never looks like none.
        if (m_Error == 0) m_Error = errno != 0 ? errno : EIO;
    }

    std::FILE* m_File;
    int m_Error = 0;
    AP4_LargeSize m_Size;
    AP4_Position m_Position = 0;
    AP4_Cardinal m_References = 1;
};

// Drops the reference a holder owns.
struct ReleaseStream {
    void operator()(AP4_ByteStream* stream) const
    {
        if (stream) stream->Release();
    }
};
template <typename T = FileStream>
using StreamPtr = std::unique_ptr<T, ReleaseStream>;
using StreamHolder = StreamPtr<>;

}  // namespace cli

#endif
