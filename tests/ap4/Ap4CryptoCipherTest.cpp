// AES block ciphers, the CTR and CBC stream ciphers over them, the default
// factory, and the key and property maps. Known answers come from NIST SP
// 800-38A; everything else is checked against OpenSSL called directly.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "ap4/crypto/Ap4BlockCipher.h"
#include "ap4/crypto/Ap4ProtectionKeyMap.h"
#include "ap4/crypto/Ap4StreamCipher.h"
#include "tests/tools/Hex.h"

namespace {

using Bytes = std::vector<AP4_UI08>;
using testtools::FromHex;

// NIST SP 800-38A, AES-128.
const Bytes kNistKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
// Four blocks of 16 bytes, the plaintext of both the CBC and the CTR vectors.
const Bytes kNistPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
// F.2.1 / F.2.2
const Bytes kNistCbcIv = FromHex("000102030405060708090a0b0c0d0e0f");
// As long as the plaintext, because these vectors carry no padding. The stream cipher's output has
// one more block.
const Bytes kNistCbcCipher = FromHex(
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");
// F.5.1 / F.5.2
const Bytes kNistCtrIv = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
// CTR turns the cipher into a keystream, so the length never has to be a multiple of 16.
const Bytes kNistCtrCipher = FromHex(
    "874d6191b620e3261bef6864990db6ce"
    "9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab"
    "1e031dda2fbe03d1792170a0f3009cee");

// Builds through the default factory, with no mode parameters. On failure it records a test
// failure and returns null. Tests of the stream ciphers call release() on the result and pass the
// block cipher on to them.
std::unique_ptr<AP4_BlockCipher> MakeCipher(AP4_BlockCipher::CipherDirection direction,
                                            AP4_BlockCipher::CipherMode mode, const Bytes& key = kNistKey)
{
    // Starts as null so that the returned pointer is well defined even if the factory failed
    // without setting it.
    AP4_BlockCipher* cipher = nullptr;
    const AP4_Result result = AP4_DefaultBlockCipherFactory::Instance.CreateCipher(
        AP4_BlockCipher::AES_128, direction, mode, nullptr, key.data(), static_cast<AP4_Size>(key.size()),
        cipher);
    // ASSERT cannot be used here, because it returns void and this function returns a value.
    EXPECT_EQ(result, AP4_SUCCESS);
    return std::unique_ptr<AP4_BlockCipher>(cipher);
}

// AES-128 of one block, by OpenSSL directly.
Bytes ReferenceAesBlock(const Bytes& key, const Bytes& block)
{
    // The deleter frees the context on every way out, so the checks below need no cleanup.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                           EVP_CIPHER_CTX_free);
    // Larger than the 16 bytes that come out, as OpenSSL may ask for an extra block of room. It is
    // trimmed before returning.
    Bytes out(32);
    int written = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    // With padding off the single block is the whole message, so no Final call is needed to
    // complete it.
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(context.get(), 0), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data(), &written, block.data(), 16), 1);
    out.resize(16);
    return out;
}

// CBC with PKCS#7 (= RFC 2630) padding, by OpenSSL directly.
Bytes ReferenceCbcPadded(const Bytes& key, const Bytes& iv, const Bytes& plain)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                           EVP_CIPHER_CTX_free);
    // Padding adds between 1 and 16 bytes, so 32 extra bytes are enough for any length.
    Bytes out(plain.size() + 32);
    int written = 0;
    int final_written = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())),
              1);
    // Continues where the update stopped and writes the last, padded block. For 20 bytes of input
    // the update writes 16 and this call another 16.
    EXPECT_EQ(EVP_EncryptFinal_ex(context.get(), out.data() + written, &final_written), 1);
    out.resize(static_cast<size_t>(written + final_written));
    return out;
}

// Feeds `in` to a CTR stream cipher in pieces of the given sizes (cycled).
Bytes CtrInPieces(AP4_CtrStreamCipher& cipher, const Bytes& in, const std::vector<AP4_Size>& pieces)
{
    // CTR does not pad, so the output has exactly the size of the input.
    Bytes out(in.size());
    size_t done = 0;
    for (size_t p = 0; done < in.size(); ++p) {
        // The list starts over when it runs out. It must not be empty, and at least one size must
        // be above zero or the loop would never end.
        AP4_Size piece = pieces[p % pieces.size()];
        // Cuts the last piece to what is left. With {5, 16, 31} and 64 bytes the pieces are 5, 16,
        // 31, 5 and then 7 instead of 16.
        if (piece > in.size() - done) piece = static_cast<AP4_Size>(in.size() - done);
        EXPECT_EQ(cipher.ProcessBuffer(in.data() + done, piece, out.data() + done), AP4_SUCCESS);
        done += piece;
    }
    return out;
}

