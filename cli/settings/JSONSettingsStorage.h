#pragma once
// The settings file of the command-line client: "kestrun-cli.json" in the
// settings folder, the settings tree as pretty JSON with plain numbers and
// booleans. It is replaced whole on every save (a new file renamed over the
// old one), so a failed or interrupted save leaves the previous file intact.
#include "cli/settings/PersistedSettingsStorage.h"

#include <cstdint>
#include <string>

namespace Avemo::CLI {

class JSONSettingsStorage : public PersistedSettingsStorage {
public:
    static constexpr const char* FileName = "kestrun-cli.json";
    // A settings file is a few lines; anything larger is not ours.
    static constexpr size_t MaxFileBytes = 1 << 20;
    // A save's temporary file this much older than its last write was left
    // by a process that ended in the window; a later save removes it.
    static constexpr int64_t StaleTemporarySeconds = 600;

    // Loads the file at once.
    explicit JSONSettingsStorage(std::string folder);

    // Throws boost::filesystem::filesystem_error when the file cannot be
    // written; no temporary file is left behind.
    bool writeFile(const std::string& path) override;
    // Throws on a file that cannot be read or is not JSON; the values stay
    // as they were then.
    bool readFile(const std::string& path) override;
    std::string filePath() override;
};

// The settings tree of a settings file's text; throws on anything else.
JsonTree parseSettingsText(const std::string& text);

} // namespace Avemo::CLI
