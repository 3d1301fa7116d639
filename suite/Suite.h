#pragma once
// One test run against one test server. A suite owns its own copy of the
// configuration, runs the configured stages strictly one after another, keeps
// the latest final reading of each stage type, and reports everything through
// one progress listener. It does not start the following stage by itself:
// the listener's owner calls startNextStage again from its stage-completion
// callback until the last stage is done.
//
// Threads: callbacks arrive on stage worker and monitor threads. Every
// operation on mutable state takes the suite's recursive lock. Lock order is
// stage, then throughput calculator, then suite; startNextStage releases the
// suite's lock before it starts the new stage.
//
// Ownership: the creator holds the suite; a running stage holds it while it
// runs; the suite holds its listener but only watches its running stage.
// A listener must not hold the suite it listens to: every callback names it.
#include "suite/ConnectionResolver.h"
#include "suite/ISocketFactory.h"
#include "suite/InterfaceInfo.h"
#include "suite/PayloadBuffer.h"
#include "suite/ProgressListener.h"
#include "suite/Reading.h"
#include "suite/ResolverCache.h"
#include "suite/RunningStage.h"
#include "suite/SuiteClock.h"
#include "suite/SuiteServer.h"
#include "suite/Threading.h"
#include "suite/config/ConnectionScope.h"
#include "suite/config/Stage.h"
#include "suite/config/Suite.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Avemo {

class CommandEncryptor;
class EngineConfiguration;
class IEncryptor;
class PacketLossSuiteOperation;
namespace Http {
class IFactory;
}
namespace EngineStats {
class SuiteStats;
namespace LoadedLatency {
class Measurement;
}
}

class Suite : public boost::enable_shared_from_this<Suite> {
public:
    // Makes the running form of one configured stage with the connection
    // resolvers of its "initial" and "scaled" scopes.
    using StageMaker = boost::function<boost::shared_ptr<RunningStage>(
        const boost::shared_ptr<Suite>& suite, const Config::Stage& stage,
        const boost::shared_ptr<ConnectionResolver>& initial, const boost::shared_ptr<ConnectionResolver>& scaled)>;
    // Resolvers already built for a stage, by scope.
    using ResolverMap = std::map<ConnectionScope, boost::shared_ptr<ConnectionResolver>>;

    static constexpr uint32_t PayloadSize = 0x100000;

    // A suite over the engine configuration's services, with overrideConfig
    // as its configuration when given, else the engine configuration's own
    // (with a fresh id).
    static boost::shared_ptr<Suite> create(const EngineConfiguration& engine,
                                           const boost::optional<Config::Suite>& overrideConfig = boost::none);
    static boost::shared_ptr<Suite> create(const Config::Suite& config, boost::shared_ptr<ISocketFactory> socketFactory,
                                           boost::shared_ptr<SuiteClock> clock,
                                           boost::shared_ptr<IThreadFactory> threadFactory,
                                           boost::shared_ptr<Http::IFactory> httpFactory);
    virtual ~Suite();
    Suite(const Suite&) = delete;
    Suite& operator=(const Suite&) = delete;

    virtual void setProgressListener(boost::shared_ptr<IProgressListener> listener);
    virtual boost::shared_ptr<IProgressListener> progressListener();
    // Starts the next configured stage, if any is left.
    virtual void startNextStage();
    // The running (or last started) stage's index; wraps before the first.
    virtual uint32_t currentStageIndex();
    // The type of the stage at currentStageIndex, or 0 when there is none.
    virtual int currentStageType();
    virtual const Config::Suite& config() const { return m_config; }
    // Nothing fills this slot; it stays empty.
    virtual boost::shared_ptr<SuiteServer> server() const { return m_server; }
    virtual const boost::shared_ptr<ISocketFactory>& socketFactory() const { return m_socketFactory; }
    virtual const boost::shared_ptr<SuiteClock>& clock() const { return m_clock; }
    virtual const boost::shared_ptr<IThreadFactory>& threadFactory() const { return m_threadFactory; }
    // Keeps a copy of the reading under the current stage's type.
    virtual void storeReading(const Reading& reading);
    // Closes the running stage and steps back, so that the same stage can be
    // started again.
    virtual void cancelCurrentStage();
    // A new encryptor for one connection, in the suite's current mode.
    virtual boost::shared_ptr<CommandEncryptor> createCommandEncryptor();

