// Feeds arbitrary datagrams to the parser of the test server's "RECV"
// echoes, which arrive from the network, and arbitrary client ids to the
// formatter of the "LOSS" datagrams: neither may crash or overrun its
// buffer, an accepted echo prints back to the same numbers, and a datagram
// text always fits its buffer. An accepted echo is also matched against a
// sender's record: whatever it says, only datagrams that carried its id and
// time are found, all of them, and none beyond those issued.
#include "suite/stages/LossDatagramSender.h"
#include "suite/stages/LossEchoCheck.h"
#include "suite/stages/PacketLossProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const auto echo = Avemo::parseLossEcho(text, size);
    if (echo) {
        if (size < 4 || std::string(text, 4) != "RECV")
            std::abort();
        char printed[128];
        const int length = std::snprintf(printed, sizeof printed, "RECV %d %lld [%d %d %d]", echo->id,
                                         static_cast<long long>(echo->time), echo->received, echo->highestId,
                                         echo->duplicates);
        const auto again = Avemo::parseLossEcho(printed, size_t(length));
        if (!again || again->id != echo->id || again->time != echo->time || again->received != echo->received ||
            again->highestId != echo->highestId || again->duplicates != echo->duplicates)
            std::abort();

        // Registration 1000000, datagrams every 3 microseconds from the
        // echo's received count on, two at a time; issued as many as the
        // input is long.
        static Avemo::LossSendProgress progress;
        const int32_t issued = static_cast<int32_t>(size % 64);
        progress.id = 1000000;
        for (int32_t i = 0; i < issued; ++i)
            progress.times[i] = int64_t(echo->received) + 3 * (i / 2);
        progress.issued = issued;
        const Avemo::EchoedDatagrams found = Avemo::echoedDatagrams(*echo, progress);
        int32_t matching = 0;
        for (int32_t i = 0; i < issued; ++i)
            matching += echo->id == 1000000 && echo->time > 0 && progress.times[i] == echo->time;
        if (found.empty() ? matching != 0 : (found.first < 0 || found.end > issued || found.end - found.first != matching))
            std::abort();
        for (int32_t i = found.first; i < found.end; ++i)
            if (progress.times[i] != echo->time)
                std::abort();
    }

    char datagram[Avemo::PacketLoss::BufferSize];
    const std::string clientId(text, size);
    const size_t length = Avemo::formatLossDatagram(int64_t(size) * 977, int32_t(size), datagram, 7, clientId,
                                                    size % 2 == 0);
    if (length >= Avemo::PacketLoss::BufferSize || datagram[length] != '\0')
        std::abort();
    return 0;
}
