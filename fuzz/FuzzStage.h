#pragma once
// A stage for fuzz targets: a connection of the line protocol on whatever
// socket the target hands it, in the line mode the target picks, with a
// suite that lives as long as the process (as a run's own does) and a
// logger that formats nothing.
#include "suite/AESEncryptor.h"
#include "suite/CommandEncryptor.h"
#include "suite/Logger.h"
#include "suite/SocketFactory.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/config/Stage.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stages/Stage.h"

#include <boost/make_shared.hpp>

#include <cstdint>

namespace FuzzSupport {

class SilentLogger : public Avemo::ILogger {
public:
    void log(int, const char*, const char*, const char*, int, ...) override {}
};

// The suite every fuzz stage belongs to, set up on first use.
inline const boost::shared_ptr<Avemo::Suite>& fuzzSuite()
{
    static const boost::shared_ptr<Avemo::Suite>* const suite = [] {
        Avemo::setGlobalLogger(boost::make_shared<SilentLogger>());
        auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
        auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
        Avemo::Config::Suite config;
        config.setCommandRotationEnabled(true);
        auto* made = new boost::shared_ptr<Avemo::Suite>(
            Avemo::Suite::create(config, boost::make_shared<Avemo::SocketFactory>(), clock, threads, nullptr));
        (*made)->enableCommandEncryption(boost::make_shared<Avemo::AESEncryptor>());
        return made;
    }();
    return *suite;
}

class FuzzStage : public Avemo::Stage {
public:
    // mode: 0 plain, 1 to 25 letter rotation by that key, 26 and above AES.
    FuzzStage(int32_t stageType, unsigned mode) : Stage(fuzzSuite(), configOf(stageType), nullptr, nullptr, {0, 0}, false)
    {
        // The greeting's fallback switches modes off in the suite; each
        // stage sets its own so that no input depends on the one before.
        m_commandEncryptor->setEncryptor(boost::make_shared<Avemo::AESEncryptor>());
        m_commandEncryptor->setMode(mode >= 26, uint8_t(mode >= 26 ? 0 : mode));
    }
    int type() override { return m_config.type; }
    void run() override {}
    void useSocket(const boost::shared_ptr<Avemo::ISocket>& socket) { storeSocket(socket); }

private:
    static Avemo::Config::Stage configOf(int32_t stageType)
    {
        Avemo::Config::Stage config;
        config.type = stageType;
        return config;
    }
};

} // namespace FuzzSupport
