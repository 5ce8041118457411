// A reader with nothing to read uses (almost) no CPU: it waits for the
// runtime's event instead of polling the ring, also after a read that
// exactly filled its buffer, while the runtime's event does not exist yet and
// after the runtime closed it. The CPU time of the reading thread is taken
// over a window of wall time; the assertion is on its share, not on speed.
#include "ShmFixture.h"

#include "frame/SDataLink.h"
#include "serial/SerialException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using linktest::Bytes;
using namespace std::chrono_literals;

namespace {

// Share of one CPU the thread used during the window.
double cpuShare(std::thread& t, std::chrono::milliseconds window)
{
    double before = linktest::threadCpuSeconds(t);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window); // the measuring window itself
    double used = linktest::threadCpuSeconds(t) - before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return used / wall;
}

} // namespace

TEST_F(ShmTest, IdleDataLinkReaderUsesNoCpu)
{
    start();
    SDataLink link;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(link.init());
    testing::internal::GetCapturedStdout();
    // A request whose frame fills exactly one 64-byte chunk, so that the
    // read that took it cannot tell whether more follows.
    Bytes payload(59, 0x33);
    ASSERT_EQ(linktest::wire(0x11, payload).size(), 64u);
    std::atomic<int> delivered{0};
    std::thread reader([&] {
        Bytes frame;
        while (link.read(frame)) {
            if (++delivered == 2)
                break;
        }
    });
    auto joinReader = linktest::finally([&] {
        if (reader.joinable()) {
            breakIncoming();
            reader.join();
        }
    });
    ASSERT_TRUE(rt->sendFrame(0x11, payload));
    ASSERT_TRUE(tvx::test::waitFor([&] { return delivered == 1; }));

    double share = cpuShare(reader, 5s);
    EXPECT_LT(share, 0.05) << "the reader polls instead of waiting";

    ASSERT_TRUE(rt->sendFrame(0x11, {0x00, 0x01}));
    reader.join();
    EXPECT_EQ(delivered, 2);
}

TEST_F(ShmTest, ReaderWithoutRuntimeEventUsesNoCpu)
{
    start(4096, 4096, false);
    std::atomic<int> errors{0};
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        unsigned char buf[64];
        while (!stop) {
            try {
                received += shm->readBlocking(buf, sizeof buf, 1000);
            } catch (const SerialException&) {
                ++errors;
                // As the link daemon's frame loop does: a closed backend is
                // set up again, once a second until that works.
                while (!stop && !shm->isOpen() && !SManager::mgr()->initBackend())
                    std::this_thread::sleep_for(1s);
            }
        }
    });
    auto joinReader = linktest::finally([&] {
        if (reader.joinable()) {
            stop = true;
            breakIncoming();
            reader.join();
        }
    });
    // The runtime has not created its event yet. Measured over a few of the
    // reader's looks and after its start, whose one-off cost under a
    // sanitizer on a loaded machine is a sizeable part of one look's window.
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(cpuShare(reader, 3000ms), 0.05);
    rt->createEvent();
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(rt->write(data, 8), 8u);
    ASSERT_TRUE(tvx::test::waitFor([&] { return received == 8; }));
    EXPECT_EQ(errors, 0);

    // The runtime closes its event and is gone for a while.
    rt->closeEvent();
    ASSERT_TRUE(tvx::test::waitFor([&] { return errors > 0; }));
    int errorsBefore = errors;
    EXPECT_LT(cpuShare(reader, 3000ms), 0.05);
    EXPECT_LE(errors - errorsBefore, 1) << "the dead event is not thrown in a loop";

    rt->createEvent();
    ASSERT_EQ(rt->write(data, 8), 8u);
    ASSERT_TRUE(tvx::test::waitFor([&] { return received == 16; }));
}
