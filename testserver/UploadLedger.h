#pragma once
// Upload bytes per client (the greeting's client id, or the peer address
// when that is empty), and the statistics series that UPLOAD_STATS reports
// from them: bytes and milliseconds since the first upload bytes that arrived
// after the series was opened (those bytes mark the start and are not counted), numbered so that a client can resume.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Avemo::TestServer {

struct UploadSample {
    int64_t bytes = 0;
    int64_t elapsedMs = 0;
    uint32_t index = 0;
};

class UploadLedger {
public:
    void addBytes(const std::string& group, int64_t bytes, int64_t nowMicros);

    // Opens a new series, or continues the group's series after resumeIndex
    // when resumeIndex is above 0 and a series exists.
    void openSeries(const std::string& group, uint32_t resumeIndex);

    // The next sample of the group's series, or nothing while no upload byte
    // has arrived since the series was opened.
    std::optional<UploadSample> nextSample(const std::string& group, int64_t nowMicros);

    int64_t totalBytes(const std::string& group) const;

    // The group's statistics were cut: its later requests are refused.
    void cutStatistics(const std::string& group);
    bool statisticsCut(const std::string& group) const;
    // The group's statistics went silent: its later requests are answered
    // and never reported on.
    void silenceStatistics(const std::string& group);
    bool statisticsSilenced(const std::string& group) const;

private:
    struct Series {
        int64_t baseline = 0;
        int64_t startMicros = -1;
        uint32_t nextIndex = 1;
    };
    struct Group {
        int64_t total = 0;
        std::optional<Series> series;
        bool statisticsCut = false;
        bool statisticsSilenced = false;
    };
    static constexpr size_t kMaxGroups = 65536;

    mutable std::mutex m_mutex;
    std::map<std::string, Group> m_groups;
};

} // namespace Avemo::TestServer
