/*
 * Implements the output tests' helpers. It provides a small terminal emulator that applies
 * carriage returns, one-time setup of the process-wide console logger, and builders for server
 * entries, transfer and latency readings and a CPU sample with fixed values.
 */
#include "OutputTestSupport.h"

#include "cli/CLILogger.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>

namespace OutputTest {

std::vector<std::string> screenLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    size_t column = 0;
    // Ends the current screen line with trailing blanks trimmed, then starts the next one at
    // column 0.
    auto finish = [&] {
        const size_t end = line.find_last_not_of(' ');
        lines.push_back(end == std::string::npos ? "" : line.substr(0, end + 1));
        line.clear();
        column = 0;
    };
    for (char c : text) {
        if (c == '\n') {
            finish();
        } else if (c == '\r') {
            // A carriage return only moves the column. The old text stays, so a shorter overwrite
            // keeps the tail: "abc\rX\n" gives "Xbc".
            column = 0;
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    // A last line without a newline is kept only if it holds characters; "x\r" counts, a bare "\r"
    // does not.
    if (!line.empty())
        finish();
    return lines;
}

void installConsoleLogger()
{
    // The logger is global, so it is installed only once per process; later calls just clear the
    // sink.
    if (!Avemo::CLI::currentCLILogger()) {
        Avemo::CLI::installCLILogger(boost::make_shared<Avemo::Posix::SystemClock>(),
                                     boost::make_shared<Avemo::Posix::ThreadFactory>());
        Avemo::setGlobalLogger(Avemo::CLI::currentCLILogger());
    }
    Avemo::CLI::setLogRecordSink(nullptr);
}

Avemo::ServerEntry server(int id, const std::string& sponsor, const std::string& name)
{
    Avemo::ServerEntry entry;
    entry.id = id;
    entry.sponsor = sponsor;
    entry.name = name;
    entry.country = "Norway";
    entry.host = "ts-" + std::to_string(id) + ".kestrun.example";
    return entry;
}

Avemo::Reading transfer(uint32_t stageType, double progress, int64_t bandwidth, int64_t bytes, int64_t elapsed)
{
    Avemo::Reading reading;
    reading.stageType = stageType;
    reading.progress = progress;
    reading.bandwidth = bandwidth;
    reading.bytes = bytes;
    reading.elapsed = elapsed;
    return reading;
}

Avemo::CpuUsageSample cpuSample()
{
    Avemo::CpuUsageSample sample;
    sample.timestamp = "2024-05-01 10:00:00.250";
    sample.total.total = 37.123456;
    sample.total.user = 30;
    sample.total.system = 7.123456;
    sample.total.idle = 62.876544;
    Avemo::CpuUsage core;
    core.total = 100;
    core.system = 100;
    sample.cores = {core, Avemo::CpuUsage()};
    return sample;
}

Avemo::Reading latencyReading(int64_t latencyMicros, int64_t jitterMicros)
{
    // The argument order is the one StageResult's test reads back: latency first, duration fifth
    // (1000 µs here) and jitter sixth.
    return Avemo::Reading(latencyMicros, latencyMicros, 0, 0, 1000, jitterMicros, 1.0, 0, Avemo::Error());
}

} // namespace OutputTest
