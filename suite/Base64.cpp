/*
 * Encodes bytes as base64 in one pass. encodeBlock turns each input byte into characters, while
 * EncodeState carries the leftover bits across a three-byte group. encodeEnd then flushes the last
 * partial group with '=' padding.
 */
#include "suite/Base64.h"

namespace Avemo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The encoder's state between bytes: which byte of a three-byte group comes
// next, and the bits the previous byte left for the next character.
struct EncodeState {
    int step = 0;
    uint8_t partial = 0;
};

uint8_t* encodeBlock(EncodeState& state, const uint8_t* in, size_t length, uint8_t* out)
{
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = in[i];
        switch (state.step) {
        case 0:
            *out++ = kAlphabet[b >> 2];
            state.partial = uint8_t((b & 0x03) << 4);
            state.step = 1;
            break;
        case 1:
            *out++ = kAlphabet[state.partial | (b >> 4)];
            state.partial = uint8_t((b & 0x0f) << 2);
            state.step = 2;
            break;
        default:
            *out++ = kAlphabet[state.partial | (b >> 6)];
            *out++ = kAlphabet[b & 0x3f];
            state.step = 0;
            break;
        }
    }
    return out;
}

uint8_t* encodeEnd(const EncodeState& state, uint8_t* out)
{
    switch (state.step) {
    // One byte left over gives two characters and two '=', and two bytes left over give three
    // characters and one '='. For example, a single input byte fills all 4 reserved characters.
    case 1:
        *out++ = kAlphabet[state.partial];
        *out++ = '=';
        *out++ = '=';
        break;
    case 2:
        *out++ = kAlphabet[state.partial];
        *out++ = '=';
        break;
    default:
        break;
    }
    return out;
}

} // namespace

void base64Encode(std::vector<uint8_t>& output, const uint8_t* input, size_t length)
{
    // Rounds up to whole four-character groups: 5 bytes give (5+2)/3*4 = 8 characters, which
    // encodeBlock and encodeEnd fill exactly.
    output.resize((length + 2) / 3 * 4);
    if (output.empty())
        return;
    EncodeState state;
    uint8_t* end = encodeBlock(state, input, length, output.data());
    encodeEnd(state, end);
}

} // namespace Avemo
