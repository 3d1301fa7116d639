/*
 * Builds a test world on both sides of a shaped link and runs kestrun across it. The constructor
 * starts, on the server side, an HTTPS service that serves the configuration document, an iperf3
 * server, an optional plain HTTP peer and up to three test servers, and waits for each one's ready
 * line. The first failure leaves a reason in m_why and starts nothing more. kestrun then runs on
 * the client side in its own mount namespace with the world's hosts file, and the helpers read its
 * result, iperf3 reports and the services' logs back from the world's temporary folder.
 */
#include "e2e/ShapedWorld.h"

#include "common/JsonLines.h"
#include "common/TestCertificates.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace E2e {

namespace {

using TestSupport::ShapedLink;

// Test servers take consecutive ports from here: the first flag set gets 8081, the third 8083.
constexpr int FirstServerPort = 8081;
constexpr int IperfPort = 5201;
// Bounds how many test servers the constructor accepts; each name also gets a hosts entry.
const char* const ServerNames[] = {"ts-one", "ts-two", "ts-three"};

// Used only in the message when a service does not start.
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

} // namespace

ShapedWorld::ShapedWorld(const ShapedLink::Shape& shape, const std::vector<std::vector<std::string>>& serverFlags,
                         const std::string& document, bool plainHttpPeer, const std::string& peerAnswers)
{
    const auto& certs = TestSupport::testCertificates();
    if (certs.dir.empty()) {
        m_why = "no test certificates";
        return;
    }
    // More flag sets than names would have no port or hosts name to match.
    if (serverFlags.size() > std::size(ServerNames)) {
        m_why = "at most three test servers";
        return;
    }
    m_link = std::make_unique<ShapedLink>(shape);
    if (!m_link->ready()) {
        m_why = m_link->why();
        return;
    }
    m_dir = TestSupport::makeTempDir("shaped");
    std::filesystem::create_directories(m_dir + "/work");
    std::filesystem::create_directories(m_dir + "/home");
    const std::string server = ShapedLink::address(ShapedLink::Server);
    {
        // Points config, www and every ts-*.kestrun.example name at the one server-side address;
        // the block closes the file before anything reads it.
        std::ofstream hosts(m_dir + "/hosts");
        hosts << "127.0.0.1 localhost\n" << server << " config.kestrun.example www.kestrun.example";
        for (const char* name : ServerNames)
            hosts << " " << name << ".kestrun.example";
        hosts << "\n";
    }
    // The HTTPS service answers /api/cli/config with status 200 and this file's contents.
    std::ofstream(m_dir + "/config.body") << document;
    const boost::json::object route{{"status", 200}, {"body_file", m_dir + "/config.body"}};
    std::ofstream(m_dir + "/scenario.json")
        << boost::json::serialize(boost::json::object{{"routes", {{"/api/cli/config", route}}}});

    // A test server that serves HTTP on port 80 (the legacy download's
    // port) takes it from the HTTPS service's plain port.
    std::vector<std::string> https{"python3", "-u", std::string(KESTRUN_TOOLS_DIR) + "/https_service.py", "--host",
                                   server, "--port", "443", "--cert", certs.serverCert, "--key", certs.serverKey,
                                   "--scenario", m_dir + "/scenario.json", "--log", m_dir + "/https.log"};
    // True when the plain HTTP peer or any test server's flags hold the pair "--http-port 80". In
    // that case the HTTPS service leaves port 80 alone, so that two listeners never share it. The
    // inner loop stops one short of the end, so flags[i + 1] always exists.
    bool plainPortTaken = plainHttpPeer;
    for (const std::vector<std::string>& flags : serverFlags)
        for (size_t i = 0; i + 1 < flags.size(); ++i)
            plainPortTaken = plainPortTaken || (flags[i] == "--http-port" && flags[i + 1] == "80");
    if (!plainPortTaken)
        https.insert(https.end(), {"--plain-host", server, "--plain-port", "80"});
    // The && means iperf3 is started only once the HTTPS service has come up.
    const bool started =
        startOnServerSide(https, "listening on") &&
        // Its farewell on standard error when it is ended is no news.
        startOnServerSide({"sh", "-c", "exec iperf3 --server --bind \"$0\" --port \"$1\" --forceflush 2>/dev/null",
                           server, std::to_string(IperfPort)},
                          "Server listening");
    if (started && plainHttpPeer) {
        std::filesystem::create_directories(m_dir + "/www/kestrun");
        std::ofstream(m_dir + "/www/kestrun/latency.txt") << "test=test\n";
        // 8,000,000 bytes from a fixed seed (7), so every run serves the same image.
        std::string image(8 * 1000 * 1000, '\0');
        std::mt19937 random(7);
        for (char& byte : image)
            byte = static_cast<char>(random());
        std::ofstream(m_dir + "/www/kestrun/random4000x4000.jpg", std::ios::binary) << image;
        std::vector<std::string> peer{"python3", std::string(KESTRUN_TOOLS_DIR) + "/plain_http_peer.py", "--host",
                                      server, "--port", "80", "--root", m_dir + "/www", "--log",
                                      m_dir + "/http_peer.log", "--tcp-log", m_dir + "/http_peer_tcp.log"};
        if (!peerAnswers.empty()) {
            std::ofstream(m_dir + "/http_answers.json") << peerAnswers;
            peer.insert(peer.end(), {"--answers", m_dir + "/http_answers.json"});
        }
        // The result is not checked here; the loop below starts test servers only while ready()
        // holds.
        startOnServerSide(peer, "listening on");
    }
    // Stops at the first test server that fails to start; later ones are not tried.
    for (size_t i = 0; started && ready() && i < serverFlags.size(); ++i) {
        const std::string port = std::to_string(FirstServerPort + static_cast<int>(i));
        std::vector<std::string> argv{std::string(KESTRUN_BIN_DIR) + "/kestrun-testserver", "--host", server,
                                      "--port", port, "--quiet", "--log", m_dir + "/ts-" + port + ".log"};
        argv.insert(argv.end(), serverFlags[i].begin(), serverFlags[i].end());
        if (!startOnServerSide(argv, "listening on"))
            break;
    }
}

