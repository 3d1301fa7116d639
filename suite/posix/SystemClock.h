#pragma once
#include "suite/SystemClock.h"

namespace Avemo::Posix {

class SystemClock : public SystemClockBase {
public:
    int64_t wallClockMillis() override;

protected:
    void toLocalTime(struct tm& out, time_t seconds) override;
    int64_t readWallClock() override;
    int64_t readMonotonicClock(boost::shared_ptr<std::string> sourceName) override;
};

} // namespace Avemo::Posix
