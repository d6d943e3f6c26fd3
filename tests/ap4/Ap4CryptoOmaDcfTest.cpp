// OMA DCF sample encrypters and decrypters: the bytes of encrypted samples
// against OpenSSL called directly, sizes, round trips and the decrypter's
// refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/crypto/Ap4OmaDcf.h"
#include "tests/tools/BoxBytes.h"
#include "tests/tools/Hex.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;
using testtools::FromHex;

// Steps of 131, an odd number, keep 256 bytes in a row distinct before the pattern repeats, so a
// block that is dropped or swapped shows up in a comparison. Seed 1 starts at 17 + 5 = 22, then
// 153, then 284 & 0xFF = 28.
Bytes Pattern(size_t size, unsigned int seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<AP4_UI08>((i * 131 + seed * 17 + 5) & 0xFF);
    return bytes;
}

// Some callers pass a temporary, as in ToBuffer(Pattern(size, 2)), so the returned buffer has to
// hold bytes of its own and not point at the argument.
AP4_DataBuffer ToBuffer(const Bytes& bytes)
{
    return AP4_DataBuffer(bytes.data(), static_cast<AP4_Size>(bytes.size()));
}

// Shared by the ciphers under test and by Reference. Both sides must use the same 16 bytes or no
// comparison with OpenSSL can match.
const Bytes kKey = FromHex("000102030405060708090a0b0c0d0e0f");
// Bytes 8..15 must not matter: only the salt half is used.
const Bytes kIv = FromHex("a1a2a3a4a5a6a7a8ffeeddccbbaa9988");

// One OpenSSL pass: AES-128-CTR (counter over all 16 bytes), or CBC with
// PKCS#7 (= RFC 2630) padding on encryption and none on decryption.
Bytes Reference(const EVP_CIPHER* cipher, bool encrypt, bool pad, const Bytes& iv, const Bytes& in)
{
    // The deleter frees the context on return, also when one of the expectations below has failed,
    // because EXPECT does not leave the function.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                           EVP_CIPHER_CTX_free);
    // Padding adds at most one 16-byte block, so 32 spare bytes are enough for what the update and
    // the final call write together. The surplus is cut off at the end.
    Bytes out(in.size() + 32);
    int written = 0;
    int final_written = 0;
    // No lengths are passed here: AES-128 reads 16 bytes of key and 16 of IV, so a shorter `iv`
    // would be read past its end.
    EXPECT_EQ(EVP_CipherInit_ex(context.get(), cipher, nullptr, kKey.data(), iv.data(), encrypt ? 1 : 0), 1);
    // Has to follow the init call, which sets the context up. With padding off, CBC accepts only
    // whole blocks and the final call fails on anything else; CTR is a stream mode and is not
    // affected.
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(context.get(), pad ? 1 : 0), 1);
    EXPECT_EQ(EVP_CipherUpdate(context.get(), out.data(), &written, in.data(), static_cast<int>(in.size())), 1);
    // The final call writes behind what the update wrote. For 17 bytes of padded CBC the update
    // gives 16 bytes and this call the other 16, so the result is 32 bytes long.
    EXPECT_EQ(EVP_CipherFinal_ex(context.get(), out.data() + written, &final_written), 1);
    out.resize(static_cast<size_t>(written + final_written));
    return out;
}

// 0x80 | salt | counter, as the encrypters write it.
Bytes Header(const Bytes& salt, AP4_UI64 counter)
{
    // The salt must have at least 8 bytes, and any further ones are ignored, so kIv can be passed
    // whole. The result is 1 + 8 + 8 = 17 bytes.
    Bytes header;
    header.reserve(17);
    header.push_back(0x80);
    header.insert(header.end(), salt.begin(), salt.begin() + 8);
    // Most significant byte first: the shifts run from 56 down to 0, so counter 0x0102030405060708
    // is written as 01 02 03 up to 08.
    for (int i = 7; i >= 0; --i) header.push_back(static_cast<AP4_UI08>(counter >> (8 * i)));
    return header;
}

