// Feeds arbitrary bytes to the test server's line encoding, and checks it
// against the client's own: the first byte picks the mode (plain, letter
// rotation by a key, AES), the rest is a line.
//  - escaping then unescaping any bytes gives them back;
//  - recognising a greeting twice gives the same answer;
//  - a greeting the client encodes in any mode is recognised in that mode
//    with its text, a command the client encodes then reads as the client
//    sent it, and a reply the server encodes reads at the client as the
//    server sent it.
#include "suite/AESEncryptor.h"
#include "suite/CommandEncryptor.h"
#include "suite/posix/ThreadFactory.h"
#include "testserver/LineCipher.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Avemo::TestServer::LineCipher;
using Avemo::TestServer::LineMode;

bool sameGreeting(const std::optional<LineCipher::Greeting>& a, const std::optional<LineCipher::Greeting>& b)
{
    if (!a || !b)
        return !a && !b;
    return a->mode == b->mode && a->rotationKey == b->rotationKey && a->key == b->key && a->text == b->text;
}

std::string withoutLineFeed(const std::vector<uint8_t>& wire)
{
    std::string text(wire.begin(), wire.end());
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Text both ends carry as it is in every mode: printable, so that a
// rotated greeting stays recognisable, and no end-of-line byte or marker.
std::string carriedText(const std::string& bytes)
{
    std::string text;
    for (char c : bytes)
        if (c >= 0x20 && c <= 0x7E)
            text.push_back(c);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    if (Avemo::TestServer::unescapeLine(Avemo::TestServer::escapeLine(bytes)) != bytes)
        std::abort();
    if (!sameGreeting(LineCipher::detectGreeting(bytes), LineCipher::detectGreeting(bytes)))
        std::abort();
    {
        // Whatever line opened the connection, its replies read back.
        const std::optional<LineCipher::Greeting> greeting = LineCipher::detectGreeting(bytes);
        if (greeting) {
            LineCipher cipher;
            cipher.adopt(*greeting);
            const std::string text = carriedText(bytes);
            std::string wire = cipher.encode(text);
            if (wire.empty() || wire.back() != '\n')
                std::abort();
            wire.pop_back();
            if (cipher.decode(wire) != text)
                std::abort();
        }
    }

    // The client's encoding against the server's, in the mode the input picks.
    static const boost::shared_ptr<Avemo::IThreadFactory> threads =
        boost::make_shared<Avemo::Posix::ThreadFactory>();
    const unsigned mode = data[0] % 27; // 0 plain, 1 to 25 rotation, 26 AES
    Avemo::CommandEncryptor client(boost::make_shared<Avemo::AESEncryptor>(), threads, data[0]);
    client.setMode(mode == 26, uint8_t(mode == 26 ? 0 : mode));
    const std::string text = carriedText(bytes);
    const std::string hello = "HI " + text.substr(0, 64);
    const std::optional<LineCipher::Greeting> greeting =
        LineCipher::detectGreeting(withoutLineFeed(client.encryptCommand(hello + "\n", true)));
    const LineMode expected = mode == 26 ? LineMode::Aes : mode == 0 ? LineMode::Plain : LineMode::Rotation;
    if (!greeting || greeting->mode != expected || greeting->text != hello ||
        (expected == LineMode::Rotation && greeting->rotationKey != int(mode)))
        std::abort();
    LineCipher server;
    server.adopt(*greeting);
    if (server.decode(withoutLineFeed(client.encryptCommand(text + "\n", true))) != text)
        std::abort();
    const std::string reply = server.encode(text);
    std::string read = client.decryptCommand(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), true);
    if (!read.empty() && read.back() == '\n')
        read.pop_back();
    if (read != text)
        std::abort();
    return 0;
}
