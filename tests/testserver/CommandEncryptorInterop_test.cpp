// The client's command encryptor against the test server's own line cipher,
// an independent implementation over libcrypto: greetings in every mode are
// recognised by the server, and the server's replies decode on the client.
#include "suite/AESEncryptor.h"
#include "suite/CommandEncryptor.h"
#include "suite/posix/ThreadFactory.h"
#include "testserver/LineCipher.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using Avemo::TestServer::LineCipher;
using Avemo::TestServer::LineMode;

std::string withoutLineFeed(const std::vector<uint8_t>& line)
{
    std::string text(line.begin(), line.end());
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(CommandEncryptorInterop, ClientAndTestServerUnderstandEachOther)
{
    struct Mode {
        bool aes;
        uint8_t rotation;
        LineMode expected;
    };
    const Mode modes[] = {{false, 0, LineMode::Plain}, {false, 1, LineMode::Rotation},
                          {false, 18, LineMode::Rotation}, {true, 0, LineMode::Aes}};
    auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    for (const Mode& mode : modes) {
        for (const std::string greeting : {"HI", "HI 3F2504E0-4F89-11D3-9A0C-0305E82C3301"}) {
            for (unsigned seed = 1; seed <= 20; ++seed) {
                Avemo::CommandEncryptor client(boost::make_shared<Avemo::AESEncryptor>(), threads, seed);
                client.setMode(mode.aes, mode.rotation);

                const auto detected =
                    LineCipher::detectGreeting(withoutLineFeed(client.encryptCommand(greeting + "\n", true)));
                ASSERT_TRUE(detected) << greeting << " aes " << mode.aes << " seed " << seed;
                EXPECT_EQ(detected->mode, mode.expected);
                EXPECT_EQ(detected->text, greeting);
                LineCipher server;
                server.adopt(*detected);

                // Later lines on the same connection, both ways.
                EXPECT_EQ(server.decode(withoutLineFeed(client.encryptCommand("DOWNLOAD 1000000\n", true))),
                          "DOWNLOAD 1000000");
                std::string reply = client.decryptCommand(server.encode("HELLO 2.10 (2.10.3) 2021-05-01.1"), true);
                // Plain and rotated lines keep their line feed.
                if (!mode.aes && !reply.empty() && reply.back() == '\n')
                    reply.pop_back();
                EXPECT_EQ(reply, "HELLO 2.10 (2.10.3) 2021-05-01.1");
            }
        }
    }
}

} // namespace