// The left side is taken by value, so it can be extended and returned while the caller's own copy,
// such as a header still in use, stays unchanged.
Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Passes no mode parameters. The cipher comes back as a raw pointer, which NewEncrypter hands
// straight to the sample encrypter's constructor without keeping it.
AP4_BlockCipher* NewCipher(AP4_BlockCipher::CipherDirection direction, AP4_BlockCipher::CipherMode mode)
{
    AP4_BlockCipher* cipher = nullptr;
    EXPECT_EQ(AP4_DefaultBlockCipherFactory::Instance.CreateCipher(AP4_BlockCipher::AES_128, direction, mode,
                                                                   nullptr, kKey.data(), 16, cipher),
              AP4_SUCCESS);
    return cipher;
}

// Any mode other than CTR gives the CBC encrypter. The cipher's mode and the encrypter's class are
// picked together here because they have to agree. A null salt is allowed and is tested as the
// default salt.
std::unique_ptr<AP4_OmaDcfSampleEncrypter> NewEncrypter(AP4_OmaDcfCipherMode mode, const AP4_UI08* salt)
{
    if (mode == AP4_OMA_DCF_CIPHER_MODE_CTR) {
        return std::make_unique<AP4_OmaDcfCtrSampleEncrypter>(
            NewCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CTR), salt);
    }
    return std::make_unique<AP4_OmaDcfCbcSampleEncrypter>(NewCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CBC),
                                                          salt);
}

std::unique_ptr<AP4_OmaDcfSampleDecrypter> NewDecrypter(AP4_OmaDcfCipherMode mode, bool selective = true,
                                                        AP4_UI08 iv_length = 16)
{
    AP4_OmaDcfSampleDecrypter* decrypter = nullptr;
    const bool ctr = mode == AP4_OMA_DCF_CIPHER_MODE_CTR;
    // Method 2 goes with padding 0 for CTR, and method 1 with padding 1 for CBC. Other pairings
    // are refused, as CreateChecksTheProtectionValues shows. The key indicator length must be 0,
    // and the null argument means that no factory is given.
    EXPECT_EQ(AP4_OmaDcfSampleDecrypter::Create(ctr ? 2 : 1, ctr ? 0 : 1, selective, 0, iv_length, kKey.data(), 16,
                                                nullptr, decrypter),
              AP4_SUCCESS);
    return std::unique_ptr<AP4_OmaDcfSampleDecrypter>(decrypter);
}

// A sample whose bytes are `data`, read from a memory stream.
struct SampleOver {
    // `stream` is declared before `sample` and so is initialised first. The order matters, because
    // the sample's constructor is given *stream.
    explicit SampleOver(const Bytes& data)
        : stream(new AP4_MemoryByteStream(data.data(), static_cast<AP4_Size>(data.size()))),
          sample(*stream, 0, static_cast<AP4_Size>(data.size()), 1, 1, 0, 0, true)
    {
    }
    // The stream is reference counted, so the reference that came with `new` is released instead
    // of the object being deleted.
    ~SampleOver() { stream->Release(); }
    // A copy would hold the same stream pointer and release that single reference a second time.
    SampleOver(const SampleOver&) = delete;
    SampleOver& operator=(const SampleOver&) = delete;
    AP4_MemoryByteStream* stream;
    AP4_Sample sample;
};

// ---------------------------------------------------------------------------
// Encrypted sample bytes.

