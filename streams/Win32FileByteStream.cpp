/*
 * Wraps a Win32 file handle as a stream that keeps its own position and size, both counting bytes
 * still waiting in the write buffer. WritePartial fills that buffer or sends whole blocks straight
 * to the file; Seek, BeginFlush and the destructor empty it. The media-layer calls go through
 * _CheckFileState, which also retries a first open that failed. System errors are kept in
 * m_nError, and the host's Read and Write run the partial calls and shift their codes into the
 * host form.
 */
#include "streams/Win32FileByteStream.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <new>

using sutura::LOG_FAILURE;
using sutura::LOG_TRACE;

namespace {

// Subtracted from a media-layer code before it is stored in m_nError, which also holds positive
// system errors: a code of -5 is kept as -20005.
constexpr int32_t kMediaOffset = 20000;

// A failed call that left no error code still must not pass for success.
int32_t LastSystemError()
{
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<int32_t>(error) : EIO;
}

}  // namespace

CWin32FileByteStream* CWin32FileByteStream::CreateInstance(const wchar_t* name, DWORD access,
                                                           IFileInfoListener* listener,
                                                           const sutura::CLoggerRef& logger)
{
    return new (std::nothrow) CWin32FileByteStream(name, access, listener, logger);
}

// A failed open is logged but not stored in m_nError, so a later call can try again through
// _CheckFileState. The listener is already called from here, and is kept as a plain pointer that
// the stream does not delete.
CWin32FileByteStream::CWin32FileByteStream(const wchar_t* name, DWORD access, IFileInfoListener* listener,
                                           const sutura::CLoggerRef& logger)
    : m_pListener(listener), m_dwAccess(access), m_logger(logger)
{
    if (name != nullptr) m_strFileName = name;
    _NotifySize(0);
    if (_CreateFile() == -1) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"-->_CreateFile error first time\n");
    }
}

CWin32FileByteStream::~CWin32FileByteStream()
{
    // Without this check Flush would reach _CreateFile for a file that was not opened, and create
    // or truncate it during destruction.
    if (m_hFile != INVALID_HANDLE_VALUE) {
        // FlushFileBuffers needs write access, so a stream opened for reading goes straight to
        // Close.
        if (m_dwAccess & GENERIC_WRITE) Flush();
        Close();
    }
}

void CWin32FileByteStream::_NotifySize(uint64_t size)
{
    if (m_pListener != nullptr) m_pListener->OnFileSizeChanged(size);
}

void CWin32FileByteStream::_SetSystemError()
{
    m_nError = LastSystemError();
}

int32_t CWin32FileByteStream::_CreateFile()
{
    // Only plain GENERIC_READ opens an existing file; any other access, GENERIC_READ |
    // GENERIC_WRITE included, starts a new file and empties one of the same name.
    const DWORD disposition = (m_dwAccess == GENERIC_READ) ? OPEN_EXISTING : CREATE_ALWAYS;
    m_hFile = CreateFileW(m_strFileName.c_str(), m_dwAccess, FILE_SHARE_READ, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    // Taken at once, before logging can change it. CREATE_ALWAYS sets ERROR_ALREADY_EXISTS when it
    // replaces a file, so the trace below may show a non-zero code after a successful open.
    const DWORD error = GetLastError();
    if (m_hFile == INVALID_HANDLE_VALUE) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"CWin32FileByteStream::_CreateFile() ----CreateFileW failed %s--  %u\r\n",
                   m_strFileName.c_str(), error);
        return -1;
    }
    m_nError = 0;
    SUTURA_LOG(m_logger, LOG_TRACE, L"-->sys error:%u  --name:  %s\n", error, m_strFileName.c_str());
    SetFilePointer(m_hFile, 0, nullptr, FILE_BEGIN);
    m_nPosition = 0;
    if (m_dwAccess & GENERIC_WRITE) {
        SetFileValidData(m_hFile, 0);
        SetEndOfFile(m_hFile);
        m_nSize = 0;
    } else {
        BY_HANDLE_FILE_INFORMATION info = {};
        if (GetFileInformationByHandle(m_hFile, &info)) {
            // The high half must be widened before the shift, as DWORD has 32 bits: high 1 and low
            // 5 give 4294967301.
            m_nSize = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) + info.nFileSizeLow;
        }
    }
    _NotifySize(m_nSize);
    return 0;
}