// Feeds `in` to a CBC stream cipher in pieces, the last one flagged.
AP4_Result CbcInPieces(AP4_CbcStreamCipher& cipher, const Bytes& in, AP4_Size piece, Bytes& out)
{
    // Encrypting adds up to one block of padding. The surplus is cut off once the total is known.
    out.assign(in.size() + 32, 0);
    size_t done = 0;
    size_t written = 0;
    // The body runs at least once, so an empty message still gets the call flagged as last, which
    // is the one that pads or rejects it.
    do {
        AP4_Size size = piece;
        if (size > in.size() - done) size = static_cast<AP4_Size>(in.size() - done);
        // True for the piece that reaches the end of the input. With a piece size of zero and
        // input left to read this would never hold, so callers must pass at least 1.
        const bool last = done + size == in.size();
        // Goes in as the space left in the output and comes back as the number of bytes written,
        // which may be 0 while a block is still incomplete.
        AP4_Size room = static_cast<AP4_Size>(out.size() - written);
        const AP4_Result result = cipher.ProcessBuffer(in.data() + done, size, out.data() + written, &room, last);
        // The first failure is handed to the caller as it is, so tests can check for a particular
        // error. The output then keeps its oversized buffer and should not be used.
        if (AP4_FAILED(result)) return result;
        done += size;
        written += room;
        if (last) break;
    } while (true);
    out.resize(written);
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------------------
// Known answers through the block cipher and the stream ciphers.

TEST(Ap4CryptoKnownAnswer, BlockCipherCbcAndCtr)
{
    // The vectors are pointed to rather than copied, which works because they live at namespace
    // scope.
    struct Case {
        const char* name;
        AP4_BlockCipher::CipherDirection direction;
        AP4_BlockCipher::CipherMode mode;
        const Bytes* iv;
        const Bytes* in;
        const Bytes* out;
    } cases[] = {
        {"F.2.1 CBC encrypt", AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CBC, &kNistCbcIv, &kNistPlain, &kNistCbcCipher},
        {"F.2.2 CBC decrypt", AP4_BlockCipher::DECRYPT, AP4_BlockCipher::CBC, &kNistCbcIv, &kNistCbcCipher, &kNistPlain},
        {"F.5.1 CTR encrypt", AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CTR, &kNistCtrIv, &kNistPlain, &kNistCtrCipher},
        {"F.5.2 CTR decrypt", AP4_BlockCipher::DECRYPT, AP4_BlockCipher::CTR, &kNistCtrIv, &kNistCtrCipher, &kNistPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cipher = MakeCipher(c.direction, c.mode);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->GetDirection(), c.direction);
        // Called directly, the block cipher neither pads nor strips, so input and output have the
        // same size.
        Bytes out(c.in->size());
        ASSERT_EQ(cipher->Process(c.in->data(), static_cast<AP4_Size>(c.in->size()), out.data(), c.iv->data()),
                  AP4_SUCCESS);
        EXPECT_EQ(out, *c.out);
        // Again on the same object, in place: nothing is carried over.
        out = *c.in;
        // Input and output are the same buffer here. CBC decryption needs each ciphertext block
        // again to undo the chaining of the next, so it must not be lost when the plaintext is
        // written over it.
        ASSERT_EQ(cipher->Process(out.data(), static_cast<AP4_Size>(out.size()), out.data(), c.iv->data()),
                  AP4_SUCCESS);
        EXPECT_EQ(out, *c.out);
    }
}

TEST(Ap4CryptoKnownAnswer, CtrStreamCipherInOddPieces)
{
    // The splits cover one call, single bytes, pieces that meet a block boundary (3 + 13, 15 + 1)
    // and pieces that run across one (5 + 16).
    const std::vector<std::vector<AP4_Size>> splits = {{64}, {1}, {3, 13}, {15, 1, 17}, {5, 16, 31}};
    for (AP4_BlockCipher::CipherDirection direction : {AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::DECRYPT}) {
        const Bytes& in = direction == AP4_BlockCipher::ENCRYPT ? kNistPlain : kNistCtrCipher;
        const Bytes& expected = direction == AP4_BlockCipher::ENCRYPT ? kNistCtrCipher : kNistPlain;
        // One cipher serves all the splits of a direction, so leftovers from one run would spoil
        // the next.
        AP4_CtrStreamCipher cipher(MakeCipher(direction, AP4_BlockCipher::CTR).release(), 16);
        for (const auto& pieces : splits) {
            SCOPED_TRACE(::testing::Message() << "direction " << direction << ", first piece " << pieces[0]);
            // Also takes the stream back to offset 0. The offset check below would otherwise fail
            // from the second split on.
            ASSERT_EQ(cipher.SetIV(kNistCtrIv.data()), AP4_SUCCESS);
            EXPECT_EQ(CtrInPieces(cipher, in, pieces), expected);
            EXPECT_EQ(cipher.GetStreamOffset(), in.size());
        }
        // Seeking into the middle of a block gives the same bytes.
        ASSERT_EQ(cipher.SetIV(kNistCtrIv.data()), AP4_SUCCESS);
        // 21 is byte 5 of block 1, so the cipher has to produce that block's keystream and skip
        // its first 5 bytes.
        ASSERT_EQ(cipher.SetStreamOffset(21), AP4_SUCCESS);
        Bytes tail(in.size() - 21);
        ASSERT_EQ(cipher.ProcessBuffer(in.data() + 21, static_cast<AP4_Size>(tail.size()), tail.data()), AP4_SUCCESS);
        // The last 43 of the 64 bytes.
        EXPECT_EQ(tail, Bytes(expected.begin() + 21, expected.end()));
    }
}

TEST(Ap4CryptoKnownAnswer, CbcStreamCipherInOddPieces)
{
    // The NIST message is whole blocks, so the padded form is the NIST
    // ciphertext and one more block: E(last cipher block ^ 16 x 0x10).
    const Bytes padded = ReferenceCbcPadded(kNistKey, kNistCbcIv, kNistPlain);
    // Ties the OpenSSL helper to the published answer before the rest of the test relies on it.
    ASSERT_EQ(Bytes(padded.begin(), padded.begin() + 64), kNistCbcCipher);
    // Pieces below, equal to and above the block size. The odd ones leave a partial block behind
    // between calls.
    for (AP4_Size piece : {64u, 1u, 7u, 16u, 17u, 33u}) {
        SCOPED_TRACE(::testing::Message() << "piece " << piece);
        AP4_CbcStreamCipher encrypter(MakeCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CBC).release());
        ASSERT_EQ(encrypter.SetIV(kNistCbcIv.data()), AP4_SUCCESS);
        Bytes out;
        // The buffer is reset inside the helper, so it can be reused for the decryption below.
        ASSERT_EQ(CbcInPieces(encrypter, kNistPlain, piece, out), AP4_SUCCESS);
        EXPECT_EQ(out, padded);

        AP4_CbcStreamCipher decrypter(MakeCipher(AP4_BlockCipher::DECRYPT, AP4_BlockCipher::CBC).release());
        ASSERT_EQ(decrypter.SetIV(kNistCbcIv.data()), AP4_SUCCESS);
        // The decrypter cannot tell which block holds the padding until the last piece is flagged.
        // From 80 bytes it must return 64.
        ASSERT_EQ(CbcInPieces(decrypter, padded, piece, out), AP4_SUCCESS);
        EXPECT_EQ(out, kNistPlain);
    }
}

