#pragma once
// Every reading of the time goes through ISystemClock, so that the engine and
// its tests can run on a clock of their choice. Times are int64 microseconds.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace Avemo {

class ISystemClock {
public:
    virtual ~ISystemClock() = default;
    virtual int64_t wallClockMicros() = 0;
    virtual std::string formatLocalTime(bool withMillis) = 0;
    virtual int64_t monotonicMicros() = 0;
    virtual int64_t wallClockMillis() = 0;
    virtual std::string monotonicClockName() = 0;

    // The monotonic time (as monotonicMicros gives it) at which the process
    // was last continued after a stop; NoContinue when the clock knows of
    // none. Between two readings of the clock a later continue means that
    // the process was stopped in between, for a time the readings include.
    static constexpr int64_t NoContinue = std::numeric_limits<int64_t>::min();
    virtual int64_t latestContinueMicros() { return NoContinue; }
    // Whether the process was stopped at some time between the two monotonic
    // times (as monotonicMicros gives them). A clock that knows of no stop: never.
    virtual bool stoppedDuring(int64_t fromMonotonicMicros, int64_t toMonotonicMicros)
    {
        (void)fromMonotonicMicros;
        (void)toMonotonicMicros;
        return false;
    }
};

class SystemClockBase : public ISystemClock {
public:
    int64_t wallClockMicros() override;
    std::string formatLocalTime(bool withMillis) override;
    int64_t monotonicMicros() override;
    std::string monotonicClockName() override;

protected:
    virtual void toLocalTime(struct tm& out, time_t seconds) = 0;
    virtual int64_t readWallClock() = 0;
    virtual int64_t readMonotonicClock(boost::shared_ptr<std::string> sourceName) = 0;
};

} // namespace Avemo
