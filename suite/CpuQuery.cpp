#include "suite/CpuQuery.h"

#include "suite/Logger.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>
#include <fstream>
#include <sstream>

namespace Avemo::Performance {

Query::Query(boost::shared_ptr<ISystemClock> clock) : m_clock(std::move(clock)) {}

Query::~Query() = default;

CpuUsageSample Query::sample()
{
    std::vector<CpuCounters> current = readCounters();
    if (m_previous.empty())
        m_previous = current;

    CpuUsageSample sample;
    if (current.size() != m_previous.size()) {
        AVEMO_LOG(LogWarning, "CPU metrics sized not matching. %u != %u.", static_cast<unsigned>(current.size()),
                  static_cast<unsigned>(m_previous.size()));
        // Measure from this reading on: kept, the old one would refuse every
        // later sample for as long as the stage runs.
        m_previous = std::move(current);
        return sample;
    }
    if (current.empty())
        return sample; // nothing to compare: an all-zero sample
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
    std::ifstream in(m_path);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseCpuLines(text.str());
}

} // namespace Impl

boost::shared_ptr<Query> createCpuQuery()
{
    auto query = boost::make_shared<Impl::QueryImpl>(boost::make_shared<Posix::SystemClock>());
    query->sample();
    return query;
}

} // namespace Avemo::Performance
