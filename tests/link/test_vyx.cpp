// The libvyx stand-in: named shared memory and named events between processes.
#include "LinkTestSupport.h"

#include <vyx.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// Checks that named memories and named events are shared by separate handles, first inside one
// process and then across fork, and that a compare-and-exchange reports the old value. The tests
// run each object through its life: a failed lookup, creation, use through a second handle,
// closing, and what the remaining handle still sees. Names such as "E" recur in several tests, so
// a test must not leave its objects behind for the next. kNoKey is put into a key beforehand to
// show whether a failed open wrote to it.
constexpr uint32_t kNoKey = static_cast<uint32_t>(-3);

using linktest::readByte;
using linktest::reap;

} // namespace

TEST(Vyx, SharedMemory)
{
    linktest::VyxNames names;
    uint64_t size = 100;
    EXPECT_EQ(shmSizeGet("M"), 0u);
    EXPECT_EQ(shmOpen("M", 0, &size), -1) << "no memory without the create flag";
    int32_t a = shmOpen("M", VYX_SHM_CREATE, &size);
    ASSERT_GT(a, 0);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(shmSizeGet("M"), 100u);
    // The size goes in and comes out: 50 is asked for here, and the call overwrites it with the
    // existing 100.
    uint64_t other = 50;
    int32_t b = shmOpen("M", VYX_SHM_CREATE, &other);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(other, 100u) << "an existing memory keeps its size";
    auto* pa = static_cast<unsigned char*>(shmAddrGet(a));
    auto* pb = static_cast<unsigned char*>(shmAddrGet(b));
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    // Offset 99 is the last of the 100 bytes; new memory reads as zero there, and a write through
    // one handle shows through the other.
    EXPECT_EQ(pa[99], 0);
    pa[99] = 0x5A;
    EXPECT_EQ(pb[99], 0x5A);
    EXPECT_EQ(shmClose(a), 0);
    EXPECT_EQ(shmClose(a), -1);
    EXPECT_EQ(shmAddrGet(a), nullptr);
    EXPECT_EQ(shmRemove("M"), 0);
    EXPECT_EQ(shmSizeGet("M"), 0u);
    EXPECT_EQ(pb[99], 0x5A) << "a mapping outlives the name";
    EXPECT_EQ(shmClose(b), 0);

    for (const char* bad : {"", "a/b"}) {
        EXPECT_EQ(shmOpen(bad, VYX_SHM_CREATE, &size), -1) << bad;
        EXPECT_EQ(shmSizeGet(bad), 0u) << bad;
    }
    EXPECT_EQ(shmOpen(nullptr, VYX_SHM_CREATE, &size), -1);
}

TEST(Vyx, NamePrefixKeepsObjectsApart)
{
    uint64_t size = 64;
    ::setenv("VYX_NAME_PREFIX", "vyxA_", 1);
    int32_t k = shmOpen("P", VYX_SHM_CREATE, &size);
    ASSERT_GT(k, 0);
    ::setenv("VYX_NAME_PREFIX", "vyxB_", 1);
    EXPECT_EQ(shmSizeGet("P"), 0u);
    ::setenv("VYX_NAME_PREFIX", "vyxA_", 1);
    EXPECT_EQ(shmSizeGet("P"), 64u);
    // Removal has to happen while the prefix is still vyxA_, because the prefix in force at the
    // call decides which object "P" means.
    shmRemove("P");
    shmClose(k);
    ::unsetenv("VYX_NAME_PREFIX");
}

TEST(Vyx, EventsResetThemselves)
{
    linktest::VyxNames names;
    uint32_t key = 0;
    ASSERT_EQ(vyxEventCreate("E", &key, 0), 1);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(vyxEventWait(key, 0), VYX_E_TIMEOUT);
    EXPECT_EQ(vyxEventWait(key, 20), VYX_E_TIMEOUT);
    // Sets do not add up: the first wait consumes the event and the second times out.
    EXPECT_EQ(vyxEventSet(key), 0);
    EXPECT_EQ(vyxEventSet(key), 0);
    EXPECT_EQ(vyxEventWait(key, 1000), 0);
    EXPECT_EQ(vyxEventWait(key, 0), VYX_E_TIMEOUT) << "two sets before a wait count once";
    EXPECT_EQ(vyxEventClose(key), 0);
    EXPECT_EQ(vyxEventClose(key), VYX_E_INVALID);
    EXPECT_EQ(vyxEventSet(key), VYX_E_INVALID);
    EXPECT_EQ(vyxEventWait(key, 0), VYX_E_INVALID);
    EXPECT_EQ(vyxEventWait(0, 0), VYX_E_INVALID);
}

