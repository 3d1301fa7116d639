/*
 * Keeps a stage's suite, calculator and copied configuration. The listener is fetched from the
 * suite on every call, and a stage without a suite gets an empty one.
 */
#include "suite/stages/BaseStage.h"

#include "suite/ProgressListener.h"
#include "suite/Suite.h"

namespace Avemo {

BaseStage::BaseStage(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                     boost::shared_ptr<ThroughputCalculator> throughputCalculator)
    : m_throughputCalculator(std::move(throughputCalculator)), m_suite(std::move(suite)), m_config(config)
{
}

BaseStage::~BaseStage() = default;

boost::shared_ptr<IProgressListener> BaseStage::listener()
{
    return m_suite ? m_suite->progressListener() : boost::shared_ptr<IProgressListener>();
}

} // namespace Avemo
