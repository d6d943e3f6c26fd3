// The merged file stream: what laying out a merged movie costs per chunk
// (at 30,000 and at 300,000 chunks: the same per chunk), and what reading
// the virtual file costs next to reading the pieces' own streams (whole,
// in 64 KiB requests, and with CopyRangesTo). Prints the per-chunk ratio of
// the large layout to the small one and the ratio of each read to its
// direct counterpart (1.00 = no overhead).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap4/Ap4.h"
#include "merge/FileObjectByteStream.h"
#include "support/RefPtr.h"

namespace {

typedef sutura::CAP4Ptr<AP4_ByteStream> StreamRef;

const AP4_Size kRequest = 65536;

// A stream of a given size that serves zeros without holding them.
class ZeroStream : public AP4_ByteStream {
public:
    explicit ZeroStream(AP4_LargeSize size) : m_size(size) {}
    void AddReference() override { ++m_refs; }
    void Release() override
    {
        // The count starts at one for the creator, and the private destructor leaves Release as
        // the way to destroy a stream.
        if (--m_refs == 0) delete this;
    }
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override
    {
        // This cannot wrap below zero: Seek refuses positions past the end, and a read advances by
        // no more than what is left.
        const AP4_UI64 left = m_size - m_position;
        bytes_read = left < bytes_to_read ? static_cast<AP4_Size>(left) : bytes_to_read;
        // A short read succeeds and only the next one reports the end: with 10 bytes left, a
        // request for 64 gives 10, then AP4_ERROR_EOS. A request for 0 bytes succeeds even at the
        // end.
        if (bytes_read == 0) return bytes_to_read ? AP4_ERROR_EOS : AP4_SUCCESS;
        AP4_SetMemory(buffer, 0, bytes_read);
        m_position += bytes_read;
        return AP4_SUCCESS;
    }
    AP4_Result WritePartial(const void*, AP4_Size bytes_to_write, AP4_Size& bytes_written) override
    {
        // The position and size stay as they are, so even a stream of size 0 takes any amount of
        // data, time after time.
        bytes_written = bytes_to_write;  // a sink: takes everything
        return AP4_SUCCESS;
    }
    AP4_Result Seek(AP4_Position position) override
    {
        if (position > m_size) return AP4_ERROR_OUT_OF_RANGE;
        m_position = position;
        return AP4_SUCCESS;
    }
    AP4_Result Tell(AP4_Position& position) override
    {
        position = m_position;
        return AP4_SUCCESS;
    }
    AP4_Result GetSize(AP4_LargeSize& size) override
    {
        size = m_size;
        return AP4_SUCCESS;
    }

private:
    ~ZeroStream() override = default;
    AP4_LargeSize m_size;
    AP4_Position m_position = 0;
    AP4_UI32 m_refs = 1;
};

// Three pieces, each a source of `chunks_per_piece` video chunks (one
// sample of 12 to 40 KB) with an audio chunk of 1 to 2 KB after each, back
// to back after a 4 KB header; the merged movie has one video and one
// audio track over all three.
struct MergedMovie {
    // Members are destroyed in reverse order, so the file goes before the sources its samples
    // refer to.
    std::vector<StreamRef> sources;
    std::unique_ptr<AP4_File> file;
    AP4_UI64 media_bytes = 0;
};

// Builds the movie in memory and returns null when any step fails; the smart pointers then free
// what was made so far. Zero streams suit the layout benchmark, where 50000 chunks make a piece of
// more than 1 GB, while the read benchmarks use memory sources so that real bytes are copied.
std::unique_ptr<MergedMovie> MakeMovie(AP4_Cardinal chunks_per_piece, bool memory_sources)
{
    auto movie = std::make_unique<MergedMovie>();
    // One sample per chunk, so the number of samples added is also the number of chunks to lay
    // out.
    auto video = std::make_unique<AP4_SyntheticSampleTable>(1);
    auto audio = std::make_unique<AP4_SyntheticSampleTable>(1);
    video->AddSampleDescription(
        new AP4_GenericVideoSampleDescription(AP4_ATOM_TYPE('v', 'p', '0', '9'), 320, 240, 24, "vp9"));
    audio->AddSampleDescription(new AP4_GenericAudioSampleDescription(AP4_ATOM_TYPE('s', 'o', 'w', 't'), 44100, 16, 2));
    for (int piece = 0; piece < 3; ++piece) {
        std::vector<std::pair<AP4_Size, AP4_Size>> sizes;
        AP4_UI64 size = 4096;
        for (AP4_Cardinal i = 0; i < chunks_per_piece; ++i) {
            // The sizes vary but are the same in every run, which keeps runs comparable. Video
            // takes 12000 to 39999 bytes and audio 1000 to 1999: chunk 0 gets 12000 and 1000,
            // chunk 1 gets 19919 and 1729.
            sizes.emplace_back(12000 + (i * 7919u) % 28000, 1000 + (i * 104729u) % 1000);
            size += sizes.back().first + sizes.back().second;
        }
        if (memory_sources) {
            // The size has to be checked before the cast below narrows it.
            if (size > AP4_MEMORY_BYTE_STREAM_MAX_SIZE) return nullptr;
            movie->sources.push_back(StreamRef::Adopt(new AP4_MemoryByteStream(static_cast<AP4_Size>(size))));
        } else {
            movie->sources.push_back(StreamRef::Adopt(new ZeroStream(size)));
        }
        AP4_ByteStream& source = *movie->sources.back().Get();
        AP4_UI64 offset = 4096;
        // The offsets repeat the sum made above, so the last sample ends exactly at the end of the
        // source. The first video chunk is at 4096, its audio at 16096 and the next video chunk at
        // 17096. Alternating the tracks keeps the chunks in file order.
        for (const auto& [video_size, audio_size] : sizes) {
            if (AP4_FAILED(video->AddSample(source, offset, video_size, 3600, 0, 0, 0, true))) return nullptr;
            offset += video_size;
            if (AP4_FAILED(audio->AddSample(source, offset, audio_size, 1024, 0, 0, 0, true))) return nullptr;
            offset += audio_size;
        }
        movie->media_bytes += offset - 4096;
    }
    movie->file = std::make_unique<AP4_File>(new AP4_Movie());
    if (AP4_FAILED(movie->file->SetFileType(AP4_ATOM_TYPE('i', 's', 'o', 'm'), 512))) return nullptr;
    // The durations are taken here because the tables are released into their tracks below, after
    // which video and audio are null.
    const AP4_UI64 video_duration = 3600ull * video->GetSampleCount();
    const AP4_UI64 audio_duration = 1024ull * audio->GetSampleCount();
    // The track duration is in milliseconds and the media duration in ticks of 1/90000 s, hence
    // the division by 90: a sample of 3600 ticks lasts 40 ms. The width and height are 16.16 fixed
    // point.
    auto video_track = std::make_unique<AP4_Track>(AP4_Track::TYPE_VIDEO, video.release(), 0, 1000, video_duration / 90,
                                                   90000, video_duration, "und", 320u << 16, 240u << 16);
    if (AP4_FAILED(movie->file->GetMovie()->AddTrack(video_track.get()))) return nullptr;
    // The movie owns the track only once AddTrack has succeeded, so the pointer is given up after
    // the check and not before.
    video_track.release();
    // Ticks of 1/44100 s become milliseconds by 1000/44100, which is 10/441: 44100 ticks give
    // 1000. Multiplying first keeps the precision.
    auto audio_track = std::make_unique<AP4_Track>(AP4_Track::TYPE_AUDIO, audio.release(), 0, 1000,
                                                   audio_duration * 10 / 441, 44100, audio_duration, "und", 0, 0);
    if (AP4_FAILED(movie->file->GetMovie()->AddTrack(audio_track.get()))) return nullptr;
    audio_track.release();
    return movie;
}

struct StreamDeleter {
    // The stream is reference counted, so the holder gives back its count instead of deleting the
    // object.
    void operator()(AP4_FileObjectByteStream* stream) const
    {
        if (stream) stream->Release();
    }
};
typedef std::unique_ptr<AP4_FileObjectByteStream, StreamDeleter> MergedStream;

// Returns null both when the stream cannot be created and when Init fails, so callers have one
// check to make. The file is passed as a bare pointer: keep it alive as long as the stream.
MergedStream Open(AP4_File& file)
{
    MergedStream stream(AP4_FileObjectByteStream::CreateInstance(&file, sutura::CLoggerRef()));
    if (stream && AP4_FAILED(stream->Init())) stream.reset();
    return stream;
}

// Reads size bytes from the start, in requests of at most kRequest, which the buffer must be able
// to hold. A size of 150000 takes requests of 65536, 65536 and 18928 when each is answered in
// full.
bool ReadAll(AP4_ByteStream& stream, AP4_UI64 size, std::vector<AP4_UI08>& buffer)
{
    if (AP4_FAILED(stream.Seek(0))) return false;
    while (size) {
        const AP4_Size wanted = size < kRequest ? static_cast<AP4_Size>(size) : kRequest;
        AP4_Size got = 0;
        // ReadPartial may give less than was asked, so the loop counts what it got. A successful
        // read of 0 bytes has to fail here, or the loop would never end.
        if (AP4_FAILED(stream.ReadPartial(buffer.data(), wanted, got)) || got == 0) return false;
        // Keeps the compiler from dropping reads whose bytes are never looked at.
        benchmark::DoNotOptimize(buffer.data());
        size -= got;
    }
    return true;
}

void BM_Init(benchmark::State& state)
{
    const AP4_Cardinal chunks_per_piece = static_cast<AP4_Cardinal>(state.range(0));
    // Built outside the timed loop, so only the merged stream is measured.
    auto movie = MakeMovie(chunks_per_piece, false);
    if (!movie) {
        state.SkipWithError("could not build the movie");
        return;
    }
    for (auto _ : state) {
        // The stream is destroyed at the end of each pass, so the time covers its creation, Init
        // and release.
        MergedStream stream = Open(*movie->file);
        if (!stream) {
            state.SkipWithError("Init failed");
            return;
        }
        benchmark::DoNotOptimize(stream.get());
    }
    // Two chunks (video, audio) per step, three pieces.
    state.counters["per_chunk"] = benchmark::Counter(
        6.0 * chunks_per_piece, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const AP4_Cardinal kReadChunks = 600;  // about 45 MiB of media in memory

void BM_ReadMerged(benchmark::State& state)
{
    auto movie = MakeMovie(kReadChunks, true);
    // A movie that failed to build gives an empty stream, so the check below covers both failures.
    // The stream is declared after the movie and is therefore destroyed before it.
    MergedStream stream = movie ? Open(*movie->file) : MergedStream();
    AP4_LargeSize size = 0;
    if (!stream || AP4_FAILED(stream->GetSize(size))) {
        state.SkipWithError("could not open the merged stream");
        return;
    }
    std::vector<AP4_UI08> buffer(kRequest);
    for (auto _ : state) {
        if (!ReadAll(*stream, size, buffer)) {
            state.SkipWithError("read failed");
            return;
        }
    }
    // The library turns this into the bytes_per_second counter, which the reporter's ratios are
    // made of. Each benchmark counts its own bytes, so the merged file and the pieces may differ
    // in size and still be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ReadPiecesDirectly(benchmark::State& state)
{
    auto movie = MakeMovie(kReadChunks, true);
    if (!movie) {
        state.SkipWithError("could not build the movie");
        return;
    }
    std::vector<AP4_UI08> buffer(kRequest);
    AP4_UI64 total = 0;
    for (auto _ : state) {
        // Starts over in each pass, so that after the loop it holds the bytes of one pass, which
        // are then multiplied by the iterations.
        total = 0;
        for (const StreamRef& source : movie->sources) {
            AP4_LargeSize size = 0;
            source->GetSize(size);
            if (!ReadAll(*source.Get(), size, buffer)) {
                state.SkipWithError("read failed");
                return;
            }
            total += size;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_CopyRangesTo(benchmark::State& state)
{
    auto movie = MakeMovie(kReadChunks, true);
    MergedStream stream = movie ? Open(*movie->file) : MergedStream();
    AP4_LargeSize size = 0;
    if (!stream || AP4_FAILED(stream->GetSize(size))) {
        state.SkipWithError("could not open the merged stream");
        return;
    }
    // One sink serves all passes, because writing to it changes nothing in it.
    StreamRef sink = StreamRef::Adopt(new ZeroStream(0));
    for (auto _ : state) {
        if (AP4_FAILED(AP4_FileObjectByteStream::CopyRangesTo(stream.get(), *sink.Get()))) {
            state.SkipWithError("copy failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_CopyPiecesDirectly(benchmark::State& state)
{
    auto movie = MakeMovie(kReadChunks, true);
    if (!movie) {
        state.SkipWithError("could not build the movie");
        return;
    }
    StreamRef sink = StreamRef::Adopt(new ZeroStream(0));
    AP4_UI64 total = 0;
    for (auto _ : state) {
        total = 0;
        for (const StreamRef& source : movie->sources) {
            AP4_LargeSize size = 0;
            source->GetSize(size);
            // CopyTo starts at the current position, and the pass before has left the source at
            // its end.
            if (AP4_FAILED(source->Seek(0)) || AP4_FAILED(source->CopyTo(*sink.Get(), size))) {
                state.SkipWithError("copy failed");
                return;
            }
            total += size;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// With three pieces and two tracks, 5000 and 50000 chunks per piece are 30000 and 300000 chunks in
// all.
BENCHMARK(BM_Init)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMerged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPiecesDirectly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyRangesTo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPiecesDirectly)->Unit(benchmark::kMillisecond);

// Shows the runs as usual, then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called as results come in; it keeps the figures that Finalize needs once all have run. When
    // a benchmark is repeated, the last run's figure replaces the earlier ones.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates such as a mean or a standard deviation are no measurements of their own,
            // and a failed run has no usable figures.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            auto per_chunk = run.counters.find("per_chunk");
            // The argument is parsed only for runs with this counter: the other benchmarks have
            // none, and std::stol throws on an empty string.
            if (per_chunk != run.counters.end()) m_perChunk[std::stol(run.run_name.args)] = per_chunk->second.value;
            auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) m_rates[name] = rate->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (m_perChunk.size() >= 2) {
            // The map is ordered by chunks per piece, so its first entry is the smallest layout
            // and its last the largest. The values are seconds per chunk, hence the factor 1e9 for
            // nanoseconds.
            const auto& small = *m_perChunk.begin();
            const auto& large = *m_perChunk.rbegin();
            std::printf(
                "Init: %.1f ns/chunk at %ld chunks per piece, %.1f ns/chunk at %ld, ratio %.2f (1.00 = linear)\n",
                small.second * 1e9, small.first, large.second * 1e9, large.first, large.second / small.second);
        }
        // These names must match the registered functions, since ReportRuns files the rates under
        // them.
        Ratio("read whole in 64 KiB requests", "BM_ReadMerged", "BM_ReadPiecesDirectly");
        Ratio("CopyRangesTo", "BM_CopyRangesTo", "BM_CopyPiecesDirectly");
    }

private:
    void Ratio(const char* what, const std::string& ours, const std::string& direct)
    {
        // A command-line filter may have left one of the two out; then no ratio is printed.
        // Counting first also keeps operator[] from adding an empty entry.
        if (!m_rates.count(ours) || !m_rates.count(direct) || m_rates[ours] <= 0) return;
        std::printf("%s: time of the merged stream / time of the pieces read directly = %.2f (1.00 = no overhead)\n",
                    what, m_rates[direct] / m_rates[ours]);
    }

    std::map<long, double> m_perChunk;
    std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so whatever is left is a mistake and ends the
    // program before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
