/*
 * Implements the suite: it is built over its services, starts the configured stages one at a time
 * through a replaceable stage maker, turns each stage's connection-strategy settings into
 * resolvers, and holds the upload payload, random generator, readings and command-encryption mode.
 * startNextStage picks the next stage under the lock, builds its resolvers, makes the running
 * stage and advances the counter, then starts the stage outside the lock. The running stage calls
 * onStageFinished at its end, and cancelCurrentStage instead steps the counter back. Every
 * connection's encryptor copies its mode from the one suite-wide CommandEncryptor.
 */
#include "suite/Suite.h"

#include "suite/CommandEncryptor.h"
#include "suite/KernelAccelerator.h"
#include "suite/Logger.h"
#include "suite/PacketLossSuiteOperation.h"
#include "suite/RoundRobinConnectionStrategy.h"
#include "suite/SameServerConnectionStrategy.h"
#include "suite/ScopedLock.h"
#include "suite/ThreadedStage.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/stats/SuiteStats.h"

#include <boost/make_shared.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <ctime>

namespace Avemo {

namespace {
// "use" chains longer than the number of scopes must loop.
constexpr int MaxScopeLookups = 3;
// The error code of every configuration failure raised in this file.
constexpr int ConfigurationErrorCode = 16;
} // namespace

boost::shared_ptr<Suite> Suite::create(const EngineConfiguration& engine,
                                       const boost::optional<Config::Suite>& overrideConfig)
{
    // Without an override, the suite's configuration is built from the engine configuration
    // itself.
    return create(overrideConfig ? *overrideConfig : Config::Suite(engine), engine.socketFactory(), engine.clock(),
                  engine.threadFactory(), engine.httpFactory());
}

boost::shared_ptr<Suite> Suite::create(const Config::Suite& config, boost::shared_ptr<ISocketFactory> socketFactory,
                                       boost::shared_ptr<SuiteClock> clock,
                                       boost::shared_ptr<IThreadFactory> threadFactory,
                                       boost::shared_ptr<Http::IFactory> httpFactory)
{
    // The constructor is protected; a derived shell lets make_shared reach it.
    struct Made : Suite {
        Made(const Config::Suite& c, boost::shared_ptr<ISocketFactory> s, boost::shared_ptr<SuiteClock> k,
             boost::shared_ptr<IThreadFactory> t, boost::shared_ptr<Http::IFactory> h)
            : Suite(c, std::move(s), std::move(k), std::move(t), std::move(h))
        {
        }
    };
    // One allocation holds the suite and its control block, so shared_from_this works from the
    // first call after create returns.
    return boost::make_shared<Made>(config, std::move(socketFactory), std::move(clock), std::move(threadFactory),
                                    std::move(httpFactory));
}

// Several initializers read earlier members (m_rng's seed reads m_clock, the resolver cache reads
// m_threadFactory and m_socketFactory), so they depend on the declaration order in the header and
// break if it changes.
Suite::Suite(const Config::Suite& config, boost::shared_ptr<ISocketFactory> socketFactory,
             boost::shared_ptr<SuiteClock> clock, boost::shared_ptr<IThreadFactory> threadFactory,
             boost::shared_ptr<Http::IFactory> httpFactory)
    : m_config(config),
      m_socketFactory(std::move(socketFactory)),
      m_clock(std::move(clock)),
      m_threadFactory(std::move(threadFactory)),
      m_resolverCache(boost::make_shared<ResolverCache>(m_threadFactory, m_socketFactory, m_config.bindSetting())),
      m_suiteStats(boost::make_shared<EngineStats::SuiteStats>(m_threadFactory)),
      m_stageCounter(0),
      m_lock(m_threadFactory->createLock()),
      m_kernelAcceleratorAvailable(KernelAccelerator::probe()),
      m_rng(freshSeed()),
      m_httpFactory(std::move(httpFactory)),
      m_stageMaker(ThreadedStage::maker(m_suiteStats))
{
    // Drawn now, so that no upload pays for it while it is timed.
    for (const Config::Stage& stage : m_config.stages())
        if (stage.type == Config::StageType::Upload) {
            // One draw is enough however many upload stages there are, so the loop stops at the
            // first.
            payload();
            break;
        }
    // Without a clock there is no suite-wide encryptor: the disable and enable calls then do
    // nothing, and createCommandEncryptor passes no base encryptor and sets no mode.
    if (m_clock) {
        m_commandEncryptor = boost::make_shared<CommandEncryptor>(nullptr, m_threadFactory,
                                                                  static_cast<unsigned int>(m_clock->now()));
        // AES off from the start; the rotation key is 1..25 when rotation is configured, else 0.
        // randomShiftKey takes m_lock, which is already built here.
        m_commandEncryptor->setMode(false, randomShiftKey());
    }
}

Suite::~Suite() = default;

PayloadBuffer& Suite::payload()
{
    // The first caller draws the buffer and concurrent callers wait for it. The release store
    // pairs with the acquire load in holdsPayload, so a true answer means the buffer is fully
    // built.
    std::call_once(m_payloadOnce, [this] {
        m_payload = std::make_unique<PayloadBuffer>(PayloadSize, freshSeed(), *m_threadFactory);
        m_payloadHeld.store(true, std::memory_order_release);
    });
    return *m_payload;
}

uint32_t Suite::freshSeed() const
{
    const int64_t engineNow = m_clock ? m_clock->now() : 0;
    // Wall-clock seconds plus engine microseconds, cut to 32 bits: at 1,000 s and an engine time
    // of 5,000,000 µs the seed is 5,001,000. Without a clock only the seconds count.
    return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) + static_cast<uint64_t>(engineNow));
}

