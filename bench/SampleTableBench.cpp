// How generating a sample table box and reading it back scale with the
// number of samples: both must cost the same time per sample at 100,000
// and at 1,000,000 samples. Prints the time per sample of each size and
// the ratio of the large to the small.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4AtomSampleTable.h"
#include "ap4/file/Ap4SyntheticSampleTable.h"

namespace {

// A stream of a given size with no bytes behind it: the samples' data is
// never read here, only checked to lie inside the stream.
class SizedStream : public AP4_ByteStream {
public:
    explicit SizedStream(AP4_LargeSize size) : m_Size(size) {}
    void AddReference() override { ++m_References; }
    void Release() override
    {
        if (--m_References == 0) delete this;
    }
    AP4_Result ReadPartial(void*, AP4_Size, AP4_Size& read) override
    {
        // Fails on purpose: if a benchmark came to read sample data, it would stop with an error
        // instead of timing something else.
        read = 0;
        return AP4_ERROR_NOT_SUPPORTED;
    }
    AP4_Result WritePartial(const void*, AP4_Size, AP4_Size& written) override
    {
        written = 0;
        return AP4_ERROR_NOT_SUPPORTED;
    }
    AP4_Result Seek(AP4_Position) override { return AP4_ERROR_NOT_SUPPORTED; }
    AP4_Result Tell(AP4_Position& position) override
    {
        position = 0;
        return AP4_SUCCESS;
    }
    AP4_Result GetSize(AP4_LargeSize& size) override
    {
        // The one property that matters here, as sample ranges are checked against it.
        size = m_Size;
        return AP4_SUCCESS;
    }

private:
    ~SizedStream() override = default;
    AP4_LargeSize m_Size;
    AP4_Cardinal m_References = 1;
};

// Takes over the count of 1 a new stream starts with and gives it back once. Copying is deleted
// because two holders would release the same count twice. The pointer must not be null.
struct StreamHolder {
    explicit StreamHolder(AP4_ByteStream* s) : stream(s) {}
    ~StreamHolder() { stream->Release(); }
    StreamHolder(const StreamHolder&) = delete;
    StreamHolder& operator=(const StreamHolder&) = delete;
    AP4_ByteStream* stream;
};

// A video-like track: varying sizes, composition offsets of a pattern with
// B-frames, a sync sample every 25, chunks of 10.
std::unique_ptr<AP4_SyntheticSampleTable> MakeTrack(AP4_Cardinal sample_count, AP4_ByteStream& stream,
                                                    AP4_LargeSize& total)
{
    std::unique_ptr<AP4_SyntheticSampleTable> table(new AP4_SyntheticSampleTable(10));
    // No two neighbouring offsets are equal, not even where the pattern wraps from 0 to 2002, so
    // run-length coding can't merge any: the composition offset table grows with every sample. The
    // constant duration of 1001 does the opposite for the decoding times.
    const AP4_UI32 pattern[] = {2002, 5005, 0, 1001, 3003, 0};
    total = 0;
    AP4_UI64 dts = 0;
    for (AP4_Cardinal i = 0; i < sample_count; ++i) {
        // Sync samples are large, the others 300 to 2799 bytes: i = 1 gives 300 + 419 = 719. From
        // i = 542363 on the product wraps around in 32 bits, which is harmless, as the remainder
        // stays in range.
        const AP4_Size size = i % 25 == 0 ? 20000 : 300 + (i * 7919u) % 2500;
        const bool sync = i % 25 == 0;
        // The running total is also the offset, so samples lie back to back and the final total is
        // exactly the size a stream needs to contain them all.
        if (AP4_FAILED(table->AddSample(stream, total, size, 1001, 0, dts, pattern[i % 6], sync))) return nullptr;
        total += size;
        dts += 1001;
    }
    return table;
}

// The box's bytes, written into a buffer of its size.
bool WriteOut(AP4_Atom& atom, AP4_DataBuffer& bytes)
{
    // The limit comes first, so that the casts to a 32-bit size below lose nothing.
    if (atom.GetSize() > AP4_MEMORY_BYTE_STREAM_MAX_SIZE) return false;
    if (AP4_FAILED(bytes.Reserve(static_cast<AP4_Size>(atom.GetSize())))) return false;
    // Drops what the round before wrote but keeps the storage, so later rounds need not allocate
    // it again.
    bytes.SetDataSize(0);
    // The stream writes into the caller's buffer rather than a copy, so the bytes are still there
    // once the holder has released it.
    StreamHolder out(new AP4_MemoryByteStream(bytes));
    return AP4_SUCCEEDED(atom.Write(*out.stream));
}

// An inverted rate is seconds per sample: a round of 5 ms over 100,000 samples gives 5e-8, printed
// as 50 ns by the reporter.
void SetPerSample(benchmark::State& state, AP4_Cardinal samples)
{
    state.counters["per_sample"] = benchmark::Counter(static_cast<double>(samples),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_GenerateStbl(benchmark::State& state)
{
    const AP4_Cardinal samples = static_cast<AP4_Cardinal>(state.range(0));
    // Size 0 is enough, since generating the box uses the offsets and sizes in the table and no
    // sample data.
    StreamHolder stream(new SizedStream(0));
    AP4_LargeSize total = 0;
    auto table = MakeTrack(samples, *stream.stream, total);
    if (!table) {
        state.SkipWithError("could not build the table");
        return;
    }
    AP4_DataBuffer bytes;
    for (auto _ : state) {
        AP4_ContainerAtom* stbl = nullptr;
        if (AP4_FAILED(table->GenerateStblAtom(stbl))) {
            state.SkipWithError("GenerateStblAtom failed");
            return;
        }
        // Frees the box at the end of each round, so the time covers generating, writing and
        // destroying it.
        std::unique_ptr<AP4_ContainerAtom> owned(stbl);
        if (!WriteOut(*owned, bytes)) {
            state.SkipWithError("the box could not be written");
            return;
        }
        benchmark::DoNotOptimize(bytes.UseData());
    }
    SetPerSample(state, samples);
}

void BM_ParseAndWalkStbl(benchmark::State& state)
{
    const AP4_Cardinal samples = static_cast<AP4_Cardinal>(state.range(0));
    // The total is known only once the track is made, so the track is built on an empty stream;
    // the parsed table gets one of the right size further down.
    StreamHolder none(new SizedStream(0));
    AP4_LargeSize total = 0;
    auto table = MakeTrack(samples, *none.stream, total);
    AP4_ContainerAtom* generated = nullptr;
    if (!table || AP4_FAILED(table->GenerateStblAtom(generated))) {
        state.SkipWithError("could not build the box");
        return;
    }
    std::unique_ptr<AP4_ContainerAtom> owned(generated);
    AP4_DataBuffer bytes;
    if (!WriteOut(*owned, bytes)) {
        state.SkipWithError("the box could not be written");
        return;
    }
    // The last sample ends exactly at total; any smaller size would leave samples outside the
    // stream.
    StreamHolder media(new SizedStream(total));
    for (auto _ : state) {
        // A new stream each round, so parsing starts at the first byte again.
        StreamHolder in(new AP4_MemoryByteStream(bytes));
        AP4_DefaultAtomFactory factory;
        AP4_Atom* atom = nullptr;
        if (AP4_FAILED(factory.CreateAtomFromStream(*in.stream, atom))) {
            state.SkipWithError("parse failed");
            return;
        }
        std::unique_ptr<AP4_Atom> stbl(atom);
        // Declared after stbl and so destroyed before it: the table works on the atoms that stbl
        // owns.
        AP4_AtomSampleTable parsed(dynamic_cast<AP4_ContainerAtom*>(stbl.get()), *media.stream);
        AP4_Sample sample;
        AP4_UI64 check = 0;
        for (AP4_Ordinal i = 0; i < parsed.GetSampleCount(); ++i) {
            if (AP4_FAILED(parsed.GetSample(i, sample))) {
                state.SkipWithError("a sample could not be read");
                return;
            }
            // Uses offset, composition time and sync flag of each sample, so that none of the
            // lookups can be optimized away. The sum itself means nothing.
            check += sample.GetOffset() + sample.GetCts() + sample.IsSync();
        }
        benchmark::DoNotOptimize(check);
    }
    SetPerSample(state, samples);
}

// The sizes are a factor of ten apart, so any cost that grows faster than the sample count shows
// clearly in the ratio.
BENCHMARK(BM_GenerateStbl)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWalkStbl)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Shows the runs as usual, then the per-sample ratio of the largest size
// to the smallest for each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Only the measured runs count: aggregates would overwrite them under the same key,
            // and failed runs have no valid time.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("per_sample");
            if (it == run.counters.end()) continue;
            const std::string name = run.run_name.function_name;
            const std::string size = run.run_name.args;
            m_PerSample[name][std::stol(size)] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [name, sizes] : m_PerSample) {
            // With a filter on the command line a benchmark may have run at one size only, which
            // gives no ratio.
            if (sizes.size() < 2) continue;
            // Sizes are sorted as numbers, so the first is the smallest: 50 ns at 100000 and 55 ns
            // at 1000000 print a ratio of 1.10.
            const auto& small = *sizes.begin();
            const auto& large = *sizes.rbegin();
            std::printf("%s: %.1f ns/sample at %ld, %.1f ns/sample at %ld, ratio %.2f (1.00 = linear)\n",
                        name.c_str(), small.second * 1e9, small.first, large.second * 1e9, large.first,
                        large.second / small.second);
        }
    }

private:
    // Benchmark name, then sample count, to seconds per sample.
    std::map<std::string, std::map<long, double>> m_PerSample;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Known flags are already gone from argv here, so a leftover argument is a typing error and
    // ends the program before anything is timed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // The reporter is passed in explicitly, which is why this file has its own main instead of
    // BENCHMARK_MAIN.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
