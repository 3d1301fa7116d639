/*
 * Reads the engine's JSON configuration into an EngineConfiguration. parseEngineConfig rejects an
 * empty text and catches every exception; applyDocument refuses too deep a nesting, parses the
 * tree and reads the engine section first, because the transfer stages take their defaults and the
 * server entries their IPv6 switch from it. Each reader starts from its settings type's defaults
 * and overrides only the keys present; a value that cannot be used is logged and the default
 * stays. Connection strategy errors throw logic_error, which ends the whole load as a failure.
 */
#include "suite/config/EngineConfigLoader.h"

#include "suite/BoundedJson.h"
#include "suite/LatencyMethod.h"
#include "suite/Logger.h"
#include "suite/TransferFlags.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace Avemo {

namespace {

using boost::property_tree::ptree;

// Configuration documents nest a few levels deep. A deeper text is refused
// before the recursive JSON reader could run out of stack on it.
constexpr int MaxNestingDepth = 64;

// One warning format shared by the readers below that keep a fallback instead of a read value.
void warnUnusable(const std::string& key, long long value, long long fallback)
{
    AVEMO_LOG(LogWarning, "Engine config: %s %lld cannot be used, using %lld instead.", key.c_str(), value,
              fallback);
}

// Counts and amounts are written as signed numbers; a negative one means
// nothing sensible and, taken as unsigned, becomes billions (a ping count of
// -1 would ask for 4,294,967,295 pings): keep the fallback instead.
uint32_t readNonNegative(const std::string& key, ConfigSection section, uint32_t fallback)
{
    // The fallback is handed over as signed so that a key that is missing yields it unchanged and
    // a negative value can be told apart.
    const int32_t value = getOrDefault(key, section, static_cast<int32_t>(fallback));
    if (value >= 0)
        return static_cast<uint32_t>(value);
    warnUnusable(key, value, static_cast<int32_t>(fallback));
    return fallback;
}

// The transfer size asked for per command; 0 stands for the fixed amount
// per connection (the stage configuration puts it in), so it is usable only
// where there is one. Without one, or negative, the stages would ask for
// nothing over and over: the fallback stays, or the engine's default when
// the fallback is such a 0 itself.
uint32_t readPacketSize(const std::string& key, ConfigSection section, uint32_t fallback, bool fixedAmount)
{
    // Example: fallback 0 and no fixed amount, so the default-constructed engine value becomes the
    // fallback before the key is read.
    if (fallback == 0 && !fixedAmount)
        fallback = EngineSettings().packetSizeBytes;
    const int32_t value = getOrDefault(key, section, static_cast<int32_t>(fallback));
    // A positive value is always kept; 0 only when there is a fixed amount per connection;
    // anything else logs and returns the fallback.
    if (value > 0 || (value == 0 && fixedAmount))
        return static_cast<uint32_t>(value);
    warnUnusable(key, value, static_cast<int32_t>(fallback));
    return fallback;
}

// A stage of no length measures nothing: an upload timed over a few
// milliseconds gives a figure far above the link, a download none at all.
// 0 counts as out of range, like a duration beyond 16 bits.
uint16_t readDuration(const std::string& key, ConfigSection section, uint16_t fallback)
{
    // Read directly as 16 bits, so only the zero case is checked here.
    const uint16_t value = getOrDefault(key, section, fallback);
    if (value > 0)
        return value;
    warnUnusable(key, value, fallback);
    return fallback;
}

// The buffer keys are signed: -1 is "leave the system default".
uint32_t readBufferSize(const std::string& key, ConfigSection section, uint32_t fallback)
{
    // No check: a negative value keeps its bits through the cast, so -1 arrives as 4294967295.
    return static_cast<uint32_t>(getOrDefault(key, section, static_cast<int32_t>(fallback)));
}

// Starts from a default EngineSettings, so any key absent from the section keeps its default.
EngineSettings readEngineSettings(ConfigSection section)
{
    EngineSettings settings;
    settings.isUploadFirst = getOrDefault("isUploadFirst", section, settings.isUploadFirst);
    settings.isSuperSpeedEnabled = getOrDefault("isSuperSpeedEnabled", section, settings.isSuperSpeedEnabled);
    settings.isIPv6Enabled = getOrDefault("isIPv6Enabled", section, settings.isIPv6Enabled);
    settings.isSimpleProgressEnabled =
        getOrDefault("isSimpleProgressEnabled", section, settings.isSimpleProgressEnabled);
    // The duration goes through readDuration and so cannot become 0; minTestDurationSeconds has no
    // such check.
    settings.testDurationSeconds = readDuration("testDurationSeconds", section, settings.testDurationSeconds);
    settings.minTestDurationSeconds =
        getOrDefault("minTestDurationSeconds", section, settings.minTestDurationSeconds);
    settings.threadCount = getOrDefault("threadCount", section, settings.threadCount);
    // The same key read a second time as 64 bits, with the settings' threadCount widened as its
    // fallback.
    settings.threadCountAsWritten =
        getOrDefault("threadCount", section, static_cast<int64_t>(settings.threadCount));
    settings.tcpDownloadBufferBytes =
        readBufferSize("tcpDownloadBufferBytes", section, settings.tcpDownloadBufferBytes);
    settings.tcpUploadBufferBytes = readBufferSize("tcpUploadBufferBytes", section, settings.tcpUploadBufferBytes);
    // This path really is inside the engine section.
    settings.latencyPingCount =
        readNonNegative("suite.testStage.latency.pingCount", section, settings.latencyPingCount);
    // Both per-connection maxima are read before packetSizeBytes, whose acceptance of 0 depends on
    // either of them being positive.
    settings.downloadMaxBytesPerConnection =
        readNonNegative("downloadMaxBytesPerConnection", section, settings.downloadMaxBytesPerConnection);
    settings.uploadMaxBytesPerConnection =
        readNonNegative("uploadMaxBytesPerConnection", section, settings.uploadMaxBytesPerConnection);
    // A 0 here is the stages' default: usable when either of them has a
    // fixed amount (the other then falls back by itself).
    settings.packetSizeBytes =
        readPacketSize("packetSizeBytes", section, settings.packetSizeBytes,
                       settings.downloadMaxBytesPerConnection > 0 || settings.uploadMaxBytesPerConnection > 0);
    return settings;
}

// Every field falls back to the ScalingSettings default when its key or the whole section is
// missing.
ScalingSettings readScalingSettings(ConfigSection section)
{
    ScalingSettings settings;
    settings.isScalingEnabled = getOrDefault("isScalingEnabled", section, settings.isScalingEnabled);
    settings.scalingFactor = getOrDefault("scalingFactor", section, settings.scalingFactor);
    settings.maxConnections = getOrDefault("maxConnections", section, settings.maxConnections);
    return settings;
}

DynamicSettings readDynamicSettings(ConfigSection section)
{
    DynamicSettings settings;
    StableStopSettings& stop = settings.stableStop;
    // Without a dynamic section an empty section is passed on, so every stable-stop key takes its
    // default.
    const ConfigSection stableStop = section ? findSection(*section, "stableStop") : ConfigSection();
    stop.fastEmaPeriod = getOrDefault("fastEmaPeriod", stableStop, stop.fastEmaPeriod);
    stop.slowEmaPeriod = getOrDefault("slowEmaPeriod", stableStop, stop.slowEmaPeriod);
    stop.stopCount = getOrDefault("stopCount", stableStop, stop.stopCount);
    stop.stopDelta = getOrDefault("stopDelta", stableStop, stop.stopDelta);
    stop.isEnabled = getOrDefault("isEnabled", stableStop, stop.isEnabled);
    stop.isReportEnabled = getOrDefault("isReportEnabled", stableStop, stop.isReportEnabled);
    stop.isLoggingEnabled = getOrDefault("isLoggingEnabled", stableStop, stop.isLoggingEnabled);
    stop.isAverageUsedForStop = getOrDefault("isAverageUsedForStop", stableStop, stop.isAverageUsedForStop);
    // The upload and download scaling subsections are read the same way and each may be missing on
    // its own.
    settings.upload = readScalingSettings(section ? findSection(*section, "upload") : ConfigSection());
    settings.download = readScalingSettings(section ? findSection(*section, "download") : ConfigSection());
    return settings;
}

// A random draw from [min, max] needs min <= max, and a pause cannot be
// negative: an unusable pair falls back to both defaults.
template <typename T>
void readRange(ConfigSection section, const char* minKey, const char* maxKey, T& min, T& max)
{
    // Both keys are read before either is judged, so one bad value rejects the pair. Example: min
    // 500 and max 100 leave both defaults; for an unsigned T the negative test never holds.
    const T minValue = getOrDefault(minKey, section, min);
    const T maxValue = getOrDefault(maxKey, section, max);
    if (minValue < 0 || minValue > maxValue) {
        AVEMO_LOG(LogWarning, "Engine config: %s %lld and %s %lld cannot be used, using %lld and %lld instead.",
                  minKey, static_cast<long long>(minValue), maxKey, static_cast<long long>(maxValue),
                  static_cast<long long>(min), static_cast<long long>(max));
        return;
    }
    // Only a usable pair reaches the caller's settings.
    min = minValue;
    max = maxValue;
}

LoadedLatencySettings readLoadedLatencySettings(ConfigSection section)
{
    LoadedLatencySettings settings;
    settings.enableTcp = getOrDefault("enableTcp", section, settings.enableTcp);
    settings.enableUdp = getOrDefault("enableUdp", section, settings.enableUdp);
    settings.enableAppleUdp = getOrDefault("enableAppleUdp", section, settings.enableAppleUdp);
    readRange(section, "minDelayMicros", "maxDelayMicros", settings.minDelayMicros, settings.maxDelayMicros);
    readRange(section, "minBurstCount", "maxBurstCount", settings.minBurstCount, settings.maxBurstCount);
    return settings;
}

int32_t readLatencyMethod(const std::string& key, ConfigSection section)
{
    // "Min" when the key or section is missing; the name's meaning is up to parseLatencyMethod.
    std::string name = getOrDefault(key, section, "Min");
    return parseLatencyMethod(name);
}

ServerSelectionSettings readServerSelectionSettings(ConfigSection section)
{
    ServerSelectionSettings settings;
    settings.serverCount = getOrDefault("serverCount", section, settings.serverCount);
    settings.pingCount = getOrDefault("pingCount", section, settings.pingCount);
    // No candidate could ever start without a free slot.
    const uint8_t concurrency = getOrDefault("maxConcurrency", section, settings.maxConcurrency);
    if (concurrency == 0)
        warnUnusable("maxConcurrency", concurrency, settings.maxConcurrency);
    else
        settings.maxConcurrency = concurrency;
    // Read with the fixed key "latencyMethod", while the latency stage reads "method".
    settings.latencyMethod = readLatencyMethod("latencyMethod", section);
    return settings;
}

Config::Latency readLatencyStage(ConfigSection section)
{
    Config::Latency stage;
    // The fallback is 5 here, not the stage's own pingCount member.
    stage.pingCount = getOrDefault("pingCount", section, uint32_t{5});
    stage.testDurationSeconds = readDuration("testDurationSeconds", section, stage.testDurationSeconds);
    stage.networkTimeout = getOrDefault("networkTimeout", section, stage.networkTimeout);
    stage.latencyMethod = readLatencyMethod("method", section);
    // The transfer flags are looked up only when the section exists, since it is dereferenced.
    if (section)
        parseTransferFlags(stage, section->get_child_optional("transferFlags"));
    return stage;
}

Config::PacketLoss readPacketLoss(ConfigSection section)
{
    Config::PacketLoss stage;
    stage.pingCount = getOrDefault("pingCount", section, stage.pingCount);
    // Read into a local so that a negative delay can be logged while the stage keeps its default.
    const int64_t delay = getOrDefault("packetLossDelayMicroseconds", section, stage.packetLossDelayMicroseconds);
    if (delay < 0)
        warnUnusable("packetLossDelayMicroseconds", delay, stage.packetLossDelayMicroseconds);
    else
        stage.packetLossDelayMicroseconds = delay;
    // The duration cannot become 0; pingCount, the cutoff and networkTimeout are taken as written.
    stage.testDurationSeconds = readDuration("testDurationSeconds", section, stage.testDurationSeconds);
    stage.packetLossSendCutoffPercentage =
        getOrDefault("packetLossSendCutoffPercentage", section, stage.packetLossSendCutoffPercentage);
    stage.networkTimeout = getOrDefault("networkTimeout", section, stage.networkTimeout);
    return stage;
}

// The download and upload stages: their defaults come from the engine section.
Config::Stage readTransferStage(int32_t type, ConfigSection section, const EngineSettings& engine)
{
    // Both transfer stages share this reader; the type picks the engine maximum and the keys below
    // that apply.
    const bool isDownload = type == Config::StageType::Download;
    const uint32_t engineMaxBytes =
        isDownload ? engine.downloadMaxBytesPerConnection : engine.uploadMaxBytesPerConnection;
    // Read before the constructor call because the packet size's acceptance of 0 depends on it
    // being positive.
    const uint32_t maxBytes = readNonNegative("maxBytesPerConnection", section, engineMaxBytes);
    // Example: maxBytes 0 and packetSizeBytes 0 give the engine's packet size as fallback; both
    // stage types take the send buffer from tcpUploadBufferBytes and the receive buffer from
    // tcpDownloadBufferBytes.
    Config::Stage stage(type, 3, readDuration("testDurationSeconds", section, engine.testDurationSeconds), maxBytes,
                        readPacketSize("packetSizeBytes", section, engine.packetSizeBytes, maxBytes > 0),
                        getOrDefault("threadCount", section, engine.threadCount), 0, 50000, false,
                        Config::DefaultRecordingIntervalMs,
                        readBufferSize("sendBufferSizeBytes", section, engine.tcpUploadBufferBytes),
                        readBufferSize("recvBufferSizeBytes", section, engine.tcpDownloadBufferBytes),
                        Config::defaultConnectionStrategies());
    // The super-speed switch comes from the engine section only; the stage has no key of its own
    // for it.
    stage.isSuperSpeedEnabled = engine.isSuperSpeedEnabled;
    stage.minTestDurationSeconds = getOrDefault("minTestDurationSeconds", section, engine.minTestDurationSeconds);
    stage.blockSize = getOrDefault("blockSize", section, stage.blockSize);
    stage.enableKmod = getOrDefault("enableKmod", section, stage.enableKmod);
    // Upload-only keys; the client-primary flag is stored as 1 or 0.
    if (!isDownload) {
        stage.isServerUploadEnabled = getOrDefault("isServerUploadEnabled", section, true);
        stage.isClientPrimaryMeasureMethod = getOrDefault("isClientPrimaryMeasureMethod", section, false) ? 1 : 0;
    }
    // Only the download stage reads connection strategies; the upload stage keeps the default map
    // from the constructor.
    if (section) {
        parseTransferFlags(stage, section->get_child_optional("transferFlags"));
        if (isDownload)
            parseConnectionStrategies(stage, section->get_child_optional("connectionStrategies"));
    }
    return stage;
}

// Builds one scope's strategy from its JSON member. A "use" key wins over any "type"; an unknown
// scope, a missing or unknown type, a round-robin over 0 servers or a same-server outside
// reconnect throws logic_error.
boost::shared_ptr<Config::ConnectionStrategy> readStrategy(const std::string& scopeName, ConfigSection member)
{
    using namespace Config;
    // The path is built with '.' as its separator, so the key is looked up as a single name.
    if (const boost::optional<std::string> use = member->get_optional<std::string>(ptree::path_type("use", '.'))) {
        const boost::optional<ConnectionScope> target = connectionScopeFromName(*use);
        if (!target)
            throw std::logic_error("Connection strategy '" + scopeName + "': invalid scope '" + *use + "'");
        return boost::make_shared<LookupConnectionStrategy>(*target);
    }
    const boost::optional<std::string> type = member->get_optional<std::string>(ptree::path_type("type", '.'));
    if (!type)
        throw std::logic_error("Connection strategy '" + scopeName + "': no type provided");
    if (*type == "single-server")
        return boost::make_shared<SingleServerConnectionStrategy>();
    if (*type == "round-robin") {
        // Kept in 8 bits, as the strategy counts in bytes.
        const auto numServers = static_cast<uint8_t>(readNonNegative("numServers", member, 10));
        const auto skip = static_cast<uint8_t>(readNonNegative("skip", member, 0));
        // The rotation takes its position modulo numServers.
        if (numServers == 0)
            throw std::logic_error("Connection strategy '" + scopeName + "': invalid numServers '0'");
        return boost::make_shared<RoundRobinConnectionStrategy>(numServers, skip);
    }
    if (*type == "same-server") {
        // Checked by name, so the scope key must be exactly "reconnect".
        if (scopeName != connectionScopeName(ConnectionScope::reconnect))
            throw std::logic_error("Connection strategy 'same-server' is only valid for the reconnect scope");
        return boost::make_shared<SameServerConnectionStrategy>();
    }
    throw std::logic_error("Connection strategy '" + scopeName + "': invalid type '" + *type + "'");
}

// A scope that reaches itself through "use" would never resolve to a server.
void rejectLookupLoops(const Config::ConnectionStrategyMap& strategies)
{
    // From each scope, follows "use" links until a scope that is missing, empty or not a lookup. A
    // walk still going after as many steps as the map has entries must be circling. Example:
    // initial uses scaled and scaled uses initial (two entries): the walk from initial throws at
    // its third step.
    for (const auto& [start, strategy] : strategies) {
        ConnectionScope scope = start;
        for (size_t steps = 0;; ++steps) {
            const auto found = strategies.find(scope);
            // A link to a scope absent from the map ends the walk without an error.
            if (found == strategies.end() || !found->second ||
                found->second->type != Config::ConnectionStrategy::Lookup)
                break;
            scope = static_cast<const Config::LookupConnectionStrategy&>(*found->second).scope;
            if (steps >= strategies.size())
                throw std::logic_error("Connection strategy '" + connectionScopeName(start) +
                                       "': 'use' leads back to itself");
        }
    }
}

// The one key a document must have, checked so that its absence is named:
// the document is not an object at all, it has no "servers" (say a
// misspelt "server"), or its "servers" is a single value instead of a list.
const ptree& serverList(const ptree& root)
{
    // Looked up as one name with '.' as separator, as the other single keys are.
    const boost::optional<const ptree&> servers = root.get_child_optional(ptree::path_type("servers", '.'));
    if (!servers) {
        // The tree keeps an array's elements under empty names and a single
        // value as the root's own text.
        const bool object = root.data().empty() &&
                            std::none_of(root.begin(), root.end(), [](const auto& m) { return m.first.empty(); });
        throw std::runtime_error(object ? "the \"servers\" list is missing"
                                        : "the document is not a JSON object with a \"servers\" list");
    }
    // A "servers" with text of its own is a single value, not a list or object.
    if (!servers->data().empty())
        throw std::runtime_error("\"servers\" is not a list");
    return *servers;
}

void readServers(EngineConfiguration& configuration, const ptree& root, bool ipv6Disabled)
{
    // Each element is parsed and appended after whatever the configuration already lists.
    const ptree& servers = serverList(root);
    for (const auto& element : servers)
        configuration.serverList().push_back(parseServerEntry(element.second, ipv6Disabled));
}

void applyDocument(EngineConfiguration& configuration, const std::string& text)
{
    // The depth check runs on the raw text, before read_json builds the tree recursively.
    if (jsonNestsDeeperThan(text, MaxNestingDepth))
        throw std::runtime_error("the document nests deeper than " + std::to_string(MaxNestingDepth) + " levels");
    ptree root;
    std::istringstream stream(text);
    // A syntax error throws from read_json and reaches the catch in parseEngineConfig.
    boost::property_tree::read_json(stream, root);

    // Read first: the transfer stages and the server entries depend on it.
    const EngineSettings engine = readEngineSettings(findSection(root, "suite.global.engine"));
    const DynamicSettings dynamic = readDynamicSettings(findSection(root, "suite.global.dynamic"));
    const LoadedLatencySettings loadedLatency =
        readLoadedLatencySettings(findSection(root, "suite.global.loadedLatency"));
    const ServerSelectionSettings selection =
        readServerSelectionSettings(findSection(root, "suite.testStage.serverSelection"));
    const Config::Latency latency = readLatencyStage(findSection(root, "suite.testStage.latency"));
    const Config::PacketLoss packetLoss = readPacketLoss(findSection(root, "suite.testStage.packetLoss"));
    const Config::Stage upload =
        readTransferStage(Config::StageType::Upload, findSection(root, "suite.testStage.upload"), engine);
    const Config::Stage download =
        readTransferStage(Config::StageType::Download, findSection(root, "suite.testStage.download"), engine);

    // Servers are read before the suite is assigned.
    readServers(configuration, root, !engine.isIPv6Enabled);

    // The suite is replaced as a whole, and the loaded-latency settings are set on it afterwards.
    configuration.suite() = Config::Suite(engine, dynamic, selection, latency, packetLoss, upload, download);
    configuration.suite().setLoadedLatencySettings(loadedLatency);
}

} // namespace

