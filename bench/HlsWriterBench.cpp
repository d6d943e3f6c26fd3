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
// before each key frame only. As in the pipeline, where segments are
// fetched on threads of their own while the writer works on the batch
// before, a reader thread gathers the next batch while the writer takes
// one: two batches are held at most, each read straight from the file (the
// bench adds that one copy to the writer's own). The time counts
// everything from opening the input to closing the output.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hls/HLSFileByteStream.h"
#include "sutura/Sutura.h"
#include "tests/tools/MemoryWeftStream.h"

namespace {

const size_t kPacketSize = 188;
const size_t kBatchThreshold = 0x500000;
const size_t kReadSize = 1 << 20;
// What a batch's storage holds before it has to grow.
const size_t kBatchCapacity = kBatchThreshold + (3u << 20);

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

// Bytes of the input: what is held of them and room for more. The storage
// is not cleared, so only what is read into it becomes resident.
struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t size = 0;

    void Reserve(size_t wanted)
    {
        if (wanted <= capacity) return;
        const size_t room = std::max(wanted, 2 * capacity);
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[room]);
        if (size > 0) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = room;
    }
};

// Cuts the input into batches on a thread of its own: a batch ends at the
// first PAT packet after 5 MiB (a short packet at the end of the file is
// left out). One batch waits for the writer at most, and the reader goes
// on only once the writer has given back the storage of the batch before.
class BatchReader {
public:
    BatchReader(std::ifstream& input, const std::string& name) : m_input(input), m_name(name) {}

    void Run()
    {
        Bytes next;
        next.Reserve(kBatchCapacity);
        size_t checked = 0;
        uint64_t offset = 0;
        for (;;) {
            if (checked + kPacketSize > next.size) {
                if (!m_input) break;
                next.Reserve(next.size + kReadSize);
                m_input.read(reinterpret_cast<char*>(next.data.get() + next.size),
                             static_cast<std::streamsize>(kReadSize));
                next.size += static_cast<size_t>(m_input.gcount());
                continue;
            }
            const uint8_t* packet = next.data.get() + checked;
            if (packet[0] != 0x47) {
                Fail("no sync byte at offset " + std::to_string(offset + checked));
                return;
            }
            if (IsPat(packet) && checked >= kBatchThreshold) {
                // What was read beyond the batch starts the next one.
                Bytes spare;
                if (!TakeStorage(spare)) return;
                spare.size = 0;
                spare.Reserve(std::max(kBatchCapacity, next.size - checked));
                std::memcpy(spare.data.get(), next.data.get() + checked, next.size - checked);
                spare.size = next.size - checked;
                next.size = checked;
                offset += checked;
                if (!Put(next)) return;
                next = std::move(spare);
                checked = 0;
                continue;
            }
            checked += kPacketSize;
        }
        next.size = checked;
        if (next.size > 0) Put(next);
        std::lock_guard<std::mutex> lock(m_lock);
        m_bDone = true;
        m_wake.notify_all();
    }

    // The next batch; false at the end of the input (or on a failure).
    bool Take(Bytes& batch)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return m_bReady || m_bDone || m_bStop; });
        if (!m_bReady) return false;
        batch = std::move(m_ready);
        m_bReady = false;
        m_wake.notify_all();
        return true;
    }

    // The storage of a batch the writer is done with.
    void Give(Bytes&& storage)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_returned = std::move(storage);
        m_bReturned = true;
        m_wake.notify_all();
    }

    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
        m_wake.notify_all();
    }

    std::string Error()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_error;
    }

private:
    void Fail(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_error = m_name + ": " + what;
        m_bDone = true;
        m_wake.notify_all();
    }

    // Hands a whole batch over once the one before has been taken.
    bool Put(Bytes& batch)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return !m_bReady || m_bStop; });
        if (m_bStop) return false;
        m_ready = std::move(batch);
        m_bReady = true;
        m_wake.notify_all();
        return true;
    }

    // Storage for the next batch: new for the second batch, then what the
    // writer gives back.
    bool TakeStorage(Bytes& storage)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_bSecondMade) {
            m_bSecondMade = true;
            return true;
        }
        m_wake.wait(lock, [this] { return m_bReturned || m_bStop; });
        if (m_bStop) return false;
        storage = std::move(m_returned);
        m_bReturned = false;
        return true;
    }

    std::ifstream& m_input;
    const std::string m_name;
    std::mutex m_lock;
    std::condition_variable m_wake;
    Bytes m_ready;
    Bytes m_returned;
    bool m_bReady = false;
    bool m_bReturned = false;
    bool m_bSecondMade = false;
    bool m_bDone = false;
    bool m_bStop = false;
    std::string m_error;
};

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

    BatchReader reader(input, input_path);
    std::thread reading([&reader] { reader.Run(); });
    uint64_t total = 0;
    unsigned int batches = 0;
    Bytes batch;
    while (result == 0 && reader.Take(batch)) {
        testtools::MemoryWeftStream stream(batch.data.get(), batch.size);
        result = writer->DecodeM3U8ByteStream(&stream);
        total += batch.size;
        ++batches;
        reader.Give(std::move(batch));
    }
    reader.Stop();
    reading.join();
    if (!reader.Error().empty()) {
        std::fprintf(stderr, "%s\n", reader.Error().c_str());
        writer->CloseExportFile();
        return 1;
    }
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
