#pragma once
// AES-256 in counter mode with the IV as the initial counter block.
#include "suite/IEncryptor.h"

namespace Avemo {

class AESEncryptor : public IEncryptor {
public:
    // A key shorter than 32 bytes or an IV shorter than 16 is padded with
    // zeros, longer ones are cut; the callers always pass the exact sizes.
    boost::shared_array<uint8_t> encrypt(const uint8_t* data, size_t& length, const std::vector<uint8_t>& iv,
                                         const std::vector<uint8_t>& key) override;
    std::string encryptToString(const uint8_t* data, size_t length, const std::vector<uint8_t>& iv,
                                const std::vector<uint8_t>& key) override;
};

} // namespace Avemo
