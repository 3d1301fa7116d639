/*
 * Polls a JSON-lines file every 50 ms and rereads it whole each time, until its line count has
 * stayed unchanged for quietMillis or maxMillis has passed. It returns the objects parsed on the
 * last read only.
 */
#include "common/JsonLines.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace TestSupport {

std::vector<boost::json::object> jsonLinesOnceQuiet(const std::string& path, int quietMillis, int maxMillis)
{
    constexpr int StepMillis = 50;
    std::vector<boost::json::object> records;
    size_t lines = 0;
    for (int quiet = 0, waited = 0; quiet < quietMillis && waited < maxMillis; waited += StepMillis) {
        std::this_thread::sleep_for(std::chrono::milliseconds(StepMillis));
        records.clear();
        size_t now = 0;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line); ++now) {
            boost::system::error_code error;
            const boost::json::value value = boost::json::parse(line, error);
            if (!error && value.is_object())
                records.push_back(value.as_object());
        }
        // Every line counts toward the total, parsed or not, so any added line restarts the quiet
        // time. With quietMillis 300, six unchanged reads in a row end the loop. A missing file
        // reads as 0 lines.
        quiet = now == lines ? quiet + StepMillis : 0;
        lines = now;
    }
    return records;
}

} // namespace TestSupport
