#pragma once
// The dispatch of a fuzz target that reaches several readers: the first byte
// of the input picks one (modulo their number), the rest is its input.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace FuzzSupport {

using Reader = void (*)(const uint8_t* data, size_t size);

inline void dispatchOnFirstByte(const uint8_t* data, size_t size, std::initializer_list<Reader> readers)
{
    if (size < 1 || readers.size() == 0)
        return;
    readers.begin()[data[0] % readers.size()](data + 1, size - 1);
}

inline std::string asText(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace FuzzSupport
