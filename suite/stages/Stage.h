#pragma once
// A test stage that talks to the test server over one TCP connection: it
// connects through the connection resolver, greets the server, sends command
// lines through its own command encryptor and reports progress.
//
// One object is one connection and runs on one worker thread. stop() and
// close() come from other threads: they touch only the two flags and the
// socket pointer, which is loaded and stored atomically. The stage's monitor
// reads the meter (what the kernel moved, published atomically) and the
// count of bytes sent, which is atomic.
#include "suite/Error.h"
#include "suite/ISocket.h"
#include "suite/Outcome.h"
#include "suite/stages/BaseStage.h"
#include "suite/stages/StageStepResult.h"
#include "suite/stages/TransferMeter.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace Avemo {

class CommandEncryptor;
class ConnectionResolver;
namespace EngineStats {
class ConnectionStats;
}

class Stage : public BaseStage {
public:
    // Engine time and wall-clock microseconds, as the suite clock gives them.
    using Timestamp = std::pair<int64_t, int64_t>;

    static constexpr size_t kGreetingReplySize = 4095;
    static constexpr size_t kCapabilitiesReplySize = 1024;

    // plain: this connection speaks plain text whatever the suite uses.
    Stage(boost::shared_ptr<Suite> suite, const Config::Stage& config,
          boost::shared_ptr<ThroughputCalculator> throughputCalculator,
          boost::shared_ptr<ConnectionResolver> connectionResolver, Timestamp startTime, bool plain,
          boost::weak_ptr<IProgressListener> listenerOverride = boost::weak_ptr<IProgressListener>(),
          boost::shared_ptr<EngineStats::ConnectionStats> connectionStats =
              boost::shared_ptr<EngineStats::ConnectionStats>());
    ~Stage() override;

    void close() override;
    void stop() override;
    boost::shared_ptr<IProgressListener> listener() override;

    // The greeting; on failure the error has also gone to onError.
    virtual Error hello();
    // Opens the connection; on failure the error has also gone to onError.
    virtual Error connect();
    // The stage kind's number; greeting failures carry it as their code.
    virtual int type() = 0;
    virtual void reportError(int code, const std::string& text);
    virtual void onError(const Error& error);
    // The cause of a read that ended with nothing: the server's side closed.
    static Error closedByServer(int code) { return Error(code, "the server closed the connection"); }
    // A decoded reply line as words for a message: without its line end,
    // printable.
    static std::string replyWords(const std::string& decoded);
    // Hands the bytes moved since the last report to the throughput
    // calculator, at most once per report interval unless forced.
    virtual void onProgress(bool force);
    virtual void finish();
    // The end of a transfer connection: its record's close time, the
    // calculator brought up to date, then the completion (unless closed).
    void finishTransfer();
    // Counts bytes moved since the last progress report: for a transfer the
    // kernel does not count (the kernel accelerator's, or on a socket
    // without the kernel's counts).
    void countBytes(int64_t n) { m_intervalBytes += n; }
    // Hands the transfer to the kernel accelerator when the suite found its
    // device and the stage allows it: line as it would be sent (before
    // encoding), the bytes per request and the stage's buffer size. True
    // when the accelerator carried the transfer to its end.
    bool accelerate(const std::string& line, int64_t transferSize, uint32_t bufferSize);
    // What the kernel moved for this connection (a download or upload).
    // Read on the report clock by the stage's monitor, or by the worker at
    // its own reports where no monitor runs (the default); the runner
    // chooses before the worker starts, or after it only when the monitor
    // it meant to start never ran, so one thread reads it.
    TransferMeter& meter() { return m_meter; }
    void setMeterReadByMonitor(bool byMonitor) { m_meterReadByMonitor.store(byMonitor); }
    // A share of the monitor's count, for this connection's record in the
    // stage's statistics: bytes moved since the last one, at the reading's
    // elapsed time (force: a record now, whatever the sampling interval).
    void recordMoved(int64_t elapsed, int64_t bytes, bool force = false);
    // At least the bytes this connection has handed to the kernel for the
    // peer (command lines and upload payload), for checking what the server
    // says it received: a write is counted before it is made, so no byte
    // can reach the server uncounted. -1 when unknown (the kernel
    // accelerator moves the bytes). Any thread may read it.
    int64_t sentBytes() const { return m_sentBytes.load(std::memory_order_acquire); }
    // Some of this connection's bytes were counted as they were written or
    // read, not as the kernel saw them acknowledged or arrive (a socket the
    // kernel keeps no count for). Any thread may read it.
    bool countedByItsOwnCalls() const { return m_countedByItsOwnCalls.load(std::memory_order_relaxed); }

