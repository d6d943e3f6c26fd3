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

bool DecryptAes128Cbc(const AesKey& key, const std::array<std::uint8_t, 16>& iv, std::vector<std::uint8_t>& data,
                      std::string& error)
{
    if (data.empty() || data.size() % 16 != 0) {
        error = "encrypted segment of " + std::to_string(data.size()) + " bytes is not whole 16-byte blocks";
        return false;
    }
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        error = "encrypted segment too large";
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) {
        error = "the AES-128 decrypter could not be set up";
        return false;
    }
    // In place: the output never runs ahead of the input.
    int written = 0;
    int last = 0;
    if (EVP_DecryptUpdate(context.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), data.data() + written, &last) != 1) {
        error = "segment does not decrypt (wrong key or IV, or bad padding)";
        return false;
    }
    data.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return true;
}

}  // namespace zdplayer
