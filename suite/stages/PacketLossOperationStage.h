#pragma once
// The common part of the two stages of the packet-loss suite operation.
// Packet loss beside the transfer stages must never end a run, so these
// stages are their own listeners: their progress and completion go nowhere
// and their failures become warnings. The suite's listener (the run's, which
// ends the process on an error) is never asked, not even from a
// constructor, where a stage cannot yet hand out a pointer to itself.
#include "suite/ProgressListener.h"
#include "suite/stages/Stage.h"

#include <boost/shared_ptr.hpp>

namespace Avemo {

class PacketLossOperationStage : public Stage, public IProgressListenerBase {
public:
    PacketLossOperationStage(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                             boost::shared_ptr<ThroughputCalculator> calculator,
                             boost::shared_ptr<ConnectionResolver> resolver);

    int type() override { return 5; }
    // This stage itself, without sharing its ownership: it is asked only by
    // the stage, while it lives.
    boost::shared_ptr<IProgressListener> listener() override;

    using Stage::onError;
    using Stage::onProgress;
    void onError(const boost::shared_ptr<Suite>& suite, const Error& error) override;
};

} // namespace Avemo
