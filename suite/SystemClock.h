#pragma once
// Every reading of the time goes through ISystemClock, so that the engine and
// its tests can run on a clock of their choice. Times are int64 microseconds.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ctime>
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

    // Whether the process was stopped (and so measured nothing) at some time
    // within [from, to], monotonic times as monotonicMicros gives them. A
    // clock that knows of no stops says false.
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
