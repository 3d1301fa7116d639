#include "suite/CpuQuery.h"

#include "suite/Logger.h"
#include "suite/posix/RegularFile.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>

namespace Avemo::Performance {

Query::Query(boost::shared_ptr<ISystemClock> clock) : m_clock(std::move(clock)) {}

Query::~Query() = default;

CpuUsageSample Query::sample()
{
    std::vector<CpuCounters> current = readCounters();
    CpuUsageSample sample;
    if (m_previous.empty()) {
        // Priming: no usage to give yet. Only the first call (discarded by
        // createCpuQuery) or one after nothing but unreadable files gets here.
        m_previous = std::move(current);
        return sample;
    }
    if (current.size() != m_previous.size()) {
        AVEMO_LOG(LogWarning, "CPU metrics sized not matching. %u != %u.", static_cast<unsigned>(current.size()),
                  static_cast<unsigned>(m_previous.size()));
        // A changed core count: measure from this reading on, since the old
        // one would refuse every later sample for as long as the stage runs.
        // An unreadable file (no lines) says nothing about the time since the
        // last good reading, which stays the base: taken as the base, the
        // empty reading would make the next good one its own, every core
        // 100 % idle.
        if (!current.empty())
            m_previous = std::move(current);
        return sample;
    }
    sample.total = cpuUsageBetween(current[0], m_previous[0]);
    for (size_t i = 1; i < current.size(); ++i)
        sample.cores.push_back(cpuUsageBetween(current[i], m_previous[i]));
    m_previous = std::move(current);
    sample.timestamp = m_clock ? m_clock->formatLocalTime(true) : std::string();
    return sample;
}

namespace Impl {

QueryImpl::QueryImpl(boost::shared_ptr<ISystemClock> clock, std::string path)
    : Query(std::move(clock)), m_path(std::move(path))
{
}

std::vector<CpuCounters> QueryImpl::readCounters()
{
    // A few hundred bytes per core; a file far beyond that is not the
    // system's counters, and one that is no regular file never ends.
    constexpr size_t MaxCounterBytes = 16 << 20;
    const Posix::FileText file = Posix::readRegularFile(m_path, MaxCounterBytes);
    if (!file.problem.empty())
        return {};
    return parseCpuLines(file.text);
}

} // namespace Impl

boost::shared_ptr<Query> createCpuQuery()
{
    auto query = boost::make_shared<Impl::QueryImpl>(boost::make_shared<Posix::SystemClock>());
    query->sample();
    return query;
}

} // namespace Avemo::Performance
