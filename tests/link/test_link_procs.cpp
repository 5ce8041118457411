// The link between two processes: the backend in this one, the simulated
// runtime in a forked child or in the rtsim tool.
#include "LinkTestSupport.h"

#include "frame/SDataLink.h"
#include "serial/SManager.h"
#include "serial/SerialShm.h"

#include "TestSupport.h"

#include <rtsim/Runtime.h>
#include <vyx.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

using linktest::Bytes;
using namespace std::chrono_literals;

namespace {

using linktest::readByte;
using linktest::reap;

constexpr size_t kStream = 64 * 1024;

// The runtime's side of the stream test, in the child: sends stream A in
// random chunks and checks that stream B arrives unchanged.
int childStreams(int readyFd, int doneFd)
{
    rtsim::Options o;
    o.toRuntimeSize = 12 + 97; // odd ring sizes, so that chunks wrap at every position
    o.toLinuxSize = 12 + 61;
    rtsim::Runtime rt(o);
    char c = 1;
    if (::write(readyFd, &c, 1) != 1)
        return 10;
    const Bytes a = linktest::pattern(kStream, 21);
    const Bytes b = linktest::pattern(kStream, 22);
    std::atomic<int> writeResult{0};
    std::thread writer([&] {
        std::mt19937 rng(5);
        size_t sent = 0;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (sent < a.size()) {
            if (std::chrono::steady_clock::now() > deadline) {
                writeResult = 11;
                return;
            }
            size_t n = std::min<size_t>(1 + rng() % 300, a.size() - sent);
            sent += rt.write(a.data() + sent, n, 100ms);
        }
    });
    std::mt19937 rng(6);
    Bytes got;
    unsigned char buf[256];
    int rc = 0;
    while (got.size() < b.size()) {
        size_t n = rt.read(buf, 1 + rng() % sizeof buf, 20s);
        if (n == 0) {
            rc = 12;
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    if (rc == 0 && got != b)
        rc = 13;
    if (rc == 0)
        rc = writeResult;
    // Keep the event and memories until the parent has read everything.
    readByte(doneFd, 60000);
    return rc;
}

} // namespace

TEST(LinkProcesses, WrapAroundInBothDirections)
{
    linktest::VyxNames names;
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = 20;
        try {
            rc = childStreams(ready[1], done[0]);
        } catch (...) {
        }
        _exit(rc);
    }
    ASSERT_TRUE(readByte(ready[0]));
    auto* shm = new SerialShm();
    SManager::registerSerialBackend(shm);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(SManager::mgr()->initBackend());
    testing::internal::GetCapturedStdout();

    const Bytes a = linktest::pattern(kStream, 21);
    const Bytes b = linktest::pattern(kStream, 22);
    std::atomic<bool> writerOk{true};
    std::thread writer([&] {
        std::mt19937 rng(7);
        size_t sent = 0;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (sent < b.size() && writerOk) {
            size_t n = std::min<size_t>(1 + rng() % 300, b.size() - sent);
            sent += shm->writeBlocking(b.data() + sent, n, 20);
            if (std::chrono::steady_clock::now() > deadline)
                writerOk = false;
        }
    });
    std::mt19937 rng(8);
    Bytes got;
    unsigned char buf[64];
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.size() < a.size() && std::chrono::steady_clock::now() < deadline) {
        size_t n = shm->readBlocking(buf, 1 + rng() % 64, 1000);
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    EXPECT_TRUE(writerOk);
    EXPECT_EQ(got.size(), a.size());
    EXPECT_TRUE(got == a) << "stream from the runtime changed";
    char c = 1;
    ASSERT_EQ(::write(done[1], &c, 1), 1);
    EXPECT_EQ(reap(pid), 0) << "child: 12 nothing arrived, 13 stream changed, 11 writer stuck";
    SManager::registerSerialBackend(new SerialShm());
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

namespace {

// Answers every request with its own payload until it gets FF FF.
void echo(SDataLink& link, std::atomic<int>& answered)
{
    Bytes frame;
    while (link.read(frame)) {
        link.reply(new Bytes(frame));
        ++answered;
        if (frame == Bytes{0xFF, 0xFF})
            break;
    }
}

std::string rtsimTool() { return tvx::test::buildDir() + "/platform/rtsim/rtsim"; }

} // namespace

TEST(LinkProcesses, RtsimToolAgainstAnEchoingLink)
{
    // Three processes: the rtsim tool asks, a forked child answers through
    // the data link, this one watches.
    linktest::VyxNames names;
    std::string longHex, longReply;
    for (int i = 0; i < 300; ++i) {
        longHex += i % 7 == 0 ? "00" : "A5";
        longReply += std::string(i ? " " : "") + (i % 7 == 0 ? "00" : "A5");
    }
    tvx::test::Process tool;
    ASSERT_TRUE(tool.start({rtsimTool(), "-t", "3000", "0102", "00 FF 00", longHex, "FFFF"}));
    ASSERT_TRUE(tvx::test::waitFor([&] { return tool.out().find("rtsim: ready\n") != std::string::npos; }))
        << tool.err();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::fclose(stdout);
        SManager::registerSerialBackend(new SerialShm());
        std::atomic<int> answered{0};
        {
            SDataLink link;
            if (link.init())
                echo(link, answered);
        } // waits until the last answer is written
        SManager::registerSerialBackend(nullptr);
        _exit(answered == 4 ? 0 : 1);
    }
    EXPECT_EQ(tool.wait(60s), 0) << tool.err();
    EXPECT_EQ(tool.out(), "rtsim: ready\nreply: 01 02\nreply: 00 FF 00\nreply: " + longReply + "\nreply: FF FF\n");
    EXPECT_EQ(reap(pid, 10000), 0);
}

TEST(LinkProcesses, RtsimToolWithoutLinkAndBadInput)
{
    linktest::VyxNames names;
    {
        tvx::test::Process p;
        ASSERT_TRUE(p.start({rtsimTool(), "-t", "20", "-r", "1", "0102"}));
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.out(), "rtsim: ready\nno reply\n");
    }
    {
        tvx::test::Process p;
        ASSERT_TRUE(p.start({rtsimTool(), "zz"}));
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.err(), "rtsim: bad request: zz\n");
    }
    for (auto args : std::vector<std::vector<std::string>>{{"-s", "13"}, {"-t", "x"}, {"--bogus"}}) {
        tvx::test::Process p;
        args.insert(args.begin(), rtsimTool());
        ASSERT_TRUE(p.start(args));
        EXPECT_EQ(p.wait(), 2) << args[1];
        EXPECT_FALSE(p.err().empty());
    }
}

