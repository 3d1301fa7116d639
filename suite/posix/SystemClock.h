#pragma once
#include "suite/SystemClock.h"

namespace Avemo::Posix {

// The system's clocks. The first one made starts watching for continues of
// the process (ProcessContinues), which latestContinueMicros reports.
class SystemClock : public SystemClockBase {
public:
    SystemClock();
    int64_t wallClockMillis() override;
    int64_t latestContinueMicros() override;

protected:
    void toLocalTime(struct tm& out, time_t seconds) override;
    int64_t readWallClock() override;
    int64_t readMonotonicClock(boost::shared_ptr<std::string> sourceName) override;
};

} // namespace Avemo::Posix
