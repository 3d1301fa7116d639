// Feeds arbitrary argument vectors to the options of both option sets. The
// input is split at NUL bytes into arguments. Whatever the command line says,
// parsing must end with a status or go on, and never crash, hang or overflow;
// and whatever it prints of the arguments is only text, never a control
// sequence or a line break of the arguments' own.
#include "cli/CLILogger.h"
#include "cli/Options.h"
#include "suite/PrintableText.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Quiet {
    std::ostringstream sink;
    std::istringstream empty;
    Quiet()
    {
        std::cout.rdbuf(sink.rdbuf());
        std::cerr.rdbuf(sink.rdbuf());
        std::cin.rdbuf(empty.rdbuf());
        Avemo::CLI::installCLILogger(boost::make_shared<Avemo::Posix::SystemClock>(),
                                     boost::make_shared<Avemo::Posix::ThreadFactory>());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Quiet* const quiet = new Quiet();
    quiet->sink.str("");

    std::vector<std::string> args{""};
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back().push_back(static_cast<char>(data[i]));
    }
    // A value naming a file is read; keep the fuzzer away from devices.
    for (const std::string& a : args)
        if (a.find("/dev/") != std::string::npos || a.find("/proc/") != std::string::npos)
            return 0;

    for (const char* name : {"kestrun", "avemo"}) {
        args[0] = name;
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        Avemo::Kestrun::Options options(name);
        options.registerVariantOptions();
        options.parseArguments(static_cast<int>(argv.size()), argv.data());
        options.bindSettings();
    }
    if (!Avemo::isPrintableText(quiet->sink.str(), Avemo::LineBreaks::Kept))
        __builtin_trap();
    return 0;
}