TEST(LinkProcesses, RequesterRetransmitsAndResynchronises)
{
    // Runtime and link in one process, on separate threads, over the real rings.
    linktest::VyxNames names;
    rtsim::Runtime rt;
    SManager::registerSerialBackend(new SerialShm());
    std::atomic<int> answered{0};
    std::atomic<bool> skipOnce{true};
    // Ends a server that is still reading when an assertion failed.
    auto breakLink = [&] {
        __atomic_store_n(&rt.toLinuxHeader()[1], 0xFFFFFFFFu, __ATOMIC_RELEASE);
        uint32_t key = 0;
        if (vyxEventOpen("ShmMelvokZr", &key) == 0) {
            vyxEventSet(key);
            vyxEventClose(key);
        }
    };
    auto serve = [&](SDataLink& link) {
        Bytes frame;
        while (link.read(frame)) {
            if (frame == Bytes({0xEE, 0xEE}) && skipOnce.exchange(false))
                continue; // as if the answer got lost: the runtime must ask again
            link.reply(new Bytes(frame));
            ++answered;
            if (frame == Bytes{0xFF, 0xFF})
                break;
        }
    };
    // A link answered by serve() on its own thread; a server still reading
    // when the scope ends (an assertion failed) is woken and joined.
    struct Served {
        explicit Served(std::function<void()> w) : wake(std::move(w)) {}
        std::function<void()> wake;
        std::unique_ptr<SDataLink> link = std::make_unique<SDataLink>();
        std::thread server;
        ~Served()
        {
            if (server.joinable()) {
                wake();
                server.join();
            }
        }
    };
    auto start = [&](Served& s) {
        testing::internal::CaptureStdout();
        const bool ok = s.link->init();
        testing::internal::GetCapturedStdout();
        if (ok)
            s.server = std::thread([&] { serve(*s.link); });
        return ok;
    };
    {
        Served first(breakLink);
        ASSERT_TRUE(start(first));
        auto r = rt.request({0x01, 0x02});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (Bytes{0x01, 0x02}));
        Bytes big = linktest::pattern(3000, 9);
        r = rt.request(big);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, big);
        r = rt.request({0xEE, 0xEE}, 300ms, 3);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, Bytes({0xEE, 0xEE}));
        EXPECT_GE(rt.stats().retransmits, 1u) << "the unanswered request was sent again";
        EXPECT_EQ(rt.stats().resets, 0u);
        ASSERT_TRUE(rt.request({0xFF, 0xFF}));
        first.server.join();
    }
    // The link starts anew (as after a read failure): the runtime's next
    // request is answered with a reset frame and asked again with the flag.
    Served second(breakLink);
    ASSERT_TRUE(start(second));
    auto r = rt.request({0x05, 0x06});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Bytes{0x05, 0x06}));
    EXPECT_EQ(rt.stats().resets, 1u);
    ASSERT_TRUE(rt.request({0xFF, 0xFF}));
    second.server.join();
    SManager::registerSerialBackend(new SerialShm());
}
