// OMA DCF (PDCF) sample encrypters and decrypters.
//
// An encrypted sample as the encrypters write it:
//   0x80 | salt (8) | counter (8, big-endian) | ciphertext
// where the 16 bytes after 0x80 are the sample's IV and the counter is the
// number of 16-byte blocks of the track's earlier samples. CTR: the
// ciphertext is as long as the sample. CBC: the sample gets RFC 2630
// padding first.
#ifndef SUTURA_AP4_CRYPTO_AP4_OMA_DCF_H
#define SUTURA_AP4_CRYPTO_AP4_OMA_DCF_H

#include <memory>

#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"
#include "ap4/crypto/Ap4BlockCipher.h"
#include "ap4/crypto/Ap4StreamCipher.h"
#include "ap4/file/Ap4Sample.h"

typedef enum { AP4_OMA_DCF_CIPHER_MODE_CTR, AP4_OMA_DCF_CIPHER_MODE_CBC } AP4_OmaDcfCipherMode;

// 'ohdr' encryption methods and padding schemes.
const AP4_UI08 AP4_OMA_DCF_ENCRYPTION_METHOD_NULL = 0;
const AP4_UI08 AP4_OMA_DCF_ENCRYPTION_METHOD_AES_CBC = 1;
const AP4_UI08 AP4_OMA_DCF_ENCRYPTION_METHOD_AES_CTR = 2;
const AP4_UI08 AP4_OMA_DCF_PADDING_SCHEME_NONE = 0;
const AP4_UI08 AP4_OMA_DCF_PADDING_SCHEME_RFC_2630 = 1;

// 0x80 and the 16-byte IV before the ciphertext of every encrypted sample.
const AP4_Size AP4_OMA_DCF_SAMPLE_HEADER_SIZE = 1 + AP4_CIPHER_BLOCK_SIZE;

class AP4_OmaDcfSampleEncrypter {
public:
    // Only the first 8 bytes of salt are used (null: zeros).
    explicit AP4_OmaDcfSampleEncrypter(const AP4_UI08* salt);
    AP4_OmaDcfSampleEncrypter(const AP4_OmaDcfSampleEncrypter&) = delete;
    AP4_OmaDcfSampleEncrypter& operator=(const AP4_OmaDcfSampleEncrypter&) = delete;
    virtual ~AP4_OmaDcfSampleEncrypter();

    // Writes the encrypted form of data_in into data_out (which may be
    // data_in itself). bso is the counter, in 16-byte blocks. Every sample
    // is encrypted: skip_encryption is ignored.
    virtual AP4_Result EncryptSampleData(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out,
                                         AP4_UI64 bso, bool skip_encryption) = 0;
    // 0 when the encrypted form would not fit an AP4_Size.
    virtual AP4_Size GetEncryptedSampleSize(AP4_Sample& sample) = 0;

protected:
    // Sizes data_out to header + payload_size, moving data_in's bytes behind
    // the header when both are one buffer, and writes the header. source is
    // where the clear bytes are then.
    AP4_Result PrepareOutput(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out, AP4_UI64 bso,
                             AP4_Size payload_size, const AP4_UI08*& source);

    AP4_UI08 m_Salt[8];
};

class AP4_OmaDcfCtrSampleEncrypter : public AP4_OmaDcfSampleEncrypter {
public:
    // cipher: AES-128, ENCRYPT, CTR.
    AP4_OmaDcfCtrSampleEncrypter(AP4_BlockCipher* cipher /* owned */, const AP4_UI08* salt);
    ~AP4_OmaDcfCtrSampleEncrypter() override;

    AP4_Result EncryptSampleData(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out, AP4_UI64 bso,
                                 bool skip_encryption) override;
    // size + 17.
    AP4_Size GetEncryptedSampleSize(AP4_Sample& sample) override;

private:
    AP4_CtrStreamCipher m_Cipher;
};

class AP4_OmaDcfCbcSampleEncrypter : public AP4_OmaDcfSampleEncrypter {
public:
    // cipher: AES-128, ENCRYPT, CBC.
    AP4_OmaDcfCbcSampleEncrypter(AP4_BlockCipher* cipher /* owned */, const AP4_UI08* salt);
    ~AP4_OmaDcfCbcSampleEncrypter() override;

    AP4_Result EncryptSampleData(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out, AP4_UI64 bso,
                                 bool skip_encryption) override;
    // size + (16 - size % 16) + 17.
    AP4_Size GetEncryptedSampleSize(AP4_Sample& sample) override;

private:
    AP4_CbcStreamCipher m_Cipher;
};