    // {found, reading}: the stored reading of that stage type.
    std::pair<bool, Reading> readingFor(int stageType);
    // Upload payload: n random bytes that stay valid while the suite lives.
    // A suite with an upload stage draws its payload when it is made; any
    // other (a server-selection candidate's, say) holds none until asked.
    const uint8_t* payloadSlice(uint32_t n) { return payload().get(n); }
    // Whether the payload was drawn yet.
    bool holdsPayload() const { return m_payloadHeld.load(std::memory_order_acquire); }
    const boost::shared_ptr<Http::IFactory>& httpFactory() const { return m_httpFactory; }
    // The detailed statistics of every stage, for the saved result.
    const boost::shared_ptr<EngineStats::SuiteStats>& suiteStats() const { return m_suiteStats; }
    // Keeps a copy of the list under the measurement type, replacing any
    // earlier list of that type.
    void addLoadedLatency(int32_t type, const std::deque<EngineStats::LoadedLatency::Measurement>& measurements);
    bool kernelAcceleratorAvailable() const { return m_kernelAcceleratorAvailable; }

    // The greeting's fallback: plain lines from now on.
    // The greeting's fallback switches the modes off one at a time, so that
    // later connections of the suite keep what the server accepted.
    void disableCommandAes();
    void disableCommandRotation();
    void disableCommandEncryption();
    // AES lines from now on, with a fresh rotation key.
    void enableCommandEncryption(boost::shared_ptr<IEncryptor> encryptor);
    // 1..25 when letter rotation is configured, else 0.
    uint8_t randomShiftKey();

    // Called by the running stage when it ends, before the completion
    // callback or after the error callback.
    void onStageFinished();
    // The local end of the route to the test server at `address` (the
    // address the test's connections reached; the server's host name when
    // empty), taken as they took it: from a UDP socket with their source
    // binding, connected, which sends nothing. By the time a test asks, its
    // own connections are closed. Three empty texts when there is no route.
    InterfaceInfo localInterfaceInfo(const std::string& address) const;

    // For stages that draw random numbers: hold lock() while using rng().
    boost::random::mt19937& rng() { return m_rng; }
    const boost::shared_ptr<ILock>& lock() const { return m_lock; }

    // The connection resolver of a stage for a scope, following "use" to the
    // scope it names. With a map, a resolver already built for the scope is
    // reused and a new one is kept in it. An empty result carries the error.
    std::pair<boost::shared_ptr<ConnectionResolver>, Error> createConnectionStrategy(const Config::Stage& stage,
                                                                                     ConnectionScope scope,
                                                                                     ResolverMap* cache = nullptr);

    // How configured stages become running ones. The engine's threaded stage
    // is the default; tests give stand-ins.
    void setStageMaker(StageMaker maker);

protected:
    Suite(const Config::Suite& config, boost::shared_ptr<ISocketFactory> socketFactory,
          boost::shared_ptr<SuiteClock> clock, boost::shared_ptr<IThreadFactory> threadFactory,
          boost::shared_ptr<Http::IFactory> httpFactory);

private:
    uint32_t freshSeed() const;
    std::pair<boost::shared_ptr<ConnectionResolver>, Error> buildResolver(const Config::Stage& stage,
                                                                          ConnectionScope requested,
                                                                          ConnectionScope scope, ResolverMap* cache,
                                                                          int depth);
    void failToStart(const Error& error);
    // The packet-loss operation that runs beside the transfer stages, made
    // as the first stage starts. Called under the lock.
    void startPacketLossOperation(const Config::Stage& firstStage);

    Config::Suite m_config;
    boost::shared_ptr<ISocketFactory> m_socketFactory;
    boost::shared_ptr<SuiteClock> m_clock;
    boost::shared_ptr<IProgressListener> m_listener;
    boost::shared_ptr<IThreadFactory> m_threadFactory;
    boost::shared_ptr<ResolverCache> m_resolverCache;
    std::map<int, Reading> m_readings;
    boost::shared_ptr<EngineStats::SuiteStats> m_suiteStats;
    boost::shared_ptr<SuiteServer> m_server;
    uint32_t m_stageCounter;
    boost::weak_ptr<RunningStage> m_runningStage;
    boost::shared_ptr<ILock> m_lock;
    bool m_kernelAcceleratorAvailable;
    boost::random::mt19937 m_rng;
    PayloadBuffer& payload();
    std::unique_ptr<PayloadBuffer> m_payload;
    std::once_flag m_payloadOnce;
    std::atomic<bool> m_payloadHeld{false};
    boost::shared_ptr<CommandEncryptor> m_commandEncryptor;
    boost::shared_ptr<Http::IFactory> m_httpFactory;
    StageMaker m_stageMaker;
    boost::shared_ptr<PacketLossSuiteOperation> m_packetLossOperation;
};

} // namespace Avemo
