// A sample table over the boxes of a parsed 'stbl', reading sample data
// from the stream the file was parsed from.
#ifndef SUTURA_AP4_FILE_AP4_ATOM_SAMPLE_TABLE_H
#define SUTURA_AP4_FILE_AP4_ATOM_SAMPLE_TABLE_H

#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4SampleTable.h"

// Indices are 0-based throughout; the boxes' 1-based numbers stay inside.
// The boxes stay owned by their 'stbl'; the table references the stream.
// A sample the tables place past the end of the stream, or whose position
// does not fit 64 bits, is an AP4_ERROR_INVALID_FORMAT for GetSample.
class AP4_AtomSampleTable : public AP4_SampleTable {
public:
    AP4_AtomSampleTable(AP4_ContainerAtom* stbl_atom, AP4_ByteStream& sample_stream);
    ~AP4_AtomSampleTable() override;
    AP4_AtomSampleTable(const AP4_AtomSampleTable&) = delete;
    AP4_AtomSampleTable& operator=(const AP4_AtomSampleTable&) = delete;

    // The 'stsz' or 'stz2' count (0 without either).
    AP4_Cardinal GetSampleCount() override;
    // Needs 'stsc' and 'stco' or 'co64' (else AP4_ERROR_INVALID_FORMAT);
    // an index past the samples: AP4_ERROR_OUT_OF_RANGE.
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) override;
    // No 'stsc': AP4_ERROR_INVALID_STATE; the table says chunk 0:
    // AP4_ERROR_INTERNAL.
    AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                      AP4_Ordinal& position_in_chunk) override;
    AP4_Cardinal GetSampleDescriptionCount() override;
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) override;
    AP4_Result GetSampleIndexForTimeStamp(AP4_UI64 ts, AP4_Ordinal& sample_index) override;
    // Without 'stss', index itself. Before: the sync sample listed before
    // the first one at or after index (so a sync sample gives the previous
    // one; none before: 0; none at or after: the last one). After: the first
    // at or after index, none: the sample count.
    AP4_Ordinal GetNearestSyncSampleIndex(AP4_Ordinal index, bool before = true) override;

    // Also gives the 0-based description index of the chunk (a table
    // naming description 0: AP4_ERROR_INVALID_FORMAT).
    AP4_Result GetChunkForSample(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                 AP4_Ordinal& position_in_chunk, AP4_Ordinal& description_index);
    AP4_Result GetChunkOffset(AP4_Ordinal chunk_index, AP4_Position& offset);
    // An offset that needs 64 bits in an 'stco': AP4_ERROR_OUT_OF_RANGE.
    AP4_Result SetChunkOffset(AP4_Ordinal chunk_index, AP4_Position offset);
    AP4_Result SetSampleSize(AP4_Ordinal sample_index, AP4_Size size);

    AP4_StsdAtom* GetStsdAtom() const { return m_StsdAtom; }

private:
    // Chunk and position of a sample, with the description number (1-based)
    // as the table has it.
    AP4_Result LocateSample(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index, AP4_Ordinal& position_in_chunk,
                            AP4_Ordinal& description);
    AP4_Result GetSampleSize(AP4_Ordinal sample_index, AP4_Size& size);

    AP4_ByteStream& m_SampleStream;
    AP4_LargeSize m_StreamSize = 0;
    AP4_StsdAtom* m_StsdAtom = nullptr;
    AP4_SttsAtom* m_SttsAtom = nullptr;
    AP4_CttsAtom* m_CttsAtom = nullptr;
    AP4_StscAtom* m_StscAtom = nullptr;
    AP4_StszAtom* m_StszAtom = nullptr;
    AP4_Stz2Atom* m_Stz2Atom = nullptr;
    AP4_StcoAtom* m_StcoAtom = nullptr;
    AP4_Co64Atom* m_Co64Atom = nullptr;
    AP4_StssAtom* m_StssAtom = nullptr;

    // The last sample placed, so the next one of the same chunk follows it
    // without summing the sizes before it.
    bool m_HaveLast = false;
    AP4_Ordinal m_LastIndex = 0;
    AP4_Ordinal m_LastChunk = 0;
    AP4_Ordinal m_LastPosition = 0;
    AP4_UI64 m_LastIntoChunk = 0;  // its distance from the start of its chunk
};

#endif
