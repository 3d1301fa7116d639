#pragma once
// Helpers for the output writer tests: a hand-driven clock, capture of
// standard error, the screen a terminal would show, and the console logger.
#include "suite/CpuUsage.h"
#include "suite/Reading.h"
#include "suite/SystemClock.h"
#include "suite/config/ServerEntry.h"

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace OutputTest {

class ManualClock : public Avemo::ISystemClock {
public:
    int64_t monotonic = 1000000;
    int64_t wallClockMicros() override { return 1700000000000000; }
    std::string formatLocalTime(bool) override { return "2023-11-14 22:13:20.000"; }
    int64_t monotonicMicros() override { return monotonic; }
    int64_t wallClockMillis() override { return 1700000000000; }
    std::string monotonicClockName() override { return "manual"; }
};

// Redirects a standard stream into a string for the life of the object.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : m_stream(stream), m_old(stream.rdbuf(m_buffer.rdbuf())) {}
    ~StreamCapture() { m_stream.rdbuf(m_old); }
    std::string text() const { return m_buffer.str(); }

private:
    std::ostream& m_stream;
    std::ostringstream m_buffer;
    std::streambuf* m_old;
};

// The lines a terminal shows for the text: a carriage return moves back to
// the start of the line and later characters overwrite earlier ones. Trailing
// blanks are dropped.
std::vector<std::string> screenLines(const std::string& text);

// Installs the console logger (once) and routes its records nowhere.
void installConsoleLogger();

// A server of the list: id, sponsor and name as given, country "Norway",
// host "ts-ID.kestrun.example".
Avemo::ServerEntry server(int id, const std::string& sponsor, const std::string& name);
// A download (3) or upload (4) reading.
Avemo::Reading transfer(uint32_t stageType, double progress, int64_t bandwidth, int64_t bytes, int64_t elapsed = 0);
// A CPU usage sample: fractions, whole numbers and zeros, two cores.
Avemo::CpuUsageSample cpuSample();
// A finished latency stage's reading.
Avemo::Reading latencyReading(int64_t latencyMicros, int64_t jitterMicros);

} // namespace OutputTest
