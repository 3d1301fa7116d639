/*
 * Keeps upload byte totals per group and at most one statistics series per group, all under one
 * mutex so connection threads can add bytes and read samples at once. addBytes grows the total
 * and, for an open series still waiting for data, makes that moment its start and those bytes its
 * baseline. nextSample reports bytes above the baseline and milliseconds since the start. The cut
 * and silence flags are only ever set, never cleared.
 */
#include "testserver/UploadLedger.h"

namespace Avemo::TestServer {

void UploadLedger::addBytes(const std::string& group, int64_t bytes, int64_t nowMicros)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_groups.find(group);
    if (it == m_groups.end()) {
        if (m_groups.size() >= kMaxGroups) {
            // Forget a group without an open series rather than grow for ever.
            for (auto old = m_groups.begin(); old != m_groups.end(); ++old) {
                if (!old->second.series) {
                    m_groups.erase(old);
                    break;
                }
            }
        }
        it = m_groups.emplace(group, Group()).first;
    }
    it->second.total += bytes;
    // Example: total 1000 when the series opened, 500 bytes arrive at time T, so the baseline
    // becomes 1500 and the start T; after 3000 more bytes a sample reports 3000.
    if (it->second.series && it->second.series->startMicros < 0 && bytes > 0) {
        // The first bytes mark the start; counting them too would put their
        // transfer time, which began before the start, into the rate.
        it->second.series->startMicros = nowMicros;
        it->second.series->baseline = it->second.total;
    }
}

void UploadLedger::openSeries(const std::string& group, uint32_t resumeIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Group& entry = m_groups[group];
    // A resume keeps the baseline and start and only renumbers: resuming after 5 makes the next
    // sample 6.
    if (resumeIndex > 0 && entry.series) {
        entry.series->nextIndex = resumeIndex + 1;
        return;
    }
    Series series;
    series.baseline = entry.total;
    series.nextIndex = resumeIndex + 1;
    entry.series = series;
}

std::optional<UploadSample> UploadLedger::nextSample(const std::string& group, int64_t nowMicros)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_groups.find(group);
    if (it == m_groups.end() || !it->second.series || it->second.series->startMicros < 0) {
        return std::nullopt;
    }
    Series& series = *it->second.series;
    // Samples need at least 1000 µs since the start.
    if (nowMicros - series.startMicros < 1000) {
        return std::nullopt;  // no sample with zero elapsed time, so B/E always has a meaning
    }
    UploadSample sample;
    sample.bytes = it->second.total - series.baseline;
    // Integer division truncates: 2500 µs gives 2 ms.
    sample.elapsedMs = (nowMicros - series.startMicros) / 1000;
    sample.index = series.nextIndex++;
    return sample;
}

int64_t UploadLedger::totalBytes(const std::string& group) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_groups.find(group);
    return it == m_groups.end() ? 0 : it->second.total;
}

void UploadLedger::cutStatistics(const std::string& group)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] creates the group when absent, so a flag set before any bytes still holds once
    // they come.
    m_groups[group].statisticsCut = true;
}

bool UploadLedger::statisticsCut(const std::string& group) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_groups.find(group);
    return it != m_groups.end() && it->second.statisticsCut;
}

void UploadLedger::silenceStatistics(const std::string& group)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_groups[group].statisticsSilenced = true;
}

bool UploadLedger::statisticsSilenced(const std::string& group) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_groups.find(group);
    return it != m_groups.end() && it->second.statisticsSilenced;
}

} // namespace Avemo::TestServer
