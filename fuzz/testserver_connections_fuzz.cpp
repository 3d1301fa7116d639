// Feeds arbitrary client bytes to the test server's connections, in-process:
// the first byte picks the reader.
//   0: a line protocol connection (greeting, mode, command dispatch);
//   1: a connection of the legacy HTTP resources (request headers, bodies);
//   2: a LOSS datagram, which parsed twice reads the same and written back
//      reads the same again.
// The connections run on one end of a socket pair whose other end has sent
// the input and then closed; what the server answers is drained by a second
// thread, so that no answer can hold it up, and that thread stops reading
// after a mebibyte, so that no transfer goes on for long. TRACEROUTE is refused by the
// server's own knob, so that nothing leaves the process.
#include "fuzz/FirstByteDispatch.h"
#include "testserver/CommandConnection.h"
#include "testserver/HttpConnection.h"
#include "testserver/LossRegistry.h"
#include "testserver/ServerContext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Avemo::TestServer::ServerContext;

constexpr size_t kMaxAnswerBytes = 1 << 20;

ServerContext& context()
{
    static ServerContext* const made = [] {
        Avemo::TestServer::ServerConfig config;
        config.quiet = true;
        config.errorCommands = {"TRACEROUTE"};
        config.idleTimeoutMs = 2000;
        return new ServerContext(config);
    }();
    return *made;
}

sockaddr_storage loopbackPeer()
{
    sockaddr_storage peer{};
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    in->sin_family = AF_INET;
    in->sin_port = htons(40000);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return peer;
}

template <typename Connection>
void serve(const uint8_t* data, size_t size)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    // The client's side: everything at once, then its end of sending; a
    // thread reads the answers until the server closes.
    std::thread client([fd = ends[1], data, size] {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        ::shutdown(fd, SHUT_WR);
        // A long transfer (DOWNLOAD, a large resource) is cut short: the
        // server's sends then fail, as when a client goes away.
        char sink[65536];
        size_t received = 0;
        ssize_t n;
        while (received < kMaxAnswerBytes && (n = ::recv(fd, sink, sizeof sink, 0)) > 0)
            received += size_t(n);
        ::shutdown(fd, SHUT_RD);
    });
    static uint64_t id = 0;
    {
        Connection connection(context(), ends[0], loopbackPeer(), ++id);
        connection.run();
    }
    ::close(ends[0]);
    client.join();
    ::close(ends[1]);
}

void lossDatagram(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::asText(data, size);
    const auto datagram = Avemo::TestServer::parseLossDatagram(text);
    const auto again = Avemo::TestServer::parseLossDatagram(text);
    if (datagram.has_value() != again.has_value())
        std::abort();
    if (!datagram)
        return;
    std::string written = "LOSS " + std::to_string(datagram->id) + " " + std::to_string(datagram->sequence) + " " +
                          datagram->clientId;
    if (datagram->clientTime)
        written += " " + std::to_string(*datagram->clientTime);
    written += "\n";
    const auto read = Avemo::TestServer::parseLossDatagram(written);
    for (const auto* other : {&*again, read ? &*read : nullptr})
        if (!other || other->id != datagram->id || other->sequence != datagram->sequence ||
            other->clientId != datagram->clientId || other->clientTime != datagram->clientTime)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::dispatchOnFirstByte(
        data, size, {serve<Avemo::TestServer::CommandConnection>, serve<Avemo::TestServer::HttpConnection>, lossDatagram});
    return 0;
}
