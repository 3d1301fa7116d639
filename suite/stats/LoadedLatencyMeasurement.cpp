/*
 * Turns measurement-type numbers into names, and writes one measurement as a JSON object. Latency
 * and send delay pass through threeDecimals, so each is stored as a number with three decimals
 * (12.3456 becomes 12.346). The send delay is written only when it is above zero.
 */
#include "suite/stats/LoadedLatencyMeasurement.h"

#include <array>
#include <cstdio>

namespace Avemo::EngineStats::LoadedLatency {

namespace {

// Milliseconds as a number with three decimals.
JsonValue threeDecimals(double value)
{
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.3f", value);
    return JsonValue::number(text.data());
}

} // namespace

std::string loadedLatencyTypeName(int32_t type)
{
    static constexpr std::array<const char*, 7> names = {
        "udpStandalone", "udpParallel", "tcpDownload", "tcpUpload", "udpIosDownload", "udpIosMidStage", "udpIosUpload",
    };
    // The sign test comes before the cast, so -1 cannot wrap to a huge index. For example, 7 fails
    // the size test and yields "invalidType:7".
    if (type >= 0 && static_cast<size_t>(type) < names.size())
        return names[static_cast<size_t>(type)];
    return "invalidType:" + std::to_string(type);
}

Measurement::Measurement(int32_t id, int64_t sendTime, double latency, double sendDelay)
    : m_id(id), m_sendTime(sendTime), m_latency(latency), m_sendDelay(sendDelay)
{
}

JsonTree Measurement::toJson() const
{
    JsonTree tree;
    tree.put("sendTime", m_sendTime);
    tree.put("id", m_id);
    tree.put("latency", threeDecimals(m_latency));
    if (m_sendDelay > 0)
        tree.put("sendDelay", threeDecimals(m_sendDelay));
    return tree;
}

} // namespace Avemo::EngineStats::LoadedLatency
