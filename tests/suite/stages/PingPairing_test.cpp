// Which PING a reply line answers: by the stamp it repeats, wherever and in
// whatever words; in turn when it carries none; not at all when it carries
// another PING's stamp, or none from a server that gives them.
#include "suite/stages/PingPairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Avemo::PingPairing;
using Answer = PingPairing::Answer;

struct Case {
    std::string line;
    Answer fresh;        // from a server that has repeated no stamp yet
    Answer afterEcho;    // from one that has
    int64_t stamp;       // for Answer::Stamp
    bool refusal;
};

TEST(PingPairing, PairsByTheStampALineCarries)
{
    const std::vector<Case> cases = {
        {"PONG 3000", Answer::Stamp, Answer::Stamp, 3000, false},
        {"OK 3000\n", Answer::Stamp, Answer::Stamp, 3000, false},
        {"3000 PONG\r\n", Answer::Stamp, Answer::Stamp, 3000, false},
        {"PONG\t3000", Answer::Stamp, Answer::Stamp, 3000, false},
        {"PONG 2000", Answer::Stamp, Answer::Stamp, 2000, false}, // an earlier ping's
        {"PONG 1000 3000", Answer::Stamp, Answer::Stamp, 3000, false},
        {"ERROR 2000 refused", Answer::Stamp, Answer::Stamp, 2000, true},
        {"PONG", Answer::InTurn, Answer::None, 0, false},
        {"OK", Answer::InTurn, Answer::None, 0, false},
        {"", Answer::InTurn, Answer::None, 0, false},
        {"PONG 30000", Answer::InTurn, Answer::None, 0, false},
        {"PONG 300", Answer::InTurn, Answer::None, 0, false},
        {"PONG 03000", Answer::InTurn, Answer::None, 0, false},
        {"PONG +3000", Answer::InTurn, Answer::None, 0, false},
        {"PONG 3000x", Answer::InTurn, Answer::None, 0, false},
        {"PONG 4000", Answer::InTurn, Answer::None, 0, false}, // never sent
        {"PONG 2500", Answer::InTurn, Answer::None, 0, false}, // sent out of order: not remembered
        {"PONG 99999999999999999999", Answer::InTurn, Answer::None, 0, false},
        {"YOURIP 10.0.0.9", Answer::InTurn, Answer::None, 0, false},
        {"ERROR refused", Answer::InTurn, Answer::InTurn, 0, true},
        {"ERRORS 3000", Answer::Stamp, Answer::Stamp, 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        for (const bool echoed : {false, true}) {
            PingPairing pairing;
            for (const int64_t stamp : {1000, 2000, 3000, 2500})
                pairing.sent(stamp); // 2500: not after 3000, so not remembered
            if (echoed)
                pairing.match("PONG 1000");
            const PingPairing::Match m = pairing.match(c.line);
            EXPECT_EQ(m.answer, echoed ? c.afterEcho : c.fresh) << (echoed ? "after an echo" : "fresh");
            if (m.answer == Answer::Stamp) {
                EXPECT_EQ(m.stamp, c.stamp);
            }
            EXPECT_EQ(m.refusal, c.refusal);
            EXPECT_EQ(pairing.echoes(), echoed || c.fresh == Answer::Stamp);
        }
    }
}

} // namespace
