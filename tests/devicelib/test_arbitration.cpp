// Arbitration with the real-time side, the named semaphores shared between
// processes, and panel register access.
#include "RealTimePeer.h"
#include "ZentTestSupport.h"

#include "TestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <thread>

using namespace zenttest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each comparison pair adds 0 or 1. For register requests the key is the register number, so
// (kWriteRegister8, 0xE0) counts claim writes and give-back writes alike.
size_t countRequests(const std::vector<LogEntry>& l, unsigned long request, uint32_t key)
{
    size_t n = 0;
    for (const auto& e : l)
        n += e.request == request && e.key == key;
    return n;
}

// The cast cuts to whole milliseconds, so 499.9 ms reads as 499 and cannot satisfy a lower bound
// of 500.
long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

} // namespace

TEST_F(SimTest, WithoutHypervisorArbitrationTouchesNothing)
{
    zent::CVlox& d = device();
    sim->clearLog();
    // With no hypervisor, claims and releases need not pair up: the second release also returns 0,
    // where a release without a claim gives 33 once a hypervisor is present.
    EXPECT_EQ(d.arbitrate(true), 0u);
    EXPECT_EQ(d.arbitrate(false), 0u);
    EXPECT_EQ(d.arbitrate(false), 0u);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), -1) << "no hypervisor semaphore without a hypervisor";
}

TEST_F(HypervisorTest, ClaimAndRelease)
{
    zent::CVlox& d = device();
    ASSERT_TRUE(d.hasHypervisor());
    // Creating the device object may send requests of its own, so the log is cleared after it and
    // holds just the claim and the release.
    sim->clearLog();
    ASSERT_EQ(d.arbitrate(true), 0u);
    EXPECT_TRUE(d.holdsClaim());
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 0);
    // The claim writes 0x04 and the register then reads 0x44, because 0x40 stays set throughout.
    // After the release 0x40 is left.
    EXPECT_EQ(sim->getRegister(0xE0), 0x44u);
    ASSERT_EQ(d.arbitrate(false), 0u);
    EXPECT_FALSE(d.holdsClaim());
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
    EXPECT_EQ(sim->getRegister(0xE0), 0x40u);
    auto l = log();
    // A claim is a write followed by a read that shows whether it was granted. A release goes the
    // other way round: it reads first, to see that the claim still stands, and then writes 0x00.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].request, zent::kWriteRegister8);
    EXPECT_EQ(l[0].value, 0x04u);
    EXPECT_EQ(l[1].request, zent::kReadRegister8);
    EXPECT_EQ(l[2].request, zent::kReadRegister8);
    EXPECT_EQ(l[3].request, zent::kWriteRegister8);
    EXPECT_EQ(l[3].value, 0x00u);
    auto a = sim->arbitration();
    EXPECT_EQ(a.grants, 1u);
    EXPECT_EQ(a.releases, 1u);
    EXPECT_EQ(a.violations, 0u);
}

TEST_F(HypervisorTest, ArbitratedWriteIsInsideTheClaim)
{
    zent::CVlox& d = device();
    sim->clearLog();
    uint32_t v = 0xCAFE;
    ASSERT_EQ(d.ZentWriteVloxRegister(0x30, &v, 4, true), 0u);
    auto l = log();
    // The two claim requests come first and the two release requests last, which puts the register
    // write in the middle, at l[2].
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[2].request, zent::kWriteRegister32);
    EXPECT_EQ(l[2].key, 0x30u);
    EXPECT_EQ(sim->arbitration().violations, 0u);
    // A write without the claim is what the simulated controller counts.
    ASSERT_EQ(d.ZentWriteVloxRegister(0x30, &v, 4, false), 0u);
    EXPECT_EQ(sim->arbitration().violations, 1u);
    // Register reads need no claim.
    ASSERT_EQ(d.ZentReadVloxRegister(0x30, &v, 4), 0u);
    EXPECT_EQ(sim->arbitration().violations, 1u);
}

