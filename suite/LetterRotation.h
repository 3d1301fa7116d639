#pragma once
// Letter rotation: the simple cipher mode of the line protocol. Only ASCII
// letters move; every other byte stays.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Avemo {

char rotateLetters(char c, int k);
void rotateLettersInString(std::string& text, int k);
void rotateLettersInBuffer(uint8_t* bytes, size_t length, int k);
void unrotateLettersInString(std::string& text, int k);

} // namespace Avemo