ShapedWorld::~ShapedWorld()
{
    // The services go before the namespaces they live in.
    m_services.clear();
    m_link.reset();
}

// The process is kept in m_services even when its ready line does not come within 10 s, so the
// destructor still ends it.
bool ShapedWorld::startOnServerSide(const std::vector<std::string>& argv, const std::string& readyLine)
{
    m_services.push_back(std::make_unique<TestSupport::ChildProcess>(m_link->in(ShapedLink::Server, argv)));
    std::string line;
    if (m_services.back()->waitForLine(readyLine, line, 10000))
        return true;
    m_why = "'" + joined(argv) + "' did not start";
    return false;
}

// In the sh -c script, $0 is the hosts file and "$@" is env with everything after it. chdir is set
// only by startKestrun; kestrun() sets the working folder through RunOptions instead. The CA flag
// always comes after the caller's args.
std::vector<std::string> ShapedWorld::kestrunArgv(const std::vector<std::string>& args, bool chdir) const
{
    // A mount namespace of its own, where the private hosts file stands in
    // for /etc/hosts; HOME keeps the settings file in the world's folder.
    std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                  "mount --bind \"$0\" /etc/hosts && exec \"$@\"", m_dir + "/hosts", "env"};
    if (chdir)
        argv.insert(argv.end(), {"--chdir", m_dir + "/work"});
    argv.insert(argv.end(), {"HOME=" + m_dir + "/home", std::string(KESTRUN_BIN_DIR) + "/kestrun"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--ca-certificate=" + TestSupport::testCertificates().caCert);
    return m_link->in(ShapedLink::Client, argv);
}

TestSupport::RunResult ShapedWorld::kestrun(const std::vector<std::string>& args, int timeoutMillis) const
{
    TestSupport::RunOptions options;
    options.timeoutMillis = timeoutMillis;
    options.workingDir = m_dir + "/work";
    return TestSupport::runProgram(kestrunArgv(args, false), options);
}

// Started in the background; the caller reads its output and waits for it.
std::unique_ptr<TestSupport::ChildProcess> ShapedWorld::startKestrun(const std::vector<std::string>& args) const
{
    return std::make_unique<TestSupport::ChildProcess>(kestrunArgv(args, true), true);
}

// Returns the first line holding "type":"result" that parses as a JSON object; returns an empty
// object when there is none.
boost::json::object ShapedWorld::result(const TestSupport::RunResult& run)
{
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"type\":\"result\"") != std::string::npos) {
            boost::system::error_code error;
            const boost::json::value value = boost::json::parse(line, error);
            if (!error && value.is_object())
                return value.as_object();
        }
    return {};
}

