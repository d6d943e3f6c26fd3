// Decryption of AES-128 HLS segments (CBC with PKCS#7 padding).
#ifndef SUTURA_HOSTLIB_PLAYER_DECRYPT_H
#define SUTURA_HOSTLIB_PLAYER_DECRYPT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/player/Body.h"

namespace zdplayer {

using AesKey = std::array<std::uint8_t, 16>;

// Decrypts `data` in place and drops the padding. False (with a message
// that holds no key bytes) when the data is not whole blocks or the padding
// is wrong (a wrong key, most often).
bool DecryptAes128Cbc(const AesKey& key, const std::array<std::uint8_t, 16>& iv, BlockBody& data, std::string& error);

}  // namespace zdplayer

#endif
