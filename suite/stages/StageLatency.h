#pragma once
// The round-trip time to the test server and its jitter. Over its own
// connection the stage greets the server, reports the server's version, asks
// for the client's public address ("GETIP"), then times a fixed number of
// "PING" lines, each from its send to its reply (PingPairing: the reply that
// repeats its stamp, in whatever words; one that carries none answers in
// turn; a reply to an earlier request is skipped, never timed). When no TCP
// ping succeeds it times HTTP requests for "latency.txt" on the server's web
// address instead. It reports a reading after every ping and the latency by
// the configured method when done: exactly one completion or one failure per
// run.
//
// A ping is timed from its send to its reply's arrival as the kernel stamped
// it, so that what happens between that arrival and the read (a busy
// scheduler, a stop of the process) is not timed. A ping whose sending a
// stop held up (Ctrl-Z, SIGSTOP), or an HTTP request during which the
// process was stopped, timed the stop, not the network: it is no sample,
// and the ping (or request) is made again, at most as many times in all as the stage has pings (beyond
// that the round trip is lost), so that a process stopped again and again
// still ends. Without a single sample the stage fails and says why.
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
class PingPairing;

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
    // skipping the others, all within one receive time-out; interrupted is
    // set when the kernel said that a wait was interrupted (a stop).
    StageStepResult awaitPong(const boost::shared_ptr<ISocket>& connection, std::vector<uint8_t>& reply,
                              int64_t stamp, PingPairing& pairing, bool& interrupted);
    StageStepResult runHttp();
    Reading latencyStatistic(bool http);
    int64_t jitter();

    uint32_t pingCount() const { return m_pingCount; }
    const std::deque<int64_t>& samples() const { return m_samples; }
    // The web address the HTTP fallback times for a server entry's URL;
    // empty when the URL is.
    static std::string httpLatencyUrl(const std::string& serverUrl);

private:
    // Whether the process was stopped between the engine times start and
    // end (of a round trip or of its sending); logs it and counts it.
    bool spannedStop(int64_t start, int64_t end, const char* what);
    // One more ping or request in place of one a stop spoiled; false once
    // the stage has made as many again as it has pings (the spoiled one is
    // then lost).
    bool takeRepeat();
    // The failure of a part that ended without a sample.
    StageStepResult noSampleResult(int code, const char* ended) const;

    std::deque<int64_t> m_samples; // microseconds, in arrival order
    boost::shared_ptr<EngineStats::LatencyStats> m_latencyStats;
    uint32_t m_pingCount;
    Error m_tcpError;
    uint32_t m_repeatsLeft; // as many as the pings, for the stage's both parts
    uint32_t m_stopSpans = 0; // round trips that came across a stop
    // The address request's reply did not come in time: a "YOURIP" line
    // may still come, and is no ping's reply.
    bool m_addressReplyOwed = false;
};

// The decimal text of a number; "invalidValue" when it cannot be made.
std::string attributeToString(int value);

} // namespace Avemo
