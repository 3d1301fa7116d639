// Property: cleaning a valid JSON text gives a valid JSON text.
#include "cli/output/JsonText.h"

#include <boost/json/src.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool isValidJson(const std::string& text)
{
    boost::json::parse_options options;
    options.max_depth = 100000;
    boost::json::error_code ec;
    boost::json::parse(text, ec, {}, options);
    return !ec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!isValidJson(input))
        return 0;
    const std::string output = cleanJsonText(input);
    if (!isValidJson(output))
        std::abort();
    return 0;
}