// ---------------------------------------------------------------------------
// Counter blocks.

TEST(Ap4CryptoCtr, CounterSizeDecidesWhichBytesCountAndWhereTheyWrap)
{
    // Each row gives a starting IV, a block number and the counter block expected there. The
    // cipher itself never shows its counter, so the test compares encrypted counters.
    struct Case {
        const char* name;
        // How many bytes at the end of the block count up. The bytes before them stay as the IV
        // set them, and a carry out of the counting part is dropped. With size 1, a last byte of
        // fe plus 2 gives 00 and byte 14 is unchanged.
        AP4_Size counter_size;
        const char* iv;
        // The distance from the IV in blocks, added modulo the counter's range. With size 1 and
        // block 0x103 only 03 matters: fe + 03 = 101, which leaves 01.
        AP4_UI64 block;
        const char* counter;  // the counter block of that block
    } cases[] = {
        {"16: plain step", 16, "000102030405060708090a0b0c0d0e0f", 1, "000102030405060708090a0b0c0d0e10"},
        {"16: carry into byte 7", 16, "0000000000000000ffffffffffffffff", 1, "00000000000000010000000000000000"},
        {"16: carry into byte 0", 16, "00ffffffffffffffffffffffffffffff", 1, "01000000000000000000000000000000"},
        {"16: wraps all 128 bits", 16, "ffffffffffffffffffffffffffffffff", 2, "00000000000000000000000000000001"},
        {"16: large offset", 16, "00000000000000000000000000000000", 0x0102030405060708ull,
         "00000000000000000102030405060708"},
        {"8: carry stops at byte 8", 8, "1111111111111111ffffffffffffffff", 1, "11111111111111110000000000000000"},
        {"8: step inside", 8, "1111111111111111fffffffffffffffe", 1, "1111111111111111ffffffffffffffff"},
        {"8: wraps past the top", 8, "2222222222222222fffffffffffffff0", 0x20, "22222222222222220000000000000010"},
        {"1: step", 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaafe", 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaff"},
        {"1: wrap, byte 14 kept", 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaafe", 2, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa00"},
        {"1: only the low byte of the offset", 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaafe", 0x103,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa01"},
        {"above 16 counts as 16", 40, "00ffffffffffffffffffffffffffffff", 1, "01000000000000000000000000000000"},
    };
    // Encrypting zeros gives the bare keystream, so an output block equals the AES encryption of
    // its counter block. 40 blocks cover the longest run below.
    const Bytes zeros(16 * 40, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes iv = FromHex(c.iv);
        // Encrypts the expected counter with OpenSSL, which does no counting of its own here.
        const Bytes expected = ReferenceAesBlock(kNistKey, FromHex(c.counter));
        AP4_CtrStreamCipher cipher(MakeCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CTR).release(),
                                   c.counter_size);
        // Reached by seeking to the block.
        ASSERT_EQ(cipher.SetIV(iv.data()), AP4_SUCCESS);
        // Offsets are in bytes, hence the factor 16. Even the largest block number in the table
        // stays within 64 bits after it.
        ASSERT_EQ(cipher.SetStreamOffset(c.block * 16), AP4_SUCCESS);
        Bytes out(16);
        ASSERT_EQ(cipher.ProcessBuffer(zeros.data(), 16, out.data()), AP4_SUCCESS);
        EXPECT_EQ(out, expected);
        // Reached by running through every block before it, in one call
        // and in pieces that straddle blocks.
        if (c.block < 38) {
            // One block more than the target needs, so the stream also runs on past it. The limit
            // of 38 keeps this to 39 blocks at most, inside the buffer of zeros, and leaves out
            // the rows with far offsets.
            const AP4_Size length = static_cast<AP4_Size>((c.block + 2) * 16);
            const Bytes slice(zeros.begin(), zeros.begin() + length);
            // The sizes 7, 16 and 9 add up to two blocks, so the pieces cross block boundaries in
            // the same places every 32 bytes.
            for (const std::vector<AP4_Size>& pieces :
                 std::vector<std::vector<AP4_Size>>{{length}, {7, 16, 9}}) {
                // The seek or the run before has moved the stream, so each run starts again from
                // the IV.
                ASSERT_EQ(cipher.SetIV(iv.data()), AP4_SUCCESS);
                const Bytes stream = CtrInPieces(cipher, slice, pieces);
                EXPECT_EQ(Bytes(stream.begin() + c.block * 16, stream.begin() + c.block * 16 + 16), expected);
            }
        }
    }
}

