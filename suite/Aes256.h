#pragma once
// AES-256 in counter mode. The counter is the whole 16-byte block, taken as
// one big-endian number. Each call starts on a fresh key-stream block, so the
// counter advances by ceil(length / 16) per call.
#include <cstddef>
#include <cstdint>

namespace Avemo {

struct Aes256 {
    uint8_t roundKey[240]; // 15 round keys of 16 bytes
    uint8_t counter[16];
};

void aesInitContext(Aes256& context, const uint8_t key[32], const uint8_t initialCounter[16]);
// Encrypts or decrypts (the same operation) the bytes in place.
void aesCtrXcrypt(Aes256& context, uint8_t* bytes, size_t length);

} // namespace Avemo
