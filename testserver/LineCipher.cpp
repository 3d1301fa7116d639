/*
 * Encodes and decodes one connection's text lines in plain, letter-rotation or AES counter-mode
 * form. detectGreeting first tries a printable line whose first two letters are consecutive and
 * takes the rotation key from the first letter. Otherwise it decrypts the line with a key derived
 * from the line's own IV and accepts it only if the result reads as a greeting. adopt stores the
 * detected mode, rotation and key, and decode and encode then use them for every later line. AES
 * lines travel escaped, so LF, CR and the other listed bytes never appear inside them.
 */
#include "testserver/LineCipher.h"

#include "suite/CommandKeyTable.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Avemo::TestServer {

namespace {

constexpr uint8_t kEscape = 0xEF;
constexpr size_t kMaxFiller = 20;

bool needsEscape(uint8_t b)
{
    // The escape byte is itself escaped, so unescapeLine can treat every 0xEF as the start of a
    // pair; for example 0x0A goes out as 0xEF 0x0B.
    return b == 0x00 || b == 0x0A || b == 0x0D || b == 0x16 || b == kEscape;
}

bool isPrintable(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// "HI" alone or followed by a blank and the client id.
bool isGreetingText(std::string_view text)
{
    return text == "HI" || (text.size() > 2 && text.substr(0, 3) == "HI ");
}

std::string cutAtMarker(std::string text)
{
    // encode puts random filler behind an escape byte after the text, so everything from the first
    // 0xEF on is dropped.
    const size_t marker = text.find(static_cast<char>(kEscape));
    if (marker != std::string::npos) {
        text.resize(marker);
    }
    return text;
}

std::optional<std::string> decryptAes(std::string_view raw, const AesKey* fixedKey, AesKey* derivedKey)
{
    const std::string bytes = unescapeLine(raw);
    // A line shorter than 16 bytes cannot hold the IV, so it is rejected.
    if (bytes.size() < 16) {
        return std::nullopt;
    }
    AesIv iv;
    std::memcpy(iv.data(), bytes.data(), iv.size());
    // With no fixed key, the key comes from this line's IV. detectGreeting passes the key back
    // through derivedKey, and adopt keeps it as the fixed key for later lines.
    const AesKey key = fixedKey ? *fixedKey : deriveCommandKey(iv);
    if (derivedKey) {
        *derivedKey = key;
    }
    return cutAtMarker(aesCounterMode(key, iv, std::string_view(bytes).substr(16)));
}

} // namespace

const char* lineModeName(LineMode mode)
{
    switch (mode) {
    case LineMode::Plain: return "plain";
    case LineMode::Rotation: return "rotation";
    case LineMode::Aes: return "aes";
    case LineMode::Undecided: break;
    }
    return "none";
}

std::string escapeLine(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8 + 1);
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (needsEscape(b)) {
            out.push_back(static_cast<char>(kEscape));
            out.push_back(static_cast<char>(static_cast<uint8_t>(b + 1)));
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\n');
    return out;
}

std::string unescapeLine(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        // Only an LF in the very last position counts as the terminator; an LF anywhere else is
        // kept.
        if (b == '\n' && i + 1 == bytes.size()) {
            break;
        }
        if (b == kEscape) {
            // An escape byte in the last position has no partner byte and is dropped.
            if (i + 1 == bytes.size()) {
                break;
            }
            out.push_back(static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(bytes[++i]) - 1)));
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

std::string rotateLetters(std::string_view text, int key)
{
    // Brings any key into 0..25 so that negative keys work; for example -1 becomes 25 and 27
    // becomes 1.
    key = ((key % 26) + 26) % 26;
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>('A' + (c - 'A' + key) % 26);
        } else if (c >= 'a' && c <= 'z') {
            c = static_cast<char>('a' + (c - 'a' + key) % 26);
        }
    }
    return out;
}

AesKey deriveCommandKey(const AesIv& iv)
{
    AesKey key{};
    for (size_t i = 0; i < key.size(); ++i) {
        // The IV is used cyclically when the key is longer than the IV, so key byte i is paired
        // with IV byte i modulo the IV size.
        key[i] = static_cast<uint8_t>(iv[i % iv.size()] ^ kCommandKeyTable[i]);
    }
    return key;
}

