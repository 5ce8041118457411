// libgrelm as built here: the record of emitted keys and the device name.
#include "TestSupport.h"

#include <grelm/Grelm.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace {

TEST(Grelm, RecordsWhatItEmits)
{
    // The record belongs to the class and outlives the Grelm that filled it, so the test empties
    // it before it counts entries and again at its end.
    Grelm::clearRecordedEvents();
    ::mkdir("/run/grelm", 0755);  // /run is this test binary's own tmpfs
    ::unlink(Grelm::kEventLog);
    {
        auto kbd = std::make_unique<Grelm>();
        EXPECT_TRUE(kbd->InitKeys(250, 33));
        kbd->UseSem();
        EXPECT_TRUE(kbd->SendGrelmEvent("F1"));
        EXPECT_TRUE(kbd->SendGrelmEvent("a", true));
        EXPECT_TRUE(kbd->SendGrelmEvent("a", false));
        // The refused call leaves no entry: expected holds five lines, one for each of the five
        // calls before it.
        EXPECT_FALSE(kbd->SendGrelmEvent(""));
    }
    const std::vector<std::string> expected = {"init 250 33", "usesem", "stroke F1", "press a", "release a"};
    EXPECT_EQ(Grelm::recordedEvents(), expected);
    EXPECT_EQ(tvx::test::readFile(Grelm::kEventLog), "init 250 33\nusesem\nstroke F1\npress a\nrelease a\n");
    Grelm::clearRecordedEvents();
    EXPECT_TRUE(Grelm::recordedEvents().empty());
    ::unlink(Grelm::kEventLog);
    ::rmdir("/run/grelm");
}

TEST(Grelm, DeviceNameSetByTests)
{
    Grelm kbd;
    EXPECT_EQ(kbd.getDeviceName(), Grelm::kDefaultDeviceName);
    // kbd exists before the name changes and still reports the new one, so the name is looked up
    // at the call, not kept from construction.
    Grelm::setDeviceName("test keyboard");
    EXPECT_EQ(kbd.getDeviceName(), "test keyboard");
    Grelm::setDeviceName(Grelm::kDefaultDeviceName);
}

TEST(Grelm, SharedBetweenThreads)
{
    Grelm::clearRecordedEvents();
    Grelm kbd;
    kbd.UseSem();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&kbd] {
            for (int i = 0; i < 50; ++i)
                kbd.SendGrelmEvent("k");
        });
    for (auto& t : threads)
        t.join();
    // One usesem entry plus 4 threads times 50 strokes gives 201; an entry lost between threads
    // would lower the count.
    EXPECT_EQ(Grelm::recordedEvents().size(), 201u);
    Grelm::clearRecordedEvents();
}

} // namespace
