// The tavrix program on a private system bus.
#include "BusClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

using tvx::test::BusClient;

// The daemon reads and writes the user configuration under /mnt/config.
TVX_TEST_SANDBOX("/mnt");

namespace {

TEST(TavrixBus, ServesAndBecomesReadyThenLeavesOnSigterm)
{
    tvx::test::PrivateBuses buses;
    tvx::test::TempDir dir;
    // Start-up waits for the user manager on the user bus.
    tvx::test::DbusMock userManager;
    ASSERT_TRUE(userManager.startSystemdManager(tvx::test::DbusMock::Bus::User));
    ASSERT_TRUE(tvx::test::writeDaemonConfig(dir.file("config.xml"), tvx::test::dataDir() + "/core/config.xml",
                                             {{"DBusUserSession", buses.userAddress()}}));
    tvx::test::Process p;
    ASSERT_TRUE(p.start({tvx::test::buildDir() + "/daemon/tavrix", "-l", "debug", "-p", dir.file("t.log"), "-c",
                         dir.file("config.xml")}));
    BusClient client;
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix", std::chrono::seconds(30)));
    bool ready = false;
    ASSERT_TRUE(tvx::test::waitFor([&] { return client.getReady(ready) && ready; }));
    // The daemon-configuration value bound to id 132 is readable by number.
    sd_bus_message* reply = client.call("GetParamString", "u", 132u);
    ASSERT_NE(reply, nullptr);
    const char* s = nullptr;
    sd_bus_message_read(reply, "s", &s);
    EXPECT_STREQ(s, "urn:kestrova:panel");
    sd_bus_message_unref(reply);
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(client.hasOwner("com.kestrova.tavrix"));
}

} // namespace