// The counter inside the block cipher differs from that of the stream cipher. A stream cipher with
// counter size 16 carries into byte 0, as the table above shows, while here 15 bytes count and
// byte 0 stays fixed.
TEST(Ap4CryptoCtr, BlockCipherNeverCarriesIntoByteZero)
{
    auto cipher = MakeCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CTR);
    // One step from here would give 80 followed by zeros if all 16 bytes counted. The expected
    // counter is 7f followed by zeros.
    const Bytes iv = FromHex("7fffffffffffffffffffffffffffffff");
    const Bytes zeros(48, 0);
    Bytes out(48);
    // Three blocks in a single call, so the counter advances inside the block cipher with no help
    // from a caller.
    ASSERT_EQ(cipher->Process(zeros.data(), 48, out.data(), iv.data()), AP4_SUCCESS);
    // The first block uses the IV as it is. Counting starts with the second.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), ReferenceAesBlock(kNistKey, iv));
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 32),
              ReferenceAesBlock(kNistKey, FromHex("7f000000000000000000000000000000")));
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()),
              ReferenceAesBlock(kNistKey, FromHex("7f000000000000000000000000000001")));
}

TEST(Ap4CryptoCtr, NullIvIsZeros)
{
    AP4_CtrStreamCipher cipher(MakeCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CTR).release(), 16);
    // Null is accepted and means 16 zero bytes, so the first keystream block is the encryption of
    // a zero block.
    ASSERT_EQ(cipher.SetIV(nullptr), AP4_SUCCESS);
    const Bytes zeros(16, 0);
    Bytes out(16);
    ASSERT_EQ(cipher.ProcessBuffer(zeros.data(), 16, out.data()), AP4_SUCCESS);
    EXPECT_EQ(out, ReferenceAesBlock(kNistKey, zeros));
}

