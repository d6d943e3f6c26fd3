// The boxes of a sample table ('stbl'): descriptions, timing, chunking,
// sizes, chunk offsets and sync samples, with the lookups a table over
// them needs. The lookups take and give the boxes' own 1-based sample and
// chunk numbers; walking samples in order costs constant time per sample
// (each lookup box keeps a cursor where the last lookup ended).
#ifndef SUTURA_AP4_ATOMS_AP4_SAMPLETABLEATOMS_H
#define SUTURA_AP4_ATOMS_AP4_SAMPLETABLEATOMS_H

#include <memory>
#include <vector>

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/core/Ap4Limits.h"

class AP4_SampleTable;
class AP4_SampleDescription;
class AP4_SampleEntry;

const AP4_Atom::Type AP4_ATOM_TYPE_STSD = AP4_ATOM_TYPE('s', 't', 's', 'd');
const AP4_Atom::Type AP4_ATOM_TYPE_STTS = AP4_ATOM_TYPE('s', 't', 't', 's');
const AP4_Atom::Type AP4_ATOM_TYPE_CTTS = AP4_ATOM_TYPE('c', 't', 't', 's');
const AP4_Atom::Type AP4_ATOM_TYPE_STSC = AP4_ATOM_TYPE('s', 't', 's', 'c');
const AP4_Atom::Type AP4_ATOM_TYPE_STSZ = AP4_ATOM_TYPE('s', 't', 's', 'z');
const AP4_Atom::Type AP4_ATOM_TYPE_STZ2 = AP4_ATOM_TYPE('s', 't', 'z', '2');
const AP4_Atom::Type AP4_ATOM_TYPE_STCO = AP4_ATOM_TYPE('s', 't', 'c', 'o');
const AP4_Atom::Type AP4_ATOM_TYPE_CO64 = AP4_ATOM_TYPE('c', 'o', '6', '4');
const AP4_Atom::Type AP4_ATOM_TYPE_STSS = AP4_ATOM_TYPE('s', 't', 's', 's');
const AP4_Atom::Type AP4_ATOM_TYPE_STBL = AP4_ATOM_TYPE('s', 't', 'b', 'l');

// ---------------------------------------------------------------- stsd

// Full box, entry count, then the sample entries as children. The count
// written is the number of entries present.
class AP4_StsdAtom : public AP4_ContainerAtom {
public:
    // One entry per description of the table (each made by the
    // description's ToAtom(); null descriptions are skipped). Null: empty.
    explicit AP4_StsdAtom(AP4_SampleTable* sample_table = nullptr);
    ~AP4_StsdAtom() override;

    void DescribeFields(AP4_FieldIO& io) override;

    // The number of entries present.
    AP4_Cardinal GetSampleDescriptionCount();
    // The description of entry `index` (0-based), made on first request and
    // kept by the box: later changes to the entry do not reach it. Null for
    // an index out of range or an entry that is not a sample entry.
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index);
    // Entry `index` (0-based), or null.
    AP4_SampleEntry* GetSampleEntry(AP4_Ordinal index);

private:
    AP4_UI32 m_EntryCount = 0;  // as read; rewritten from the children
    std::vector<std::unique_ptr<AP4_SampleDescription>> m_Descriptions;
};

// ---------------------------------------------------------------- stts

struct AP4_SttsTableEntry {
    AP4_UI32 m_SampleCount = 0;
    AP4_UI32 m_SampleDuration = 0;
};

class AP4_SttsAtom : public AP4_Atom {
public:
    AP4_SttsAtom();

    void DescribeFields(AP4_FieldIO& io) override;

    const std::vector<AP4_SttsTableEntry>& GetEntries() const { return m_Entries; }
    AP4_Result AddEntry(AP4_UI32 sample_count, AP4_UI32 sample_duration);
    // Replaces the table (more than AP4_MAX_TABLE_ENTRIES: AP4_ERROR_OUT_OF_RANGE).
    AP4_Result SetEntries(std::vector<AP4_SttsTableEntry> entries);

    // Decoding time and duration of sample `sample` (1-based). Past the
    // samples the table describes: AP4_ERROR_OUT_OF_RANGE; a time that
    // does not fit 64 bits: AP4_ERROR_INVALID_FORMAT.
    AP4_Result GetDts(AP4_Ordinal sample, AP4_UI64& dts, AP4_UI32* duration = nullptr);
    // 0-based index of the sample playing at `ts`; ts at or after the end,
    // or no entries: AP4_FAILURE.
    AP4_Result GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index);

protected:
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    std::vector<AP4_SttsTableEntry> m_Entries;
    // Where the last lookup ended: entry, its first sample (1-based), its dts.
    AP4_Ordinal m_CursorEntry = 0;
    AP4_UI64 m_CursorSample = 1;
    AP4_UI64 m_CursorDts = 0;
};

// ---------------------------------------------------------------- ctts

struct AP4_CttsTableEntry {
    AP4_UI32 m_SampleCount = 0;
    // Version 0: unsigned. Version 1: a signed 32-bit value (the bits as is).
    AP4_UI32 m_SampleOffset = 0;
};