// Returns 0 with an open handle, and otherwise AP4_ERROR_INVALID_STATE or the -1 of _CreateFile.
// Neither refusal is stored in m_nError, so neither sticks.
int32_t CWin32FileByteStream::_CheckFileState()
{
    if (m_strFileName.empty()) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->file name is empyt\n");
        return AP4_ERROR_INVALID_STATE;
    }
    if (m_hFile == INVALID_HANDLE_VALUE) {
        // Only a file that could not be created yet is tried again; one that
        // was closed stays closed, so a late call cannot truncate it.
        if (m_bClosed) return AP4_ERROR_INVALID_STATE;
        const int32_t result = _CreateFile();
        if (result != 0) return result;
    }
    return 0;
}

int32_t CWin32FileByteStream::_WriteBuffer()
{
    const AP4_Size held = m_writeBuffer.GetDataSize();
    if (held == 0) return 0;
    DWORD written = 0;
    const BOOL ok = WriteFile(m_hFile, m_writeBuffer.GetData(), held, &written, nullptr);
    // Emptied whatever the outcome, so a failed block is not sent a second time.
    m_writeBuffer.SetDataSize(0);
    if (ok && written == held) return 0;
    _SetSystemError();
    SUTURA_LOG(m_logger, LOG_FAILURE, L"-->write file failed, sys error[%u], request[%I64u], written[%I64u]\n",
               static_cast<uint32_t>(m_nError), static_cast<uint64_t>(held), static_cast<uint64_t>(written));
    return m_nError;
}

AP4_Result CWin32FileByteStream::ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read)
{
    bytes_read = 0;
    if (m_nError != 0) return m_nError;
    const int32_t state = _CheckFileState();
    if (state != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->_CheckFileState return %d\n", state);
        return state;
    }
    if (buffer == nullptr && bytes_to_read != 0) {
        SUTURA_LOG(m_logger, LOG_FAILURE, L"-->invalid parameter, buffer=%u, bytes_to_read=%u\n",
                   sutura::AddressForLog(buffer), bytes_to_read);
        m_nError = AP4_ERROR_INVALID_PARAMETERS - kMediaOffset;
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // Tested before the zero-length case, so even an empty read at the end gives AP4_ERROR_EOS.
    // This call returns the plain code, later ones the stored code, which is 20000 lower.
    if (m_nPosition >= m_nSize) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->end of file\n");
        m_nError = AP4_ERROR_EOS - kMediaOffset;
        return AP4_ERROR_EOS;
    }
    if (bytes_to_read == 0) return AP4_SUCCESS;
    // With a size of 100 and a position of 90, a request for 64 bytes becomes 10.
    const DWORD request = static_cast<DWORD>(std::min<uint64_t>(bytes_to_read, m_nSize - m_nPosition));
    DWORD read = 0;
    const BOOL ok = ReadFile(m_hFile, buffer, request, &read, nullptr);
    // Bytes that arrived are counted before the result is checked, so m_nPosition moves with them
    // after a failed read too.
    bytes_read = read;
    m_nPosition += read;
    if (!ok) {
        _SetSystemError();
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->read file failed, sys error=%u, request[%u] bytes, read [%u] bytes\n",
                   static_cast<uint32_t>(m_nError), request, read);
        return m_nError;
    }
    return AP4_SUCCESS;
}

