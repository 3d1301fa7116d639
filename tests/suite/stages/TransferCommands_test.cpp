/*
 * Checks the command lines built for the transfer stages: which byte count a download asks for,
 * and the exact text of the upload and upload-statistics lines.
 */
#include "suite/stages/TransferCommands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace Commands = Avemo::TransferCommands;

// Sets only the three fields these tests vary; the rest keep the Stage defaults.
Avemo::Config::Stage stage(uint32_t maxBytesPerConnection, uint32_t packetSize, uint16_t seconds)
{
    Avemo::Config::Stage s;
    s.maxBytesPerConnection = maxBytesPerConnection;
    s.packetSizeBytes = packetSize;
    s.testDurationSeconds = seconds;
    return s;
}

TEST(TransferCommands, DownloadAsksForTheBytesPerConnectionOrThePacketSize)
{
    struct Case {
        uint32_t maxBytes;
        uint32_t packetSize;
        int64_t expected;
    };
    // A byte limit that is positive when read as int32 wins over the packet size; otherwise the
    // packet size is used, read as signed, so 0xFFFFFFFF becomes -1.
    const Case cases[] = {
        {0, 32000000, 32000000},
        {5000000, 32000000, 5000000},
        {0x80000000u, 32000000, 32000000}, // not positive as a signed value
        {0, 0xFFFFFFFFu, -1},              // sign-extended, as the server will refuse it
    };
    for (const Case& c : cases)
        EXPECT_EQ(Commands::downloadSize(stage(c.maxBytes, c.packetSize, 15)), c.expected) << c.maxBytes;
    EXPECT_EQ(Commands::downloadLine(32000000), "DOWNLOAD 32000000\n");
}

TEST(TransferCommands, UploadLineIsTwentyFiveBytesByDefault)
{
    // The duration of 15 appears as 15000 and 16666 as 16 (integer division by 1000); the line,
    // newline included, is 25 characters.
    const std::string line = Commands::uploadLine(stage(0, 32000000, 15), 16666);
    EXPECT_EQ(line, "UPLOAD 32000000 15000 16\n");
    EXPECT_EQ(line.size(), 25u);
    // Here the packet size 0x80000000 is printed as the signed -2147483648, and 1000000 becomes
    // 1000 in both of the later fields.
    EXPECT_EQ(Commands::uploadLine(stage(0, 0x80000000u, 1), 1000000), "UPLOAD -2147483648 1000 1000\n");
}

TEST(TransferCommands, UploadStatsLineCarriesTheResumeIndex)
{
    // The third number is the resume index, passed through as given: 0 and 7 here.
    EXPECT_EQ(Commands::uploadStatsLine(stage(0, 0, 15), 16666, 0), "UPLOAD_STATS 15000 16 0\n");
    EXPECT_EQ(Commands::uploadStatsLine(stage(0, 0, 15), 16666, 7), "UPLOAD_STATS 15000 16 7\n");
}

} // namespace
