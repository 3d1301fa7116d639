// When the server's measurement of an upload may be its figure: only while
// running totals keep coming, only over the stage's time, and only while they
// could be a count of the bytes the client's kernel saw acknowledged in that
// time: never clearly more, never more than it sent, and at the stage's end
// never a figure clearly less.
#include "suite/ServerUploadFigure.h"

#include <gtest/gtest.h>

namespace {

using Avemo::ServerUploadVerdict;

constexpr int64_t Now = 10000000;
constexpr int64_t Limit = 500000;
constexpr int64_t Link = 12500000; // bytes per second

struct FigureCase {
    const char* name;
    double serverProgress;
    int64_t lastTotalAge; // < 0: no total yet
    int64_t serverSpeed;
    int64_t clientElapsed;
    int64_t clientSpeed;
    ServerUploadVerdict verdict;
    int64_t serverBytes = 10000000;
    int64_t clientSent = -1; // -1: not known
    int64_t serverElapsed = -1; // -1: the client's
    int64_t serverFigure = 0;   // the readings' bandwidths
    int64_t clientFigure = 0;
    bool stageEnded = true; // false: judged for progress while the stage runs
    bool clientAcknowledged = true; // false: the client counted bytes as written
};

class ServerUploadFigureTable : public testing::TestWithParam<FigureCase> {};

TEST_P(ServerUploadFigureTable, StandsOnlyWhileMeasuringTheBytesThatMoved)
{
    const FigureCase& c = GetParam();
    Avemo::Reading server;
    server.progress = c.serverProgress;
    server.averageSpeed = c.serverSpeed;
    server.bytes = c.serverBytes;
    server.elapsed = c.serverElapsed < 0 ? c.clientElapsed : c.serverElapsed;
    server.bandwidth = c.serverFigure;
    Avemo::Reading client;
    client.elapsed = c.clientElapsed;
    client.averageSpeed = c.clientSpeed;
    client.bandwidth = c.clientFigure;
    const int64_t lastTotal = c.lastTotalAge < 0 ? 0 : Now - c.lastTotalAge;
    EXPECT_EQ(Avemo::judgeServerUploadFigure(server, lastTotal, client, c.clientSent, Now, Limit, c.stageEnded,
                                               c.clientAcknowledged),
              c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerUploadFigureTable,
    testing::Values(
        FigureCase{"Fresh", 0.5, 16000, Link, 2000000, Link, ServerUploadVerdict::Stands},
        FigureCase{"NoTotalYet", 0.0, -1, 0, 2000000, Link, ServerUploadVerdict::NotStarted},
        FigureCase{"SilentPastTheLimit", 0.5, Limit + 1, Link, 2000000, Link, ServerUploadVerdict::Silent},
        FigureCase{"QuietWithinTheLimit", 0.5, Limit, Link, 6000000, Link, ServerUploadVerdict::Stands},
        // Quiet for the last 400 ms of a second: the rate of the rest.
        FigureCase{"EndedWellBeforeTheClient", 0.5, 400000, Link, 1000000, Link, ServerUploadVerdict::CoversLess},
        // A few dozen bytes counted while megabytes went out.
        FigureCase{"FarBelowTheClient", 0.5, 16000, 12, 2000000, Link, ServerUploadVerdict::Implausible},
        FigureCase{"SomewhatBelowTheClient", 0.5, 16000, Link * 6 / 10, 2000000, Link, ServerUploadVerdict::Stands},
        // The client's first second is its ramp, and a client that counted
        // nothing says nothing about the server's count.
        FigureCase{"ClientStillRamping", 0.1, 16000, 12, 900000, Link, ServerUploadVerdict::Stands},
        FigureCase{"ClientCountedNothing", 0.5, 16000, 12, 2000000, 0, ServerUploadVerdict::Stands},
        // Megabytes handed to the kernel, none of them acknowledged past
        // the warm-up (a server that took them all in at once and never
        // answered): a server figure of bytes moving in the stage's best
        // half counts its own reads. Its figure of nothing moving, or a
        // client that cannot tell what it sent, leaves it standing.
        FigureCase{"NothingAcknowledgedPastTheWarmUp", 1.0, 16000, Link, 0, 0,
                   ServerUploadVerdict::AboveAcknowledged, 8000000, 8000000, 2000000, Link},
        FigureCase{"NothingAcknowledgedNorCountedByTheServer", 1.0, 16000, Link, 0, 0, ServerUploadVerdict::Stands,
                   8000000, 8000000, 2000000, 0},
        FigureCase{"NothingCountedAndNothingKnownSent", 1.0, 16000, Link, 0, 0, ServerUploadVerdict::Stands,
                   8000000, -1, 2000000, Link},
        // The server cannot have received more than the client sent, fresh
        // or not, ramping or not (a relay that doubles the counts).
        FigureCase{"AboveWhatWasSent", 0.5, 16000, 2 * Link, 2000000, Link, ServerUploadVerdict::AboveSent,
                   20000001, 20000000},
        FigureCase{"AboveWhatWasSentWhileRamping", 0.1, 16000, 2 * Link, 900000, Link,
                   ServerUploadVerdict::AboveSent, 2000, 1000},
        FigureCase{"AllThatWasSent", 0.5, 16000, Link, 2000000, Link, ServerUploadVerdict::Stands, 20000000,
                   20000000},
        // Unknown what was sent (a kernel that keeps no count), a relay's
        // double count is still twice what the client's kernel saw
        // acknowledged over the same time; a server a little above it, with
        // the link's burst that the client's warm-up leaves out, stands.
        FigureCase{"TwiceTheAcknowledged", 0.5, 16000, 2 * Link, 2000000, Link,
                   ServerUploadVerdict::AboveAcknowledged, 20000001, -1},
        FigureCase{"ALittleAboveTheAcknowledged", 0.5, 16000, Link * 108 / 100, 2000000, Link,
                   ServerUploadVerdict::Stands},
        FigureCase{"FigureWellAboveTheClients", 0.5, 16000, Link, 2000000, Link,
                   ServerUploadVerdict::AboveAcknowledged, 10000000, -1, -1, Link * 11 / 10, Link},
        FigureCase{"FigureNearTheClients", 0.5, 16000, Link, 2000000, Link, ServerUploadVerdict::Stands, 10000000,
                   -1, -1, Link * 104 / 100, Link},
        // A server reads bytes in order only: behind a loss at a slow
        // link's bottleneck it fell 45 % short of what its kernel had
        // acknowledged by a short stage's end. A figure of nothing moving
        // while bytes were acknowledged is short too; one a little below
        // stands, and while the stage runs progress follows the server.
        FigureCase{"FigureWellBelowTheClients", 1.0, 16000, Link * 7 / 10, 1000000, Link,
                   ServerUploadVerdict::BelowAcknowledged, 1000000, -1, -1, Link * 55 / 100, Link},
        FigureCase{"FigureOfNothingWhileBytesWereAcknowledged", 1.0, 16000, Link, 2000000, Link,
                   ServerUploadVerdict::BelowAcknowledged, 10000000, 20000000, -1, 0, Link},
        FigureCase{"FigureALittleBelowTheClients", 1.0, 16000, Link * 7 / 10, 1000000, Link,
                   ServerUploadVerdict::Stands, 1000000, -1, -1, Link * 82 / 100, Link},
        FigureCase{"FigureWellBelowTheClientsWhileRunning", 0.5, 16000, Link * 7 / 10, 1000000, Link,
                   ServerUploadVerdict::Stands, 1000000, -1, -1, Link * 55 / 100, Link, false},
        // Bytes written run ahead of those that arrived, by what the send
        // buffers hold: a server below a count of them may be right.
        FigureCase{"FigureWellBelowACountOfBytesWritten", 1.0, 16000, Link * 7 / 10, 1000000, Link,
                   ServerUploadVerdict::Stands, 1000000, -1, -1, Link * 55 / 100, Link, true, false},
        // A count that began 400 ms into a second's measurement is the rate
        // of the stage's end; one that began a little late, or before the
        // client's (which leaves its warm-up out), covers the stage.
        FigureCase{"BeganWellAfterTheClient", 0.5, 16000, Link, 1000000, Link, ServerUploadVerdict::CoversLess,
                   10000000, -1, 600000},
        FigureCase{"BeganALittleAfterTheClient", 0.5, 16000, Link, 1000000, Link, ServerUploadVerdict::Stands,
                   10000000, -1, 920000},
        FigureCase{"BeganBeforeTheClient", 0.5, 16000, Link, 1000000, Link, ServerUploadVerdict::Stands, 10000000,
                   -1, 1300000},
        // While the stage runs, progress follows the server's count as soon
        // as one comes: its late start, its ramp above the client's and a
        // client count that has not begun are judged at the stage's end only.
        FigureCase{"BeganWellAfterTheClientWhileRunning", 0.5, 16000, Link, 1000000, Link,
                   ServerUploadVerdict::Stands, 10000000, -1, 600000, 0, 0, false},
        FigureCase{"TwiceTheAcknowledgedWhileRunning", 0.5, 16000, 2 * Link, 2000000, Link,
                   ServerUploadVerdict::Stands, 20000001, -1, -1, 0, 0, false},
        FigureCase{"NothingAcknowledgedYetWhileRunning", 0.5, 16000, Link, 0, 0, ServerUploadVerdict::Stands,
                   8000000, 8000000, 2000000, Link, 0, false},
        // What was never sent is no count of these bytes, running or not.
        FigureCase{"AboveWhatWasSentWhileRunning", 0.5, 16000, 2 * Link, 2000000, Link,
                   ServerUploadVerdict::AboveSent, 20000001, 20000000, -1, 0, 0, false}),
    [](const testing::TestParamInfo<FigureCase>& info) { return std::string(info.param.name); });

} // namespace
