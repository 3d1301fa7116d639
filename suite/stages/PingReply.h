#pragma once
// What one decoded reply line says about a "PING <stamp>" line. The server
// echoes the stamp ("PONG <stamp>"), which ties a reply to its own PING; a
// server that echoes nothing answers with a bare "PONG", which can only be
// taken in turn. Any other line answers no PING at all (a late reply to
// another request, or a line the server sent of its own accord).
#include <cstdint>
#include <optional>
#include <string>

namespace Avemo {

struct PingReply {
    enum class Kind { Refusal, Pong, Unrelated };
    Kind kind = Kind::Unrelated;
    std::optional<int64_t> stamp; // the stamp a "PONG" echoes

    static PingReply parse(const std::string& decoded);
    // Whether this reply answers the PING that carried the stamp: its echo,
    // or a bare "PONG" (taken as the answer to the one outstanding PING).
    bool answers(int64_t sentStamp) const { return kind == Kind::Pong && (!stamp || *stamp == sentStamp); }
};

} // namespace Avemo
