#pragma once
// Small blocking-socket helpers shared by the TCP, HTTP and UDP sides.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace Avemo::TestServer {

// Writes everything, retrying short writes; false when the peer is gone or a
// send time-out passed.
bool sendAll(int fd, const char* data, size_t size);
inline bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

// The address without port; IPv4-mapped IPv6 addresses in their IPv4 form.
std::string addressText(const sockaddr_storage& address);
int addressPort(const sockaddr_storage& address);
std::string hostPortText(const std::string& host, int port);

void setTimeouts(int fd, int64_t millis);
// Closing after this sends a reset instead of an orderly end. Bytes already
// written are first given up to two seconds to reach the peer, since a reset
// throws away whatever is still queued.
void armReset(int fd);

} // namespace Avemo::TestServer
