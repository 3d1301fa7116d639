#pragma once
// AES-256 in counter mode over OpenSSL's libcrypto: the IV is the initial
// counter block, incremented as a big-endian number. The same call encrypts
// and decrypts, and the output is as long as the input.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Avemo::TestServer {

using AesKey = std::array<uint8_t, 32>;
using AesIv = std::array<uint8_t, 16>;

std::string aesCounterMode(const AesKey& key, const AesIv& iv, std::string_view data);

} // namespace Avemo::TestServer