class AP4_CttsAtom : public AP4_Atom {
public:
    explicit AP4_CttsAtom(AP4_UI08 version = 0);

    void DescribeFields(AP4_FieldIO& io) override;

    const std::vector<AP4_CttsTableEntry>& GetEntries() const { return m_Entries; }
    AP4_Result AddEntry(AP4_UI32 sample_count, AP4_UI32 sample_offset);
    AP4_Result SetEntries(std::vector<AP4_CttsTableEntry> entries);

    // Composition offset of sample `sample` (1-based), signed for version 1.
    // Past the samples the table describes: AP4_ERROR_OUT_OF_RANGE.
    AP4_Result GetCtsOffset(AP4_Ordinal sample, AP4_SI64& offset);

protected:
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    std::vector<AP4_CttsTableEntry> m_Entries;
    AP4_Ordinal m_CursorEntry = 0;
    AP4_UI64 m_CursorSample = 1;
};

// ---------------------------------------------------------------- stsc

struct AP4_StscTableEntry {
    AP4_UI32 m_FirstChunk = 0;
    AP4_UI32 m_SamplesPerChunk = 0;
    AP4_UI32 m_SampleDescriptionIndex = 0;
    // Derived: the entry's first sample (1-based) and how many chunks it
    // covers (the last entry of a parsed box: 0, it runs on for ever).
    AP4_UI64 m_FirstSample = 0;
    AP4_UI32 m_ChunkCount = 0;
};

class AP4_StscAtom : public AP4_Atom {
public:
    AP4_StscAtom();

    void DescribeFields(AP4_FieldIO& io) override;

    const std::vector<AP4_StscTableEntry>& GetEntries() const { return m_Entries; }
    // Appends a run of `chunk_count` chunks following the previous runs.
    AP4_Result AddEntry(AP4_UI32 chunk_count, AP4_UI32 samples_per_chunk, AP4_UI32 sample_description_index);

    // For sample `sample` (1-based): its chunk (1-based, as the table says:
    // 0 when the table says 0), its position in the chunk (0-based) and its
    // description index (1-based, as the table says). A sample the table
    // cannot place: AP4_ERROR_OUT_OF_RANGE.
    AP4_Result GetChunkForSample(AP4_Ordinal sample, AP4_Ordinal& chunk, AP4_Ordinal& skip,
                                 AP4_Ordinal& sample_description_index);

protected:
    // The first chunks of the entries may not go backwards.
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    AP4_Result ComputeRuns();

    std::vector<AP4_StscTableEntry> m_Entries;
    AP4_Ordinal m_CursorEntry = 0;
};

// ---------------------------------------------------------------- stsz / stz2

class AP4_StszAtom : public AP4_Atom {
public:
    AP4_StszAtom();

    void DescribeFields(AP4_FieldIO& io) override;

    AP4_Cardinal GetSampleCount() const { return m_SampleCount; }
    // Non-zero: every sample has this size and there is no table.
    AP4_UI32 GetConstantSampleSize() const { return m_SampleSize; }
    // Sizes of the samples (1-based); out of range: AP4_ERROR_OUT_OF_RANGE.
    AP4_Result GetSampleSize(AP4_Ordinal sample, AP4_Size& sample_size) const;
    AP4_Result SetSampleSize(AP4_Ordinal sample, AP4_Size sample_size);
    // Appends a sample to the table form (a box in the constant form takes
    // another sample of the same size only).
    AP4_Result AddEntry(AP4_UI32 size);
    // The table form with these sizes.
    AP4_Result SetSampleSizes(std::vector<AP4_UI32> sizes);
    // The constant form: `sample_count` samples of `sample_size` bytes.
    AP4_Result SetConstantSampleSize(AP4_UI32 sample_size, AP4_UI32 sample_count);

protected:
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    AP4_UI32 m_SampleSize = 0;
    AP4_UI32 m_SampleCount = 0;
    std::vector<AP4_UI32> m_Entries;
};

// Compact sizes: 4, 8 or 16 bits per sample. Read and written back as is.
class AP4_Stz2Atom : public AP4_Atom {
public:
    explicit AP4_Stz2Atom(AP4_UI08 field_size = 16);

    // A field size other than 4, 8 or 16 has no layout: it fails the walk
    // (AP4_ERROR_INVALID_FORMAT), so such a box is neither read nor written.
    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI08 GetFieldSize() const { return m_FieldSize; }
    AP4_Cardinal GetSampleCount() const { return m_SampleCount; }
    AP4_Result GetSampleSize(AP4_Ordinal sample, AP4_Size& sample_size) const;
    AP4_Result SetSampleSize(AP4_Ordinal sample, AP4_Size sample_size);
    // A size that does not fit the field size: AP4_ERROR_OUT_OF_RANGE.
    AP4_Result AddEntry(AP4_UI32 size);

private:
    AP4_UI32 m_Reserved = 0;
    AP4_UI08 m_FieldSize;
    AP4_UI32 m_SampleCount = 0;
    std::vector<AP4_UI16> m_Entries;  // 8 and 16 bits
    std::vector<AP4_UI08> m_Packed;   // 4 bits: two per byte, first in the high half
};

