#pragma once
// An engine clock for races between threads: every read moves the time on
// by one millisecond, and the read made while `pauseNext` is set waits (at
// most 300 ms) until the test lets it go on. Meanwhile another thread can
// read a later time and act on it first.
#include "suite/SystemClock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace KestrunTest {

class PausingClock : public Avemo::ISystemClock {
public:
    explicit PausingClock(int64_t start) : next(start) {}

    int64_t wallClockMicros() override { return 1700000000000000; }
    std::string formatLocalTime(bool) override { return std::string(); }
    int64_t wallClockMillis() override { return 1700000000000; }
    std::string monotonicClockName() override { return "pausing"; }
    int64_t monotonicMicros() override
    {
        const int64_t value = next.fetch_add(1000);
        if (pauseNext.exchange(false)) {
            std::unique_lock<std::mutex> guard(m_mutex);
            m_paused = true;
            m_changed.notify_all();
            m_changed.wait_for(guard, std::chrono::milliseconds(300), [this] { return m_released; });
        }
        return value;
    }

    // Waits (at most two seconds) until the paused read has begun.
    bool waitUntilPaused()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::seconds(2), [this] { return m_paused; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    std::atomic<int64_t> next;
    std::atomic<bool> pauseNext{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_paused = false;
    bool m_released = false;
};

} // namespace KestrunTest
