// The tavrix program on a private system bus.
#include "BusClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

using tvx::test::BusClient;

// The daemon reads and writes the user configuration under /mnt/config.
TVX_TEST_SANDBOX("/mnt");

namespace {

// Ready turns true at the end of the start-up, announced with
// PropertiesChanged (for clients that keep the properties) and
// StartupFinished.
TEST(TavrixBus, ServesAndBecomesReadyThenLeavesOnSigterm)
{
    tvx::test::PrivateBuses buses;
    tvx::test::TempDir dir;
    ASSERT_TRUE(tvx::test::writeDaemonConfig(dir.file("config.xml"), tvx::test::dataDir() + "/core/config.xml",
                                             {{"DBusUserSession", buses.userAddress()}}));
    tvx::test::Process p;
    ASSERT_TRUE(p.start({tvx::test::buildDir() + "/daemon/tavrix", "-l", "debug", "-p", dir.file("t.log"), "-c",
                         dir.file("config.xml")}));
    BusClient client;
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix", std::chrono::seconds(30)));
    ASSERT_TRUE(client.subscribe("org.freedesktop.DBus.Properties"));
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    // The start-up waits for the user manager, which is not there yet.
    bool ready = true;
    ASSERT_TRUE(client.getReady(ready));
    EXPECT_FALSE(ready);
    tvx::test::DbusMock compositor;
    ASSERT_TRUE(compositor.startCompositor());
    tvx::test::DbusMock userManager;
    ASSERT_TRUE(userManager.startSystemdManager(tvx::test::DbusMock::Bus::User));

    auto sigs = client.collect(2, std::chrono::seconds(30));
    ASSERT_EQ(sigs.size(), 2u);
    EXPECT_EQ(sigs[0].member, "PropertiesChanged");
    const char* iface = nullptr;
    ASSERT_GE(sd_bus_message_read(sigs[0].msg, "s", &iface), 0);
    EXPECT_STREQ(iface, "com.kestrova.tavrix");
    ASSERT_GT(sd_bus_message_enter_container(sigs[0].msg, 'a', "{sv}"), 0);
    ASSERT_GT(sd_bus_message_enter_container(sigs[0].msg, 'e', "sv"), 0);
    const char* prop = nullptr;
    int value = 0;
    ASSERT_GE(sd_bus_message_read(sigs[0].msg, "s", &prop), 0);
    ASSERT_GE(sd_bus_message_read(sigs[0].msg, "v", "b", &value), 0);
    EXPECT_STREQ(prop, "Ready");
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sigs[1].member, "StartupFinished");
    client.drop(sigs);
    ASSERT_TRUE(client.getReady(ready));
    EXPECT_TRUE(ready);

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
