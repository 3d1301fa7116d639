#pragma once
// Which PING of a connection a reply line answers. The line "PING <stamp>"
// carries a stamp that no other PING of the connection carries, and a server
// that repeats it anywhere in its reply ("PONG <stamp>", "OK <stamp>") ties
// the reply to its own PING, whatever words it answers in. A line that
// carries the stamp of another PING of the connection (one answered or given
// up on before) answers that one, and no PING still waiting. A line that
// carries no stamp of the connection's answers in turn, as the protocol has
// it: the PINGs are answered in the order they were sent, whatever the reply
// says. Except from a server that has repeated a stamp on this connection
// before: it answers with the stamp, and a line without one is something of
// its own (a notice), no answer.
//
// A refusal ("ERROR ...") is paired the same way; one without a stamp
// answers in turn.
//
// Used by one thread at a time (the caller's lock, if several use it).
#include <cstdint>
#include <string_view>
#include <vector>

namespace Avemo {

class PingPairing {
public:
    enum class Answer {
        Stamp,  // the line carries the stamp of the PING in `stamp`
        InTurn, // no stamp: it answers the PING whose turn it is
        None,   // no stamp, from a server that gives them: no PING's answer
    };
    struct Match {
        Answer answer = Answer::None;
        int64_t stamp = 0;
        bool refusal = false;
    };

    // A PING sent with this stamp; each stamp is larger than the one before
    // (a smaller or equal one is not remembered).
    void sent(int64_t stamp);
    // What a decoded reply line answers; line feeds and carriage returns at
    // its end are no part of it. A line that carries several stamps of the
    // connection's answers the latest of them.
    Match match(std::string_view line);
    // The server has repeated a stamp on this connection.
    bool echoes() const { return m_echoes; }

private:
    std::vector<int64_t> m_stamps; // in sending order, so ascending
    bool m_echoes = false;
};

} // namespace Avemo