    std::set<std::string> readCapabilities();
    // Encodes one command line and writes it whole; value: bytes written.
    Outcome<int> sendCommand(const std::string& line);
    // sendCommand for a request whose one reply is read next: what arrived
    // before it was sent (a line the server added to an earlier reply, a
    // reply that came after its own time-out) is dropped first, so that it
    // is never taken for this request's reply. Not for connections that
    // keep several requests outstanding.
    Outcome<int> sendRequest(const std::string& line);
    // Reads one reply line into a buffer of the given size, however the
    // server split it; bytes past it stay for the next reply. Value: the
    // reply's length, never more than the buffer holds.
    Outcome<int> readReply(std::vector<uint8_t>& buffer);
    // Whether a received reply line starts with "ERROR" (with the prefix):
    // plain compares the bytes as they are; otherwise the line is decoded in
    // the connection's mode, no further than the prefix needs.
    bool isErrorReply(const uint8_t* bytes, int64_t length, bool plain);
    bool replyStartsWith(const uint8_t* bytes, int64_t length, const std::string& prefix, bool plain);
    bool isRunning();
    int64_t now();
    Timestamp timestamp();

    unsigned int serverMajor() const { return m_serverMajor; }
    unsigned int serverMinor() const { return m_serverMinor; }
    unsigned int serverPatch() const { return m_serverPatch; }
    const std::string& serverBuild() const { return m_serverBuild; }
    const boost::shared_ptr<CommandEncryptor>& commandEncryptor() const { return m_commandEncryptor; }
    boost::shared_ptr<ISocket> socket() const;
    bool isClosed() const { return m_closed.load() != 0; }
    bool isStopped() const { return m_stopped.load() != 0; }
    const Timestamp& startTime() const { return m_startTime; }
    void setStartTime(const Timestamp& startTime) { m_startTime = startTime; }

protected:
    // Bytes moved since the last progress report; the transfer loop adds to it.
    int64_t m_intervalBytes;
    int64_t m_lastReportTime;
    int64_t m_now;
    std::atomic<int> m_closed;
    std::atomic<int> m_stopped;
    unsigned int m_serverMajor;
    unsigned int m_serverMinor;
    unsigned int m_serverPatch;
    std::string m_serverBuild;
    int64_t m_reportInterval;
    TransferMeter m_meter;
    std::atomic<bool> m_meterReadByMonitor{false};
    // Written by the worker alone (a load and a store, no locked
    // instruction on the write path); read from any thread. Before a write,
    // what it may hand over; after it, less what it did not.
    std::atomic<int64_t> m_sentBytes{0};
    std::atomic<bool> m_countedByItsOwnCalls{false};
    void addSentBytes(int64_t n)
    {
        const int64_t sent = m_sentBytes.load(std::memory_order_relaxed);
        if (sent >= 0)
            m_sentBytes.store(sent + n, std::memory_order_release);
    }
    boost::shared_ptr<EngineStats::ConnectionStats> m_connectionStats;
    boost::shared_ptr<ConnectionResolver> m_connectionResolver;
    boost::shared_ptr<ISocket> m_socket; // only through socket() and storeSocket()
    boost::shared_ptr<CommandEncryptor> m_commandEncryptor;
    boost::weak_ptr<IProgressListener> m_listenerOverride;
    Timestamp m_startTime;
    // Transfer flags this connection needs beyond those of its stage.
    uint8_t m_extraTransferFlags = 0;

    // The stage's connection from now on (a stage that was handed one, or
    // that opened a socket of another kind).
    void storeSocket(const boost::shared_ptr<ISocket>& socket);

private:
    // A new encryptor from the suite; plain switches its modes off.
    void takeCommandEncryptor();
    // Parses the decoded greeting reply; false when it is malformed.
    bool parseGreeting(const std::string& decoded);
    Error protocolError(const std::vector<uint8_t>& raw, const std::string& decoded);

    bool m_plain;
};

} // namespace Avemo
