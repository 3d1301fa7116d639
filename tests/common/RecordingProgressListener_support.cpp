/*
 * Appends each callback's arguments to the public vector for its kind under m_mutex, so stage
 * threads may call concurrently. The suite pointer is ignored by every callback. A test reads the
 * vectors after the stage has ended.
 */
#include "common/RecordingProgressListener.h"

namespace TestSupport {

void RecordingProgressListener::onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    progress.push_back(reading);
}

void RecordingProgressListener::onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    completions.push_back(reading);
}

void RecordingProgressListener::onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    errors.push_back(error);
}

void RecordingProgressListener::onConnectionInfo(const boost::shared_ptr<Avemo::Suite>&, const std::string& remote,
                                                 const Avemo::NetworkInfo& info)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Both vectors grow under one lock, so index i of remoteIps and of networkInfos come from the
    // same call.
    remoteIps.push_back(remote);
    networkInfos.push_back(info);
}

void RecordingProgressListener::onServerVersion(const boost::shared_ptr<Avemo::Suite>&, int major, int minor,
                                                int patch, const std::string& build)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // major 1, minor 2, patch 3 and build "b7" are kept as "1.2.3 b7".
    versions.push_back(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + " " + build);
}

} // namespace TestSupport
