#include "suite/stages/UploadStatsSample.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Avemo::UploadStatsSample;

TEST(UploadStatsSample, ReadsAnUploadSample)
{
    const boost::optional<UploadStatsSample> sample =
        UploadStatsSample::parse(R"({"t":"u","b":123456789012,"e":2500,"i":7})");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->bytes, 123456789012);
    EXPECT_EQ(sample->elapsedMicros, 2500000);
    EXPECT_EQ(sample->index, 7u);
}

TEST(UploadStatsSample, SkipsWhatIsNotAnUploadSample)
{
    const char* cases[] = {
        "",
        "not json",
        R"({"t":"u","b":1,"e":2)",             // cut short
        R"({"t":"d","b":1,"e":2,"i":3})",      // another kind
        R"({"b":1,"e":2,"i":3})",              // no kind
        R"({"t":"u","e":2,"i":3})",            // no bytes
        R"({"t":"u","b":1,"i":3})",            // no time
        R"({"t":"u","b":1,"e":2})",            // no index
        R"({"t":"u","b":"lots","e":2,"i":3})", // not a number
        R"({"t":"u","b":1.5,"e":2,"i":3})",    // not an integer
        R"({"t":"u","b":{"x":1},"e":2,"i":3})",
        R"({"t":"u","b":1,"e":2,"i":-1})",     // negative index
        R"({"t":"u","b":1,"e":2,"i":4294967296})",
        R"({"t":"u","b":-1,"e":2,"i":3})",     // negative bytes
        R"({"t":"u","b":1,"e":-2,"i":3})",
        R"({"t":"u","b":1,"e":9223372036854776,"i":3})", // overflows microseconds
        R"({"t":"u","b":99999999999999999999,"e":2,"i":3})",
    };
    for (const char* text : cases)
        EXPECT_FALSE(UploadStatsSample::parse(text)) << text;
    // A reply line as long as a line may be, all nesting: refused before the
    // recursive reader could run a worker thread out of stack.
    EXPECT_FALSE(UploadStatsSample::parse(std::string(1024 * 1024, '[')));
}

} // namespace
