// The media data writer of the HLS export: it owns the output file and
// writes it front to back. The file type box and a media data ('mdat') box
// header come first; then the chunks of every batch, handed to a write
// thread of their own so that the caller goes on demultiplexing while they
// reach the file; a media data box that would grow past its limit is
// closed (its size written) and a new one opened behind it; the video a
// batch gathers may go to the file in pieces while the batch is made (its
// spill). At the end it appends the movie box, revises the last media data
// box's size and appends the host's extra boxes. While the export runs the
// file is put on disk in the background, so that the final flush waits for
// the last batch only.
#ifndef SUTURA_HLS_HLS_MEDIA_DATA_WRITER_H
#define SUTURA_HLS_HLS_MEDIA_DATA_WRITER_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "streams/BackgroundFileSync.h"
#include "streams/Win32FileByteStream.h"
#include "support/Log.h"

class CHLSMediaDataWriter {
public:
    static const AP4_UI32 kMediaDataHeaderSize = 8;
    // Chunk bytes handed to the write thread and not yet written, at most.
    static const size_t kMaxQueuedWrites = 2;
    // A media data box is closed before it would grow past this many bytes.
    static const AP4_UI64 kMediaDataBoxLimit = 0xFFFFFFFFull;
    // The result of a failed write (the writer's).
    static const int kResultWrite = -19711;
    static const int kResultOutOfMemory = -19010;

    typedef std::map<AP4_UI32, std::vector<AP4_UI08>> ExtraBoxTable;

    explicit CHLSMediaDataWriter(const sutura::CLoggerRef& logger);
    // Shuts the writer.
    ~CHLSMediaDataWriter();
    CHLSMediaDataWriter(const CHLSMediaDataWriter&) = delete;
    CHLSMediaDataWriter& operator=(const CHLSMediaDataWriter&) = delete;

    // Creates (or truncates) the file: 0, or -1 (logged).
    int Create(const wchar_t* path);
    bool IsOpen() const { return m_pFileStream != nullptr; }

    // The file type box (its words, the first its size) at the file's
    // start, then the first media data box header: 0 or kResultWrite.
    int WriteFileType(const AP4_UI32* words);
    int WriteMediaDataHeader();

    // Where the next bytes handed over go in the file.
    AP4_UI64 GetPosition() const { return m_ullWritePosition; }
    // Whether the media data box being written takes `bytes` more.
    bool Fits(AP4_UI64 bytes) const;
    // Whether the media data box being written holds any data yet.
    bool BoxHasData() const { return m_ullWritePosition > m_uiMDataHeadPosition + kMediaDataHeaderSize; }
    // Closes the media data box (its size written once what was handed
    // over is written) and opens a new one at the write position: 0 or
    // kResultWrite.
    int StartNextBox();
    // Hands `data`'s bytes to the write thread, which writes them behind
    // what it was given before, and moves the write position on; `data` is
    // left empty, with storage of an earlier write to fill. 0;
    // kResultWrite once a write has failed; kResultOutOfMemory.
    int Queue(AP4_DataBuffer& data);
    // Waits until everything handed over is written: 0, or kResultWrite
    // when one of the writes failed.
    int Drain();
    // A batch is written: it goes on to the disk in the background while
    // the next is made.
    void BatchWritten();

    // The media data ends: everything handed over is written and synced
    // (a sync that failed in the background fails this), and the size of
    // the last box is known. 0, or -1.
    int EndMediaData();
    // Appends the movie box: 0 or -1 (logged with its size).
    int AppendMovie(AP4_Atom& moov);
    // Writes the final size of the last media data box.
    void ReviseMediaDataHeader();
    // Appends the boxes in ascending type order and empties the table: 0
    // or kResultWrite (logged).
    int AppendBoxes(ExtraBoxTable& boxes);
    // Stops the threads and closes the handle without flushing.
    void Close();
    // Stops the threads and lets go of the file.
    void Shut();

    // Calls `use` with the file (when there is one) once nothing handed
    // over is left to write, holding the file for the call.
    template <typename Use>
    void WithFile(Use use)
    {
        std::unique_lock<std::mutex> lock = _LockFile();
        if (m_pFileStream != nullptr) use(*m_pFileStream);
    }

    // For tests: a lower media data box limit.
    void SetMediaDataBoxLimit(AP4_UI64 limit) { m_ullMediaDataBoxLimit = limit; }

private:
    // Writes the bytes to the file; false (logged, and every later write
    // refused) when that fails.
    bool _WriteChunkBytes(const AP4_DataBuffer& data);
    // m_fileLock, once the write thread has nothing left to write: every
    // use of the file but the write thread's own goes through this.
    std::unique_lock<std::mutex> _LockFile();
    void _RunWriter();
    void _StopWriter();
    // A sync that failed in the background is the file's failure: it
    // sticks to the stream, so that the next write fails.
    void _TakeSyncFailure();
    // Callers of these hold m_fileLock.
    int _WriteHeader();
    int _OpenNextBox();

    sutura::CLoggerRef m_logger;
    CWin32FileByteStream* m_pFileStream = nullptr;
    AP4_UI64 m_ullWritePosition = 0;
    // The size of the last media data box, header included, once known.
    AP4_UI64 m_ullMDataSize = 0;
    // 64 bits: a media data box after the first may start beyond 4 GiB.
    AP4_UI64 m_uiMDataHeadPosition = 0;
    AP4_UI64 m_ullMediaDataBoxLimit = kMediaDataBoxLimit;

    // Every use of m_pFileStream but the write thread's holds m_fileLock.
    std::mutex m_fileLock;
    // The file goes on to the disk while the next batch is made.
    CBackgroundFileSync m_sync;
    bool m_bSyncStarted = false;

    // The chunks' bytes reach the file on a thread of their own, in the
    // order they were handed over.
    std::mutex m_writeLock;  // guards what follows
    std::condition_variable m_writeWake;
    std::condition_variable m_writeDone;
    std::deque<std::unique_ptr<AP4_DataBuffer>> m_aQueuedWrites;
    std::vector<std::unique_ptr<AP4_DataBuffer>> m_aSpareWriteBuffers;
    std::thread m_writer;
    bool m_bWriteBusy = false;
    bool m_bWriterStop = false;
    bool m_bNoWriter = false;  // the thread could not start: writes are done in place
    std::atomic<bool> m_bWriteFailed{false};
};

#endif
