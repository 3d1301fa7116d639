#include "suite/posix/ProcessContinues.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace Avemo::Posix::ProcessContinues {

namespace {

using InfoHandler = void (*)(int, siginfo_t*, void*);
using PlainHandler = void (*)(int);

// Read and written in the handler: lock-free, so async-signal-safe.
std::atomic<int64_t> g_latest{Never};
// The handler that was there before, if any (one of the two); set before
// this one is installed.
std::atomic<InfoHandler> g_previousInfo{nullptr};
std::atomic<PlainHandler> g_previousPlain{nullptr};

void onContinue(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        const int64_t micros = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        // Two continues handled at once on two threads: the later time stays.
        int64_t seen = g_latest.load();
        while (seen < micros && !g_latest.compare_exchange_weak(seen, micros)) {
        }
    }
    errno = savedErrno;
    if (const InfoHandler previous = g_previousInfo.load())
        previous(signal, info, context);
    else if (const PlainHandler plain = g_previousPlain.load())
        plain(signal);
}

bool install()
{
    if constexpr (!std::atomic<int64_t>::is_always_lock_free) {
        // A lock in a signal handler could deadlock the thread it interrupts.
        return false;
    } else {
        struct sigaction previous {};
        if (::sigaction(SIGCONT, nullptr, &previous) != 0)
            return false;
        if (previous.sa_flags & SA_SIGINFO)
            g_previousInfo = previous.sa_sigaction;
        else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
            g_previousPlain = previous.sa_handler;
        struct sigaction action {};
        action.sa_sigaction = onContinue;
        // A chained handler keeps the signals it blocks; without one, none
        // are blocked beyond SIGCONT itself.
        const bool chained = g_previousInfo.load() || g_previousPlain.load();
        if (chained)
            action.sa_mask = previous.sa_mask;
        else
            sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_RESTART | (previous.sa_flags & SA_ONSTACK);
        return ::sigaction(SIGCONT, &action, nullptr) == 0;
    }
}

} // namespace

bool watch()
{
    static const bool watching = install();
    return watching;
}

int64_t latestMicros() { return g_latest.load(); }

} // namespace Avemo::Posix::ProcessContinues
