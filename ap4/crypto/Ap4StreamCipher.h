// Stream ciphers over a block cipher: CTR with a counter of chosen size,
// and CBC with RFC 2630 padding, both fed in pieces of any size.
#ifndef SUTURA_AP4_CRYPTO_AP4_STREAM_CIPHER_H
#define SUTURA_AP4_CRYPTO_AP4_STREAM_CIPHER_H

#include <memory>

#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"
#include "ap4/crypto/Ap4BlockCipher.h"

// CTR over a block cipher made in CTR mode. The counter is the last
// counter_size bytes of the 16-byte IV (a value above 16 counts as 16):
// the keystream block at byte offset o is the IV with those bytes replaced
// by their big-endian sum with o / 16, wrapping within them; the bytes
// before them never change.
class AP4_CtrStreamCipher {
public:
    AP4_CtrStreamCipher(AP4_BlockCipher* cipher /* owned */, AP4_Size counter_size);
    AP4_CtrStreamCipher(const AP4_CtrStreamCipher&) = delete;
    AP4_CtrStreamCipher& operator=(const AP4_CtrStreamCipher&) = delete;
    ~AP4_CtrStreamCipher();

    // Takes 16 bytes (null: zeros) and goes back to stream offset 0.
    AP4_Result SetIV(const AP4_UI08* iv);
    const AP4_UI08* GetIV() const { return m_Iv; }
    AP4_Result SetStreamOffset(AP4_UI64 offset);
    AP4_UI64 GetStreamOffset() const { return m_StreamOffset; }
    AP4_Size GetCounterSize() const { return m_CounterSize; }

    // XORs in_size bytes with the keystream from the current stream offset
    // on, then moves the offset on by in_size. out receives in_size bytes;
    // it may be in itself.
    AP4_Result ProcessBuffer(const AP4_UI08* in, AP4_Size in_size, AP4_UI08* out);

private:
    void CounterBlock(AP4_UI64 block_index, AP4_UI08* block) const;

    std::unique_ptr<AP4_BlockCipher> m_Cipher;
    AP4_Size m_CounterSize;
    AP4_UI08 m_Iv[AP4_CIPHER_BLOCK_SIZE];
    AP4_UI64 m_StreamOffset;
    // Keystream of block m_CacheIndex, for offsets inside a block.
    AP4_UI08 m_Cache[AP4_CIPHER_BLOCK_SIZE];
    AP4_UI64 m_CacheIndex;
    bool m_CacheValid;
};

// CBC over a block cipher made in CBC mode; the direction is the block
// cipher's. Encrypting, the last buffer gets RFC 2630 padding (1 to 16
// bytes, each the pad length). Decrypting, the last block is held back
// until the last buffer, whose padding is checked and removed.
class AP4_CbcStreamCipher {
public:
    explicit AP4_CbcStreamCipher(AP4_BlockCipher* cipher /* owned */);
    AP4_CbcStreamCipher(const AP4_CbcStreamCipher&) = delete;
    AP4_CbcStreamCipher& operator=(const AP4_CbcStreamCipher&) = delete;
    ~AP4_CbcStreamCipher();

    // Takes 16 bytes (null: zeros) and starts a new message.
    AP4_Result SetIV(const AP4_UI08* iv);

    // *out_size holds the room at out on entry and the bytes written on
    // return. Too little room: AP4_ERROR_BUFFER_TOO_SMALL, nothing consumed,
    // *out_size = the room needed. After the last buffer:
    // AP4_ERROR_INVALID_STATE until SetIV. Decrypting, a message that is not
    // whole blocks or whose padding is wrong: AP4_ERROR_INVALID_FORMAT.
    // out may be in itself while no bytes are pending, that is when every
    // earlier buffer since SetIV was whole blocks (and, decrypting, there
    // was none).
    AP4_Result ProcessBuffer(const AP4_UI08* in, AP4_Size in_size, AP4_UI08* out,
                             AP4_Size* out_size, bool is_last_buffer);

private:
    std::unique_ptr<AP4_BlockCipher> m_Cipher;
    bool m_Encrypt;
    AP4_UI08 m_Chain[AP4_CIPHER_BLOCK_SIZE];
    // Bytes of an incomplete block (encrypting) or of the held-back last
    // block (decrypting).
    AP4_UI08 m_Pending[AP4_CIPHER_BLOCK_SIZE];
    AP4_Size m_PendingSize;
    bool m_Finished;
};

#endif
