#pragma once
// The client's side of the test server's line protocol, written apart from
// the server: a plain socket connection, an independent line encoder (plain,
// letter rotation, AES-256 counter mode over libcrypto) and a greeted session.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace TestServerSupport {

class LineClient {
public:
    explicit LineClient(int port);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    int fd() const { return m_fd; }
    bool sendRaw(std::string_view bytes);
    // One line without its LF, or nothing when none arrives in time.
    std::optional<std::string> readLine(int timeoutMs = 3000);
    // Exactly count bytes (fewer when the connection ends or time runs out).
    std::string readBytes(size_t count, int timeoutMs = 3000);
    // True when the server closed (or reset) the connection within the time.
    bool waitClosed(int timeoutMs, bool* wasReset = nullptr);
    // Whether any read so far met a connection reset.
    bool sawReset() const { return m_sawReset; }
    void closeNow();

private:
    ssize_t receiveSome(char* buffer, size_t size);

    int m_fd = -1;
    bool m_sawReset = false;
    std::string m_pending;
};

enum class Mode { Plain, Rotation, Aes };

// The client's side of the line encoding, written apart from the server's.
class ClientCodec {
public:
    explicit ClientCodec(Mode mode, int rotationKey = 0, size_t fillerBytes = 0)
        : m_mode(mode), m_rotationKey(rotationKey), m_filler(fillerBytes)
    {
    }
    // A command without its LF; the result is the wire line with its LF.
    std::string encode(std::string_view command);
    // A received wire line without its LF.
    std::string decode(std::string_view wire) const;

private:
    Mode m_mode;
    int m_rotationKey;
    size_t m_filler;
    std::optional<std::array<uint8_t, 32>> m_key;
};

std::string escapeBytes(std::string_view bytes);
std::string unescapeBytes(std::string_view bytes);

// A client that greets in a mode and exchanges encoded lines.
class Session {
public:
    Session(int port, Mode mode, const std::string& clientId = "", int rotationKey = 0);
    LineClient& client() { return m_client; }
    ClientCodec& codec() { return m_codec; }
    bool send(const std::string& command) { return m_client.sendRaw(m_codec.encode(command)); }
    std::optional<std::string> receive(int timeoutMs = 3000);
    std::optional<std::string> ask(const std::string& command, int timeoutMs = 3000);
    const std::string& greeting() const { return m_greeting; }

private:
    LineClient m_client;
    ClientCodec m_codec;
    std::string m_greeting;
};

} // namespace TestServerSupport
