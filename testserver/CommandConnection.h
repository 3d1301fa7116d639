#pragma once
// One client connection of the line protocol, served on its own thread:
// greeting and mode, then commands until the client leaves, the server
// stops or a knob resets it. At the end it writes its log record.
#include "testserver/LineCipher.h"
#include "testserver/ReceiveBuffer.h"
#include "testserver/ServerContext.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace Avemo::TestServer {

class CommandConnection {
public:
    CommandConnection(ServerContext& context, int fd, const sockaddr_storage& peer, uint64_t id);
    ~CommandConnection();
    CommandConnection(const CommandConnection&) = delete;
    CommandConnection& operator=(const CommandConnection&) = delete;

    // Serves the connection; the caller closes the descriptor afterwards.
    void run();

private:
    enum class Next { Continue, Close, Reset };

    static constexpr size_t kBufferSize = 1024 * 1024;
    static constexpr size_t kMaxLine = 16 * 1024;
    static constexpr size_t kMaxClientId = 256;
    static constexpr int64_t kMaxTransfer = int64_t(1) << 40;
    static constexpr size_t kMaxHostName = 253;

    bool receive();
    // Sleeps until the deadline while reading what arrives meanwhile; false
    // when the server is stopping.
    bool waitReading(int64_t deadlineMicros);
    Next handleLine(std::string_view raw, size_t wireLength);
    Next greet(std::string_view raw, size_t wireLength);
    Next dispatch(const std::string& text, size_t wireLength);
    // The end --close-on or --reset-on asks for instead of the command's answer.
    std::optional<Next> configuredEnd(const std::string& command);

    Next onHello(const std::vector<std::string>& args);
    Next onPing(const std::vector<std::string>& args);
    Next onDownload(const std::vector<std::string>& args);
    Next onUpload(const std::vector<std::string>& args, size_t wireLength);
    Next onUploadStats(const std::vector<std::string>& args);
    // arguments: the line after the command word, as sent.
    Next onTraceroute(std::string arguments);
    Next onInitPloss();
    Next onMe(const std::vector<std::string>& args);
    Next onPloss();

    bool reply(const std::string& text);
    bool replyPlain(const std::string& text);
    // Writes one encoded reply line (in two pieces with --split-replies-ms).
    bool sendReply(const std::string& wire);
    bool transferLimitReached() const;
    std::string uploadGroup() const;
    void releaseLossRegistration();
    void writeRecord();

    ServerContext& m_context;
    const int m_fd;
    const uint64_t m_id;
    const std::string m_peerAddress;
    const int m_peerPort;
    LineCipher m_cipher;
    std::string m_clientId;
    ReceiveBuffer m_buffer;
    bool m_discarding = false;
    bool m_extraLineDue = false; // the next reply carries the --extra-line line
    int64_t m_lastArrival = 0;  // of the latest recv
    int64_t m_lineArrival = 0;  // of the line being served
    bool m_inputEnded = false;  // the client closed (or failed) while a reply was due
    uint64_t m_pingIndex = 0;
    std::string m_previousPing; // the number the connection's last PING carried
    uint64_t m_lossHandle = 0;

    std::map<std::string, int64_t> m_commands;
    int64_t m_bytesSent = 0;
    int64_t m_bytesReceived = 0;
    int64_t m_downloadBytes = 0;
    int64_t m_uploadBytes = 0;
    int64_t m_transferBytes = 0;
    int64_t m_startWall = 0;
    int64_t m_startMono = 0;
    std::string m_endReason = "closed";
};

} // namespace Avemo::TestServer
