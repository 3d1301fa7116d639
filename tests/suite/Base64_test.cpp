/*
 * Checks the Base64 encoder on inputs of zero to six bytes, covering both padding lengths, the
 * empty input and bytes that map to '+' and '/'. It also checks that the two encoding entry points
 * give the same text.
 */
#include "suite/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string encode(const std::string& input)
{
    // The output starts with two leftover bytes, yet the empty case expects "". So base64Encode
    // must replace what is in the vector rather than append to it.
    std::vector<uint8_t> out{'x', 'y'};
    Avemo::base64Encode(out, reinterpret_cast<const uint8_t*>(input.data()), input.size());
    return std::string(out.begin(), out.end());
}

TEST(Base64, EncodesWithPadding)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(encode(input), expected) << input.size() << " bytes";
        EXPECT_EQ(Avemo::bytesToBase64(reinterpret_cast<const uint8_t*>(input.data()), input.size()), expected);
    }
}

} // namespace