void Suite::addLoadedLatency(int32_t type, const std::deque<EngineStats::LoadedLatency::Measurement>& measurements)
{
    m_suiteStats->addLoadedLatency(type, measurements);
}

void Suite::setStageMaker(StageMaker maker)
{
    ScopedLock guard(m_lock);
    m_stageMaker = std::move(maker);
}

void Suite::setProgressListener(boost::shared_ptr<IProgressListener> listener)
{
    ScopedLock guard(m_lock);
    m_listener = std::move(listener);
}

boost::shared_ptr<IProgressListener> Suite::progressListener()
{
    ScopedLock guard(m_lock);
    return m_listener;
}

// Everything the work after the lock needs is copied out under it: the stage's configuration, the
// new stage and the packet-loss operation.
void Suite::startNextStage()
{
    boost::shared_ptr<RunningStage> stage;
    Error failure;
    boost::shared_ptr<PacketLossSuiteOperation> packetLoss;
    Config::Stage stageConfig;
    {
        ScopedLock guard(m_lock);
        // Past the last stage this returns without telling the listener.
        if (m_stageCounter >= m_config.stages().size())
            return;
        stageConfig = m_config.stages()[m_stageCounter];
        // Only a start at index 0 makes the packet-loss operation, including a restart of the
        // first stage after a cancel.
        if (m_stageCounter == 0)
            startPacketLossOperation(stageConfig);

        auto initial = createConnectionStrategy(stageConfig, ConnectionScope::initial);
        // scaled is built only when initial succeeded; otherwise it takes initial's result, so its
        // error names the initial scope.
        auto scaled = initial.first ? createConnectionStrategy(stageConfig, ConnectionScope::scaled) : initial;
        if (!scaled.first)
            failure = scaled.second;
        else if (!m_stageMaker)
            failure = Error(ConfigurationErrorCode, "Unconfigured stage");
        else
            stage = m_stageMaker(shared_from_this(), stageConfig, initial.first, scaled.first);

        // The counter advances only when a stage was made, so after a failure the next call tries
        // the same stage again.
        if (stage) {
            // Held weakly: the stage keeps itself alive while it runs, and the suite only watches
            // it.
            m_runningStage = stage;
            packetLoss = m_packetLossOperation;
            ++m_stageCounter;
            // Logged after the increment, so the number is 1-based.
            AVEMO_LOG(LogInfo, "Starting stage %u of type %d", m_stageCounter, stageConfig.type);
        } else if (!failure.isError()) {
            // A stage maker that returns nothing without an error still gets reported as a
            // failure.
            failure = Error(ConfigurationErrorCode, "Unconfigured stage");
        }
    }
    // Reported outside the lock because the listener's callback may call back into the suite.
    if (failure.isError()) {
        failToStart(failure);
        return;
    }
    // Outside the suite's lock too: the operation takes its own lock, and
    // the stages it makes take the suite's.
    if (packetLoss)
        packetLoss->onStageStarted(stageConfig, *stage);
    // Outside the suite's lock: the stage takes its own lock as it starts,
    // and the order is stage before suite.
    stage->start();
}

