// The panel's daemons while the runtime's requests flow: the link daemon,
// the compositor's bus peer, the daemon and the runtime are each killed
// once (SIGKILL) and started again by the test in the service manager's
// place; the requests go on and
// none goes unanswered, the user configuration file stays a saved state,
// and no process spins while a peer is gone.
#include "PanelRig.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

using paneltest::PanelRig;
using tvx::test::waitFor;
using namespace std::chrono_literals;

// The daemon keeps the user configuration in /mnt/config; the rings and
// events lie in a /dev/shm of the test's own.
TVX_TEST_SANDBOX("/mnt", "/dev/shm");

namespace {

constexpr uint64_t kEndless = 1000000000; // the runtime asks until it is stopped
constexpr unsigned kInjections = 20;       // 2 % of the requests follow garbage or a corrupt frame
constexpr uint64_t kFlowing = 200;         // replies that show the requests flow

// CPU seconds that each process used over the window.
std::vector<double> cpuOver(const std::vector<pid_t>& pids, std::chrono::milliseconds window)
{
    std::vector<double> before;
    for (pid_t p : pids)
        before.push_back(paneltest::procStats(p).cpuSeconds);
    std::this_thread::sleep_for(window); // the measured window, not a wait for an event
    std::vector<double> used;
    for (size_t i = 0; i < pids.size(); ++i)
        used.push_back(paneltest::procStats(pids[i]).cpuSeconds - before[i]);
    return used;
}

// A process that spins uses about a CPU second per second; an idle one next
// to nothing (the daemon's monitors sample now and then).
constexpr double kIdleCpuShare = 0.25;

} // namespace

TEST(PanelFaults, EachDaemonKilledOnceWhileRequestsFlow)
{
    PanelRig rig;
    ASSERT_TRUE(rig.setUp()) << rig.why();
    ASSERT_TRUE(rig.startTavrix()) << rig.why() << rig.diagnostics();
    ASSERT_TRUE(rig.startRuntime(kEndless, kInjections, 7)) << rig.why();
    ASSERT_TRUE(rig.startMelvok()) << rig.why() << rig.diagnostics();
    ASSERT_TRUE(rig.waitForReplies(kFlowing)) << rig.diagnostics();
    // The link daemon saved the user configuration at its start: the state
    // every later save keeps (but for the runtime's GifDelayMs).
    const auto saved = paneltest::savedParameters(PanelRig::scmUserConfig);
    ASSERT_GT(saved.size(), 20u) << tvx::test::readFile(PanelRig::scmUserConfig);

    // The link daemon.
    ASSERT_TRUE(rig.stopMelvok(SIGKILL));
    ASSERT_TRUE(rig.startMelvok()) << rig.why() << rig.diagnostics();
    EXPECT_TRUE(rig.waitForReplies(kFlowing)) << "after the link daemon's restart\n" << rig.diagnostics();

    // The compositor: the daemon tells the new one the screen's rotation.
    ASSERT_TRUE(rig.killCompositor()) << rig.why();
    EXPECT_TRUE(rig.waitForReplies(kFlowing)) << "without the compositor\n" << rig.diagnostics();
    ASSERT_TRUE(rig.startCompositor());
    EXPECT_TRUE(waitFor([&] {
        for (const std::string& c : rig.compositorCalls())
            if (c.rfind("SetRotation", 0) == 0)
                return true;
        return false;
    })) << rig.diagnostics();
    EXPECT_TRUE(rig.waitForReplies(kFlowing)) << "after the compositor's restart\n" << rig.diagnostics();

    // The daemon, killed while its user configuration is being saved again
    // and again.
    std::atomic<bool> saving{true};
    std::thread saver([&] {
        while (saving) {
            rig.saveConfig();
            std::this_thread::sleep_for(2ms); // pacing while the daemon is gone
        }
    });
    EXPECT_TRUE(rig.waitForReplies(kFlowing)) << rig.diagnostics();
    ASSERT_TRUE(rig.stopTavrix(SIGKILL));
    // The link daemon answers while the daemon is gone (neutral values).
    EXPECT_TRUE(rig.waitForReplies(kFlowing)) << "without the daemon\n" << rig.diagnostics();
    ASSERT_TRUE(rig.startTavrix()) << rig.why() << rig.diagnostics();
    EXPECT_TRUE(rig.waitForReplies(kFlowing)) << "after the daemon's restart\n" << rig.diagnostics();
    // The runtime's values reach the new daemon (GifDelayMs, parameter 27,
    // changes with the requests).
    int32_t first = -1;
    ASSERT_TRUE(rig.paramInt(27, first));
    EXPECT_TRUE(waitFor([&] {
        int32_t now = -1;
        return rig.paramInt(27, now) && now != first;
    })) << rig.diagnostics();
    saving = false;
    saver.join();

    // The runtime, killed, then ended cleanly (its memories and event go
    // with it): each time a new one takes its place.
    ASSERT_TRUE(rig.stopRuntime(SIGKILL));
    ASSERT_TRUE(rig.startRuntime(kEndless, kInjections, 8)) << rig.why();
    EXPECT_TRUE(rig.waitForReplies(kFlowing)) << "after the runtime was killed\n" << rig.diagnostics();
    ASSERT_TRUE(rig.stopRuntime(SIGTERM));
    ASSERT_TRUE(rig.startRuntime(kEndless, kInjections, 9)) << rig.why();
    EXPECT_TRUE(rig.waitForReplies(kFlowing)) << "after the runtime ended cleanly\n" << rig.diagnostics();

    // No request went unanswered once the link was back (one request died
    // with the killed runtime), and every reply fit its request.
    const rtsim::DriveCounters t = rig.totals();
    EXPECT_EQ(t.unanswered, 0u) << rig.diagnostics();
    EXPECT_EQ(t.wrong, 0u) << rig.diagnostics();
    EXPECT_GT(t.garbage + t.corrupt, 0u);
    EXPECT_FALSE(rig.melvokDied()) << rig.diagnostics();

    // Nothing spins: without the runtime, then also without the daemon.
    ASSERT_TRUE(rig.stopRuntime(SIGKILL));
    auto used = cpuOver({rig.tavrixPid(), rig.melvokPid()}, 2s);
    EXPECT_LT(used[0], 2 * kIdleCpuShare) << "tavrix without the runtime";
    EXPECT_LT(used[1], 2 * kIdleCpuShare) << "melvok without the runtime";
    ASSERT_TRUE(rig.stopTavrix(SIGKILL));
    used = cpuOver({rig.melvokPid()}, 2s);
    EXPECT_LT(used[0], 2 * kIdleCpuShare) << "melvok without runtime and daemon";

    // The user configuration file parses and holds the saved state.
    const auto now = paneltest::savedParameters(PanelRig::scmUserConfig);
    ASSERT_EQ(now.size(), saved.size()) << tvx::test::readFile(PanelRig::scmUserConfig);
    for (size_t i = 0; i < now.size(); ++i) {
        EXPECT_EQ(now[i].first, saved[i].first);
        if (now[i].first != "GifDelayMs")
            EXPECT_EQ(now[i].second, saved[i].second) << now[i].first;
    }
}