TEST(Ap4CryptoOmaDcfEncrypter, CtrSamplesAgainstOpenSsl)
{
    auto encrypter = NewEncrypter(AP4_OMA_DCF_CIPHER_MODE_CTR, kIv.data());
    // The track's running counter, as its encrypter keeps it: blocks of
    // the samples before.
    AP4_UI64 counter = 0;
    // The count of blocks used before each sample: the 1-byte sample uses up a whole block, the
    // 16-byte one exactly one, and the 17-byte one two, which leaves the counter at 4 after the
    // loop.
    const std::vector<AP4_UI64> expected_counters = {0, 1, 2};
    const std::vector<size_t> sizes = {1, 16, 17};
    for (size_t k = 0; k < sizes.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "sample of " << sizes[k] << " bytes");
        ASSERT_EQ(counter, expected_counters[k]);
        const Bytes clear = Pattern(sizes[k], static_cast<unsigned int>(k));
        AP4_DataBuffer in = ToBuffer(clear);
        AP4_DataBuffer out;
        ASSERT_EQ(encrypter->EncryptSampleData(in, out, counter, false), AP4_SUCCESS);
        const Bytes header = Header(kIv, counter);
        // Without its flag byte the header is salt and counter, 16 bytes, and that is exactly the
        // first counter block OpenSSL has to start from.
        const Bytes iv(header.begin() + 1, header.end());
        EXPECT_EQ(ToBytes(out), Join(header, Reference(EVP_aes_128_ctr(), true, false, iv, clear)));
        SampleOver sample(clear);
        // The size is asked of a clear sample and must agree with what encryption really wrote,
        // here the 17 header bytes plus the clear size, as CTR adds no padding.
        EXPECT_EQ(encrypter->GetEncryptedSampleSize(sample.sample), out.GetDataSize());
        // Rounds up to whole blocks, so that the next sample never reuses part of a keystream
        // block: (1 + 15) / 16 = 1, (16 + 15) / 16 = 1, (17 + 15) / 16 = 2.
        counter += (clear.size() + 15) / 16;
    }
    EXPECT_EQ(counter, 4u);
}

TEST(Ap4CryptoOmaDcfEncrypter, DefaultSaltAndSkipFlagIgnored)
{
    // No salt: the first sample of a track is 0x80, 16 zero bytes, then
    // the clear bytes XOR AES(key, 0).
    auto encrypter = NewEncrypter(AP4_OMA_DCF_CIPHER_MODE_CTR, nullptr);
    const Bytes clear = Pattern(16, 3);
    AP4_DataBuffer in = ToBuffer(clear);
    AP4_DataBuffer out;
    // The last argument is true here and false in the other tests. The sample must come out
    // encrypted all the same.
    ASSERT_EQ(encrypter->EncryptSampleData(in, out, 0, true), AP4_SUCCESS);
    EXPECT_EQ(ToBytes(out), Join(Header(Bytes(8, 0), 0), Reference(EVP_aes_128_ctr(), true, false, Bytes(16, 0), clear)));
}

TEST(Ap4CryptoOmaDcfEncrypter, CbcSamplesAgainstOpenSslAndSizes)
{
    auto encrypter = NewEncrypter(AP4_OMA_DCF_CIPHER_MODE_CBC, kIv.data());
    // Encrypted sizes are 17 header bytes plus 16 * (size / 16 + 1), since padding adds a full
    // block when the size is already a multiple of 16. So 15 gives 17 + 16 = 33, 16 gives 17 + 32
    // = 49, and 1000 gives 17 + 63 * 16 = 1025. The counter with eight different bytes would
    // expose a wrong byte order.
    struct Case {
        size_t size;
        AP4_UI64 counter;
        size_t encrypted_size;
    } cases[] = {{0, 0, 33}, {1, 7, 33}, {15, 9, 33}, {16, 0x0102030405060708ull, 49}, {17, 3, 49}, {32, 1, 65},
                 {1000, 2, 1025}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sample of " << c.size << " bytes");
        const Bytes clear = Pattern(c.size, 1);
        AP4_DataBuffer in = ToBuffer(clear);
        AP4_DataBuffer out;
        ASSERT_EQ(encrypter->EncryptSampleData(in, out, c.counter, false), AP4_SUCCESS);
        const Bytes header = Header(kIv, c.counter);
        const Bytes iv(header.begin() + 1, header.end());
        EXPECT_EQ(ToBytes(out), Join(header, Reference(EVP_aes_128_cbc(), true, true, iv, clear)));
        EXPECT_EQ(out.GetDataSize(), c.encrypted_size);
        SampleOver sample(clear);
        EXPECT_EQ(encrypter->GetEncryptedSampleSize(sample.sample), c.encrypted_size);
    }
}

