// Several processes with two handles each write at random while the
// real-time side (the zent-sim peer process) takes the controller now and
// then: the simulated controller must never see an access outside a claim.
#include "ZentTestSupport.h"

#include "TestSupport.h"

#include <zent/zent.h>

#include <sys/wait.h>

#include <random>
#include <thread>

using namespace zenttest;

namespace {

// Together these give 4 * 2 * 60 * 2 = 960 writes, the exact number of grants the test expects at
// the end.
constexpr int kProcesses = 4;
constexpr int kHandles = 2;
constexpr int kRounds = 60; // each round: one register write and one command write

// One handle's share of the work; the number of failed calls.
int writeAtRandom(void* handle, unsigned seed)
{
    // A fixed seed per handle makes the values repeatable, while the interleaving of threads and
    // processes still varies from run to run.
    std::mt19937 rng(seed);
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
        uint32_t value = rng();
        // Registers 0x30 to 0x3F are used, written with a size of 4 or 1.
        uint32_t reg = 0x30 + rng() % 16;
        if (ZentXWriteVloxRegister(handle, reg, &value, rng() % 2 ? 4 : 1) != 1)
            ++failures;
        uint8_t data[16];
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        // Sends 1 to 16 bytes, so the length never exceeds data.
        if (ZentXWriteVloxCommand(handle, 30, static_cast<uint16_t>(rng() % 8), 0, 0, data, 1 + rng() % 16,
                                  0xFFFFFFFF) != 1)
            ++failures;
    }
    return failures;
}

// Runs in the forked process and returns its exit code: 0 to 99 for failed calls, 100 when a
// handle can't be opened.
int child(int index)
{
    void* handles[kHandles] = {};
    for (auto& h : handles)
        if (ZentXOpen(&h) != 1)
            return 100;
    int failures[kHandles] = {};
    std::vector<std::thread> threads;
    // k is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of failures, so no lock is needed, and the joins come before the sum is read.
    for (int k = 0; k < kHandles; ++k)
        threads.emplace_back([&, k] { failures[k] = writeAtRandom(handles[k], unsigned(index * 10 + k)); });
    for (auto& t : threads)
        t.join();
    for (auto& h : handles)
        ZentXClose(h);
    int total = 0;
    for (int f : failures)
        total += f;
    // Up to 240 calls can fail per child, so the cap keeps the count clear of the codes 100 and
    // 101.
    return std::min(total, 99);
}

} // namespace

TEST_F(HypervisorTest, ProcessesAndRealTimeSideNeverOverlap)
{
    tvx::test::Process peer;
    ASSERT_TRUE(peer.start({tvx::test::buildDir() + "/devicelib/zent-sim", "-n", name, "peer", "--hold-us", "500",
                            "--gap-us", "2500"}));
    // The children start only after the real-time side has taken the controller once, so the peer
    // is known to be competing with them.
    ASSERT_TRUE(tvx::test::waitFor([&] { return sim->arbitration().realTimeTakes > 0; }));

    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 101;
            // An exception must not unwind into the test framework copied by fork; it becomes exit
            // code 101.
            try {
                rc = child(i);
            } catch (...) {
            }
            // Ends the child without running exit handlers or the fixture's teardown, which belong
            // to the parent.
            _exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit code, so that case is ruled out first.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in child " << pid;
    }
    peer.signal(SIGTERM);
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_NE(peer.out().find("real-time peer stopped after"), std::string::npos) << peer.out();

    // Read after the children and the peer have ended, so the counters no longer move.
    auto a = sim->arbitration();
    const uint64_t writes = uint64_t(kProcesses) * kHandles * kRounds * 2;
    EXPECT_EQ(a.violations, 0u);
    // Equality, not a lower bound: each write must claim the controller once and release it once.
    EXPECT_EQ(a.grants, writes);
    EXPECT_EQ(a.releases, writes);
    EXPECT_GT(a.realTimeTakes, 0u);
    EXPECT_EQ(a.ownerPid, 0);
    EXPECT_EQ(sim->getRegister(0xE0), 0x40u) << "nobody holds the controller at the end";
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
}
