#pragma once
// A symmetric cipher for protocol lines: the same call encrypts and
// decrypts, and the output has the input's length.
#include <boost/shared_array.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Avemo {

class IEncryptor {
public:
    // length is the input length on entry and the output length on return.
    virtual boost::shared_array<uint8_t> encrypt(const uint8_t* data, size_t& length, const std::vector<uint8_t>& iv,
                                                 const std::vector<uint8_t>& key) = 0;
    virtual std::string encryptToString(const uint8_t* data, size_t length, const std::vector<uint8_t>& iv,
                                        const std::vector<uint8_t>& key) = 0;
    virtual ~IEncryptor() = default;
};

} // namespace Avemo
