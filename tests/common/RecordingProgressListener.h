#pragma once
// A progress listener that keeps everything a suite reports to it, for a
// test to read once the stage has ended. The callbacks come from stage
// threads, so each one takes the lock.
#include "suite/Error.h"
#include "suite/ProgressListener.h"
#include "suite/Reading.h"
#include "suite/config/NetworkInfo.h"

#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class RecordingProgressListener : public Avemo::IProgressListener {
public:
    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading) override;
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading) override;
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error) override;
    void onConnectionInfo(const boost::shared_ptr<Avemo::Suite>&, const std::string& remote,
                          const Avemo::NetworkInfo& info) override;
    // Kept as "MAJOR.MINOR.PATCH BUILD".
    void onServerVersion(const boost::shared_ptr<Avemo::Suite>&, int major, int minor, int patch,
                         const std::string& build) override;

    std::mutex m_mutex;
    std::vector<Avemo::Reading> progress;
    std::vector<Avemo::Reading> completions;
    std::vector<Avemo::Error> errors;
    std::vector<std::string> remoteIps;
    std::vector<Avemo::NetworkInfo> networkInfos;
    std::vector<std::string> versions;
};

} // namespace TestSupport