TEST(Ap4CryptoOmaDcfEncrypter, InPlaceGivesTheSameBytes)
{
    for (AP4_OmaDcfCipherMode mode : {AP4_OMA_DCF_CIPHER_MODE_CTR, AP4_OMA_DCF_CIPHER_MODE_CBC}) {
        for (size_t size : {0u, 5u, 16u, 100u}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", size " << size);
            auto encrypter = NewEncrypter(mode, kIv.data());
            AP4_DataBuffer in = ToBuffer(Pattern(size, 2));
            AP4_DataBuffer apart;
            // Has to run before the in-place call, which overwrites `in`. Both calls use counter
            // 5, so equal results also mean that the first call left nothing behind in the
            // encrypter that alters the second.
            ASSERT_EQ(encrypter->EncryptSampleData(in, apart, 5, false), AP4_SUCCESS);
            // The output is longer than the input and starts with 17 header bytes, so writing it
            // directly over the input would destroy clear bytes that are still to be read.
            ASSERT_EQ(encrypter->EncryptSampleData(in, in, 5, false), AP4_SUCCESS);
            EXPECT_EQ(ToBytes(in), ToBytes(apart));
        }
    }
}

// ---------------------------------------------------------------------------
// Decrypters.

TEST(Ap4CryptoOmaDcfDecrypter, ReversesTheEncrypters)
{
    for (AP4_OmaDcfCipherMode mode : {AP4_OMA_DCF_CIPHER_MODE_CTR, AP4_OMA_DCF_CIPHER_MODE_CBC}) {
        auto encrypter = NewEncrypter(mode, kIv.data());
        auto decrypter = NewDecrypter(mode);
        AP4_UI64 counter = 0;
        // Sizes 0 to 40 cover the empty sample and both sides of the block boundaries at 16 and
        // 32. The empty sample uses no block, so sizes 0 and 1 both run at counter 0.
        for (size_t size = 0; size <= 40; ++size) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", size " << size);
            const Bytes clear = Pattern(size, static_cast<unsigned int>(size));
            AP4_DataBuffer in = ToBuffer(clear);
            AP4_DataBuffer encrypted;
            ASSERT_EQ(encrypter->EncryptSampleData(in, encrypted, counter, false), AP4_SUCCESS);
            counter += (size + 15) / 16;
            SampleOver sample(ToBytes(encrypted));
            // In CBC mode the encrypted size alone cannot give the answer: clear sizes 0 to 15 all
            // encrypt to 33 bytes, so the padding in the last block has to be taken into account.
            EXPECT_EQ(decrypter->GetDecryptedSampleSize(sample.sample), size);
            AP4_DataBuffer out;
            ASSERT_EQ(decrypter->DecryptSampleData(encrypted, out), AP4_SUCCESS);
            EXPECT_EQ(ToBytes(out), clear);
            // In place as well.
            ASSERT_EQ(decrypter->DecryptSampleData(encrypted, encrypted), AP4_SUCCESS);
            EXPECT_EQ(ToBytes(encrypted), clear);
        }
    }
}

