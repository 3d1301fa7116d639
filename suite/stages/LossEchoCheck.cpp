#include "suite/stages/LossEchoCheck.h"

#include "suite/stages/LossDatagramSender.h"

#include <algorithm>

namespace Avemo {

EchoedDatagrams echoedDatagrams(const LossEcho& echo, const LossSendProgress& progress)
{
    EchoedDatagrams found;
    // issued first: the id and the times of the numbers below it are stored.
    const int32_t issued = std::min(progress.issued.load(), PacketLoss::MaxDatagrams);
    // Datagrams without a time carry 0, which no echo may claim.
    if (issued <= 0 || echo.time <= 0 || echo.id != progress.id.load())
        return found;
    const auto timeAt = [&progress](int32_t sequence) {
        return progress.times[sequence].load(std::memory_order_relaxed);
    };
    int32_t low = 0;
    int32_t high = issued;
    while (low < high) {
        const int32_t middle = low + (high - low) / 2;
        if (timeAt(middle) < echo.time)
            low = middle + 1;
        else
            high = middle;
    }
    int32_t end = low;
    while (end < issued && timeAt(end) == echo.time)
        ++end;
    found.first = low;
    found.end = end;
    return found;
}

} // namespace Avemo
