/*
 * Remembers the stamps of sent PINGs in ascending order and classifies each reply line by scanning
 * its blank-separated words for a stamp written in its own decimal form. The first stamp found
 * marks the server as echoing for the connection's lifetime. From then on, a line without a stamp
 * is no answer unless it is a refusal.
 */
#include "suite/stages/PingPairing.h"

#include <algorithm>
#include <charconv>

namespace Avemo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

void PingPairing::sent(int64_t stamp)
{
    // Dropping non-increasing stamps keeps m_stamps sorted, which binary_search in match needs;
    // after 5, a sent 5 or 3 is ignored.
    if (m_stamps.empty() || stamp > m_stamps.back())
        m_stamps.push_back(stamp);
}

PingPairing::Match PingPairing::match(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    Match found;
    // A shorter line compares its whole text, so "ERR" is no refusal.
    found.refusal = line.substr(0, 5) == "ERROR";
    bool carries = false;
    for (size_t at = 0; at < line.size();) {
        while (at < line.size() && isBlank(line[at]))
            ++at;
        const size_t start = at;
        while (at < line.size() && !isBlank(line[at]))
            ++at;
        const std::string_view word = line.substr(start, at - start);
        // A stamp's own decimal text only: "+5", "05", "5x" or "0x5" repeat
        // no stamp.
        if (word.empty() || (word.size() > 1 && word[0] == '0') ||
            !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int64_t number = 0;
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
        if (error != std::errc() || end != word.data() + word.size())
            continue;
        // With stamps {3, 7}, "PONG 3 7" matches both and keeps 7, the larger one.
        if (std::binary_search(m_stamps.begin(), m_stamps.end(), number) && (!carries || number > found.stamp)) {
            carries = true;
            found.stamp = number;
        }
    }
    if (carries) {
        m_echoes = true;
        found.answer = Answer::Stamp;
    } else {
        // A refusal without a stamp takes its turn even from an echoing server.
        found.answer = m_echoes && !found.refusal ? Answer::None : Answer::InTurn;
    }
    return found;
}

} // namespace Avemo
