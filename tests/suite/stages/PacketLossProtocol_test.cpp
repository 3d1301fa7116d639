// The texts of packet loss: what the client writes into its datagrams, and
// what it accepts of the server's "PLOSS" replies and "RECV" echoes.
#include "suite/stages/PacketLossProtocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Avemo::PacketLossCounts;

// An empty error text marks a reply as accepted. Rejected replies must carry error code 5 and
// leave all three counts at -1, as must the missing fields of a one-value reply. For example,
// "PLOSS 7 0" has two values and is rejected as missing or extra. "PLOSS\t7" is unexpected because
// the prefix takes a single blank, not a tab. 2147483647 is read but 2147483648 is not, which fits
// a 32-bit signed range; the same holds for -2147483649 at the low end.
TEST(PacketLossProtocol, PlossReplies)
{
    const char* const MissingOrExtra = "Invalid PLOSS response, missing or extra values.";
    const char* const InvalidValue = "Invalid PLOSS response, invalid value.";
    const char* const Unexpected = "Unexpected PLOSS response.";
    struct Case {
        std::string reply;
        const char* error; // empty: accepted
        int received, duplicates, highest;
    } cases[] = {
        {"PLOSS 7", "", 7, -1, -1},
        {"PLOSS 7 0 9", "", 7, 0, 9},
        {"PLOSS 7 0 9\r\n", "", 7, 0, 9},
        {"PLOSS 7\n", "", 7, -1, -1},
        {"PLOSS +7 -1 32767", "", 7, -1, 32767},
        {"PLOSS -32768", "", -32768, -1, -1},
        {"PLOSS 7 0", MissingOrExtra, -1, -1, -1},
        {"PLOSS  7", MissingOrExtra, -1, -1, -1}, // two blanks: an empty field
        {"PLOSS 7  0 9", MissingOrExtra, -1, -1, -1},
        {"PLOSS 7 0 9 4", MissingOrExtra, -1, -1, -1},
        {"PLOSS ", MissingOrExtra, -1, -1, -1},
        // Read as they are: whether they can be true is judged against what
        // was sent (a received count past 16 bits is sound with duplicates).
        {"PLOSS 39320 6553 32766", "", 39320, 6553, 32766},
        {"PLOSS 7 0 -32769", "", 7, 0, -32769},
        {"PLOSS 2147483647", "", 2147483647, -1, -1},
        {"PLOSS 2147483648", InvalidValue, -1, -1, -1},
        {"PLOSS 7 0 -2147483649", InvalidValue, -1, -1, -1},
        {"PLOSS 7x", InvalidValue, -1, -1, -1},
        {"PLOSS 7 + 9", InvalidValue, -1, -1, -1},
        {"PLOSS 99999999999999999999999", InvalidValue, -1, -1, -1},
        {"PLOSS\t7", Unexpected, -1, -1, -1},
        {"PLOSS", Unexpected, -1, -1, -1},
        {"ERROR no packet-loss registration", Unexpected, -1, -1, -1},
        {"", Unexpected, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const Outcome<PacketLossCounts> parsed = Avemo::parsePlossReply(c.reply);
        // The first character of the expected error text tells accepted from rejected.
        EXPECT_EQ(parsed.ok, *c.error == '\0');
        if (!parsed.ok) {
            EXPECT_EQ(parsed.error.code(), 5);
            EXPECT_EQ(parsed.error.message(), c.error);
        }
        // The counts are compared even for rejected replies, so a parse failure must not leave
        // partly read values behind.
        EXPECT_EQ(parsed.value.received, c.received);
        EXPECT_EQ(parsed.value.duplicates, c.duplicates);
        EXPECT_EQ(parsed.value.highestId, c.highest);
    }
}

// The layout is "LOSS id sequence clientId", then a blank and the time only when withTime is set,
// then a newline. The time 1234567890123 is passed in every case but appears only where withTime
// is true.
TEST(PacketLossProtocol, DatagramTexts)
{
    struct Case {
        int32_t id;
        int32_t sequence;
        std::string clientId;
        bool withTime;
        std::string text;
    } cases[] = {
        {1000000, 0, "RUN-ID", false, "LOSS 1000000 0 RUN-ID\n"},
        {2147483647, 32766, "RUN-ID", true, "LOSS 2147483647 32766 RUN-ID 1234567890123\n"},
        {5, 7, "", false, "LOSS 5 7 \n"}, // an empty client id keeps both blanks
        {5, 7, "", true, "LOSS 5 7  1234567890123\n"},
    };
    for (const Case& c : cases) {
        char buffer[Avemo::PacketLoss::BufferSize];
        const size_t length = Avemo::formatLossDatagram(1234567890123, c.id, buffer, c.sequence, c.clientId, c.withTime);
        EXPECT_EQ(std::string(buffer, length), c.text);
    }

    // A client id too long for one datagram is cut at 1023 characters.
    char buffer[Avemo::PacketLoss::BufferSize];
    // A 2000-character id overflows the buffer: the text stops at 1023 characters with a
    // terminator at index 1023, so the buffer holds at least 1024 bytes.
    const size_t length = Avemo::formatLossDatagram(0, 1, buffer, 2, std::string(2000, 'x'), false);
    EXPECT_EQ(length, 1023u);
    EXPECT_EQ(std::string(buffer, 9), "LOSS 1 2 ");
    EXPECT_EQ(buffer[1023], '\0');
}

// An echo reads "RECV id time [received highest duplicates]": the id and the counts are 32-bit,
// the time 64-bit, and inside the bracket the order is received, then highest, then duplicates.
// The opening bracket and all three counts are required, a leading blank is rejected, and the
// closing bracket and blanks inside are optional.
TEST(PacketLossProtocol, Echoes)
{
    struct Case {
        std::string text;
        bool accepted;
        int32_t id;
        int64_t time;
        int32_t received, highest, duplicates;
    } cases[] = {
        {"RECV 5 123456 [10 12 1]", true, 5, 123456, 10, 12, 1},
        {"RECV 5 123456 [10 12 1", true, 5, 123456, 10, 12, 1}, // the bracket is not needed
        {"RECV 5 123456 [ 10 12 1 ]\n", true, 5, 123456, 10, 12, 1},
        {"RECV -5 9223372036854775807 [2147483647 0 0]", true, -5, INT64_MAX, INT32_MAX, 0, 0},
        {"RECV 5 123456 [10 12]", false, 0, 0, 0, 0, 0},
        {"RECV 5 123456 10 12 1", false, 0, 0, 0, 0, 0},
        {"RECV 2147483648 1 [1 1 1]", false, 0, 0, 0, 0, 0},
        {"RECV 5 9223372036854775808 [1 1 1]", false, 0, 0, 0, 0, 0},
        {"RECV 5 1 [1 1 2147483648]", false, 0, 0, 0, 0, 0},
        {"RECV x 1 [1 1 1]", false, 0, 0, 0, 0, 0},
        {" RECV 5 1 [1 1 1]", false, 0, 0, 0, 0, 0},
        {"LOSS 5 1 id 1", false, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser takes a pointer and a length, not a terminated string.
        const auto echo = Avemo::parseLossEcho(c.text.data(), c.text.size());
        // ASSERT stops this test on a mismatch, so an empty result is never dereferenced below.
        ASSERT_EQ(bool(echo), c.accepted);
        if (!echo)
            continue;
        EXPECT_EQ(echo->id, c.id);
        EXPECT_EQ(echo->time, c.time);
        EXPECT_EQ(echo->received, c.received);
        EXPECT_EQ(echo->highestId, c.highest);
        EXPECT_EQ(echo->duplicates, c.duplicates);
    }
}

} // namespace
