#pragma once
// Whether the server's own measurement of an upload may stand as a figure:
// only while it keeps measuring the stage, and only while it is a plausible
// count of the bytes that moved. Pure: readings and times in, a verdict out.
#include "suite/Reading.h"

#include <cstdint>

namespace Avemo {

enum class ServerUploadVerdict {
    Stands,
    NotStarted, // no running total yet, or the measurement was abandoned
    Silent,     // no total that moved it on for longer than the silence limit
    Implausible, // far below what the client itself counted as acknowledged
    AboveSent    // more than the client ever sent: no count of these bytes
};

// server and client are the two calculators' readings; lastTotalTime is the
// engine time of the server's latest running total (0: none); clientSent
// the bytes the client's connections handed to their kernels by now (-1:
// unknown); now the engine time of the readings.
ServerUploadVerdict judgeServerUploadFigure(const Reading& server, int64_t lastTotalTime, const Reading& client,
                                            int64_t clientSent, int64_t now, int64_t silenceLimitMicros);

} // namespace Avemo
