// CTR encryption throughput of the OMA DCF sample encrypter on 64 KiB
// samples, the size of a large video frame. bench/crypto_vs_openssl.sh
// sets it against `openssl speed` on the same machine.
#include <benchmark/benchmark.h>

#include <memory>

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/crypto/Ap4BlockCipher.h"
#include "ap4/crypto/Ap4OmaDcf.h"

namespace {

void BM_OmaDcfCtrSampleEncrypter(benchmark::State& state)
{
    const AP4_Size sample_size = static_cast<AP4_Size>(state.range(0));
    const AP4_UI08 key[AP4_AES_KEY_LENGTH] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                              0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const AP4_UI08 salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    AP4_BlockCipher* cipher = nullptr;
    if (AP4_FAILED(AP4_DefaultBlockCipherFactory::Instance.CreateCipher(
            AP4_BlockCipher::AES_128, AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CTR, nullptr, key, sizeof(key),
            cipher))) {
        state.SkipWithError("no cipher");
        return;
    }
    AP4_OmaDcfCtrSampleEncrypter encrypter(cipher, salt);

    AP4_DataBuffer in(sample_size);
    // CTR adds no padding, so the header and the sample are all this has to hold.
    AP4_DataBuffer out(sample_size + AP4_OMA_DCF_SAMPLE_HEADER_SIZE);
    // The constructor only allocates room and leaves the data size at 0, so the size has to be set
    // before the loop below fills the bytes.
    if (AP4_FAILED(in.SetDataSize(sample_size))) {
        state.SkipWithError("no memory");
        return;
    }
    for (AP4_Size i = 0; i < sample_size; ++i) in.UseData()[i] = static_cast<AP4_UI08>(i * 31);

    AP4_UI64 counter = 0;
    for (auto _ : state) {
        if (AP4_FAILED(encrypter.EncryptSampleData(in, out, counter, false))) {
            state.SkipWithError("encryption failed");
            return;
        }
        // One counter value covers 16 bytes: a sample of 65536 bytes uses 4096 of them, and the
        // next sample starts right after. Rounding up keeps a partial last block from sharing its
        // value with the next sample.
        counter += (sample_size + 15) / 16;
        benchmark::DoNotOptimize(out.GetData());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sample_size);
    // Counted in units of 10^6 bytes, as openssl speed counts in thousands: 1000 iterations in one
    // second give 65.536 here.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * sample_size / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OmaDcfCtrSampleEncrypter)->Arg(64 * 1024)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
