#pragma once
// Whether the server's own measurement of an upload may stand as a figure:
// only over the time it covers, which must be the stage's, and only while it
// agrees with what this client's kernel saw acknowledged over that time.
// Otherwise the client's own count stands. Pure: readings and times in, a
// verdict out.
#include "suite/Reading.h"

#include <cstdint>

namespace Avemo {

enum class ServerUploadVerdict {
    Stands,
    NotStarted,  // no running total yet, or the measurement was abandoned
    Silent,      // no total that moved it on for longer than the silence limit
    CoversLess, // its count leaves out a share of the client's time: the rate of the rest
    Implausible, // far below what the client itself counted as acknowledged
    BelowAcknowledged, // a figure clearly below that of the bytes the client's kernel saw acknowledged
    AboveAcknowledged, // more than the client's kernel saw acknowledged in the time
    AboveSent    // more than the client ever sent: no count of these bytes
};

// server and client are the two calculators' readings; lastTotalTime is the
// engine time of the server's latest running total (0: none), whose count
// began server.elapsed before it; clientSent the bytes the client's
// connections handed to their kernels by now (-1: unknown); measuredUntil
// the engine time up to which the client's reading measured (its count began
// client.elapsed before it): the figure is judged on what was known then,
// never on totals read later. Only the stage's own figure (stageEnded) must
// cover the stage and agree with the client's count: while it runs, the
// server's count starts later than the client's (its statistics connection
// is greeted over the loaded link) and the two ramps differ, and progress
// that went from one count to the other and back would move backwards in
// bytes and time. clientAcknowledged: the client's count is of bytes its
// kernel saw acknowledged, which all arrived; a count of bytes written runs
// ahead of them, and a server figure below it may still be right.
ServerUploadVerdict judgeServerUploadFigure(const Reading& server, int64_t lastTotalTime, const Reading& client,
                                            int64_t clientSent, int64_t measuredUntil, int64_t silenceLimitMicros,
                                            bool stageEnded = true, bool clientAcknowledged = true);

// The warning for a verdict other than Stands or NotStarted.
const char* serverUploadWarning(ServerUploadVerdict verdict);

} // namespace Avemo
