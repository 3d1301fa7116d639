#include "cli/settings/PersistedSettingsStorage.h"

#include "cli/CLILogger.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace Avemo::CLI {

namespace {

// Runs one step on the file ("save" or "load"). A failure is logged, with
// the file's path, and reported as false.
template <typename Step> bool reportingFailure(const char* action, const std::string& path, Step&& step)
{
    try {
        return step();
    } catch (const boost::filesystem::filesystem_error& e) {
        AVEMO_CLI_LOG(LogError, "Failed to %s settings: %s", action, e.what());
    } catch (const std::exception&) {
        AVEMO_CLI_LOG(LogError, "Failed to %s settings.", action);
    }
    // Without HOME there is no path at all: say so rather than end the line
    // where the path should be.
    AVEMO_CLI_LOG(LogError, "Path used: %s", path.empty() ? "none (HOME is not set)" : path.c_str());
    return false;
}

} // namespace

PersistedSettingsStorage::PersistedSettingsStorage(std::string folder) : m_folder(std::move(folder)) {}

void PersistedSettingsStorage::clear()
{
    SettingsStorage::clear();
    const std::string path = filePath();
    if (path.empty())
        return;
    boost::system::error_code ignored;
    boost::filesystem::remove(path, ignored);
}

bool PersistedSettingsStorage::save()
{
    const std::string path = filePath();
    return reportingFailure("save", path, [&] {
        if (m_folder.empty())
            throw boost::filesystem::filesystem_error(
                "no settings folder (HOME is not set)",
                boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
        boost::filesystem::create_directories(m_folder);
        return writeFile(path);
    });
}

bool PersistedSettingsStorage::load()
{
    const std::string path = filePath();
    return reportingFailure("load", path, [&] {
        if (!path.empty() && boost::filesystem::is_regular_file(path))
            return readFile(path);
        m_settings = JsonTree();
        return true;
    });
}

} // namespace Avemo::CLI
