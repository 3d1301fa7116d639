// The line encoding of the protocol: each mode round-trips, the wire form is
// checked against libcrypto, and mode detection reads received lines.
#include "suite/AESEncryptor.h"
#include "suite/CommandEncryptor.h"
#include "suite/CommandKeyTable.h"
#include "suite/HexBytes.h"
#include "suite/StartThread.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Avemo::CommandEncryptor;

class CommandEncryptorTest : public ::testing::Test {
protected:
    boost::shared_ptr<CommandEncryptor> make(bool withCipher, unsigned int seed = 1)
    {
        return boost::make_shared<CommandEncryptor>(withCipher ? m_cipher : nullptr, m_threads, seed);
    }
    boost::shared_ptr<CommandEncryptor> aesSender(unsigned int seed = 1)
    {
        auto encryptor = make(true, seed);
        encryptor->setMode(true, 0);
        return encryptor;
    }

    boost::shared_ptr<Avemo::IThreadFactory> m_threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    boost::shared_ptr<Avemo::IEncryptor> m_cipher = boost::make_shared<Avemo::AESEncryptor>();
};

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(CommandEncryptorTest, PlainAndRotationModes)
{
    auto plain = make(false);
    plain->setMode(false, 0);
    EXPECT_EQ(text(plain->encryptCommand("GETIP\n", true)), "GETIP\n");
    EXPECT_EQ(plain->decryptCommand("HELLO 2.10 (x)\n", true), "HELLO 2.10 (x)\n");

    auto rotated = make(false);
    rotated->setMode(false, 1);
    EXPECT_EQ(text(rotated->encryptCommand("HI\n", true)), "IJ\n");
    EXPECT_EQ(text(rotated->encryptCommand("PING 123 z\n", true)), "QJOH 123 a\n");
    EXPECT_EQ(rotated->decryptCommand("ZBOPS 5 \n", true), "YANOR 5 \n");

    // AES mode without a cipher falls back to what the rotation key says.
    auto noCipher = make(false);
    noCipher->setMode(true, 2);
    EXPECT_EQ(text(noCipher->encryptCommand("HI\n", true)), "JK\n");
}

TEST_F(CommandEncryptorTest, EscapingVector)
{
    const Bytes raw{0x00, 0x0A, 0x0D, 0x16, 0xEF, 0x41};
    const Bytes escaped = CommandEncryptor::escapeCommand(raw);
    EXPECT_EQ(escaped, (Bytes{0xEF, 0x01, 0xEF, 0x0B, 0xEF, 0x0E, 0xEF, 0x17, 0xEF, 0xF0, 0x41, 0x0A}));
    Bytes back = escaped;
    CommandEncryptor::unescapeCommand(back);
    EXPECT_EQ(back, raw);

    Bytes danglingEscape{0x41, 0xEF};
    CommandEncryptor::unescapeCommand(danglingEscape);
    EXPECT_EQ(danglingEscape, Bytes{0x41});

    Bytes inner{0x41, 0x0A, 0x42, 0x0A};
    CommandEncryptor::unescapeCommand(inner);
    EXPECT_EQ(inner, (Bytes{0x41, 0x0A, 0x42}));
}

// The key a connection's first line implies: IV XOR the key table.
Bytes keyFromFirstLine(const Bytes& unescaped)
{
    Bytes key(32);
    for (size_t i = 0; i < 32; ++i)
        key[i] = uint8_t(unescaped[i % 16] ^ Avemo::kCommandKeyTable[i]);
    return key;
}

// Decrypts IV + ciphertext with libcrypto.
std::string oracleDecrypt(const Bytes& unescaped, const Bytes& key)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(unescaped.size());
    int length = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), unescaped.data());
    EVP_DecryptUpdate(ctx, out.data(), &length, unescaped.data() + 16, int(unescaped.size() - 16));
    EVP_CIPHER_CTX_free(ctx);
    return std::string(out.begin(), out.begin() + length);
}