// ---------------------------------------------------------------------------
// CBC padding and its checks.

TEST(Ap4CryptoCbc, PaddingOfEveryLengthMatchesOpenSsl)
{
    const Bytes iv = FromHex("0f0e0d0c0b0a09080706050403020100");
    // Covers the empty message, partial blocks, exactly one and two blocks, and one byte more than
    // two.
    for (AP4_Size length = 0; length <= 33; ++length) {
        SCOPED_TRACE(::testing::Message() << "length " << length);
        Bytes plain(length);
        // Gives each position its own value, at most 32 x 7 + 1 = 225, so swapped or shifted bytes
        // cannot go unnoticed.
        for (AP4_Size i = 0; i < length; ++i) plain[i] = static_cast<AP4_UI08>(i * 7 + 1);
        const Bytes expected = ReferenceCbcPadded(kNistKey, iv, plain);
        // Padding is never empty. Length 0 gives 16 bytes, 15 gives 16, and 16 gives 32.
        ASSERT_EQ(expected.size(), length + (16 - length % 16));

        // Both ciphers are used for two messages each, so SetIV also has to clear what the
        // previous message left behind.
        AP4_CbcStreamCipher encrypter(MakeCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CBC).release());
        AP4_CbcStreamCipher decrypter(MakeCipher(AP4_BlockCipher::DECRYPT, AP4_BlockCipher::CBC).release());
        // Once in pieces of the message's own length and once in pieces of 5. Length 0 is replaced
        // by 1, because the 16 bytes of ciphertext would never be used up in pieces of zero.
        for (AP4_Size piece : {length == 0 ? 1u : length, 5u}) {
            ASSERT_EQ(encrypter.SetIV(iv.data()), AP4_SUCCESS);
            Bytes out;
            ASSERT_EQ(CbcInPieces(encrypter, plain, piece, out), AP4_SUCCESS);
            EXPECT_EQ(out, expected);
            ASSERT_EQ(decrypter.SetIV(iv.data()), AP4_SUCCESS);
            // The ciphertext is longer than the message, so this takes more than one piece even
            // when the encryption took a single call.
            ASSERT_EQ(CbcInPieces(decrypter, expected, piece, out), AP4_SUCCESS);
            EXPECT_EQ(out, plain);
        }
    }
}