TEST_F(HypervisorTest, NeverGrantedGivesLockViolationAndFreesTheSemaphore)
{
    zent::CVlox& d = device();
    // The real-time side keeps the register until this is switched off again, so no claim can
    // succeed while the write below keeps trying.
    sim->realTimeHoldForever(true);
    sim->clearLog();
    uint32_t v = 1;
    auto start = Clock::now();
    EXPECT_EQ(d.ZentWriteVloxRegister(0x30, &v, 4, true), 33u);
    EXPECT_GE(msSince(start), 500) << "claims are repeated until the arbitration time is over";
    auto l = log();
    // How many retries fit into the arbitration time depends on scheduling, so just a lower bound
    // is checked. Two claim writes are enough to show that a refusal does not end the attempt.
    EXPECT_GE(countRequests(l, zent::kWriteRegister8, 0xE0), 2u);
    EXPECT_EQ(countRequests(l, zent::kWriteRegister32, 0x30), 0u) << "nothing written without the claim";
    EXPECT_FALSE(d.holdsClaim());
    // A count of 1 means that giving up also posts the semaphore. If it stayed at 0, the claim at
    // the end of this test would time out as well.
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
    EXPECT_EQ(sim->arbitration().grants, 0u);
    EXPECT_GT(sim->arbitration().refused, 0u);
    // Once the real-time side lets go, the next claim is granted.
    sim->realTimeHoldForever(false);
    EXPECT_EQ(d.ZentWriteVloxRegister(0x30, &v, 4, true), 0u);
}

TEST_F(HypervisorTest, ClaimFailuresPostTheSemaphore)
{
    zent::CVlox& d = device();
    // The claim's first step, its write, fails here. EIO has no entry of its own in the ioctl
    // error map and so becomes 1359.
    sim->failNext(zent::kWriteRegister8, 0xE0, EIO, 1);
    EXPECT_EQ(d.arbitrate(true), 1359u);
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
    // This time the claim write passes and the read of its answer fails, which leaves the claim by
    // its second error path. ETIMEDOUT becomes 121.
    sim->failNext(zent::kReadRegister8, 0xE0, ETIMEDOUT, 1);
    EXPECT_EQ(d.arbitrate(true), 121u);
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
    EXPECT_FALSE(d.holdsClaim());
}

TEST_F(HypervisorTest, OnlyTheHolderReleases)
{
    // Both objects use the same named semaphore and the same register, but each one remembers for
    // itself whether it holds the claim.
    zent::CVlox& a = device();
    zent::CVlox& b = device();
    ASSERT_EQ(a.arbitrate(true), 0u);
    sim->clearLog();
    // The refusal comes from b's own state. Were b to post anyway, the count would rise to 1 while
    // a is still inside its claim, and another claimant could get in.
    EXPECT_EQ(b.arbitrate(false), 33u) << "b holds no claim";
    EXPECT_TRUE(log().empty()) << "and touches nothing";
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 0) << "a's semaphore is not posted by b";
    EXPECT_TRUE(a.holdsClaim());
    EXPECT_EQ(a.arbitrate(false), 0u);
    EXPECT_EQ(a.arbitrate(false), 33u) << "a second release finds no claim";
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
}

