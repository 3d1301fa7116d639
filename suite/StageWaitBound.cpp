#include "suite/StageWaitBound.h"

namespace Avemo {

long long stageWaitMicros(const Config::Stage& stage)
{
    const long long timeoutSeconds = stage.networkTimeout == 0 ? 3 : stage.networkTimeout;
    long long steps = 6;
    long long seconds = 0;
    if (stage.type == Config::StageType::Latency) {
        const long long pings = stage.pingCount == 0 ? 5 : stage.pingCount;
        // The pings, as many again made anew after stops of the process,
        // and the HTTP requests.
        steps += pings + pings + (pings + 1);
    } else {
        seconds = static_cast<long long>(stage.testDurationSeconds) + 1;
    }
    return (seconds + 2 * steps * timeoutSeconds + 10) * 1000000LL;
}

} // namespace Avemo