TEST_F(CommandEncryptorTest, AesLineWireFormAndFiller)
{
    auto sender = aesSender();
    auto receiver = make(true);
    receiver->setMode(true, 0);
    const std::string command = "UPLOAD 100000000 0\n";
    Bytes key;
    int withFiller = 0;
    for (int i = 0; i < 210; ++i) {
        const Bytes line = sender->encryptCommand(command, true);
        ASSERT_EQ(line.back(), 0x0A);
        for (size_t j = 0; j + 1 < line.size(); ++j)
            ASSERT_TRUE(line[j] != 0x00 && line[j] != 0x0A && line[j] != 0x0D && line[j] != 0x16) << j;

        Bytes unescaped = line;
        CommandEncryptor::unescapeCommand(unescaped);
        // IV + command without its line feed, or + marker + 1..20 filler bytes.
        const size_t body = unescaped.size() - 16;
        if (key.empty())
            key = keyFromFirstLine(unescaped);
        const std::string plain = oracleDecrypt(unescaped, key);
        if (body == command.size() - 1) {
            EXPECT_EQ(plain, "UPLOAD 100000000 0");
        } else {
            ++withFiller;
            ASSERT_GE(body, command.size() + 1);
            ASSERT_LE(body, command.size() + 20);
            EXPECT_EQ(plain.substr(0, command.size()), "UPLOAD 100000000 0\xEF");
        }
        // A separate receiver, as the server is, gets the command alone.
        EXPECT_EQ(receiver->decryptCommand(text(line), true), "UPLOAD 100000000 0");
    }
    // 20 in 21 lines carry filler; 210 lines without any would be a fault.
    EXPECT_GT(withFiller, 150);
    EXPECT_LT(withFiller, 210);
}

TEST_F(CommandEncryptorTest, AesWithoutLineModeIsNotEscapedOrPadded)
{
    auto sender = aesSender();
    const Bytes raw = sender->encryptCommand("DOWNLOAD 100\n", false);
    ASSERT_EQ(raw.size(), 16 + 12u);
    EXPECT_EQ(oracleDecrypt(raw, keyFromFirstLine(raw)), "DOWNLOAD 100");
    auto receiver = make(true);
    receiver->setMode(true, 0);
    EXPECT_EQ(receiver->decryptCommand(raw.data(), raw.size(), false), "DOWNLOAD 100");
}

TEST_F(CommandEncryptorTest, CommandIsCutAtAnEmbeddedMarker)
{
    auto sender = aesSender();
    auto receiver = make(true);
    receiver->setMode(true, 0);
    EXPECT_EQ(receiver->decryptCommand(text(sender->encryptCommand("AB\xEF" "CD\n", true)), true), "AB");
}

TEST_F(CommandEncryptorTest, ShortOrEmptyAesLineDecodesToNothing)
{
    auto receiver = make(true);
    receiver->setMode(true, 0);
    EXPECT_EQ(receiver->decryptCommand("", true), "");
    EXPECT_EQ(receiver->decryptCommand("ERROR\n", true), "");
    EXPECT_TRUE(receiver->commandKey().empty());
}

TEST_F(CommandEncryptorTest, OneKeyPerConnectionFromItsFirstIv)
{
    auto sender = aesSender(1);
    const Bytes first = sender->encryptCommand("HI\n", true);
    Bytes unescaped = first;
    CommandEncryptor::unescapeCommand(unescaped);
    const Bytes expectedKey = keyFromFirstLine(unescaped);
    EXPECT_EQ(sender->commandKey(), expectedKey);

    // Later lines keep the key although their IVs differ.
    const Bytes second = sender->encryptCommand("PING 1\n", true);
    EXPECT_NE(Bytes(second.begin(), second.begin() + 16), Bytes(first.begin(), first.begin() + 16));
    EXPECT_EQ(sender->commandKey(), expectedKey);

    // The receiving end derives the same key from the first line it meets,
    // and then reads every later line.
    auto receiver = make(true);
    receiver->setMode(true, 0);
    EXPECT_EQ(receiver->decryptCommand(text(first), true), "HI");
    EXPECT_EQ(receiver->commandKey(), expectedKey);
    EXPECT_EQ(receiver->decryptCommand(text(second), true), "PING 1");

    // Another connection's encryptor has its own key, and a peer that
    // learnt its key elsewhere cannot read it: why each connection needs a
    // fresh encryptor on both ends.
    auto other = aesSender(2);
    const Bytes otherLine = other->encryptCommand("HI\n", true);
    EXPECT_NE(other->commandKey(), expectedKey);
    EXPECT_NE(receiver->decryptCommand(text(otherLine), true), "HI");
}