// Takes bytes until all are used or a write fails. With 60000 bytes held, a call with 150000 first
// adds 5536 to fill and write the buffer, then sends 131072 directly and keeps 13392.
// bytes_written counts what was taken from the caller, including bytes still in the buffer.
AP4_Result CWin32FileByteStream::WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written)
{
    bytes_written = 0;
    if (m_nError != 0) return m_nError;
    const int32_t state = _CheckFileState();
    if (state != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->_CheckFileState return %d\n", state);
        return state;
    }
    if (buffer == nullptr && bytes_to_write != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->invalid parameters, buffer=%u, bytes_to_written=%u\n",
                   sutura::AddressForLog(buffer), bytes_to_write);
        m_nError = AP4_ERROR_INVALID_PARAMETERS - kMediaOffset;
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    if (bytes_to_write == 0) return AP4_SUCCESS;
    if (m_writeBuffer.GetBufferSize() == 0) {
        if (AP4_FAILED(m_writeBuffer.SetBufferSize(kWriteBufferSize))) {
            // Back to size 0, the value the test above takes as not yet allocated. m_nError is
            // untouched, so the next write tries the allocation again.
            m_writeBuffer.SetBufferSize(0);
            return AP4_ERROR_OUT_OF_MEMORY;
        }
    }

    const AP4_Byte* source = static_cast<const AP4_Byte*>(buffer);
    AP4_Size taken = 0;
    int32_t failure = 0;
    while (taken < bytes_to_write && failure == 0) {
        const AP4_Size held = m_writeBuffer.GetDataSize();
        const AP4_Size left = bytes_to_write - taken;
        // Only with an empty buffer: a direct write would otherwise overtake the bytes held from
        // earlier calls.
        if (held == 0 && left >= kWriteBufferSize) {
            // Whole blocks go out straight from the caller's bytes, in one
            // call; the rest is buffered.
            const AP4_Size blocks = left - left % kWriteBufferSize;
            DWORD written = 0;
            const BOOL ok = WriteFile(m_hFile, source + taken, blocks, &written, nullptr);
            taken += blocks;
            if (!ok || written != blocks) {
                _SetSystemError();
                SUTURA_LOG(m_logger, LOG_FAILURE,
                           L"-->write file failed, sys error[%u], request[%I64u], written[%I64u]\n",
                           static_cast<uint32_t>(m_nError), static_cast<uint64_t>(blocks),
                           static_cast<uint64_t>(written));
                failure = m_nError;
            }
            continue;
        }
        const AP4_Size chunk = std::min(kWriteBufferSize - held, left);
        std::memcpy(m_writeBuffer.UseData() + held, source + taken, chunk);
        m_writeBuffer.SetDataSize(held + chunk);
        taken += chunk;
        if (m_writeBuffer.GetDataSize() == kWriteBufferSize) failure = _WriteBuffer();
    }

    // A write inside the file leaves the size alone and sends no notice: 30 bytes at 40 in a file
    // of 100 end at 70. When the file grows, the listener hears a size that includes buffered
    // bytes.
    if (m_nPosition + taken > m_nSize) {
        m_nSize = m_nPosition + taken;
        _NotifySize(m_nSize);
    }
    m_nPosition += taken;
    bytes_written = taken;
    return failure;
}

AP4_Result CWin32FileByteStream::Seek(AP4_Position position)
{
    if (m_nError != 0) return m_nError;
    const int32_t state = _CheckFileState();
    if (state != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->_CheckFileState return %d\n", state);
        return state;
    }
    // Returns before the buffer is written out, so seeking to the current position does not break
    // up the gathering of writes.
    if (position == m_nPosition) return AP4_SUCCESS;
    if (position > m_nSize) {
        m_nError = AP4_ERROR_OUT_OF_RANGE - kMediaOffset;
        SUTURA_LOG(m_logger, LOG_FAILURE, L"-->new position[%I64u] larger than file size[%I64u]\n",
                   static_cast<uint64_t>(position), m_nSize);
        return AP4_ERROR_OUT_OF_RANGE;
    }
    // Buffered bytes belong at the old position: write them out before moving.
    const int32_t pending = _WriteBuffer();
    if (pending != 0) return pending;
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(position);
    if (!SetFilePointerEx(m_hFile, distance, nullptr, FILE_BEGIN)) {
        _SetSystemError();
        SUTURA_LOG(m_logger, LOG_FAILURE, L"-->SetFilePointerEx failed, new position[%I64u], sys err[%u]\n",
                   static_cast<uint64_t>(position), static_cast<uint32_t>(m_nError));
        return m_nError;
    }
    m_nPosition = position;
    return AP4_SUCCESS;
}

// Does not look at m_nError, so the position can still be asked after an error has stuck. The
// state check may open the file on the way.
AP4_Result CWin32FileByteStream::Tell(AP4_Position& position)
{
    position = 0;
    const int32_t state = _CheckFileState();
    if (state != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->_CheckFileState return %d\n", state);
        return state;
    }
    position = m_nPosition;
    return AP4_SUCCESS;
}

