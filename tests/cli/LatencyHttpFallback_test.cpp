// The latency stage's HTTP fallback through the libcurl client against the
// reference test server's web port: the server counts the requests.
#include "cli/http/CurlRequestFactory.h"
#include "cli/http/HttpRequestOptions.h"
#include "common/ChildProcess.h"

#include "suite/ProgressListener.h"
#include "suite/SocketFactory.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/config/StageKinds.h"
#include "suite/config/Suite.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stages/StageLatency.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace Avemo;

namespace {

class Heard : public IProgressListenerBase {
public:
    void onProgress(const boost::shared_ptr<Suite>&, const Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        progress.push_back(reading);
    }
    void onStageComplete(const boost::shared_ptr<Suite>&, const Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        completions.push_back(reading);
    }
    void onError(const boost::shared_ptr<Suite>&, const Error& error) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        errors.push_back(error);
    }

    std::mutex m_mutex;
    std::vector<Reading> progress;
    std::vector<Reading> completions;
    std::vector<Error> errors;
};

// The HTTP requests the server logged, summed over its HTTP connections,
// once at least `minimum` have been logged (bounded wait).
int64_t loggedHttpRequests(const std::string& log, int64_t minimum)
{
    int64_t requests = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        requests = 0;
        std::ifstream in(log);
        std::string text;
        while (std::getline(in, text)) {
            boost::system::error_code ec;
            const boost::json::value value = boost::json::parse(text, ec);
            if (ec || !value.is_object())
                continue;
            const boost::json::object& record = value.as_object();
            const boost::json::value* kind = record.if_contains("kind");
            if (kind && *kind == "http" && record.contains("requests"))
                requests += record.at("requests").as_int64();
        }
        if (requests >= minimum)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return requests;
}

TEST(LatencyHttpFallback, RefusedPingsFallBackToOneRequestMoreThanThePingCount)
{
    char path[] = "/tmp/kestrun-fallback-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string log = path;
    int tcpPort = 0;
    int httpPort = 0;
    {
        TestSupport::ChildProcess server({std::string(KESTRUN_BIN_DIR) + "/kestrun-testserver", "--port", "0",
                                          "--http-port", "any", "--quiet", "--log", log, "--error-reply", "PING"});
        std::string line;
        for (int i = 0; i < 2 && server.waitForLine("", line, 5000); ++i) {
            if (line.rfind("http on 127.0.0.1:", 0) == 0)
                httpPort = std::atoi(line.c_str() + 18);
            else
                tcpPort = TestSupport::portFromListeningLine(line);
        }
        ASSERT_GT(tcpPort, 0);
        ASSERT_GT(httpPort, 0);

        // Process-wide, as in the program: never destroyed.
        static Http::HttpRequestOptions* options = new Http::HttpRequestOptions();
        ServerEntry entry(9, "http://127.0.0.1:" + std::to_string(httpPort) + "/speed/upload.php", "127.0.0.1",
                          static_cast<uint16_t>(tcpPort));
        entry.verifyAddresses = 0;
        Config::Suite config(entry);
        Config::Latency stage;
        stage.pingCount = 4;
        config.addStage(stage);
        auto suite = Suite::create(
            config, boost::make_shared<SocketFactory>(),
            boost::make_shared<SuiteClock>(SuiteClock::Monotonic, boost::make_shared<Posix::SystemClock>()),
            boost::make_shared<Posix::ThreadFactory>(), boost::make_shared<Http::CurlRequestFactory>(options));
        auto heard = boost::make_shared<Heard>();
        suite->setProgressListener(heard);
        auto latency = boost::make_shared<StageLatency>(
            suite, stage, nullptr, suite->createConnectionStrategy(stage, ConnectionScope::initial).first, nullptr);
        latency->run();
        latency->close();

        EXPECT_TRUE(heard->errors.empty());
        ASSERT_EQ(heard->completions.size(), 1u);
        EXPECT_EQ(heard->completions[0].measuredOverHttp, 1u);
        EXPECT_EQ(heard->progress.size(), 4u);
        // The refused ping is the TCP part's error, carried by the reading.
        EXPECT_EQ(heard->completions[0].error.message(), "Protocol error");
        // Four pings: five requests, the first only warming the connection.
        EXPECT_EQ(loggedHttpRequests(log, 5), 5);
    }
    ::unlink(log.c_str());
}

} // namespace
