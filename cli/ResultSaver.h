#pragma once
// Sends the run's result to the result-saving service once the test has run,
// and hands the saved result's id and share URL to the output writer. A
// failed save is a warning: the run still ends normally.
#include "cli/AppSettings.h"
#include "cli/TestResult.h"
#include "cli/output/EventListener.h"
#include "suite/Outcome.h"
#include "suite/http/HttpClient.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace Avemo::Kestrun {

class ResultSaver {
public:
    // The service's answer is small; a larger one is refused as a failed save.
    static constexpr int MaxAnswerBytes = 204800;
    static constexpr int64_t TimeoutMillis = 30000;

    ResultSaver(const AppSettings& settings, boost::shared_ptr<Http::IFactory> factory,
                boost::shared_ptr<IEventListener> writer);

    // Logs the final result, then saves it when a saving URL is configured.
    void save(const TestResult& result);
    void saveResult(const TestResult& result);

private:
    const AppSettings& m_settings;
    boost::shared_ptr<Http::IFactory> m_factory;
    boost::shared_ptr<IEventListener> m_writer;
};

// One POST of the body; fails without sending when the request cannot be made.
Outcome<boost::shared_ptr<Http::IResponse>> postResult(Http::IFactory& factory, const std::string& body,
                                                       const std::string& contentType, const std::string& url);

// Reports the saved result's id and share URL to the writer, or logs why
// there is none.
void handleSaveResponse(const Outcome<boost::shared_ptr<Http::IResponse>>& outcome, IEventListener* writer);

// The final result and the stage totals, at info level.
void logFinalResult(const TestResult& result);

} // namespace Avemo::Kestrun
