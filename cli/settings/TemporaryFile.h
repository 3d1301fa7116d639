#pragma once
// A new file beside a target, written whole and then renamed onto it, so
// that the target is either the old text or the new one. No such file
// outlives the process: it is removed when the file is dropped or its
// commit fails, and also when SIGTERM, SIGINT or SIGHUP ends the process in
// the window (their handlers remove it, then let the signal do what it did
// before: end the process, or reach the handler that was installed). A
// signal that cannot be caught (SIGKILL) leaves it; removeStaleTemporaryFiles
// removes those of earlier processes.
#include <cstdint>
#include <string>

namespace Avemo::CLI {

class TemporaryFile {
public:
    // Files named target + Marker + SuffixLength letters and digits. The
    // marker is one no person gives a file of their own (a
    // "kestrun-cli.json.backup" is theirs), so that the sweep of stale ones
    // never takes a user's file for the program's.
    static constexpr const char* Marker = ".kestrun-save-";
    static constexpr int SuffixLength = 6;

    // Creates the file, mode 600. Throws boost::filesystem::filesystem_error
    // when it cannot.
    explicit TemporaryFile(const std::string& target);
    // Removes the file unless it was committed.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return m_path; }

    // Writes the whole text, syncs it to disk, closes it and renames it onto
    // the target. Throws boost::filesystem::filesystem_error (the file then
    // removed) when any step fails.
    void commit(const std::string& text);

private:
    std::string m_target;
    std::string m_path;
    int m_fd = -1;
    int m_slot = -1;
    bool m_committed = false;
};

// Throws boost::filesystem::filesystem_error for a failed call on path.
[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path, int error);

// Removes the files TemporaryFile made for target that were last written
// more than ageSeconds ago: left by processes that a signal no handler sees
// ended in the window. Younger ones may belong to a save in progress.
void removeStaleTemporaryFiles(const std::string& target, int64_t ageSeconds);

} // namespace Avemo::CLI
