/*
 * Tests the suite as it runs configured stages one after another, keeps the latest reading of each
 * stage type, and lets go of itself and its stages once a run ends. It also tests how the suite
 * builds command encryptors, connection resolvers, payload slices and interface queries. Most
 * tests replace the stage maker with one that makes StandInStage objects; each ends on its own
 * thread or inside start, stores a reading, tells the suite it finished and reports the
 * completion. RunListener then starts the next stage from that callback until the last stage, and
 * then posts a semaphore that the test waits on with a bound.
 */
#include "support/LogCapture.h"
#include "FakeNetwork.h"
#include "suite/CommandEncryptor.h"
#include "suite/IEncryptor.h"
#include "suite/StartThread.h"
#include "suite/Suite.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Avemo::Config::ConnectionStrategyMap;
using Avemo::ConnectionScope;

// Five seconds in microseconds, the bound on every semaphore wait. A hung run then fails its test
// instead of blocking the whole suite of tests.
constexpr long long WaitMicros = 5000000;

// The logged texts that start with prefix, in order.
std::vector<std::string> linesStartingWith(const KestrunTest::CapturingLogger& log, const std::string& prefix)
{
    // compare with the prefix length matches only at the start of a message. A message shorter
    // than the prefix never matches.
    std::vector<std::string> found;
    for (const KestrunTest::LogLine& line : log.lines())
        if (line.message.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line.message);
    return found;
}

// Waits (bounded) until nothing holds the object any more.
template <typename T>
bool expires(const boost::weak_ptr<T>& object)
{
    // Polls every millisecond for up to five seconds. The last owner may be a stage thread that
    // lets go only after its callback has returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!object.expired()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Records the events of a run and starts each next stage from the
// completion callback, as the client does. Holds no suite.
class RunListener : public Avemo::IProgressListener {
public:
    // done starts at zero. A wait on it blocks until the last completion or an error posts it.
    explicit RunListener(Avemo::IThreadFactory& threads) : done(threads.createSemaphore(0)) {}

    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading&) override {}
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>& suite, const Avemo::Reading& reading) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            completed.push_back(reading);
        }
        // Starts the next stage from inside the callback, on whatever thread completed the current
        // one. After the last stage, whose index plus one equals the stage count, it posts done
        // instead.
        if (suite->currentStageIndex() + 1 < suite->config().stages().size())
            suite->startNextStage();
        else
            done->post();
    }
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            errors.push_back(error);
        }
        // Any error ends the run: done is posted and no further stage is started.
        done->post();
    }

    std::vector<Avemo::Reading> completedReadings()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return completed;
    }
    std::vector<Avemo::Error> errorList()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return errors;
    }

    boost::shared_ptr<Avemo::ISemaphore> done;

private:
    std::mutex m_mutex;
    std::vector<Avemo::Reading> completed;
    std::vector<Avemo::Error> errors;
};

// Stands in for a threaded stage: ends on a thread of its own (or at once
// inside start) the way a stage ends, holding its suite while it runs.
class StandInStage : public Avemo::RunningStage,
                     public Avemo::Runnable,
                     public boost::enable_shared_from_this<StandInStage> {
public:
    StandInStage(boost::shared_ptr<Avemo::Suite> suite, const Avemo::Config::Stage& config, int64_t bytes,
                 bool onThread, boost::shared_ptr<Avemo::ISemaphore> release)
        : m_suite(std::move(suite)), m_config(config), m_bytes(bytes), m_onThread(onThread),
          m_release(std::move(release))
    {
    }

    void start() override
    {
        if (m_onThread)
            ASSERT_TRUE(Avemo::startThread(*m_suite->threadFactory(), shared_from_this()));
        else
            run();
    }
    void run() override
    {
        // When a release semaphore is set, run waits until the test posts it, for at most
        // WaitMicros. This lets a test hold a stage in the running state.
        if (m_release)
            m_release->timedWait(WaitMicros);
        // A stage closed by cancellation returns here without storing a reading or reporting. A
        // cancelled stage therefore never reaches the listener.
        if (m_closed)
            return;
        Avemo::Reading reading;
        reading.stageType = static_cast<uint32_t>(m_config.type);
        reading.bytes = m_bytes;
        reading.progress = 1.0;
        m_suite->storeReading(reading);
        // The local copy keeps the suite valid for the listener call, whatever onStageFinished
        // lets go of.
        boost::shared_ptr<Avemo::Suite> suite = m_suite;
        suite->onStageFinished();
        // The listener is read from the suite only after the stage has finished, so whichever
        // listener is set at that moment gets the completion.
        if (auto listener = suite->progressListener())
            listener->onStageComplete(suite, reading);
    }
    void closeAll() override { m_closed = true; }

    // m_closed is public so the cancel test can see that cancelCurrentStage reached closeAll. It
    // is atomic because run reads it on the stage thread.
    std::atomic<bool> m_closed{false};

private:
    boost::shared_ptr<Avemo::Suite> m_suite;
    Avemo::Config::Stage m_config;
    int64_t m_bytes;
    bool m_onThread;
    boost::shared_ptr<Avemo::ISemaphore> m_release;
};

