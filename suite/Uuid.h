#pragma once
#include <string>

namespace Avemo {

// A new random version-4 UUID: 36 upper-case characters, 8-4-4-4-12.
std::string generateUuid();

} // namespace Avemo
