#pragma once
// The server's own measurement of an upload: a connection beside the upload
// connections that asks for "UPLOAD_STATS" and feeds the server's running
// totals of bytes received and time elapsed into the stage's second
// throughput calculator. When its connection drops, or says nothing that
// moves the measurement on for longer than silenceLimitMicros, it
// reconnects and resumes from the last sample it saw; when that fails, or
// the new connection is lost the same way before it brings a sample, the
// server measurement is abandoned (with a warning) and the runner takes the
// client's. It reports no progress, completion or error of its own: the
// runner reads its calculator.
#include "suite/stages/Stage.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace Avemo {

class StageMetadata : public Stage {
public:
    StageMetadata(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                  boost::shared_ptr<ThroughputCalculator> calculator, boost::shared_ptr<ConnectionResolver> resolver,
                  boost::weak_ptr<IProgressListener> listener);

    void run() override;
    int type() override { return 9; }
    void finish() override {}

    // A new connection, greeted, that has asked for the statistics from
    // resumeIndex on. False when the server cannot or will not serve them.
    bool requestUploadStats(int resumeIndex);

    // How long the server may go without a sample that moves its
    // measurement on before that measurement counts as lost: several of the
    // intervals it was asked to report at, and never less than half a
    // second, so that a busy machine's stall does not lose a working one.
    static int64_t silenceLimitMicros(int64_t reportIntervalMicros);
};

} // namespace Avemo
