#include "suite/posix/ProcessContinues.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace Avemo::Posix::ProcessContinues {

namespace {

// Read and written in the handler: lock-free, so async-signal-safe.
std::atomic<int64_t> g_latest{Never};
// Written once, before the handler that reads it is installed.
struct sigaction g_previous {};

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
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction)
            g_previous.sa_sigaction(signal, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
    }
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
        g_previous = previous;
        struct sigaction action {};
        action.sa_sigaction = onContinue;
        // A chained handler keeps the signals it blocks; without one, none
        // are blocked beyond SIGCONT itself.
        const bool chained = (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction != nullptr
                                                              : previous.sa_handler != SIG_DFL &&
                                                                    previous.sa_handler != SIG_IGN;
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
