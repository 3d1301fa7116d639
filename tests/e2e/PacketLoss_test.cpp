// Packet loss as a user sees it: the real kestrun binary sends 500 numbered
// datagrams 2 ms apart during the download of a normal run, and the loss it
// prints (human-readable "Packet Loss:" line, "packetLoss" of the JSON
// result) must equal what was really lost. The truth comes from outside the
// client: the test server's own log of what arrived and what its knob
// dropped, or the kernel's nftables counter of the datagrams it dropped on
// the way in. A loss measurement that fails must leave the run alone: exit 0,
// loss not available.
#include "common/ChildProcess.h"
#include "e2e/Figures.h"
#include "e2e/World.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>

namespace {

using namespace E2e;

std::string nftRules(const std::string& rule)
{
    return "table inet kestrun {\n"
           "  chain input {\n"
           "    type filter hook input priority 0; policy accept;\n"
           "    udp dport 8081 " +
           rule +
           " counter drop\n"
           "  }\n"
           "}\n";
}

bool nftAvailable()
{
    static const bool available = TestSupport::runProgram({"nft", "--version"}, 10000).exitStatus == 0;
    return available;
}

enum class Truth {
    ServerLog,   // 100 x dropped / arrived, from the server's record
    Nftables,    // 100 x counter / (counter + arrived)
    Unavailable, // no figure at all
};

struct LossCase {
    std::string name;
    std::string serverFlags;
    std::string nftRule; // empty: no rules
    Truth truth;
};

struct LossRun {
    LossCase loss;
    std::string format;
};

std::ostream& operator<<(std::ostream& os, const LossRun& r) { return os << r.loss.name << "/" << r.format; }

// The loss the run printed, or none when it said it has none.
std::optional<double> printedLoss(const Outcome& o, const std::string& format)
{
    if (format == "json") {
        const boost::json::object result = o.result();
        if (!result.contains("packetLoss"))
            return std::nullopt;
        return result.at("packetLoss").to_number<double>();
    }
    static const std::regex line(R"(Packet Loss: +([0-9.]+)%)");
    std::smatch match;
    if (std::regex_search(o.run.out, match, line))
        return std::stod(match[1]);
    EXPECT_NE(o.run.out.find("Packet Loss: Not available."), std::string::npos) << o.run.out;
    return std::nullopt;
}

// The packets dropped by the rule of the saved ruleset.
std::int64_t nftDrops(const Outcome& o)
{
    std::ifstream in(o.dir + "/nftables.json");
    std::stringstream text;
    text << in.rdbuf();
    const boost::json::value ruleset = boost::json::parse(text.str());
    std::int64_t drops = -1;
    for (const auto& entry : ruleset.at("nftables").as_array()) {
        if (!entry.as_object().contains("rule"))
            continue;
        for (const auto& expr : entry.at("rule").at("expr").as_array())
            if (expr.as_object().contains("counter"))
                drops = expr.at("counter").at("packets").to_number<std::int64_t>();
    }
    return drops;
}

class PacketLossRun : public NamespacedRun, public ::testing::WithParamInterface<LossRun> {};

TEST_P(PacketLossRun, PrintedLossEqualsTheLossThatHappened)
{
    const LossRun& r = GetParam();
    if (!r.loss.nftRule.empty() && !nftAvailable())
        GTEST_SKIP() << "nft is not installed";
    // Paced downloads keep the machine calm, so the datagrams keep their pace.
    Scenario s{"", 200, lossDocument(), "", {r.loss.serverFlags + " --rate-mbit 100"}, {"-s", "11", "-f", r.format},
               Ca::Trusted, 0, {}, {}};
    if (!r.loss.nftRule.empty())
        s.files["nftables"] = nftRules(r.loss.nftRule);
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    const std::optional<double> printed = printedLoss(o, r.format);

    if (r.loss.truth == Truth::Unavailable) {
        EXPECT_FALSE(printed) << *printed;
        return;
    }
    ASSERT_TRUE(printed) << o.run.out << o.run.err;
    std::vector<boost::json::object> records;
    for (auto& record : o.log("ts-8081.log"))
        if (record.at("event") == "ploss")
            records.push_back(record);
    ASSERT_EQ(records.size(), 1u) << "one registration, beside the transfers";
    const auto& record = records[0];
    const double arrived = double(record.at("arrived").to_number<std::int64_t>());
    const double dropped = double(record.at("dropped").to_number<std::int64_t>());

    double sent = arrived;
    double lost = dropped;
    if (r.loss.truth == Truth::Nftables) {
        const std::int64_t drops = nftDrops(o);
        ASSERT_GE(drops, 0) << "no counter in the saved ruleset";
        sent = arrived + double(drops);
        lost = double(drops);
    }
    // About a second of sending in a three-second download: all 500 go out
    // on an idle machine, fewer on a loaded one (255 seen under
    // AddressSanitizer with every core busy several times over), but far
    // more than a sender that lost its pace. The loss must be right either
    // way.
    EXPECT_GE(sent, 200.0);
    EXPECT_LE(sent, 500.0);
    const double truth = 100.0 * lost / sent;
    EXPECT_NEAR(*printed, truth, 100.0 / sent) << "arrived " << arrived << ", lost " << lost;
    if (r.loss.serverFlags.find("--duplicate-every") != std::string::npos) {
        EXPECT_GT(record.at("duplicates").to_number<std::int64_t>(), 0) << "the knob counted copies";
        EXPECT_EQ(*printed, 0.0);
    }
}

const LossCase Cases[] = {
    {"ServerDropsEvery50th", "--drop-every 50", "", Truth::ServerLog},
    {"ServerDuplicatesEvery25th", "--duplicate-every 25", "", Truth::ServerLog},
    {"KernelDropsEvery50th", "", "numgen inc mod 50 0", Truth::Nftables},
    {"KernelDropsTwoPercentAtRandom", "", "numgen random mod 100 < 2", Truth::Nftables},
    {"RegistrationRefused", "--error-reply INITPLOSS,ME", "", Truth::Unavailable},
    {"CountsNeverAnswered", "--stall PLOSS", "", Truth::Unavailable},
    {"CountsClaimMoreThanWereSent", "--overcount-ploss 1000", "", Truth::Unavailable},
};

std::vector<LossRun> runs()
{
    std::vector<LossRun> all;
    for (const LossCase& c : Cases)
        for (const char* format : {"human-readable", "json"})
            all.push_back({c, format});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Loss, PacketLossRun, ::testing::ValuesIn(runs()), [](const auto& info) {
    std::string name = info.param.loss.name + (info.param.format == "json" ? "_json" : "_human");
    return name;
});

// A server whose echoes claim more datagrams than were sent is caught out
// while the download sends; the counts it reports in the upload look sound,
// but come from the same server about the same datagrams: the loss is
// unknown in every format, never a figure.
TEST_F(NamespacedRun, LossOfAServerCaughtOutIsUnknownInEveryFormat)
{
    std::string doc = lossDocument();
    const std::string global = R"("global":{)";
    doc.insert(doc.find(global) + global.size(), R"("loadedLatency":{"enableUdp":true},)");
    for (const std::string format : {"human-readable", "json", "jsonl", "json-pretty", "csv", "tsv", "legacy"}) {
        SCOPED_TRACE(format);
        const Scenario s{"", 200, doc, "", {"--overcount-echoes 1000 --rate-mbit 100"}, {"-s", "11", "-f", format},
                         Ca::Trusted, 0, {}, {}};
        const Outcome o = runScenario(s);
        ASSERT_FALSE(o.run.timedOut);
        ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
        if (format == "human-readable") {
            EXPECT_EQ(printedLoss(o, format), std::nullopt);
            continue;
        }
        const Figures f = readFigures(format, o);
        EXPECT_EQ(f.packetLoss, std::nullopt) << o.run.out;
        if (format == "csv" || format == "tsv") {
            ASSERT_GT(f.row.size(), 4u);
            EXPECT_EQ(f.row[4], "N/A");
        }
        if (format == "legacy") {
            EXPECT_EQ(o.run.out.find("packet loss"), std::string::npos) << o.run.out;
        }
        if (format == "json") {
            const auto& record = o.log("ts-8081.log");
            const bool registered = std::any_of(record.begin(), record.end(),
                                                [](const auto& r) { return r.at("event") == "ploss"; });
            EXPECT_TRUE(registered) << "the datagrams went out";
        }
    }
}

} // namespace