AP4_Result CWin32FileByteStream::GetSize(AP4_LargeSize& size)
{
    size = 0;
    const int32_t state = _CheckFileState();
    if (state != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->_CheckFileState return %d\n", state);
        return state;
    }
    size = m_nSize;
    return AP4_SUCCESS;
}

AP4_Result CWin32FileByteStream::Flush()
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    const AP4_Result begun = BeginFlush(handle);
    if (begun != AP4_SUCCESS) return begun;
    const BOOL flushed = FlushFileBuffers(handle);
    return EndFlush(flushed, flushed ? 0 : GetLastError());
}

// The handle is valid only together with AP4_SUCCESS. It stays owned by the stream, so the caller
// must not close it, and Close must wait until the sync on it has ended.
AP4_Result CWin32FileByteStream::BeginFlush(HANDLE& handle)
{
    handle = INVALID_HANDLE_VALUE;
    if (m_nError != 0) return m_nError;
    const int32_t state = _CheckFileState();
    if (state != 0) {
        SUTURA_LOG(m_logger, LOG_TRACE, L"-->_CheckFileState return %d\n", state);
        return state;
    }
    const int32_t pending = _WriteBuffer();
    if (pending != 0) return pending;
    handle = m_hFile;
    return AP4_SUCCESS;
}

AP4_Result CWin32FileByteStream::EndFlush(BOOL flushed, DWORD error)
{
    // A write made since BeginFlush may have stored an error; a successful sync still reports it,
    // and a failed sync does not replace it.
    if (flushed) return m_nError;
    if (m_nError == 0) m_nError = error != 0 ? static_cast<int32_t>(error) : EIO;
    SUTURA_LOG(m_logger, LOG_FAILURE, L"-->FlushFileBuffers failed, sys error:%u\n", static_cast<uint32_t>(m_nError));
    return m_nError;
}

void CWin32FileByteStream::Close()
{
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
        // Set only when a handle was open, so closing a stream whose open failed does not block a
        // later attempt.
        m_bClosed = true;
    }
}

namespace {

// A sticky error is already in the host form; a fresh media-layer code is
// moved down by 20000.
int32_t ToHostResult(int32_t result, int32_t stickyError)
{
    if (result == 0) return 0;
    // On the first failure ReadPartial returns, say, -5 while m_nError holds -20005; they differ,
    // so the code is moved to -20005. The next call returns -20005 itself, which equals the sticky
    // error and passes unchanged, as positive system errors do.
    if (result == stickyError && (result > 0 || result <= -kMediaOffset)) return result;
    return result - kMediaOffset;
}

}  // namespace

int32_t CWin32FileByteStream::Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount)
{
    if (read == nullptr) return AP4_ERROR_INVALID_PARAMETERS - kMediaOffset;
    *read = 0;
    if (m_nError > 0) return m_nError;
    // A byte count must stay representable in the result.
    if (returnCount && count > static_cast<uint32_t>(INT32_MAX)) count = static_cast<uint32_t>(INT32_MAX);
    AP4_Size got = 0;
    const AP4_Result result = ReadPartial(buffer, count, got);
    *read = got;
    if (result != 0) return ToHostResult(result, m_nError);
    return returnCount ? static_cast<int32_t>(got) : 0;
}

int32_t CWin32FileByteStream::Write(const void* buffer, uint32_t count, uint32_t* written)
{
    // Not stored in m_nError, so a later call with a valid pointer can succeed.
    if (written == nullptr) return AP4_ERROR_INVALID_PARAMETERS - kMediaOffset;
    *written = 0;
    if (m_nError > 0) return m_nError;
    AP4_Size put = 0;
    const AP4_Result result = WritePartial(buffer, count, put);
    *written = put;
    return ToHostResult(result, m_nError);
}

uint64_t CWin32FileByteStream::Tell()
{
    AP4_Position position = 0;
    return AP4_SUCCEEDED(Tell(position)) ? position : 0;
}

uint64_t CWin32FileByteStream::GetSize()
{
    AP4_LargeSize size = 0;
    return AP4_SUCCEEDED(GetSize(size)) ? size : 0;
}
