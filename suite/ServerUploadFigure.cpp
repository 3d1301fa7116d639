#include "suite/ServerUploadFigure.h"

#include <algorithm>

namespace Avemo {

namespace {

// The client's count needs this long before it says anything about the
// rate: its first second still holds the connections' ramp.
constexpr int64_t ComparableAfterMicros = 1000000;
// The server's count may leave out this share of the client's time, at its
// start and end together: its statistics connection is greeted over the
// loaded link, a slow link's round trips take a while, and its last total
// comes a report interval late. Beyond that its figure would be the rate of
// part of the stage given as the whole stage's.
constexpr double UncoveredShare = 0.10;
// How far the server's average rate may exceed the client's, which counts
// what its kernel saw acknowledged: the server's count starts with the
// link's first burst, which the client's warm-up leaves out (on a 1 Mbit/s
// link over a second, 5 %). On steady links the two agree within half a per
// cent. A relay that doubles the counts is far beyond.
constexpr double AboveShare = 0.10;
// How far the server's figure may exceed the client's: both estimate the
// steady part of the same flow, but a short stage gives the server's few
// samples weight, which put a 1 Mbit/s link at 1.45 Mbit/s.
constexpr double FigureAboveShare = 0.05;
// How far the server's figure may fall short of the client's. The client
// counts a byte when its kernel saw it acknowledged, selectively too; the
// server when it reads it, and a reader gets bytes only in order: after a
// loss at a bottleneck, every byte behind the hole waits a round trip
// through the queue. On a 1 Mbit/s link with a 400 ms queue that held 50 KB
// back over a one-second stage and put the server's figure at 55 % of what
// arrived. A server that a busy machine slows falls behind the same way.
// Healthy short stages read from 80 % of the client's figure up.
constexpr double FigureBelowShare = 0.20;

} // namespace

ServerUploadVerdict judgeServerUploadFigure(const Reading& server, int64_t lastTotalTime, const Reading& client,
                                            int64_t clientSent, int64_t measuredUntil, int64_t silenceLimitMicros,
                                            bool stageEnded, bool clientAcknowledged)
{
    if (server.progress <= 0.0 || lastTotalTime <= 0)
        return ServerUploadVerdict::NotStarted;
    // The server can only have received what was sent before its count
    // was taken, which is all counted here by now: a figure above that,
    // however fresh, counts something else (a relay's, or a fault's).
    if (clientSent >= 0 && server.bytes > clientSent)
        return ServerUploadVerdict::AboveSent;
    if (measuredUntil - lastTotalTime > silenceLimitMicros)
        return ServerUploadVerdict::Silent;
    if (client.elapsed <= 0 || client.averageSpeed <= 0) {
        // Nothing counted here. While the stage runs that says nothing yet,
        // nor does a client that cannot tell what it sent. At the stage's
        // end, connections that handed bytes to their kernels and saw none
        // acknowledged past their warm-up measured that nothing moved: a
        // server figure of bytes moving then dates them by when its reads
        // got to them (a server's buffers take in megabytes at once and
        // give them out at its own pace), not by when they arrived.
        if (stageEnded && clientSent > 0 && server.bandwidth > 0)
            return ServerUploadVerdict::AboveAcknowledged;
        return ServerUploadVerdict::Stands;
    }
    // Time the server's count leaves out at the start (it began late) and
    // at the end (its last total is older than the client's count).
    const int64_t serverFrom = lastTotalTime - server.elapsed;
    const int64_t clientFrom = measuredUntil - client.elapsed;
    const int64_t uncovered =
        std::max<int64_t>(serverFrom - clientFrom, 0) + std::max<int64_t>(measuredUntil - lastTotalTime, 0);
    if (stageEnded && uncovered > static_cast<int64_t>(UncoveredShare * static_cast<double>(client.elapsed)))
        return ServerUploadVerdict::CoversLess;
    // The client counts what its kernel saw acknowledged, which arrived. A
    // server that counted clearly more in about the same time counts
    // something else; one that saw less than half of it is not counting
    // these bytes (the margin leaves room for the two series' different
    // starts and ramps).
    const double clientRate = static_cast<double>(client.averageSpeed);
    if (stageEnded &&
        (static_cast<double>(server.averageSpeed) > (1.0 + AboveShare) * clientRate ||
         static_cast<double>(server.bandwidth) > (1.0 + FigureAboveShare) * static_cast<double>(client.bandwidth)))
        return ServerUploadVerdict::AboveAcknowledged;
    if (client.elapsed >= ComparableAfterMicros && server.averageSpeed < client.averageSpeed / 2)
        return ServerUploadVerdict::Implausible;
    if (stageEnded && clientAcknowledged && client.bandwidth > 0 &&
        static_cast<double>(server.bandwidth) < (1.0 - FigureBelowShare) * static_cast<double>(client.bandwidth))
        return ServerUploadVerdict::BelowAcknowledged;
    return ServerUploadVerdict::Stands;
}

const char* serverUploadWarning(ServerUploadVerdict verdict)
{
    switch (verdict) {
    case ServerUploadVerdict::Silent:
        return "Server upload statistics silent; the upload is measured by the client";
    case ServerUploadVerdict::CoversLess:
        return "Server upload statistics cover only part of the upload; the upload is measured by the client";
    case ServerUploadVerdict::Implausible:
        return "Server upload statistics far below the bytes acknowledged; the upload is measured by the client";
    case ServerUploadVerdict::BelowAcknowledged:
        return "Server upload statistics below the bytes acknowledged; the upload is measured by the client";
    case ServerUploadVerdict::AboveAcknowledged:
        return "Server upload statistics above the bytes acknowledged; the upload is measured by the client";
    case ServerUploadVerdict::AboveSent:
        return "Server upload statistics above the bytes sent; the upload is measured by the client";
    case ServerUploadVerdict::Stands:
    case ServerUploadVerdict::NotStarted:
        break;
    }
    return "";
}

} // namespace Avemo
