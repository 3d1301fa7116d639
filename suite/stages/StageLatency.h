#pragma once
// The round-trip time to the test server and its jitter. Over its own
// connection the stage greets the server, reports the server's version, asks
// for the client's public address ("GETIP"), then times a fixed number of
// "PING" lines, each from its send to the reply that echoes its stamp (a
// reply to an earlier request is skipped, never timed). When no TCP ping succeeds it
// times HTTP requests for "latency.txt" on the server's web address instead.
// It reports a reading after every ping and the latency by the configured
// method when done: exactly one completion or one failure per run.
//
// Threads: runs on one worker thread; stop() and close() may come from any
// other, and the loops test both flags before each ping or request. The
// samples belong to the worker thread alone.
#include "suite/Error.h"
#include "suite/ISocket.h"
#include "suite/Reading.h"
#include "suite/Threading.h"
#include "suite/http/HttpClient.h"
#include "suite/stages/Stage.h"
#include "suite/stages/StageStepResult.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <deque>
#include <string>

namespace Avemo {

namespace EngineStats {
class LatencyStats;
}

class StageLatency : public Stage {
public:
    static constexpr uint32_t DefaultPingCount = 5;
    static constexpr size_t PingReplySize = 4096;
    static constexpr size_t AddressReplySize = 199;

    // Receives the responses of the HTTP fallback on the client's request
    // threads and hands them to the waiting worker.
    class EventHandler : public Http::IEventHandler {
    public:
        explicit EventHandler(IThreadFactory& threads);
        void onComplete(const std::string& requestId, const boost::shared_ptr<Http::IResponse>& response) override;
        // The response of the request in flight; empty after timeoutMicros.
        boost::shared_ptr<Http::IResponse> waitForResponse(long long timeoutMicros);

    private:
        boost::shared_ptr<ISemaphore> m_semaphore;
        boost::shared_ptr<ILock> m_lock;
        boost::shared_ptr<Http::IResponse> m_response;
    };

    StageLatency(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                 boost::shared_ptr<EngineStats::LatencyStats> latencyStats,
                 boost::shared_ptr<ConnectionResolver> connectionResolver,
                 boost::shared_ptr<ThroughputCalculator> throughputCalculator,
                 boost::weak_ptr<IProgressListener> listenerOverride = boost::weak_ptr<IProgressListener>());
    ~StageLatency() override;

    void run() override;
    int type() override { return 1; }
    // One progress report.
    virtual void reportPing(bool http);
    // The completion report.
    virtual void reportFinal(bool http);

    StageStepResult runTcp();
    // Asks the server for the client's public address; a failure is only logged.
    void requestClientIp(const boost::shared_ptr<ISocket>& socket);
    // Reads replies until the one that answers the ping with this stamp,
    // skipping the others, all within one receive time-out.
    StageStepResult awaitPong(const boost::shared_ptr<ISocket>& connection, std::vector<uint8_t>& reply,
                              int64_t stamp);
    StageStepResult runHttp();
    Reading latencyStatistic(bool http);
    int64_t jitter();

    uint32_t pingCount() const { return m_pingCount; }
    const std::deque<int64_t>& samples() const { return m_samples; }
    // The web address the HTTP fallback times for a server entry's URL;
    // empty when the URL is.
    static std::string httpLatencyUrl(const std::string& serverUrl);

private:
    std::deque<int64_t> m_samples; // microseconds, in arrival order
    boost::shared_ptr<EngineStats::LatencyStats> m_latencyStats;
    uint32_t m_pingCount;
    Error m_tcpError;
};

// The decimal text of a number; "invalidValue" when it cannot be made.
std::string attributeToString(int value);

} // namespace Avemo
