/*
 * Builds the export file through one output stream: box headers and tables are written by the
 * caller's thread, media chunks by a write thread fed from a short queue. Queue() counts a chunk
 * into m_ullWritePosition when it is handed over, so that position may run ahead of the file, and
 * direct writes have to wait for the queue first. m_writeLock guards the queue, m_fileLock the
 * stream. The calls go in file order: file type box, media data header, chunks with further boxes
 * between them, EndMediaData, the movie, the revised size, extra boxes.
 */
#include "hls/HLSMediaDataWriter.h"

#include <new>
#include <system_error>

#include "ap4/core/Ap4Utils.h"

namespace {

// Writes the whole buffer; AP4_SUCCESS or the stream's failure.
AP4_Result WriteAll(AP4_ByteStream& stream, const void* data, AP4_Size size)
{
    return size == 0 ? AP4_SUCCESS : stream.Write(data, size);
}

}  // namespace

CHLSMediaDataWriter::CHLSMediaDataWriter(const sutura::CLoggerRef& logger) : m_logger(logger) {}

CHLSMediaDataWriter::~CHLSMediaDataWriter()
{
    Shut();
}

void CHLSMediaDataWriter::Shut()
{
    // The write thread is joined and the sync stopped before the stream is released, since both
    // work on its file. Chunks still queued are written before the join returns.
    _StopWriter();
    static_cast<void>(m_sync.Stop(false));
    std::lock_guard<std::mutex> lock(m_fileLock);
    if (m_pFileStream != nullptr) m_pFileStream->Release();
    m_pFileStream = nullptr;
}

int CHLSMediaDataWriter::Create(const wchar_t* path)
{
    CWin32FileByteStream* file = CWin32FileByteStream::CreateInstance(path, GENERIC_WRITE, nullptr, m_logger);
    if (file == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"CWin32FileByteStream::CreateInstance failed: out of memory.\r\n");
        return -1;
    }
    // Waits for the queued chunks, so none meant for the old stream lands in the new one.
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) m_pFileStream->Release();
    m_pFileStream = file;
    // A file that could not be created is reported now, not at the first
    // batch's write.
    const AP4_Result flushed = m_pFileStream->Flush();
    if (AP4_FAILED(flushed)) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"CreateExportFile--> the file cannot be created: result %d\r\n",
                   static_cast<int>(flushed));
        return -1;
    }
    return 0;
}

int CHLSMediaDataWriter::WriteFileType(const AP4_UI32* words)
{
    std::unique_lock<std::mutex> lock = _LockFile();
    // The first word is the box size in bytes as well as the first field written: a value of 24
    // means six words are read and stored big-endian. The size has to be a multiple of 4.
    const AP4_UI32 size = words[0];
    AP4_DataBuffer box(size);
    box.SetDataSize(size);
    for (AP4_UI32 i = 0; i < size / 4; ++i) AP4_BytesFromUInt32BE(box.UseData() + 4 * i, words[i]);
    if (m_pFileStream == nullptr || AP4_FAILED(WriteAll(*m_pFileStream, box.GetData(), box.GetDataSize()))) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteFtyp--> WritePartial error. size: %d\r\n",
                   static_cast<int>(size));
        return kResultWrite;
    }
    // Set, not added: the file type box starts the file. After a box of 24 bytes both positions
    // are 24, where the media data header comes next.
    m_ullWritePosition = size;
    m_uiMDataHeadPosition = size;
    static_cast<void>(m_pFileStream->Flush());
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::WriteFtyp end\r\n");
    return 0;
}

int CHLSMediaDataWriter::WriteMediaDataHeader()
{
    std::unique_lock<std::mutex> lock = _LockFile();
    return _WriteHeader();
}

// The caller holds m_fileLock and has set m_uiMDataHeadPosition to the current end. The size
// written covers the header alone; _OpenNextBox or ReviseMediaDataHeader replaces it once the box
// is complete.
int CHLSMediaDataWriter::_WriteHeader()
{
    if (m_pFileStream == nullptr || AP4_FAILED(m_pFileStream->WriteUI32(kMediaDataHeaderSize)) ||
        AP4_FAILED(m_pFileStream->WriteUI32(AP4_ATOM_TYPE('m', 'd', 'a', 't')))) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMDataHead--> WritePartial error. size: %d\r\n",
                   static_cast<int>(kMediaDataHeaderSize));
        return kResultWrite;
    }
    static_cast<void>(m_pFileStream->Flush());
    m_ullWritePosition += kMediaDataHeaderSize;
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"AP4_HLSFileByteStream::WriteMDataHead end\r\n");
    return 0;
}

