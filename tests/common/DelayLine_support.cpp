/*
 * Builds the delay line in steps, each of which must succeed before the next: both namespaces
 * made, loopback up in each, then kestrun-delay-line started with standard error merged and
 * awaited until it prints a line starting with "ready". The first failure is stored in m_why,
 * which makes ready() false. stop() ends that program and parses the counts line it leaves.
 */
#include "common/DelayLine.h"

#include <cstdio>

namespace TestSupport {

namespace {

constexpr int CommandTimeoutMillis = 10000;

} // namespace

DelayLine::DelayLine(int delayMillis)
{
    for (const NetworkNamespace& side : m_namespace)
        if (!side.made()) {
            m_why = side.why();
            return;
        }
    for (const NetworkNamespace& side : m_namespace) {
        const RunResult up = runProgram(side.in({"ip", "link", "set", "lo", "up"}), CommandTimeoutMillis);
        if (up.exitStatus != 0) {
            m_why = "cannot bring loopback up: " + up.err;
            return;
        }
    }
    m_line = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(KESTRUN_BIN_DIR) + "/kestrun-delay-line", "--delay-ms",
                                 std::to_string(delayMillis), "--near-netns", m_namespace[Near].path(),
                                 "--far-netns", m_namespace[Far].path()},
        true);
    std::string line;
    // On failure, line holds the last line the program printed, giving its own reason; m_line
    // stays set, so stop() still reads what is left.
    if (!m_line->waitForLine("ready", line, CommandTimeoutMillis)) {
        m_why = "the delay line did not start: " + line;
        m_line->stop();
    }
}

std::vector<std::string> DelayLine::in(Side side, const std::vector<std::string>& argv) const
{
    return m_namespace[side].in(argv);
}

bool DelayLine::enter(Side side) const { return m_namespace[side].enter(); }

DelayLine::Counts DelayLine::stop()
{
    Counts counts;
    if (!m_line)
        return counts;
    // The counts line is looked for after the program has been ended, from what remains in its
    // output.
    m_line->stop();
    std::string line;
    if (m_line->waitForLine("forwarded", line, CommandTimeoutMillis)) {
        unsigned long long v[6] = {};
        // counts.read is true only when all six numbers parse; the fields are copied either way,
        // with zero for any that did not parse.
        counts.read = std::sscanf(line.c_str(),
                                  "forwarded near-far %llu %llu far-near %llu %llu dropped %llu late %llu", &v[0],
                                  &v[1], &v[2], &v[3], &v[4], &v[5]) == 6;
        counts.packets[0] = v[0];
        counts.bytes[0] = v[1];
        counts.packets[1] = v[2];
        counts.bytes[1] = v[3];
        counts.dropped = v[4];
        counts.late = v[5];
    }
    m_line.reset();
    return counts;
}

} // namespace TestSupport
