// Feeds arbitrary bytes, as a server would send them, to the legacy
// download's header reader (through a pipe, so that the one-byte reads and
// the line limits run as they do on a socket) and to the upload answer's
// size reader. Neither may crash or hang, and what they report must stay
// within its bounds whatever the input.
#include "cli/http/LegacyHttpStages.h"
#include "cli/http/LegacyResponseHeader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Below the pipe's capacity, so the write never blocks.
    size = std::min<size_t>(size, 60000);
    int ends[2];
    if (::pipe(ends) != 0)
        return 0;
    const ssize_t written = ::write(ends[1], data, size);
    ::close(ends[1]);
    if (written != static_cast<ssize_t>(size))
        std::abort();

    Avemo::Http::LegacyResponseHeader header;
    const Avemo::Http::HeaderRead read = Avemo::Http::readResponseHeader(ends[0], header);
    ::close(ends[0]);
    if (header.status < -1 || header.status > 999)
        std::abort();
    if (header.contentLength < -1 || header.contentLength >= 1000000000000000000LL)
        std::abort();
    // A complete header needs at least a status line and the empty line.
    if (read == Avemo::Http::HeaderRead::Complete && size < 2)
        std::abort();

    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::optional<int64_t> uploaded = Avemo::Http::uploadedSize(body, 200882);
    if (uploaded && (*uploaded < 1 || *uploaded > 200882))
        std::abort();
    return 0;
}
