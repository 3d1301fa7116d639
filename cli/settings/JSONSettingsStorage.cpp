#include "cli/settings/JSONSettingsStorage.h"

#include "suite/JsonReader.h"
#include "suite/JsonWriter.h"
#include "suite/posix/RegularFile.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace Avemo::CLI {

namespace {

[[noreturn]] void throwSystemError(const std::string& what, const std::string& path, int error)
{
    throw boost::filesystem::filesystem_error(what, path,
                                              boost::system::error_code(error, boost::system::system_category()));
}

// Writes the whole text to a new file beside path and renames it into place.
void replaceFile(const std::string& path, const std::string& text)
{
    std::vector<char> temporary(path.begin(), path.end());
    for (char c : std::string(".XXXXXX"))
        temporary.push_back(c);
    temporary.push_back('\0');
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        throwSystemError("Cannot create the settings file", path, errno);

    int error = 0;
    const char* what = "";
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            what = "Cannot write the settings file";
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
        what = "Cannot write the settings file";
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
        what = "Cannot write the settings file";
    }
    if (error == 0 && ::rename(temporary.data(), path.c_str()) != 0) {
        error = errno;
        what = "Cannot replace the settings file";
    }
    if (error != 0) {
        ::unlink(temporary.data());
        throwSystemError(what, path, error);
    }
}

std::string readBoundedFile(const std::string& path, size_t limit)
{
    Posix::FileText file = Posix::readRegularFile(path, limit);
    if (file.error != 0)
        throwSystemError("Cannot read the settings file", path, file.error);
    if (!file.problem.empty())
        throw std::runtime_error("the settings file " + file.problem);
    return std::move(file.text);
}

} // namespace

JsonTree parseSettingsText(const std::string& text) { return readJsonTree(text); }

JSONSettingsStorage::JSONSettingsStorage(std::string folder) : PersistedSettingsStorage(std::move(folder)) { load(); }

bool JSONSettingsStorage::writeFile(const std::string& path)
{
    replaceFile(path, jsonText(m_settings, true));
    return true;
}

bool JSONSettingsStorage::readFile(const std::string& path)
{
    m_settings = parseSettingsText(readBoundedFile(path, MaxFileBytes));
    return true;
}

std::string JSONSettingsStorage::filePath()
{
    if (folder().empty())
        return std::string();
    return (boost::filesystem::path(folder()) / FileName).string();
}

} // namespace Avemo::CLI
