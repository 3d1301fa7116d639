// Feeds arbitrary reply lines to the pairing of replies with PINGs, with up
// to four stamps sent (taken from the input), and checks each answer against
// a plain model: the stamp a line carries is the largest sent one whose
// decimal text is one of its words (separated by blanks, tabs and carriage
// returns); a line without one answers in turn, except a non-refusal from a
// server that has carried a stamp before; a refusal is a line that begins
// with "ERROR".
#include "suite/stages/PingPairing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t count = std::min<size_t>(data[0] % 5, (size - 1) / 8);
    std::vector<int64_t> stamps;
    for (size_t i = 0; i < count; ++i) {
        uint64_t bits = 0;
        std::memcpy(&bits, data + 1 + 8 * i, 8);
        // Small numbers too, so that lines can carry them.
        const int64_t stamp = int64_t(bits >> ((bits & 7) * 8));
        if (stamp > 0)
            stamps.push_back(stamp);
    }
    std::sort(stamps.begin(), stamps.end());
    Avemo::PingPairing pairing;
    for (const int64_t stamp : stamps)
        pairing.sent(stamp);
    const size_t at = 1 + 8 * count;
    const std::string text(reinterpret_cast<const char*>(data + at), size - at);

    bool echoed = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const Avemo::PingPairing::Match match = pairing.match(line);
        // Words are separated by blanks, tabs and carriage returns (no other
        // white space).
        std::vector<std::string> words(1);
        for (const char c : line) {
            if (c == ' ' || c == '\t' || c == '\r')
                words.emplace_back();
            else
                words.back() += c;
        }
        bool carries = false;
        int64_t carried = 0;
        for (const std::string& word : words)
            for (const int64_t stamp : stamps)
                if (word == std::to_string(stamp) && (!carries || stamp > carried)) {
                    carries = true;
                    carried = stamp;
                }
        const bool refusal = line.compare(0, 5, "ERROR") == 0;
        if (match.refusal != refusal)
            std::abort();
        if (carries) {
            if (match.answer != Avemo::PingPairing::Answer::Stamp || match.stamp != carried)
                std::abort();
            echoed = true;
        } else if (match.answer != (echoed && !refusal ? Avemo::PingPairing::Answer::None
                                                      : Avemo::PingPairing::Answer::InTurn)) {
            std::abort();
        }
        if (pairing.echoes() != echoed)
            std::abort();
    }
    return 0;
}