bool CHLSMediaDataWriter::Fits(AP4_UI64 bytes) const
{
    // The box is measured from the start of its header and includes queued chunks. With the header
    // at 24 and the write position at 1024, 500 more bytes make a box of 1500, which may equal the
    // limit. The size field has 32 bits, so the limit must stay below 4 GiB.
    return m_ullWritePosition + bytes - m_uiMDataHeadPosition <= m_ullMediaDataBoxLimit;
}

int CHLSMediaDataWriter::StartNextBox()
{
    // A chunk still queued would be written wherever the seeks below leave the file position, so
    // the queue must be empty first. Drain comes before the lock because the write thread needs
    // m_fileLock to finish.
    const int ret = Drain();
    if (ret != 0) return ret;
    std::lock_guard<std::mutex> lock(m_fileLock);
    return _OpenNextBox();
}

// Closes the current media data box (its size written now) and starts a
// new one at the write position.
int CHLSMediaDataWriter::_OpenNextBox()
{
    const AP4_UI64 boxSize = m_ullWritePosition - m_uiMDataHeadPosition;
    AP4_Result result = m_pFileStream->Flush();
    // With the header at 24 and the write position at 1024, the size 1000 goes to offset 24. The
    // later seek returns to 1024, because the new header is written at the current file position.
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Seek(m_uiMDataHeadPosition);
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->WriteUI32(static_cast<AP4_UI32>(boxSize));
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Flush();
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Seek(m_ullWritePosition);
    if (AP4_FAILED(result)) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"closing the media data box failed: result = %d\r\n",
                   static_cast<int>(result));
        return kResultWrite;
    }
    SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"media data box of %I64u bytes closed, a new one starts at %I64u\r\n",
               static_cast<unsigned long long>(boxSize), static_cast<unsigned long long>(m_ullWritePosition));
    // Must precede _WriteHeader, which moves the write position past the new header.
    m_uiMDataHeadPosition = m_ullWritePosition;
    return _WriteHeader();
}

// Takes over the bytes of `data` and leaves it empty for the next chunk. A 0 means accepted, not
// written: a write that fails on the thread is reported by a later Queue or Drain. Only one thread
// may call this, as m_ullWritePosition has no lock.
int CHLSMediaDataWriter::Queue(AP4_DataBuffer& data)
{
    if (m_sync.HasFailed()) _TakeSyncFailure();
    if (m_bWriteFailed.load()) return kResultWrite;
    const AP4_Size size = data.GetDataSize();
    if (size == 0) return 0;
    // The thread starts with the first chunk that has bytes. If it cannot start, m_bNoWriter stays
    // set and every later chunk is written here, on the caller's thread.
    if (!m_bNoWriter && !m_writer.joinable()) {
        try {
            m_writer = std::thread(&CHLSMediaDataWriter::_RunWriter, this);
        } catch (const std::system_error&) {
            SUTURA_LOG(m_logger, sutura::LOG_WARNING, L"the write thread cannot start: chunks are written in place\r\n");
            m_bNoWriter = true;
        }
    }
    if (m_bNoWriter) {
        if (!_WriteChunkBytes(data)) return kResultWrite;
        data.SetDataSize(0);
        m_ullWritePosition += size;
        return 0;
    }
    std::unique_ptr<AP4_DataBuffer> job;
    {
        std::unique_lock<std::mutex> lock(m_writeLock);
        if (m_bWriterStop) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> the export file is closed.\r\n");
            return kResultWrite;
        }
        // Holds the caller back while the file is slower than the batches, which bounds the memory
        // used. The chunk being written has left the queue already, so it comes on top of
        // kMaxQueuedWrites.
        m_writeDone.wait(lock, [this] { return m_aQueuedWrites.size() < kMaxQueuedWrites; });
        if (!m_aSpareWriteBuffers.empty()) {
            job = std::move(m_aSpareWriteBuffers.back());
            m_aSpareWriteBuffers.pop_back();
        }
    }
    if (!job) {
        job.reset(new (std::nothrow) AP4_DataBuffer());
        if (!job) return kResultOutOfMemory;
    }
    // The bytes go with the job; the caller goes on in the job's storage.
    job->Swap(data);
    data.SetDataSize(0);
    {
        // The lock was let go since the wait for room, but only this thread adds chunks, so the
        // queue can only have become shorter and the limit still holds.
        std::lock_guard<std::mutex> lock(m_writeLock);
        try {
            m_aQueuedWrites.push_back(std::move(job));
        } catch (const std::bad_alloc&) {
            return kResultOutOfMemory;
        }
    }
    m_writeWake.notify_one();
    // Advanced at the hand-over, so that Fits and the next box's position count chunks that are
    // still waiting.
    m_ullWritePosition += size;
    return 0;
}