TEST_F(CommandEncryptorTest, EachModeRoundTrips)
{
    struct Mode {
        bool aes;
        uint8_t rotation;
    };
    for (const Mode mode : {Mode{false, 0}, Mode{false, 7}, Mode{false, 25}, Mode{true, 0}, Mode{true, 13}}) {
        auto sender = make(true, 5);
        sender->setMode(mode.aes, mode.rotation);
        auto receiver = make(true, 6);
        receiver->setMode(mode.aes, mode.rotation);
        for (const std::string command : {"HI abc-123_x.y\n", "CAPABILITIES\n", "UPLOAD_STATS 1 2\n"}) {
            const std::string decoded = receiver->decryptCommand(text(sender->encryptCommand(command, true)), true);
            // The rotation keeps the line feed; the AES line form carries it outside the ciphertext.
            EXPECT_EQ(decoded, mode.aes ? command.substr(0, command.size() - 1) : command)
                << "aes " << mode.aes << " rotation " << int(mode.rotation);
        }
    }
}

TEST_F(CommandEncryptorTest, FirstReceivedLineDecidesTheMode)
{
    struct Case {
        std::string line;
        bool withCipher;
        bool aes;
        int rotation;
        bool decidedAfter; // a second line no longer changes the mode
    };
    const std::string binary = std::string("\x01\x02\x03 0123456789abcdef\xEE", 21) + "\n";
    const Case cases[] = {
        {"IJ abc\n", true, false, 1, true},
        {"ZA 1\n", true, false, 18, true},
        {"HI 2\n", true, false, 0, true},
        // The rotated greeting without an id: two letters and the line feed.
        {"IJ\n", true, false, 1, true},
        {"IJ\r\n", true, false, 1, true},
        {"IK abc\n", true, false, 0, true},
        {binary, true, true, 0, true},
        // AES detected but nothing to decrypt with: the line stays as it is
        // and the next line decides again.
        {binary, false, true, 0, false},
        // A long plain line is not taken for AES because of its line feed.
        {"HELLO 2.10.3 build-1_x\r\n", true, false, 0, true},
        {"HELLO 2.10.3 (2.10.3) x\n", true, true, 0, true},
    };
    for (const Case& c : cases) {
        auto receiver = make(c.withCipher);
        receiver->decryptCommand(c.line, true);
        EXPECT_EQ(receiver->isAes(), c.aes) << c.line;
        EXPECT_EQ(int(receiver->rotationKey()), c.rotation) << c.line;
        receiver->decryptCommand("KL x\n", true);
        EXPECT_EQ(receiver->rotationKey() == 3, !c.decidedAfter) << c.line;
    }

    // The suite's setMode decides; received lines change nothing after it.
    auto decided = make(true);
    decided->setMode(false, 4);
    decided->decryptCommand("IJ\n", true);
    EXPECT_EQ(decided->rotationKey(), 4);
}

// Counts what it is asked to decrypt.
class CountingCipher : public Avemo::AESEncryptor {
public:
    std::string encryptToString(const uint8_t* data, size_t length, const Bytes& iv, const Bytes& key) override
    {
        decrypted += length;
        return AESEncryptor::encryptToString(data, length, iv, key);
    }
    size_t decrypted = 0;
};

// IV + AES-256-CTR of the text under the key, by libcrypto: a line as a
// server sends it before escaping.
Bytes oracleRaw(const Bytes& iv, const Bytes& key, const std::string& text)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes raw = iv;
    raw.resize(16 + text.size());
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, raw.data() + 16, &length, reinterpret_cast<const uint8_t*>(text.data()), int(text.size()));
    EVP_CIPHER_CTX_free(ctx);
    return raw;
}

// The wire bytes of the first `count` raw bytes of a line (no line feed).
Bytes escapedStart(const Bytes& raw, size_t count)
{
    Bytes wire = CommandEncryptor::escapeCommand(Bytes(raw.begin(), raw.begin() + std::min(count, raw.size())));
    wire.pop_back();
    return wire;
}