struct SuiteTest : ::testing::Test {
    boost::shared_ptr<Avemo::Posix::ThreadFactory> threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    boost::shared_ptr<KestrunTest::FakeSocketFactory> sockets = boost::make_shared<KestrunTest::FakeSocketFactory>();
    boost::shared_ptr<Avemo::SuiteClock> clock =
        boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
    Avemo::Config::Suite config;
    // Every suite a test makes shares this listener, unless the test replaces it as the
    // strategy-error test does for each case.
    boost::shared_ptr<RunListener> listener = boost::make_shared<RunListener>(*threads);

    // What the stand-in maker saw, in order.
    std::mutex madeMutex;
    // The maker records the stage types in the order they were made, weak pointers for lifetime
    // checks, and the initial resolver of the last stage made.
    std::vector<int> madeTypes;
    std::vector<boost::weak_ptr<StandInStage>> madeStages;
    boost::shared_ptr<Avemo::ConnectionResolver> lastInitial;
    // The maker reads onThread and release each time it makes a stage. Changing them affects only
    // stages made afterwards.
    bool onThread = true;
    boost::shared_ptr<Avemo::ISemaphore> release;

    SuiteTest()
    {
        // Each server's host resolves to one address, and both addresses accept. The first server
        // therefore resolves on its first probe.
        sockets->names->hosts["one.example"] = {"192.0.2.1"};
        sockets->names->hosts["two.example"] = {"192.0.2.2"};
        sockets->accept("192.0.2.1");
        sockets->accept("192.0.2.2");
        config.setTestServers(
            {Avemo::ServerEntry(1, "", "one.example", 8081), Avemo::ServerEntry(2, "", "two.example", 8082)});
    }

    static Avemo::Config::Stage stage(int type)
    {
        Avemo::Config::Stage s;
        s.type = type;
        return s;
    }

    boost::shared_ptr<Avemo::Suite> makeSuite()
    {
        auto suite = Avemo::Suite::create(config, sockets, clock, threads, nullptr);
        suite->setProgressListener(listener);
        suite->setStageMaker([this](const boost::shared_ptr<Avemo::Suite>& s, const Avemo::Config::Stage& c,
                                    const boost::shared_ptr<Avemo::ConnectionResolver>& initial,
                                    const boost::shared_ptr<Avemo::ConnectionResolver>&) {
            std::lock_guard<std::mutex> guard(madeMutex);
            // Bytes are 100 times the stage's place in making order: the first stage made reports
            // 100, the second 200. The readingFor checks use this to tell whose reading was kept.
            auto made = boost::make_shared<StandInStage>(s, c, 100 * (int64_t(madeTypes.size()) + 1), onThread,
                                                         release);
            madeTypes.push_back(c.type);
            madeStages.push_back(made);
            // Only the initial resolver is kept; the maker ignores the last resolver argument.
            lastInitial = initial;
            return made;
        });
        return suite;
    }

