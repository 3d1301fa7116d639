/*
 * Runs the HTTPS test service as a python3 child process, with a fresh temporary folder holding
 * the scenario and request log files that setRoutes, requests and clearRequests use. The port
 * comes from its "listening on" line; it stays 0 when the certificates or the folder are missing
 * or no such line comes within 20 s.
 */
#include "common/HttpsService.h"

#include "common/TestCertificates.h"

#include <filesystem>
#include <fstream>

namespace TestSupport {

HttpsService::HttpsService()
{
    const TestCertificates& certs = testCertificates();
    m_dir = makeTempDir("https-service");
    if (certs.dir.empty() || m_dir.empty())
        return;
    m_process = std::make_unique<ChildProcess>(std::vector<std::string>{
        "python3", std::string(KESTRUN_TOOLS_DIR) + "/https_service.py", "--cert", certs.serverCert, "--key",
        certs.serverKey, "--scenario", m_dir + "/scenario.json", "--log", m_dir + "/requests.log"});
    std::string line;
    if (m_process->waitForLine("listening on", line, 20000))
        m_port = portFromListeningLine(line);
}

HttpsService::~HttpsService()
{
    // The process is ended before its folder is removed.
    m_process.reset();
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir);
}

std::string HttpsService::url(const std::string& path) const
{
    return "https://localhost:" + std::to_string(m_port) + path;
}

void HttpsService::setRoutes(const boost::json::object& routes) const
{
    std::ofstream(m_dir + "/scenario.json") << boost::json::serialize(boost::json::object{{"routes", routes}});
}

std::vector<boost::json::object> HttpsService::requests() const
{
    std::vector<boost::json::object> found;
    std::ifstream in(m_dir + "/requests.log");
    // Each non-empty log line is parsed as one JSON object; a line that is not one throws from
    // parse or as_object.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            found.push_back(boost::json::parse(line).as_object());
    return found;
}

void HttpsService::clearRequests() const { std::filesystem::remove(m_dir + "/requests.log"); }

} // namespace TestSupport
