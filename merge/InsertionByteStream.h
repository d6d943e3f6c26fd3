// A piece's stream with short runs of bytes put in at given offsets (the
// parameter sets a merged track carries in front of key frames when its
// pieces differ in them). Reads see the source's bytes with the runs in
// their places; the source's bytes are read from it, never copied.
#ifndef SUTURA_MERGE_INSERTION_BYTE_STREAM_H
#define SUTURA_MERGE_INSERTION_BYTE_STREAM_H

#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "support/RefPtr.h"

class AP4_InsertionByteStream : public AP4_ByteStream {
public:
    // Count 1; holds a reference on the source.
    explicit AP4_InsertionByteStream(AP4_ByteStream& source);
    AP4_InsertionByteStream(const AP4_InsertionByteStream&) = delete;
    AP4_InsertionByteStream& operator=(const AP4_InsertionByteStream&) = delete;

    // Keeps a copy of bytes that runs can put in; its number for Insert.
    AP4_Result AddBlock(const AP4_DataBuffer& bytes, AP4_Ordinal& block);
    // Puts block `block` in before the source's byte at `source_offset`.
    // Offsets must not decrease from one run to the next (runs at one
    // offset follow each other); the offset must lie inside the source.
    AP4_Result Insert(AP4_UI64 source_offset, AP4_Ordinal block);

    AP4_ByteStream& GetSource() { return *m_Source.Get(); }
    bool IsEmpty() const { return m_Runs.empty(); }
    // Where a source stretch lies here: the bytes put in before its start,
    // and those put in inside [begin, end) (runs at `begin` count as
    // inside: they open the stretch).
    AP4_UI64 InsertedBefore(AP4_UI64 source_offset) const;
    AP4_UI64 InsertedWithin(AP4_UI64 begin, AP4_UI64 end) const;

    void AddReference() override;
    void Release() override;
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    // AP4_ERROR_NOT_SUPPORTED: read only.
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    // Past the end: AP4_ERROR_OUT_OF_RANGE.
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

protected:
    ~AP4_InsertionByteStream() override = default;

private:
    struct Run {
        AP4_UI64 source_offset;
        AP4_UI64 offset;  // here: source_offset plus the runs before it
        AP4_Ordinal block;
    };
    // The first run that starts after `offset` (here).
    std::vector<Run>::const_iterator _RunAfter(AP4_UI64 offset) const;

    sutura::CAP4Ptr<AP4_ByteStream> m_Source;
    std::vector<AP4_DataBuffer> m_Blocks;
    std::vector<Run> m_Runs;  // in offset order
    AP4_UI64 m_Inserted = 0;  // bytes of all runs
    AP4_Position m_Position = 0;
    AP4_Cardinal m_ReferenceCount = 1;
};

#endif
