/*
 * Unit tests for small text helpers: URL splitting and recognition, host and port parsing, random
 * UUIDs, latency method names, letter rotation, interface equality and VPN names, and the JSON
 * base class. Most tests loop over a table of inputs and expected outputs, using SCOPED_TRACE or a
 * streamed message so that a failure names the input that caused it.
 */
#include "suite/HostPort.h"
#include "suite/InterfaceInfo.h"
#include "suite/JsonSerializable.h"
#include "suite/LatencyMethod.h"
#include "suite/LetterRotation.h"
#include "suite/Url.h"
#include "suite/Uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(Url, ParsesIntoParts)
{
    // One URL case: the input and the default port passed to parse, then the expected scheme,
    // host, path, file, base and port.
    struct Case {
        std::string text;
        int defaultPort;
        std::string scheme, host, path, file, base;
        int port;
    };
    // A port too large to fit, as in the fifth case, also yields 80 rather than the default.
    // Inputs without a path, or with a bracketed host, do not match and fall back to the default
    // port.
    const std::vector<Case> cases = {
        // No port named: 80, whatever the scheme and the default.
        {"https://files.example.net/dir/sub/file.bin?x=1", 8080, "https", "files.example.net", "/dir/sub/",
         "file.bin", "https://files.example.net/dir/sub/", 80},
        {"http://host.example:8080/kestrun/", 443, "http", "host.example", "/kestrun/", "", "", 8080},
        // The base ends where the file part begins, even when its text
        // appears earlier in the URL.
        {"http://upload.example.net/upload", 80, "http", "upload.example.net", "/", "upload",
         "http://upload.example.net/", 80},
        {"http://a.example/x/a", 80, "http", "a.example", "/x/", "a", "http://a.example/x/", 80},
        {"http://host.example:99999999999/f", 1, "http", "host.example", "/", "f", "http://host.example:99999999999/",
         80},
        // No match: everything empty, the default port.
        {"http://host.example", 8080, "", "", "", "", "", 8080},
        {"http://[::1]:8080/x", 8080, "", "", "", "", "", 8080},
        {"not a url", 21, "", "", "", "", "", 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Avemo::Url url = Avemo::Url::parse(c.text, c.defaultPort);
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.file, c.file);
        EXPECT_EQ(url.base, c.base);
        EXPECT_EQ(url.port, c.port);
    }
}

TEST(Url, TextTooHardForTheExpressionIsNoUrl)
{
    // A long run of digits after the host and no '/' makes the expression
    // give up with an exception; that must not escape.
    const std::string text = "https://f" + std::string(5000, '8') + " tail";
    // The default 4321 appears nowhere in the text, so a port of 4321 proves that parse fell back
    // to its no-match result instead of throwing.
    const Avemo::Url url = Avemo::Url::parse(text, 4321);
    EXPECT_EQ(url.host, "");
    EXPECT_EQ(url.base, "");
    EXPECT_EQ(url.port, 4321);
}