class AP4_OmaDcfSampleDecrypter {
public:
    AP4_OmaDcfSampleDecrypter(const AP4_OmaDcfSampleDecrypter&) = delete;
    AP4_OmaDcfSampleDecrypter& operator=(const AP4_OmaDcfSampleDecrypter&) = delete;
    virtual ~AP4_OmaDcfSampleDecrypter();

    // From the values of a track's 'odaf' and 'ohdr'; decrypter is null
    // first and owned by the caller on success.
    //   iv_length > 16 or key_indicator_length != 0: AP4_ERROR_INVALID_FORMAT
    //   CBC (method 1): iv_length != 16: AP4_ERROR_INVALID_FORMAT,
    //                   padding != 1: AP4_ERROR_NOT_SUPPORTED
    //   CTR (method 2): padding != 0: AP4_ERROR_INVALID_FORMAT; the counter
    //                   is the last iv_length bytes of the IV
    //   other methods: AP4_ERROR_NOT_SUPPORTED
    //   key null or not 16 bytes: AP4_ERROR_INVALID_PARAMETERS
    // A null factory means the default one.
    static AP4_Result Create(AP4_UI08 encryption_method, AP4_UI08 padding_scheme,
                             bool selective_encryption, AP4_UI08 key_indicator_length,
                             AP4_UI08 iv_length, const AP4_UI08* key, AP4_Size key_size,
                             AP4_BlockCipherFactory* factory, AP4_OmaDcfSampleDecrypter*& decrypter);

    // Writes the clear form of data_in into data_out (which may be data_in
    // itself).
    // A sample too short for its header, a CBC payload that is not whole
    // blocks or whose pad count is above 16 or above the payload:
    // AP4_ERROR_INVALID_FORMAT. The IV always comes from the sample: iv is
    // not used.
    virtual AP4_Result DecryptSampleData(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out,
                                         const AP4_UI08* iv = nullptr) = 0;
    // The size DecryptSampleData will give (reads the sample's first byte,
    // and for CBC its last two blocks); 0 when the sample cannot be read or
    // will not decrypt.
    virtual AP4_Size GetDecryptedSampleSize(AP4_Sample& sample) = 0;

    bool GetSelectiveEncryption() const { return m_SelectiveEncryption; }
    AP4_UI08 GetIvLength() const { return m_IvLength; }

protected:
    AP4_OmaDcfSampleDecrypter(bool selective_encryption, AP4_UI08 iv_length);

    // Splits a sample into its header and payload: encrypted, the offset of
    // the IV and of the payload. AP4_ERROR_INVALID_FORMAT when too short.
    AP4_Result ParseHeader(const AP4_UI08* data, AP4_Size size, bool& encrypted,
                           AP4_Size& payload_offset) const;
    // Size of the header when the sample is encrypted.
    AP4_Size EncryptedHeaderSize() const { return (m_SelectiveEncryption ? 1 : 0) + m_IvLength; }

    bool m_SelectiveEncryption;
    AP4_UI08 m_IvLength;
};

class AP4_OmaDcfCtrSampleDecrypter : public AP4_OmaDcfSampleDecrypter {
public:
    // cipher: AES-128 CTR; the counter is the last iv_length bytes.
    AP4_OmaDcfCtrSampleDecrypter(AP4_BlockCipher* cipher /* owned */, bool selective_encryption,
                                 AP4_UI08 iv_length);
    ~AP4_OmaDcfCtrSampleDecrypter() override;

    AP4_Result DecryptSampleData(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out,
                                 const AP4_UI08* iv = nullptr) override;
    AP4_Size GetDecryptedSampleSize(AP4_Sample& sample) override;

private:
    AP4_CtrStreamCipher m_Cipher;
};

class AP4_OmaDcfCbcSampleDecrypter : public AP4_OmaDcfSampleDecrypter {
public:
    // cipher: AES-128, DECRYPT, CBC; the IV is 16 bytes.
    AP4_OmaDcfCbcSampleDecrypter(AP4_BlockCipher* cipher /* owned */, bool selective_encryption);
    ~AP4_OmaDcfCbcSampleDecrypter() override;

    AP4_Result DecryptSampleData(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out,
                                 const AP4_UI08* iv = nullptr) override;
    AP4_Size GetDecryptedSampleSize(AP4_Sample& sample) override;

private:
    std::unique_ptr<AP4_BlockCipher> m_Cipher;
};

#endif
