#pragma once
// One timed reply measured while the line is loaded: a PING answered beside a
// download or upload, or the echo of a packet-loss datagram. Lists of them are
// kept in the suite's statistics by measurement type.
#include "suite/JsonSerializable.h"

#include <cstdint>
#include <string>

namespace Avemo::EngineStats::LoadedLatency {

// The index under which a list of measurements is stored.
struct MeasurementType {
    enum : int32_t {
        UdpStandalone = 0,
        UdpParallel = 1,
        TcpDownload = 2,
        TcpUpload = 3,
        UdpIosDownload = 4,
        UdpIosMidStage = 5,
        UdpIosUpload = 6,
    };
};

// "udpStandalone" ... "udpIosUpload"; "invalidType:<n>" for any other number.
std::string loadedLatencyTypeName(int32_t type);

class Measurement : public JsonSerializable {
public:
    Measurement(int32_t id, int64_t sendTime, double latency, double sendDelay);

    int32_t id() const { return m_id; }
    // Wall-clock milliseconds since the epoch.
    int64_t sendTime() const { return m_sendTime; }
    // Milliseconds.
    double latency() const { return m_latency; }
    double sendDelay() const { return m_sendDelay; }

    // {"sendTime", "id", "latency": "%.3f"[, "sendDelay": "%.3f" when above 0]};
    // the numeric texts become numbers in the JSON text clean-up.
    JsonTree toJson() const override;

private:
    int32_t m_id;
    int64_t m_sendTime;
    double m_latency;
    double m_sendDelay;
};

} // namespace Avemo::EngineStats::LoadedLatency