std::optional<LineCipher::Greeting> LineCipher::detectGreeting(std::string_view raw)
{
    std::string_view text = raw;
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    // Plain and rotated greetings are printable ASCII through and through;
    // an AES line starts with 16 random IV bytes and practically never is.
    if (text.size() >= 2 && isPrintable(text) && (text.size() == 2 || text[2] == ' ')) {
        const char first = text[0];
        const char second = text[1];
        // "HI" rotated by any key starts with two consecutive letters, where Z is followed by A.
        // Rotation 3 gives "KL": 'K' minus 'H' gives key 3, and the text is turned back by 26 - 3
        // = 23. 'A' gives (-7 mod 26) = 19.
        if (first >= 'A' && first <= 'Z' && second == (first == 'Z' ? 'A' : first + 1)) {
            Greeting greeting;
            greeting.rotationKey = ((first - 'H') % 26 + 26) % 26;
            greeting.mode = greeting.rotationKey == 0 ? LineMode::Plain : LineMode::Rotation;
            greeting.text = rotateLetters(text, 26 - greeting.rotationKey);
            return greeting;
        }
    }
    Greeting greeting;
    // A line that is not a recognised rotated greeting is tried as AES. It counts only if it
    // decrypts to "HI" or to "HI " followed by more text.
    auto decoded = decryptAes(raw, nullptr, &greeting.key);
    if (!decoded || !isGreetingText(*decoded)) {
        return std::nullopt;
    }
    greeting.mode = LineMode::Aes;
    greeting.text = *decoded;
    return greeting;
}

void LineCipher::adopt(const Greeting& greeting)
{
    m_mode = greeting.mode;
    m_rotationKey = greeting.rotationKey;
    m_key = greeting.key;
}

std::string LineCipher::decode(std::string_view raw) const
{
    switch (m_mode) {
    case LineMode::Aes:
        // A line too short to hold an IV decodes to an empty string instead of failing.
        return decryptAes(raw, &m_key, nullptr).value_or(std::string());
    case LineMode::Rotation:
        // A trailing CR is stripped before unrotating. AES lines carry any CR escaped inside the
        // ciphertext, so they are not stripped.
        raw = (!raw.empty() && raw.back() == '\r') ? raw.substr(0, raw.size() - 1) : raw;
        return rotateLetters(raw, 26 - m_rotationKey);
    case LineMode::Plain:
    case LineMode::Undecided:
        break;
    }
    // Undecided is treated like plain.
    return std::string((!raw.empty() && raw.back() == '\r') ? raw.substr(0, raw.size() - 1) : raw);
}

std::string LineCipher::encode(std::string_view text) const
{
    // Only AES output is escaped; plain and rotation replies simply get an LF appended.
    if (m_mode != LineMode::Aes) {
        std::string line = m_mode == LineMode::Rotation ? rotateLetters(text, m_rotationKey) : std::string(text);
        line.push_back('\n');
        return line;
    }
    // Random IV and a random filler of 0 to 20 bytes behind a marker, as the
    // client does, so that the client's handling of both is exercised.
    uint8_t random[16 + 1 + kMaxFiller];
    if (RAND_bytes(random, sizeof(random)) != 1) {
        throw std::runtime_error("no random bytes from libcrypto");
    }
    AesIv iv;
    std::memcpy(iv.data(), random, iv.size());
    std::string plaintext(text);
    // random[16] sets the filler length to 0..20 by taking it modulo 21; a value of 47 gives 5
    // bytes of filler, taken from random[17] to random[21].
    const size_t filler = random[16] % (kMaxFiller + 1);
    if (filler > 0) {
        plaintext.push_back(static_cast<char>(kEscape));
        plaintext.append(reinterpret_cast<const char*>(random + 17), filler);
    }
    std::string wire(reinterpret_cast<const char*>(iv.data()), iv.size());
    wire += aesCounterMode(m_key, iv, plaintext);
    // The IV goes in front of the ciphertext, where decryptAes reads it back from the first 16
    // bytes.
    return escapeLine(wire);
}

} // namespace Avemo::TestServer
