// The program melvok while the simulated runtime starts again, again and
// again: each time it makes its two memories anew, in either order and with
// or without time between them, and sends a request that it sends again at
// its own pace until the answer comes. Each request is answered and carried
// out once for each copy the runtime sent (counted on the daemon's bus and
// by the runtime); at a pace of 2 s it is answered before the runtime sends
// it again, so carried out once. Before, a runtime that made its incoming
// memory anew first had its first request answered into the old outgoing
// memory: carried out again with the runtime's resend, or, when it resent
// faster than melvok looked at the names, never answered. A plain request
// after each restart gives the time of an answer without one beside it.
#include "MelvokTest.h"

#include "../link/LinkTestSupport.h"

#include <rtsim/Runtime.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <thread>

using melvoktest::TavrixMock;
using melvoktest::UserPeers;
using Bytes = std::vector<uint8_t>;
using tvx::test::Process;
using namespace std::chrono_literals;

namespace {

using First = rtsim::Runtime::First;

struct Row {
    const char* name;
    First first;
    std::chrono::milliseconds gap;  // between the making of the two memories
    // The runtime sends a request again after this without an answer. At
    // 2 s an answer that comes after the resend is the fault; at 0.5 s a
    // loaded machine's answer may come after it too (and the copy is carried
    // out as well, as a request with the reset flag always is).
    std::chrono::milliseconds pace;
    // Restarts. They start at points spread over two seconds after the last
    // frame, so that they meet melvok's reads (a second's wait each, the
    // names looked at when nothing came) at different points: a short gap
    // needs steps shorter than itself to meet the look between the two.
    int tries;
};

const Row kRows[] = {
    {"BothAtOnce", First::ToLinux, 0ms, 2000ms, 4},
    {"BothAtOnceResentFast", First::ToLinux, 0ms, 500ms, 4},
    {"IncomingFirst", First::ToLinux, 1500ms, 2000ms, 4},
    {"IncomingFirstResentFast", First::ToLinux, 1500ms, 500ms, 4},
    {"IncomingJustBefore", First::ToLinux, 200ms, 2000ms, 20},
    {"OutgoingFirst", First::ToRuntime, 1500ms, 2000ms, 4},
    {"OutgoingFirstResentFast", First::ToRuntime, 1500ms, 500ms, 4},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

size_t beeps(const TavrixMock& tavrix)
{
    const auto calls = tavrix.callsButReady();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "Beep"));
}

class RuntimeRestarts : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        ASSERT_TRUE(peers.startSnoval());
        ASSERT_TRUE(tavrix.start());
    }
    void TearDown() override
    {
        if (melvok.running()) {
            melvok.signal(SIGTERM);
            EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
        }
    }
    std::string diagnostics() { return "stdout:\n" + melvok.out() + "stderr:\n" + melvok.err(); }

    linktest::VyxNames names;
    tvx::test::PrivateBuses buses;
    TavrixMock tavrix;
    UserPeers peers;
    Process melvok;
};

} // namespace

TEST_P(RuntimeRestarts, EachRequestIsAnsweredAndCarriedOutOncePerCopy)
{
    const Row& row = GetParam();
    // Sent again for up to 10 s: long enough to see a request that is never
    // answered carried out again and again.
    const int resends = static_cast<int>(10s / row.pace);
    rtsim::Runtime rt;
    ASSERT_TRUE(melvok.start({tvx::test::buildDir() + "/link/melvok"}));
    ASSERT_TRUE(rt.waitForPeer(20s)) << diagnostics();
    ASSERT_EQ(rt.request({0x00, 0x09}, 2000ms, 10), (Bytes{0x00, 0x46})) << diagnostics();

    std::chrono::duration<double, std::milli> worst{0}, worstPlain{0};
    unsigned resentTotal = 0;
    for (int i = 0; i < row.tries; ++i) {
        std::this_thread::sleep_for(i * 2000ms / row.tries);
        rt.makeAnew(row.first, row.gap);
        const size_t carriedOut = beeps(tavrix);
        const unsigned resent = rt.stats().retransmits;
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = rt.request({0x02, 0x09}, row.pace, resends);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - sent;
        worst = std::max(worst, took);
        const unsigned sentAgain = rt.stats().retransmits - resent;
        resentTotal += sentAgain;
        // Its answer comes after every frame sent before it was handled.
        const auto plainSent = std::chrono::steady_clock::now();
        ASSERT_EQ(rt.request({0x00, 0x09}, 2000ms, 10), (Bytes{0x00, 0x46})) << "try " << i << "\n" << diagnostics();
        worstPlain = std::max<std::chrono::duration<double, std::milli>>(worstPlain,
                                                                         std::chrono::steady_clock::now() - plainSent);
        EXPECT_EQ(reply, Bytes{0x02}) << "try " << i << ": no answer within " << took.count() << " ms";
        EXPECT_EQ(beeps(tavrix) - carriedOut, 1u + sentAgain) << "try " << i << ": times carried out";
        if (row.pace >= 2000ms)
            EXPECT_EQ(sentAgain, 0u) << "try " << i << ": sent again, answered after " << took.count() << " ms";
    }
    std::cout << row.name << ": worst answer of " << row.tries << " restarts after " << worst.count() << " ms, "
              << resentTotal << " sent again after " << row.pace.count() << " ms; worst plain request "
              << worstPlain.count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, RuntimeRestarts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
