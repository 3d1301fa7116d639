/*
 * Implements the client half of the test server's line protocol. LineClient owns one loopback TCP
 * socket and buffers received bytes, so readLine and readBytes share leftovers. ClientCodec turns
 * commands into wire lines in plain, letter rotation or AES-256 counter mode form, and back again.
 * Session sends a HI greeting on construction, then pairs each encoded send with one decoded
 * reply. In AES mode the codec fixes its key on the first encode, so replies decode only after
 * something was sent, which the greeting ensures.
 */
#include "testserver/ProtocolClient.h"

#include "common/SteadyMillis.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "suite/CommandKeyTable.h"

namespace TestServerSupport {

namespace {

using TestSupport::steadyMillis;

// Shifts only ASCII letters forward by key within their case and leaves every other byte as it is;
// with key 9, 'A' becomes 'J' and 'z' becomes 'i'.
std::string rotate(std::string_view text, int key)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + key) % 26);
        if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + key) % 26);
    }
    return out;
}

// One EVP update covers the whole input, and counter mode yields as many bytes as it consumes, so
// the output is sized to the input and the same call both encrypts and decrypts.
std::string counterMode(const std::array<uint8_t, 32>& key, const uint8_t* iv, std::string_view data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size(), '\0');
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

} // namespace

// A failed connect is recorded as a non-fatal test failure and not thrown, so the object still
// exists and later sends and reads simply fail.
LineClient::LineClient(int port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "connect to port " << port << " failed: " << std::strerror(errno);
    }
}

LineClient::~LineClient()
{
    closeNow();
}

