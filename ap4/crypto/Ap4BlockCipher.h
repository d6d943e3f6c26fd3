// AES-128 block ciphers (on OpenSSL's EVP, so the processor's AES
// instructions are used) and the factory that makes them.
#ifndef SUTURA_AP4_CRYPTO_AP4_BLOCK_CIPHER_H
#define SUTURA_AP4_CRYPTO_AP4_BLOCK_CIPHER_H

#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

const unsigned int AP4_CIPHER_BLOCK_SIZE = 16;
const unsigned int AP4_AES_KEY_LENGTH = 16;

// One key, one direction, one chaining mode. Every call of Process starts
// afresh from the iv it is given; nothing is carried between calls.
class AP4_BlockCipher {
public:
    enum CipherDirection { ENCRYPT, DECRYPT };
    enum CipherType { AES_128 };
    enum CipherMode { CBC, CTR };

    // Parameters of CreateCipher for CTR.
    struct CtrParams {
        unsigned int counter_size;
    };

    virtual ~AP4_BlockCipher() {}
    virtual CipherDirection GetDirection() = 0;

    // CBC: input_size must be a multiple of 16 (else
    // AP4_ERROR_INVALID_PARAMETERS); iv is the chaining block before the
    // first one (null: zeros). No padding is added or removed.
    // CTR: any input_size; iv is the first counter block (null: zeros).
    // From one block to the next the counter block grows by one as a
    // big-endian number over bytes 15 down to 1; byte 0 never changes.
    // Encryption and decryption are the same operation.
    // input and output may be the same buffer (exactly, not overlapping
    // otherwise).
    virtual AP4_Result Process(const AP4_UI08* input, AP4_Size input_size, AP4_UI08* output,
                               const AP4_UI08* iv) = 0;
};

class AP4_BlockCipherFactory {
public:
    virtual ~AP4_BlockCipherFactory() {}
    // cipher is set to null first; on success it holds a new cipher owned by
    // the caller. mode_params: CtrParams* for CTR (null: counter size 16),
    // ignored for CBC.
    virtual AP4_Result CreateCipher(AP4_BlockCipher::CipherType type,
                                    AP4_BlockCipher::CipherDirection direction,
                                    AP4_BlockCipher::CipherMode mode, const void* mode_params,
                                    const AP4_UI08* key, AP4_Size key_size,
                                    AP4_BlockCipher*& cipher) = 0;
};

// AES-128 in CBC and CTR. Unknown type: AP4_ERROR_NOT_SUPPORTED; a key
// that is null or not 16 bytes, or an unknown mode:
// AP4_ERROR_INVALID_PARAMETERS.
class AP4_DefaultBlockCipherFactory : public AP4_BlockCipherFactory {
public:
    static AP4_DefaultBlockCipherFactory Instance;

    AP4_Result CreateCipher(AP4_BlockCipher::CipherType type,
                            AP4_BlockCipher::CipherDirection direction,
                            AP4_BlockCipher::CipherMode mode, const void* mode_params,
                            const AP4_UI08* key, AP4_Size key_size,
                            AP4_BlockCipher*& cipher) override;
};

#endif
