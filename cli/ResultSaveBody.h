#pragma once
// What is sent to the result-saving service: the result hash, the older form
// body and the JSON document.
#include "cli/TestResult.h"
#include "suite/JsonTree.h"
#include "suite/http/QueryParameters.h"

#include <cstdint>
#include <string>

namespace Avemo::Kestrun {

// What the saved result says about the machine, and the result it describes.
struct DeviceInfo {
    std::string deviceId;      // SHA-256 of the MAC address of the route to the web host
    bool unameKnown = false;   // uname answered: the four texts below are its fields
    std::string version;
    std::string machine;
    std::string release;
    std::string os;
    std::string platform;      // the user agent's fixed platform text
    std::string hid;           // the host name's identifier token, percent-encoded
    std::string sid;           // SHA-256 of the host name
    std::string guid;          // the run id
    std::string hash;          // computeResultHash
    const TestResult* result = nullptr;
};

// The machine's facts for the result, the run id and its hash.
DeviceInfo describeDevice(const TestResult& result, const std::string& runId, const std::string& hash);

// MD5 (lower-case hex) of "<upload kbps>-<download kbps>-vek".
std::string computeResultHash(const TestResult& result);

// Kilobits per second of a speed, as the saved result carries it: 32 bits.
int32_t savedKbps(int64_t bytesPerSecond);

// A server-side upload measurement worth sending: it moved bytes, at a speed,
// over some time.
bool hasServerUpload(const TestResult& result);

namespace FormData {
// Each value as Boost Lexical Cast writes it: doubles with 17 significant
// digits, integers in decimal, a 16-bit counter as a signed number (so the
// unknown 0xFFFF is -1).
void set(Http::QueryParameters& form, const std::string& key, double value);
void set(Http::QueryParameters& form, const std::string& key, int value);
void set(Http::QueryParameters& form, const std::string& key, long value);
void set(Http::QueryParameters& form, const std::string& key, long long value);
void set(Http::QueryParameters& form, const std::string& key, uint16_t value);
} // namespace FormData

// The URL-encoded form, fields in key order, starting with "&".
std::string buildLegacySaveForm(const DeviceInfo& device, const std::string& customerName);

// The JSON document as a tree, members in the order the service reads them.
Avemo::JsonTree saveResultJson(const DeviceInfo& device);
// That tree as compact JSON text. Throws the JSON writer's exception
// for a tree that JSON cannot represent.
std::string buildJsonSaveBody(const DeviceInfo& device);

} // namespace Avemo::Kestrun
