#pragma once
// Stops this process for a few milliseconds and continues it, as Ctrl-Z
// then a shell's "fg" do: once after the first pause, or again after every
// pause until the object goes. A SIGCONT alone is no stop: a child process
// sends SIGSTOP, then SIGCONT, and ends.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace KestrunTest {

// Stops this process for stopMicros and returns once it runs again; false
// when no child could be made to do it.
inline bool stopBriefly(int64_t stopMicros = 10000)
{
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::kill(self, SIGSTOP);
        ::usleep(static_cast<useconds_t>(stopMicros));
        ::kill(self, SIGCONT);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

class Continues {
public:
    Continues(std::chrono::milliseconds pause, bool repeat)
        : m_thread([this, pause, repeat] {
              std::unique_lock<std::mutex> lock(m_mutex);
              do {
                  if (m_ended.wait_for(lock, pause, [this] { return m_ending; }))
                      return;
                  lastWallMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
                  if (stopBriefly())
                      ++sent;
              } while (repeat);
          })
    {
    }
    ~Continues()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_ending = true;
        }
        m_ended.notify_all();
        m_thread.join();
    }
    Continues(const Continues&) = delete;
    Continues& operator=(const Continues&) = delete;

    std::atomic<int> sent{0};
    // Wall-clock milliseconds just before the latest stop.
    std::atomic<int64_t> lastWallMillis{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_ending = false;
    std::thread m_thread; // last: it starts with the members above in place
};

} // namespace KestrunTest