// Sets or clears each bit whose key is present and leaves the others as the stage has them.
// Example: bits 0 with {"nodelay": true, "trunc": false} give 8.
void parseTransferFlags(Config::Stage& stage, ConfigSection flags)
{
    static const std::pair<const char*, uint8_t> bits[] = {{"nodelay", TransferFlags::NoDelay},
                                                           {"msgmore", TransferFlags::MsgMore},
                                                           {"trunc", TransferFlags::Trunc},
                                                           {"waitall", TransferFlags::WaitAll},
                                                           {"schedrt", TransferFlags::SchedRt}};
    if (!flags)
        return;
    for (const auto& [key, bit] : bits) {
        const boost::optional<bool> set = flags->get_optional<bool>(ptree::path_type(key, '.'));
        // A key that is absent, or whose text does not read as a bool, leaves its bit unchanged.
        if (!set)
            continue;
        stage.transferFlags = *set ? stage.transferFlags | bit : stage.transferFlags & ~bit;
    }
}

void parseConnectionStrategies(Config::Stage& stage, ConfigSection strategies)
{
    // Without the member the stage keeps the strategies it already has.
    if (!strategies)
        return;
    // Each named scope replaces only its own entry; unnamed scopes keep their current strategies.
    for (const auto& [key, member] : *strategies) {
        const boost::optional<ConnectionScope> scope = connectionScopeFromName(key);
        if (!scope)
            throw std::logic_error("connectionStrategies: invalid scope '" + key + "'");
        stage.connectionStrategies[*scope] = readStrategy(key, ConfigSection(member));
    }
    // Checked once the whole map is filled, so a link to a scope named later in the document is
    // followed too.
    rejectLookupLoops(stage.connectionStrategies);
}

// Reports the outcome and, when failure is non-null, a reason or an empty string on success. The
// loaded flag is cleared first, so every failing path leaves the configuration marked not loaded.
bool parseEngineConfig(EngineConfiguration& configuration, const std::string& text, std::string* failure)
{
    configuration.setLoaded(false);
    // An empty text is refused without parsing, with its own reason.
    if (text.empty()) {
        if (failure)
            *failure = "empty configuration";
        return false;
    }
    try {
        applyDocument(configuration, text);
    } catch (const std::exception& e) {
        // Every reason, a logic error in the strategies included, is one
        // failed configuration for the caller: it then tries its fallback.
        AVEMO_LOG(LogWarning, "Engine config json parsing failed.");
        AVEMO_LOG(LogWarning, "%s", e.what());
        if (failure)
            *failure = e.what();
        return false;
    }
    // Set only after applyDocument returned without throwing.
    configuration.setLoaded(true);
    if (failure)
        failure->clear();
    return true;
}

} // namespace Avemo