TEST(Url, IsUrlWantsALowerCaseWebOrFtpScheme)
{
    // Only a lower-case http, https, ftp or ftps scheme, at the very start and followed by "://",
    // counts as a URL. Upper case, a leading space, a single slash, another scheme, an empty
    // string and a newline before the scheme are all rejected.
    const std::pair<const char*, bool> cases[] = {
        {"http://a", true},   {"https://a", true}, {"ftp://a", true},   {"ftps://a", true},
        {"HTTP://a", false},  {" http://a", false}, {"file:///a", false}, {"http:/a", false},
        {"settings.json", false}, {"", false}, {"settings\nhttp://a", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Avemo::isUrl(text), expected) << text;
}

TEST(HostPort, SplitsAtTheDelimiter)
{
    struct Case {
        std::string text;
        char delimiter;
        std::string host;
        int port;
    };
    // With a default of 8080, a missing, empty, overflowing or non-numeric port gives 8080. Only
    // the digits up to the next delimiter are read, so "443:extra" yields 443. An unclosed bracket
    // leaves the whole text as the host.
    const std::vector<Case> cases = {
        {"server.example:5060", ':', "server.example", 5060},
        {"server.example", ':', "server.example", 8080},
        {"server.example:", ':', "server.example", 8080},
        {"server.example:12345678901", ':', "server.example", 8080},
        {"server.example:80x", ':', "server.example", 8080},
        {"server.example:443:extra", ':', "server.example", 443},
        {"server.example,9000", ',', "server.example", 9000},
        // An IPv6 address: in brackets with or without a port, or bare,
        // whose colons are its own.
        {"[fd00:77::2]:8086", ':', "fd00:77::2", 8086},
        {"[::1]", ':', "::1", 8080},
        {"[::1]:", ':', "::1", 8080},
        {"[::1]:http", ':', "::1", 8080},
        {"fd00:77::2", ':', "fd00:77::2", 8080},
        {"::ffff:10.0.0.1", ':', "::ffff:10.0.0.1", 8080},
        {"[fd00:77::2", ':', "[fd00:77::2", 8080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Avemo::HostPort parsed = Avemo::HostPort::parse(c.text, 8080, c.delimiter);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
        // Bracketed inputs are skipped here. Re-parsing with a default of 1 proves that text()
        // wrote the port out, since a port of 8080 could not come back from the default.
        if (c.delimiter == ':' && c.text.front() != '[') {
            // Written back, a host and port read the same.
            const Avemo::HostPort again =
                Avemo::HostPort::parse(Avemo::HostPort::text(parsed.host, parsed.port), 1, ':');
            EXPECT_EQ(again.host, parsed.host);
            EXPECT_EQ(again.port, parsed.port);
        }
    }
}

TEST(Uuid, RandomVersionFourInUpperCase)
{
    // Upper-case hex in 8-4-4-4-12 groups, with the version digit fixed at 4 and the variant digit
    // one of 8, 9, A or B.
    const std::regex layout("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = Avemo::generateUuid();
        ASSERT_TRUE(std::regex_match(uuid, layout)) << uuid;
        seen.insert(uuid);
    }
    // All 64 results must be distinct.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(LatencyMethod, NamesBothWays)
{
    struct Case {
        std::string text;
        int method;
        std::string lowered;
    };
    // parseLatencyMethod lower-cases its argument in place and maps mean to 0, trimmedmean to 1,
    // min to 2 and median to 3. The unrecognised "average" also gives 0.
    for (const Case& c : {Case{"mean", 0, "mean"}, Case{"TrimmedMean", 1, "trimmedmean"}, Case{"MIN", 2, "min"},
                          Case{"median", 3, "median"}, Case{"average", 0, "average"}}) {
        std::string text = c.text;
        EXPECT_EQ(Avemo::parseLatencyMethod(text), c.method) << c.text;
        EXPECT_EQ(text, c.lowered);
    }
    // With the second argument true, method 1 is named "mean", while method 3 keeps its own name.
    // An out-of-range value such as 9 gives "unknown".
    EXPECT_EQ(Avemo::latencyMethodName(1, false), "trimmedMean");
    EXPECT_EQ(Avemo::latencyMethodName(1, true), "mean");
    EXPECT_EQ(Avemo::latencyMethodName(3, true), "median");
    EXPECT_EQ(Avemo::latencyMethodName(2, false), "min");
    EXPECT_EQ(Avemo::latencyMethodName(9, false), "unknown");
}

TEST(LetterRotation, RotatesLettersOnly)
{
    // Rotation wraps within a letter's own case, for example 'Y' moved by 3 gives 'B'. Digits pass
    // through unchanged.
    EXPECT_EQ(Avemo::rotateLetters('z', 1), 'a');
    EXPECT_EQ(Avemo::rotateLetters('Y', 3), 'B');
    EXPECT_EQ(Avemo::rotateLetters('5', 7), '5');
    EXPECT_EQ(Avemo::rotateLetters('a', 25), 'z');

    const std::string line = "HI 1.2.3 Upload-Xyz\n";
    // For every shift from 0 to 25: only shift 0 leaves the line unchanged, the non-letters "
    // 1.2.3 " keep their place, the buffer and string forms agree, and unrotating restores the
    // original.
    for (int k = 0; k < 26; ++k) {
        std::string text = line;
        Avemo::rotateLettersInString(text, k);
        if (k == 0)
            EXPECT_EQ(text, line);
        else
            EXPECT_NE(text, line);
        EXPECT_EQ(text.substr(2, 7), " 1.2.3 ");
        std::vector<uint8_t> bytes(line.begin(), line.end());
        Avemo::rotateLettersInBuffer(bytes.data(), bytes.size(), k);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
        Avemo::unrotateLettersInString(text, k);
        EXPECT_EQ(text, line) << k;
    }
    // Bytes above the ASCII range are never rotated.
    std::string high = "\xC3\xA9\xFF";
    Avemo::rotateLettersInString(high, 5);
    EXPECT_EQ(high, "\xC3\xA9\xFF");
}

TEST(InterfaceInfo, EqualityIgnoresMacAndVpnNamesAreRecognised)
{
    // Equality compares address and name but not the MAC.
    EXPECT_EQ((Avemo::InterfaceInfo{"10.0.0.2", "eth0", "AA:BB:CC:DD:EE:FF"}),
              (Avemo::InterfaceInfo{"10.0.0.2", "eth0", ""}));
    EXPECT_NE((Avemo::InterfaceInfo{"10.0.0.2", "eth0", ""}), (Avemo::InterfaceInfo{"10.0.0.2", "eth1", ""}));
    // Each of these names is recognised as a VPN interface, while ordinary, loopback and empty
    // names are not.
    for (const char* name : {"tun0", "ppp1", "tap3", "ipsec0", "wgtun"})
        EXPECT_TRUE(Avemo::isVpnInterface(name)) << name;
    for (const char* name : {"eth0", "wlan0", "lo", ""})
        EXPECT_FALSE(Avemo::isVpnInterface(name)) << name;
}

TEST(JsonSerializable, BaseWritesAnEmptyTree)
{
    // A default-constructed base serialises to an empty tree.
    const Avemo::JsonSerializable record;
    EXPECT_TRUE(record.toJson().empty());
}

} // namespace
