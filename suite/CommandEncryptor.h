#pragma once
// The per-connection encoding of protocol lines: plain, letter rotation, or
// AES-256 counter mode with a fresh IV per line, an optional random filler
// and an escaping that keeps the line free of line feeds.
//
// Wire form of an encrypted line: escape(IV[16] + AES(command [+ 0xEF +
// filler])) + 0x0A. The command key is derived from the first IV the
// encryptor meets and kept for its life, so one encryptor serves exactly one
// connection: a connection must never reuse another's encryptor.
#include "suite/IEncryptor.h"
#include "suite/PayloadBuffer.h"
#include "suite/Threading.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Avemo {

class CommandEncryptor {
public:
    static constexpr size_t kIvLength = 16;
    static constexpr size_t kKeyLength = 32;
    static constexpr uint8_t kEscape = 0xEF;
    static constexpr int kMaxFiller = 20;

    CommandEncryptor(boost::shared_ptr<IEncryptor> encryptor, boost::shared_ptr<IThreadFactory> threadFactory,
                     unsigned int seed);
    CommandEncryptor(const CommandEncryptor&) = delete;
    CommandEncryptor& operator=(const CommandEncryptor&) = delete;

    // Fixes the mode; received lines no longer change it.
    void setMode(bool aes, uint8_t rotationKey);
    bool isAes();
    void setAes(bool aes);
    // 0 to 25; 0 means no rotation. Larger values are taken modulo 26.
    uint8_t rotationKey();
    void setRotationKey(uint8_t key);
    void setEncryptor(boost::shared_ptr<IEncryptor> encryptor);
    boost::shared_ptr<IEncryptor> encryptor();

    // Empty until the first AES line was encrypted or decrypted.
    std::vector<uint8_t> commandKey();

    std::vector<uint8_t> encryptCommand(const uint8_t* bytes, size_t length, bool lineMode);
    std::vector<uint8_t> encryptCommand(const std::string& command, bool lineMode);
    std::string decryptCommand(const uint8_t* bytes, size_t length, bool lineMode);
    std::string decryptCommand(const std::string& bytes, bool lineMode);

    // How the start of a received line compares with a text, decoding no
    // more of it than the text's length needs: Undecided while the bytes so
    // far could still begin with the encoded text (more must arrive), and
    // Differs as soon as the line ends short of it. The line is the bytes up
    // to its first line feed, as decryptCommand reads it. Unlike
    // decryptCommand, it reads the mode as it stands and never decides it.
    // The text holds no line feed and at most kMaxComparedText bytes.
    enum class LineStart { Differs, Matches, Undecided };
    static constexpr size_t kMaxComparedText = 32;
    LineStart compareLineStart(const uint8_t* bytes, size_t length, std::string_view text);

    // Lets the first received line decide the mode of an undecided encryptor.
    void detectCommandMode(const uint8_t* line, size_t length);
    std::vector<uint8_t> deriveCommandKey(const std::vector<uint8_t>& iv);

    // Escapes 0x00, 0x0A, 0x0D, 0x16 and 0xEF as 0xEF, byte + 1, and ends
    // the result with 0x0A.
    static std::vector<uint8_t> escapeCommand(const std::vector<uint8_t>& bytes);
    // Undoes escapeCommand in place, dropping the final 0x0A.
    static void unescapeCommand(std::vector<uint8_t>& bytes);

private:
    // The encryptor to use for AES, or empty when the effective mode is not AES.
    boost::shared_ptr<IEncryptor> aesEncryptor();
    LineStart compareAesLineStart(IEncryptor& cipher, const uint8_t* bytes, size_t length, std::string_view text);
    // deriveCommandKey with the lock held.
    const std::vector<uint8_t>& keyFor(const std::vector<uint8_t>& iv);

    PayloadBuffer m_payload;
    std::vector<uint8_t> m_commandKey;
    boost::shared_ptr<IEncryptor> m_encryptor;
    boost::shared_ptr<ILock> m_lock;
    boost::shared_ptr<IThreadFactory> m_threadFactory;
    boost::random::mt19937 m_random;
    std::vector<uint8_t> m_receivedIv; // compareLineStart's, under the lock
    bool m_decided;
    bool m_aes;
    uint8_t m_rotationKey;
};

} // namespace Avemo
