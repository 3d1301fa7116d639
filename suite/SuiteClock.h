#pragma once
// The engine's clock: a system clock read as wall-clock or as monotonic
// microseconds, chosen once. The engine runs on monotonic time (kind 2).
#include "suite/SystemClock.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <utility>

namespace Avemo {

class SuiteClock {
public:
    enum Kind : uint32_t { WallClock = 1, Monotonic = 2 };

    SuiteClock(uint32_t kind, boost::shared_ptr<ISystemClock> clock);

    // Microseconds: wall clock for kind 1, monotonic for any other kind.
    int64_t now() const;
    // {now(), wall-clock milliseconds x 1000}: a stage's start in both time bases.
    std::pair<int64_t, int64_t> nowPair() const;
    uint32_t kind() const { return m_kind; }
    // Whether the process was stopped at some time within [from, to] (times
    // of this clock, `to` no later than now): a span that includes a stop
    // timed the stop as well as what it was meant to time. Only a real stop
    // counts; a continue sent to a running process is none.
    bool stoppedDuring(int64_t from, int64_t to) const;
    // The monotonic source's name for kind 2, else empty.
    std::string clockName() const;
    const boost::shared_ptr<ISystemClock>& systemClock() const { return m_clock; }

private:
    uint32_t m_kind;
    boost::shared_ptr<ISystemClock> m_clock;
};

// UTC time text "%Y-%m-%dT%H:%M:%SZ" of seconds since 1970; empty when it
// cannot be formatted.
std::string formatIsoTime(int64_t secondsSinceEpoch);
std::string currentIsoTime();

} // namespace Avemo
