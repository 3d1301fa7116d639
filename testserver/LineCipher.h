#pragma once
// One connection's line encoding. The mode is decided by the client's
// greeting: plain "HI", "HI" with its letters rotated by a key 1 to 25, or an
// AES-256 counter-mode line (IV, ciphertext, escaped, LF) whose IV also gives
// the connection's key. Replies are encoded in the same mode.
#include "testserver/AesCounterMode.h"

#include <optional>
#include <string>
#include <string_view>

namespace Avemo::TestServer {

enum class LineMode { Undecided, Plain, Rotation, Aes };

const char* lineModeName(LineMode mode);

// The wire escaping of AES lines: 0x00, 0x0A, 0x0D, 0x16 and 0xEF become
// 0xEF followed by the byte plus one. escapeLine appends the final LF.
std::string escapeLine(std::string_view bytes);
std::string unescapeLine(std::string_view bytes);

std::string rotateLetters(std::string_view text, int key);

AesKey deriveCommandKey(const AesIv& iv);

class LineCipher {
public:
    struct Greeting {
        LineMode mode = LineMode::Plain;
        int rotationKey = 0;
        AesKey key{};
        std::string text;  // the decoded greeting, "HI" or "HI <client id>"
    };

    // Recognises a greeting in any mode; raw is the line without its LF.
    static std::optional<Greeting> detectGreeting(std::string_view raw);

    void adopt(const Greeting& greeting);
    void setPlain() { m_mode = LineMode::Plain; }

    LineMode mode() const { return m_mode; }
    int rotationKey() const { return m_rotationKey; }

    // raw: a received line without its LF.
    std::string decode(std::string_view raw) const;
    // text: a reply without LF; the result is what goes on the wire, LF included.
    std::string encode(std::string_view text) const;

private:
    LineMode m_mode = LineMode::Undecided;
    int m_rotationKey = 0;
    AesKey m_key{};
};

} // namespace Avemo::TestServer