    // The maker runs on stage threads: read what it saw under its mutex.
    std::vector<int> made()
    {
        std::lock_guard<std::mutex> guard(madeMutex);
        return madeTypes;
    }
    std::vector<boost::weak_ptr<StandInStage>> stages()
    {
        std::lock_guard<std::mutex> guard(madeMutex);
        return madeStages;
    }
    boost::shared_ptr<Avemo::ConnectionResolver> initialResolver()
    {
        std::lock_guard<std::mutex> guard(madeMutex);
        return lastInitial;
    }

    void runToEnd(const boost::shared_ptr<Avemo::Suite>& suite)
    {
        // Starts only the first stage and then waits for done. RunListener starts every later
        // stage, so this returns after the last completion or the first error.
        suite->startNextStage();
        ASSERT_EQ(listener->done->timedWait(WaitMicros), 0);
    }
};

TEST_F(SuiteTest, NoStagesStartsNothing)
{
    KestrunTest::LogCapture log;
    auto suite = makeSuite();
    suite->startNextStage();
    EXPECT_TRUE(made().empty());
    EXPECT_TRUE(linesStartingWith(*log, "Starting stage").empty());
    // With no stage started, the index is all ones, the value just before index 0. The type is 0
    // and no reading is stored.
    EXPECT_EQ(suite->currentStageType(), 0);
    EXPECT_EQ(suite->currentStageIndex(), 0xFFFFFFFFu);
    EXPECT_FALSE(suite->readingFor(2).first);
}

TEST_F(SuiteTest, StagesRunInOrderAndReadingsAreKeptPerType)
{
    KestrunTest::LogCapture log;
    config.setStages({stage(2), stage(3), stage(4)});
    auto suite = makeSuite();
    runToEnd(suite);

    EXPECT_EQ(made(), (std::vector<int>{2, 3, 4}));
    ASSERT_EQ(listener->completedReadings().size(), 3u);
    EXPECT_EQ(linesStartingWith(*log, "Starting stage"),
              (std::vector<std::string>{"Starting stage 1 of type 2", "Starting stage 2 of type 3",
                                        "Starting stage 3 of type 4"}));
    // Start and completion lines number stages from 1, while currentStageIndex counts from 0.
    EXPECT_EQ(linesStartingWith(*log, "Stage "),
              (std::vector<std::string>{"Stage 1 completed", "Stage 2 completed", "Stage 3 completed"}));
    // Each completion is logged before the next stage starts.
    std::vector<std::string> order;
    for (const KestrunTest::LogLine& line : log->lines())
        if (line.message.rfind("Stage ", 0) == 0 || line.message.rfind("Starting", 0) == 0)
            order.push_back(line.message.substr(0, 16));
    EXPECT_EQ(order, (std::vector<std::string>{"Starting stage 1", "Stage 1 complete", "Starting stage 2",
                                               "Stage 2 complete", "Starting stage 3", "Stage 3 complete"}));
    for (int type : {2, 3, 4}) {
        const auto stored = suite->readingFor(type);
        ASSERT_TRUE(stored.first) << type;
        EXPECT_EQ(stored.second.stageType, uint32_t(type));
    }
    // Type 3 was the second stage made, so its stored reading has 200 bytes.
    EXPECT_EQ(suite->readingFor(3).second.bytes, 200);
    EXPECT_FALSE(suite->readingFor(7).first);
    EXPECT_EQ(suite->currentStageIndex(), 2u);
    EXPECT_EQ(suite->currentStageType(), 4);

    // Nothing is left to start.
    suite->startNextStage();
    EXPECT_EQ(made().size(), 3u);
}

TEST_F(SuiteTest, TwoStagesOfTheSameTypeKeepTheLaterReading)
{
    config.setStages({stage(3), stage(3)});
    onThread = false; // each stage ends inside start, so the next starts from within it
    auto suite = makeSuite();
    runToEnd(suite);
    EXPECT_EQ(listener->completedReadings().size(), 2u);
    // Both stages have type 3. The second one made reports 200 bytes, so the stored reading is the
    // later one.
    EXPECT_EQ(suite->readingFor(3).second.bytes, 200);
}

