#pragma once
// An upper bound on a duration, checked on a busy machine. A scheduling
// stall makes a try late, never early: code that keeps to the bound meets it
// on some try, code that does not misses it on every one. Lower bounds need
// no second try; they hold on every try.
#include <string>

namespace TestSupport {

// Runs `attempt` at most `tries` times, until one returns "" (it met its
// bounds). Each other return says what that try saw. The result is "" when
// a try met the bounds, otherwise what every try saw, for the failure
// message.
template <typename Attempt>
std::string missedOnEveryTry(int tries, Attempt attempt)
{
    std::string misses;
    for (int i = 1; i <= tries; ++i) {
        const std::string missed = attempt();
        if (missed.empty())
            return "";
        misses += "try " + std::to_string(i) + ": " + missed + "; ";
    }
    return misses;
}

} // namespace TestSupport