bool CHLSMediaDataWriter::_WriteChunkBytes(const AP4_DataBuffer& data)
{
    // Stays the result when there is no stream, so a chunk without a file counts as a failed
    // write.
    AP4_Result result = AP4_ERROR_INVALID_STATE;
    {
        std::lock_guard<std::mutex> lock(m_fileLock);
        if (m_pFileStream != nullptr) result = WriteAll(*m_pFileStream, data.GetData(), data.GetDataSize());
    }
    if (AP4_SUCCEEDED(result)) return true;
    SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"DecodeM3U8ByteStream--> WritePartial error. size: %d\r\n",
               static_cast<int>(data.GetDataSize()));
    // Nothing here clears this flag: one lost chunk shifts everything after it, so all later
    // chunks are refused.
    m_bWriteFailed = true;
    return false;
}

int CHLSMediaDataWriter::Drain()
{
    std::unique_lock<std::mutex> lock(m_writeLock);
    // An empty queue is not enough: the last chunk is taken off before it is written, and
    // m_bWriteBusy covers that time. Without a write thread both conditions hold at once.
    m_writeDone.wait(lock, [this] { return m_aQueuedWrites.empty() && !m_bWriteBusy; });
    return m_bWriteFailed.load() ? kResultWrite : 0;
}

std::unique_lock<std::mutex> CHLSMediaDataWriter::_LockFile()
{
    // (Only the caller's thread hands over writes: none can come between.)
    static_cast<void>(Drain());
    // Locked only after the wait; holding m_fileLock while draining would deadlock with the write
    // thread, which takes it for each chunk. The result of Drain is dropped, so callers that must
    // know of a failed chunk call Drain themselves.
    return std::unique_lock<std::mutex>(m_fileLock);
}

void CHLSMediaDataWriter::_RunWriter()
{
    std::unique_lock<std::mutex> lock(m_writeLock);
    for (;;) {
        m_writeWake.wait(lock, [this] { return !m_aQueuedWrites.empty() || m_bWriterStop; });
        if (m_aQueuedWrites.empty()) return;  // told to stop, with everything written
        std::unique_ptr<AP4_DataBuffer> data = std::move(m_aQueuedWrites.front());
        m_aQueuedWrites.pop_front();
        // Set under the same lock as the removal, so Drain cannot see an empty queue while this
        // chunk is unwritten. The lock is then released so that Queue can add chunks during the
        // write.
        m_bWriteBusy = true;
        lock.unlock();
        // After a failure the rest is not written: the export has failed.
        if (!m_bWriteFailed.load()) static_cast<void>(_WriteChunkBytes(*data));
        data->SetDataSize(0);
        lock.lock();
        m_bWriteBusy = false;
        // The emptied buffer keeps its storage for Queue to swap into a later chunk, which saves
        // allocating again. The cap keeps the spares from piling up.
        if (m_aSpareWriteBuffers.size() < kMaxQueuedWrites) {
            try {
                m_aSpareWriteBuffers.push_back(std::move(data));
            } catch (const std::bad_alloc&) {
                // Not kept: freed here.
            }
        }
        // Reached after a failure too, since chunks are still taken off the queue then; otherwise
        // a waiting Queue or Drain would never return.
        m_writeDone.notify_all();
    }
}

void CHLSMediaDataWriter::_StopWriter()
{
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        // Changed under the lock, so the write thread cannot miss it between testing its condition
        // and going to sleep.
        m_bWriterStop = true;
    }
    m_writeWake.notify_one();
    if (m_writer.joinable()) m_writer.join();
}

// Does not wait for the queue: chunks not yet written are left to a later batch's call or the
// final flush. At most it waits for the chunk being written, through m_fileLock.
void CHLSMediaDataWriter::BatchWritten()
{
    std::lock_guard<std::mutex> lock(m_fileLock);
    if (m_pFileStream == nullptr) return;
    // What the stream holds goes out to the file, which the sync then puts
    // on disk without a hold on the stream. A failure sticks to the stream:
    // the next write, or the final flush, reports it.
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (m_pFileStream->BeginFlush(handle) != AP4_SUCCESS) return;
    if (!m_bSyncStarted) {
        // Set before the start is tried, so a failed start is not repeated with each batch.
        m_bSyncStarted = true;
        // No thread: the final flush writes everything out, as it would.
        if (!m_sync.Start(handle)) SUTURA_LOG(m_logger, sutura::LOG_WARNING, L"the background flush cannot start\r\n");
    }
    m_sync.Wrote();
}

void CHLSMediaDataWriter::_TakeSyncFailure()
{
    // The thread has ended with the failure: stopping it gives the error.
    const DWORD error = m_sync.Stop(false);
    if (error == 0) return;
    std::lock_guard<std::mutex> lock(m_fileLock);
    // The system may not report a failed write-out to a later flush again.
    if (m_pFileStream != nullptr) static_cast<void>(m_pFileStream->EndFlush(FALSE, error));
}