void Suite::startPacketLossOperation(const Config::Stage& firstStage)
{
    // Cleared first, so an operation from an earlier start never outlives a failed attempt to make
    // a new one.
    m_packetLossOperation.reset();
    // A suite without sockets (a test's) measures no packet loss.
    if (!m_socketFactory)
        return;
    // Built without a resolver map, so the operation's resolver and strategy are separate from the
    // stage's own.
    const auto strategy = createConnectionStrategy(firstStage, ConnectionScope::initial);
    if (strategy.first)
        m_packetLossOperation =
            boost::make_shared<PacketLossSuiteOperation>(shared_from_this(), m_config.packetLoss(), strategy.first);
}

void Suite::failToStart(const Error& error)
{
    // A run that waits for the stage's end would wait forever if this went
    // unreported: the listener hears of it as of any failed stage.
    AVEMO_LOG(LogError, "%s", error.message().c_str());
    // The listener is read under the lock but called without it.
    if (boost::shared_ptr<IProgressListener> listener = progressListener())
        listener->onError(shared_from_this(), error);
}

std::pair<boost::shared_ptr<ConnectionResolver>, Error> Suite::createConnectionStrategy(const Config::Stage& stage,
                                                                                        ConnectionScope scope,
                                                                                        ResolverMap* cache)
{
    // The requested scope is kept apart from the scope being followed, so a loop's error names the
    // scope that was asked for.
    return buildResolver(stage, scope, scope, cache, 0);
}

