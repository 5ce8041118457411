// libdurnak as built here: what its setters leave in the shared memory, as
// the real-time side (and the dump tool) read it.
#include "TestSupport.h"

#include <durnak/Durnak.h>
#include <durnak/DurnakReader.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

// Shared memory objects of these tests stay in this process's own tmpfs.
TVX_TEST_SANDBOX("/dev/shm", "/run");

namespace {

TEST(Durnak, SettersReachTheSharedMemory)
{
    Durnak writer;
    ASSERT_TRUE(writer.Init(true, "tvx-test-state", 390));
    EXPECT_TRUE(writer.setKeyCount(5));
    EXPECT_TRUE(writer.setLedCount(2));
    uint16_t matrix[16];
    for (unsigned i = 0; i < 16; ++i)
        matrix[i] = static_cast<uint16_t>(i * 3);
    EXPECT_TRUE(writer.setLedMatrix(matrix));
    EXPECT_TRUE(writer.setKey(0, true));
    EXPECT_TRUE(writer.setKey(9, true));
    EXPECT_TRUE(writer.setKey(127, true));
    EXPECT_TRUE(writer.setKey(127, false));
    EXPECT_TRUE(writer.setKey(70000, true));
    EXPECT_TRUE(writer.setTempCount(2));
    EXPECT_TRUE(writer.setTemp(0, 42000));
    EXPECT_TRUE(writer.setTemp(1, -5000));
    EXPECT_FALSE(writer.setTemp(32, 1));
    EXPECT_FALSE(writer.setLedMatrix(nullptr));

    durnak::Shared s{};
    std::string error;
    ASSERT_TRUE(durnak::readSnapshot("/tvx-test-state", s, &error)) << error;
    EXPECT_EQ(s.size, 390);
    EXPECT_EQ(s.sequence % 2, 0u);
    EXPECT_EQ(durnak::formatSnapshot(s), "size=390\n"
                                         "keyCount=5\n"
                                         "ledCount=2\n"
                                         "tempCount=2\n"
                                         "keysPressed=0 9\n"
                                         "lastKey=70000 pressed=1\n"
                                         "keyChanges=5\n"
                                         "ledMatrix=0 3 6 9 12 15 18 21 24 27 30 33 36 39 42 45\n"
                                         "temp0=42000\n"
                                         "temp1=-5000\n");

    // The dump tool prints the same.
    tvx::test::Process dump;
    ASSERT_TRUE(dump.start({tvx::test::buildDir() + "/platform/durnak/durnak-dump", "tvx-test-state"}));
    EXPECT_EQ(dump.wait(), 0);
    EXPECT_EQ(dump.out(), durnak::formatSnapshot(s));

    // A second handle attaches to the same object; a fresh create clears it.
    Durnak other;
    ASSERT_TRUE(other.Init(false, "/tvx-test-state", 390));
    EXPECT_TRUE(other.setKeyCount(7));
    ASSERT_TRUE(durnak::readSnapshot("tvx-test-state", s));
    EXPECT_EQ(s.keyCount, 7);
    Durnak fresh;
    ASSERT_TRUE(fresh.Init(true, "tvx-test-state", 390));
    ASSERT_TRUE(durnak::readSnapshot("tvx-test-state", s));
    EXPECT_EQ(s.keyCount, 0);
    EXPECT_EQ(s.keyChanges, 0u);
    ::shm_unlink("/tvx-test-state");
}

TEST(Durnak, RefusedInit)
{
    struct Case {
        bool create;
        std::string name;
        unsigned size;
    } cases[] = {
        {true, "", 390},               // no name
        {true, "/", 390},              // no name either
        {true, "a/b", 390},            // not a single name
        {true, "tvx-small", 100},      // smaller than the layout
        {true, "tvx-huge", 1u << 20},  // larger than the size field
        {false, "tvx-absent", 390},    // attach to nothing
    };
    for (const auto& c : cases) {
        Durnak d;
        EXPECT_FALSE(d.Init(c.create, c.name, c.size)) << c.name;
        EXPECT_FALSE(d.isOpen());
        // Without a shared memory the setters do nothing.
        EXPECT_FALSE(d.setKey(1, true));
        EXPECT_FALSE(d.setTempCount(1));
    }
    // Attaching to an object that libdurnak did not make fails.
    int fd = ::shm_open("/tvx-foreign", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 390), 0);
    ::close(fd);
    Durnak d;
    EXPECT_FALSE(d.Init(false, "tvx-foreign", 390));
    durnak::Shared s{};
    std::string error;
    EXPECT_FALSE(durnak::readSnapshot("tvx-foreign", s, &error));
    EXPECT_EQ(error, "not a durnak object");
    ::shm_unlink("/tvx-foreign");
}

TEST(Durnak, DumpToolErrors)
{
    const std::string tool = tvx::test::buildDir() + "/platform/durnak/durnak-dump";
    tvx::test::Process missing;
    ASSERT_TRUE(missing.start({tool, "tvx-nothing-here"}));
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_EQ(missing.err(), "durnak-dump: tvx-nothing-here: No such file or directory\n");
    tvx::test::Process usage;
    ASSERT_TRUE(usage.start({tool}));
    EXPECT_EQ(usage.wait(), 2);
    EXPECT_EQ(usage.err(), "usage: durnak-dump NAME\n");
}

} // namespace
