#pragma once
// The reporting half of the packet-loss suite operation: once the next
// transfer stage has started, it asks the test server for its counts
// ("PLOSS") every half second over the connection the send stage registered
// (with that connection's own encryptor, since a connection's key is fixed
// by its first line) and feeds them into the running stage's calculator,
// until that stage ends or every datagram sent has been counted. Then it
// keeps the echo latencies and lets the connection go, which ends the
// registration on the server.
#include "suite/stages/PacketLossOperationStage.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Avemo {

class CommandEncryptor;
class PacketLossSuiteOperation;
class UDPLatencyReceiver;
struct LossSendProgress;

class PacketLossGetReportStage : public PacketLossOperationStage {
public:
    PacketLossGetReportStage(boost::shared_ptr<Suite> suite, const Config::Stage& settings,
                             boost::weak_ptr<PacketLossSuiteOperation> operation,
                             boost::shared_ptr<ConnectionResolver> resolver, boost::shared_ptr<ISocket> controlSocket,
                             boost::shared_ptr<CommandEncryptor> controlEncryptor,
                             boost::shared_ptr<const LossSendProgress> progress,
                             boost::shared_ptr<ThroughputCalculator> calculator);

    void run() override;
    // The report owns the echo receiver from here on: the receiver's own
    // thread may have ended, and the operation forgets it when a later
    // transfer stage starts sending anew, while this stage has yet to
    // collect its latencies.
    void setEchoReceiver(boost::shared_ptr<UDPLatencyReceiver> receiver) { m_echoReceiver = std::move(receiver); }

private:
    bool isDone();

    boost::weak_ptr<PacketLossSuiteOperation> m_operation;
    // The send stage's: the counts are judged against it, and its count
    // sent is the stage's (datagrams may leave after the stage took over).
    boost::shared_ptr<const LossSendProgress> m_progress;
    boost::shared_ptr<UDPLatencyReceiver> m_echoReceiver;
};

} // namespace Avemo