std::pair<boost::shared_ptr<ConnectionResolver>, Error> Suite::buildResolver(const Config::Stage& stage,
                                                                             ConnectionScope requested,
                                                                             ConnectionScope scope, ResolverMap* cache,
                                                                             int depth)
{
    using Result = std::pair<boost::shared_ptr<ConnectionResolver>, Error>;
    // The map is keyed by the scope reached at this step, not by the one requested. If scaled says
    // "use initial", its resolver is stored under initial, and a later request for scaled follows
    // the chain again and finds it there.
    if (cache) {
        auto found = cache->find(scope);
        if (found != cache->end())
            return Result(found->second, Error());
    }
    auto configured = stage.connectionStrategies.find(scope);
    // A missing or empty entry fails with the name of the scope reached, which may differ from the
    // one requested.
    if (configured == stage.connectionStrategies.end() || !configured->second)
        return Result(nullptr, Error(ConfigurationErrorCode,
                                     "No connection strategy defined for scope " + connectionScopeName(scope)));

    const Config::ConnectionStrategy& setting = *configured->second;
    boost::shared_ptr<ConnectionStrategy> strategy;
    switch (setting.type) {
    case Config::ConnectionStrategy::Lookup: {
        // depth starts at 0 and each Lookup adds one, so three hops are allowed. In
        // initial→scaled→initial→scaled the third hop arrives at depth 3, and the Lookup found
        // there fails.
        if (depth >= MaxScopeLookups)
            return Result(nullptr, Error(ConfigurationErrorCode, "Connection strategy for scope " +
                                                                     connectionScopeName(requested) +
                                                                     " refers back to itself"));
        // The cast relies on the type tag matching the object's real type.
        const auto& lookup = static_cast<const Config::LookupConnectionStrategy&>(setting);
        return buildResolver(stage, requested, lookup.scope, cache, depth + 1);
    }
    case Config::ConnectionStrategy::SingleServer:
        // A single server is a round-robin over one server with no skip.
        strategy = boost::make_shared<RoundRobinConnectionStrategy>(m_config.testServers(),
                                                                    m_threadFactory->createLock(), 1, 0);
        break;
    case Config::ConnectionStrategy::RoundRobin: {
        const auto& roundRobin = static_cast<const Config::RoundRobinConnectionStrategy&>(setting);
        strategy = boost::make_shared<RoundRobinConnectionStrategy>(
            m_config.testServers(), m_threadFactory->createLock(), roundRobin.numServers, roundRobin.skip);
        break;
    }
    case Config::ConnectionStrategy::SameServer:
        strategy = boost::make_shared<SameServerConnectionStrategy>(m_config.testServers(),
                                                                    m_threadFactory->createLock());
        break;
    // An unknown type gets the same error as a missing one.
    default:
        return Result(nullptr, Error(ConfigurationErrorCode,
                                     "No connection strategy defined for scope " + connectionScopeName(scope)));
    }
    // Each resolver gets its own strategy and its own lock from the thread factory, but all of
    // them share the suite's resolver cache.
    auto resolver = boost::make_shared<ConnectionResolver>(m_resolverCache, m_config, stage, m_socketFactory, strategy);
    if (cache)
        (*cache)[scope] = resolver;
    return Result(resolver, Error());
}

uint32_t Suite::currentStageIndex()
{
    ScopedLock guard(m_lock);
    // Before the first stage the counter is 0 and the index wraps to 0xFFFFFFFF.
    return m_stageCounter - 1;
}

int Suite::currentStageType()
{
    ScopedLock guard(m_lock);
    const uint32_t index = m_stageCounter - 1;
    // A wrapped index exceeds the stage count, so the answer before the first stage is 0.
    return index < m_config.stages().size() ? m_config.stages()[index].type : 0;
}

void Suite::storeReading(const Reading& reading)
{
    ScopedLock guard(m_lock);
    // currentStageType takes m_lock again, which works because the lock is recursive. Before the
    // first stage, readings are stored under type 0.
    m_readings[currentStageType()] = reading;
}

std::pair<bool, Reading> Suite::readingFor(int stageType)
{
    ScopedLock guard(m_lock);
    auto found = m_readings.find(stageType);
    if (found == m_readings.end())
        return {false, Reading()};
    return {true, found->second};
}

void Suite::cancelCurrentStage()
{
    boost::shared_ptr<RunningStage> stage;
    uint32_t counter;
    {
        ScopedLock guard(m_lock);
        // An expired or missing stage leaves the counter as it is.
        stage = m_runningStage.lock();
        if (!stage)
            return;
        m_runningStage.reset();
        // After the second stage has started the counter is 2; a cancel makes it 1, and the next
        // startNextStage starts stages()[1] again. The log below prints this 1, the cancelled
        // stage's zero-based index.
        counter = --m_stageCounter;
        // Later stages of the run have no packet-loss operation unless stage 0 is started again.
        m_packetLossOperation.reset();
    }
    // Outside the suite's lock: the stage's lock comes before the suite's.
    stage->closeAll();
    AVEMO_LOG(LogInfo, "Stage %u cancelled", counter);
}