TEST_F(SuiteTest, RunLetsGoOfSuiteStagesAndPayload)
{
    config.setStages({stage(2), stage(3)});
    boost::weak_ptr<Avemo::Suite> watched;
    {
        auto suite = makeSuite();
        watched = suite;
        runToEnd(suite);
    }
    EXPECT_TRUE(expires(watched));
    for (const auto& stage : stages())
        EXPECT_TRUE(expires(stage));
}

TEST_F(SuiteTest, SuiteReleasedWhileAStageRunsIsFreedWhenTheStageEnds)
{
    config.setStages({stage(2)});
    release = threads->createSemaphore(0);
    boost::weak_ptr<Avemo::Suite> watched;
    {
        auto suite = makeSuite();
        watched = suite;
        suite->startNextStage();
    }
    // The running stage still holds its suite.
    EXPECT_FALSE(watched.expired());
    // Posting lets the stage finish. After it reports and returns, its hold on the suite was the
    // last one, and the suite goes.
    release->post();
    ASSERT_EQ(listener->done->timedWait(WaitMicros), 0);
    EXPECT_TRUE(expires(watched));
    EXPECT_TRUE(expires(stages().at(0)));
}

TEST_F(SuiteTest, CancelStepsBackSoTheSameStageStartsAgain)
{
    KestrunTest::LogCapture log;
    config.setStages({stage(2), stage(3)});
    release = threads->createSemaphore(0);
    auto suite = makeSuite();

    suite->cancelCurrentStage(); // nothing running: nothing changes
    EXPECT_EQ(suite->currentStageIndex(), 0xFFFFFFFFu);

    suite->startNextStage();
    EXPECT_EQ(suite->currentStageIndex(), 0u);
    boost::shared_ptr<StandInStage> first = stages().at(0).lock();
    ASSERT_TRUE(first);
    suite->cancelCurrentStage();
    EXPECT_TRUE(first->m_closed);
    // Cancelling steps the index back by one, here to the value before the first stage. The next
    // startNextStage therefore makes stage 0 again.
    EXPECT_EQ(suite->currentStageIndex(), 0xFFFFFFFFu);
    // The cancellation message numbers stages from 0, unlike the start and completion lines.
    EXPECT_EQ(log->count(Avemo::LogInfo, "Stage 0 cancelled"), 1u);
    release->post(); // the cancelled stand-in ends without reporting
    first.reset();

    release.reset(); // the stages from now on end at once
    runToEnd(suite);
    // Type 2 was made twice, once for the cancelled try and once for the rerun, and then type 3
    // was made. Only the two stages that finished reported.
    EXPECT_EQ(made(), (std::vector<int>{2, 2, 3}));
    EXPECT_EQ(listener->completedReadings().size(), 2u);
}

TEST_F(SuiteTest, RandomShiftKeys)
{
    {
        // Without command rotation the key is 0 on each of the 50 draws.
        auto suite = makeSuite();
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(suite->randomShiftKey(), 0);
    }
    config.setCommandRotationEnabled(true);
    auto suite = makeSuite();
    std::set<int> seen;
    // With rotation on, every key must lie in 1 to 25. 2000 draws are far more than 25, so each of
    // the 25 keys is expected to appear.
    for (int i = 0; i < 2000; ++i) {
        const int key = suite->randomShiftKey();
        ASSERT_GE(key, 1);
        ASSERT_LE(key, 25);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 25u);
}

// An encryptor that produces nothing. Only its identity matters here, to see that the suite places
// it in each command encryptor.
class NullEncryptor : public Avemo::IEncryptor {
public:
    boost::shared_array<uint8_t> encrypt(const uint8_t*, size_t& length, const std::vector<uint8_t>&,
                                         const std::vector<uint8_t>&) override
    {
        length = 0;
        return boost::shared_array<uint8_t>();
    }
    std::string encryptToString(const uint8_t*, size_t, const std::vector<uint8_t>&,
                                const std::vector<uint8_t>&) override
    {
        return std::string();
    }
};

