/*
 * Keeps the settings tree in a JSON file: loading reads the file with a size cap and parses it
 * into m_settings, and saving writes pretty JSON through a temporary file renamed over the target,
 * then removes old leftover temporary files.
 */
#include "cli/settings/JSONSettingsStorage.h"

#include "cli/settings/TemporaryFile.h"
#include "suite/JsonReader.h"
#include "suite/JsonWriter.h"
#include "suite/posix/RegularFile.h"

#include <boost/filesystem/path.hpp>

#include <stdexcept>

namespace Avemo::CLI {

namespace {

std::string readBoundedFile(const std::string& path, size_t limit)
{
    Posix::FileText file = Posix::readRegularFile(path, limit);
    // A read error becomes a filesystem_error naming the path; a problem the reader reports
    // becomes a runtime_error.
    if (file.error != 0)
        throwFileSystemError("Cannot read the settings file", path, file.error);
    if (!file.problem.empty())
        throw std::runtime_error("the settings file " + file.problem);
    return std::move(file.text);
}

} // namespace

JsonTree parseSettingsText(const std::string& text) { return readJsonTree(text); }

JSONSettingsStorage::JSONSettingsStorage(std::string folder) : PersistedSettingsStorage(std::move(folder)) { load(); }

bool JSONSettingsStorage::writeFile(const std::string& path)
{
    // The temporary object lives until the end of this statement, so a throwing commit still has
    // its file removed by the destructor.
    TemporaryFile(path).commit(jsonText(m_settings, true));
    // Runs only after a successful commit.
    removeStaleTemporaryFiles(path, StaleTemporarySeconds);
    return true;
}

bool JSONSettingsStorage::readFile(const std::string& path)
{
    m_settings = parseSettingsText(readBoundedFile(path, MaxFileBytes));
    return true;
}

std::string JSONSettingsStorage::filePath()
{
    // An empty path is what load treats as no file and what the save log reports as no path.
    if (folder().empty())
        return std::string();
    return (boost::filesystem::path(folder()) / FileName).string();
}

} // namespace Avemo::CLI
