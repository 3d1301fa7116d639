// The server's loss counts judged against what the client sent: the
// duplicates are taken out once, and counts that cannot be true of the
// datagrams sent make the loss unknown instead of a figure.
#include "suite/stages/LossCountCheck.h"

#include "suite/ThroughputCalculator.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stages/LossDatagramSender.h"
#include "suite/support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using Avemo::CheckedLossCounts;
using Avemo::PacketLossCounts;
using Verdict = CheckedLossCounts::Verdict;

PacketLossCounts counts(int32_t received, int32_t duplicates, int32_t highest)
{
    PacketLossCounts c;
    c.received = received;
    c.duplicates = duplicates;
    c.highestId = highest;
    return c;
}

TEST(LossCountCheck, Verdicts)
{
    struct Case {
        const char* name;
        PacketLossCounts server;
        int32_t issued;
        Verdict verdict;
        int received, duplicates, highest; // when consistent
    } cases[] = {
        {"no count", counts(-1, -1, -1), 10, Verdict::Unknown, -1, -1, -1},
        {"received only", counts(7, -1, -1), 10, Verdict::Consistent, 7, -1, -1},
        {"nothing yet", counts(0, -1, -1), 0, Verdict::Consistent, 0, -1, -1},
        {"all of them", counts(10, 0, 9), 10, Verdict::Consistent, 10, 0, 9},
        {"copies counted", counts(1000, 200, 799), 800, Verdict::Consistent, 800, 200, 799},
        // 32,767 sent, every fifth counted twice: past 16 bits, yet sound.
        {"past 16 bits by duplicates", counts(39320, 6553, 32766), 32767, Verdict::Consistent, 32767, 6553, 32766},
        {"duplicates past 16 bits", counts(70000, 40000, 29999), 30000, Verdict::Consistent, 30000, 32767, 29999},
        {"negative means unknown", counts(5, -3, 4), 10, Verdict::Consistent, 5, -1, 4},
        {"the last one still in flight", counts(3, 0, 2), 3, Verdict::Consistent, 3, 0, 2},
        // Impossible for what was sent.
        {"thirty thousand of fifteen hundred", counts(30000, 0, 30000), 1500, Verdict::Contradicts, -1, -1, -1},
        {"more than sent, no duplicate count", counts(11, -1, -1), 10, Verdict::Contradicts, -1, -1, -1},
        {"more distinct than sent", counts(13, 2, 9), 10, Verdict::Contradicts, -1, -1, -1},
        {"a number never sent", counts(5, 0, 10), 10, Verdict::Contradicts, -1, -1, -1},
        {"more duplicates than received", counts(5, 6, 3), 10, Verdict::Contradicts, -1, -1, -1},
        {"copies of nothing", counts(4, 4, -1), 10, Verdict::Contradicts, -1, -1, -1},
        {"more than up to the highest", counts(10, 0, 5), 20, Verdict::Contradicts, -1, -1, -1},
        {"anything before sending", counts(1, -1, -1), 0, Verdict::Contradicts, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckedLossCounts checked = Avemo::checkLossCounts(c.server, c.issued);
        EXPECT_EQ(checked.verdict, c.verdict);
        EXPECT_EQ(checked.received, c.received);
        EXPECT_EQ(checked.duplicates, c.duplicates);
        EXPECT_EQ(checked.highestId, c.highest);
    }
}

// Once the server has said something impossible, the calculator's loss is
// unknown for good: later sound counts (from the next reply or an echo) do
// not bring a figure back, and the warning comes once.
TEST(LossCountCheck, ContradictingCountsMakeTheLossUnknownForGood)
{
    KestrunTest::LogCapture log;
    Avemo::Posix::ThreadFactory threads;
    Avemo::ThroughputCalculator calculator(threads, nullptr, nullptr, 0, 15, 5, 1, 7, false, 0, 1);
    Avemo::LossSendProgress progress;
    progress.issued = progress.sent = 1500;

    Avemo::applyLossCounts(calculator, counts(1400, 0, 1499), progress);
    EXPECT_NEAR(calculator.reading().packetLossPercent(), 100.0 / 15, 1e-9);

    EXPECT_EQ(Avemo::applyLossCounts(calculator, counts(30000, 0, 30000), progress).verdict, Verdict::Contradicts);
    Avemo::applyLossCounts(calculator, counts(1500, 0, 1499), progress);
    Avemo::applyLossCounts(calculator, counts(30001, 0, 30001), progress);
    const Avemo::Reading reading = calculator.reading();
    EXPECT_EQ(reading.packetsSent, 1500);
    EXPECT_EQ(reading.packetsReceived, -1);
    EXPECT_EQ(reading.packetsDuplicated, -1);
    EXPECT_EQ(reading.maxPacketId, -1);
    EXPECT_EQ(reading.packetLossPercent(), -1.0);
    EXPECT_EQ(log->countContaining("packet loss is unknown"), 1u);
}

// The refusal belongs to the datagrams, not to one calculator: after an echo
// contradicted what was sent (into the sending stage's calculator), the
// report the next stage asks for gets no figure from the same server either,
// however sound its counts look, and the warning still comes once.
TEST(LossCountCheck, ARefusalReachesEveryCalculatorOfTheSameDatagrams)
{
    KestrunTest::LogCapture log;
    Avemo::Posix::ThreadFactory threads;
    Avemo::ThroughputCalculator sending(threads, nullptr, nullptr, 0, 15, 5, 1, 7, false, 0, 1);
    Avemo::ThroughputCalculator reporting(threads, nullptr, nullptr, 0, 15, 5, 1, 7, false, 0, 1);
    Avemo::LossSendProgress progress;
    progress.issued = progress.sent = 500;

    EXPECT_EQ(Avemo::applyLossCounts(sending, counts(1001, 0, 0), progress).verdict, Verdict::Contradicts);
    const Avemo::CheckedLossCounts report = Avemo::applyLossCounts(reporting, counts(500, 0, 499), progress);
    EXPECT_EQ(report.verdict, Verdict::Contradicts);
    EXPECT_EQ(report.received, -1);
    for (Avemo::ThroughputCalculator* calculator : {&sending, &reporting}) {
        EXPECT_EQ(calculator->reading().packetsSent, 500);
        EXPECT_EQ(calculator->reading().packetsReceived, -1);
        EXPECT_EQ(calculator->reading().packetLossPercent(), -1.0);
    }
    EXPECT_EQ(log->countContaining("packet loss is unknown"), 1u);

    // Other datagrams (a new sender's) are judged afresh.
    Avemo::LossSendProgress next;
    next.issued = next.sent = 500;
    Avemo::ThroughputCalculator fresh(threads, nullptr, nullptr, 0, 15, 5, 1, 7, false, 0, 1);
    EXPECT_EQ(Avemo::applyLossCounts(fresh, counts(500, 0, 499), next).verdict, Verdict::Consistent);
    EXPECT_EQ(fresh.reading().packetLossPercent(), 0.0);
}

} // namespace