void Suite::onStageFinished()
{
    boost::shared_ptr<PacketLossSuiteOperation> packetLoss;
    boost::shared_ptr<ThroughputCalculator> calculator;
    {
        ScopedLock guard(m_lock);
        AVEMO_LOG(LogInfo, "Stage %u completed", m_stageCounter);
        // If the stage is already gone, no calculator is taken and the packet-loss operation is
        // not told of the end.
        if (const boost::shared_ptr<RunningStage> stage = m_runningStage.lock())
            calculator = stage->calculator();
        m_runningStage.reset();
        packetLoss = m_packetLossOperation;
    }
    // Outside the suite's lock: the operation's lock comes before it.
    if (packetLoss && calculator)
        packetLoss->onStageFinished(calculator);
}

boost::shared_ptr<CommandEncryptor> Suite::createCommandEncryptor()
{
    // The seed is read before the lock is taken: engine microseconds, or wall-clock seconds when
    // there is no clock.
    const unsigned int seed =
        static_cast<unsigned int>(m_clock ? m_clock->now() : static_cast<int64_t>(std::time(nullptr)));
    ScopedLock guard(m_lock);
    // The new encryptor is given the suite encryptor's current IEncryptor and copies its AES flag
    // and rotation key, so it follows whatever the greeting last settled.
    auto encryptor = boost::make_shared<CommandEncryptor>(
        m_commandEncryptor ? m_commandEncryptor->encryptor() : nullptr, m_threadFactory, seed);
    if (m_commandEncryptor)
        encryptor->setMode(m_commandEncryptor->isAes(), m_commandEncryptor->rotationKey());
    return encryptor;
}

void Suite::disableCommandAes()
{
    ScopedLock guard(m_lock);
    if (m_commandEncryptor)
        m_commandEncryptor->setAes(false);
}

void Suite::disableCommandRotation()
{
    ScopedLock guard(m_lock);
    if (m_commandEncryptor)
        m_commandEncryptor->setRotationKey(0);
}

void Suite::disableCommandEncryption()
{
    // Each half takes the lock on its own.
    disableCommandAes();
    disableCommandRotation();
}

void Suite::enableCommandEncryption(boost::shared_ptr<IEncryptor> encryptor)
{
    ScopedLock guard(m_lock);
    if (!m_commandEncryptor)
        return;
    // Does nothing when the suite has no encryptor. The rotation key is drawn again, and stays 0
    // when rotation is not configured.
    m_commandEncryptor->setEncryptor(std::move(encryptor));
    m_commandEncryptor->setAes(true);
    m_commandEncryptor->setRotationKey(randomShiftKey());
}

uint8_t Suite::randomShiftKey()
{
    // The lock guards m_rng. Because it is recursive, this can be called from code that already
    // holds it, such as enableCommandEncryption.
    ScopedLock guard(m_lock);
    if (!m_config.isCommandRotationEnabled())
        return 0;
    // Both ends are included: 1 through 25.
    boost::random::uniform_int_distribution<int> key(1, 25);
    return static_cast<uint8_t>(key(m_rng));
}

InterfaceInfo Suite::localInterfaceInfo(const std::string& address) const
{
    // The port and the IPv6 setting always come from the configured test server, even when an
    // address is given.
    const ServerEntry& server = m_config.testServer();
    const boost::shared_ptr<INameResolver> resolver = m_socketFactory->createNameResolver();
    if (!resolver)
        return InterfaceInfo();
    resolver->setIpv6Disabled(server.ipv6Disabled);
    const boost::shared_ptr<ResolvedAddresses> addresses = resolver->resolve(address.empty() ? server.host : address);
    if (!addresses)
        return InterfaceInfo();
    // A resolver, address list or socket that cannot be made gives an empty result.
    const boost::shared_ptr<ISocket> socket = m_socketFactory->createUdpSocket(addresses, server.port, 3);
    if (!socket)
        return InterfaceInfo();
    socket->setBinding(m_config.bindSetting());
    // A socket that did not open has no local end to ask about; the failed
    // open has already said why.
    const InterfaceInfo info = socket->open().ok ? socket->interfaceInfo() : InterfaceInfo();
    // Closed whether or not the open succeeded.
    socket->close();
    return info;
}

} // namespace Avemo