// Returns end.sum_received.bits_per_second of iperf3's JSON report, or 0 when parsing fails or a
// member is missing. A download uses --reverse so that the server sends. The time-out allows 20 s
// past the test: 4 s gives 24000 ms.
double ShapedWorld::iperf3(bool download, int streams, int seconds) const
{
    std::vector<std::string> argv{"iperf3", "--client", ShapedLink::address(ShapedLink::Server), "--port",
                                  std::to_string(IperfPort), "--parallel", std::to_string(streams), "--time",
                                  std::to_string(seconds), "--json"};
    if (download)
        argv.push_back("--reverse");
    const TestSupport::RunResult run = TestSupport::runProgram(m_link->in(ShapedLink::Client, argv),
                                                               (seconds + 20) * 1000);
    boost::system::error_code error;
    const boost::json::value report = boost::json::parse(run.out, error);
    if (error || !report.is_object())
        return 0;
    const boost::json::value* bits = report.as_object().if_contains("end");
    // Walks end, then sum_received, then bits_per_second, checking that each level before the last
    // is an object.
    for (const char* key : {"sum_received", "bits_per_second"}) {
        if (!bits || !bits->is_object())
            return 0;
        bits = bits->as_object().if_contains(key);
    }
    return bits && bits->is_number() ? bits->to_number<double>() : 0;
}

TestSupport::RunResult ShapedWorld::onServerSide(const std::vector<std::string>& argv, int timeoutMillis) const
{
    return TestSupport::runProgram(m_link->in(ShapedLink::Server, argv), timeoutMillis);
}

// Lines that do not parse as objects are skipped; a missing log gives an empty vector.
std::vector<boost::json::object> ShapedWorld::serverLog(int port) const
{
    std::vector<boost::json::object> records;
    std::ifstream in(m_dir + "/ts-" + std::to_string(port) + ".log");
    for (std::string line; std::getline(in, line);) {
        boost::system::error_code error;
        const boost::json::value value = boost::json::parse(line, error);
        if (!error && value.is_object())
            records.push_back(value.as_object());
    }
    return records;
}

std::vector<boost::json::object> ShapedWorld::peerConnections() const
{
    return TestSupport::jsonLinesOnceQuiet(m_dir + "/http_peer_tcp.log");
}

// The result's bandwidth is taken as bytes per second and multiplied by 8: 12.5e6 gives 100e6
// bits/s, comparable with iperf3. A missing part or non-number gives 0.
double bitsPerSecond(const boost::json::object& result, const char* direction)
{
    const boost::json::value* part = result.if_contains(direction);
    if (!part || !part->is_object())
        return 0;
    const boost::json::value* bandwidth = part->as_object().if_contains("bandwidth");
    return bandwidth && bandwidth->is_number() ? bandwidth->to_number<double>() * 8 : 0;
}

} // namespace E2e
