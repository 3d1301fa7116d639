#pragma once
// Test support: runs the real kestrun-testserver on a free loopback port and
// talks to it over plain sockets; an independent client-side line encoder
// (plain, letter rotation, AES-256 counter mode over libcrypto); and the
// records of the server's --log file.
#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace TestServerSupport {

class ServerProcess {
public:
    // Starts the server with --port 0 --quiet, the given flags and a log in a
    // temporary file, and waits (at most 5 s) for its "listening on" line.
    explicit ServerProcess(std::vector<std::string> flags = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return m_port; }
    int httpPort() const { return m_httpPort; }
    bool running() const { return m_port > 0; }
    const std::string& logPath() const { return m_logPath; }

    // Sends SIGTERM and waits at most 5 s; the exit status, or -1.
    int stop();

    // The log's records of one event kind, waiting up to timeoutMs for at
    // least minimum of them (connection records appear when a connection ends).
    std::vector<boost::json::object> records(const std::string& event, size_t minimum = 1,
                                             int timeoutMs = 3000) const;

    // The first record of the event whose string field equals value.
    std::optional<boost::json::object> findRecord(const std::string& event, const std::string& field,
                                                  const std::string& value, int timeoutMs = 3000) const;

private:
    pid_t m_pid = -1;
    int m_port = 0;
    int m_httpPort = 0;
    std::string m_logPath;
};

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