TEST_F(HypervisorTest, FailedReleaseStillPostsTheSemaphore)
{
    zent::CVlox& d = device();
    ASSERT_EQ(d.arbitrate(true), 0u);
    // The failure is set up after the claim, whose own read is over by then, so it hits the read
    // that starts the release.
    sim->failNext(zent::kReadRegister8, 0xE0, EIO, 1);
    EXPECT_EQ(d.arbitrate(false), 1359u);
    // A release that fails still ends the claim for this object. The caller must not release
    // again, as that would find no claim.
    EXPECT_FALSE(d.holdsClaim());
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);

    // The controller no longer shows the claim: 33, semaphore free.
    sim->setHypervisor(true);
    ASSERT_EQ(d.arbitrate(true), 0u);
    // 0x41 lacks the 0x04 that a granted claim shows in 0x44, so the release finds its claim gone.
    sim->setRegister(0xE0, 0x41);
    EXPECT_EQ(d.arbitrate(false), 33u);
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);

    // The give-back write fails: its error, semaphore free.
    sim->setHypervisor(true);
    ASSERT_EQ(d.arbitrate(true), 0u);
    // The claim has already made its write, so the next write to 0xE0 is the give-back. The read
    // before it passes, and EBUSY becomes 170.
    sim->failNext(zent::kWriteRegister8, 0xE0, EBUSY, 1);
    EXPECT_EQ(d.arbitrate(false), 170u);
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);

    // In a register write, a failing release replaces the write's result;
    // the claim's own read passes, the release's read fails.
    sim->setHypervisor(true);
    uint8_t v = 9;
    // The final argument is the number of matching requests let through before the failure starts,
    // here the one read made by the claim.
    sim->failNext(zent::kReadRegister8, 0xE0, EIO, 1, -1, 1);
    EXPECT_EQ(d.ZentWriteVloxRegister(0x30, &v, 1, true), 1359u);
    // An error from an arbitrated write therefore does not prove that the register kept its old
    // value.
    EXPECT_EQ(sim->getRegister(0x30), 9u) << "the write itself went through";
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
}

TEST_F(HypervisorTest, ArbitrationIsNotReentrant)
{
    zent::CVlox& d = device();
    ASSERT_EQ(d.arbitrate(true), 0u);
    auto start = Clock::now();
    // The object waits for the semaphore that it took itself. The count is 0 and nobody posts it,
    // so the wait runs its full time and ends with 33.
    EXPECT_EQ(d.arbitrate(true), 33u);
    EXPECT_GE(msSince(start), 400);
    EXPECT_TRUE(d.holdsClaim()) << "the first claim is still held";
    // The failed second claim needs no release of its own: one release pairs with the one claim
    // that was granted.
    EXPECT_EQ(d.arbitrate(false), 0u);
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
}

TEST_F(HypervisorTest, MissingHypervisorSemaphoreRefusesArbitration)
{
    // The directory has to take the name before the device object exists, or the object could
    // create the semaphore normally.
    ASSERT_EQ(::mkdir("/dev/shm/sem.kvrzent-hypervisor", 0700), 0); // sem_open cannot open a directory
    zent::CVlox& d = device();
    ASSERT_TRUE(d.hasHypervisor());
    sim->clearLog();
    uint8_t v = 1;
    // 5 is also what waiting on a null semaphore returns. It comes at once and differs from 33,
    // which means that the semaphore or the claim was not obtained in time.
    EXPECT_EQ(d.arbitrate(true), 5u);
    EXPECT_EQ(d.ZentWriteVloxRegister(0x30, &v, 1, true), 5u);
    EXPECT_EQ(d.ZentWriteVloxCommand(30, 0, 0, 0, &v, 1, 0xFFFFFFFF, true), 5u);
    EXPECT_TRUE(log().empty()) << "nothing is sent without exclusion";
    // The sem_unlink in TearDown cannot remove a directory. Without the rmdir here the name would
    // stay blocked for the tests that follow.
    devices.clear();
    ::rmdir("/dev/shm/sem.kvrzent-hypervisor");
}

TEST_F(HypervisorTest, HypervisorSemaphoreHeldByAnotherProcess)
{
    zent::CVlox& d = device();
    // The holder is a child process, so the semaphore is really taken by another process and not
    // by a second object in this one.
    SemaphoreHolder other(zent::kHypervisorSemaphore);
    ASSERT_TRUE(other.ok());
    sim->clearLog();
    uint32_t v = 7;
    auto start = Clock::now();
    EXPECT_EQ(d.ZentWriteVloxRegister(0x30, &v, 4, true), 33u);
    EXPECT_GE(msSince(start), 500);
    // The semaphore is waited for before the claim is written, so a timeout there leaves the
    // controller untouched.
    EXPECT_TRUE(log().empty()) << "no claim and no write";
    // release() waits until the child has posted and exited, so the write below finds the
    // semaphore free and does not race with it.
    other.release();
    EXPECT_EQ(d.ZentWriteVloxRegister(0x30, &v, 4, true), 0u);
}

