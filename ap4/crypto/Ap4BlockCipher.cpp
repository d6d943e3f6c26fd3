#include "ap4/crypto/Ap4BlockCipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

AP4_DefaultBlockCipherFactory AP4_DefaultBlockCipherFactory::Instance;

namespace {

struct EvpContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using EvpContext = std::unique_ptr<EVP_CIPHER_CTX, EvpContextDeleter>;

// EVP counts in int: a larger input goes through in pieces of this many
// bytes (whole blocks, so a piece never ends inside a block).
const AP4_Size kMaxEvpPiece = 1u << 30;

// How many blocks can follow the counter block `block` (itself included)
// before bytes 1..15, taken as one big-endian number, wrap to zero.
// Saturates at UINT64_MAX.
AP4_UI64 BlocksBeforeByteZeroCarry(const AP4_UI08* block)
{
    for (unsigned int i = 1; i < 8; ++i) {
        if (block[i] != 0xFF) return UINT64_MAX;
    }
    AP4_UI64 low = 0;
    for (unsigned int i = 8; i < 16; ++i) low = (low << 8) | block[i];
    return low == 0 ? UINT64_MAX : (UINT64_MAX - low) + 1;
}

// AES-128 on one EVP context made once, with the key set once: each call
// only sets a new IV, so nothing is allocated per call.
class AP4_AesBlockCipher : public AP4_BlockCipher {
public:
    AP4_AesBlockCipher(CipherDirection direction, CipherMode mode, EvpContext context)
        : m_Direction(direction), m_Mode(mode), m_Context(std::move(context))
    {
    }

    static AP4_Result Create(CipherDirection direction, CipherMode mode, const AP4_UI08* key,
                             AP4_BlockCipher*& cipher)
    {
        EvpContext context(EVP_CIPHER_CTX_new());
        if (!context) return AP4_ERROR_OUT_OF_MEMORY;
        // CTR decrypts by encrypting the counter blocks.
        const int encrypt = (mode == CTR || direction == ENCRYPT) ? 1 : 0;
        const EVP_CIPHER* evp_cipher = mode == CTR ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
        if (EVP_CipherInit_ex(context.get(), evp_cipher, nullptr, key, nullptr, encrypt) != 1) {
            return AP4_FAILURE;
        }
        if (EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) return AP4_FAILURE;
        cipher = new (std::nothrow) AP4_AesBlockCipher(direction, mode, std::move(context));
        return cipher == nullptr ? AP4_ERROR_OUT_OF_MEMORY : AP4_SUCCESS;
    }

    CipherDirection GetDirection() override { return m_Direction; }

    AP4_Result Process(const AP4_UI08* input, AP4_Size input_size, AP4_UI08* output,
                       const AP4_UI08* iv) override
    {
        if (input_size == 0) return AP4_SUCCESS;
        if (input == nullptr || output == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
        AP4_UI08 block[AP4_CIPHER_BLOCK_SIZE] = {};
        if (iv != nullptr) std::memcpy(block, iv, sizeof(block));
        if (m_Mode == CBC) {
            if (input_size % AP4_CIPHER_BLOCK_SIZE != 0) return AP4_ERROR_INVALID_PARAMETERS;
            return Run(input, input_size, output, block);
        }
        // EVP's counter is all 16 bytes; ours never carries into byte 0.
        // Runs end where bytes 1..15 wrap, and the next run starts from
        // byte 0 unchanged and bytes 1..15 zero.
        while (input_size > 0) {
            const AP4_UI64 blocks_left = (input_size + AP4_CIPHER_BLOCK_SIZE - 1) / AP4_CIPHER_BLOCK_SIZE;
            const AP4_UI64 run_blocks = BlocksBeforeByteZeroCarry(block);
            AP4_Size run = input_size;
            if (run_blocks < blocks_left) run = static_cast<AP4_Size>(run_blocks * AP4_CIPHER_BLOCK_SIZE);
            AP4_CHECK(Run(input, run, output, block));
            input += run;
            output += run;
            input_size -= run;
            std::memset(block + 1, 0, AP4_CIPHER_BLOCK_SIZE - 1);
        }
        return AP4_SUCCESS;
    }

private:
    // One EVP pass from `iv` over `size` bytes (whole blocks for CBC).
    AP4_Result Run(const AP4_UI08* input, AP4_Size size, AP4_UI08* output, const AP4_UI08* iv)
    {
        if (EVP_CipherInit_ex(m_Context.get(), nullptr, nullptr, nullptr, iv, -1) != 1) {
            return AP4_FAILURE;
        }
        while (size > 0) {
            const AP4_Size piece = size < kMaxEvpPiece ? size : kMaxEvpPiece;
            int written = 0;
            if (EVP_CipherUpdate(m_Context.get(), output, &written, input, static_cast<int>(piece)) != 1 ||
                written != static_cast<int>(piece)) {
                return AP4_FAILURE;
            }
            input += piece;
            output += piece;
            size -= piece;
        }
        return AP4_SUCCESS;
    }

    CipherDirection m_Direction;
    CipherMode m_Mode;
    EvpContext m_Context;
};

}  // namespace

AP4_Result AP4_DefaultBlockCipherFactory::CreateCipher(AP4_BlockCipher::CipherType type,
                                                       AP4_BlockCipher::CipherDirection direction,
                                                       AP4_BlockCipher::CipherMode mode,
                                                       const void* /* mode_params */,
                                                       const AP4_UI08* key, AP4_Size key_size,
                                                       AP4_BlockCipher*& cipher)
{
    cipher = nullptr;
    if (type != AP4_BlockCipher::AES_128) return AP4_ERROR_NOT_SUPPORTED;
    if (key == nullptr || key_size != AP4_AES_KEY_LENGTH) return AP4_ERROR_INVALID_PARAMETERS;
    if (mode != AP4_BlockCipher::CBC && mode != AP4_BlockCipher::CTR) return AP4_ERROR_INVALID_PARAMETERS;
    if (direction != AP4_BlockCipher::ENCRYPT && direction != AP4_BlockCipher::DECRYPT) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // The AES cipher's counter runs over bytes 15..1 whatever CtrParams
    // says; the counter size matters to the stream cipher only.
    return AP4_AesBlockCipher::Create(direction, mode, key, cipher);
}
