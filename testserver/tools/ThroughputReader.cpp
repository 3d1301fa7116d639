// Measures the test server's aggregate throughput on loopback: N connections
// each greet, keep two DOWNLOAD requests outstanding (or stream UPLOADs) and
// move bytes for a fixed time; prints Gbit/s. Only for 127.0.0.1 or ::1.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each DOWNLOAD or UPLOAD moves 256 MiB, 268435456 bytes.
constexpr long long kRequest = 256LL * 1024 * 1024;

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        // Any failed connection ends the whole program.
        std::exit(1);
    }
    // Five-second time-outs make a stalled server end a worker's recv or send with an error
    // instead of hanging the final join.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

bool sendText(int fd, const std::string& text)
{
    // A short send counts as failure; nothing is retried.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void greet(int fd)
{
    char reply[4096];
    // One reply read is taken as the greeting answer; its content is not checked.
    if (!sendText(fd, "HI\n") || ::recv(fd, reply, sizeof(reply), 0) <= 0) {
        std::fprintf(stderr, "greeting failed\n");
        std::exit(1);
    }
}

void downloadWorker(int port, const std::atomic<bool>& running, std::atomic<long long>& total)
{
    const int fd = connectLoopback(port);
    greet(fd);
    const std::string command = "DOWNLOAD " + std::to_string(kRequest) + "\n";
    // Two requests outstanding keep the server's next reply queued while the first one drains.
    sendText(fd, command + command);
    std::vector<char> buffer(1 << 20);
    long long inRequest = 0;
    while (running.load()) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        total += n;
        inRequest += n;
        // Subtracting instead of zeroing keeps the overshoot, which belongs to the next reply;
        // each completed 256 MiB sends one more request, so two stay in flight.
        if (inRequest >= kRequest) {
            inRequest -= kRequest;
            sendText(fd, command);
        }
    }
    ::close(fd);
}

void uploadWorker(int port, const std::atomic<bool>& running, std::atomic<long long>& total)
{
    const int fd = connectLoopback(port);
    greet(fd);
    std::vector<char> payload(1 << 20, 'x');
    char reply[4096];
    while (running.load()) {
        // The command counts against kRequest: "UPLOAD 268435456 10000 16\n" is 26 bytes, so
        // 268435430 payload bytes follow it.
        const std::string command = "UPLOAD " + std::to_string(kRequest) + " 10000 16\n";
        if (!sendText(fd, command)) {
            break;
        }
        long long remaining = kRequest - static_cast<long long>(command.size());
        total += static_cast<long long>(command.size());
        while (remaining > 0 && running.load()) {
            // A send may take fewer bytes; remaining falls only by what went.
            const ssize_t n = ::send(fd, payload.data(), std::min<long long>(remaining, payload.size()), MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            remaining -= n;
            total += n;
        }
        // Stopping mid-upload leaves bytes remaining and ends the worker; otherwise one reply is
        // read before the next UPLOAD.
        if (remaining > 0 || ::recv(fd, reply, sizeof(reply), 0) <= 0) {
            break;
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT CONNECTIONS [SECONDS] [download|upload]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int connections = std::atoi(argv[2]);
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
    const bool upload = argc > 4 && std::string(argv[4]) == "upload";
    std::atomic<bool> running{true};
    std::atomic<long long> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        // Only the exact word "upload" picks uploads; anything else, or nothing, downloads.
        threads.emplace_back(upload ? uploadWorker : downloadWorker, port, std::cref(running), std::ref(total));
    }
    // Skip the first second so that slow start and thread start-up do not count.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // total is summed by every worker, so the difference over the window is the aggregate.
    const long long before = total.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long moved = total.load() - before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running = false;
    for (auto& thread : threads) {
        thread.join();
    }
    std::printf("%s %d connections: %.2f Gbit/s (%lld bytes in %.2f s)\n", upload ? "upload" : "download",
                connections, moved * 8.0 / elapsed / 1e9, moved, elapsed);
    return 0;
}