TEST_F(SuiteTest, ConnectionEncryptorsFollowTheSuitesMode)
{
    config.setCommandRotationEnabled(true);
    auto suite = makeSuite();
    // With rotation on and no AES, each new encryptor carries a rotation key in 1 to 25 and is not
    // AES.
    auto plain = suite->createCommandEncryptor();
    EXPECT_FALSE(plain->isAes());
    EXPECT_GE(plain->rotationKey(), 1);
    EXPECT_LE(plain->rotationKey(), 25);

    auto aes = boost::make_shared<NullEncryptor>();
    suite->enableCommandEncryption(aes);
    auto encrypted = suite->createCommandEncryptor();
    EXPECT_TRUE(encrypted->isAes());
    EXPECT_EQ(encrypted->encryptor(), aes);
    // Each call makes a new command encryptor, even when the AES encryptor inside is the same one.
    EXPECT_NE(encrypted, suite->createCommandEncryptor()); // one per connection

    // A server that refused AES still gets the rotation it may accept.
    const uint8_t key = encrypted->rotationKey();
    suite->disableCommandAes();
    auto rotated = suite->createCommandEncryptor();
    EXPECT_FALSE(rotated->isAes());
    // Turning AES off keeps the rotation key that was already chosen.
    EXPECT_EQ(rotated->rotationKey(), key);

    suite->disableCommandEncryption();
    auto fallback = suite->createCommandEncryptor();
    EXPECT_FALSE(fallback->isAes());
    // disableCommandEncryption turns rotation off as well, so the key falls to 0.
    EXPECT_EQ(fallback->rotationKey(), 0);
}

TEST_F(SuiteTest, DefaultStrategiesSendEveryConnectionToTheFirstServer)
{
    config.setStages({stage(2)});
    release = threads->createSemaphore(0);
    auto suite = makeSuite();
    suite->startNextStage();
    auto initial = initialResolver();
    ASSERT_TRUE(initial);
    // Three connections through the default initial resolver all go to port 8081, the first
    // configured server's port, and never to the second server.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(initial->openTcp().ok);
    for (const KestrunTest::SocketRecord& record : sockets->opened())
        EXPECT_EQ(record.port, 8081);
    // Releasing the held stage lets the run end before the fixture's objects go away.
    release->post();
    ASSERT_EQ(listener->done->timedWait(WaitMicros), 0);
}

TEST_F(SuiteTest, SameServerReachedThroughUseCannotOpenFreshConnections)
{
    Avemo::Config::Stage s = stage(3);
    s.connectionStrategies = {
        {ConnectionScope::initial, boost::make_shared<Avemo::Config::LookupConnectionStrategy>(ConnectionScope::reconnect)},
        {ConnectionScope::scaled, boost::make_shared<Avemo::Config::SingleServerConnectionStrategy>()},
        {ConnectionScope::reconnect, boost::make_shared<Avemo::Config::SameServerConnectionStrategy>()}};
    auto suite = makeSuite();
    // The initial scope looks up reconnect, whose strategy is same-server. Reached this way it
    // opens no fresh connection, and openTcp fails with code 16.
    auto resolver = suite->createConnectionStrategy(s, ConnectionScope::initial);
    ASSERT_TRUE(resolver.first);
    const Avemo::OpenedConnection connection = resolver.first->openTcp();
    EXPECT_FALSE(connection.ok);
    EXPECT_EQ(connection.error.code(), 16);

    // With a map, a scope's resolver is built once.
    Avemo::Suite::ResolverMap built;
    auto a = suite->createConnectionStrategy(s, ConnectionScope::scaled, &built);
    auto b = suite->createConnectionStrategy(s, ConnectionScope::scaled, &built);
    EXPECT_EQ(a.first, b.first);
    // Without a map, each call builds a new resolver.
    EXPECT_NE(a.first, suite->createConnectionStrategy(s, ConnectionScope::scaled).first);
}