TEST(Ap4CryptoCbc, DecryptRejectsBadMessages)
{
    const Bytes iv(16, 0);
    // Ciphertexts whose last plaintext block is the given one.
    auto with_last_block = [&](const Bytes& last) {
        // The block cipher adds no padding, which makes it possible to encrypt a block whose
        // ending the stream cipher would never produce.
        auto cipher = MakeCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CBC);
        Bytes out(16);
        EXPECT_EQ(cipher->Process(last.data(), 16, out.data(), iv.data()), AP4_SUCCESS);
        return out;
    };
    struct Case {
        const char* name;
        // The last plaintext byte gives the padding length and must be 1 to 16, so 0 and 17 are
        // out of range. In the last row it is 3, but the final three bytes are 03 04 03 and not
        // all equal. An empty message fails because even empty plaintext encrypts to one full
        // block.
        Bytes message;
    } cases[] = {
        {"empty", {}},
        {"not whole blocks", Bytes(20, 1)},
        {"pad 0", with_last_block(Bytes(16, 0))},
        {"pad 17", with_last_block(Bytes(16, 17))},
        {"pad bytes differ", with_last_block(FromHex("00000000000000000000000000030403"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AP4_CbcStreamCipher decrypter(MakeCipher(AP4_BlockCipher::DECRYPT, AP4_BlockCipher::CBC).release());
        ASSERT_EQ(decrypter.SetIV(iv.data()), AP4_SUCCESS);
        Bytes out;
        // The helper returns the first error it meets, so the test does not depend on which call
        // reports the problem.
        EXPECT_EQ(CbcInPieces(decrypter, c.message, 16, out), AP4_ERROR_INVALID_FORMAT);
    }
}

TEST(Ap4CryptoCbc, OutputRoomAndEndOfMessage)
{
    // 20 bytes of plaintext pad to 32, the number the room checks below turn on.
    AP4_CbcStreamCipher encrypter(MakeCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CBC).release());
    ASSERT_EQ(encrypter.SetIV(nullptr), AP4_SUCCESS);
    const Bytes plain(20, 0x55);
    Bytes out(64);
    // One byte short of what the padded message needs.
    AP4_Size room = 31;
    EXPECT_EQ(encrypter.ProcessBuffer(plain.data(), 20, out.data(), &room, true), AP4_ERROR_BUFFER_TOO_SMALL);
    // On this error the variable is set to the size needed, so the caller can enlarge its buffer
    // and try again.
    EXPECT_EQ(room, 32u);
    room = 32;
    // The same input is passed again, so the refused call must not have consumed any of it. The
    // comparison with OpenSSL below would show bytes that were taken twice.
    ASSERT_EQ(encrypter.ProcessBuffer(plain.data(), 20, out.data(), &room, true), AP4_SUCCESS);
    EXPECT_EQ(room, 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), ReferenceCbcPadded(kNistKey, Bytes(16, 0), plain));
    room = 64;
    // The call flagged as last closed the message. There is plenty of room, so the error comes
    // from the state and not from the buffer.
    EXPECT_EQ(encrypter.ProcessBuffer(plain.data(), 20, out.data(), &room, true), AP4_ERROR_INVALID_STATE);
    // A new IV starts a new message.
    ASSERT_EQ(encrypter.SetIV(nullptr), AP4_SUCCESS);
    // The variable is both input and output, so it is set again before each call.
    room = 64;
    EXPECT_EQ(encrypter.ProcessBuffer(plain.data(), 20, out.data(), &room, true), AP4_SUCCESS);
}

TEST(Ap4CryptoCbc, BlockCipherNeedsWholeBlocks)
{
    // Partial blocks are collected by the stream cipher. The block cipher used alone refuses a
    // length that is not a multiple of 16.
    auto cipher = MakeCipher(AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::CBC);
    const Bytes in(17, 0);
    Bytes out(17);
    EXPECT_EQ(cipher->Process(in.data(), 17, out.data(), nullptr), AP4_ERROR_INVALID_PARAMETERS);
}

// ---------------------------------------------------------------------------
// The default factory.

