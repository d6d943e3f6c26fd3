/*
 * Builds AP4_HLSSmapleTable objects from small literal lists and checks what they answer: sample
 * lookups by index and by time stamp, sync sample searches, descriptions, logged lines and the
 * generated stbl boxes. Literals pass through MakeChunk and AddChunks into the table, and expected
 * values are written by hand or worked out from the same literals. The fixture's log is shared
 * state: Build empties it after filling the table and Messages empties it after reading, so a
 * check sees just the lines logged since the previous one. Chunks therefore have to be added
 * before the lookups whose lines are compared.
 */
#include "hls/HLSSmapleTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4AtomSampleTable.h"
#include "tests/tools/LogCapture.h"

namespace {

// The literals below are positional, so the field order matters. The stored duration is kept apart
// from the dts because the table reports the distance to the next sample's dts and uses the stored
// value for the last sample.
struct SampleSpec {
    AP4_UI32 size;
    AP4_UI32 duration;
    AP4_UI64 dts;
    AP4_UI32 cts;
    bool sync;
};
using ChunkSpec = std::vector<SampleSpec>;

// A chunk as the demux makes it: samples back to back from `offset`, its
// time span from the first sample's dts over the sum of the durations.
std::unique_ptr<HLSChunkInfo> MakeChunk(AP4_UI64 offset, const ChunkSpec& samples)
{
    std::unique_ptr<HLSChunkInfo> chunk(new HLSChunkInfo());
    chunk->ullOffset = offset;
    // An empty spec has no first sample to read; the start then keeps the value a new HLSChunkInfo
    // has.
    if (!samples.empty()) chunk->ullStartDts = samples[0].dts;
    for (const SampleSpec& spec : samples) {
        HLSSampleInfo info;
        info.bSync = spec.sync;
        info.uiSize = spec.size;
        // The sample offset is relative to the chunk, so it must be taken before this sample's
        // size is added: sizes 10, 20 and 30 give offsets 0, 10 and 30.
        info.ullOffset = chunk->uiDataSize;
        info.uiDuration = spec.duration;
        info.ullDts = spec.dts;
        info.uiCtsDelta = spec.cts;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(chunk->aSamples.Append(info), AP4_SUCCESS);
        chunk->uiDataSize += spec.size;
        chunk->ullDuration += spec.duration;
        ++chunk->uiSampleCount;
    }
    return chunk;
}

// Each call makes a new object, which lets DescriptionsByChunkIndex tell two entries apart by
// their address.
AP4_SampleDescription* MakeDescription()
{
    return new AP4_GenericAudioSampleDescription(AP4_ATOM_TYPE_MP4A, 48000, 16, 2);
}

// The file offset of chunk c: a 100-byte head, then the chunks with 7
// bytes of the other track after each.
const AP4_UI64 kFirstChunkOffset = 100;
// With the three samples of kThreeAndTwo, chunk 0 covers bytes 100 to 159 and chunk 1 starts at
// 100 + 60 + 7 = 167.
const AP4_UI64 kGap = 7;

// Adds chunks (and one description each) after those already in the table.
void AddChunks(AP4_HLSSmapleTable& table, const std::vector<ChunkSpec>& chunks)
{
    for (const ChunkSpec& spec : chunks) {
        AP4_UI64 offset = kFirstChunkOffset;
        // On an empty table the count minus one wraps to the largest index, for which GetChunk
        // gives null, and the offset stays at kFirstChunkOffset.
        if (const HLSChunkInfo* last = table.GetChunk(table.GetChunkCount() - 1))
            offset = last->ullOffset + last->uiDataSize + kGap;
        // The table takes the chunk over, hence release(). A failed ASSERT leaves just this
        // helper; the calling test goes on.
        ASSERT_EQ(table.AddChunk(MakeChunk(offset, spec).release()), AP4_SUCCESS);
        ASSERT_EQ(table.AddSampleDescription(MakeDescription()), AP4_SUCCESS);
    }
}

// A logged line as (level, message); assertion lines keep only the
// "[ASSERT FAILURE]{expression}" part.
using Logged = std::pair<int, std::string>;

// Gives the lines logged since the last call and empties the log. The text up to the first ": "
// after the class name is cut off. A line without that separator, such as the constructor's, is
// kept whole, since find then gives npos.
std::vector<Logged> Messages(testtools::LogCapture& log)
{
    std::vector<Logged> out;
    for (const auto& line : log.Lines()) {
        const size_t function = line.text.find("AP4_HLSSmapleTable::");
        const size_t colon = line.text.find(": ", function);
        std::string message = colon == std::string::npos ? line.text : line.text.substr(colon + 2);
        // The cut drops the source position, so the expected texts do not change when the table's
        // code moves.
        if (message.rfind("[ASSERT FAILURE]", 0) == 0) message = message.substr(0, message.find(" at line"));
        out.push_back({line.level, message});
    }
    log.Sink().Clear();
    return out;
}

const std::string kAssertPrefix = "[ASSERT FAILURE]{";

// One capture serves as the table's logger and as the global logger, so
// assertion lines and the table's own lines keep their order.
class HlsSampleTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        table.reset(new AP4_HLSSmapleTable("Video_SampleTable", log.Logger()));
        // The constructor logs a line of its own, which would otherwise head the first list a test
        // compares.
        log.Sink().Clear();
    }
    void Build(const std::vector<ChunkSpec>& chunks)
    {
        AddChunks(*table, chunks);
        log.Sink().Clear();
    }

    // Declared before the table so that it is destroyed after it: the table's destructor still
    // logs through this logger.
    testtools::LogCapture log{true};
    std::unique_ptr<AP4_HLSSmapleTable> table;
};