TEST(Ap4CryptoOmaDcfDecrypter, ShortIvIsRightAlignedAndCountsWithItsLength)
{
    // IV length 8: the sample's 8 IV bytes are the low half of a zeroed
    // block, and only they count. Near the top they wrap without carry.
    auto decrypter = NewDecrypter(AP4_OMA_DCF_CIPHER_MODE_CTR, true, 8);
    // One below the highest 8-byte value, so a sample of three blocks passes the top: it uses
    // ...fe, then ...ff, then zero.
    const Bytes iv8 = FromHex("fffffffffffffffe");
    const Bytes clear = Pattern(40, 9);
    Bytes keystream_in(48, 0);
    // Counter blocks: 0..0 fffffffffffffffe, 0..0 ffffffffffffffff, 0..0 0000000000000000.
    Bytes expected;
    // Each block is computed on its own because OpenSSL counts over all 16 bytes. In a single pass
    // it would carry into the upper half after the second block, where the decrypter has to return
    // to all zeros.
    for (const char* block : {"0000000000000000fffffffffffffffe", "0000000000000000ffffffffffffffff",
                              "00000000000000000000000000000000"}) {
        // Encrypting 16 zero bytes yields the bare keystream block, since CTR only XORs the
        // keystream with its input.
        const Bytes ks = Reference(EVP_aes_128_ctr(), true, false, FromHex(block), Bytes(16, 0));
        expected.insert(expected.end(), ks.begin(), ks.end());
    }
    for (size_t i = 0; i < clear.size(); ++i) expected[i] ^= clear[i];
    // Three blocks give 48 keystream bytes but the sample has 40, so the unused 8 are dropped. The
    // finished sample is 1 + 8 + 40 = 49 bytes.
    expected.resize(clear.size());
    const Bytes sample = Join(Join({0x80}, iv8), expected);
    AP4_DataBuffer in = ToBuffer(sample);
    AP4_DataBuffer out;
    ASSERT_EQ(decrypter->DecryptSampleData(in, out), AP4_SUCCESS);
    EXPECT_EQ(ToBytes(out), clear);
    SampleOver over(sample);
    EXPECT_EQ(decrypter->GetDecryptedSampleSize(over.sample), clear.size());
}

TEST(Ap4CryptoOmaDcfDecrypter, ClearAndUnflaggedSamples)
{
    // A clear access unit: the rest copied as it is.
    for (AP4_OmaDcfCipherMode mode : {AP4_OMA_DCF_CIPHER_MODE_CTR, AP4_OMA_DCF_CIPHER_MODE_CBC}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode);
        auto decrypter = NewDecrypter(mode);
        // The flag byte 0x7f has its top bit clear and the other seven set. Those seven must not
        // make the sample count as encrypted. The flag itself is not part of the output, so 6
        // bytes become 5.
        const Bytes sample = Join({0x7f}, Pattern(5, 4));
        AP4_DataBuffer in = ToBuffer(sample);
        AP4_DataBuffer out;
        ASSERT_EQ(decrypter->DecryptSampleData(in, out), AP4_SUCCESS);
        EXPECT_EQ(ToBytes(out), Pattern(5, 4));
        SampleOver over(sample);
        EXPECT_EQ(decrypter->GetDecryptedSampleSize(over.sample), 5u);
    }
    // Without selective encryption every sample is IV and ciphertext.
    auto encrypter = NewEncrypter(AP4_OMA_DCF_CIPHER_MODE_CTR, kIv.data());
    auto decrypter = NewDecrypter(AP4_OMA_DCF_CIPHER_MODE_CTR, false);
    AP4_DataBuffer in = ToBuffer(Pattern(30, 6));
    AP4_DataBuffer encrypted;
    ASSERT_EQ(encrypter->EncryptSampleData(in, encrypted, 0, false), AP4_SUCCESS);
    // Drops the 0x80 flag, so the sample starts directly with its IV: of 47 encrypted bytes 46
    // remain, 16 of IV and 30 of ciphertext.
    AP4_DataBuffer unflagged(encrypted.GetData() + 1, encrypted.GetDataSize() - 1);
    AP4_DataBuffer out;
    ASSERT_EQ(decrypter->DecryptSampleData(unflagged, out), AP4_SUCCESS);
    EXPECT_EQ(ToBytes(out), Pattern(30, 6));
}

