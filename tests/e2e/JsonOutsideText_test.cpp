// Texts from outside through every JSON text the real binary writes: the
// json, jsonl and json-pretty output, the saved JSON body and the settings
// file. The texts come from the configuration document (server names, ISP,
// customer), from the test server (the address GETIP reports, any bytes at
// all) and from the settings file itself. Python's json module reads every
// text back strictly, and each value must be the very text that went in, as a
// string (ill-formed UTF-8 becomes U+FFFD, as Python's own "replace" makes it).
#include "e2e/World.h"

#include "common/ChildProcess.h"
#include "suite/Utf8.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace E2e;

struct Texts {
    std::string name;
    std::string sponsors[3]; // servers 11, 12, 13
    std::string places[3];
    std::string countries[3];
    std::string isp;
    std::string customer;
    std::string address;     // what the test servers report as the client's address
    std::string savedId;     // the saving service's id for the result
};

// Every text that once turned into something else: digits, words that are
// JSON literals, the old clean-up's marker words (also pairing up across
// two values), quotes and backslashes, an escaped slash, control characters,
// line separators, NUL, ill-formed UTF-8 of each kind, and plain non-ASCII.
const Texts Sets[] = {
    {"literals",
     {"42", "true", "null"},
     {"__STRING__ Town", "-1e5", "false"},
     {"true", "__ENDSTRING__", "0"},
     "1",
     "12345678901234567890123",
     "null",
     "0042"},
    {"escapes",
     {"say \"1\"", "back\\slash", "a\\/b and \\/"},
     {"tab\tline\nfeed\rret", std::string("ctl\x01\x1f\x7f\b\f", 9), "Troms\xc3\xb8 \xe2\x9c\x93 \xf0\x9d\x84\x9e"},
     {"\xe2\x80\xa8\xe2\x80\xa9", std::string("nul\0end", 7), "__STRING__\",\"x\":1,\"y\":\"__ENDSTRING__"},
     "__STRING__",
     "true",
     "x\xff\xe2\x82\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80\"\\\x01\x1b[2J",
     "__STRING__e8bc-7"},
    // What terminals obey besides ESC: DEL and the 8-bit controls as UTF-8
    // (CSI, OSC, ST: a cleared screen, a window title, a hyperlink), and the
    // separators at which line readers end a line.
    {"c1",
     {"Evil\xc2\x9b" "2J\xc2\x9d" "0;owned\xc2\x9c\xc2\x9d" "8;;https://evil.example\xc2\x9c",
      "del\x7f \xc2\x80\xc2\x85\xc2\x8d\xc2\x90\xc2\x9e\xc2\x9f", "line\xe2\x80\xa8sep\xe2\x80\xa9para"},
     {"\xc2\x9b" "31mred", "bell\xc2\x87\x07", "\xc2\x85next"},
     {"\xc2\x90" "1$r\xc2\x9c", "\xe2\x80\xa8", "\xc2\x9d" "52;c;b3duZWQ=\xc2\x9c"},
     "ISP\xe2\x80\xa8{\"type\":\"result\"}\xe2\x80\xa9",
     "cust\x7f\xc2\x9b" "2J",
     "10.0.0.1\xc2\x9b" "2J\xe2\x80\xa8",
     "c1-saved-7"},
    // What a terminal that orders text by direction obeys, unseen: overrides
    // and embeddings (the rest of the line shows reversed), isolates, the
    // direction marks (a right-to-left one reorders the figures after it),
    // the shaping controls and the interlinear annotation marks.
    {"bidi",
     {"Fast ISP\xe2\x80\xae", "Sponsor\xe2\x80\x8f", "\xe2\x81\xa7Iso\xe2\x81\xa9 late\xe2\x81\xa8x\xe2\x81\xa9"},
     {"Town\xe2\x80\xab" "1\xe2\x80\xac 2\xe2\x80\x8f", "\xd8\x9c" "City\xe2\x80\x8e", "Place\xe2\x81\xae" "12\xe2\x81\xaf"},
     {"Land\xe2\x80\xad", "\xef\xbf\xb9" "anno\xef\xbf\xba" "text\xef\xbf\xbb", "__STRING__\xe2\x80\xaa\xe2\x81\xa6__ENDSTRING__"},
     "Fast ISP\xe2\x80\xae",
     "cust\xe2\x80\xae" "12",
     "10.0.0.1\xe2\x80\xae\xe2\x80\x8f",
     "bidi-saved-7"},
};

const char* const Formats[] = {"json", "jsonl", "json-pretty"};