TEST_F(HlsSampleTable, LogsItsLifeAndChecksWhatItIsGiven)
{
    EXPECT_EQ(table->GetName(), "Video_SampleTable");
    // The new table is constructed before reset destroys the old one, so the constructor's line
    // comes before the destructor's.
    table.reset(new AP4_HLSSmapleTable("Audio_SampleTable", log.Logger()));
    EXPECT_EQ(Messages(log), (std::vector<Logged>{{1, "AP4_HLSSmapleTable::AP4_HLSSmapleTable "},
                                                  {1, "AP4_HLSSmapleTable::~AP4_HLSSmapleTable "}}));

    EXPECT_EQ(table->AddChunk(nullptr), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(table->AddSampleDescription(nullptr), AP4_ERROR_INVALID_PARAMETERS);

    // Chunks the table could not serve are refused (and freed: the
    // sanitizer build checks that).
    const ChunkSpec two = {{10, 1, 0, 0, true}, {20, 1, 1, 0, true}};
    struct Fault {
        const char* name;
        void (*spoil)(HLSChunkInfo&);
    };
    // Each entry spoils one property of a valid chunk of 10 + 20 bytes: a count of 3 or 1 for two
    // records, a second sample at 11 instead of 10, a size of 31 instead of 30. In the last,
    // UINT64_MAX - 20 plus 30 bytes wraps to 9.
    const Fault faults[] = {
        {"count above the records", [](HLSChunkInfo& c) { ++c.uiSampleCount; }},
        {"count below the records", [](HLSChunkInfo& c) { --c.uiSampleCount; }},
        {"a gap between samples", [](HLSChunkInfo& c) { c.aSamples[1].ullOffset += 1; }},
        {"data size not the sum", [](HLSChunkInfo& c) { c.uiDataSize += 1; }},
        {"bytes past 64 bits", [](HLSChunkInfo& c) { c.ullOffset = UINT64_MAX - 20; }},
    };
    for (const Fault& fault : faults) {
        std::unique_ptr<HLSChunkInfo> chunk = MakeChunk(0, two);
        fault.spoil(*chunk);
        EXPECT_EQ(table->AddChunk(chunk.release()), AP4_ERROR_INVALID_PARAMETERS) << fault.name;
    }
    EXPECT_EQ(table->GetChunkCount(), 0u);
    EXPECT_EQ(table->GetSampleCount(), 0u);

    ASSERT_EQ(table->AddChunk(MakeChunk(0, two).release()), AP4_SUCCESS);
    // The chunk added just before makes the total 2, so adding UINT64_MAX overflows. On an empty
    // table the sum would still fit in 64 bits. The refusal must leave both the chunk count and
    // the total as they were.
    std::unique_ptr<HLSChunkInfo> endless = MakeChunk(0, {});
    endless->ullDuration = UINT64_MAX;
    EXPECT_EQ(table->AddChunk(endless.release()), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(table->GetChunkCount(), 1u);
    EXPECT_EQ(table->GetDuration(), 2u);
    EXPECT_EQ(table->GetChunk(1), nullptr);
    EXPECT_TRUE(Messages(log).empty());
}

TEST_F(HlsSampleTable, EmptyTableFailsEveryLookup)
{
    EXPECT_EQ(table->GetSampleCount(), 0u);
    EXPECT_EQ(table->GetDuration(), 0u);
    // The 9s are markers: a failed lookup must leave its output arguments untouched, which is
    // checked after the calls.
    AP4_Ordinal chunk = 9, position = 9;
    EXPECT_EQ(table->GetSampleChunkPosition(0, chunk, position), AP4_FAILURE);
    AP4_Sample sample;
    EXPECT_EQ(table->GetSample(0, sample), AP4_FAILURE);
    AP4_Ordinal index = 9;
    EXPECT_EQ(table->GetSampleIndexForTimeStamp(0, index), AP4_FAILURE);
    // This method returns an index and not a result code, so a failed search hands back the index
    // it was given.
    EXPECT_EQ(table->GetNearestSyncSampleIndex(0, true), 0u);
    EXPECT_EQ(chunk, 9u);
    EXPECT_EQ(position, 9u);
    EXPECT_EQ(index, 9u);
    const Logged outOfRange = {4, "index out of range. TOTAL SAMPLE count = 0 :  index = 0"};
    // Four calls give five lines: the nearest-sync search logs the failed position lookup and then
    // its own failure. Time stamp 0 is already out of range because the end of the span, here 0,
    // is excluded.
    EXPECT_EQ(Messages(log), (std::vector<Logged>{outOfRange,
                                                  outOfRange,
                                                  {4, "time stamp is out of range. ts = 0 : max ts = 0"},
                                                  outOfRange,
                                                  {4, "can not find sync sample index = 0"}}));
}

// Chunks of 3 and 2 samples; stored durations of 1000 tell them apart from
// those the time stamps give, and chunk 1 starts 2^32 + 125 after sample 2.
const std::vector<ChunkSpec> kThreeAndTwo = {
    {{10, 1000, 0, 0, true}, {20, 1000, 90, 50, false}, {30, 1000, 210, 0, false}},
    {{5, 1000, 0x100000000ull + 335, 0, true}, {15, 77, 0x100000000ull + 400, 0, false}},
};

TEST_F(HlsSampleTable, SamplesAreNumberedAcrossChunks)
{
    std::vector<AP4_UI08> bytes(512);
    // 13 is odd, so the byte values repeat only after 256 positions, and a read from a wrong
    // nearby offset shows up as different data.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<AP4_UI08>(i * 13);
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size()));
    ASSERT_EQ(table->SetByteStream(stream), AP4_SUCCESS);
    stream->Release();  // the table holds its own reference
    Build(kThreeAndTwo);

    struct Expected {
        AP4_Ordinal chunk, position;
        AP4_UI64 offset;
        AP4_UI32 size, duration;
        AP4_UI64 dts;
        AP4_UI32 cts;
        bool sync;
    };
    // Durations come from neighbouring dts values: 210 - 90 = 120 for sample 1 and 400 - 335 = 65
    // for sample 3. For sample 2 the distance is 2^32 + 335 - 210 = 2^32 + 125, which leaves 125
    // in 32 bits.
    const Expected expected[] = {
        {0, 0, 100, 10, 90, 0, 0, true},
        {0, 1, 110, 20, 120, 90, 50, false},
        {0, 2, 130, 30, 125, 210, 0, false},  // up to chunk 1's first sample, low 32 bits
        {1, 0, 167, 5, 65, 0x100000000ull + 335, 0, true},
        {1, 1, 172, 15, 77, 0x100000000ull + 400, 0, false},  // the last: its own duration
    };
    ASSERT_EQ(table->GetSampleCount(), 5u);
    // The total adds up the stored durations, 4 * 1000 + 77, and not the distances between time
    // stamps that GetSample reports.
    EXPECT_EQ(table->GetDuration(), 4077u);
    for (AP4_Ordinal i = 0; i < 5; ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const Expected& want = expected[i];
        AP4_Ordinal chunk = 0, position = 0;
        ASSERT_EQ(table->GetSampleChunkPosition(i, chunk, position), AP4_SUCCESS);
        EXPECT_EQ(chunk, want.chunk);
        EXPECT_EQ(position, want.position);
        AP4_Sample sample;
        ASSERT_EQ(table->GetSample(i, sample), AP4_SUCCESS);
        EXPECT_EQ(sample.GetOffset(), want.offset);
        EXPECT_EQ(sample.GetSize(), want.size);
        EXPECT_EQ(sample.GetDuration(), want.duration);
        // AddChunks adds one description per chunk, so the description index equals the chunk
        // index, counted from 0.
        EXPECT_EQ(sample.GetDescriptionIndex(), want.chunk);
        EXPECT_EQ(sample.GetDts(), want.dts);
        EXPECT_EQ(sample.GetCtsDelta(), want.cts);
        EXPECT_EQ(sample.IsSync(), want.sync);
        AP4_DataBuffer data;
        ASSERT_EQ(sample.ReadData(data), AP4_SUCCESS);
        EXPECT_EQ(std::vector<AP4_UI08>(data.GetData(), data.GetData() + data.GetDataSize()),
                  std::vector<AP4_UI08>(bytes.begin() + want.offset, bytes.begin() + want.offset + want.size));
    }
    EXPECT_TRUE(Messages(log).empty());

    AP4_Ordinal chunk = 9, position = 9;
    EXPECT_EQ(table->GetSampleChunkPosition(5, chunk, position), AP4_FAILURE);
    EXPECT_EQ(chunk, 9u);
    EXPECT_EQ(position, 9u);
    AP4_Sample sample;
    EXPECT_EQ(table->GetSample(5, sample), AP4_FAILURE);
    const Logged outOfRange = {4, "index out of range. TOTAL SAMPLE count = 5 :  index = 5"};
    EXPECT_EQ(Messages(log), (std::vector<Logged>{outOfRange, outOfRange}));
}

