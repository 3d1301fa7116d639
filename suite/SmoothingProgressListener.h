#pragma once
// Sits in front of a progress listener and passes every event on unchanged,
// except the completion of a download or upload that ended below full
// progress (an early stop on a stable speed). Its remaining progress is
// animated on a thread of its own: progress readings that rise evenly to 1
// at the suite's report interval, their speed jittered within a small band
// around the final speed, then the completion itself with progress 1 and the
// true speed. The animation lasts what the rest of the stage would have
// lasted, but no longer than the maximum duration; 0 skips it.
//
// Threads: events are forwarded on the thread that produced them; an
// animated completion arrives from the animation thread, so whatever the
// inner listener does on completion (the client starts the next stage)
// happens there. Stages of one suite complete one after another, so the
// kept suite and reading need no lock: they are written before the
// animation thread starts, and that thread takes them before it delivers.
//
// Ownership: the suite holds this listener, so the suite is kept only for
// the length of one animation; the animation thread holds this listener.
#include "suite/ProgressListener.h"
#include "suite/Reading.h"
#include "suite/Threading.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace Avemo {

class SmoothingProgressListener : public IProgressListener,
                                  public Runnable,
                                  public boost::enable_shared_from_this<SmoothingProgressListener> {
public:
    // jitterPercent: the half-width of the speed band, in percent of the final speed.
    SmoothingProgressListener(boost::shared_ptr<IProgressListener> inner, int64_t maxDurationMicros,
                              double jitterPercent);
    ~SmoothingProgressListener() override;

    void onProgress(const boost::shared_ptr<Suite>& suite, const Reading& reading) override;
    void onStageComplete(const boost::shared_ptr<Suite>& suite, const Reading& reading) override;
    void onError(const boost::shared_ptr<Suite>& suite, const Error& error) override;
    void onInvalidTimestamp(const boost::shared_ptr<Suite>& suite,
                            const boost::shared_ptr<InvalidTimestampNotice>& notice) override;
    void onConnectionInfo(const boost::shared_ptr<Suite>& suite, const std::string& remoteIp,
                          const NetworkInfo& info) override;
    void onServerVersion(const boost::shared_ptr<Suite>& suite, int major, int minor, int patch,
                         const std::string& build) override;
    void onCpuMetrics(const CpuUsageSample& sample) override;

    // The animation; started by onStageComplete only.
    void run() override;

private:
    boost::shared_ptr<IProgressListener> m_inner;
    int64_t m_maxDurationMicros;
    double m_jitterPercent;
    boost::shared_ptr<Suite> m_suite; // only from a completion until its animation starts
    Reading m_reading;
};

} // namespace Avemo
