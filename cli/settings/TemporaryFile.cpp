/*
 * Saves a file atomically: a new file next to the target, named target plus Marker plus a random
 * suffix and made with O_EXCL, is written, synced and renamed over the target, and the destructor
 * removes it unless committed. While it exists its path sits in one of eight global slots, and
 * handlers for SIGTERM, SIGINT and SIGHUP, installed once, unlink every armed path before passing
 * the signal on to the earlier handler or default action. removeStaleTemporaryFiles deletes
 * regular files of this naming pattern, owned by the same user, that are older than a given age.
 */
#include "cli/settings/TemporaryFile.h"

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace Avemo::CLI {

namespace {

// The paths the signal handlers remove. A slot is claimed (Claimed) by one
// file, holds its path once Armed, and is Free again after the rename or
// the removal. Only atomics and fixed buffers: the handlers read them.
enum SlotState : int { Free = 0, Claimed = 1, Armed = 2 };
struct Slot {
    std::atomic<int> state{Free};
    char path[PATH_MAX] = {};
};
// Eight slots: a ninth concurrent file is still made and renamed but gets no signal-time removal.
std::array<Slot, 8> g_slots;

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Indexed like kSignals.
struct sigaction g_previous[std::size(kSignals)];

void removeArmedFiles()
{
    for (Slot& slot : g_slots)
        if (slot.state.load() == Armed)
            ::unlink(slot.path);
}

void onEndingSignal(int signal, siginfo_t* info, void* context)
{
    // Saved because unlink may change errno under the interrupted code.
    const int saved = errno;
    removeArmedFiles();
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (kSignals[i] != signal)
            continue;
        const struct sigaction& previous = g_previous[i];
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        } else {
            // The default action: the process ends by this signal, as it
            // would have without this handler. Blocked while the handler
            // runs, the raised signal arrives as it returns.
            struct sigaction fallback {};
            // Reset to the default so that raise ends the process rather than re-entering this
            // handler.
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            ::sigaction(signal, &fallback, nullptr);
            ::raise(signal);
        }
    }
    errno = saved;
}

// Once per process; a signal the process ignores stays ignored.
void installHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            // A signal whose current action cannot be read is left alone.
            if (::sigaction(kSignals[i], nullptr, &g_previous[i]) != 0)
                continue;
            // Without this, installing the handler would make an ignored signal end the process.
            if ((g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_sigaction = onEndingSignal;
            // SA_RESTART restarts calls the signal interrupted; the mask blocks all three signals
            // during the handler so that it never nests.
            action.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&action.sa_mask);
            for (int other : kSignals)
                sigaddset(&action.sa_mask, other);
            ::sigaction(kSignals[i], &action, nullptr);
        }
    });
}

int claimSlot()
{
    for (size_t i = 0; i < g_slots.size(); ++i) {
        int expected = Free;
        // The exchange succeeds for one caller only, so two files never share a slot.
        if (g_slots[i].state.compare_exchange_strong(expected, Claimed))
            return static_cast<int>(i);
    }
    return -1;
}

std::string randomSuffix()
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    // kLetters holds 62 characters plus the terminator, so its size is 63 and the indices run from
    // 0 to 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    std::string suffix;
    for (int i = 0; i < TemporaryFile::SuffixLength; ++i)
        suffix += kLetters[pick(device)];
    return suffix;
}

bool isTemporaryName(const std::string& name, const std::string& base)
{
    const std::string marked = base + TemporaryFile::Marker;
    // The name must be exactly base, Marker and SuffixLength further characters, all letters or
    // digits.
    if (name.size() != marked.size() + TemporaryFile::SuffixLength || name.compare(0, marked.size(), marked) != 0)
        return false;
    for (size_t i = marked.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace

void throwFileSystemError(const std::string& what, const std::string& path, int error)
{
    throw boost::filesystem::filesystem_error(what, path,
                                              boost::system::error_code(error, boost::system::system_category()));
}

TemporaryFile::TemporaryFile(const std::string& target) : m_target(target)
{
    installHandlers();
    m_slot = claimSlot();
    // A path with no room for its terminator in the slot buffer gives the slot back; the file then
    // has no signal-time removal.
    if (m_slot >= 0 && target.size() + std::strlen(Marker) + SuffixLength >= PATH_MAX) {
        g_slots[static_cast<size_t>(m_slot)].state.store(Free);
        m_slot = -1;
    }
    // Armed before the file exists: a signal between the creation and the
    // arming would leave it. Should the name be taken, the slot is disarmed
    // before another one is tried.
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
        m_path = target + Marker + randomSuffix();
        if (m_slot >= 0) {
            Slot& slot = g_slots[static_cast<size_t>(m_slot)];
            // Copies the terminator too; the check above keeps it within PATH_MAX.
            std::memcpy(slot.path, m_path.c_str(), m_path.size() + 1);
            slot.state.store(Armed);
        }
        // O_EXCL fails with EEXIST when the name exists, which leads to another suffix; the file
        // is readable by its owner only.
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const int error = errno;
        if (m_fd >= 0)
            return;
        // Back to Claimed so that a signal cannot unlink the existing file of that name, which is
        // not ours.
        if (m_slot >= 0)
            g_slots[static_cast<size_t>(m_slot)].state.store(Claimed);
        if (error != EEXIST) {
            if (m_slot >= 0)
                g_slots[static_cast<size_t>(m_slot)].state.store(Free);
            throwFileSystemError("Cannot create the settings file", target, error);
        }
    }
    if (m_slot >= 0)
        g_slots[static_cast<size_t>(m_slot)].state.store(Free);
    // After 100 taken names the constructor gives up with EEXIST.
    throwFileSystemError("Cannot create the settings file", target, EEXIST);
}

TemporaryFile::~TemporaryFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // An uncommitted file, written or not, is removed.
    if (!m_committed)
        ::unlink(m_path.c_str());
    if (m_slot >= 0)
        g_slots[static_cast<size_t>(m_slot)].state.store(Free);
}

void TemporaryFile::commit(const std::string& text)
{
    const char* what = "Cannot write the settings file";
    int error = 0;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Synced before the rename so the file that replaces the target holds its data.
    if (error == 0 && ::fsync(m_fd) != 0)
        error = errno;
    // Closed even after a write error; m_fd is -1 so the destructor does not close it again.
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (closed != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(m_path.c_str(), m_target.c_str()) != 0) {
        error = errno;
        what = "Cannot replace the settings file";
    }
    // On a throw m_committed stays false and the destructor unlinks the temporary file.
    if (error != 0)
        throwFileSystemError(what, m_target, error);
    // Renamed: nothing of ours is left under the temporary name.
    m_committed = true;
    // Freed at once so the handler never unlinks a later file that reuses this name.
    if (m_slot >= 0) {
        g_slots[static_cast<size_t>(m_slot)].state.store(Free);
        m_slot = -1;
    }
}

void removeStaleTemporaryFiles(const std::string& target, int64_t ageSeconds)
{
    const size_t cut = target.find_last_of('/');
    // "f.json" gives folder "." and base "f.json", "/f.json" gives "/", and "/a/b/f.json" gives
    // "/a/b".
    const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : target.substr(0, cut);
    const std::string base = cut == std::string::npos ? target : target.substr(cut + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!isTemporaryName(name, base))
            continue;
        struct stat info {};
        // Symbolic links are not followed; anything not a regular file or not owned by the
        // effective user is kept.
        if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        // Strictly older: with an age of 600, a file last written 601 seconds ago is removed and
        // one of 600 stays.
        if (now - static_cast<int64_t>(info.st_mtime) > ageSeconds)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

} // namespace Avemo::CLI