const std::string SettingsFile = "home/.config/avemo/kestrun-cli.json";
// A settings file from an earlier run: an old consent, and members that only
// look like something else (or hold a direction override), which must come
// back exactly as they were.
const std::string SettingsBefore =
    R"({"Settings":{"GDPRTimeStamp":1,"Note":"__STRING__ \"42\" \\/ \u0001 \u202e1","Digits":"42","Flag":"true",)"
    R"("Nothing":"null"},"Kept":{"n":42,"x":-1.5e5,"big":12345678901234567890123,"b":false,"z":null,)"
    R"("empty":{},"none":[],"list":[1,"2",[],{"k":"v"}]},"__STRING__\"key\\/":"__ENDSTRING__"})";

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
        out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Checks what the run wrote against what went in; prints a JSON list of
// every difference.
const char* const Reader = R"PY(
import base64, json, sys, time, unicodedata
expected = json.load(open(sys.argv[1]))
world, fmt = sys.argv[2], sys.argv[3]
text = lambda h: bytes.fromhex(h).decode("utf-8", "replace")
problems = []

def strict(raw, what):
    def pairs(items):
        if len(set(k for k, _ in items)) != len(items):
            raise ValueError("duplicate member in " + what)
        return dict(items)
    def constant(name):
        raise ValueError(name + " in " + what)
    return json.loads(raw.decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant)

def same(what, got, want):
    if got != want or type(got) is not type(want):
        problems.append("%s: %r instead of %r" % (what, got, want))

# Invisible format characters that take part in ordering a line by direction
# (Unicode's own data: format characters not merely ignored by it) are
# escaped in every JSON text, never written raw.
def escaped(raw, what):
    found = sorted({"U+%04X" % ord(c) for c in raw.decode("utf-8", "replace")
                    if unicodedata.category(c) == "Cf" and unicodedata.bidirectional(c) != "BN"})
    if found:
        problems.append("%s: written raw: %s" % (what, " ".join(found)))

seen = {"server": set(), "isp": 0, "externalIp": 0, "result": 0}
def walk(node, where):
    if isinstance(node, dict):
        if node.get("id") in (11, 12, 13) and "location" in node:
            i = str(node["id"])
            seen["server"].add(i)
            for member, key in (("name", "sponsor"), ("location", "place"), ("country", "country")):
                same(where + ".server%s.%s" % (i, member), node.get(member), text(expected[key][i]))
        for key, value in node.items():
            if key == "isp":
                seen["isp"] += 1
                same(where + ".isp", value, text(expected["isp"]))
            elif key == "externalIp":
                seen["externalIp"] += 1
                same(where + ".externalIp", value, text(expected["address"]))
            elif key == "result" and isinstance(value, dict):
                seen["result"] += 1
                same(where + ".result.id", value.get("id"), text(expected["savedId"]))
            walk(value, where + "." + key)
    elif isinstance(node, list):
        for i, value in enumerate(node):
            walk(value, "%s[%d]" % (where, i))

out = open(world + "/stdout", "rb").read()
escaped(out, fmt + " output")
documents = [out] if fmt == "json-pretty" else [line for line in out.split(b"\n") if line.strip()]
if fmt == "json" and len(documents) != 1:
    problems.append("json: %d lines" % len(documents))
for n, raw in enumerate(documents):
    walk(strict(raw, "%s output %d" % (fmt, n)), "%s[%d]" % (fmt, n))
same("servers seen", sorted(seen["server"]), ["11", "12", "13"])
for key in ("isp", "externalIp", "result"):
    if not seen[key]:
        problems.append("no " + key + " in the output")

posts = [json.loads(l) for l in open(world + "/https.log") if l.strip()]
posts = [p for p in posts if p["method"] == "POST"]
same("posts", len(posts), 1)
if posts:
    escaped(base64.b64decode(posts[0]["body_base64"]), "saved body")
    body = strict(base64.b64decode(posts[0]["body_base64"]), "saved body")
    same("body.config.isp", body["config"]["isp"], text(expected["isp"]))
    same("body.config.configurationKey", body["config"]["configurationKey"], text(expected["customer"]))
    same("body.start.network.externalIpAddress", body["start"]["network"].get("externalIpAddress"),
         text(expected["address"]))
    same("body.guid type", type(body["guid"]).__name__, "str")

escaped(open(world + "/" + expected["settingsFile"], "rb").read(), "settings file")
settings = strict(open(world + "/" + expected["settingsFile"], "rb").read(), "settings file")
before = json.loads(expected["settingsBefore"])
stamp = settings.get("Settings", {}).pop("GDPRTimeStamp", None)
before["Settings"].pop("GDPRTimeStamp")
if not (type(stamp) is int and abs(stamp - time.time()) < 600):
    problems.append("settings: consent time %r" % (stamp,))
same("settings file", json.dumps(settings), json.dumps(before))
print(json.dumps(problems))
)PY";

boost::json::array serversOf(const Texts& t)
{
    boost::json::array servers;
    for (int i = 0; i < 3; ++i) {
        static const char* hosts[] = {"ts-one", "ts-two", "ts-three"};
        servers.push_back(boost::json::object{{"id", 11 + i},
                                              {"host", std::string(hosts[i]) + ".kestrun.example:" + std::to_string(8081 + i)},
                                              {"sponsor", t.sponsors[i]},
                                              {"name", t.places[i]},
                                              {"country", t.countries[i]}});
    }
    return servers;
}