TEST(Ap4CryptoOmaDcfDecrypter, RejectsBadSamples)
{
    // A CBC sample whose last block decrypts to the given one.
    auto cbc_sample = [](const Bytes& last_block) {
        const Bytes iv(16, 0x42);
        // Padding is off, so `last_block` is encrypted as it stands and its final byte is what the
        // decrypter will read as the pad count. That allows counts which a real encrypter would
        // not write.
        return Join(Join({0x80}, iv), Reference(EVP_aes_128_cbc(), true, false, iv, last_block));
    };
    // The short samples each lack part of what must come first: the flag if selective, then 16 IV
    // bytes. CBC also needs at least one whole block of payload, because even an empty sample is
    // padded to 16 bytes; a payload of 20 bytes is not whole blocks.
    struct Case {
        const char* name;
        AP4_OmaDcfCipherMode mode;
        bool selective;
        Bytes sample;
    } cases[] = {
        {"CTR: empty", AP4_OMA_DCF_CIPHER_MODE_CTR, true, {}},
        {"CTR: IV cut short", AP4_OMA_DCF_CIPHER_MODE_CTR, true, Join({0x80}, Bytes(15, 0))},
        {"CTR: no flag, IV cut short", AP4_OMA_DCF_CIPHER_MODE_CTR, false, Bytes(15, 0)},
        {"CBC: empty", AP4_OMA_DCF_CIPHER_MODE_CBC, true, {}},
        {"CBC: IV cut short", AP4_OMA_DCF_CIPHER_MODE_CBC, true, Join({0x80}, Bytes(10, 0))},
        {"CBC: no payload", AP4_OMA_DCF_CIPHER_MODE_CBC, true, Join({0x80}, Bytes(16, 0))},
        {"CBC: not whole blocks", AP4_OMA_DCF_CIPHER_MODE_CBC, true, Join({0x80}, Bytes(16 + 20, 0))},
        {"CBC: pad count 17", AP4_OMA_DCF_CIPHER_MODE_CBC, true, cbc_sample(Bytes(16, 17))},
        {"CBC: pad count 255", AP4_OMA_DCF_CIPHER_MODE_CBC, true, cbc_sample(Bytes(16, 255))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decrypter = NewDecrypter(c.mode, c.selective);
        AP4_DataBuffer in = ToBuffer(c.sample);
        AP4_DataBuffer out;
        EXPECT_EQ(decrypter->DecryptSampleData(in, out), AP4_ERROR_INVALID_FORMAT);
        SampleOver over(c.sample);
        // The size query has no error code to return, so a sample that decryption refuses is
        // reported as 0 bytes.
        EXPECT_EQ(decrypter->GetDecryptedSampleSize(over.sample), 0u);
    }
    // Pad counts of 16 or less are taken as they are.
    auto decrypter = NewDecrypter(AP4_OMA_DCF_CIPHER_MODE_CBC);
    // A block of sixteen 16s is the padding of an empty sample: 16 - 16 leaves 0 clear bytes, and
    // that is a success, not an error.
    AP4_DataBuffer in = ToBuffer(cbc_sample(Bytes(16, 16)));
    AP4_DataBuffer out;
    ASSERT_EQ(decrypter->DecryptSampleData(in, out), AP4_SUCCESS);
    EXPECT_EQ(out.GetDataSize(), 0u);
}

TEST(Ap4CryptoOmaDcfDecrypter, CreateChecksTheProtectionValues)
{
    const Bytes key15(15, 1);
    // Three kinds of refusal are told apart: values that contradict each other or the block size
    // are an invalid format, methods and paddings that are not handled are not supported, and a
    // missing key or one of the wrong length is an invalid parameter.
    struct Case {
        const char* name;
        AP4_UI08 method;
        AP4_UI08 padding;
        AP4_UI08 key_indicator_length;
        AP4_UI08 iv_length;
        const Bytes* key;
        AP4_Result expected;
    } cases[] = {
        {"CTR", 2, 0, 0, 16, &kKey, AP4_SUCCESS},
        {"CTR, 8-byte IV", 2, 0, 0, 8, &kKey, AP4_SUCCESS},
        {"CBC", 1, 1, 0, 16, &kKey, AP4_SUCCESS},
        {"IV longer than a block", 2, 0, 0, 17, &kKey, AP4_ERROR_INVALID_FORMAT},
        {"key indicator", 2, 0, 1, 16, &kKey, AP4_ERROR_INVALID_FORMAT},
        {"CTR with padding", 2, 1, 0, 16, &kKey, AP4_ERROR_INVALID_FORMAT},
        {"CBC with a short IV", 1, 1, 0, 8, &kKey, AP4_ERROR_INVALID_FORMAT},
        {"CBC without padding", 1, 0, 0, 16, &kKey, AP4_ERROR_NOT_SUPPORTED},
        {"NULL method", 0, 0, 0, 16, &kKey, AP4_ERROR_NOT_SUPPORTED},
        {"byte CTR", 3, 0, 0, 16, &kKey, AP4_ERROR_NOT_SUPPORTED},
        {"15-byte key", 2, 0, 0, 16, &key15, AP4_ERROR_INVALID_PARAMETERS},
        {"no key", 1, 1, 0, 16, nullptr, AP4_ERROR_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AP4_OmaDcfSampleDecrypter* decrypter = nullptr;
        const AP4_Result result = AP4_OmaDcfSampleDecrypter::Create(
            c.method, c.padding, true, c.key_indicator_length, c.iv_length, c.key ? c.key->data() : nullptr,
            c.key ? static_cast<AP4_Size>(c.key->size()) : 0, nullptr, decrypter);
        // Takes ownership before the checks, so a decrypter returned against expectation is freed
        // too. Holding null after a refusal is harmless.
        std::unique_ptr<AP4_OmaDcfSampleDecrypter> owned(decrypter);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(decrypter != nullptr, c.expected == AP4_SUCCESS);
        if (decrypter) {
            EXPECT_EQ(decrypter->GetIvLength(), c.iv_length);
        }
    }
}

// A factory that counts what it is asked for and hands on to the default.
class RecordingFactory : public AP4_BlockCipherFactory {
public:
    AP4_Result CreateCipher(AP4_BlockCipher::CipherType type, AP4_BlockCipher::CipherDirection direction,
                            AP4_BlockCipher::CipherMode mode, const void* params, const AP4_UI08* key,
                            AP4_Size key_size, AP4_BlockCipher*& cipher) override
    {
        ++calls;
        last_direction = direction;
        // The cast is right only while the parameters are CtrParams, as for the CTR decrypter this
        // factory is used with. A 0 records that none were given.
        last_counter_size = params ? static_cast<const AP4_BlockCipher::CtrParams*>(params)->counter_size : 0;
        return AP4_DefaultBlockCipherFactory::Instance.CreateCipher(type, direction, mode, params, key, key_size,
                                                                    cipher);
    }
    // The starting values differ from what the test expects, so its checks can pass only if
    // CreateCipher really ran and recorded its arguments.
    int calls = 0;
    AP4_BlockCipher::CipherDirection last_direction = AP4_BlockCipher::ENCRYPT;
    unsigned int last_counter_size = 0;
};

TEST(Ap4CryptoOmaDcfDecrypter, CreateUsesTheGivenFactory)
{
    RecordingFactory factory;
    AP4_OmaDcfSampleDecrypter* decrypter = nullptr;
    // An IV length of 12 is neither a full block nor the 8 used elsewhere, so a fixed counter size
    // would be noticed. The length has to reach the factory as the counter size.
    ASSERT_EQ(AP4_OmaDcfSampleDecrypter::Create(2, 0, true, 0, 12, kKey.data(), 16, &factory, decrypter),
              AP4_SUCCESS);
    std::unique_ptr<AP4_OmaDcfSampleDecrypter> owned(decrypter);
    EXPECT_EQ(factory.calls, 1);
    EXPECT_EQ(factory.last_direction, AP4_BlockCipher::DECRYPT);
    EXPECT_EQ(factory.last_counter_size, 12u);
}

}  // namespace
