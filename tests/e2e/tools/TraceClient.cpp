// kestrun-trace-client PORT HOST [CONFIG]: the engine's traceroute stage,
// run as a suite of one stage against the test server at 127.0.0.1:PORT,
// with AES command lines as in a real run. Prints every log line of the
// engine as "[level] message" on standard output, then "completed" or
// "error <code>: <message>". Exit status 0 on completion, 1 on a stage
// error, 2 when nothing came within 15 s, 64 for a bad command line.
// The route-chain tests run it beside the test server.
#include "suite/AESEncryptor.h"
#include "suite/Logger.h"
#include "suite/SocketFactory.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/config/StageKinds.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

class PrintingLogger : public Avemo::ILogger {
public:
    void log(int level, const char* format, const char*, const char*, int line, ...) override
        __attribute__((format(printf, 3, 7)))
    {
        va_list args;
        va_start(args, line);
        const std::string message = Avemo::formatMessage(format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(m_mutex);
        std::printf("[%s] %s\n", levelToString(level).c_str(), message.c_str());
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

class EndListener : public Avemo::IProgressListener {
public:
    explicit EndListener(boost::shared_ptr<Avemo::ISemaphore> ended) : m_ended(std::move(ended)) {}
    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading&) override {}
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading&) override
    {
        std::printf("completed\n");
        std::fflush(stdout);
        status = 0;
        m_ended->post();
    }
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error) override
    {
        std::printf("error %d: %s\n", error.code(), error.message().c_str());
        std::fflush(stdout);
        status = 1;
        m_ended->post();
    }
    std::atomic<int> status{2};

private:
    boost::shared_ptr<Avemo::ISemaphore> m_ended;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: kestrun-trace-client PORT HOST [CONFIG]\n");
        return 64;
    }
    Avemo::setGlobalLogger(boost::make_shared<PrintingLogger>());
    Avemo::Config::Suite config;
    config.setTestServer(Avemo::ServerEntry(1, "", "127.0.0.1", static_cast<uint16_t>(std::stoi(argv[1]))));
    config.stages().push_back(Avemo::Config::Traceroute(argv[2], argc == 4 ? argv[3] : ""));
    auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
    auto suite = Avemo::Suite::create(config, boost::make_shared<Avemo::SocketFactory>(), clock, threads, nullptr);
    suite->enableCommandEncryption(boost::make_shared<Avemo::AESEncryptor>());
    boost::shared_ptr<Avemo::ISemaphore> ended = threads->createSemaphore(0);
    auto listener = boost::make_shared<EndListener>(ended);
    suite->setProgressListener(listener);
    suite->startNextStage();
    if (ended->timedWait(15000000) != 0) {
        std::printf("no end within 15 s\n");
        return 2;
    }
    return listener->status;
}
