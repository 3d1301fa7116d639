#pragma once
#include "suite/SystemClock.h"

namespace Avemo::Posix {

// The system's clocks. The first one made starts the process-wide record of
// stops (ProcessStops), which stoppedDuring asks.
class SystemClock : public SystemClockBase {
public:
    SystemClock();
    int64_t wallClockMillis() override;
    bool stoppedDuring(int64_t fromMonotonicMicros, int64_t toMonotonicMicros) override;

protected:
    void toLocalTime(struct tm& out, time_t seconds) override;
    int64_t readWallClock() override;
    int64_t readMonotonicClock(boost::shared_ptr<std::string> sourceName) override;
};

} // namespace Avemo::Posix
