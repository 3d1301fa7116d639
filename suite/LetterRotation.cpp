/*
 * Shifts ASCII letters by k places within their case, wrapping around; undoing rotates by 26 - k.
 */
#include "suite/LetterRotation.h"

namespace Avemo {

char rotateLetters(char c, int k)
{
    // Brings any k into 0..25: k = -1 gives 25, turning 'a' into 'z', and k = 27 gives 1.
    const int shift = ((k % 26) + 26) % 26;
    if (c >= 'a' && c <= 'z')
        return static_cast<char>((c - 'a' + shift) % 26 + 'a');
    if (c >= 'A' && c <= 'Z')
        return static_cast<char>((c - 'A' + shift) % 26 + 'A');
    return c;
}

void rotateLettersInBuffer(uint8_t* bytes, size_t length, int k)
{
    if (k % 26 == 0)
        return;
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(rotateLetters(static_cast<char>(bytes[i]), k));
}

void rotateLettersInString(std::string& text, int k)
{
    rotateLettersInBuffer(reinterpret_cast<uint8_t*>(text.data()), text.size(), k);
}

void unrotateLettersInString(std::string& text, int k)
{
    if (k == 0)
        return;
    // With k = 3 this rotates by 23, taking 'd' back to 'a'.
    rotateLettersInString(text, 26 - k);
}

} // namespace Avemo
