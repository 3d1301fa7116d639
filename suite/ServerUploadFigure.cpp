#include "suite/ServerUploadFigure.h"

namespace Avemo {

namespace {

// The client's count needs this long before it says anything about the
// rate: its first second still holds the connections' ramp.
constexpr int64_t ComparableAfterMicros = 1000000;

} // namespace

ServerUploadVerdict judgeServerUploadFigure(const Reading& server, int64_t lastTotalTime, const Reading& client,
                                            int64_t clientSent, int64_t now, int64_t silenceLimitMicros)
{
    if (server.progress <= 0.0 || lastTotalTime <= 0)
        return ServerUploadVerdict::NotStarted;
    // The server can only have received what was sent before its count
    // was taken, which is all counted here by now: a figure above that,
    // however fresh, counts something else (a relay's, or a fault's).
    if (clientSent >= 0 && server.bytes > clientSent)
        return ServerUploadVerdict::AboveSent;
    if (now - lastTotalTime > silenceLimitMicros)
        return ServerUploadVerdict::Silent;
    // The client counts what its kernel saw acknowledged, which arrived; a
    // server that saw less than half of it in about the same time is not
    // counting these bytes. The margin leaves room for the two series'
    // different starts and ramps.
    if (client.elapsed >= ComparableAfterMicros && server.averageSpeed < client.averageSpeed / 2)
        return ServerUploadVerdict::Implausible;
    return ServerUploadVerdict::Stands;
}

} // namespace Avemo
