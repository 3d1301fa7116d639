#pragma once
// Every test stage: a runnable that belongs to one suite, measures into one
// throughput calculator and keeps its own copy of its configuration.
#include "suite/Threading.h"
#include "suite/config/Stage.h"

#include <boost/shared_ptr.hpp>

namespace Avemo {

class Suite;
class ThroughputCalculator;
class IProgressListener;

class BaseStage : public Runnable {
public:
    BaseStage(boost::shared_ptr<Suite> suite, const Config::Stage& config,
              boost::shared_ptr<ThroughputCalculator> throughputCalculator);
    ~BaseStage() override;

    void run() override = 0;
    // Both may come from any thread.
    virtual void close() = 0;
    virtual void stop() = 0;
    // Who hears this stage's events; may be empty.
    virtual boost::shared_ptr<IProgressListener> listener();

    const boost::shared_ptr<Suite>& suite() const { return m_suite; }
    const Config::Stage& config() const { return m_config; }
    const boost::shared_ptr<ThroughputCalculator>& throughputCalculator() const { return m_throughputCalculator; }

protected:
    boost::shared_ptr<ThroughputCalculator> m_throughputCalculator;
    boost::shared_ptr<Suite> m_suite;
    Config::Stage m_config;
};

} // namespace Avemo
