// Feeds arbitrary server bytes, cut into reads of arbitrary sizes, to the
// reply line reader with an arbitrary reply buffer, and checks every reply
// against a plain model of the framing that ignores how the bytes were cut:
// up to and including a line feed; at most the buffer, the rest of an
// overlong line dropped; what is left at the end of the stream.
#include "fuzz/ScriptedSocket.h"
#include "suite/ISocket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> modelReplies(const std::string& stream, size_t cap)
{
    std::vector<std::string> replies;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t lineFeed = stream.find('\n', at);
        const size_t lineEnd = lineFeed == std::string::npos ? stream.size() : lineFeed + 1;
        if (lineEnd - at <= cap) {
            replies.push_back(stream.substr(at, lineEnd - at));
        } else {
            // Overlong: its first cap bytes, then the rest of it is dropped.
            replies.push_back(stream.substr(at, cap));
        }
        at = lineEnd;
    }
    return replies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t readSize = data[0] % 64 + 1;
    const size_t cap = data[1] % 32 + 1;
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
    FuzzSupport::ScriptedSocket socket(data + 2, size - 2, readSize);

    std::vector<std::string> replies;
    std::vector<uint8_t> buffer(cap);
    for (size_t i = 0; i <= stream.size() + 1; ++i) {
        const Avemo::Outcome<int> got = socket.readLine(buffer.data(), buffer.size());
        if (!got.ok || got.value < 0 || size_t(got.value) > cap)
            std::abort();
        if (got.value == 0)
            break;
        replies.emplace_back(buffer.begin(), buffer.begin() + got.value);
    }
    if (replies != modelReplies(stream, cap))
        std::abort();
    return 0;
}
