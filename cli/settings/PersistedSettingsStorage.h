#pragma once
// Settings kept in a file in a folder: loaded on request, saved after every
// change. The file's name and format belong to the subclass. Failures are
// logged through the console logger and reported by the false result; they
// never end the process.
#include "cli/settings/SettingsStorage.h"

#include <string>

namespace Avemo::CLI {

class PersistedSettingsStorage : public SettingsStorage {
public:
    // An empty folder means there is nowhere to keep a file: the store then
    // starts empty, and every save fails rather than write into whatever
    // the working folder happens to be.
    explicit PersistedSettingsStorage(std::string folder);

    // Also removes the file; a failure to remove it is ignored.
    void clear() override;
    // Creates the folder with its missing parents, then writes the file.
    bool save() override;
    // Reads the file when it exists as a regular file; otherwise the store
    // becomes empty. A file that cannot be read leaves the values as they were.
    bool load() override;

    virtual bool writeFile(const std::string& path) = 0;
    virtual bool readFile(const std::string& path) = 0;
    // The file's path; empty when there is no folder.
    virtual std::string filePath() = 0;

    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
};

} // namespace Avemo::CLI
