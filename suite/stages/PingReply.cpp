/*
 * Sorts a decoded reply line into a refusal, a PONG with an optional numeric echo, or an unrelated
 * line.
 */
#include "suite/stages/PingReply.h"

#include <charconv>
#include <string_view>

namespace Avemo {

namespace {

std::string_view nextWord(std::string_view text, size_t& at)
{
    // Only spaces separate words, so a tab stays inside a word.
    while (at < text.size() && text[at] == ' ')
        ++at;
    const size_t start = at;
    while (at < text.size() && text[at] != ' ')
        ++at;
    return text.substr(start, at - start);
}

} // namespace

PingReply PingReply::parse(const std::string& decoded)
{
    std::string_view text(decoded);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    PingReply reply;
    // A text shorter than five characters compares only what it has, so "ERR" is no refusal.
    if (text.compare(0, 5, "ERROR") == 0) {
        reply.kind = Kind::Refusal;
        return reply;
    }
    size_t at = 0;
    if (nextWord(text, at) != "PONG")
        return reply;
    const std::string_view echo = nextWord(text, at);
    // A third word, as in "PONG 5 extra", leaves the line unrelated.
    if (!nextWord(text, at).empty())
        return reply;
    if (!echo.empty()) {
        int64_t stamp = 0;
        // from_chars accepts a leading minus, so "PONG -3" echoes -3, while "+3" or "3x" leaves
        // the line unrelated.
        const auto [end, error] = std::from_chars(echo.data(), echo.data() + echo.size(), stamp);
        if (error != std::errc() || end != echo.data() + echo.size())
            return reply;
        reply.stamp = stamp;
    }
    reply.kind = Kind::Pong;
    return reply;
}

} // namespace Avemo
