// The program melvok while the simulated runtime starts again, again and
// again, each row one behaviour of a runtime around its restart: both
// memories made anew in either order, with or without time between them; a
// request written before the second memory; only one memory made anew; both
// made anew twice quickly; both names gone for a while; a runtime whose read
// side hangs while it sends its request again and again (with the reset
// flag, or the plain way), then is killed; ring sizes changed; the runtime's
// resends every 2 s or every 0.5 s.
//
// After each restart the next runtime sends a request (Beep) again at its
// own pace until the answer comes, then a plain request and a flow of 100
// requests. Each copy it sent is carried out once (counted on the daemon's
// bus); at a pace of 2 s the answer comes before the resend (so within 2 s,
// carried out once); no frame meant for an earlier runtime comes before it;
// the flow goes on without a lost or wrong answer. A hung runtime's copies
// (BeepParam) are carried out once each with the reset flag, once in all the
// plain way; frames too short to be requests are answered by reset frames,
// and a runtime left dead with its write index outside the ring makes
// melvok set the link up again only after its pause. After a hung runtime the next one counts its requests from
// another number than the hung one (it is another program). A slow run
// reads the hung runtime's copies after the next runtime has made its
// memories: the next runtime's request is timed once they are carried out
// (until then it would wait behind them). The runtime that makes the memory
// it reads first makes it only once they are read: melvok could not tell a
// copy read after that from a request of the runtime that made it. Each row
// prints its counts.
#include "MelvokTest.h"

#include "../link/LinkTestSupport.h"

#include <rtsim/Drive.h>
#include <rtsim/Runtime.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

using melvoktest::TavrixMock;
using melvoktest::UserPeers;
using Bytes = std::vector<uint8_t>;
using tvx::test::Process;
using namespace std::chrono_literals;

namespace {

using First = rtsim::Runtime::First;
using Remake = rtsim::Runtime::Remake;

enum class Play {
    Anew,            // both memories made anew, gap apart
    RequestBetween,  // the memory towards Linux anew, the request written, the other anew gap later
    OnlyOne,         // only the memory first names made anew
    Twice,           // both made anew, and again gap later
    NamesGone,       // both names removed, the memories made gap later
    HangReset,       // reads nothing, sends its request 15 times with the reset flag, killed; both anew
    HangPlain,       // the same, the copies after the first the plain way
    HangJunk,        // reads nothing, writes 40 frames too short to be requests (each answered by a reset frame), killed; both anew
    DeadBadIndex,    // its write index left outside the ring, dead for a second; both anew
    Sizes,           // both made anew with other ring sizes each time
};

struct Row {
    const char* name;
    Play play;
    First first;
    std::chrono::milliseconds gap;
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
    uint64_t outgoingSize = 4096; // of the memory melvok writes into (header included)
};

const Row kRows[] = {
    {"BothAtOnce", Play::Anew, First::ToLinux, 0ms, 2000ms, 4},
    {"BothAtOnceResentFast", Play::Anew, First::ToLinux, 0ms, 500ms, 4},
    {"IncomingFirst", Play::Anew, First::ToLinux, 1500ms, 2000ms, 4},
    {"IncomingFirstResentFast", Play::Anew, First::ToLinux, 1500ms, 500ms, 4},
    {"IncomingJustBefore", Play::Anew, First::ToLinux, 200ms, 2000ms, 20},
    {"OutgoingFirst", Play::Anew, First::ToRuntime, 1500ms, 2000ms, 4},
    {"OutgoingFirstResentFast", Play::Anew, First::ToRuntime, 1500ms, 500ms, 4},
    {"RequestBeforeOutgoing", Play::RequestBetween, First::ToLinux, 300ms, 2000ms, 5},
    {"RequestJustBeforeOutgoing", Play::RequestBetween, First::ToLinux, 50ms, 2000ms, 5},
    {"RequestBeforeOutgoingResentFast", Play::RequestBetween, First::ToLinux, 300ms, 500ms, 5},
    {"OnlyIncoming", Play::OnlyOne, First::ToLinux, 0ms, 2000ms, 4},
    {"OnlyOutgoing", Play::OnlyOne, First::ToRuntime, 0ms, 2000ms, 4},
    {"BothTwiceQuickly", Play::Twice, First::ToLinux, 50ms, 2000ms, 4},
    {"NamesGoneAWhile", Play::NamesGone, First::ToLinux, 1500ms, 2000ms, 4},
    {"HungResendsWithResetFlag", Play::HangReset, First::ToLinux, 0ms, 2000ms, 5, 40},
    {"HungResendsWithResetFlagOutgoingFirst", Play::HangReset, First::ToRuntime, 300ms, 2000ms, 5, 40},
    {"HungResendsPlain", Play::HangPlain, First::ToLinux, 0ms, 2000ms, 5, 40},
    {"HungResendsPlainResentFast", Play::HangPlain, First::ToLinux, 0ms, 500ms, 5, 40},
    {"HungWritesFramesAnsweredByResets", Play::HangJunk, First::ToLinux, 0ms, 2000ms, 3, 40},
    {"DeadWithWriteIndexOutsideRing", Play::DeadBadIndex, First::ToLinux, 0ms, 2000ms, 3},
    {"RingSizesChanged", Play::Sizes, First::ToLinux, 0ms, 2000ms, 4},
    {"RingSizesChangedOutgoingFirst", Play::Sizes, First::ToRuntime, 200ms, 2000ms, 4},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Copies a hung runtime sends, and how far apart; it is killed this long
// after the last.
constexpr int kHungCopies = 15;
constexpr auto kHungInterval = 50ms;
constexpr auto kHungUntilKilled = 500ms;
// Frames of a hung runtime that are too short to be requests, and such a frame.
constexpr int kJunkFrames = 40;
const Bytes kJunk{0x02, 0x01, 0x00};
// How long a runtime that left its write index outside the ring is dead, and
// the restarts of the link that melvok may make meanwhile (each after its
// pause between failed set-ups; without it, hundreds).
constexpr auto kDeadFor = 1000ms;
constexpr size_t kRestartsWhileDead = 5;

const Bytes kBeep{0x02, 0x09};
const Bytes kBeepParam{0x02, 0x08, 0xE8, 0x03, 0x0A, 0x00};

// Calls of member (its arguments follow its name).
size_t callsOf(const TavrixMock& tavrix, const std::string& member)
{
    const auto calls = tavrix.callsButReady();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c == member || c.rfind(member + " ", 0) == 0;
    }));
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

