#pragma once
// CPU usage over time: each sample is the usage since the previous one,
// for the whole machine and for each core. The counters come from
// "/proc/stat"; tests give readings of their own through readCounters.
//
// A query is used by one thread (the CPU metrics stage's).
#include "suite/CpuUsage.h"
#include "suite/SystemClock.h"

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

namespace Avemo::Performance {

class Query {
public:
    explicit Query(boost::shared_ptr<ISystemClock> clock);
    virtual ~Query();

    // The usage since the previous good reading (the first one only primes
    // and gives an empty sample). When the number of "cpu" lines changed in
    // between (a core went on- or offline), the sample is empty and the next
    // one measures from now. An unreadable "/proc/stat" gives an empty sample
    // and leaves the base as it was.
    CpuUsageSample sample();

protected:
    // The current counters, aggregate line first; empty when unreadable.
    virtual std::vector<CpuCounters> readCounters() = 0;

private:
    std::vector<CpuCounters> m_previous;
    boost::shared_ptr<ISystemClock> m_clock;
};

namespace Impl {

class QueryImpl : public Query {
public:
    explicit QueryImpl(boost::shared_ptr<ISystemClock> clock, std::string path = "/proc/stat");

protected:
    std::vector<CpuCounters> readCounters() override;

private:
    std::string m_path;
};

} // namespace Impl

// A query over "/proc/stat" that has already taken its first reading, so
// that the first sample measures from the moment of creation.
boost::shared_ptr<Query> createCpuQuery();

} // namespace Avemo::Performance