TEST_F(HypervisorTest, PanelSemaphoreHeldByAnotherProcess)
{
    zent::CVlox& d = device();
    SemaphoreHolder other(zent::kPanelSemaphore);
    ASSERT_TRUE(other.ok());
    uint8_t v = 0;
    auto start = Clock::now();
    // The claim comes first and the panel semaphore second. The second wait ends with 121 after
    // about a second, and the claim already obtained then has to be undone.
    EXPECT_EQ(d.ZentReadVloxPanelRegister(3, 0x6C, &v, 1, true), 121u);
    EXPECT_GE(msSince(start), 1000);
    EXPECT_FALSE(d.holdsClaim()) << "the claim is given back";
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
    // Owner 0 shows that the give-back reached the controller as well as the object's own flag.
    EXPECT_EQ(sim->arbitration().ownerPid, 0);
    other.release();
    EXPECT_EQ(d.ZentReadVloxPanelRegister(3, 0x6C, &v, 1, true), 0u);
}

TEST_F(SimTest, DataLockHeldByAnotherProcess)
{
    zent::NamedSemaphore dataLock(zent::kDataLockSemaphore);
    ASSERT_NE(dataLock.get(), nullptr);
    {
        SemaphoreHolder other(zent::kDataLockSemaphore);
        ASSERT_TRUE(other.ok());
        // A timeout of 0 makes one attempt and reports 33 when the semaphore is taken. A timeout
        // above 0 waits and reports 121, so callers can tell the two cases apart.
        EXPECT_EQ(zent::waitSemaphoreMs(dataLock.get(), 0), 33u) << "a single try";
        EXPECT_EQ(zent::waitSemaphoreMs(dataLock.get(), 50), 121u);
    }
    // The holder's destructor at the end of the block has posted the semaphore and waited for the
    // child, so one attempt is enough here.
    EXPECT_EQ(zent::waitSemaphoreMs(dataLock.get(), 0), 0u);
    EXPECT_EQ(zent::waitSemaphoreMs(dataLock.get(), 0), 33u) << "the first try took it";
    EXPECT_EQ(zent::postSemaphore(dataLock.get()), 0u);
    EXPECT_EQ(zent::waitSemaphoreMs(nullptr, 0), 5u);
    EXPECT_EQ(zent::postSemaphore(nullptr), 5u);
}

TEST_F(SimTest, SemaphoresAreUsableByEveryUser)
{
    // The returned reference is not needed: creating the object creates the semaphores, and the
    // fixture keeps the object alive.
    device();
    for (const char* s : {"/dev/shm/sem.kvrzent-datalock", "/dev/shm/sem.kvrzent-panel",
                          "/dev/shm/sem.kvrzent-panellock"}) {
        struct stat st {};
        ASSERT_EQ(::stat(s, &st), 0) << s;
        // sem_open applies the umask to the mode it is given, and a umask of 022 would turn 0666
        // into 0644. The full mode is expected whatever the umask is.
        EXPECT_EQ(st.st_mode & 0777, 0666u) << s;
    }
}

