#pragma once
// Packet loss measured beside the transfer stages of every suite. When the
// first download or upload stage starts, a send stage registers with the
// test server and sends "LOSS" datagrams for as long as that stage runs;
// when the next download or upload stage starts, a report stage asks the
// server for its counts and feeds them into that stage's calculator, so its
// readings carry the sent, received, duplicate and highest-id counters. With
// UDP latency on, the server's echoes become "udpParallel" measurements.
//
// Nothing of this is visible but the counters, log lines and measurements:
// a failed loss measurement never fails a stage or a run.
//
// Threads: onStageStarted comes from the thread that starts a stage (never
// under the suite's lock), setControlSocket from the send stage's thread;
// the operation's lock serialises them. Lock order: stage, operation,
// throughput calculator, suite.
//
// Ownership: the suite holds the operation; the stages and the echo
// receiver hold it only weakly and end quietly once it is gone.
#include "suite/ConnectionResolver.h"
#include "suite/RunningStage.h"
#include "suite/Threading.h"
#include "suite/config/StageKinds.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Avemo {

class CommandEncryptor;
class ISocket;
class Suite;
class ThroughputCalculator;
class UDPLatencyReceiver;
struct LossSendProgress;

class PacketLossSuiteOperation : public boost::enable_shared_from_this<PacketLossSuiteOperation> {
public:
    PacketLossSuiteOperation(const boost::shared_ptr<Suite>& suite, const Config::PacketLoss& settings,
                             boost::shared_ptr<ConnectionResolver> strategy);
    virtual ~PacketLossSuiteOperation();

    // Every stage the suite starts, before it runs: the first transfer stage
    // starts the sending, the next one the reporting.
    void onStageStarted(const Config::Stage& stage, RunningStage& running);
    // The end of every stage the suite ran (before its completion is
    // delivered, which may end the run): the echo latencies of the stage
    // the datagrams were sent beside are stored now, since the report that
    // would store them last runs until the next transfer stage ends, or
    // never runs at all.
    void onStageFinished(const boost::shared_ptr<ThroughputCalculator>& calculator);
    // The send stage's registered connection, the encryptor that speaks its
    // lines, and how far its sending has come.
    virtual void setControlSocket(boost::shared_ptr<ISocket> socket, boost::shared_ptr<CommandEncryptor> encryptor,
                                  boost::shared_ptr<const LossSendProgress> progress);
    // Whether datagrams are still to be counted into this calculator: the
    // count has not yet been handed on to the next stage.
    bool isSendingFor(const boost::shared_ptr<ThroughputCalculator>& calculator);

private:
    // All three run under the lock.
    void start(const boost::shared_ptr<ThroughputCalculator>& calculator);
    void setReportCalculator(const boost::shared_ptr<ThroughputCalculator>& calculator);
    void startReport();

    boost::weak_ptr<Suite> m_suite;
    boost::shared_ptr<ConnectionResolver> m_strategy;
    boost::shared_ptr<ILock> m_lock;
    Config::PacketLoss m_settings;
    boost::shared_ptr<ISocket> m_controlSocket;
    boost::shared_ptr<CommandEncryptor> m_controlEncryptor;
    boost::shared_ptr<const LossSendProgress> m_controlProgress;
    boost::shared_ptr<ThroughputCalculator> m_reportCalculator;
    boost::shared_ptr<ThroughputCalculator> m_sendCalculator;
    boost::shared_ptr<UDPLatencyReceiver> m_echoReceiver;
};

} // namespace Avemo
