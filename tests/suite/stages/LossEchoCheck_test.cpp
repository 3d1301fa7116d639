// Which datagram an echo answers: only one that carried the echo's
// registration id and its very time, among the numbers issued so far.
#include "suite/stages/LossEchoCheck.h"

#include "suite/stages/LossDatagramSender.h"

#include <gtest/gtest.h>

namespace {

Avemo::LossEcho echo(int32_t id, int64_t time)
{
    Avemo::LossEcho e;
    e.id = id;
    e.time = time;
    return e;
}

TEST(LossEchoCheck, AnEchoAnswersTheDatagramsThatCarriedItsIdAndTime)
{
    // Registration 7: five datagrams issued, the third and fourth in the
    // same microsecond; a sixth number handed out is not published yet.
    Avemo::LossSendProgress progress;
    progress.id = 7;
    const int64_t times[] = {1000, 1200, 1500, 1500, 1900, 2500};
    for (int i = 0; i < 6; ++i)
        progress.times[i] = times[i];
    progress.issued = 5;

    struct Case {
        const char* what;
        Avemo::LossEcho echo;
        int32_t first, end;
    };
    const Case cases[] = {
        {"the first datagram", echo(7, 1000), 0, 1},
        {"a middle one", echo(7, 1200), 1, 2},
        {"the last issued", echo(7, 1900), 4, 5},
        {"two of the same microsecond", echo(7, 1500), 2, 4},
        {"another registration", echo(8, 1200), 0, 0},
        {"a time before the first datagram", echo(7, 999), 0, 0},
        {"a time between two datagrams", echo(7, 1300), 0, 0},
        {"a time no datagram issued yet carried", echo(7, 2500), 0, 0},
        {"a time far ahead", echo(7, INT64_MAX), 0, 0},
        {"a negative time", echo(7, -1000), 0, 0},
        {"no time at all", echo(7, 0), 0, 0},
    };
    for (const Case& c : cases) {
        const Avemo::EchoedDatagrams found = Avemo::echoedDatagrams(c.echo, progress);
        if (c.first == c.end) {
            EXPECT_TRUE(found.empty()) << c.what;
        } else {
            EXPECT_EQ(found.first, c.first) << c.what;
            EXPECT_EQ(found.end, c.end) << c.what;
        }
    }
}

TEST(LossEchoCheck, NothingIssuedOrNoTimesCarriedAnswersNothing)
{
    Avemo::LossSendProgress progress;
    progress.id = 7;
    EXPECT_TRUE(Avemo::echoedDatagrams(echo(7, 1000), progress).empty()) << "nothing issued";
    // Datagrams without times carry 0; no echo can claim them.
    progress.issued = 3;
    EXPECT_TRUE(Avemo::echoedDatagrams(echo(7, 0), progress).empty());
    EXPECT_TRUE(Avemo::echoedDatagrams(echo(7, 1), progress).empty());
}

} // namespace
