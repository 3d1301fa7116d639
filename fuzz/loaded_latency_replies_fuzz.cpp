// Feeds arbitrary server bytes, cut into reads of arbitrary sizes, to the
// loaded-latency stage's reply reader in each line mode (plain, letter
// rotation, AES): it must neither crash, nor leak, nor hang, whatever the
// server sends.
#include "fuzz/ScriptedSocket.h"
#include "suite/AESEncryptor.h"
#include "suite/ISocket.h"
#include "suite/Logger.h"
#include "suite/SocketFactory.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/config/Stage.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stages/StageLoadedLatency.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Installed once below as the global logger; its log override discards every record.
class SilentLogger : public Avemo::ILogger {
public:
    void log(int, const char*, const char*, const char*, int, ...) override {}
};

// One suite per line mode; never destroyed, like a run's own.
const boost::shared_ptr<Avemo::Suite>& suiteFor(unsigned mode)
{
    // The lambda runs only on the first call, so the logger, thread factory, clock and all three
    // suites are made once and shared by every later input.
    static const std::array<boost::shared_ptr<Avemo::Suite>, 3>* const suites = [] {
        Avemo::setGlobalLogger(boost::make_shared<SilentLogger>());
        auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
        auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
        auto* made = new std::array<boost::shared_ptr<Avemo::Suite>, 3>();
        for (unsigned m = 0; m < 3; ++m) {
            Avemo::Config::Suite config;
            // Index 0 leaves command rotation off; indices 1 and 2 turn it on.
            config.setCommandRotationEnabled(m != 0);
            (*made)[m] = Avemo::Suite::create(config, boost::make_shared<Avemo::SocketFactory>(), clock, threads,
                                              nullptr);
            // Only index 2 also gets an AES encryptor, so the indices stand for plain, rotation
            // and AES.
            if (m == 2)
                (*made)[m]->enableCommandEncryption(boost::make_shared<Avemo::AESEncryptor>());
        }
        return made;
    }();
    return (*suites)[mode];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The one leading byte chooses both the mode and the read size; for example 200 gives mode 200
    // % 3 = 2 (AES) and read size 200 / 3 = 66, 66 % 32 + 1 = 3.
    const boost::shared_ptr<Avemo::Suite>& suite = suiteFor(data[0] % 3);
    const size_t readSize = data[0] / 3 % 32 + 1;
    Avemo::Config::Stage config;
    config.type = Avemo::Config::StageType::LoadedLatency;
    auto stage = boost::make_shared<Avemo::StageLoadedLatency>(suite, config, nullptr, nullptr,
                                                               boost::weak_ptr<Avemo::IProgressListener>(),
                                                               Avemo::Config::StageType::Download);
    // Every byte after the first is served as the server's replies, handed out at most readSize
    // bytes per read.
    auto socket = boost::make_shared<FuzzSupport::ScriptedSocket>(data + 1, size - 1, readSize);
    Avemo::StageLoadedLatency::TCPLatencyReceiver reader(socket, stage);
    // Called directly, so the receiver has finished with this input's socket before the function
    // returns.
    reader.run();
    return 0;
}