TEST(Ap4CryptoFactory, Rules)
{
    const Bytes key16(16, 1);
    const Bytes key32(32, 1);
    // Passed by address as untyped parameters. The CTR row expects them to be accepted and the CBC
    // row expects them to make no difference.
    const AP4_BlockCipher::CtrParams ctr8 = {8};
    struct Case {
        const char* name;
        // Type and mode are plain integers so that rows can hold values outside the enums. They
        // are cast at the call.
        int type;
        int mode;
        const void* params;
        const AP4_UI08* key;
        AP4_Size key_size;
        // When several things are wrong the type is judged first. The last row has an unknown type
        // and a null key, and expects the not-supported error rather than the one for parameters.
        AP4_Result expected;
    } cases[] = {
        {"CBC", AP4_BlockCipher::AES_128, AP4_BlockCipher::CBC, nullptr, key16.data(), 16, AP4_SUCCESS},
        {"CTR, no params", AP4_BlockCipher::AES_128, AP4_BlockCipher::CTR, nullptr, key16.data(), 16, AP4_SUCCESS},
        {"CTR, params", AP4_BlockCipher::AES_128, AP4_BlockCipher::CTR, &ctr8, key16.data(), 16, AP4_SUCCESS},
        {"CBC ignores params", AP4_BlockCipher::AES_128, AP4_BlockCipher::CBC, &ctr8, key16.data(), 16, AP4_SUCCESS},
        {"null key", AP4_BlockCipher::AES_128, AP4_BlockCipher::CBC, nullptr, nullptr, 16, AP4_ERROR_INVALID_PARAMETERS},
        {"15-byte key", AP4_BlockCipher::AES_128, AP4_BlockCipher::CTR, nullptr, key16.data(), 15,
         AP4_ERROR_INVALID_PARAMETERS},
        {"32-byte key", AP4_BlockCipher::AES_128, AP4_BlockCipher::CTR, nullptr, key32.data(), 32,
         AP4_ERROR_INVALID_PARAMETERS},
        {"unknown mode", AP4_BlockCipher::AES_128, 7, nullptr, key16.data(), 16, AP4_ERROR_INVALID_PARAMETERS},
        {"unknown type", 1, AP4_BlockCipher::CBC, nullptr, key16.data(), 16, AP4_ERROR_NOT_SUPPORTED},
        {"unknown type, bad key", 1, AP4_BlockCipher::CBC, nullptr, nullptr, 0, AP4_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (AP4_BlockCipher::CipherDirection direction : {AP4_BlockCipher::ENCRYPT, AP4_BlockCipher::DECRYPT}) {
            // The variable's own address serves as a non-null marker. It is never dereferenced. It
            // shows whether the factory sets the pointer to null when it fails.
            AP4_BlockCipher* cipher = reinterpret_cast<AP4_BlockCipher*>(&cipher);  // not null before
            const AP4_Result result = AP4_DefaultBlockCipherFactory::Instance.CreateCipher(
                static_cast<AP4_BlockCipher::CipherType>(c.type), direction,
                static_cast<AP4_BlockCipher::CipherMode>(c.mode), c.params, c.key, c.key_size, cipher);
            // Takes ownership on success only. After a failure the pointer could still be the
            // marker, which must not be deleted.
            std::unique_ptr<AP4_BlockCipher> owned(result == AP4_SUCCESS ? cipher : nullptr);
            EXPECT_EQ(result, c.expected);
            if (c.expected == AP4_SUCCESS) {
                ASSERT_NE(cipher, nullptr);
                EXPECT_EQ(cipher->GetDirection(), direction);
            } else {
                EXPECT_EQ(cipher, nullptr);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Key and property maps.

TEST(Ap4CryptoKeyMap, SetAndLookUp)
{
    AP4_ProtectionKeyMap map;
    // The keys differ in every byte, so an entry returned for the wrong track is noticed.
    const Bytes key1(16, 0x11);
    const Bytes key2(16, 0x22);
    const Bytes iv = FromHex("0102030405060708090a0b0c0d0e0f10");
    // Track 1 is set without an IV and track 2 with one, which gives the lookups below both cases.
    ASSERT_EQ(map.SetKey(1, key1.data(), 16), AP4_SUCCESS);
    ASSERT_EQ(map.SetKey(2, key2.data(), 16, iv.data(), 16), AP4_SUCCESS);

    const AP4_DataBuffer* key = nullptr;
    const AP4_DataBuffer* got_iv = nullptr;
    // Fills in pointers to buffers the map holds, so the test has nothing to free.
    ASSERT_EQ(map.GetKeyAndIv(1, key, got_iv), AP4_SUCCESS);
    EXPECT_EQ(*key, AP4_DataBuffer(key1.data(), 16));
    EXPECT_EQ(*got_iv, AP4_DataBuffer(Bytes(16, 0).data(), 16)) << "default IV: 16 zero bytes";
    ASSERT_EQ(map.GetKeyAndIv(2, key, got_iv), AP4_SUCCESS);
    EXPECT_EQ(*key, AP4_DataBuffer(key2.data(), 16));
    EXPECT_EQ(*got_iv, AP4_DataBuffer(iv.data(), 16));
    // Compares addresses, not contents: both lookups lead to the same buffer.
    EXPECT_EQ(map.GetKey(2), key);

    // The pointers still refer to track 2 at this point. A failed lookup has to clear them, so
    // that a caller who ignores the result does not go on with another track's key.
    EXPECT_EQ(map.GetKeyAndIv(3, key, got_iv), AP4_ERROR_NO_SUCH_ITEM);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(got_iv, nullptr);
    EXPECT_EQ(map.GetKey(3), nullptr);
}

TEST(Ap4CryptoKeyMap, UpdatesInPlaceAndCopiesAppend)
{
    AP4_ProtectionKeyMap map;
    const Bytes key1(16, 0x11);
    const Bytes key2(16, 0x22);
    const Bytes iv(16, 0x33);
    ASSERT_EQ(map.SetKey(1, key1.data(), 16, iv.data(), 16), AP4_SUCCESS);
    // Kept for its address, which shows below whether the entry was reused.
    const AP4_DataBuffer* first = map.GetKey(1);
    // Null key: the key stays; null IV: back to the default.
    ASSERT_EQ(map.SetKey(1, nullptr, 0), AP4_SUCCESS);
    const AP4_DataBuffer* key = nullptr;
    const AP4_DataBuffer* got_iv = nullptr;
    ASSERT_EQ(map.GetKeyAndIv(1, key, got_iv), AP4_SUCCESS);
    // A second entry for the same track would leave two candidates for one lookup.
    EXPECT_EQ(key, first) << "the entry is updated, not added";
    EXPECT_EQ(*key, AP4_DataBuffer(key1.data(), 16));
    EXPECT_EQ(*got_iv, AP4_DataBuffer(Bytes(16, 0).data(), 16));
    // The IV is given with a length of 8. It is stored at that length and not filled up to 16, as
    // the check after SetKeys shows.
    ASSERT_EQ(map.SetKey(1, key2.data(), 16, iv.data(), 8), AP4_SUCCESS);
    EXPECT_EQ(*map.GetKey(1), AP4_DataBuffer(key2.data(), 16));

    // SetKeys appends copies; the earlier entry still wins the lookup.
    AP4_ProtectionKeyMap other;
    // Track 1 is in both maps and track 5 only in this one, so the merge meets a duplicate as well
    // as a new entry.
    ASSERT_EQ(other.SetKey(1, key1.data(), 16), AP4_SUCCESS);
    ASSERT_EQ(other.SetKey(5, key1.data(), 16), AP4_SUCCESS);
    ASSERT_EQ(map.SetKeys(other), AP4_SUCCESS);
    // SetKey replaces the key of an existing track, but SetKeys does not. Track 1 still has key2
    // and its 8-byte IV, although the other map holds key1 for it.
    EXPECT_EQ(*map.GetKey(1), AP4_DataBuffer(key2.data(), 16));
    ASSERT_EQ(map.GetKeyAndIv(1, key, got_iv), AP4_SUCCESS);
    EXPECT_EQ(*got_iv, AP4_DataBuffer(iv.data(), 8));
    ASSERT_NE(map.GetKey(5), nullptr);
    // Different addresses, so the two maps do not share buffers and each can be destroyed on its
    // own.
    EXPECT_NE(map.GetKey(5), other.GetKey(5)) << "entries are copied";
}

TEST(Ap4CryptoPropertyMap, FirstMatchAndTextualHeaders)
{
    AP4_TrackPropertyMap map;
    // Three of the names set here, ContentId, RightsIssuerUrl and KID, are stored like the others
    // but are left out of the textual headers below.
    ASSERT_EQ(map.SetProperty(1, "ContentId", "cid"), AP4_SUCCESS);
    ASSERT_EQ(map.SetProperty(1, "Title", "A"), AP4_SUCCESS);
    ASSERT_EQ(map.SetProperty(2, "Title", "other track"), AP4_SUCCESS);
    ASSERT_EQ(map.SetProperty(1, "RightsIssuerUrl", "http://ri"), AP4_SUCCESS);
    ASSERT_EQ(map.SetProperty(1, "KID", "00"), AP4_SUCCESS);
    // The second Title for the track is added next to the first and does not replace it.
    ASSERT_EQ(map.SetProperty(1, "Title", "B"), AP4_SUCCESS);
    ASSERT_EQ(map.SetProperty(1, "Empty", ""), AP4_SUCCESS);
    EXPECT_EQ(map.SetProperty(1, nullptr, "x"), AP4_ERROR_INVALID_PARAMETERS);

    // A lookup returns the earliest entry with that name, so B is reached only through the textual
    // headers.
    EXPECT_STREQ(map.GetProperty(1, "Title"), "A");
    EXPECT_STREQ(map.GetProperty(2, "Title"), "other track");
    EXPECT_STREQ(map.GetProperty(1, "ContentId"), "cid");
    EXPECT_EQ(map.GetProperty(3, "Title"), nullptr);
    // Names are compared with regard to case.
    EXPECT_EQ(map.GetProperty(1, "title"), nullptr);

    AP4_DataBuffer headers;
    ASSERT_EQ(map.GetTextualHeaders(1, headers), AP4_SUCCESS);
    // Each header is name, colon, value and a terminator, in the order they were set: 8 + 8 + 7 =
    // 23 bytes. The length is given because a string built from the literal alone would stop at
    // the first zero byte.
    const std::string expected("Title:A\0Title:B\0Empty:\0", 23);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(headers.GetData()), headers.GetDataSize()), expected);
    // A track without properties is not an error. The buffer still holds the 23 bytes from before,
    // so the call must empty it.
    ASSERT_EQ(map.GetTextualHeaders(3, headers), AP4_SUCCESS);
    EXPECT_EQ(headers.GetDataSize(), 0u);
}

}  // namespace