struct Case {
    const Texts* texts;
    std::string format;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.texts->name << " " << c.format; }

class JsonOutsideText : public NamespacedRun, public ::testing::WithParamInterface<Case> {};

TEST_P(JsonOutsideText, EveryValueReadsBackAsTheTextThatWentIn)
{
    const Texts& t = *GetParam().texts;
    const std::string& format = GetParam().format;
    const boost::json::array servers = serversOf(t);
    boost::json::object sponsors, places, countries;
    for (int i = 0; i < 3; ++i) {
        const std::string id = std::to_string(11 + i);
        sponsors[id] = hex(t.sponsors[i]);
        places[id] = hex(t.places[i]);
        countries[id] = hex(t.countries[i]);
    }
    const boost::json::object app{{"ispName", t.isp},
                                  {"customerName", t.customer},
                                  {"saveTestResultUrl", "https://www.kestrun.example/kestrun/save"},
                                  {"resultFormat", "json"},
                                  {"gdpr", boost::json::object{{"message", "Results are kept."}, {"acceptTimeout", 30}}}};
    const boost::json::object doc{
        {"app", app},
        {"suite", boost::json::parse(R"({"global":{"engine":{"testDurationSeconds":1,"minTestDurationSeconds":1,)"
                                     R"("threadCount":1}},"testStage":{"latency":{"pingCount":3},)"
                                     R"("serverSelection":{"pingCount":2}}})")},
        {"servers", servers}};
    const std::string reported = "--reported-ip-hex " + hex(t.address);
    Scenario s{"", 200, boost::json::serialize(doc), "", {reported, reported, reported},
               {"-f", format, "--selection-details", "--accept-gdpr"}, Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = boost::json::object{
        {"status", 200}, {"body", boost::json::serialize(boost::json::object{{"guid", t.savedId}})}};
    s.files[SettingsFile] = SettingsBefore;
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;

    std::ofstream(o.dir + "/stdout", std::ios::binary) << o.run.out;
    const boost::json::object expected{{"sponsor", sponsors},       {"place", places},
                                       {"country", countries},      {"isp", hex(t.isp)},
                                       {"customer", hex(t.customer)}, {"address", hex(t.address)},
                                       {"savedId", hex(t.savedId)}, {"settingsFile", SettingsFile},
                                       {"settingsBefore", SettingsBefore}};
    std::ofstream(o.dir + "/expected.json") << boost::json::serialize(expected);
    const auto r = TestSupport::runProgram({"python3", "-c", Reader, o.dir + "/expected.json", o.dir, format}, 30000);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n") << "differences:\n" << r.out;
    EXPECT_EQ(terminalVerdict(o), "[]\n");
}

// The server list alone (-L): each format, read by the terminal and by
// Python's json, one document per line for jsonl.
TEST_P(JsonOutsideText, ServerListActsOnNoTerminal)
{
    const Texts& t = *GetParam().texts;
    const std::string& format = GetParam().format;
    const boost::json::object doc{{"app", boost::json::object{{"ispName", t.isp}}}, {"servers", serversOf(t)}};
    const Outcome o = runScenario(Scenario{"", 200, boost::json::serialize(doc), "", {}, {"-L", "-f", format},
                                           Ca::Trusted, 0, {}, {}});
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_EQ(terminalVerdict(o), "[]\n");
    const char* const ListReader = R"PY(
import json, sys
out, fmt = open(sys.argv[1], "rb").read().decode("utf-8"), sys.argv[2]
docs = [out] if fmt == "json-pretty" else out.split("\n")[:-1]
servers = []
for d in docs:
    node = json.loads(d)
    servers += node["servers"] if "servers" in node else [node]
print(json.dumps([[s["name"], s["location"], s["country"]] for s in servers]))
)PY";
    const auto r = TestSupport::runProgram({"python3", "-c", ListReader, o.dir + "/stdout", format}, 30000);
    ASSERT_EQ(r.exitStatus, 0) << r.err << o.run.out;
    boost::json::array expected;
    for (int i = 0; i < 3; ++i)
        expected.push_back(boost::json::array{boost::json::string(Avemo::validUtf8(t.sponsors[i])),
                                              boost::json::string(Avemo::validUtf8(t.places[i])),
                                              boost::json::string(Avemo::validUtf8(t.countries[i]))});
    EXPECT_EQ(boost::json::parse(r.out), expected) << r.out;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const Texts& t : Sets)
        for (const char* format : Formats)
            all.push_back({&t, format});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Outputs, JsonOutsideText, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string name = info.param.texts->name + "_" + info.param.format;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
});

} // namespace
