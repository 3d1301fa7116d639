#pragma once
// Sends SIGCONT to this process, as a shell's "fg" does after a stop: once
// after the first pause, or again after every pause until the object goes.
// A continue without a stop looks the same to the process as one after a
// stop, so a test can play a stop without stopping itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace KestrunTest {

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
                  ::kill(::getpid(), SIGCONT);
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
    // Wall-clock milliseconds just before the latest SIGCONT was sent.
    std::atomic<int64_t> lastWallMillis{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_ending = false;
    std::thread m_thread; // last: it starts with the members above in place
};

} // namespace KestrunTest
