#ifndef SUTURA_STREAMS_WIN32_FILE_BYTE_STREAM_H
#define SUTURA_STREAMS_WIN32_FILE_BYTE_STREAM_H

#include <string>

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "platform/File.h"
#include "support/Log.h"
#include "support/Referenceable.h"
#include "sutura/Sutura.h"

// The system's file stream, at once a media-layer stream and a host byte
// stream. Writes are gathered in a 64 KiB buffer. Once an error occurs it
// sticks: every later read, write, seek and flush returns it.
class CWin32FileByteStream : public AP4_ByteStream, public CReferenceable, public IWeftByteStream {
public:
    class IFileInfoListener {
    public:
        virtual ~IFileInfoListener() {}
        virtual void OnFileSizeChanged(uint64_t size) = 0;
    };

    static const AP4_Size kWriteBufferSize = 65536;

    // A new stream with reference count 1 (null when out of memory).
    static CWin32FileByteStream* CreateInstance(const wchar_t* name, DWORD access, IFileInfoListener* listener,
                                                const sutura::CLoggerRef& logger);

    // AP4_ByteStream
    void AddReference() override { CReferenceable::AddRef(); }
    void Release() override { CReferenceable::Release(); }
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    // Also the host stream's Seek.
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;
    AP4_Result Flush() override;

    // IWeftByteStream
    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override;
    int32_t Write(const void* buffer, uint32_t count, uint32_t* written) override;
    uint64_t Tell() override;
    uint64_t GetSize() override;
    using AP4_ByteStream::Read;
    using AP4_ByteStream::Write;

    // Flush in two steps, for a caller that puts the file on disk on one
    // thread while another goes on writing: BeginFlush writes out the
    // buffered bytes (0 or the sticky error) and gives the handle, which
    // FlushFileBuffers may then sync with no hold on the stream; EndFlush
    // takes that call's result, and a failure sticks as any other does.
    AP4_Result BeginFlush(HANDLE& handle);
    AP4_Result EndFlush(BOOL flushed, DWORD error);

    // The open file's handle (INVALID_HANDLE_VALUE while closed), for a
    // caller that syncs it from another thread.
    HANDLE GetHandle() const { return m_hFile; }
    // Closes the handle without flushing.
    void Close();
    // The sticky error state: 0, a positive system error or a media-layer
    // code minus 20000.
    int32_t GetLastSysError() const { return m_nError; }
    const std::wstring& GetFileName() const { return m_strFileName; }

protected:
    CWin32FileByteStream(const wchar_t* name, DWORD access, IFileInfoListener* listener,
                         const sutura::CLoggerRef& logger);
    ~CWin32FileByteStream() override;

private:
    int32_t _CreateFile();
    int32_t _CheckFileState();
    // Writes out the buffered bytes; 0 or the (sticky) error.
    int32_t _WriteBuffer();
    void _SetSystemError();
    void _NotifySize(uint64_t size);

    std::wstring m_strFileName;
    IFileInfoListener* m_pListener = nullptr;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    DWORD m_dwAccess = 0;
    bool m_bClosed = false;
    int32_t m_nError = 0;
    uint64_t m_nSize = 0;
    uint64_t m_nPosition = 0;
    AP4_DataBuffer m_writeBuffer;
    sutura::CLoggerRef m_logger;
};

#endif
