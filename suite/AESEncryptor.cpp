/*
 * Runs AES-256 in counter mode over the caller's bytes, which encrypts and decrypts alike. Each
 * call builds a fresh context, so every call's key stream begins at the IV it is given.
 */
#include "suite/AESEncryptor.h"

#include "suite/Aes256.h"

#include <algorithm>
#include <cstring>

namespace Avemo {
namespace {

void xcryptInPlace(uint8_t* bytes, size_t length, const std::vector<uint8_t>& iv, const std::vector<uint8_t>& key)
{
    // The buffers start zeroed, so a short key or IV is padded with zeros, and a long one is cut
    // to 32 or 16 bytes.
    uint8_t fullKey[32] = {};
    uint8_t counter[16] = {};
    std::copy_n(key.begin(), std::min<size_t>(key.size(), sizeof fullKey), fullKey);
    std::copy_n(iv.begin(), std::min<size_t>(iv.size(), sizeof counter), counter);
    Aes256 context;
    aesInitContext(context, fullKey, counter);
    aesCtrXcrypt(context, bytes, length);
}

} // namespace

boost::shared_array<uint8_t> AESEncryptor::encrypt(const uint8_t* data, size_t& length, const std::vector<uint8_t>& iv,
                                                   const std::vector<uint8_t>& key)
{
    // At least one byte is allocated, so an empty input still gets an array; length comes back
    // unchanged.
    boost::shared_array<uint8_t> out(new uint8_t[length ? length : 1]);
    if (length)
        std::memcpy(out.get(), data, length);
    xcryptInPlace(out.get(), length, iv, key);
    return out;
}

std::string AESEncryptor::encryptToString(const uint8_t* data, size_t length, const std::vector<uint8_t>& iv,
                                          const std::vector<uint8_t>& key)
{
    std::string out(reinterpret_cast<const char*>(data), length);
    xcryptInPlace(reinterpret_cast<uint8_t*>(out.data()), out.size(), iv, key);
    return out;
}

} // namespace Avemo
