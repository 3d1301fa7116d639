#pragma once
// The callbacks through which a running suite reports. They arrive on stage
// worker and monitor threads; every one but onCpuMetrics names the suite.
#include "suite/Error.h"
#include "suite/Reading.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace Avemo {

class Suite;
struct InvalidTimestampNotice;
struct NetworkInfo;
struct CpuUsageSample;

class IProgressListener {
public:
    virtual ~IProgressListener() = default;

    // Progress of the running stage.
    virtual void onProgress(const boost::shared_ptr<Suite>& suite, const Reading& reading) = 0;
    // The final reading of a stage. The listener's owner starts the next
    // stage from here, on the thread that ended this one.
    virtual void onStageComplete(const boost::shared_ptr<Suite>& suite, const Reading& reading) = 0;
    // The stage failed and ended.
    virtual void onError(const boost::shared_ptr<Suite>& suite, const Error& error) = 0;
    // A sample time ran backwards.
    virtual void onInvalidTimestamp(const boost::shared_ptr<Suite>&, const boost::shared_ptr<InvalidTimestampNotice>&)
    {
    }
    // The addresses of a test connection.
    virtual void onConnectionInfo(const boost::shared_ptr<Suite>&, const std::string& /*remoteIp*/,
                                  const NetworkInfo&)
    {
    }
    // The test server's version from its greeting.
    virtual void onServerVersion(const boost::shared_ptr<Suite>&, int /*major*/, int /*minor*/, int /*patch*/,
                                 const std::string& /*build*/)
    {
    }
    // One sample of the CPU metrics stage.
    virtual void onCpuMetrics(const CpuUsageSample&) {}
};

// A listener that ignores everything it is not interested in.
class IProgressListenerBase : public IProgressListener {
public:
    void onProgress(const boost::shared_ptr<Suite>&, const Reading&) override {}
    void onStageComplete(const boost::shared_ptr<Suite>&, const Reading&) override {}
    void onError(const boost::shared_ptr<Suite>&, const Error&) override {}
    void onInvalidTimestamp(const boost::shared_ptr<Suite>&, const boost::shared_ptr<InvalidTimestampNotice>&) override
    {
    }
};

} // namespace Avemo