TEST(Vyx, OpenBeforeCreateAndAfterTheCreatorClosed)
{
    linktest::VyxNames names;
    uint32_t opened = kNoKey;
    EXPECT_EQ(vyxEventOpen("E", &opened), VYX_E_NOT_FOUND);
    EXPECT_EQ(opened, kNoKey) << "the key is left as it was";
    uint32_t created = 0;
    ASSERT_EQ(vyxEventCreate("E", &created, 0), 1);
    ASSERT_EQ(vyxEventOpen("E", &opened), 0);
    EXPECT_NE(opened, 0u);
    EXPECT_NE(opened, created);
    EXPECT_EQ(vyxEventSet(created), 0);
    EXPECT_EQ(vyxEventWait(opened, 1000), 0);
    // Closing by the creator ends the event for other holders too, so the wait through the opened
    // key fails, and the name is gone until it is created again.
    ASSERT_EQ(vyxEventClose(created), 0);
    EXPECT_EQ(vyxEventWait(opened, 1000), VYX_E_INVALID) << "the creator closed it";
    uint32_t again = kNoKey;
    EXPECT_EQ(vyxEventOpen("E", &again), VYX_E_NOT_FOUND);
    ASSERT_EQ(vyxEventCreate("E", &created, 0), 1);
    ASSERT_EQ(vyxEventOpen("E", &again), 0);
    EXPECT_EQ(vyxEventSet(again), 0);
    EXPECT_EQ(vyxEventWait(created, 1000), 0);
    vyxEventClose(opened);
    vyxEventClose(again);
    vyxEventClose(created);
    // A malformed name sets the key to 0 (7 becomes 0), whereas a name that is not found leaves it
    // alone.
    uint32_t bad = 7;
    EXPECT_LT(vyxEventOpen("a/b", &bad), 0);
    EXPECT_EQ(bad, 0u);
}

TEST(Vyx, EventsWakeAcrossProcesses)
{
    linktest::VyxNames names;
    uint32_t mine = 0;
    ASSERT_EQ(vyxEventCreate("ToChild", &mine, 0), 1);
    // ready tells the parent that the child has its events; go tells the child that it may close
    // them. Both must exist before the fork to be shared.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint32_t in = 0, out = 0;
        int rc = 0;
        if (vyxEventOpen("ToChild", &in) != 0)
            rc = 2;
        else if (vyxEventCreate("ToParent", &out, 0) != 1)
            rc = 3;
        char c = 1;
        // Sent even when rc is already set: the parent holds its own copy of ready[1], so a child
        // that just exited would not give it an end of file.
        if (::write(ready[1], &c, 1) != 1)
            rc = 4;
        if (rc == 0 && vyxEventWait(in, 20000) != 0)
            rc = 5;
        if (rc == 0)
            vyxEventSet(out);
        // Stay until the parent has taken the set (closing would end the event).
        if (rc == 0 && ::read(go[0], &c, 1) != 1)
            rc = 6;
        vyxEventClose(in);
        vyxEventClose(out);
        // The exit code carries the failed step to the parent, and _exit keeps the child from
        // running the destructor of names or the rest of the test program.
        _exit(rc);
    }
    ASSERT_TRUE(readByte(ready[0]));
    uint32_t fromChild = 0;
    ASSERT_EQ(vyxEventOpen("ToParent", &fromChild), 0);
    // This wakes the child's wait on in; the child then sets out, which ends the parent's wait
    // below.
    EXPECT_EQ(vyxEventSet(mine), 0);
    EXPECT_EQ(vyxEventWait(fromChild, 20000), 0);
    char c = 1;
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    // Reaping first guarantees that the child's close is done before the next wait expects an
    // invalid key.
    EXPECT_EQ(reap(pid), 0);
    EXPECT_EQ(vyxEventWait(fromChild, 1000), VYX_E_INVALID) << "the child closed its event";
    vyxEventClose(fromChild);
    vyxEventClose(mine);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

TEST(Vyx, EventOfACreatorThatDiedIsTakenOver)
{
    linktest::VyxNames names;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint32_t k = 0;
        // Ends without closing, as a crashed process would.
        _exit(vyxEventCreate("E", &k, 0) == 1 ? 0 : 1);
    }
    ASSERT_EQ(reap(pid), 0);
    uint32_t opened = 0, created = 0;
    ASSERT_EQ(vyxEventOpen("E", &opened), 0);
    ASSERT_EQ(vyxEventCreate("E", &created, 0), 1);
    EXPECT_EQ(vyxEventSet(created), 0);
    EXPECT_EQ(vyxEventWait(opened, 1000), 0) << "the key opened before the take-over still works";
    vyxEventClose(created);
    vyxEventClose(opened);
}

TEST(Vyx, LockedCompareExchange)
{
    volatile uint32_t word = 0;
    // The arguments are new value, expected value, address. With word 0 the first call stores 1
    // and returns 0; the second expects 0, finds 1 and stores nothing.
    EXPECT_EQ(lockedCompareExchange(1, 0, &word), 0u);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(lockedCompareExchange(1, 0, &word), 1u);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(lockedCompareExchange(0, 1, &word), 1u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(lockedCompareExchange(0, 1, &word), 0u);
    EXPECT_EQ(word, 0u);
}