// The runtime's behaviour of the row up to the request of the next runtime.
void play(const Row& row, rtsim::Runtime& rt, int attempt)
{
    switch (row.play) {
    case Play::Anew:
    case Play::HangReset:
    case Play::HangPlain:
    case Play::HangJunk:
    case Play::DeadBadIndex:
        rt.makeAnew(row.first, row.gap);
        break;
    case Play::RequestBetween:
        rt.makeAnew(First::ToLinux, 0ms, Remake::ToLinuxOnly);
        rt.afterNextSend([&rt, gap = row.gap] {
            std::this_thread::sleep_for(gap); // the runtime's own pace
            rt.makeAnew(First::ToRuntime, 0ms, Remake::ToRuntimeOnly);
        });
        break;
    case Play::OnlyOne:
        rt.makeAnew(row.first, 0ms, row.first == First::ToLinux ? Remake::ToLinuxOnly : Remake::ToRuntimeOnly);
        break;
    case Play::Twice:
        rt.makeAnew(row.first, 0ms);
        std::this_thread::sleep_for(row.gap); // the runtime's own pace
        rt.makeAnew(row.first, 0ms);
        break;
    case Play::NamesGone:
        rt.makeAnew(row.first, 0ms, Remake::Both, row.gap);
        break;
    case Play::Sizes: {
        static const uint64_t sizes[][2] = {{200, 64}, {4096, 4096}, {64, 200}, {1024, 40}};
        const auto& s = sizes[attempt % 4];
        rt.setSizes(s[0], s[1]);
        rt.makeAnew(row.first, row.gap);
        break;
    }
    }
}

} // namespace