// Setting the descriptor to -1 makes a second call, such as the destructor after an explicit
// closeNow, do nothing.
void LineClient::closeNow()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns writing to a closed peer
// into an error return instead of SIGPIPE, and any error or zero return yields false.
bool LineClient::sendRaw(std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The deadline is fixed once, so several partial reads share one time budget; bytes past the first
// LF stay in m_pending for the next readLine or readBytes.
std::optional<std::string> LineClient::readLine(int timeoutMs)
{
    const int64_t deadline = steadyMillis() + timeoutMs;
    while (true) {
        const size_t lf = m_pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = m_pending.substr(0, lf);
            m_pending.erase(0, lf + 1);
            return line;
        }
        const int64_t left = deadline - steadyMillis();
        pollfd watch{m_fd, POLLIN, 0};
        if (left <= 0 || poll(&watch, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t n = receiveSome(buffer, sizeof(buffer));
        if (n <= 0) return std::nullopt;
        m_pending.append(buffer, static_cast<size_t>(n));
    }
}

// Bytes pending from earlier line reads are served first, and each recv asks for no more than is
// still missing, so nothing beyond count is taken off the socket.
std::string LineClient::readBytes(size_t count, int timeoutMs)
{
    const int64_t deadline = steadyMillis() + timeoutMs;
    std::string out = m_pending.substr(0, std::min(count, m_pending.size()));
    m_pending.erase(0, out.size());
    std::vector<char> buffer(1 << 20);
    while (out.size() < count) {
        const int64_t left = deadline - steadyMillis();
        pollfd watch{m_fd, POLLIN, 0};
        if (left <= 0 || poll(&watch, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = receiveSome(buffer.data(), std::min(buffer.size(), count - out.size()));
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
}

ssize_t LineClient::receiveSome(char* buffer, size_t size)
{
    const ssize_t n = ::recv(m_fd, buffer, size, 0);
    if (n < 0 && errno == ECONNRESET) m_sawReset = true;
    return n;
}

// Data that still arrives is read and discarded until recv returns 0 or a reset; any other error,
// or running out of time, gives false.
bool LineClient::waitClosed(int timeoutMs, bool* wasReset)
{
    const int64_t deadline = steadyMillis() + timeoutMs;
    char buffer[65536];
    while (steadyMillis() < deadline) {
        pollfd watch{m_fd, POLLIN, 0};
        // The poll timeout is at least 1 ms, so a remainder that has just reached zero still waits
        // briefly instead of returning at once.
        if (poll(&watch, 1, static_cast<int>(std::max<int64_t>(1, deadline - steadyMillis()))) <= 0) continue;
        const ssize_t n = receiveSome(buffer, sizeof(buffer));
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            if (wasReset) *wasReset = m_sawReset;
            return true;
        }
        if (n < 0) return false;
    }
    return false;
}

// Each of the five listed byte values becomes 0xEF followed by the value plus one, so the body
// never holds a raw LF: 0x0A becomes 0xEF 0x0B, and 0xEF becomes 0xEF 0xF0. The result ends with
// one LF.
std::string escapeBytes(std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (b == 0x00 || b == 0x0A || b == 0x0D || b == 0x16 || b == 0xEF) {
            out += '\xEF';
            out += static_cast<char>(b + 1);
        } else {
            out += c;
        }
    }
    return out + "\n";
}

// Reverses escapeBytes: 0xEF takes the next byte minus one, a lone 0xEF at the very end is
// dropped, and an LF is dropped only as the final byte.
std::string unescapeBytes(std::string_view bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<uint8_t>(bytes[i]) == 0xEF) {
            if (i + 1 < bytes.size()) out += static_cast<char>(static_cast<uint8_t>(bytes[++i]) - 1);
        } else if (!(bytes[i] == '\n' && i + 1 == bytes.size())) {
            out += bytes[i];
        }
    }
    return out;
}

// An AES line is 16 random IV bytes followed by the ciphertext, all escaped; the key is built
// once, from the first line's IV (repeated twice over 32 bytes) XORed with kCommandKeyTable, and
// reused afterwards.
std::string ClientCodec::encode(std::string_view command)
{
    if (m_mode == Mode::Plain) return std::string(command) + "\n";
    if (m_mode == Mode::Rotation) return rotate(command, m_rotationKey) + "\n";
    uint8_t iv[16];
    RAND_bytes(iv, sizeof(iv));
    if (!m_key) {
        std::array<uint8_t, 32> key{};
        for (size_t i = 0; i < key.size(); ++i) key[i] = iv[i % 16] ^ Avemo::kCommandKeyTable[i];
        m_key = key;
    }
    std::string plain(command);
    // The filler follows a 0xEF marker inside the plaintext, and decode cuts the text off there.
    if (m_filler > 0) {
        plain += '\xEF';
        plain += std::string(m_filler, 'Z');
    }
    return escapeBytes(std::string(reinterpret_cast<char*>(iv), 16) + counterMode(*m_key, iv, plain));
}

std::string ClientCodec::decode(std::string_view wire) const
{
    if (m_mode == Mode::Plain) return std::string(wire);
    // With key 9, shifting 'J' by 17 gives (9 + 17) % 26 = 0, so it returns to 'A'.
    if (m_mode == Mode::Rotation) return rotate(wire, 26 - m_rotationKey);
    const std::string bytes = unescapeBytes(wire);
    // Before any encode there is no key, so AES replies decode to an empty string, as do lines
    // shorter than one IV after unescaping.
    if (bytes.size() < 16 || !m_key) return {};
    std::string text = counterMode(*m_key, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   std::string_view(bytes).substr(16));
    return text.substr(0, text.find('\xEF'));
}

// AES sessions append 7 filler bytes to every command; a greeting that fails or times out leaves
// the greeting empty.
Session::Session(int port, Mode mode, const std::string& clientId, int rotationKey)
    : m_client(port), m_codec(mode, rotationKey, mode == Mode::Aes ? 7 : 0)
{
    auto reply = ask(clientId.empty() ? "HI" : "HI " + clientId);
    m_greeting = reply.value_or("");
}

std::optional<std::string> Session::receive(int timeoutMs)
{
    auto line = m_client.readLine(timeoutMs);
    if (!line) return std::nullopt;
    return m_codec.decode(*line);
}

// A failed send returns nothing at once, without waiting for a reply.
std::optional<std::string> Session::ask(const std::string& command, int timeoutMs)
{
    if (!send(command)) return std::nullopt;
    return receive(timeoutMs);
}

} // namespace TestServerSupport
