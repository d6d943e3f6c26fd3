/*
 * Turns a block cipher into two resumable stream ciphers that accept input in pieces of varying
 * length. The CTR class derives each counter block from the IV and the absolute stream offset, so
 * it can start at any byte and needs no padding. The CBC class carries the chaining block and the
 * bytes that do not yet make up a block from call to call, and adds or strips the padding on the
 * last buffer. In both, SetIV starts a new stream, and each successful ProcessBuffer call moves
 * the state on for the next one.
 */
#include "ap4/crypto/Ap4StreamCipher.h"

#include <cstring>

namespace {

const AP4_UI08 kZeroBlock[AP4_CIPHER_BLOCK_SIZE] = {};

// How many blocks, starting with `block`, the block cipher's own counter
// (bytes 15..1) agrees with ours: up to where the low `width` bytes wrap.
// Saturates at UINT64_MAX.
AP4_UI64 BlocksBeforeWrap(const AP4_UI08* block, unsigned int width)
{
    // With no counter bytes our block never changes while the cipher's own counter would step, so
    // each block needs its own call.
    if (width == 0) return 1;
    const unsigned int low_width = width < 8 ? width : 8;
    for (unsigned int i = AP4_CIPHER_BLOCK_SIZE - width; i < AP4_CIPHER_BLOCK_SIZE - low_width; ++i) {
        // A byte below 0xFF above the low eight absorbs their carry, which puts the wrap more than
        // 2^64 blocks away.
        if (block[i] != 0xFF) return UINT64_MAX;
    }
    AP4_UI64 low = 0;
    for (unsigned int i = AP4_CIPHER_BLOCK_SIZE - low_width; i < AP4_CIPHER_BLOCK_SIZE; ++i) {
        low = (low << 8) | block[i];
    }
    // With width 1 and a last byte of 0xFE this gives 256 - 254 = 2 blocks: 0xFE and 0xFF. Eight
    // bytes are handled apart because a shift by 64 is undefined.
    if (low_width < 8) return (AP4_UI64(1) << (8 * low_width)) - low;
    return low == 0 ? UINT64_MAX : (UINT64_MAX - low) + 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// AP4_CtrStreamCipher

AP4_CtrStreamCipher::AP4_CtrStreamCipher(AP4_BlockCipher* cipher, AP4_Size counter_size)
    : m_Cipher(cipher),
      m_CounterSize(counter_size > AP4_CIPHER_BLOCK_SIZE ? AP4_CIPHER_BLOCK_SIZE : counter_size),
      m_Iv(),
      m_StreamOffset(0),
      m_Cache(),
      m_CacheIndex(0),
      m_CacheValid(false)
{
}

AP4_CtrStreamCipher::~AP4_CtrStreamCipher() = default;

AP4_Result AP4_CtrStreamCipher::SetIV(const AP4_UI08* iv)
{
    if (iv != nullptr) {
        std::memcpy(m_Iv, iv, sizeof(m_Iv));
    } else {
        std::memset(m_Iv, 0, sizeof(m_Iv));
    }
    m_StreamOffset = 0;
    // The cache is matched by block index alone, so keystream made under the old IV would
    // otherwise be reused for the same index.
    m_CacheValid = false;
    return AP4_SUCCESS;
}

AP4_Result AP4_CtrStreamCipher::SetStreamOffset(AP4_UI64 offset)
{
    // The cache can stay: it depends on the IV and the block index, and ProcessBuffer compares the
    // index before using it.
    m_StreamOffset = offset;
    return AP4_SUCCESS;
}

// Adds block_index to the last m_CounterSize bytes of the IV as a big-endian number and drops the
// carry out of the top one. An IV ending in 00 FF with index 2 becomes 01 01 with a two-byte
// counter, but 00 01 with a one-byte counter.
void AP4_CtrStreamCipher::CounterBlock(AP4_UI64 block_index, AP4_UI08* block) const
{
    std::memcpy(block, m_Iv, AP4_CIPHER_BLOCK_SIZE);
    unsigned int carry = 0;
    for (unsigned int i = 0; i < m_CounterSize; ++i) {
        AP4_UI08& byte = block[AP4_CIPHER_BLOCK_SIZE - 1 - i];
        const unsigned int sum = byte + static_cast<unsigned int>(block_index & 0xFF) + carry;
        byte = static_cast<AP4_UI08>(sum);
        carry = sum >> 8;
        block_index >>= 8;
    }
}

AP4_Result AP4_CtrStreamCipher::ProcessBuffer(const AP4_UI08* in, AP4_Size in_size, AP4_UI08* out)
{
    if (in_size == 0) return AP4_SUCCESS;
    if (in == nullptr || out == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    if (!m_Cipher) return AP4_ERROR_INVALID_STATE;

    // Inside a block: XOR with the cached keystream of that block.
    const AP4_Size in_block = static_cast<AP4_Size>(m_StreamOffset % AP4_CIPHER_BLOCK_SIZE);
    // At offset 20 with 30 bytes to do, in_block is 4 and the index 1: 12 bytes are XORed here,
    // and the remaining 18 start at block 2 in the loop below.
    if (in_block != 0) {
        const AP4_UI64 index = m_StreamOffset / AP4_CIPHER_BLOCK_SIZE;
        if (!m_CacheValid || m_CacheIndex != index) {
            AP4_UI08 counter[AP4_CIPHER_BLOCK_SIZE];
            CounterBlock(index, counter);
            // Processing zeros in CTR mode yields the bare keystream, kept whole so that several
            // short calls within one block run the cipher once.
            AP4_CHECK(m_Cipher->Process(kZeroBlock, AP4_CIPHER_BLOCK_SIZE, m_Cache, counter));
            m_CacheIndex = index;
            m_CacheValid = true;
        }
        AP4_Size count = AP4_CIPHER_BLOCK_SIZE - in_block;
        if (count > in_size) count = in_size;
        for (AP4_Size i = 0; i < count; ++i) out[i] = in[i] ^ m_Cache[in_block + i];
        in += count;
        out += count;
        in_size -= count;
        m_StreamOffset += count;
    }

    // From a block boundary on: runs over which the block cipher's counter
    // is ours, each in one call.
    const unsigned int width = m_CounterSize < AP4_CIPHER_BLOCK_SIZE ? m_CounterSize : AP4_CIPHER_BLOCK_SIZE - 1;
    // The width stops at 15 because the cipher does not carry into byte 0, while CounterBlock does
    // for a 16-byte counter. Each pass recomputes the counter, and a run has at least one block,
    // so the loop ends.
    while (in_size > 0) {
        AP4_UI08 counter[AP4_CIPHER_BLOCK_SIZE];
        CounterBlock(m_StreamOffset / AP4_CIPHER_BLOCK_SIZE, counter);
        const AP4_UI64 blocks_left = (in_size + AP4_CIPHER_BLOCK_SIZE - 1) / AP4_CIPHER_BLOCK_SIZE;
        const AP4_UI64 run_blocks = BlocksBeforeWrap(counter, width);
        AP4_Size run = in_size;
        // Only the final run may end inside a block; a shortened run is whole blocks, which leaves
        // the offset on a boundary for the next pass.
        if (run_blocks < blocks_left) run = static_cast<AP4_Size>(run_blocks * AP4_CIPHER_BLOCK_SIZE);
        AP4_CHECK(m_Cipher->Process(in, run, out, counter));
        in += run;
        out += run;
        in_size -= run;
        m_StreamOffset += run;
    }
    return AP4_SUCCESS;
}

// ---------------------------------------------------------------------------
// AP4_CbcStreamCipher

AP4_CbcStreamCipher::AP4_CbcStreamCipher(AP4_BlockCipher* cipher)
    : m_Cipher(cipher),
      m_Encrypt(cipher == nullptr || cipher->GetDirection() == AP4_BlockCipher::ENCRYPT),
      m_Chain(),
      m_Pending(),
      m_PendingSize(0),
      m_Finished(false)
{
}

AP4_CbcStreamCipher::~AP4_CbcStreamCipher() = default;

AP4_Result AP4_CbcStreamCipher::SetIV(const AP4_UI08* iv)
{
    if (iv != nullptr) {
        std::memcpy(m_Chain, iv, sizeof(m_Chain));
    } else {
        std::memset(m_Chain, 0, sizeof(m_Chain));
    }
    // Dropping the pending bytes and m_Finished makes the object usable again after a last buffer.
    m_PendingSize = 0;
    m_Finished = false;
    return AP4_SUCCESS;
}

AP4_Result AP4_CbcStreamCipher::ProcessBuffer(const AP4_UI08* in, AP4_Size in_size, AP4_UI08* out,
                                              AP4_Size* out_size, bool is_last_buffer)
{
    if (out_size == nullptr || (in == nullptr && in_size != 0)) return AP4_ERROR_INVALID_PARAMETERS;
    if (!m_Cipher) return AP4_ERROR_INVALID_STATE;
    if (m_Finished) {
        *out_size = 0;
        return AP4_ERROR_INVALID_STATE;
    }
    const AP4_UI64 total = AP4_UI64(m_PendingSize) + in_size;

    // Bytes out of this call, before any padding is removed.
    AP4_UI64 blocks;
    if (m_Encrypt) {
        // The last buffer always gets one extra block for padding: 20 bytes in total give 2
        // blocks, and 32 give 3.
        blocks = total / AP4_CIPHER_BLOCK_SIZE + (is_last_buffer ? 1 : 0);
    } else if (is_last_buffer) {
        if (total == 0 || total % AP4_CIPHER_BLOCK_SIZE != 0) return AP4_ERROR_INVALID_FORMAT;
        blocks = total / AP4_CIPHER_BLOCK_SIZE;
    } else {
        // The last whole block waits: it may be the padded one.
        blocks = total == 0 ? 0 : (total - 1) / AP4_CIPHER_BLOCK_SIZE;
    }
    // When decrypting a buffer that is not the last, a total of 32 bytes gives 1 block and holds
    // 16 bytes back, while 33 gives 2 and holds back 1.
    const AP4_UI64 needed = blocks * AP4_CIPHER_BLOCK_SIZE;
    if (needed > 0xFFFFFFFFu) return AP4_ERROR_OUT_OF_RANGE;
    // No state has changed yet, so the caller can repeat the call with the same input and a buffer
    // of the reported size. For a last decrypt that size still includes the padding.
    if (*out_size < needed) {
        *out_size = static_cast<AP4_Size>(needed);
        return AP4_ERROR_BUFFER_TOO_SMALL;
    }
    if (needed != 0 && out == nullptr) return AP4_ERROR_INVALID_PARAMETERS;

    AP4_Size written = 0;
    // A block made of pending bytes and the first new ones.
    if (m_PendingSize != 0 && total >= AP4_CIPHER_BLOCK_SIZE && blocks > 0) {
        // Zero when decryption held back a full block, which is then processed without taking any
        // new input.
        const AP4_Size fill = AP4_CIPHER_BLOCK_SIZE - m_PendingSize;
        AP4_UI08 block[AP4_CIPHER_BLOCK_SIZE];
        std::memcpy(block, m_Pending, m_PendingSize);
        if (fill != 0) std::memcpy(block + m_PendingSize, in, fill);
        AP4_UI08 next_chain[AP4_CIPHER_BLOCK_SIZE];
        if (!m_Encrypt) std::memcpy(next_chain, block, sizeof(next_chain));
        AP4_CHECK(m_Cipher->Process(block, AP4_CIPHER_BLOCK_SIZE, out, m_Chain));
        std::memcpy(m_Chain, m_Encrypt ? out : next_chain, sizeof(m_Chain));
        in += fill;
        in_size -= fill;
        m_PendingSize = 0;
        written = AP4_CIPHER_BLOCK_SIZE;
        --blocks;
    }
    // Whole blocks straight from in (the pending block is empty now, or
    // nothing is written at all).
    const AP4_UI64 new_blocks_available = in_size / AP4_CIPHER_BLOCK_SIZE;
    // When encrypting the last buffer, blocks counts one more than is available here, namely the
    // padded block made below. When decrypting an earlier buffer it can be one less, which leaves
    // the final whole block for m_Pending.
    AP4_UI64 direct = blocks < new_blocks_available ? blocks : new_blocks_available;
    if (direct > 0) {
        const AP4_Size bytes = static_cast<AP4_Size>(direct * AP4_CIPHER_BLOCK_SIZE);
        AP4_UI08 next_chain[AP4_CIPHER_BLOCK_SIZE];
        // The next chaining block is the last ciphertext block, saved first because decrypting in
        // place overwrites it.
        if (!m_Encrypt) std::memcpy(next_chain, in + bytes - AP4_CIPHER_BLOCK_SIZE, sizeof(next_chain));
        AP4_CHECK(m_Cipher->Process(in, bytes, out + written, m_Chain));
        std::memcpy(m_Chain, m_Encrypt ? out + written + bytes - AP4_CIPHER_BLOCK_SIZE : next_chain,
                    sizeof(m_Chain));
        in += bytes;
        in_size -= bytes;
        written += bytes;
        blocks -= direct;
    }
    // What is left is shorter than a block, or the held-back block.
    if (in_size != 0) std::memcpy(m_Pending + m_PendingSize, in, in_size);
    m_PendingSize += in_size;

    if (is_last_buffer) {
        if (m_Encrypt) {
            // blocks == 1: the padded block.
            const AP4_UI08 pad = static_cast<AP4_UI08>(AP4_CIPHER_BLOCK_SIZE - m_PendingSize);
            // Each padding byte holds the pad count: 4 pending bytes get twelve bytes of 12, and
            // none pending get a full block of 16s.
            std::memset(m_Pending + m_PendingSize, pad, pad);
            AP4_CHECK(m_Cipher->Process(m_Pending, AP4_CIPHER_BLOCK_SIZE, out + written, m_Chain));
            written += AP4_CIPHER_BLOCK_SIZE;
        } else {
            // The total was checked to be nonzero whole blocks and all of them are decrypted by
            // now, so written is at least 16 and the pad check stays within out.
            const AP4_UI08 pad = out[written - 1];
            if (pad == 0 || pad > AP4_CIPHER_BLOCK_SIZE) return AP4_ERROR_INVALID_FORMAT;
            for (AP4_Size i = 1; i <= pad; ++i) {
                if (out[written - i] != pad) return AP4_ERROR_INVALID_FORMAT;
            }
            written -= pad;
        }
        m_PendingSize = 0;
        m_Finished = true;
    }
    *out_size = written;
    return AP4_SUCCESS;
}