TEST_F(HlsSampleTable, DescriptionsByChunkIndex)
{
    Build(kThreeAndTwo);
    ASSERT_EQ(table->GetSampleDescriptionCount(), 2u);
    EXPECT_NE(table->GetSampleDescription(0), nullptr);
    EXPECT_NE(table->GetSampleDescription(1), table->GetSampleDescription(0));
    EXPECT_TRUE(Messages(log).empty());

    EXPECT_EQ(table->GetSampleDescription(2), nullptr);
    // An index past the end logs a failed assertion first and then the table's own line. Of the
    // assertion just the prefix is compared, so its expression is not pinned here.
    const std::vector<Logged> lines = Messages(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 4);
    EXPECT_EQ(lines[0].second.rfind(kAssertPrefix, 0), 0u) << lines[0].second;
    EXPECT_EQ(lines[1], (Logged{4, "index out of range item count = 2 :  index = 2"}));
}

TEST_F(HlsSampleTable, TimeStampLookup)
{
    // Chunk 0 spans [0, 9000), chunk 1 [9000, 18000).
    Build({{{1, 3000, 0, 0, true}, {1, 3000, 3000, 0, true}, {1, 3000, 6000, 0, true}},
           {{1, 4500, 9000, 0, true}, {1, 4500, 13500, 0, true}}});
    struct Case {
        AP4_UI64 ts;
        AP4_Ordinal index;  // kFails: no sample
    };
    const AP4_Ordinal kFails = ~0u;
    // The chunk is chosen by its time span, then the first sample in it with a dts at or after ts:
    // 9001 lies in chunk 1 and gives sample 4 at 13500. 17999 has none after it and gives that
    // chunk's first, 3. The last value is 2^32 + 5: it must fail although its low 32 bits, which
    // the log line shows, lie inside chunk 0.
    const Case cases[] = {
        {0, 0},     {1, 1},     {3000, 1}, {6001, 0},  // no sample at or after ts: the chunk's first
        {8999, 0},  {9000, 3},  {9001, 4}, {17999, 3}, {18000, kFails}, {0x100000005ull, kFails},
    };
    for (const Case& c : cases) {
        // Starting from kFails lets one comparison cover both outcomes: on failure the index must
        // still hold this value.
        AP4_Ordinal index = kFails;
        const AP4_Result result = table->GetSampleIndexForTimeStamp(c.ts, index);
        EXPECT_EQ(result, c.index == kFails ? AP4_FAILURE : AP4_SUCCESS) << c.ts;
        EXPECT_EQ(index, c.index) << c.ts;
    }
    EXPECT_EQ(Messages(log), (std::vector<Logged>{{4, "time stamp is out of range. ts = 18000 : max ts = 18000"},
                                                  {4, "time stamp is out of range. ts = 5 : max ts = 18000"}}));
}