TEST_F(SuiteTest, UnusableStrategyIsReportedInsteadOfStartingTheStage)
{
    KestrunTest::LogCapture log;
    struct Case {
        ConnectionStrategyMap strategies;
        std::string message;
    };
    // Three unusable maps: the scaled scope missing, a two-step lookup cycle, and a scope that
    // looks up itself. Each must end the run with exactly one error.
    const Case cases[] = {
        {{{ConnectionScope::initial, boost::make_shared<Avemo::Config::SingleServerConnectionStrategy>()}},
         "No connection strategy defined for scope scaled"},
        {{{ConnectionScope::initial,
           boost::make_shared<Avemo::Config::LookupConnectionStrategy>(ConnectionScope::scaled)},
          {ConnectionScope::scaled,
           boost::make_shared<Avemo::Config::LookupConnectionStrategy>(ConnectionScope::initial)}},
         "Connection strategy for scope initial refers back to itself"},
        {{{ConnectionScope::initial,
           boost::make_shared<Avemo::Config::LookupConnectionStrategy>(ConnectionScope::initial)}},
         "Connection strategy for scope initial refers back to itself"},
    };
    for (const Case& c : cases) {
        Avemo::Config::Stage s = stage(3);
        s.connectionStrategies = c.strategies;
        config.setStages({s});
        // A fresh listener for each case, because the previous case has already posted done and
        // filled the error list.
        listener = boost::make_shared<RunListener>(*threads);
        auto suite = makeSuite();
        suite->startNextStage();
        ASSERT_EQ(listener->done->timedWait(WaitMicros), 0);
        ASSERT_EQ(listener->errorList().size(), 1u);
        EXPECT_EQ(listener->errorList()[0].message(), c.message);
        EXPECT_GE(log->count(Avemo::LogError, c.message), 1u);
        // The maker is never called: the strategy error comes before any stage is made.
        EXPECT_TRUE(made().empty());
    }
}

TEST_F(SuiteTest, RunsItsStagesAsThreadedStagesByDefault)
{
    KestrunTest::LogCapture log;
    config.setStages({stage(0)});
    boost::weak_ptr<Avemo::Suite> watched;
    {
        // No stage maker is set, so the suite makes its own threaded stages.
        auto suite = Avemo::Suite::create(config, sockets, clock, threads, nullptr);
        watched = suite;
        suite->setProgressListener(listener);
        ASSERT_TRUE(suite->suiteStats());
        suite->startNextStage();
        ASSERT_EQ(listener->done->timedWait(WaitMicros), 0);
    }
    // A stage of no known type fails once, through the threaded stage.
    ASSERT_EQ(listener->errorList().size(), 1u);
    EXPECT_EQ(listener->errorList()[0].code(), 16);
    EXPECT_EQ(listener->errorList()[0].message(), "Unconfigured stage");
    EXPECT_TRUE(listener->completedReadings().empty());
    EXPECT_EQ(log->count(Avemo::LogInfo, "Starting stage 1 of type 0"), 1u);
    // The completion line is still logged for the stage that failed.
    EXPECT_EQ(log->count(Avemo::LogInfo, "Stage 1 completed"), 1u);
    EXPECT_TRUE(expires(watched));
}

// The network at the end of a test is asked of a fresh UDP socket towards the
// address the test used (the test server's host when none is known), on the
// test server's port and with the test's source binding.
TEST_F(SuiteTest, EndOfTestInterfaceAsksTheRouteTheTestTook)
{
    config.setBindSetting(Avemo::BindSetting{Avemo::BindSetting::InterfaceName, "wlan7"});
    sockets->names->hosts["192.0.2.2"] = {"192.0.2.2"}; // the fake resolver knows only its table
    sockets->names->hosts["198.51.100.1"] = {"198.51.100.1"};
    auto suite = makeSuite();
    suite->localInterfaceInfo("192.0.2.2");
    // An empty address falls back to the first test server's host. The second socket therefore
    // goes to that host's resolved address.
    suite->localInterfaceInfo("");
    const std::vector<KestrunTest::SocketRecord> opened = sockets->opened();
    ASSERT_EQ(opened.size(), 2u);
    for (const auto& socket : opened) {
        EXPECT_TRUE(socket.udp);
        EXPECT_EQ(socket.port, 8081);
        EXPECT_EQ(socket.binding, (Avemo::BindSetting{Avemo::BindSetting::InterfaceName, "wlan7"}));
    }
    EXPECT_EQ(opened[0].address, "192.0.2.2");
    EXPECT_EQ(opened[1].address, "192.0.2.1");
    // Capturing starts only here, so the count below covers just the third query.
    KestrunTest::LogCapture log;
    // This destination resolves, but the query finds no route there. It returns an empty
    // InterfaceInfo and does not log the non-initialized socket error.
    EXPECT_EQ(suite->localInterfaceInfo("198.51.100.1"), Avemo::InterfaceInfo()) << "no route there";
    EXPECT_EQ(log->count(Avemo::LogError, "Trying to get interface information on non-initialized socket."), 0u);
}

