/*
 * Turns a finished TestResult into what the result-saving service receives. describeDevice gathers
 * host facts and the result hash into a DeviceInfo that points at the result. From it,
 * buildLegacySaveForm writes a URL-encoded form and saveResultJson a JSON tree, which
 * buildJsonSaveBody prints compactly. Both bodies use the same kbps conversion and the same
 * server-upload check, so they agree on speeds. The DeviceInfo holds only a pointer to the result,
 * so the result must stay alive while either body is built.
 */
#include "cli/ResultSaveBody.h"

#include "cli/HostIdentity.h"
#include "cli/Version.h"
#include "suite/JsonWriter.h"
#include "suite/Md5.h"
#include "suite/config/Stage.h"
#include "suite/stats/SuiteStats.h"

#include <boost/lexical_cast.hpp>

#include <sys/utsname.h>

namespace Avemo::Kestrun {

namespace {

using Tree = JsonTree;

// Every number in the form and in the samples goes through this, so both share one text form.
template <typename T> std::string lexicalText(T value) { return boost::lexical_cast<std::string>(value); }

// This is the latency stage's summary. Per-ping details are added only when suite stats exist and
// hold a latency stage.
Tree latencyJson(const TestResult& result)
{
    Tree tree;
    tree.put("jitter", result.latency.jitter);
    tree.put("latency", result.latency.latency);
    tree.put("duration", static_cast<long>(result.latency.duration));
    tree.put("startTimestamp", result.latency.startTime);
    tree.put("endTimestamp", result.latency.endTime);
    if (result.suiteStats)
        if (const auto stats = result.suiteStats->stageStats(Config::StageType::Latency))
            tree.add_child("pings", stats->toJson());
    return tree;
}

Tree throughputJson(const StageResult& stage, EngineStats::SuiteStats* suiteStats, int32_t stageType)
{
    Tree tree;
    // Speed goes through savedKbps, so it is kilobits per second narrowed to 32 bits.
    tree.put("speed", static_cast<long>(savedKbps(stage.speed)));
    tree.put("bytes", stage.bytes);
    tree.put("duration", static_cast<long>(stage.duration));
    tree.put("startTimestamp", stage.startTime);
    tree.put("endTimestamp", stage.endTime);
    // Only the low 8 bits of the count are kept, so the value written is 0 to 255.
    tree.put("scaling.finalConns", static_cast<unsigned>(static_cast<uint8_t>(stage.connectionCount)));
    if (suiteStats)
        if (const auto stats = suiteStats->stageStats(stageType)) {
            const Tree statsTree = stats->toJson();
            if (const auto servers = statsTree.get_child_optional("connectionStats.servers"))
                tree.add_child("servers", *servers);
            if (const auto connections = statsTree.get_child_optional("connectionStats.connections"))
                tree.add_child("connections", *connections);
            if (const auto cpu = statsTree.get_child_optional("cpuMetrics"); cpu && !cpu->empty())
                tree.add_child("cpuMetrics", *cpu);
        }
    if (!stage.samples.empty()) {
        // [bytes, measuring time in microseconds] per sample.
        Tree samples;
        for (const ThroughputSample& sample : stage.samples) {
            Tree pair;
            // Each element is pushed with an empty key, which makes an array. The number kind
            // keeps the texts unquoted.
            pair.push_back({"", Tree(JsonValue::number(lexicalText(sample.bytes)))});
            pair.push_back({"", Tree(JsonValue::number(lexicalText(sample.elapsed)))});
            samples.push_back({"", pair});
        }
        tree.add_child("samples", samples);
    }
    return tree;
}

} // namespace

// The conversion itself is bytesPerSecondToKbps; the result is narrowed to 32 bits, the width that
// both bodies, the hash and the log use.
int32_t savedKbps(int64_t bytesPerSecond) { return static_cast<int32_t>(bytesPerSecondToKbps(bytesPerSecond)); }

bool hasServerUpload(const TestResult& result)
{
    // All three must be positive. A zero in any one means no server upload appears in either body.
    return result.serverUpload.speed > 0 && result.serverUpload.bytes > 0 && result.serverUpload.duration > 0;
}

std::string computeResultHash(const TestResult& result)
{
    // Uses upload(), the upload measurement the result reports, and the same kbps as the bodies,
    // so the hash matches the speeds sent.
    return md5Hex(std::to_string(savedKbps(result.upload().speed)) + "-" +
                  std::to_string(savedKbps(result.download.speed)) + "-vek");
}

DeviceInfo describeDevice(const TestResult& result, const std::string& runId, const std::string& hash)
{
    DeviceInfo device;
    device.deviceId = deviceId();
    utsname host{};
    // When uname fails, unameKnown stays false and the four texts stay empty. The form then omits
    // them, while the JSON writes them as empty.
    if (uname(&host) == 0) {
        device.unameKnown = true;
        device.version = host.version;
        device.machine = host.machine;
        device.release = host.release;
        device.os = host.sysname;
    }
    device.platform = kUserAgentPlatform;
    // The host name yields a token and a digest, and only the token is percent-encoded.
    const auto [token, digest] = hashedIdentifier(hostName());
    device.hid = Http::percentEncode(token);
    device.sid = digest;
    device.guid = runId;
    device.hash = hash;
    // Stored as a pointer, so the returned DeviceInfo is usable only while result lives.
    device.result = &result;
    return device;
}

namespace FormData {
void set(Http::QueryParameters& form, const std::string& key, double value) { form[key] = lexicalText(value); }
void set(Http::QueryParameters& form, const std::string& key, int value) { form[key] = lexicalText(value); }
void set(Http::QueryParameters& form, const std::string& key, long value) { form[key] = lexicalText(value); }
void set(Http::QueryParameters& form, const std::string& key, long long value) { form[key] = lexicalText(value); }
void set(Http::QueryParameters& form, const std::string& key, uint16_t value)
{
    // Reinterpreted as signed 16 bits before printing.
    form[key] = lexicalText(static_cast<int16_t>(value));
}
} // namespace FormData

std::string buildLegacySaveForm(const DeviceInfo& device, const std::string& customerName)
{
    // device.result must be set, as describeDevice does.
    const TestResult& r = *device.result;
    Http::QueryParameters form;
    // The four uname fields are sent only when uname answered.
    if (device.unameKnown) {
        form["model"] = device.machine;
        form["os"] = device.os;
        form["release"] = device.release;
        form["deviceVersion"] = device.version;
    }
    FormData::set(form, "serverid", r.config.serverId);
    FormData::set(form, "ping", r.latency.latency);
    FormData::set(form, "download", static_cast<long>(savedKbps(r.download.speed)));
    FormData::set(form, "downloadDuration", r.download.duration);
    FormData::set(form, "downloadBytes", static_cast<long long>(r.download.bytes));
    // The client upload is always sent under upload; uploadMethod names which measurement the
    // result uses.
    form["uploadMethod"] = r.uploadMethod == TestResult::ClientUpload ? "client" : "server";
    FormData::set(form, "upload", static_cast<long>(savedKbps(r.clientUpload.speed)));
    FormData::set(form, "uploadDuration", r.clientUpload.duration);
    FormData::set(form, "uploadBytes", static_cast<long long>(r.clientUpload.bytes));
    // Server upload fields appear only for a measurement that hasServerUpload accepts.
    if (hasServerUpload(r)) {
        FormData::set(form, "uploadServer", static_cast<long>(savedKbps(r.serverUpload.speed)));
        FormData::set(form, "uploadServerDuration", r.serverUpload.duration);
        FormData::set(form, "uploadServerBytes", static_cast<long long>(r.serverUpload.bytes));
    }
    FormData::set(form, "plossSent", r.packetLoss.sent);
    FormData::set(form, "plossRecv", r.packetLoss.received);
    FormData::set(form, "jitter", r.latency.jitter);
    form["hash"] = device.hash;
    form["customer"] = customerName;
    form["uuid"] = device.guid;
    form["macaddr"] = r.start.network.macAddress;
    form["hid"] = device.hid;
    form["sid"] = device.sid;
    // Decided when the form is built, from the process's streams at that moment.
    form["initiation"] = Result::initiationText();
    return form.toString();
}

Tree saveResultJson(const DeviceInfo& device)
{
    const TestResult& r = *device.result;
    EngineStats::SuiteStats* const stats = r.suiteStats.get();
    Tree tree;
    tree.put("guid", device.guid);
    tree.put("hash", device.hash);
    // Download and client upload carry the suite's stage stats. The server upload is given no
    // stats, so it carries only its own totals and samples.
    tree.add_child("download.client", throughputJson(r.download, stats, Config::StageType::Download));
    tree.add_child("upload.client", throughputJson(r.clientUpload, stats, Config::StageType::Upload));
    if (hasServerUpload(r))
        tree.add_child("upload.server", throughputJson(r.serverUpload, nullptr, Config::StageType::Upload));
    tree.put("latency.min", r.latency.latency);
    tree.put("latency.jitter", r.latency.jitter);
    tree.add_child("ping", latencyJson(r));
    // Packet-loss counters are narrowed to signed 16 bits, as the form does for its 16-bit
    // counters.
    tree.put("packetLoss.maxIdReceived", static_cast<int16_t>(r.packetLoss.highestId));
    tree.put("packetLoss.duplicatePackets", static_cast<int16_t>(r.packetLoss.duplicates));
    tree.put("packetLoss.sent", static_cast<int16_t>(r.packetLoss.sent));
    tree.put("packetLoss.received", static_cast<int16_t>(r.packetLoss.received));
    tree.put("packetLoss.lost", r.packetLoss.lossPercent);
    // device.platform and app.identifier both carry appIdentifier(); the user agent's platform
    // text goes under app.platform.
    tree.put("device.platform", appIdentifier());
    tree.put("device.id", device.deviceId);
    tree.put("device.arch", device.machine);
    tree.put("device.os", device.os);
    tree.put("device.version", device.version);
    tree.put("device.release", device.release);
    tree.put("device.hid", device.hid);
    tree.put("device.sid", device.sid);
    tree.put("app.identifier", appIdentifier());
    tree.put("app.version", versionNumber());
    tree.put("app.build", buildId());
    tree.put("app.platform", device.platform);
    tree.add_child("config", r.config.toJson());
    tree.add_child("start", r.start.toJson());
    tree.add_child("end", r.end.toJson());
    tree.add_child("serverSelection", r.selection.toJson());
    // Supplemental data exists only in this JSON body, because the legacy form has no field for
    // it.
    if (r.supplementalData)
        tree.add_child("supplementalData", *r.supplementalData);
    // The loaded-latency measurements are collected for the saved result.
    if (stats && stats->hasLoadedLatency())
        tree.add_child("loadedLatency", stats->loadedLatencyJson());
    return tree;
}

// Passing false selects the compact output.
std::string buildJsonSaveBody(const DeviceInfo& device) { return jsonText(saveResultJson(device), false); }

} // namespace Avemo::Kestrun
