#pragma once
// One line of the server's upload statistics: a JSON object such as
// {"t":"u","b":123456,"e":250,"i":4} with the bytes the server has received
// so far, the milliseconds it has been measuring and the sample's index
// (used to resume after a reconnect).
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

namespace Avemo {

struct UploadStatsSample {
    int64_t bytes = 0;
    int64_t elapsedMicros = 0;
    uint32_t index = 0;

    // The sample in a decoded statistics line. None when the line is not
    // JSON, is not an upload sample ("t" other than "u"), lacks a key, or
    // holds a value that is not a number of the key's type. Negative counts
    // and times too large to express in microseconds are refused as well:
    // a server that sends them is not measuring this upload.
    static boost::optional<UploadStatsSample> parse(const std::string& text);
};

} // namespace Avemo