// Whether a received line starts with a text is settled from as few bytes
// as it takes, in every mode: a line that is still short of the text is
// undecided (never a match, never a difference), the first byte that
// differs settles it, and so does a line feed that ends the line early.
TEST_F(CommandEncryptorTest, LineStartIsSettledFromItsFirstBytes)
{
    using LineStart = CommandEncryptor::LineStart;
    // An IV whose bytes 3 and 9 need escaping, so that the line's first 21
    // bytes span 23 on the wire.
    Bytes iv(16);
    for (size_t i = 0; i < 16; ++i)
        iv[i] = uint8_t(0x30 + i);
    iv[3] = 0x0A;
    iv[9] = 0xEF;
    const Bytes key = keyFromFirstLine(iv);
    const auto cipher = boost::make_shared<CountingCipher>();
    struct Case {
        std::string name;
        bool aes;
        uint8_t rotation;
        Bytes wire;      // as received, line feed included where there is one
        size_t decided;  // bytes needed before the answer is known
        LineStart answer;
    };
    auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    auto withLf = [](Bytes b) {
        b.push_back(0x0A);
        return b;
    };
    const Bytes refusal = oracleRaw(iv, key, "ERROR refused");
    const Bytes payload = oracleRaw(iv, key, "ERROX\x01\x01");
    const Bytes shortLine = oracleRaw(iv, key, "ERRO");
    // The IV and "ERROR"'s five bytes, however many wire bytes they take.
    const size_t aesNeeded = escapedStart(refusal, 21).size();
    ASSERT_GE(aesNeeded, 23u);
    const Case cases[] = {
        {"plain refusal", false, 0, bytes("ERROR refused\n"), 5, LineStart::Matches},
        {"plain payload", false, 0, bytes("ERRO\x01\x02"), 5, LineStart::Differs},
        {"plain short line", false, 0, bytes("ERR\nOR"), 4, LineStart::Differs},
        {"plain other first byte", false, 0, bytes("\x01RROR"), 1, LineStart::Differs},
        {"rotated refusal", false, 7, bytes("LYYVY ylmbzlk\n"), 5, LineStart::Matches},
        {"rotated payload", false, 7, bytes("LYYV\x01"), 5, LineStart::Differs},
        {"unrotated refusal", false, 7, bytes("ERROR refused\n"), 1, LineStart::Differs},
        {"AES refusal", true, 0, withLf(escapedStart(refusal, refusal.size())), aesNeeded, LineStart::Matches},
        {"AES payload", true, 0, escapedStart(payload, payload.size()), escapedStart(payload, 21).size(),
         LineStart::Differs},
        {"AES short line", true, 0, withLf(escapedStart(shortLine, shortLine.size())),
         escapedStart(shortLine, shortLine.size()).size() + 1, LineStart::Differs},
        {"AES line feed in the IV", true, 0, bytes(std::string("\x31\x0A") + std::string(40, '\x41')), 2,
         LineStart::Differs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = boost::make_shared<CommandEncryptor>(cipher, m_threads, 3);
        receiver->setMode(c.aes, c.rotation);
        if (c.aes) // the connection's key, as its first line left it
            receiver->deriveCommandKey(iv);
        for (size_t n = 1; n <= c.wire.size(); ++n) {
            cipher->decrypted = 0;
            const LineStart got = receiver->compareLineStart(c.wire.data(), n, "ERROR");
            EXPECT_EQ(got, n < c.decided ? LineStart::Undecided : c.answer) << n;
            // Only the text's length is ever decrypted.
            EXPECT_LE(cipher->decrypted, 5u) << n;
        }
    }
}

struct Hammer : Avemo::Runnable {
    boost::shared_ptr<CommandEncryptor> encryptor;
    boost::shared_ptr<Avemo::ISemaphore> done;
    std::atomic<int>* failures = nullptr;
    void run() override
    {
        for (int i = 0; i < 200; ++i) {
            const std::string line = text(encryptor->encryptCommand("PING 1\n", true));
            const std::string back = encryptor->decryptCommand(line, true);
            if (back != "PING 1" && back != "PING 1\n")
                ++*failures;
            encryptor->setRotationKey(0);
            (void)encryptor->commandKey();
        }
        done->post();
    }
};

TEST_F(CommandEncryptorTest, SharedEncryptorIsSafeAcrossThreads)
{
    auto shared = aesSender();
    auto done = m_threads->createSemaphore(0);
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        auto hammer = boost::make_shared<Hammer>();
        hammer->encryptor = shared;
        hammer->done = done;
        hammer->failures = &failures;
        ASSERT_TRUE(Avemo::startThread(*m_threads, hammer));
    }
    for (int t = 0; t < 4; ++t)
        ASSERT_EQ(done->timedWait(20 * 1000 * 1000), 0);
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