TEST_P(RuntimeRestarts, EachRequestIsAnsweredAndCarriedOutOncePerCopy)
{
    const Row& row = GetParam();
    // Sent again for up to 10 s: long enough to see a request that is never
    // answered carried out again and again.
    const int resends = static_cast<int>(10s / row.pace);
    rtsim::Options options;
    options.toRuntimeSize = row.outgoingSize;
    // No wait of the runtime outlives the test's own.
    options.deadline = tvx::test::Deadline(std::chrono::hours(1)).at();
    rtsim::Runtime rt(options);
    ASSERT_TRUE(melvok.start({tvx::test::buildDir() + "/link/melvok"}));
    ASSERT_TRUE(rt.waitForPeer(20s)) << diagnostics();
    ASSERT_EQ(rt.request({0x00, 0x09}, 2000ms, 10), (Bytes{0x00, 0x46})) << diagnostics();

    const bool hangs = row.play == Play::HangReset || row.play == Play::HangPlain || row.play == Play::HangJunk;
    std::chrono::duration<double, std::milli> worst{0}, worstPlain{0};
    unsigned resentTotal = 0, foreignTotal = 0, flowReplied = 0, flowSent = 0, flowWrong = 0;
    size_t busCalls = 0, hungTotal = 0, hungExpected = 0;
    for (int i = 0; i < row.tries; ++i) {
        std::this_thread::sleep_for(i * 2000ms / row.tries);
        const size_t callsBefore = tavrix.callsButReady().size();
        const size_t hungBefore = callsOf(tavrix, "BeepParam");
        const size_t hungExpectedNow = row.play == Play::HangReset ? kHungCopies : row.play == Play::HangPlain ? 1 : 0;
        const auto hungCarriedOut = [&] {
            return tvx::test::waitFor([&] { return callsOf(tavrix, "BeepParam") - hungBefore >= hungExpectedNow; },
                                      60s);
        };
        uint8_t hungSeq = 0;
        if (hangs) {
            // Its read side hangs: its answers fill the ring nobody reads.
            if (row.play == Play::HangJunk) {
                hungSeq = rt.sequence();
                for (int k = 0; k < kJunkFrames; ++k)
                    rt.sendRaw(kJunk);
            } else {
                hungSeq = rt.sendWithoutReading(kBeepParam, kHungCopies, kHungInterval, row.play == Play::HangReset);
            }
            std::this_thread::sleep_for(kHungUntilKilled); // then it is killed
            if (row.first == First::ToRuntime)
                ASSERT_TRUE(hungCarriedOut()) << "try " << i << ": the hung runtime's copies\n" << diagnostics();
        }
        if (row.play == Play::DeadBadIndex) {
            const auto restarts = [this] {
                const std::string out = melvok.out();
                size_t n = 0;
                for (size_t at = out.find("restarting"); at != std::string::npos; at = out.find("restarting", at + 1))
                    ++n;
                return n;
            };
            const size_t restartsBefore = restarts();
            rt.toLinuxHeader()[1] = static_cast<uint32_t>(rt.toLinuxDataSize() + 5);
            rt.signal();
            std::this_thread::sleep_for(kDeadFor); // the runtime's own time dead
            EXPECT_LE(restarts() - restartsBefore, kRestartsWhileDead)
                << "try " << i << ": the link set up again and again while the runtime was dead";
        }
        play(row, rt, i);
        if (hangs) {
            // The next runtime is another program: it counts from a number of
            // its own, so an answer meant for the hung one (to its number)
            // does not pass for the answer to its own request.
            rt.setSequence(static_cast<uint8_t>(hungSeq + 8));
            ASSERT_TRUE(hungCarriedOut()) << "try " << i << ": the hung runtime's copies\n" << diagnostics();
        }
        const size_t carriedOut = callsOf(tavrix, "Beep");
        const rtsim::Stats before = rt.stats();
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = rt.request(kBeep, row.pace, resends);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - sent;
        worst = std::max(worst, took);
        const unsigned sentAgain = rt.stats().retransmits - before.retransmits;
        const unsigned foreign = rt.stats().foreign - before.foreign;
        resentTotal += sentAgain;
        foreignTotal += foreign;
        // Its answer comes after every frame sent before it was handled.
        const auto plainSent = std::chrono::steady_clock::now();
        ASSERT_EQ(rt.request({0x00, 0x09}, 2000ms, 10), (Bytes{0x00, 0x46})) << "try " << i << "\n" << diagnostics();
        worstPlain = std::max<std::chrono::duration<double, std::milli>>(worstPlain,
                                                                         std::chrono::steady_clock::now() - plainSent);
        EXPECT_EQ(reply, Bytes{0x02}) << "try " << i << ": no answer within " << took.count() << " ms";
        EXPECT_EQ(foreign, 0u) << "try " << i << ": frames meant for an earlier runtime came first\n" << diagnostics();
        EXPECT_EQ(callsOf(tavrix, "Beep") - carriedOut, 1u + sentAgain) << "try " << i << ": times carried out";
        if (row.pace >= 2000ms) {
            EXPECT_EQ(sentAgain, 0u) << "try " << i << ": sent again, answered after " << took.count() << " ms\n"
                                     << diagnostics();
        }
        if (hangs) {
            hungExpected += hungExpectedNow;
            hungTotal += callsOf(tavrix, "BeepParam") - hungBefore;
            EXPECT_EQ(callsOf(tavrix, "BeepParam") - hungBefore, hungExpectedNow)
                << "try " << i << ": the hung runtime's copies carried out\n" << diagnostics();
        }
        // The flow after it goes on.
        rtsim::DriveCounters flow{};
        rtsim::DriveOptions drive;
        drive.requests = 100;
        drive.timeout = 2000ms;
        drive.retries = 3;
        rtsim::drive(rt, drive, flow);
        flowSent += static_cast<unsigned>(flow.sent);
        flowReplied += static_cast<unsigned>(flow.replied);
        flowWrong += static_cast<unsigned>(flow.wrong);
        EXPECT_EQ(flow.replied, 100u) << "try " << i << ": the flow broke off\n" << diagnostics();
        EXPECT_EQ(flow.wrong, 0u) << "try " << i;
        busCalls += tavrix.callsButReady().size() - callsBefore;
        if (HasFailure())
            break;
    }
    std::ostringstream line;
    line << std::fixed << std::setprecision(0) << "ROW " << row.name << ": restarts " << row.tries << ", bus calls "
         << busCalls << ", resends " << resentTotal << " (pace " << row.pace.count() << " ms), worst first reply "
         << worst.count() << " ms, foreign frames " << foreignTotal << ", flow " << flowReplied << "/" << flowSent
         << " answered (" << flowWrong << " wrong), worst plain request " << worstPlain.count() << " ms";
    if (hangs)
        line << ", hung copies carried out " << hungTotal << "/" << hungExpected;
    std::cout << line.str() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, RuntimeRestarts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
