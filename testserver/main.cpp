// kestrun-testserver: the reference test server of the line protocol.
#include "testserver/ServerConfig.h"
#include "testserver/SocketIo.h"
#include "testserver/TestServer.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main(int argc, char** argv)
{
    using namespace Avemo::TestServer;
    // The arguments without the program name.
    const ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.config) {
        // Usage after --help goes to standard output with status 0; errors go to standard error.
        std::fputs(parsed.message.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
        return parsed.exitStatus;
    }
    // Every thread inherits the blocked signals; only sigwait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A peer closing mid-write then makes send fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    TestServer server(*parsed.config);
    const std::string error = server.start();
    if (!error.empty()) {
        std::fprintf(stderr, "kestrun-testserver: %s\n", error.c_str());
        return 1;
    }
    if (server.httpPort() != 0) {
        std::printf("http on %s\n", hostPortText(server.host(), server.httpPort()).c_str());
    }
    std::printf("listening on %s\n", hostPortText(server.host(), server.port()).c_str());
    // Flushed so a process reading this output sees the port before the server waits.
    std::fflush(stdout);

    int received = 0;
    // Either SIGINT or SIGTERM ends the wait; stop() then joins every thread.
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
