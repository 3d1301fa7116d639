/*
 * Checks Avemo::Reading in several areas. It tests how packetLossPercent derives a loss from sent,
 * received and the highest packet id, depending on whether the reading is final, and when isFinal
 * holds. It also covers a fresh reading's defaults, the latency constructor's argument order,
 * freezing into a snapshot, timestamp text, and what a copy carries. Each test sets public fields
 * directly and compares them against hand-worked numbers.
 */
#include "suite/Reading.h"

#include <gtest/gtest.h>

namespace {

// One packet-loss case. stableStopped sets snapshot.valid, which makes the reading final even at
// partial progress.
struct LossCase {
    int16_t sent;
    int16_t received;
    int16_t maxPacketId;
    double progress;
    double expected;
    bool stableStopped = false;
};

TEST(Reading, PacketLossPercent)
{
    // While the reading is not final, a highest id of n counts n + 1 packets as sent: id 49 gives
    // 50, and 40 received leaves 10 missing, 20 %. At progress 1.0, or with a valid snapshot, the
    // whole sent count applies: 60 of 100 missing is 60 %. Id 32767 must count 32768 without
    // wrapping in int16_t, so 16384 missing is 50 %.
    const LossCase cases[] = {
        {-1, -1, -1, 0.0, -1.0},     // default: nothing known
        {0, 10, -1, 1.0, -1.0},      // nothing sent
        {100, 0, -1, 1.0, -1.0},     // nothing received
        {100, -1, -1, 1.0, -1.0},    // received unknown
        {100, 90, -1, 1.0, 10.0},
        {100, 90, 49, 0.5, 0.0},     // running: 50 counted as sent, clamped at 0
        {100, 40, 49, 0.5, 20.0},    // running: 10 of 50 missing
        {100, 40, 49, 1.0, 60.0},    // final: the highest id no longer matters
        {100, 90, -1, 0.5, 10.0},    // running without a highest id: all sent count
        {100, 120, -1, 1.0, 0.0},    // more received than sent: never negative
        {1, 1, 0, 0.2, 0.0},
        {32767, 16384, 32767, 0.5, 50.0}, // the highest id does not wrap to a negative count
        // Ended early on a stable speed: final, so the 50 trailing datagrams
        // the server never saw are lost, not still on their way.
        {100, 40, 49, 0.5, 60.0, true},
    };
    for (const LossCase& c : cases) {
        Avemo::Reading r;
        r.packetsSent = c.sent;
        r.packetsReceived = c.received;
        r.maxPacketId = c.maxPacketId;
        r.progress = c.progress;
        r.snapshot.valid = c.stableStopped;
        // The message prints the inputs because every case fails on the same source line.
        EXPECT_DOUBLE_EQ(r.packetLossPercent(), c.expected)
            << "sent " << c.sent << " received " << c.received << " max id " << c.maxPacketId << " progress "
            << c.progress;
    }
}

TEST(Reading, IsFinal)
{
    struct Case {
        double progress;
        bool snapshot;
        bool expected;
    };
    // Progress 0.9999 is not final and 1.0 is. A valid snapshot makes the reading final at any
    // progress, even 0.
    const Case cases[] = {
        {0.0, false, false}, {0.9999, false, false}, {1.0, false, true}, {0.3, true, true}, {0.0, true, true},
    };
    for (const Case& c : cases) {
        Avemo::Reading r;
        r.progress = c.progress;
        r.snapshot.valid = c.snapshot;
        EXPECT_EQ(r.isFinal(), c.expected) << c.progress << " " << c.snapshot;
    }
}

TEST(Reading, Defaults)
{
    const Avemo::Reading r;
    EXPECT_EQ(r.packetLossPercent(), -1.0);
    EXPECT_FALSE(r.isFinal());
    EXPECT_EQ(r.measuredByText(), "client");
    EXPECT_EQ(r.packetsSent, -1);
    // maxPacketId defaults to -1, which reads 0xFFFF as 16 bits.
    EXPECT_EQ(static_cast<uint16_t>(r.maxPacketId), 0xFFFF);
    EXPECT_FALSE(r.error.isError());
    EXPECT_FALSE(r.servers);
    EXPECT_FALSE(r.companion);
    EXPECT_EQ(r.stageType, 0u);

    // Both 0 and 7 must read as server, so the text does not tell server values apart. Only the
    // default value reads as client in these checks.
    Avemo::Reading server;
    server.measuredBy = 0;
    EXPECT_EQ(server.measuredByText(), "server");
    server.measuredBy = 7;
    EXPECT_EQ(server.measuredByText(), "server");
}

TEST(Reading, LatencyConstructorMakesALatencyReading)
{
    const Avemo::Error failure(12, "x");
    // The arguments go in order to latency, currentLatency, startMonotonic, startWallClock,
    // elapsed, jitter, progress, measuredOverHttp and error. The constructor itself sets stageType
    // to 2 and measuredBy to 1, and leaves packetsReceived at -1.
    const Avemo::Reading r(1500, 1400, 10, 20, 30, 40, 0.5, 1, failure);
    EXPECT_EQ(r.latency, 1500);
    EXPECT_EQ(r.currentLatency, 1400);
    EXPECT_EQ(r.startMonotonic, 10);
    EXPECT_EQ(r.startWallClock, 20);
    EXPECT_EQ(r.elapsed, 30);
    EXPECT_EQ(r.jitter, 40);
    EXPECT_EQ(r.progress, 0.5);
    EXPECT_EQ(r.measuredOverHttp, 1u);
    EXPECT_EQ(r.error.code(), 12);
    EXPECT_EQ(r.stageType, 2u);
    EXPECT_EQ(r.packetsReceived, -1);
    EXPECT_EQ(r.measuredBy, 1u);
}

TEST(Reading, FreezeKeepsTheSnapshotWhileValuesMove)
{
    Avemo::Reading r;
    r.elapsed = 1;
    r.bytes = 2;
    r.bandwidth = 3;
    r.maxHalfWindowSpeed = 4;
    r.trimmedMeanSpeed = 5;
    r.averageSpeed = 6;
    // freeze copies elapsed, bytes, bandwidth and the three speeds into the snapshot and marks it
    // valid. Later writes to the live fields must not reach the snapshot, and the valid snapshot
    // makes the reading final.
    r.freeze();
    r.bytes = 200;
    r.bandwidth = 300;
    EXPECT_TRUE(r.isFinal());
    EXPECT_TRUE(r.snapshot.valid);
    EXPECT_EQ(r.snapshot.elapsed, 1);
    EXPECT_EQ(r.snapshot.bytes, 2);
    EXPECT_EQ(r.snapshot.bandwidth, 3);
    EXPECT_EQ(r.snapshot.maxHalfWindowSpeed, 4);
    EXPECT_EQ(r.snapshot.trimmedMeanSpeed, 5);
    EXPECT_EQ(r.snapshot.averageSpeed, 6);
}

TEST(Reading, Timestamps)
{
    Avemo::Reading r;
    // startWallClock and elapsed are in microseconds. The text keeps whole seconds only, dropping
    // the trailing 123456, and the end is the start plus 10 s of elapsed time.
    r.startWallClock = 1700000000123456;
    r.elapsed = 10000000;
    EXPECT_EQ(r.startTimestamp(), "2023-11-14T22:13:20Z");
    EXPECT_EQ(r.endTimestamp(), "2023-11-14T22:13:30Z");
    // A default reading starts at zero, the Unix epoch.
    EXPECT_EQ(Avemo::Reading().startTimestamp(), "1970-01-01T00:00:00Z");
}

TEST(Reading, CopiesCarryQueuesServersAndASharedCompanion)
{
    Avemo::Reading client;
    client.bytes = 5;
    Avemo::Reading r;
    // Brace order fills the fields: speed is the fourth field of a speed sample and threadId the
    // third of a connection sample.
    r.speedSamples.push_back({1, 2, 3, 4});
    r.connectionSamples.push_back({10, 20, 30, 40, 2});
    r.servers = std::vector<Avemo::ServerEntry>{Avemo::ServerEntry(7, "", "a.example", 8080)};
    r.setCompanion(client);
    client.bytes = 6; // the companion is a copy taken when it was set

    // A copy keeps both sample queues and the server list, and shares the companion pointer rather
    // than duplicating it, so copy.companion and r.companion compare equal.
    const Avemo::Reading copy = r;
    ASSERT_EQ(copy.speedSamples.size(), 1u);
    EXPECT_EQ(copy.speedSamples[0].speed, 4);
    ASSERT_EQ(copy.connectionSamples.size(), 1u);
    EXPECT_EQ(copy.connectionSamples[0].threadId, 30u);
    ASSERT_TRUE(copy.servers);
    EXPECT_EQ((*copy.servers)[0].id, 7);
    EXPECT_EQ(copy.companion, r.companion);
    EXPECT_EQ(copy.companion->bytes, 5);
}

} // namespace
