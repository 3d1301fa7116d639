#pragma once
// What a suite needs of the stage it runs: a way to start it and a way to
// close it when the stage is cancelled. The threaded stage is the one the
// engine uses; tests put small stand-ins of their own in its place.
//
// A running stage keeps itself alive (its threads hold it) and keeps its
// suite alive; the suite only watches it, so no reference cycle remains
// when a run lets go of a suite whose stage is still winding down.
#include <boost/shared_ptr.hpp>

namespace Avemo {

class ThroughputCalculator;

class RunningStage {
public:
    virtual ~RunningStage() = default;
    // Called once, outside the suite's lock.
    virtual void start() = 0;
    // Closes every connection of the stage.
    virtual void closeAll() = 0;
    // The calculator the stage measures into (packet loss beside a transfer
    // stage counts into it too); empty for a stage that has none.
    virtual boost::shared_ptr<ThroughputCalculator> calculator() const { return {}; }
};

} // namespace Avemo