int CHLSMediaDataWriter::EndMediaData()
{
    // (A chunk that could not be written has failed its batch already.)
    if (Drain() != 0) return -1;
    std::lock_guard<std::mutex> lock(m_fileLock);
    if (m_pFileStream == nullptr) return -1;
    // Taken before the movie box is appended, because the write position moves on with it. With
    // the last header at 24 and the position at 5024 the box is 5000 bytes. Earlier boxes got
    // their sizes in _OpenNextBox.
    m_ullMDataSize = m_ullWritePosition - m_uiMDataHeadPosition;
    // A write-out that failed in the background is the file's failure: the
    // system may not report it to a later flush again. (A sync not begun
    // yet is left to the final flush.)
    const DWORD synced = m_sync.Stop(false);
    if (synced != 0) static_cast<void>(m_pFileStream->EndFlush(FALSE, synced));
    static_cast<void>(m_pFileStream->Flush());
    return 0;
}

// Does not drain the queue itself: EndMediaData must have run, so that the file position is at the
// end of the media data.
int CHLSMediaDataWriter::AppendMovie(AP4_Atom& moov)
{
    const AP4_UI64 size = moov.GetSize();
    AP4_MemoryByteStream* bytes = new (std::nothrow) AP4_MemoryByteStream();
    // Built in memory first, so a box that cannot be serialized leaves the file untouched.
    AP4_Result result = bytes != nullptr ? moov.Write(*bytes) : AP4_ERROR_OUT_OF_MEMORY;
    {
        std::lock_guard<std::mutex> lock(m_fileLock);
        if (AP4_SUCCEEDED(result) && m_pFileStream == nullptr) result = AP4_ERROR_INVALID_STATE;
        if (AP4_SUCCEEDED(result)) result = WriteAll(*m_pFileStream, bytes->GetData(), bytes->GetDataSize());
        if (AP4_SUCCEEDED(result)) result = m_pFileStream->Flush();
    }
    if (bytes != nullptr) bytes->Release();
    if (AP4_FAILED(result)) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMoov--> WritePartial error. size: %d\r\n",
                   static_cast<int>(size));
        return -1;
    }
    // AppendBoxes seeks to this position, so it has to lie behind the movie box.
    m_ullWritePosition += size;
    return 0;
}

void CHLSMediaDataWriter::ReviseMediaDataHeader()
{
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream == nullptr) return;
    AP4_Result ret = m_pFileStream->Seek(m_uiMDataHeadPosition);
    SUTURA_ASSERT(ret == AP4_SUCCESS);
    // Uses the size kept by EndMediaData, as the write position now includes the movie box. The
    // file position is left inside the header, which is why AppendBoxes seeks before it writes.
    ret = m_pFileStream->WriteUI32(static_cast<AP4_UI32>(m_ullMDataSize));
    SUTURA_ASSERT(ret == AP4_SUCCESS);
    static_cast<void>(m_pFileStream->Flush());
}

// Has to be the last write: m_ullWritePosition is not moved past these boxes, so anything placed
// by it afterwards would overwrite them. The table is emptied on every path, failures included.
int CHLSMediaDataWriter::AppendBoxes(ExtraBoxTable& boxes)
{
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream == nullptr) {
        boxes.clear();
        return 0;
    }
    AP4_Result result = m_pFileStream->Seek(m_ullWritePosition);
    for (auto& entry : boxes) {
        std::vector<AP4_UI08>& payload = entry.second;
        if (AP4_SUCCEEDED(result)) {
            result = m_pFileStream->WriteUI32(static_cast<AP4_UI32>(kMediaDataHeaderSize + payload.size()));
        }
        if (AP4_SUCCEEDED(result)) result = m_pFileStream->WriteUI32(entry.first);
        if (AP4_SUCCEEDED(result)) {
            result = WriteAll(*m_pFileStream, payload.data(), static_cast<AP4_Size>(payload.size()));
        }
        // Swapping with an empty vector frees the payload's memory right away, where clear() would
        // keep its capacity.
        std::vector<AP4_UI08>().swap(payload);
    }
    if (AP4_SUCCEEDED(result)) result = m_pFileStream->Flush();
    boxes.clear();
    if (AP4_FAILED(result)) {
        // The file would lack boxes the host asked for: the export fails.
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteExtraBoxes--> WritePartial error. result: %d\r\n",
                   static_cast<int>(result));
        return kResultWrite;
    }
    return 0;
}

void CHLSMediaDataWriter::Close()
{
    // Same order as in Shut: queued chunks are written and the sync has let go of the handle
    // before the file is closed. The stream object itself is kept until Shut or Create releases
    // it.
    _StopWriter();
    static_cast<void>(m_sync.Stop(false));
    std::unique_lock<std::mutex> lock = _LockFile();
    if (m_pFileStream != nullptr) m_pFileStream->Close();
}
