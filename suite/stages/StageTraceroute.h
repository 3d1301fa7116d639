#pragma once
// Asks the test server to trace the route to a host ("TRACEROUTE host
// [CONFIG text]") and logs its answer. Listeners see only the completion;
// the route goes to the log. A refusal ("ERROR ...") fails the stage.
#include "suite/stages/Stage.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace Avemo {

class StageTraceroute : public Stage {
public:
    static constexpr size_t ReplySize = 4096;

    StageTraceroute(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                    boost::shared_ptr<ConnectionResolver> resolver, boost::shared_ptr<ThroughputCalculator> calculator,
                    boost::weak_ptr<IProgressListener> listener);

    void run() override;
    int type() override { return 6; }

    // "TRACEROUTE <host>[ CONFIG <config>]\n".
    static std::string commandLine(const std::string& host, const std::string& config);
    // The decoded reply without its line ending (CR LF, LF or CR), and only that.
    static std::string withoutLineEnding(std::string text);
};

} // namespace Avemo
