/*
 * Provides the shared base for the send and report stages of the packet-loss operation. It builds
 * the underlying Stage and makes the stage its own progress listener, so that errors are turned
 * into log warnings instead of reaching the suite's listener.
 */
#include "suite/stages/PacketLossOperationStage.h"

#include "suite/Logger.h"
#include "suite/stages/PacketLossProtocol.h"

namespace Avemo {

PacketLossOperationStage::PacketLossOperationStage(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                                                   boost::shared_ptr<ThroughputCalculator> calculator,
                                                   boost::shared_ptr<ConnectionResolver> resolver)
    : Stage(std::move(suite), config, std::move(calculator), std::move(resolver), Timestamp(), false)
{
}

boost::shared_ptr<IProgressListener> PacketLossOperationStage::listener()
{
    // The aliasing constructor with an empty owner gives a pointer to this object that holds no
    // reference count, so no ownership is shared.
    return boost::shared_ptr<IProgressListener>(boost::shared_ptr<void>(), static_cast<IProgressListener*>(this));
}

void PacketLossOperationStage::onError(const boost::shared_ptr<Suite>&, const Error& error)
{
    // The warning carries both the error's message and its cause's.
    AVEMO_LOG(LogWarning, "Packet loss: %s", describeLossError(error).c_str());
}

} // namespace Avemo
