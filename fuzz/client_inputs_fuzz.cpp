// Feeds arbitrary bytes to the client's readers of outside input that are no
// line protocol; the first byte picks the reader:
//   0: the media type of a Content-Type value (reading it again changes
//      nothing; JSON exactly when the type is "application/json");
//   1: a configuration document's application part and message, read as
//      the client reads a local configuration file;
//   2: header lines as the HTTP library hands them over (the bytes counted
//      are the bytes given; the header ends with its empty line, and a
//      chunked body's trailer lines after it leave it ended);
//   3: the kernel accelerator device's answers (API level, request result,
//      byte counts in pieces);
//   4: supplemental JSON on standard input, which written back reads the
//      same.
// None may crash, hang or leak.
#include "cli/AppSettings.h"
#include "cli/ConfigurationDownload.h"
#include "cli/Options.h"
#include "cli/http/RoundTripTrace.h"
#include "fuzz/FirstByteDispatch.h"
#include "fuzz/FuzzStage.h"
#include "suite/AcceleratorDevice.h"
#include "suite/JsonReader.h"
#include "suite/JsonWriter.h"
#include "suite/KernelAccelerator.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/http/MediaType.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

void mediaType(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::asText(data, size);
    const std::string type = Avemo::Http::mediaType(text);
    if (Avemo::Http::mediaType(type) != type)
        std::abort();
    // Blanks may stay inside (no valid type has them), never around it.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (type.find(';') != std::string::npos || (!type.empty() && (blank(type.front()) || blank(type.back()))) ||
        std::any_of(type.begin(), type.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        std::abort();
    if (Avemo::Http::isJsonMediaType(text) != (type == "application/json"))
        std::abort();
}

void configuration(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::asText(data, size);
    // The document as a local file, read by the client's own fetch.
    static char path[] = "/tmp/kestrun-fuzz-configuration-XXXXXX";
    static const bool made = [] {
        const int fd = mkstemp(path);
        if (fd < 0)
            std::abort();
        close(fd);
        std::atexit([] { unlink(path); });
        return true;
    }();
    (void)made;
    FILE* file = std::fopen(path, "wb");
    if (!file)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    Avemo::Kestrun::ConfigurationSource source(nullptr);
    source.exitProcess = [](int) {};
    source.anyTerminal = [] { return false; };
    std::string location = path;
    Avemo::Kestrun::AppSettings settings;
    Avemo::EngineConfiguration engine(nullptr, "");
    Avemo::Kestrun::fetchConfiguration(source, location, settings, engine, "kestrun");
    // The service's refusal carries its words in the same kind of document.
    Avemo::Kestrun::handleRateLimit(source, text);
}

void headerLines(const uint8_t* data, size_t size)
{
    Avemo::Http::RoundTripTrace trace;
    trace.reset();
    Avemo::Http::RoundTripTrace::requestGoesOut(&trace, nullptr, nullptr, 0, 0);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    int64_t given = 0;
    // The header ended with an empty line, until a status line begins
    // another (trailer lines after it leave it ended).
    bool ended = false;
    size_t at = 0;
    while (at < bytes.size()) {
        // Lines as the library hands them over: each with its line feed.
        const size_t feed = bytes.find('\n', at);
        const size_t length = (feed == std::string::npos ? bytes.size() : feed + 1) - at;
        const std::string line = bytes.substr(at, length);
        // The library's calls: size 1, count n, or the other way round.
        const size_t taken = (at & 1) ? Avemo::Http::RoundTripTrace::headerLine(&bytes[at], 1, length, &trace)
                                      : Avemo::Http::RoundTripTrace::headerLine(&bytes[at], length, 1, &trace);
        if (taken != length)
            std::abort();
        given += int64_t(length);
        if (line == "\r\n" || line == "\n")
            ended = true;
        else if (line.compare(0, 5, "HTTP/") == 0)
            ended = false;
        at += length;
    }
    if (trace.headerBytes() != given)
        std::abort();
    if (given > 0 && trace.headerUnfinished() == ended)
        std::abort();
    if (given > 0 && trace.roundTripMicros() < 0)
        std::abort();
}

// A device that answers from the fuzz input: the API level, whether the
// request is taken, then the byte counts in reads of the sizes the input
// gives, until it runs out (a read of 0 bytes).
class ScriptedDevice : public Avemo::IAcceleratorDevice {
public:
    ScriptedDevice(const uint8_t* data, size_t size) : m_data(data), m_left(size) {}
    int open(const char*, int) override { return 7; }
    int ioctl(int, unsigned long request, void*) override
    {
        if (request == Avemo::KernelAccelerator::ApiLevelRequest) {
            const uint8_t pick = next();
            return pick < 200 ? Avemo::KernelAccelerator::ApiLevel : int(int8_t(next()));
        }
        if (next() < 16) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    ssize_t read(int, void* buffer, size_t length) override
    {
        const size_t wanted = next() % 5;
        const size_t n = std::min({length, m_left, wanted});
        std::memcpy(buffer, m_data, n);
        m_data += n;
        m_left -= n;
        if (n == 0)
            errno = EIO;
        return ssize_t(n);
    }
    int close(int) override { return 0; }
    void pause(int64_t) override {}

private:
    uint8_t next()
    {
        if (m_left == 0)
            return 0;
        --m_left;
        return *m_data++;
    }
    const uint8_t* m_data;
    size_t m_left;
};

void acceleratorAnswers(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    Avemo::setAcceleratorDevice(boost::make_shared<ScriptedDevice>(data + 1, size - 1));
    FuzzSupport::FuzzStage stage(data[0] & 1 ? Avemo::Config::StageType::Download : Avemo::Config::StageType::Upload,
                                 0);
    const std::string line((data[0] >> 1) % 64 * 5, 'D');
    Avemo::KernelAccelerator accelerator(stage, std::vector<uint8_t>(line.begin(), line.end()), 1 << 20, 65536, 5);
    accelerator.run();
    Avemo::setAcceleratorDevice(nullptr);
}

void supplementalData(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::asText(data, size);
    static std::ostringstream* const sink = [] {
        auto* made = new std::ostringstream();
        std::cout.rdbuf(made->rdbuf());
        std::cerr.rdbuf(made->rdbuf());
        return made;
    }();
    sink->str("");
    Avemo::Kestrun::Options options("kestrun");
    std::istringstream input(text);
    options.parseSupplementalData(nullptr, input);
    if (!options.supplementalData())
        return;
    // Written as the result writes it: under its key in the result object.
    Avemo::JsonTree result;
    result.put("type", "result");
    result.add_child("supplementalData", *options.supplementalData());
    for (const bool pretty : {false, true}) {
        const Avemo::JsonTree read = Avemo::readJsonTree(Avemo::jsonText(result, pretty), 1024);
        const auto data = read.get_child_optional("supplementalData");
        if (!data || *data != *options.supplementalData())
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)FuzzSupport::fuzzSuite();
    FuzzSupport::dispatchOnFirstByte(data, size,
                                     {mediaType, configuration, headerLines, acceleratorAnswers, supplementalData});
    return 0;
}
