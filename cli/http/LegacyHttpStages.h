#pragma once
// The stages that a worker of the legacy HTTP test runs against a server's
// web directory, and the raw TCP connection of the download:
//   latency   GETs of "latency.txt" through the HTTP client, timed;
//   download  repeated GETs of "random4000x4000.jpg" over the worker's own
//             connection for the test duration, counting body bytes;
//   upload    repeated form POSTs of 200,882 bytes through the HTTP client for
//             the test duration, counting what the server says it received.
// A failed connection and every HTTP failure of the latency and upload end
// the run (status 2): at once on a worker of its own, else once the other
// workers have stopped (LegacyFailure). A failed download answer only ends
// that worker's stage.
#include "cli/LegacyWorkerContext.h"
#include "suite/BindSetting.h"
#include "suite/ResolvedAddresses.h"
#include "suite/http/HttpClient.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace Avemo::Http {

using LegacyStageFunction = void (*)(Kestrun::LegacyWorkerContext& worker, const boost::shared_ptr<IFactory>& factory);

class LegacyTestStage {
public:
    virtual ~LegacyTestStage() = default;
};

// One of the stage functions together with the request factory it uses.
class LegacyHttpTestStage : public LegacyTestStage {
public:
    LegacyHttpTestStage(LegacyStageFunction function, boost::shared_ptr<IFactory> factory)
        : m_function(function), m_factory(std::move(factory))
    {
    }
    virtual void run(Kestrun::LegacyWorkerContext& worker) { m_function(worker, m_factory); }

private:
    LegacyStageFunction m_function;
    boost::shared_ptr<IFactory> m_factory;
};

void runHttpLatencyStage(Kestrun::LegacyWorkerContext& worker, const boost::shared_ptr<IFactory>& factory);
void runHttpDownloadStage(Kestrun::LegacyWorkerContext& worker, const boost::shared_ptr<IFactory>& factory);
void runHttpUploadStage(Kestrun::LegacyWorkerContext& worker, const boost::shared_ptr<IFactory>& factory);

// Opens the worker's connection (closing the one it had); otherwise ends the
// run with "Connection" and the failure's name, and returns false.
bool legacyConnect(Kestrun::LegacyWorkerContext& worker);

// A connected, blocking TCP descriptor towards the list's current entry,
// bound to the source, with receive and send time-outs of what is left of
// the 10-second connect time-out; -1 with errno set on failure.
int connectWithTimeout(const boost::shared_ptr<ResolvedAddresses>& addresses, uint16_t port,
                       const BindSetting& binding);

// 0, or -1 when the flags cannot be read or written.
int setSocketBlocking(int fd, bool blocking);

// The name the connection failure is reported under, by errno.
std::string connectionFailureName(int errnum);

// The form body of every upload POST: "&entry<n>=" and 1000 letters, until
// it is longer than 200,000 bytes (199 entries, 200,882 bytes).
const std::string& legacyUploadBody();

// The count of an upload answer's "size=<n>": at least 1, no more than what
// was sent (the server cannot have received more); empty when unreadable.
std::optional<int64_t> uploadedSize(const std::string& body, int64_t sent);

} // namespace Avemo::Http
