#pragma once
// The sending half of the packet-loss suite operation: during the first
// transfer stage of a suite it registers with the test server over a TCP
// connection of its own, hands that connection (and the encryptor that
// speaks its lines) to the operation for the later "PLOSS" queries, and
// sends "LOSS" datagrams, counted into the transfer stage's calculator,
// until that stage ends or the operation no longer wants them.
#include "suite/stages/PacketLossOperationStage.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Avemo {

class PacketLossSuiteOperation;
struct LossSendProgress;

class PacketLossSendStage : public PacketLossOperationStage {
public:
    // Opens the UDP socket; without one the stage does nothing.
    PacketLossSendStage(boost::shared_ptr<Suite> suite, const Config::Stage& settings,
                        boost::weak_ptr<PacketLossSuiteOperation> operation,
                        boost::shared_ptr<ConnectionResolver> resolver,
                        boost::shared_ptr<ThroughputCalculator> calculator);

    void run() override;
    // Closes the UDP socket as well.
    void close() override;
    const boost::shared_ptr<ISocket>& udpSocket() const { return m_udp; }
    const boost::shared_ptr<LossSendProgress>& progress() const { return m_progress; }

private:
    // The operation is there, counts into this stage's calculator, and the
    // calculator's stage still runs.
    bool maySend();

    boost::weak_ptr<PacketLossSuiteOperation> m_operation;
    boost::shared_ptr<ISocket> m_udp;
    boost::shared_ptr<LossSendProgress> m_progress;
};

} // namespace Avemo