// The 1 MiB upload payload is drawn when the suite is made only where an
// upload stage will send it: a server-selection candidate's latency suite
// holds none. One asked for anyway is drawn then.
TEST_F(SuiteTest, OnlySuitesWithAnUploadHoldAPayload)
{
    const struct {
        std::vector<int> types;
        bool held;
    } cases[] = {{{}, false}, {{2}, false}, {{2, 3}, false}, {{3, 4}, true}, {{4}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.types));
        std::vector<Avemo::Config::Stage> stages;
        for (int type : c.types)
            stages.push_back(stage(type));
        config.setStages(stages);
        auto suite = makeSuite();
        EXPECT_EQ(suite->holdsPayload(), c.held);
        // Asking for a slice draws the payload when none is held, so holdsPayload is true
        // afterwards in every case.
        EXPECT_NE(suite->payloadSlice(16), nullptr);
        EXPECT_TRUE(suite->holdsPayload());
    }
}

TEST_F(SuiteTest, PayloadAndServices)
{
    auto suite = makeSuite();
    EXPECT_NE(suite->payloadSlice(Avemo::Suite::PayloadSize), nullptr);
    // A slice of PayloadSize bytes is the largest one served; a single byte more yields null.
    EXPECT_EQ(suite->payloadSlice(Avemo::Suite::PayloadSize + 1), nullptr);
    // A freshly made suite has no server yet.
    EXPECT_FALSE(suite->server());
    EXPECT_EQ(suite->socketFactory(), sockets);
    EXPECT_EQ(suite->threadFactory(), threads);
    EXPECT_EQ(suite->clock(), clock);
    EXPECT_FALSE(suite->kernelAcceleratorAvailable());
}

} // namespace

#include "suite/config/EngineConfiguration.h"

namespace {

TEST(SuiteCreate, FromTheEngineConfigurationEachSuiteWithItsOwnId)
{
    KestrunTest::LogCapture log; // keeps the engine configuration from installing its own logger
    Avemo::EngineConfiguration engine(nullptr, "");
    engine.suite().setId("master");
    engine.suite().setStages({Avemo::Config::Stage()});

    // Each suite made from the engine gets a config copy with an id of its own. That id differs
    // from the engine's and from every other suite's, and the engine's own id stays unchanged.
    auto first = Avemo::Suite::create(engine);
    auto second = Avemo::Suite::create(engine);
    EXPECT_NE(first->config().id(), "master");
    EXPECT_NE(first->config().id(), second->config().id());
    EXPECT_EQ(first->config().stages().size(), 1u);
    // The thread factory, socket factory and clock are the engine's shared objects, not copies.
    EXPECT_EQ(first->threadFactory(), engine.threadFactory());
    EXPECT_EQ(first->socketFactory(), engine.socketFactory());
    EXPECT_EQ(first->clock(), engine.clock());
    EXPECT_EQ(engine.suite().id(), "master");

    Avemo::Config::Suite own;
    own.setId("own");
    // A config passed in explicitly keeps its own id.
    EXPECT_EQ(Avemo::Suite::create(engine, own)->config().id(), "own");
}

} // namespace