// ---------------------------------------------------------------- stco / co64

// A chunk offset table of 32-bit ('stco') or 64-bit ('co64') entries.
template <typename Offset>
class AP4_ChunkOffsetAtom : public AP4_Atom {
public:
    void DescribeFields(AP4_FieldIO& io) override
    {
        AP4_UI32 count = static_cast<AP4_UI32>(m_Entries.size());
        io.UI32("entry_count", count);
        io.Table("entries", m_Entries, count, sizeof(Offset), [&io](Offset& entry) { Field(io, entry); });
    }

    AP4_Cardinal GetChunkCount() const { return static_cast<AP4_Cardinal>(m_Entries.size()); }
    const std::vector<Offset>& GetChunkOffsets() const { return m_Entries; }
    // chunk is 1-based; out of range: AP4_ERROR_OUT_OF_RANGE.
    AP4_Result GetChunkOffset(AP4_Ordinal chunk, Offset& chunk_offset) const
    {
        chunk_offset = 0;
        if (chunk == 0 || chunk > m_Entries.size()) return AP4_ERROR_OUT_OF_RANGE;
        chunk_offset = m_Entries[chunk - 1];
        return AP4_SUCCESS;
    }
    AP4_Result SetChunkOffset(AP4_Ordinal chunk, Offset chunk_offset)
    {
        if (chunk == 0 || chunk > m_Entries.size()) return AP4_ERROR_OUT_OF_RANGE;
        m_Entries[chunk - 1] = chunk_offset;
        return AP4_SUCCESS;
    }
    AP4_Result AddChunkOffset(Offset chunk_offset)
    {
        if (m_Entries.size() >= AP4_MAX_TABLE_ENTRIES) return AP4_ERROR_OUT_OF_RANGE;
        m_Entries.push_back(chunk_offset);
        UpdateSize();
        return AP4_SUCCESS;
    }
    // Adds delta to every offset; an offset that would go below 0 or past
    // what an entry holds: AP4_ERROR_OUT_OF_RANGE and nothing changes.
    AP4_Result AdjustChunkOffsets(AP4_SI64 delta)
    {
        const Offset largest = static_cast<Offset>(~Offset(0));
        const AP4_UI64 magnitude =
            delta < 0 ? static_cast<AP4_UI64>(-(delta + 1)) + 1 : static_cast<AP4_UI64>(delta);
        for (Offset offset : m_Entries) {
            if (delta < 0 ? offset < magnitude : magnitude > static_cast<AP4_UI64>(largest - offset)) {
                return AP4_ERROR_OUT_OF_RANGE;
            }
        }
        for (Offset& offset : m_Entries) {
            offset = static_cast<Offset>(delta < 0 ? offset - magnitude : offset + magnitude);
        }
        return AP4_SUCCESS;
    }

protected:
    AP4_ChunkOffsetAtom(Type type, const Offset* offsets, AP4_Cardinal offset_count) : AP4_Atom(type, 0, 0)
    {
        if (offsets != nullptr && offset_count <= AP4_MAX_TABLE_ENTRIES) m_Entries.assign(offsets, offsets + offset_count);
        UpdateSize();
    }

private:
    static void Field(AP4_FieldIO& io, AP4_UI32& entry) { io.UI32("chunk_offset", entry); }
    static void Field(AP4_FieldIO& io, AP4_UI64& entry) { io.UI64("chunk_offset", entry); }

    std::vector<Offset> m_Entries;
};

class AP4_StcoAtom : public AP4_ChunkOffsetAtom<AP4_UI32> {
public:
    explicit AP4_StcoAtom(const AP4_UI32* offsets = nullptr, AP4_Cardinal offset_count = 0)
        : AP4_ChunkOffsetAtom(AP4_ATOM_TYPE_STCO, offsets, offset_count)
    {
    }
};

class AP4_Co64Atom : public AP4_ChunkOffsetAtom<AP4_UI64> {
public:
    explicit AP4_Co64Atom(const AP4_UI64* offsets = nullptr, AP4_Cardinal offset_count = 0)
        : AP4_ChunkOffsetAtom(AP4_ATOM_TYPE_CO64, offsets, offset_count)
    {
    }
};

// ---------------------------------------------------------------- stss

class AP4_StssAtom : public AP4_Atom {
public:
    AP4_StssAtom();

    void DescribeFields(AP4_FieldIO& io) override;

    // 1-based numbers of the sync samples.
    const std::vector<AP4_UI32>& GetEntries() const { return m_Entries; }
    AP4_Result AddEntry(AP4_UI32 sample);
    AP4_Result SetEntries(std::vector<AP4_UI32> entries);
    // Whether sample `sample` (1-based) is listed.
    bool IsSampleSync(AP4_Ordinal sample);

protected:
    AP4_Result ReadPayload(AP4_ByteStream& stream, AP4_UI64 payload_size, AP4_AtomFactory& factory) override;

private:
    std::vector<AP4_UI32> m_Entries;
    AP4_Ordinal m_CursorEntry = 0;
    AP4_Ordinal m_CursorSample = 0;  // the last sample asked about
};

#endif
