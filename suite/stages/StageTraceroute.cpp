/*
 * run() checks for a host, then connects, greets and sends one TRACEROUTE command. It reads one
 * reply, decodes it, and either fails the stage with the server's ERROR text or logs the route and
 * finishes. The two static helpers build the command and trim the decoded reply.
 */
#include "suite/stages/StageTraceroute.h"

#include "suite/CommandEncryptor.h"
#include "suite/Logger.h"

#include <vector>

namespace Avemo {

namespace {
constexpr int TracerouteCode = 6;
constexpr int MissingHostCode = 8;
} // namespace

StageTraceroute::StageTraceroute(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                                 boost::shared_ptr<ConnectionResolver> resolver,
                                 boost::shared_ptr<ThroughputCalculator> calculator,
                                 boost::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(calculator), std::move(resolver), Timestamp(), false,
            std::move(listener))
{
}

std::string StageTraceroute::commandLine(const std::string& host, const std::string& config)
{
    // Host "example.net" with an empty config gives "TRACEROUTE example.net\n"; with config "x" it
    // gives "TRACEROUTE example.net CONFIG x\n".
    return "TRACEROUTE " + host + (config.empty() ? std::string() : " CONFIG " + config) + "\n";
}

std::string StageTraceroute::withoutLineEnding(std::string text)
{
    // LF is removed before CR, so "a\r\n" becomes "a" while "a\n\n" loses only its last LF.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

void StageTraceroute::run()
{
    // Checked before connecting, so a missing host opens no connection.
    if (m_config.host.empty()) {
        reportError(MissingHostCode, "Missing traceroute destination host.");
        return;
    }
    // connect and hello report their own errors.
    if (connect().isError() || hello().isError())
        return;

    const Outcome<int> sent = sendRequest(commandLine(m_config.host, m_config.config));
    if (!sent.ok) {
        onError(Error(TracerouteCode, "Cannot write: ", sent.error));
        return;
    }
    std::vector<uint8_t> reply(ReplySize, 0);
    const Outcome<int> got = readReply(reply);
    if (!got.ok) {
        onError(Error(TracerouteCode, "Cannot read: ", got.error));
        return;
    }
    if (got.value <= 0) {
        // The server closed the connection without an answer: no route came.
        onError(Error(TracerouteCode, "Cannot read: ",
                      Error(TracerouteCode, "Cannot read from socket (0 bytes read)")));
        return;
    }
    const std::string text =
        withoutLineEnding(m_commandEncryptor->decryptCommand(reply.data(), size_t(got.value), true));
    // A prefix test: any reply beginning with "ERROR" fails the stage with that text, and a
    // shorter reply never matches.
    if (text.compare(0, 5, "ERROR") == 0) {
        reportError(TracerouteCode, text);
        return;
    }
    AVEMO_LOG(LogInfo, "Traceroute result: %s", text.c_str());
    finish();
}

} // namespace Avemo