// Samples 0-2 (no sync), 3-5 (sync at 3), 6-8 (sync at 7).
const std::vector<ChunkSpec> kSyncLayout = {
    {{1, 1, 0, 0, false}, {1, 1, 1, 0, false}, {1, 1, 2, 0, false}},
    {{1, 1, 3, 0, true}, {1, 1, 4, 0, false}, {1, 1, 5, 0, false}},
    {{1, 1, 6, 0, false}, {1, 1, 7, 0, true}, {1, 1, 8, 0, false}},
};

TEST_F(HlsSampleTable, SyncSearchInOneChunk)
{
    Build(kSyncLayout);
    struct Case {
        AP4_Ordinal chunk, start;
        bool before;
        bool found;
        AP4_SI64 index;  // where the search leaves it
        std::vector<Logged> lines;
    };
    // The index moves along with the position in the chunk and stops at the sync sample or one
    // step past the chunk's edge. From sample 5 backward it passes 5 and 4 and stops at 3. From
    // sample 2 backward it runs down to -1, so the index has to be signed. In the last case
    // position 3 is outside a chunk of three samples, and the index stays at 6.
    const Case cases[] = {
        {0, 2, true, false, -1, {{4, kAssertPrefix + "index >= 0}"}, {4, "NO sync Sample is Find. index = -1"}}},
        {1, 2, true, true, 3, {}},
        {2, 0, true, false, 5, {}},  // one below the chunk's first sample
        {2, 0, false, true, 7, {}},
        {2, 2, false, false, 9, {}},
        {0, 0, false, false, 3, {}},
        {1, 3, true, false, 6, {{4, kAssertPrefix + "startIndex < m_aHLSChunck[chunk_index]->uiSampleCount}"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + " from " + std::to_string(c.start) +
                     (c.before ? " backward" : " forward"));
        // The index and the start position must name the same sample. Adding them this way works
        // because kSyncLayout gives each sample a dts equal to its table-wide index.
        AP4_SI64 index = table->GetChunk(c.chunk)->ullStartDts + c.start;  // dts = table-wide index
        EXPECT_EQ(table->FindSyncSampleInChunk(index, c.chunk, c.start, c.before),
                  c.found ? AP4_SUCCESS : AP4_FAILURE);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(Messages(log), c.lines);
    }
    // There is no chunk 3, so the search fails with a single line.
    AP4_SI64 index = 0;
    EXPECT_EQ(table->FindSyncSampleInChunk(index, 3, 0, true), AP4_FAILURE);
    EXPECT_EQ(Messages(log).size(), 1u);
}

TEST_F(HlsSampleTable, NearestSyncSample)
{
    Build(kSyncLayout);
    const Logged noneBefore[] = {{4, kAssertPrefix + "index >= 0}"}, {4, "NO sync Sample is Find. index = -1"}};
    struct Case {
        AP4_Ordinal index;
        bool before;
        AP4_Ordinal expected;
        std::vector<Logged> lines;
    };
    // When the sample's own chunk has no sync sample in the wanted direction, the search goes on
    // in a neighbour and logs that chunk's index. From 6 backward it enters chunk 1 at its end and
    // reaches 3. Sample 2 has no earlier chunk and sample 8 no later one, so both come back
    // unchanged without a "try to find" line.
    const Case cases[] = {
        {5, true, 3, {}},
        {3, true, 3, {}},
        {7, true, 7, {}},
        {6, true, 3, {{1, "try to find sync sample in prev chunk. its index = 1"}}},
        {2, true, 2, {noneBefore[0], noneBefore[1], {4, "can not find sync sample index = 2"}}},
        {1, false, 3, {{1, "try to find sync sample in last chunk. its index = 1"}}},
        {4, false, 7, {{1, "try to find sync sample in last chunk. its index = 2"}}},
        {7, false, 7, {}},  // found in the last chunk: kept
        {8, false, 8, {{4, "can not find sync sample index = 8"}}},
        {9, true, 9,
         {{4, "index out of range. TOTAL SAMPLE count = 9 :  index = 9"}, {4, "can not find sync sample index = 9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("sample " + std::to_string(c.index) + (c.before ? " backward" : " forward"));
        EXPECT_EQ(table->GetNearestSyncSampleIndex(c.index, c.before), c.expected);
        EXPECT_EQ(Messages(log), c.lines);
    }
}

TEST_F(HlsSampleTable, EmptyChunksAreSteppedOverWhenSearchingNeighbours)
{
    // Samples 0 to 2 are in chunk 0 and 3 to 5 in chunk 3. Backward from 4, chunks 2 and 1 are
    // skipped and chunk 0 gives its sync sample 0. Forward from 1, chunk 3 is tried, has no sync
    // sample, and the given index comes back.
    Build({kSyncLayout[1], {}, {}, kSyncLayout[0], {}});
    EXPECT_EQ(table->GetNearestSyncSampleIndex(4, true), 0u);
    EXPECT_EQ(Messages(log), (std::vector<Logged>{{1, "try to find sync sample in prev chunk. its index = 0"}}));
    EXPECT_EQ(table->GetNearestSyncSampleIndex(1, false), 1u);
    EXPECT_EQ(Messages(log), (std::vector<Logged>{{1, "try to find sync sample in last chunk. its index = 3"},
                                                  {4, "can not find sync sample index = 1"}}));
    AP4_Sample sample;
    ASSERT_EQ(table->GetSample(2, sample), AP4_SUCCESS);
    // Sample 2 has dts 5 and the next sample, in chunk 3, has dts 0, so the 32-bit difference
    // wraps to 4294967291.
    EXPECT_EQ(sample.GetDuration(), static_cast<AP4_UI32>(0 - 5));  // to the dts of chunk 3's first sample
    EXPECT_EQ(sample.GetDescriptionIndex(), 0u);
    ASSERT_EQ(table->GetSample(3, sample), AP4_SUCCESS);
    // Empty chunks keep their place in the numbering, so the description index is 3 and not 1.
    EXPECT_EQ(sample.GetDescriptionIndex(), 3u);
}

// The cursor must not change any answer: every lookup, in any order and
// with chunks added between lookups, matches a walk over a flat list.
TEST_F(HlsSampleTable, LookupsMatchANaiveWalkInAnyOrder)
{
    struct Flat {
        AP4_Ordinal chunk, position;
        AP4_UI64 offset, dts;
        AP4_UI32 size, storedDuration, cts;
        bool sync;
    };
    std::vector<ChunkSpec> chunks;
    AP4_UI32 seed = 12345;
    // A fixed seed gives the same table on each run, so a failure can be repeated. The arithmetic
    // wraps at 32 bits, and the upper half is used because the low bits of such a generator repeat
    // quickly. The result is 0 to range - 1, and range must not be 0.
    auto next = [&seed](AP4_UI32 range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    AP4_UI64 dts = 0;
    for (int c = 0; c < 60; ++c) {
        ChunkSpec chunk;
        const AP4_UI32 count = (c == 0 || c == 59) ? 0 : next(8);  // some empty, first and last too
        for (AP4_UI32 s = 0; s < count; ++s) {
            // A braced list is evaluated from left to right, so the draws come in a fixed order.
            // The dts then moves on by 0 to 3999, independent of the stored duration, so mixing up
            // the two durations is noticed, and neighbours can share a dts.
            chunk.push_back({1 + next(500), 1 + next(5000), dts, next(3) * 1000, next(4) == 0});
            dts += next(4000);
        }
        chunks.push_back(chunk);
    }

    std::vector<Flat> flat;
    // Compares the table with the flat list for the given order of indexes, then asks for one
    // index past the end. That probe logs one line per call, which the count at the end of the
    // test relies on.
    auto check = [&](const std::vector<AP4_Ordinal>& order) {
        const AP4_Cardinal count = static_cast<AP4_Cardinal>(flat.size());
        ASSERT_EQ(table->GetSampleCount(), count);
        for (AP4_Ordinal i : order) {
            const Flat& want = flat[i];
            AP4_Ordinal chunk = 0, position = 0;
            ASSERT_EQ(table->GetSampleChunkPosition(i, chunk, position), AP4_SUCCESS) << i;
            AP4_Sample sample;
            ASSERT_EQ(table->GetSample(i, sample), AP4_SUCCESS) << i;
            const AP4_UI32 duration =
                i + 1 < count ? static_cast<AP4_UI32>(flat[i + 1].dts - want.dts) : want.storedDuration;
            ASSERT_TRUE(chunk == want.chunk && position == want.position && sample.GetOffset() == want.offset &&
                        sample.GetSize() == want.size && sample.GetDuration() == duration &&
                        sample.GetDescriptionIndex() == want.chunk && sample.GetDts() == want.dts &&
                        sample.GetCtsDelta() == want.cts && sample.IsSync() == want.sync)
                << "sample " << i << ": chunk " << chunk << " position " << position;
        }
        AP4_Ordinal chunk = 0, position = 0;
        EXPECT_EQ(table->GetSampleChunkPosition(count, chunk, position), AP4_FAILURE);
    };
    // Adds the chunks from `from` up to, not including, `to`, and their samples to the flat list.
    // The number c is also used as the table's chunk index, so successive calls must continue
    // where the last one stopped.
    auto add = [&](size_t from, size_t to) {
        for (size_t c = from; c < to; ++c) {
            AddChunks(*table, {chunks[c]});
            const HLSChunkInfo* chunk = table->GetChunk(static_cast<AP4_Ordinal>(c));
            for (AP4_Ordinal p = 0; p < chunks[c].size(); ++p) {
                const SampleSpec& s = chunks[c][p];
                flat.push_back({static_cast<AP4_Ordinal>(c), p, chunk->ullOffset + chunk->aSamples[p].ullOffset,
                                s.dts, s.size, s.duration, s.cts, s.sync});
            }
        }
    };

    add(0, 30);
    std::vector<AP4_Ordinal> forward;
    for (AP4_Ordinal i = 0; i < flat.size(); ++i) forward.push_back(i);
    check(forward);
    // The sample that was last now has a successor, so its duration changes from the stored value
    // to a dts difference; check works this out again from the longer list.
    add(30, chunks.size());  // the cursor stands in the old last chunk
    ASSERT_GT(flat.size(), 100u);
    const AP4_Cardinal n = static_cast<AP4_Cardinal>(flat.size());
    std::vector<AP4_Ordinal> backward, scattered, seesaw;
    forward.clear();
    for (AP4_Ordinal i = 0; i < n; ++i) {
        forward.push_back(i);
        backward.push_back(n - 1 - i);
        // 7919 is prime and larger than n, which is at most 58 * 7 = 406, so each index comes up
        // exactly once. The 64-bit product cannot wrap.
        scattered.push_back(static_cast<AP4_Ordinal>((static_cast<AP4_UI64>(i) * 7919) % n));
        // Alternates between the two ends, 0, n - 1, 1, n - 2 and so on, so the early steps jump
        // across nearly the whole table.
        seesaw.push_back(i % 2 ? n - 1 - i / 2 : i / 2);
    }
    check(forward);
    check(backward);
    check(scattered);
    check(seesaw);
    EXPECT_EQ(Messages(log).size(), 5u);  // the out-of-range probes
}

// The stts and ctts pairs are runs of (sample count, value), and stss holds sample numbers from 1.
// The test has fixed expectations for stsc and stco, so each case needs chunks of 3 and 2 samples
// with 60 bytes in the first.
struct StblCase {
    const char* name;
    std::vector<ChunkSpec> chunks;
    std::vector<std::pair<AP4_UI32, AP4_UI32>> stts;
    std::vector<std::pair<AP4_UI32, AP4_UI32>> ctts;  // empty: no box
    std::vector<AP4_UI32> stss;                       // empty: no box
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StblCase; otherwise parameters are printed as raw bytes.
void PrintTo(const StblCase& c, std::ostream* os)
{
    *os << c.name;
}

class HlsSampleTableStbl : public HlsSampleTable, public ::testing::WithParamInterface<StblCase> {};

template <typename Box>
Box* Child(AP4_ContainerAtom& stbl, AP4_Atom::Type type)
{
    // A missing box gives null, which the test uses to see that ctts and stss are left out when a
    // case expects none.
    return dynamic_cast<Box*>(stbl.GetChild(type));
}

TEST_P(HlsSampleTableStbl, GeneratesTheBoxesOfItsSamples)
{
    const StblCase& c = GetParam();
    Build(c.chunks);
    AP4_ContainerAtom* generated = nullptr;
    ASSERT_EQ(table->GenerateStblAtom(generated), AP4_SUCCESS);
    // Owns the generated tree. The sample table read back from it is declared later and so is
    // destroyed first.
    std::unique_ptr<AP4_ContainerAtom> stbl(generated);

    auto* stsd = Child<AP4_StsdAtom>(*stbl, AP4_ATOM_TYPE_STSD);
    ASSERT_NE(stsd, nullptr);
    EXPECT_EQ(stsd->GetSampleDescriptionCount(), 2u);

    auto* stts = Child<AP4_SttsAtom>(*stbl, AP4_ATOM_TYPE_STTS);
    ASSERT_NE(stts, nullptr);
    std::vector<std::pair<AP4_UI32, AP4_UI32>> runs;
    for (const auto& e : stts->GetEntries()) runs.push_back({e.m_SampleCount, e.m_SampleDuration});
    EXPECT_EQ(runs, c.stts);

    auto* ctts = Child<AP4_CttsAtom>(*stbl, AP4_ATOM_TYPE_CTTS);
    ASSERT_EQ(ctts != nullptr, !c.ctts.empty());
    if (ctts != nullptr) {
        runs.clear();
        for (const auto& e : ctts->GetEntries()) runs.push_back({e.m_SampleCount, e.m_SampleOffset});
        EXPECT_EQ(runs, c.ctts);
    }

    auto* stsc = Child<AP4_StscAtom>(*stbl, AP4_ATOM_TYPE_STSC);
    ASSERT_NE(stsc, nullptr);
    std::vector<std::vector<AP4_UI32>> entries;
    for (const auto& e : stsc->GetEntries())
        entries.push_back({e.m_FirstChunk, e.m_SamplesPerChunk, e.m_SampleDescriptionIndex});
    // Chunk numbers and description indexes count from 1 in the box, while the table counts both
    // from 0.
    EXPECT_EQ(entries, (std::vector<std::vector<AP4_UI32>>{{1, 3, 1}, {2, 2, 2}}));

    auto* stsz = Child<AP4_StszAtom>(*stbl, AP4_ATOM_TYPE_STSZ);
    ASSERT_NE(stsz, nullptr);
    std::vector<AP4_Size> sizes, wanted;
    for (AP4_Ordinal i = 1; i <= stsz->GetSampleCount(); ++i) {
        AP4_Size size = 0;
        EXPECT_EQ(stsz->GetSampleSize(i, size), AP4_SUCCESS);
        sizes.push_back(size);
    }
    for (const ChunkSpec& chunk : c.chunks)
        for (const SampleSpec& s : chunk) wanted.push_back(s.size);
    EXPECT_EQ(sizes, wanted);

    // Chunk offsets count from 0 until the writer moves them.
    auto* stco = Child<AP4_StcoAtom>(*stbl, AP4_ATOM_TYPE_STCO);
    ASSERT_NE(stco, nullptr);
    // The second chunk starts after the 10 + 20 + 30 bytes of the first; the 100-byte head and the
    // 7-byte gap of the source are not counted.
    EXPECT_EQ(stco->GetChunkOffsets(), (std::vector<AP4_UI32>{0, 60}));

    auto* stss = Child<AP4_StssAtom>(*stbl, AP4_ATOM_TYPE_STSS);
    ASSERT_EQ(stss != nullptr, !c.stss.empty());
    if (stss != nullptr) {
        EXPECT_EQ(stss->GetEntries(), c.stss);
    }

    // Read back through the boxes, every sample is the table's.
    std::vector<AP4_UI08> bytes(256);
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size()));
    AP4_AtomSampleTable readBack(stbl.get(), *stream);
    stream->Release();
    ASSERT_EQ(readBack.GetSampleCount(), table->GetSampleCount());
    for (AP4_Ordinal i = 0; i < table->GetSampleCount(); ++i) {
        AP4_Sample ours, theirs;
        ASSERT_EQ(table->GetSample(i, ours), AP4_SUCCESS);
        ASSERT_EQ(readBack.GetSample(i, theirs), AP4_SUCCESS) << i;
        // Offsets are not compared: those in the boxes start at 0, while the table's own start at
        // 100.
        EXPECT_TRUE(ours.GetSize() == theirs.GetSize() && ours.GetDuration() == theirs.GetDuration() &&
                    ours.GetDts() == theirs.GetDts() && ours.GetCtsDelta() == theirs.GetCtsDelta() &&
                    ours.IsSync() == theirs.IsSync() && ours.GetDescriptionIndex() == theirs.GetDescriptionIndex())
            << "sample " << i;
    }
}

// In the first case equal distances make one stts run, and with no cts offset and no non-sync
// sample neither ctts nor stss is written. In the second the last sample's stored 50 starts a new
// stts run, offsets 0, 200, 0, 0, 100 make four ctts runs, and sync samples 0 and 3 become 1 and
// 4. The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Tables, HlsSampleTableStbl,
    ::testing::Values(
        StblCase{"AllSyncNoOffsets",
                 {{{10, 100, 0, 0, true}, {20, 100, 100, 0, true}, {30, 100, 200, 0, true}},
                  {{5, 100, 300, 0, true}, {15, 100, 400, 0, true}}},
                 {{5, 100}},
                 {},
                 {}},
        StblCase{"OffsetsAndKeyFrames",
                 {{{10, 100, 0, 0, true}, {20, 100, 100, 200, false}, {30, 100, 200, 0, false}},
                  {{5, 100, 300, 0, true}, {15, 50, 400, 100, false}}},
                 {{4, 100}, {1, 50}},
                 {{1, 0}, {1, 200}, {2, 0}, {1, 100}},
                 {1, 4}}),
    [](const ::testing::TestParamInfo<StblCase>& info) { return std::string(info.param.name); });

}  // namespace
