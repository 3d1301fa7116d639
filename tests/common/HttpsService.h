#pragma once
// The HTTPS test service (tests/tools/https_service.py) on a free loopback
// port with the test certificate: its routes come from a scenario file of its
// own, and every request it receives is kept in its log.
#include "common/ChildProcess.h"

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

class HttpsService {
public:
    // Starts the service and waits (at most 20 s) until it listens; port()
    // is 0 when it did not start.
    HttpsService();
    ~HttpsService();
    HttpsService(const HttpsService&) = delete;
    HttpsService& operator=(const HttpsService&) = delete;

    int port() const { return m_port; }
    // "https://localhost:PORT" followed by the path.
    std::string url(const std::string& path) const;
    // Replaces the routes; the service reads them again for every request.
    void setRoutes(const boost::json::object& routes) const;
    // The requests received so far, one record each, oldest first.
    std::vector<boost::json::object> requests() const;
    void clearRequests() const;

private:
    std::string m_dir;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

} // namespace TestSupport
