#pragma once
// The statistics of one stage of a suite; one kind per stage type.
#include "suite/JsonSerializable.h"
#include "suite/config/ServerEntry.h"
#include "suite/stats/CpuStageStats.h"

#include <vector>

namespace Avemo::EngineStats {

class StageStats : public JsonSerializable, public CpuStageStats {
public:
    using CpuStageStats::CpuStageStats;
    ~StageStats() override = default;

    JsonTree toJson() const override = 0;
    // Raised when a connection reached a server not seen before.
    virtual bool connectionStatsFlag() const = 0;
    virtual void setConnectionStatsFlag(bool raised) = 0;
    virtual std::vector<ServerEntry> servers() = 0;
};

} // namespace Avemo::EngineStats
