// Feeds arbitrary datagrams to the parser of the test server's "RECV"
// echoes, which arrive from the network, and arbitrary client ids to the
// formatter of the "LOSS" datagrams: neither may crash or overrun its
// buffer, an accepted echo prints back to the same numbers, and a datagram
// text always fits its buffer.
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
    }

    char datagram[Avemo::PacketLoss::BufferSize];
    const std::string clientId(text, size);
    const size_t length = Avemo::formatLossDatagram(int64_t(size) * 977, int32_t(size), datagram, 7, clientId,
                                                    size % 2 == 0);
    if (length >= Avemo::PacketLoss::BufferSize || datagram[length] != '\0')
        std::abort();
    return 0;
}
