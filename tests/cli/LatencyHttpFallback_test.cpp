// The latency stage's HTTP fallback through the libcurl client against the
// reference test server's web port: the server counts the requests.
#include "cli/http/CurlRequestFactory.h"
#include "cli/http/HttpRequestOptions.h"
#include "common/RecordingProgressListener.h"
#include "common/ServerProcess.h"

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
#include <thread>

using namespace Avemo;

using TestServerSupport::ServerProcess;
using TestSupport::RecordingProgressListener;

namespace {

// The HTTP requests the server logged, summed over its HTTP connections,
// once at least `minimum` have been logged (bounded wait).
int64_t loggedHttpRequests(const ServerProcess& server, int64_t minimum)
{
    int64_t requests = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        requests = 0;
        for (const boost::json::object& record : server.records("connection", 0, 0)) {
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
    ServerProcess server({"--http-port", "any", "--error-reply", "PING"});
    ASSERT_GT(server.port(), 0);
    ASSERT_GT(server.httpPort(), 0);

    // Process-wide, as in the program: never destroyed.
    static Http::HttpRequestOptions* options = new Http::HttpRequestOptions();
    ServerEntry entry(9, "http://127.0.0.1:" + std::to_string(server.httpPort()) + "/kestrun/upload", "127.0.0.1",
                      static_cast<uint16_t>(server.port()));
    entry.verifyAddresses = 0;
    Config::Suite config(entry);
    Config::Latency stage;
    stage.pingCount = 4;
    config.addStage(stage);
    auto suite = Suite::create(
        config, boost::make_shared<SocketFactory>(),
        boost::make_shared<SuiteClock>(SuiteClock::Monotonic, boost::make_shared<Posix::SystemClock>()),
        boost::make_shared<Posix::ThreadFactory>(), boost::make_shared<Http::CurlRequestFactory>(options));
    auto heard = boost::make_shared<RecordingProgressListener>();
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
    EXPECT_EQ(loggedHttpRequests(server, 5), 5);
}

} // namespace
