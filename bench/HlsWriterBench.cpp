// hls_writer_bench IN.ts OUT.mp4 [--key HEX32]
//
// Runs a transport stream through the HLS writer the way the segment
// pipeline feeds it, and prints the wall time and the peak resident memory.
//
// Batches: the pipeline appends whole segments to its buffer until it holds
// at least 5 MiB and then hands the buffer to the writer. Here a segment
// starts at every PAT packet of the input (and at its first byte), so the
// input should carry a PAT only where a segment may start: bench/
// hls_vs_ffmpeg.sh makes it with a key frame every 2 s and
// "-pat_period 3600", and ffmpeg's muxer then writes PAT and PMT right
// before each key frame only. The file is read one batch at a time, as the
// pipeline holds one batch at a time; the time counts everything from
// opening the input to closing the output. The file is read straight into
// the batch, so that the bench adds one copy (the read) to the writer's own.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hls/HLSFileByteStream.h"
#include "sutura/Sutura.h"
#include "tests/tools/MemoryWeftStream.h"

namespace {

const size_t kPacketSize = 188;
const size_t kBatchThreshold = 0x500000;
const size_t kReadSize = 1 << 20;

struct WriterRelease {
    void operator()(AP4_HLSFileByteStream* writer) const { writer->Release(); }
};

bool ParseKey(const std::string& hex, std::vector<AP4_UI08>& key)
{
    if (hex.size() != 32) return false;
    key.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned int byte = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &byte) != 1) return false;
        key.push_back(static_cast<AP4_UI08>(byte));
    }
    return true;
}

bool IsPat(const uint8_t* packet) { return ((packet[1] & 0x1F) << 8 | packet[2]) == 0; }

long PeakRssKib()
{
    struct rusage usage;
    std::memset(&usage, 0, sizeof(usage));
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    return usage.ru_maxrss;  // KiB on Linux
}

int Usage()
{
    std::fprintf(stderr, "usage: hls_writer_bench IN.ts OUT.mp4 [--key HEX32]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) return Usage();
    std::vector<AP4_UI08> key;
    if (argc == 5 && (std::string(argv[3]) != "--key" || !ParseKey(argv[4], key))) return Usage();
    const std::string input_path = argv[1];
    const std::string output_path = argv[2];
    const std::wstring output_wide(output_path.begin(), output_path.end());

    const auto start = std::chrono::steady_clock::now();
    std::ifstream input(input_path, std::ios::binary);
    if (!input) {
        std::fprintf(stderr, "cannot open %s\n", input_path.c_str());
        return 1;
    }
    std::unique_ptr<AP4_HLSFileByteStream, WriterRelease> writer(
        new AP4_HLSFileByteStream(sutura::CLoggerRef()));  // count 1, released by the holder
    if (writer->CreateExportFile(output_wide.c_str()) != 0) {
        std::fprintf(stderr, "cannot create %s\n", output_path.c_str());
        return 1;
    }
    int result = writer->PrepareForEncrypting(key);
    if (result != 0) {
        std::fprintf(stderr, "PrepareForEncrypting: %d\n", result);
        return 1;
    }

    // The batch being gathered: held bytes, of which the first `checked`
    // are whole packets that belong to it. Not cleared: only what is read
    // into it becomes resident.
    size_t capacity = kBatchThreshold + (3u << 20);
    std::unique_ptr<uint8_t[]> batch(new uint8_t[capacity]);
    size_t held = 0;
    size_t checked = 0;
    uint64_t total = 0;
    unsigned int batches = 0;
    auto feed = [&](size_t size) {
        testtools::MemoryWeftStream stream(batch.get(), size);
        const int fed = writer->DecodeM3U8ByteStream(&stream);
        total += size;
        ++batches;
        // What was read beyond the batch starts the next one.
        std::memmove(batch.get(), batch.get() + size, held - size);
        held -= size;
        checked = 0;
        return fed;
    };
    // A short packet at the end is left out.
    while (result == 0 && input) {
        if (capacity - held < kReadSize) {
            // A longer batch than expected: more room, keeping what is held.
            std::unique_ptr<uint8_t[]> bigger(new uint8_t[2 * capacity]);
            std::memcpy(bigger.get(), batch.get(), held);
            batch = std::move(bigger);
            capacity *= 2;
        }
        input.read(reinterpret_cast<char*>(batch.get() + held), static_cast<std::streamsize>(kReadSize));
        held += static_cast<size_t>(input.gcount());
        while (result == 0 && checked + kPacketSize <= held) {
            const uint8_t* packet = batch.get() + checked;
            if (packet[0] != 0x47) {
                std::fprintf(stderr, "%s: no sync byte at offset %llu\n", input_path.c_str(),
                             static_cast<unsigned long long>(total + checked));
                return 1;
            }
            if (IsPat(packet) && checked >= kBatchThreshold) {
                result = feed(checked);
                continue;
            }
            checked += kPacketSize;
        }
    }
    if (result == 0 && checked > 0) result = feed(checked);
    if (result != 0) {
        std::fprintf(stderr, "DecodeM3U8ByteStream failed in batch %u: %d\n", batches, result);
        writer->CloseExportFile();
        return 1;
    }
    if (writer->WriteMoov() != 0) {
        std::fprintf(stderr, "WriteMoov failed\n");
        return 1;
    }
    writer->ReviseMDataHead();
    AP4_HLSFileByteStream::ExtraBoxTable boxes;
    writer->WriteExtraBoxes(boxes);
    writer->CloseExportFile();
    writer.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("input_bytes=%llu\nbatches=%u\nencrypted=%d\nwall_seconds=%.3f\npeak_rss_kib=%ld\n",
                static_cast<unsigned long long>(total), batches, key.empty() ? 0 : 1, seconds, PeakRssKib());
    return 0;
}
