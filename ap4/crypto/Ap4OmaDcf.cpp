/*
 * Turns plain samples into encrypted ones that carry their own header, and back again, in CTR or
 * CBC mode. Encrypting writes a flag byte and a 16-byte IV, made of the salt and bso, ahead of the
 * payload and then runs the cipher. Decrypting parses the header, saves the IV, places the payload
 * and only then runs the cipher; this order matters because input and output may be one buffer.
 * Create checks the parameters and picks the matching decrypter. The size methods work out the
 * resulting length from a sample and return 0 when they cannot.
 */
#include "ap4/crypto/Ap4OmaDcf.h"

#include <cstring>
#include <new>

namespace {

// Top bit of the first sample byte. The encrypters write it, and with selective encryption the
// decrypters test it; the other seven bits are ignored.
const AP4_UI08 kEncryptedAuFlag = 0x80;
// The largest value an AP4_Size holds. Limits are tested by subtracting from it before an
// addition, or by comparing a 64-bit sum with it, so that no sum wraps unnoticed.
const AP4_UI32 kMaxSize = 0xFFFFFFFFu;

// Bytes of RFC 2630 padding after `size` bytes: 1..16.
AP4_Size PaddingSize(AP4_Size size) { return AP4_CIPHER_BLOCK_SIZE - size % AP4_CIPHER_BLOCK_SIZE; }

// Makes `out` hold the `size` bytes at in + offset. When in and out are one
// buffer the bytes are moved to its start; source is where they are then.
AP4_Result TakePayload(AP4_DataBuffer& in, AP4_DataBuffer& out, AP4_Size offset, AP4_Size size,
                       const AP4_UI08*& source)
{
    if (&in == &out) {
        AP4_UI08* data = out.UseData();
        // The move must come before SetDataSize, while the data size still covers the bytes at the
        // old offset. The two ranges may overlap, hence memmove.
        if (size != 0) std::memmove(data, data + offset, size);
        source = data;
        return out.SetDataSize(size);
    }
    // Only sizes the output; no payload byte is copied here. The caller fills it, either through
    // the cipher or with a plain copy.
    AP4_CHECK(out.SetDataSize(size));
    source = size == 0 ? in.GetData() : in.GetData() + offset;
    return AP4_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// AP4_OmaDcfSampleEncrypter

AP4_OmaDcfSampleEncrypter::AP4_OmaDcfSampleEncrypter(const AP4_UI08* salt) : m_Salt()
{
    // A null salt leaves the zeros set by the initialiser. Otherwise the caller must supply at
    // least sizeof(m_Salt) bytes.
    if (salt != nullptr) std::memcpy(m_Salt, salt, sizeof(m_Salt));
}

AP4_OmaDcfSampleEncrypter::~AP4_OmaDcfSampleEncrypter() = default;

// Sizes data_out for header plus payload, writes the header and sets source to where the plain
// bytes now are. payload_size may exceed the input size, as it does for CBC, where it includes the
// padding.
AP4_Result AP4_OmaDcfSampleEncrypter::PrepareOutput(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out,
                                                    AP4_UI64 bso, AP4_Size payload_size,
                                                    const AP4_UI08*& source)
{
    // Read before data_out is resized, because with one shared buffer the resize changes this
    // value too.
    const AP4_Size in_size = data_in.GetDataSize();
    if (payload_size > kMaxSize - AP4_OMA_DCF_SAMPLE_HEADER_SIZE) return AP4_ERROR_OUT_OF_RANGE;
    const AP4_Size total = AP4_OMA_DCF_SAMPLE_HEADER_SIZE + payload_size;
    AP4_CHECK(data_out.SetDataSize(total));
    AP4_UI08* out = data_out.UseData();
    if (&data_in == &data_out) {
        // Growing the buffer kept the plain bytes at its start, so they are shifted up to make
        // room. This has to happen before the header is written over that same place.
        if (in_size != 0) std::memmove(out + AP4_OMA_DCF_SAMPLE_HEADER_SIZE, out, in_size);
        source = out + AP4_OMA_DCF_SAMPLE_HEADER_SIZE;
    } else {
        source = data_in.GetData();
    }
    out[0] = kEncryptedAuFlag;
    std::memcpy(out + 1, m_Salt, sizeof(m_Salt));
    // Stores bso big-endian in bytes 9 to 16, after the flag and the salt. For example, bso 0x0102
    // puts 0x01 in out[15] and 0x02 in out[16], with zeros in out[9] to out[14].
    for (unsigned int i = 0; i < 8; ++i) out[1 + 8 + i] = static_cast<AP4_UI08>(bso >> (56 - 8 * i));
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------------------
// AP4_OmaDcfCtrSampleEncrypter

AP4_OmaDcfCtrSampleEncrypter::AP4_OmaDcfCtrSampleEncrypter(AP4_BlockCipher* cipher, const AP4_UI08* salt)
    : AP4_OmaDcfSampleEncrypter(salt), m_Cipher(cipher, AP4_CIPHER_BLOCK_SIZE)
{
}

AP4_OmaDcfCtrSampleEncrypter::~AP4_OmaDcfCtrSampleEncrypter() = default;

AP4_Result AP4_OmaDcfCtrSampleEncrypter::EncryptSampleData(AP4_DataBuffer& data_in,
                                                           AP4_DataBuffer& data_out, AP4_UI64 bso,
                                                           bool /* skip_encryption */)
{
    // Taken before PrepareOutput, which enlarges data_in as well when both buffers are the same.
    const AP4_Size size = data_in.GetDataSize();
    const AP4_UI08* source = nullptr;
    AP4_CHECK(PrepareOutput(data_in, data_out, bso, size, source));
    AP4_UI08* out = data_out.UseData();
    // The IV is read back from the header just written, so the cipher and the stored sample agree.
    // Since bso is the low half of the counter block, samples under one key and salt need bso
    // values whose block ranges do not overlap, or they would share keystream.
    AP4_CHECK(m_Cipher.SetIV(out + 1));
    return m_Cipher.ProcessBuffer(source, size, out + AP4_OMA_DCF_SAMPLE_HEADER_SIZE);
}

AP4_Size AP4_OmaDcfCtrSampleEncrypter::GetEncryptedSampleSize(AP4_Sample& sample)
{
    // Summed in 64 bits so that a sample near 4 GiB is seen not to fit, which gives 0 instead of a
    // wrapped size.
    const AP4_UI64 size = AP4_UI64(sample.GetSize()) + AP4_OMA_DCF_SAMPLE_HEADER_SIZE;
    return size > kMaxSize ? 0 : static_cast<AP4_Size>(size);
}

// ---------------------------------------------------------------------------
// AP4_OmaDcfCbcSampleEncrypter

AP4_OmaDcfCbcSampleEncrypter::AP4_OmaDcfCbcSampleEncrypter(AP4_BlockCipher* cipher, const AP4_UI08* salt)
    : AP4_OmaDcfSampleEncrypter(salt), m_Cipher(cipher)
{
}

AP4_OmaDcfCbcSampleEncrypter::~AP4_OmaDcfCbcSampleEncrypter() = default;

AP4_Result AP4_OmaDcfCbcSampleEncrypter::EncryptSampleData(AP4_DataBuffer& data_in,
                                                           AP4_DataBuffer& data_out, AP4_UI64 bso,
                                                           bool /* skip_encryption */)
{
    const AP4_Size size = data_in.GetDataSize();
    // Padding adds up to 16 bytes, so this keeps the next sum within 32 bits. PrepareOutput makes
    // its own test for the header.
    if (size > kMaxSize - AP4_CIPHER_BLOCK_SIZE) return AP4_ERROR_OUT_OF_RANGE;
    // A size of 100 leaves 4 bytes in the last block, so 12 are added for a payload of 112. A size
    // of 32 is already whole blocks and still gains 16, giving 48.
    AP4_Size payload_size = size + PaddingSize(size);
    const AP4_UI08* source = nullptr;
    AP4_CHECK(PrepareOutput(data_in, data_out, bso, payload_size, source));
    AP4_UI08* out = data_out.UseData();
    AP4_CHECK(m_Cipher.SetIV(out + 1));
    return m_Cipher.ProcessBuffer(source, size, out + AP4_OMA_DCF_SAMPLE_HEADER_SIZE, &payload_size, true);
}

AP4_Size AP4_OmaDcfCbcSampleEncrypter::GetEncryptedSampleSize(AP4_Sample& sample)
{
    const AP4_UI64 size =
        AP4_UI64(sample.GetSize()) + PaddingSize(sample.GetSize()) + AP4_OMA_DCF_SAMPLE_HEADER_SIZE;
    return size > kMaxSize ? 0 : static_cast<AP4_Size>(size);
}

// ---------------------------------------------------------------------------
// AP4_OmaDcfSampleDecrypter

AP4_OmaDcfSampleDecrypter::AP4_OmaDcfSampleDecrypter(bool selective_encryption, AP4_UI08 iv_length)
    : m_SelectiveEncryption(selective_encryption), m_IvLength(iv_length)
{
}

AP4_OmaDcfSampleDecrypter::~AP4_OmaDcfSampleDecrypter() = default;

// Refuses any layout the decrypters could not parse, then builds the cipher and the decrypter
// around it. decrypter stays null on every failure; on success the caller receives a new object.
AP4_Result AP4_OmaDcfSampleDecrypter::Create(AP4_UI08 encryption_method, AP4_UI08 padding_scheme,
                                             bool selective_encryption, AP4_UI08 key_indicator_length,
                                             AP4_UI08 iv_length, const AP4_UI08* key, AP4_Size key_size,
                                             AP4_BlockCipherFactory* factory,
                                             AP4_OmaDcfSampleDecrypter*& decrypter)
{
    decrypter = nullptr;
    // ParseHeader steps over no key indicator, so a nonzero length would put the IV and payload at
    // the wrong offsets. The IV limit lets it fit one cipher block.
    if (iv_length > AP4_CIPHER_BLOCK_SIZE || key_indicator_length != 0) return AP4_ERROR_INVALID_FORMAT;
    AP4_BlockCipher::CipherMode mode;
    switch (encryption_method) {
    case AP4_OMA_DCF_ENCRYPTION_METHOD_AES_CBC:
        // CBC decryption copies exactly 16 bytes from just before the payload, so no shorter IV
        // can be accepted.
        if (iv_length != AP4_CIPHER_BLOCK_SIZE) return AP4_ERROR_INVALID_FORMAT;
        if (padding_scheme != AP4_OMA_DCF_PADDING_SCHEME_RFC_2630) return AP4_ERROR_NOT_SUPPORTED;
        mode = AP4_BlockCipher::CBC;
        break;
    case AP4_OMA_DCF_ENCRYPTION_METHOD_AES_CTR:
        if (padding_scheme != AP4_OMA_DCF_PADDING_SCHEME_NONE) return AP4_ERROR_INVALID_FORMAT;
        mode = AP4_BlockCipher::CTR;
        break;
    default:
        return AP4_ERROR_NOT_SUPPORTED;
    }
    if (key == nullptr || key_size != AP4_AES_KEY_LENGTH) return AP4_ERROR_INVALID_PARAMETERS;
    if (factory == nullptr) factory = &AP4_DefaultBlockCipherFactory::Instance;

    AP4_BlockCipher::CtrParams ctr_params;
    // The default factory does not read this, but a factory passed by the caller may. The struct
    // lives on this stack frame, so it is valid only during the call.
    ctr_params.counter_size = iv_length;
    AP4_BlockCipher* cipher = nullptr;
    AP4_CHECK(factory->CreateCipher(AP4_BlockCipher::AES_128, AP4_BlockCipher::DECRYPT, mode,
                                    mode == AP4_BlockCipher::CTR ? &ctr_params : nullptr, key, key_size,
                                    cipher));
    if (cipher == nullptr) return AP4_FAILURE;
    // Frees the cipher if the decrypter cannot be allocated. It is released only after that test,
    // when the decrypter has taken the cipher over.
    std::unique_ptr<AP4_BlockCipher> owned(cipher);
    if (mode == AP4_BlockCipher::CTR) {
        decrypter = new (std::nothrow) AP4_OmaDcfCtrSampleDecrypter(owned.get(), selective_encryption, iv_length);
    } else {
        decrypter = new (std::nothrow) AP4_OmaDcfCbcSampleDecrypter(owned.get(), selective_encryption);
    }
    if (decrypter == nullptr) return AP4_ERROR_OUT_OF_MEMORY;
    owned.release();
    return AP4_SUCCESS;
}

// Finds where the payload starts; an IV, if present, ends right there. With selective encryption
// and a 16-byte IV, a first byte of 0x80 gives offset 17, while 0x00 gives offset 1 and no IV.
// Without selective encryption there is no flag byte and the offset is 16.
AP4_Result AP4_OmaDcfSampleDecrypter::ParseHeader(const AP4_UI08* data, AP4_Size size, bool& encrypted,
                                                  AP4_Size& payload_offset) const
{
    encrypted = true;
    payload_offset = 0;
    if (m_SelectiveEncryption) {
        if (size < 1) return AP4_ERROR_INVALID_FORMAT;
        encrypted = (data[0] & kEncryptedAuFlag) != 0;
        payload_offset = 1;
    }
    if (encrypted) {
        // The subtraction cannot wrap: payload_offset is 0, or 1 once size is known to be at least
        // 1.
        if (size - payload_offset < m_IvLength) return AP4_ERROR_INVALID_FORMAT;
        payload_offset += m_IvLength;
    }
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------------------
// AP4_OmaDcfCtrSampleDecrypter

AP4_OmaDcfCtrSampleDecrypter::AP4_OmaDcfCtrSampleDecrypter(AP4_BlockCipher* cipher, bool selective_encryption,
                                                           AP4_UI08 iv_length)
    : AP4_OmaDcfSampleDecrypter(selective_encryption,
                                iv_length > AP4_CIPHER_BLOCK_SIZE ? AP4_CIPHER_BLOCK_SIZE : iv_length),
      m_Cipher(cipher, m_IvLength)
{
}

AP4_OmaDcfCtrSampleDecrypter::~AP4_OmaDcfCtrSampleDecrypter() = default;

// The iv argument is ignored because the sample carries its own. A sample that ends right after
// its header is accepted and gives empty output.
AP4_Result AP4_OmaDcfCtrSampleDecrypter::DecryptSampleData(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out,
                                                           const AP4_UI08* /* iv */)
{
    const AP4_Size size = data_in.GetDataSize();
    bool encrypted = true;
    AP4_Size payload_offset = 0;
    AP4_CHECK(ParseHeader(data_in.GetData(), size, encrypted, payload_offset));
    // A shorter IV is right-aligned in a zeroed block.
    AP4_UI08 iv[AP4_CIPHER_BLOCK_SIZE] = {};
    if (encrypted && m_IvLength != 0) {
        // Copied before TakePayload, which in place moves the payload over the header. With an
        // 8-byte IV and a flag byte, payload_offset is 9 and bytes 1 to 8 land in iv[8] to iv[15].
        std::memcpy(iv + AP4_CIPHER_BLOCK_SIZE - m_IvLength, data_in.GetData() + payload_offset - m_IvLength,
                    m_IvLength);
    }
    const AP4_Size payload_size = size - payload_offset;
    const AP4_UI08* source = nullptr;
    AP4_CHECK(TakePayload(data_in, data_out, payload_offset, payload_size, source));
    if (!encrypted) {
        // In place, TakePayload has already moved the bytes to their final position; only a
        // separate output still needs the copy.
        if (source != data_out.GetData() && payload_size != 0) {
            std::memcpy(data_out.UseData(), source, payload_size);
        }
        return AP4_SUCCESS;
    }
    AP4_CHECK(m_Cipher.SetIV(iv));
    return m_Cipher.ProcessBuffer(source, payload_size, data_out.UseData());
}

AP4_Size AP4_OmaDcfCtrSampleDecrypter::GetDecryptedSampleSize(AP4_Sample& sample)
{
    const AP4_Size size = sample.GetSize();
    AP4_Size header = m_IvLength;
    if (m_SelectiveEncryption) {
        AP4_UI08 first[1];
        AP4_DataBuffer buffer;
        // Wraps the stack byte as an external buffer, so reading the flag allocates nothing and
        // the buffer's destructor frees nothing.
        if (size == 0 || AP4_FAILED(buffer.SetBuffer(first, sizeof(first))) ||
            AP4_FAILED(sample.ReadData(buffer, 1, 0))) {
            return 0;
        }
        header = (first[0] & kEncryptedAuFlag) ? 1 + m_IvLength : 1;
    }
    // For a 100-byte sample with a flag byte and an 8-byte IV this gives 91, or 99 when the flag
    // is clear. A result of 0 can mean an empty payload as well as a failure.
    return size < header ? 0 : size - header;
}

// ---------------------------------------------------------------------------
// AP4_OmaDcfCbcSampleDecrypter

AP4_OmaDcfCbcSampleDecrypter::AP4_OmaDcfCbcSampleDecrypter(AP4_BlockCipher* cipher, bool selective_encryption)
    : AP4_OmaDcfSampleDecrypter(selective_encryption, AP4_CIPHER_BLOCK_SIZE), m_Cipher(cipher)
{
}

AP4_OmaDcfCbcSampleDecrypter::~AP4_OmaDcfCbcSampleDecrypter() = default;

AP4_Result AP4_OmaDcfCbcSampleDecrypter::DecryptSampleData(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out,
                                                           const AP4_UI08* /* iv */)
{
    if (!m_Cipher) return AP4_ERROR_INVALID_STATE;
    const AP4_Size size = data_in.GetDataSize();
    bool encrypted = true;
    AP4_Size payload_offset = 0;
    AP4_CHECK(ParseHeader(data_in.GetData(), size, encrypted, payload_offset));
    const AP4_Size payload_size = size - payload_offset;
    // Padding is always present, so even an empty plain sample has one block of payload. Clear
    // samples have no padding and may be any length.
    if (encrypted && (payload_size == 0 || payload_size % AP4_CIPHER_BLOCK_SIZE != 0)) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_UI08 iv[AP4_CIPHER_BLOCK_SIZE];
    // Has to precede TakePayload, as in the CTR case. For a clear sample iv stays unset and is not
    // used.
    if (encrypted) std::memcpy(iv, data_in.GetData() + payload_offset - AP4_CIPHER_BLOCK_SIZE, sizeof(iv));
    const AP4_UI08* source = nullptr;
    AP4_CHECK(TakePayload(data_in, data_out, payload_offset, payload_size, source));
    AP4_UI08* out = data_out.UseData();
    if (!encrypted) {
        if (source != out && payload_size != 0) std::memcpy(out, source, payload_size);
        return AP4_SUCCESS;
    }
    // With a shared buffer the original header is gone by now, so a failure from here on leaves
    // data_in changed and the call cannot simply be repeated.
    AP4_CHECK(m_Cipher->Process(source, payload_size, out, iv));
    const AP4_UI08 pad = out[payload_size - 1];
    if (pad > AP4_CIPHER_BLOCK_SIZE || pad > payload_size) return AP4_ERROR_INVALID_FORMAT;
    // This only lowers the data size, so it needs no allocation and also works for an external
    // buffer.
    return data_out.SetDataSize(payload_size - pad);
}

// The plain length depends on the padding, so the end of the sample has to be decrypted. A CBC
// block needs only the ciphertext block before it, which makes 32 bytes enough whatever the sample
// size.
AP4_Size AP4_OmaDcfCbcSampleDecrypter::GetDecryptedSampleSize(AP4_Sample& sample)
{
    if (!m_Cipher) return 0;
    const AP4_Size size = sample.GetSize();
    AP4_Size header = AP4_CIPHER_BLOCK_SIZE;
    if (m_SelectiveEncryption) {
        AP4_UI08 first[1];
        AP4_DataBuffer buffer;
        if (size == 0 || AP4_FAILED(buffer.SetBuffer(first, sizeof(first))) ||
            AP4_FAILED(sample.ReadData(buffer, 1, 0))) {
            return 0;
        }
        if ((first[0] & kEncryptedAuFlag) == 0) return size - 1;
        header = 1 + AP4_CIPHER_BLOCK_SIZE;
    }
    // Requires an IV and one block, so size is at least 32 and the tail offset below cannot wrap.
    if (size < header + AP4_CIPHER_BLOCK_SIZE) return 0;
    const AP4_Size payload_size = size - header;
    if (payload_size % AP4_CIPHER_BLOCK_SIZE != 0) return 0;
    // The last block and the one before it (the IV when there is one block).
    AP4_UI08 tail[2 * AP4_CIPHER_BLOCK_SIZE];
    AP4_DataBuffer buffer;
    if (AP4_FAILED(buffer.SetBuffer(tail, sizeof(tail))) ||
        AP4_FAILED(sample.ReadData(buffer, sizeof(tail), size - sizeof(tail)))) {
        return 0;
    }
    AP4_UI08 last[AP4_CIPHER_BLOCK_SIZE];
    // The first half of tail serves as the IV for the second half. For 128 bytes without a flag,
    // the payload is 112 and the tail starts at 96; a last byte of 12 then gives 100.
    if (AP4_FAILED(m_Cipher->Process(tail + AP4_CIPHER_BLOCK_SIZE, AP4_CIPHER_BLOCK_SIZE, last, tail))) return 0;
    const AP4_UI08 pad = last[AP4_CIPHER_BLOCK_SIZE - 1];
    return pad > AP4_CIPHER_BLOCK_SIZE ? 0 : payload_size - pad;
}
