// The merged movie as one read-only MP4 byte stream. Only the header (file
// type box, movie box, media data box header) lives in memory; the media
// data is a sorted list of ranges, each served from a piece's own stream.
#ifndef SUTURA_MERGE_FILE_OBJECT_BYTE_STREAM_H
#define SUTURA_MERGE_FILE_OBJECT_BYTE_STREAM_H

#include <cstddef>
#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/file/Ap4File.h"
#include "support/Log.h"

// A stream that refuses every write.
class AP4_ReadOnlyByteStream : public AP4_ByteStream {
public:
    // AP4_ERROR_NOT_SUPPORTED; nothing is written.
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    AP4_Result Flush() override;

protected:
    ~AP4_ReadOnlyByteStream() override = default;
};

class AP4_FileObjectByteStream : public AP4_ReadOnlyByteStream {
public:
    // One stretch of the virtual file, read from `stream` at source_offset.
    struct DataRange {
        AP4_UI64 virtual_offset;
        AP4_UI64 source_offset;
        AP4_UI64 size;
        AP4_ByteStream* stream;  // one reference held
    };
    // Working records of the layout.
    struct ChunkInfo {
        AP4_ByteStream* stream;  // data stream of the chunk's first sample
        AP4_UI32 size;           // bytes of the chunk's samples
        AP4_UI64 offset;         // source offset of its first sample
    };
    struct ChunkLocator {
        AP4_UI64* offset_slot;  // the chunk's entry in the track's new offset table
        AP4_UI32 track;
        AP4_UI32 count;
        AP4_UI32 chunk;
    };
    typedef std::vector<DataRange> RangeList;

    // A new stream with reference count 1, or null. The file is not owned
    // and must stay valid until Init returns.
    static AP4_FileObjectByteStream* CreateInstance(AP4_File* file, const sutura::CLoggerRef& logger);

    // Builds the header and the ranges; 0 when done (also when done before).
    int Init();

    void AddReference() override;
    void Release() override;
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

    // Writes the whole virtual file to output, range by range.
    static int CopyRangesTo(AP4_FileObjectByteStream* stream, AP4_ByteStream& output);

    // The range holding position (end() at or past the size).
    RangeList::iterator _LocateRange(AP4_UI64 position);
    const RangeList& GetRanges() const { return m_ranges; }

protected:
    AP4_FileObjectByteStream(AP4_File* file, const sutura::CLoggerRef& logger);
    ~AP4_FileObjectByteStream() override;

private:
    // The working records of _Init (tracks, sources, running lengths),
    // defined with it.
    struct LayoutState;

    int _Init();
    // The steps of _Init once the header stream exists.
    int _BuildLayout();
    int _CollectChunks(LayoutState& state);
    int _LayOutOrdered(LayoutState& state);
    int _LayOutPlain(LayoutState& state);
    // Extends the last range when the stretch follows it in both the
    // virtual file and the same source; else appends a range that takes a
    // reference on the stream.
    int _AppendRange(AP4_UI64 virtualOffset, AP4_UI64 sourceOffset, AP4_UI64 size, AP4_ByteStream* stream);
    void _SortAndMergeRanges();
    void _Reset();

    AP4_File* m_p_file;
    AP4_UI64 m_ui64Size = 0;
    AP4_UI64 m_ui64Position = 0;
    AP4_MemoryByteStream* m_p_header = nullptr;
    RangeList::iterator m_itCursor;
    RangeList m_ranges;
    sutura::CLoggerRef m_logger;
    AP4_UI32 m_ui32ReferenceCount = 1;
};

#endif