TEST_F(SimTest, PanelRegistersOfTheGivenAndTheSelectedPanel)
{
    zent::CVlox& d = device();
    sim->setPanelRegister(3, 0x6C, 0x13);
    sim->setPanelRegister(5, 0x6C, 0x25);
    sim->setPanelRegister(5, 0x64, 0x11223344);
    sim->clearLog();
    uint8_t b = 0;
    ASSERT_EQ(d.ZentReadVloxPanelRegister(3, 0x6C, &b, 1, true), 0u);
    EXPECT_EQ(b, 0x13) << "panel 3 although panel 0 is selected";
    auto l = log();
    // One panel register access is two requests: the panel number goes to register 95, then the
    // register itself is read. The panel semaphore keeps this pair together.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].request, zent::kWriteRegister8);
    EXPECT_EQ(l[0].key, 95u);
    EXPECT_EQ(l[0].value, 3u);
    EXPECT_EQ(l[1].key, 0x6Cu);

    // From here the calls without a panel number work on panel 5, the one selected in the object.
    ASSERT_EQ(d.panels().selectPanel(5), 0u);
    uint32_t w = 0;
    ASSERT_EQ(d.ZentReadVloxPanelRegister(0x64, &w, 4, true), 0u);
    EXPECT_EQ(w, 0x11223344u);
    w = 0x55;
    ASSERT_EQ(d.ZentWriteVloxPanelRegister(0x64, &w, 4), 0u);
    EXPECT_EQ(sim->getPanelRegister(5, 0x64), 0x55u);
    // A refused number leaves the earlier selection in place, so later calls still reach panel 5.
    EXPECT_EQ(d.panels().selectPanel(16), 87u);
    EXPECT_EQ(d.panels().getSelectedPanel(), 5);
    sim->clearLog();
    EXPECT_EQ(d.ZentReadVloxPanelRegister(16, 0x6C, &b, 1, true), 87u);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(semaphoreValue(zent::kPanelSemaphore), 1);
    // A failing selection skips the access.
    sim->failNext(zent::kWriteRegister8, 95, EIO, 1);
    sim->clearLog();
    EXPECT_EQ(d.ZentReadVloxPanelRegister(5, 0x6C, &b, 1, true), 1359u);
    // The single entry is the failed write to register 95. Reading after it would return the
    // register of whichever panel was selected before.
    EXPECT_EQ(log().size(), 1u);
    EXPECT_EQ(semaphoreValue(zent::kPanelSemaphore), 1);
}

TEST_F(HypervisorTest, PanelRegisterAccessInsideTheClaim)
{
    zent::CVlox& d = device();
    sim->setPanelRegister(0, 0x6C, 0x03);
    sim->clearLog();
    uint8_t b = 0;
    ASSERT_EQ(d.ZentReadVloxPanelRegister(0x6C, &b, 1, true), 0u);
    ASSERT_EQ(d.ZentWriteVloxPanelRegister(0x6C, &b, 1), 0u);
    EXPECT_EQ(sim->arbitration().violations, 0u);
    // Each of the two calls makes and releases its own claim. One claim is not kept across calls.
    EXPECT_EQ(sim->arbitration().grants, 2u);
    // Without arbitration the selection write is outside a claim.
    ASSERT_EQ(d.ZentReadVloxPanelRegister(0, 0x6C, &b, 1, false), 0u);
    // Even a panel register read involves a write, the one to register 95, and that write is what
    // gets counted. The read of 0x6C adds nothing.
    EXPECT_EQ(sim->arbitration().violations, 1u);
}

