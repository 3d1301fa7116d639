/*
 * Tests parseServerEntry, which builds a ServerEntry from one JSON element, along with the entry's
 * constructors and its ordering. The address table shows how host and port are chosen. "host" wins
 * over "hostname", and a port after its colon or its IPv6 brackets wins over "port". "port" is
 * read only for an IPv6 host given without its own port, or when there is no "host". Any missing,
 * non-numeric or out-of-range port falls back to 8080. Other tests check each field's conversion
 * and fallback, and that std::set orders entries by id.
 */
#include "suite/config/ServerEntry.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

using Avemo::ServerEntry;

// Parses the text into an element and hands it to parseServerEntry together with the ipv6Disabled
// flag, which the entry keeps as given.
ServerEntry parse(const std::string& json, bool ipv6Disabled = false)
{
    boost::property_tree::ptree element;
    std::istringstream stream(json);
    boost::property_tree::read_json(stream, element);
    return Avemo::parseServerEntry(element, ipv6Disabled);
}

// One JSON element with the host and port expected from it.
struct AddressCase {
    const char* element;
    const char* host;
    uint16_t port;
};

// Trace: "a:70000" and "a:65536" exceed 16 bits, and "-1" and "0" name no port, so each gives 8080
// instead of a wrapped value. "test.example.net:http" carries a service name rather than a number,
// so it also gives 8080.
const AddressCase addressCases[] = {
    {R"({"host":"test.example.net:5060"})", "test.example.net", 5060},
    {R"({"host":"test.example.net"})", "test.example.net", 8080},
    {R"({"host":"test.example.net:http"})", "test.example.net", 8080},
    {R"({"host":"10.0.0.1:65535"})", "10.0.0.1", 65535},
    {R"({"host":"10.0.0.1:1"})", "10.0.0.1", 1},
    // "host" wins: "hostname" and "port" are not read.
    {R"({"host":"a:5060","hostname":"b","port":"9000"})", "a", 5060},
    {R"({"host":"a","hostname":"b","port":"9000"})", "a", 8080},
    {R"({"hostname":"b.example.net","port":"9000"})", "b.example.net", 9000},
    {R"({"hostname":"b.example.net","port":9001})", "b.example.net", 9001},
    {R"({"hostname":"b.example.net","port":"abc"})", "b.example.net", 8080},
    {R"({"hostname":"b.example.net"})", "b.example.net", 8080},
    {R"({})", "", 8080},
    // A port that names no TCP port must not wrap to some other port.
    {R"({"host":"a:70000"})", "a", 8080},
    {R"({"host":"a:65536"})", "a", 8080},
    {R"({"host":"a:-1"})", "a", 8080},
    {R"({"host":"a:0"})", "a", 8080},
    {R"({"hostname":"b","port":"70000"})", "b", 8080},
    {R"({"hostname":"b","port":"-1"})", "b", 8080},
    {R"({"hostname":"b","port":0})", "b", 8080},
    // An IPv6 address: in brackets with its port, or without one and then
    // with the port of "port".
    {R"({"host":"[fd00:77::2]:8086"})", "fd00:77::2", 8086},
    {R"({"host":"[fd00:77::2]:8086","port":9000})", "fd00:77::2", 8086},
    {R"({"host":"fd00:77::2","port":8086})", "fd00:77::2", 8086},
    {R"({"host":"[fd00:77::2]","port":"8086"})", "fd00:77::2", 8086},
    {R"({"host":"fd00:77::2"})", "fd00:77::2", 8080},
    {R"({"host":"::1","port":70000})", "::1", 8080},
};

TEST(ServerEntry, AddressFromHostOrHostnameAndPort)
{
    for (const AddressCase& c : addressCases) {
        SCOPED_TRACE(c.element);
        const ServerEntry entry = parse(c.element);
        EXPECT_EQ(entry.host, c.host);
        EXPECT_EQ(entry.port, c.port);
    }
}

TEST(ServerEntry, FieldsAndTheirDefaults)
{
    // Numbers may arrive as JSON strings or as numbers: id "12" and lat "48.5" convert just as
    // rank 3 and lon -2.25 do.
    const ServerEntry full = parse(R"({"id":"12","url":"http://u/","name":"N","sponsor":"S","country":"C",
        "rank":3,"lat":"48.5","lon":-2.25,"sponsored":true,"adjustment":-5,"host":"h:1"})",
                                   true);
    EXPECT_EQ(full.id, 12);
    EXPECT_EQ(full.url, "http://u/");
    EXPECT_EQ(full.name, "N");
    EXPECT_EQ(full.sponsor, "S");
    EXPECT_EQ(full.country, "C");
    EXPECT_EQ(full.rank, 3);
    EXPECT_FLOAT_EQ(full.lat, 48.5f);
    EXPECT_FLOAT_EQ(full.lon, -2.25f);
    EXPECT_TRUE(full.sponsored);
    EXPECT_EQ(full.adjustment, -5);
    EXPECT_TRUE(full.ipv6Disabled);

    // Each value that fails to convert leaves its field at the default: id -1, rank 0, sponsored
    // false. An adjustment of 3000000000 exceeds a 32-bit int, so it also stays 0.
    const ServerEntry empty = parse(R"({"id":"twelve","rank":"x","sponsored":"maybe","adjustment":3000000000})");
    EXPECT_EQ(empty.id, -1);
    EXPECT_EQ(empty.rank, 0);
    EXPECT_FALSE(empty.sponsored);
    EXPECT_EQ(empty.adjustment, 0); // beyond 32 bits: the default
    EXPECT_TRUE(empty.url.empty());
    EXPECT_FALSE(empty.ipv6Disabled);
    // These fields are not taken from the element here, so they keep their built-in defaults.
    EXPECT_EQ(empty.networkTimeout, 3);
    EXPECT_EQ(empty.maxAddressAttempts, 3);
    EXPECT_EQ(empty.verifyAddresses, 1u);
}

TEST(ServerEntry, ConstructorsAndOrderById)
{
    // The three-argument form takes url, host and port and leaves id at -1.
    const ServerEntry byAddress("http://x/", "h", 1234);
    EXPECT_EQ(byAddress.id, -1);
    EXPECT_EQ(byAddress.url, "http://x/");
    EXPECT_EQ(byAddress.host, "h");
    EXPECT_EQ(byAddress.port, 1234);
    const ServerEntry withId(7, "", "h", 1);
    EXPECT_EQ(withId.id, 7);
    // The entries are inserted out of order; the set sorts them by id, so host "a" (id 1) comes
    // first and "c" (id 3) last.
    const std::set<ServerEntry> ordered{ServerEntry(3, "", "c", 1), ServerEntry(1, "", "a", 1),
                                        ServerEntry(2, "", "b", 1)};
    EXPECT_EQ(ordered.begin()->host, "a");
    EXPECT_EQ(ordered.rbegin()->host, "c");
}

} // namespace
