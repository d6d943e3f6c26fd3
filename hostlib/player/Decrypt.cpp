/*
 * Decrypts a segment body in its own blocks with OpenSSL's padding handling turned off, then
 * checks and cuts the PKCS#7 padding itself. The size check comes first, since the later read at
 * size - 16 needs at least one whole AES block. A failure after decryption has begun leaves the
 * body changed, so the caller cannot retry on it.
 */
#include "hostlib/player/Decrypt.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace zdplayer {
namespace {
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
}  // namespace

bool DecryptAes128Cbc(const AesKey& key, const std::array<std::uint8_t, 16>& iv, BlockBody& data, std::string& error)
{
    const std::size_t size = data.Size();
    if (size == 0 || size % 16 != 0) {
        error = "encrypted segment of " + std::to_string(size) + " bytes is not whole 16-byte blocks";
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        error = "the AES-128 decrypter could not be set up";
        return false;
    }
    // Block by block, in place: without padding the output keeps pace with
    // the input, and each block holds whole AES blocks.
    static_assert(kBodyBlockBytes % 16 == 0 && kBodyBlockBytes <= static_cast<std::size_t>(INT_MAX),
                  "body blocks hold whole AES blocks");
    for (std::size_t i = 0; i < data.BlocksInUse(); ++i) {
        std::uint8_t* bytes = data.BlockData(i);
        const int used = static_cast<int>(data.BlockUsed(i));
        int written = 0;
        if (EVP_DecryptUpdate(context.get(), bytes, &written, bytes, used) != 1 || written != used) {
            error = "segment does not decrypt";
            return false;
        }
    }
    // With padding off the final call has no bytes to give out; any other outcome means the input
    // did not end on a block.
    int last = 0;
    std::uint8_t tail[16];
    if (EVP_DecryptFinal_ex(context.get(), tail, &last) != 1 || last != 0) {
        error = "segment does not decrypt";
        return false;
    }
    // PKCS#7: 1 to 16 bytes, each holding their count.
    data.Read(size - 16, tail, 16);
    const std::uint8_t padding = tail[15];
    bool good = padding >= 1 && padding <= 16;
    // For 32 bytes ending in 04 04 04 04, indices 12 to 15 are compared and 28 bytes stay. A count
    // of 0 or 17 has already made `good` false, so nothing is compared.
    for (std::size_t i = 16 - (good ? padding : 1); good && i < 16; ++i) good = tail[i] == padding;
    if (!good) {
        error = "segment does not decrypt (wrong key or IV, or bad padding)";
        return false;
    }
    data.Truncate(size - padding);
    return true;
}

}  // namespace zdplayer