// The simulated real-time side runs on no fixed period. The library retries
// a refused claim every 5 ms and gives up after 500 ms (100 refusals); a
// side whose cycle is 5 ms or a divisor of it (the benchmark's 0.5 + 4.5 ms,
// the 0.3 + 0.7 ms below) drifts in step with those retries, as slowly as
// the two timers' overshoots differ, so that they fall into its hold many
// times in a row. Played out over 300 s of retries with the gaps the side
// draws, for overshoots that match and that differ a little, a retry that
// starts inside a hold finds the side holding only a few times in a row,
// and the side keeps its share of the time.
TEST(RealTimePeerGaps, NotInStepWithTheClaimRetry)
{
    using us = zent::sim::RealTimePeer::us;
    struct Case {
        long long hold, gap;
        long long peerOvershoot, retryOvershoot; // each cycle's, us
    };
    const Case cases[] = {
        {500, 4500, 0, 0}, {500, 4500, 7, 0}, {500, 4500, 0, 7}, {500, 4500, 60, 50},
        {300, 700, 0, 0},  {300, 700, 2, 0},  {300, 700, 60, 50},
    };
    // Both values are in microseconds: a retry every 5 ms over 300 s, which makes about 60,000
    // retries for each case.
    constexpr long long retry = 5000, span = 300'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hold " << c.hold << " us, gap " << c.gap << " us, overshoots "
                                        << c.peerOvershoot << " and " << c.retryOvershoot << " us");
        // The fixed seed makes each run draw the same gaps, and a new generator for each case
        // keeps the cases independent of their order.
        std::minstd_rand random(12345);
        long long holdStart = 0, holdEnd = c.hold + c.peerOvershoot, gaps = 0, cycles = 0;
        int streak = 0, longest = 0;
        // The first retry falls into the first hold.
        for (long long t = c.hold / 2; t < span; t += retry + c.retryOvershoot) {
            // Cycles are played until the current hold ends after t. With hold 500, a constant gap
            // of 4500 and no overshoot, the retry at 250 is in the hold 0 to 500, the one at 5250
            // in 5000 to 5500, and so on without end. The drawn gaps must break this pattern.
            while (holdEnd <= t) {
                const long long g = zent::sim::RealTimePeer::drawGap(us(c.hold), us(c.gap), random).count();
                gaps += g;
                ++cycles;
                // The overshoot is added to the gap and again to the hold, so an overshoot of 7 us
                // lengthens one cycle by 14 us.
                holdStart = holdEnd + g + c.peerOvershoot;
                holdEnd = holdStart + c.hold + c.peerOvershoot;
            }
            // The loop above has made sure that the hold ends after t, so comparing with its start
            // is enough to tell whether the retry falls inside.
            streak = t >= holdStart ? streak + 1 : 0;
            longest = std::max(longest, streak);
        }
        // The library gives up after about 100 refusals in a row, so staying below 20 leaves a
        // wide margin.
        EXPECT_LT(longest, 20) << "retries refused in a row";
        // The random gaps must keep the configured mean within 2 percent: 4500 us may be off by 90
        // us, 700 us by 14 us.
        EXPECT_NEAR(static_cast<double>(gaps) / static_cast<double>(cycles), static_cast<double>(c.gap),
                    0.02 * static_cast<double>(c.gap))
            << "mean gap";
    }
}

TEST_F(HypervisorTest, RealTimePeerAndTwoThreads)
{
    zent::CVlox& a = device();
    zent::CVlox& b = device();
    zent::sim::RealTimePeer peer(name, 300us, 700us);
    // The threads start once the peer has taken the register at least once, so they compete with a
    // side that is already running.
    ASSERT_TRUE(tvx::test::waitFor([&] { return peer.takes() > 0; }));
    // Each thread gets its own device object, register and failure counter. The threads therefore
    // meet just in the library's semaphores and in the controller.
    auto writer = [&](zent::CVlox& d, uint32_t reg, int* failures) {
        for (uint32_t i = 0; i < 60; ++i) {
            uint32_t v = i;
            if (d.ZentWriteVloxRegister(reg, &v, 4, true) != 0)
                ++*failures;
            uint8_t data[4] = {uint8_t(i), 1, 2, 3};
            // The register number serves as the command index too, which keeps the commands of the
            // two threads apart.
            if (d.ZentWriteVloxCommand(30, static_cast<uint16_t>(reg), 0, 0, data, 4, 0xFFFFFFFF, true) != 0)
                ++*failures;
        }
    };
    // Plain integers are enough, because each is written by one thread and read after that thread
    // has been joined.
    int fa = 0, fb = 0;
    std::thread ta(writer, std::ref(a), 0x30, &fa);
    std::thread tb(writer, std::ref(b), 0x31, &fb);
    ta.join();
    tb.join();
    peer.stop();
    EXPECT_EQ(fa, 0);
    EXPECT_EQ(fb, 0);
    auto arb = sim->arbitration();
    EXPECT_EQ(arb.violations, 0u);
    // Two threads with 60 rounds of two arbitrated writes each make 2 * 60 * 2 = 240 claims, and
    // each is released once.
    EXPECT_EQ(arb.grants, 240u);
    EXPECT_EQ(arb.releases, 240u);
    EXPECT_EQ(sim->getRegister(0x30), 59u);
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
}
