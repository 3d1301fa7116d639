/*
 * Builds a JSON tree for each run event and prints it in the chosen style. In Pretty and Compact
 * style the progress, completion and test-start calls only keep state, through PersistingOutputter
 * and the ping details. onTestComplete then assembles one result from the kept readings, server,
 * ISP, network details and selection log. In Lines style each event prints as it arrives, with
 * download and upload progress limited by the clock and by an unchanged byte count. Selection
 * calls append entries to m_selection until onSelectionComplete wraps them in a summary.
 */
#include "cli/output/JSONOutputter.h"

#include "suite/CpuUsage.h"
#include "suite/InterfaceInfo.h"
#include "suite/JsonWriter.h"
#include "suite/SuiteClock.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <optional>

namespace Avemo::Kestrun {

namespace {

using Tree = JsonTree;

// The byte count of the last progress event printed, shared by all of them.
std::atomic<int64_t> g_lastEmittedBytes{0};

// Appends the element under an empty key, the form every array entry built here takes.
void appendToArray(Tree& array, const Tree& element) { array.push_back(std::make_pair(std::string(), element)); }

} // namespace

Tree jsonEventHeader(const std::string& type)
{
    Tree tree;
    if (!type.empty())
        tree.put("type", type);
    // Each call stamps its own current time, not a time taken from the reading.
    tree.put("timestamp", currentIsoTime());
    return tree;
}

Tree serverJson(const ServerEntry& server, bool brief)
{
    Tree tree;
    tree.put("id", server.id);
    if (!brief) {
        tree.put("host", server.host);
        tree.put("port", server.port);
        tree.put("name", server.sponsor);
        tree.put("location", server.name);
        tree.put("country", server.country);
    }
    return tree;
}

std::string stageTypeName(uint32_t stageType)
{
    switch (stageType) {
    case 2: return "ping";
    case 3: return "download";
    case 4: return "upload";
    default: return "";
    }
}

JSONOutputter::JSONOutputter(OutputSettings settings, int style, boost::shared_ptr<ISystemClock> clock)
    : PersistingOutputter(std::move(settings)),
      m_style(style),
      m_clock(clock ? std::move(clock) : boost::make_shared<Posix::SystemClock>())
{
}

std::string JSONOutputter::render(const Tree& tree) const { return jsonText(tree, m_style == Pretty); }

void JSONOutputter::emitJson(const Tree& tree) { print(render(tree), false); }

Tree JSONOutputter::latencyJson(const Reading& reading, bool final) const
{
    Tree tree;
    // Latency and jitter are divided by 1000: a jitter of 1530 becomes 1.53.
    tree.put("jitter", static_cast<double>(reading.jitter) / 1000.0);
    if (final) {
        tree.put("latency", static_cast<double>(reading.latency) / 1000.0);
    } else {
        // While progress is below 1.0, the live currentLatency is shown in place of the stage's
        // latency.
        const int64_t latency = reading.progress < 1.0 ? reading.currentLatency : reading.latency;
        tree.put("latency", static_cast<double>(latency) / 1000.0);
        tree.put("progress", reading.progress);
    }
    if (settings().stageTimestamps) {
        // startWallClock is divided by 1,000,000 before formatting, and elapsed is divided by 1000
        // for its field: an elapsed of 2,500,000 gives 2500.
        tree.put("startTime", formatIsoTime(reading.startWallClock / 1000000));
        tree.put("finishTime", formatIsoTime((reading.startWallClock + reading.elapsed) / 1000000));
        tree.put("elapsed", reading.elapsed / 1000);
    }
    return tree;
}

Tree JSONOutputter::throughputJson(const Reading& reading, bool final) const
{
    Tree tree;
    const boost::optional<std::vector<ServerEntry>> servers = serversFor(reading);
    // A servers array appears only with two or more servers, taken from the reading or from those
    // kept for the running stage.
    if (servers && servers->size() >= 2) {
        Tree array;
        for (const ServerEntry& server : *servers)
            appendToArray(array, serverJson(server, !final));
        tree.add_child("servers", array);
    }
    tree.put("bandwidth", reading.bandwidth);
    tree.put("bytes", reading.bytes);
    tree.put("elapsed", reading.elapsed / 1000);
    if (!final) {
        tree.put("progress", reading.progress);
    } else if (settings().stageTimestamps) {
        // Final readings with stage timestamps use the reading's own start and end timestamps.
        tree.put("startTime", reading.startTimestamp());
        tree.put("finishTime", reading.endTimestamp());
    }
    return tree;
}

void JSONOutputter::addResultContext(Tree& tree) const
{
    tree.put("isp", m_isp);
    const NetworkInfo& network = m_pingDetails.networkInfo;
    // The interface block is written only once an external IP is known.
    if (!network.externalIp.empty()) {
        tree.put("interface.internalIp", network.internalIp);
        tree.put("interface.name", network.interfaceName);
        tree.put("interface.macAddr", network.macAddress);
        tree.put("interface.isVpn", isVpnInterface(network.interfaceName));
        tree.put("interface.externalIp", network.externalIp);
    }
    Tree server = serverJson(m_server, false);
    // The server's "ip" appears only after onTestStart recorded a non-empty remote IP.
    if (!m_pingDetails.remoteIp.empty())
        server.put("ip", m_pingDetails.remoteIp);
    tree.add_child("server", server);
}

// Compares each progress reading with the previous one of the same stage. The first reading after
// a reset, whose stored progress is 0, is only stored. From 5,000,000 to 7,500,000 bytes over
// 250,000 µs it writes deltaBytes 2,500,000, deltaTime 250 and avgBandwidth 10,000,000.
void JSONOutputter::addDeltaFigures(Tree& throughput, const Reading& reading)
{
    if (!settings().deltaPerf)
        return;
    if (m_previousProgress.progress > 0) {
        const int64_t deltaBytes = reading.bytes - m_previousProgress.bytes;
        const int64_t deltaMicros = reading.elapsed - m_previousProgress.elapsed;
        throughput.put("deltaBytes", deltaBytes);
        throughput.put("deltaTime", deltaMicros / 1000);
        // Two readings of the same moment give no rate; 0 rather than a division by zero.
        const int64_t average =
            deltaMicros != 0 ? static_cast<int64_t>(static_cast<double>(deltaBytes) * 1000000.0 /
                                                    static_cast<double>(deltaMicros))
                             : 0;
        throughput.put("avgBandwidth", average);
    }
    m_previousProgress = reading;
}

void JSONOutputter::onLog(int level, const std::string&, const std::string&, int, const std::string& message)
{
    // Log records print in every style, each as its own rendered object on the console logger's
    // stream for the level.
    Tree tree = jsonEventHeader("log");
    tree.put("message", message);
    tree.put("level", levelName(level));
    writeLogLine(level, render(tree));
}

void JSONOutputter::onProgress(const Reading& reading)
{
    // State is kept first, so Pretty and Compact still hold the readings for the result even
    // though they print no progress.
    PersistingOutputter::onProgress(reading);
    if (m_style != Lines)
        return;
    // Ping progress is neither rate-limited nor checked for a repeated byte count.
    if (reading.stageType == 2) {
        Tree tree = jsonEventHeader("ping");
        tree.add_child("ping", latencyJson(reading, false));
        emitJson(tree);
        return;
    }
    if (reading.stageType != 3 && reading.stageType != 4)
        return;
    // A byte count equal to the last printed one is skipped; that count is shared by every
    // instance and carries over between stages.
    if (reading.bytes == g_lastEmittedBytes.load())
        return;
    const int64_t now = m_clock->monotonicMicros();
    // m_lastProgressTime starts at 0, so the first throughput event prints; later ones need more
    // than 100,000 µs since the last printed one.
    if (m_lastProgressTime > 0 && now - m_lastProgressTime <= m_progressInterval)
        return;
    // Both marks move only when an event prints, so skipped readings never push the window
    // forward.
    m_lastProgressTime = now;
    g_lastEmittedBytes = reading.bytes;

    const std::string name = stageTypeName(reading.stageType);
    Tree throughput = throughputJson(reading, false);
    // Runs after the throughput tree is built, and also stores this reading as the comparison
    // point for the next one.
    addDeltaFigures(throughput, reading);
    Tree tree = jsonEventHeader(name);
    tree.add_child(name, throughput);
    emitJson(tree);
}

void JSONOutputter::onStageComplete(const Reading& reading)
{
    PersistingOutputter::onStageComplete(reading);
    // In Lines style a stage completion prints in the progress shape, including its progress
    // field.
    if (m_style == Lines && (reading.stageType == 3 || reading.stageType == 4)) {
        const std::string name = stageTypeName(reading.stageType);
        Tree tree = jsonEventHeader(name);
        tree.add_child(name, throughputJson(reading, false));
        emitJson(tree);
    }
    // Cleared in every style, so the next stage's first reading starts a fresh delta chain.
    m_previousProgress = Reading();
}

void JSONOutputter::onTestComplete(const TestResult& result)
{
    Tree tree = jsonEventHeader("result");
    // Built from readings kept by PersistingOutputter; the result itself supplies only packet loss
    // and supplemental data.
    tree.add_child("ping", latencyJson(m_latencyReading, true));
    tree.add_child("download", throughputJson(m_downloadReading, true));
    tree.add_child("upload", throughputJson(m_uploadReading, true));
    if (result.packetLoss.isAvailable())
        tree.put("packetLoss", result.packetLoss.lossPercent);
    if (settings().selectionDetails)
        tree.add_child("serverSelection", m_selection);
    addResultContext(tree);
    tree.put("result.id", resultId());
    if (settings().productName && !shareUrl().empty())
        tree.put("result.url", shareUrl());
    tree.put("result.persisted", persisted());
    if (result.supplementalData)
        tree.add_child("supplementalData", *result.supplementalData);
    emitJson(tree);
}

void JSONOutputter::onError(const std::string& message, const Error&)
{
    // No event header: the error object holds only the message.
    Tree tree;
    tree.put("error", message);
    emitJson(tree);
}

void JSONOutputter::onTestStart(const std::string& remoteIp, const NetworkInfo& network)
{
    // Kept in every style, so the final result carries the interface details and the server IP.
    m_pingDetails.networkInfo = network;
    m_pingDetails.remoteIp = remoteIp;
    if (m_style != Lines)
        return;
    Tree tree = jsonEventHeader("testStart");
    addResultContext(tree);
    emitJson(tree);
}

void JSONOutputter::onServerList(const std::vector<ServerEntry>& servers)
{
    if (m_style == Lines) {
        // Lines style prints one event per server, with the server's fields beside type and
        // timestamp; the other styles print one event with a servers array.
        for (const ServerEntry& server : servers) {
            Tree tree = jsonEventHeader("serverList");
            for (const auto& member : serverJson(server, false))
                tree.push_back(member);
            emitJson(tree);
        }
        return;
    }
    Tree array;
    for (const ServerEntry& server : servers)
        appendToArray(array, serverJson(server, false));
    Tree tree = jsonEventHeader("serverList");
    tree.add_child("servers", array);
    emitJson(tree);
}

void JSONOutputter::onServerLatency(const ServerEntry& server, int64_t latencyMicros)
{
    if (!settings().selectionDetails)
        return;
    Tree entry;
    // A latency below 1 µs leaves out the field but still records the entry.
    if (latencyMicros >= 1)
        entry.put("latency", static_cast<double>(latencyMicros) / 1000.0);
    entry.add_child("server", serverJson(server, false));
    appendToArray(m_selection, entry);
}

void JSONOutputter::onServerFailed(const ServerEntry& server, const Error& error)
{
    if (!settings().selectionDetails)
        return;
    Tree entry;
    entry.put("error", error.describe());
    entry.put("errorCode", error.subcode());
    entry.add_child("server", serverJson(server, false));
    appendToArray(m_selection, entry);
}

void JSONOutputter::onSelectionComplete(const ServerEntry& server, int64_t latencyMicros)
{
    if (!settings().selectionDetails)
        return;
    Tree summary;
    summary.put("selectedServerId", server.id);
    // A latency below 1 µs marks the server as chosen manually, with no selectedLatency.
    if (latencyMicros < 1)
        summary.put("selectionMethod", "manual");
    else
        summary.put("selectedLatency", static_cast<double>(latencyMicros) / 1000.0);
    summary.add_child("servers", m_selection);
    // The summary replaces the entry array and holds it under "servers", and this summary is what
    // onTestComplete adds.
    m_selection = summary;
    if (m_style == Lines) {
        Tree tree = jsonEventHeader("serverSelection");
        tree.add_child("serverSelection", summary);
        emitJson(tree);
    }
}

void JSONOutputter::onCpuUsage(const CpuUsageSample& sample)
{
    if (m_style != Lines)
        return;
    Tree usage = cpuUsageSampleToJson(sample);
    // The sample's own time moves to the top level, so this event carries no header time.
    usage.erase("timestamp");
    Tree tree;
    tree.put("timestamp", sample.timestamp);
    tree.add_child("cpuUsage", usage);
    tree.put("type", "cpuUsage");
    emitJson(tree);
}

} // namespace Avemo::Kestrun
