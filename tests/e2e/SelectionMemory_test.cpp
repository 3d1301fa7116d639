// Server selection's memory: each candidate's suite only measures latency
// and needs no upload payload, so a long candidate list costs little more
// than one candidate. Judged by the kernel's count of the client's peak
// resident memory (wait4's ru_maxrss).
#include "e2e/World.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace E2e;

class SelectionMemory : public NamespacedRun {};

// count candidates, all on the one test server, every one of them tried.
Scenario selectionOver(int count)
{
    std::string servers = "[";
    for (int i = 1; i <= count; ++i)
        servers += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) +
                   R"(,"host":"ts-one.kestrun.example:8081","name":"Oslo","sponsor":"Sponsor )" + std::to_string(i) +
                   R"(","country":"Norway"})";
    servers += "]";
    std::string body = document(servers);
    const std::string selection = R"("serverSelection":{"pingCount":3})";
    body.replace(body.find(selection), selection.size(),
                 R"("serverSelection":{"pingCount":3,"serverCount":)" + std::to_string(count) + "}");
    return Scenario{"", 200, body, "", {""}, {"-f", "json", "--selection-details"}, Ca::Trusted, 0, {}, {}};
}

// 60 and 240 candidates stay within 24 MB of one candidate's peak (each
// candidate's suite kept its own 1 MiB payload until the selection ended:
// 60 and 240 MB more; without it 240 candidates add about 8 MB). A
// sanitizer's shadow and quarantine of the candidates' objects come on top
// of that (about 48 MB for 240 under ASan), so a sanitized build gets 120 MB,
// still half of what the payloads took.
TEST_F(SelectionMemory, CandidatesCostNoPayloadEach)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long marginKiB = 120 * 1024;
#else
    const long marginKiB = 24 * 1024;
#endif
    const auto [one, oneKiB] = runMeasured(selectionOver(1));
    ASSERT_EQ(one.run.exitStatus, 0) << one.err;
    ASSERT_GT(oneKiB, 0);
    std::printf("1 candidate: peak RSS %.1f MB\n", oneKiB / 1024.0);
    for (const int count : {60, 240}) {
        SCOPED_TRACE(count);
        const auto [o, peakKiB] = runMeasured(selectionOver(count));
        ASSERT_EQ(o.run.exitStatus, 0) << o.err;
        std::printf("%d candidates: peak RSS %.1f MB\n", count, peakKiB / 1024.0);
        EXPECT_LT(peakKiB, oneKiB + marginKiB);
        // Every candidate was measured: one latency connection each at least.
        EXPECT_GE(static_cast<int>(o.connections(8081).size()), count + 1);
    }
}

} // namespace
