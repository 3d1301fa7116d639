// Feeds arbitrary server bytes to the client's readers of line protocol
// replies; the first byte picks the reader:
//   0: the greeting reply, through the stage's greeting in one line mode;
//   1: the CAPABILITIES reply;
//   2: the GETIP reply;
//   3: an upload statistics line, which written back must read the same;
//   4: a first received line, decoded by an encryptor whose mode it decides
//      (decoding it again gives the same text);
//   5: a stream cut into lines, which must come out the same however it
//      arrives in pieces.
// None may crash, hang or leak, whatever the server sends.
#include "fuzz/FirstByteDispatch.h"
#include "fuzz/FuzzStage.h"
#include "fuzz/ScriptedSocket.h"
#include "suite/CommandEncryptor.h"
#include "suite/IpLookup.h"
#include "suite/LineSplitter.h"
#include "suite/stages/UploadStatsSample.h"

#include <boost/make_shared.hpp>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool isWord(const std::string& word)
{
    return !word.empty() && word.find_first_of(" \n") == std::string::npos;
}

void greeting(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    FuzzSupport::FuzzStage stage(Avemo::Config::StageType::Upload, data[0] % 28);
    stage.useSocket(boost::make_shared<FuzzSupport::ScriptedSocket>(data + 2, size - 2, data[1] % 64 + 1));
    const Avemo::Error error = stage.hello();
    if (!error.isError() && !isWord(stage.serverBuild()))
        std::abort();
}

void capabilities(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    FuzzSupport::FuzzStage stage(Avemo::Config::StageType::Upload, data[0] % 28);
    stage.useSocket(boost::make_shared<FuzzSupport::ScriptedSocket>(data + 2, size - 2, data[1] % 64 + 1));
    for (const std::string& capability : stage.readCapabilities())
        if (!isWord(capability))
            std::abort();
}

void addressReply(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::asText(data, size);
    std::string address;
    if (Avemo::parseAddressReply(text, address) && !isWord(address))
        std::abort();
}

void uploadStats(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::asText(data, size);
    const boost::optional<Avemo::UploadStatsSample> sample = Avemo::UploadStatsSample::parse(text);
    if (!sample)
        return;
    if (sample->bytes < 0 || sample->elapsedMicros < 0 || sample->elapsedMicros % 1000 != 0)
        std::abort();
    char line[128];
    std::snprintf(line, sizeof line, "{\"t\":\"u\",\"b\":%" PRId64 ",\"e\":%" PRId64 ",\"i\":%" PRIu32 "}\n",
                  sample->bytes, sample->elapsedMicros / 1000, sample->index);
    const boost::optional<Avemo::UploadStatsSample> again = Avemo::UploadStatsSample::parse(line);
    if (!again || again->bytes != sample->bytes || again->elapsedMicros != sample->elapsedMicros ||
        again->index != sample->index)
        std::abort();
}

void firstLine(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static const boost::shared_ptr<Avemo::IThreadFactory> threads =
        boost::make_shared<Avemo::Posix::ThreadFactory>();
    // With or without a cipher: an undecided encryptor without one cannot
    // take a line for AES.
    const bool withCipher = data[0] & 1;
    const bool lineMode = data[0] & 2;
    Avemo::CommandEncryptor encryptor(
        withCipher ? boost::make_shared<Avemo::AESEncryptor>() : boost::shared_ptr<Avemo::IEncryptor>(), threads,
        data[0]);
    const std::string first = encryptor.decryptCommand(data + 1, size - 1, lineMode);
    const std::string again = encryptor.decryptCommand(data + 1, size - 1, lineMode);
    if (first != again)
        std::abort();
    if (encryptor.rotationKey() > 25)
        std::abort();
}

// The complete lines of a stream, and whether a line (the unfinished last
// one too) is longer than the cap; lines after that one are never taken.
std::pair<std::vector<std::string>, bool> modelLines(const std::string& stream, char delimiter, size_t cap)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        const size_t end = stream.find(delimiter, at);
        const size_t length = (end == std::string::npos ? stream.size() : end) - at;
        if (length > cap)
            return {lines, true};
        if (end == std::string::npos)
            return {lines, false};
        lines.push_back(stream.substr(at, length));
        at = end + 1;
    }
}

std::pair<std::vector<std::string>, bool> split(const std::string& stream, char delimiter, size_t cap,
                                                const uint8_t* cuts, size_t cutCount)
{
    Avemo::LineSplitter splitter(delimiter, cap);
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t piece = cutCount ? cuts[i % cutCount] % 16 + 1 : stream.size();
        const size_t length = std::min(piece, stream.size() - at);
        const bool accepted = splitter.feed(stream.data() + at, length);
        if (accepted == splitter.overflowed())
            std::abort();
        at += length;
    }
    std::vector<std::string> lines;
    while (!splitter.empty())
        lines.push_back(splitter.popLine());
    return {lines, splitter.overflowed()};
}

void lines(const uint8_t* data, size_t size)
{
    if (size < 4)
        return;
    const char delimiter = data[0] % 2 ? '\n' : char(data[0]);
    const size_t cap = data[1] % 48;
    const size_t cutCount = data[2] % 8;
    if (size < 3 + cutCount)
        return;
    const uint8_t* cuts = data + 3;
    const std::string stream(reinterpret_cast<const char*>(data + 3 + cutCount), size - 3 - cutCount);
    const auto whole = split(stream, delimiter, cap, nullptr, 0);
    const auto byteWise = split(stream, delimiter, cap, reinterpret_cast<const uint8_t*>("\0"), 1);
    const auto pieces = split(stream, delimiter, cap, cuts, cutCount);
    if (whole != modelLines(stream, delimiter, cap) || byteWise != whole || pieces != whole)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)FuzzSupport::fuzzSuite();
    FuzzSupport::dispatchOnFirstByte(data, size, {greeting, capabilities, addressReply, uploadStats, firstLine, lines});
    return 0;
}
