// The shared test helpers against the real parts they drive.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <algorithm>

using tvx::test::DbusMock;

namespace {

// Exercises the helpers as other tests use them: private buses, D-Bus mocks and child processes.
// Bus is a plain sd-bus client whose open calls take their address from the environment, so
// PrivateBuses must be constructed before any Bus or mock. The tests then call a mock through this
// client and check either the mock's call record or the reply.
struct Bus {
    sd_bus* b = nullptr;
    // The open result is not kept; on failure b stays null, which the first test asserts against.
    explicit Bus(bool system) { system ? sd_bus_open_system(&b) : sd_bus_open_user(&b); }
    // Accepts null, so a failed open needs no guard here.
    ~Bus() { sd_bus_flush_close_unref(b); }
};

// Compares whole entries, not substrings, and ignores whatever else the mock recorded.
bool contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Harness, PrivateBusesAreExported)
{
    tvx::test::PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    EXPECT_EQ(getenv("DBUS_SYSTEM_BUS_ADDRESS"), buses.systemAddress());
    EXPECT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), buses.userAddress());
    EXPECT_NE(buses.systemAddress(), buses.userAddress());
    Bus sys(true), user(false);
    ASSERT_NE(sys.b, nullptr);
    ASSERT_NE(user.b, nullptr);
    // Needs an answer from the bus, so it shows more than an open handle: the bus also lets this
    // client own a name.
    EXPECT_GE(sd_bus_request_name(sys.b, "com.kestrova.test", 0), 0);
}

TEST(Harness, SystemdManagerMockWithExtras)
{
    tvx::test::PrivateBuses buses;
    DbusMock sysd;
    ASSERT_TRUE(sysd.startSystemdManager(DbusMock::Bus::System));
    Bus sys(true);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(sys.b, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "RestartUnit", &err, &reply, "ss", "a.service",
                                 "replace"),
              0)
        << err.message;
    sd_bus_message_unref(reply);
    // sd-bus takes an "as" argument as a count followed by the elements, here 1 and "A=1"; the
    // mock records it as ["A=1"].
    ASSERT_GE(sd_bus_call_method(sys.b, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "SetEnvironment", &err, nullptr, "as", 1, "A=1"),
              0)
        << err.message;
    // An int, not a bool, because sd-bus stores a 'b' value as an int.
    int status = 0;
    ASSERT_GE(sd_bus_get_property_trivial(sys.b, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                          "org.freedesktop.systemd1.Manager", "ShowStatus", &err, 'b', &status),
              0);
    EXPECT_TRUE(status);
    sd_bus_error_free(&err);
    auto calls = sysd.calls();
    EXPECT_TRUE(contains(calls, "RestartUnit \"a.service\" \"replace\"")) << ::testing::PrintToString(calls);
    EXPECT_TRUE(contains(calls, "SetEnvironment [\"A=1\"]")) << ::testing::PrintToString(calls);
}

TEST(Harness, UserManagerAndLogindMocks)
{
    tvx::test::PrivateBuses buses;
    DbusMock userd, logind;
    // Runs on the user bus while logind runs on the system bus, so both mocks are up side by side.
    ASSERT_TRUE(userd.startSystemdManager(DbusMock::Bus::User));
    ASSERT_TRUE(logind.startTemplate("logind", DbusMock::Bus::System));
    Bus sys(true);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(sys.b, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "Reboot", &err, nullptr, "b", 0),
              0)
        << err.message;
    sd_bus_error_free(&err);
    // The 0 sent as a D-Bus boolean appears in the record in Python's spelling, False.
    EXPECT_TRUE(contains(logind.calls(), "Reboot False")) << ::testing::PrintToString(logind.calls());
}

TEST(Harness, PlainMock)
{
    tvx::test::PrivateBuses buses;
    DbusMock peer;
    ASSERT_TRUE(peer.startPlain("com.kestrova.pellor", "/com/kestrova/pellor", "com.kestrova.pellor",
                                DbusMock::Bus::System));
    // The last argument is Python code run by the mock for each call: it returns the first
    // argument, so "hi" comes back as "hi".
    ASSERT_TRUE(peer.addMethod("/com/kestrova/pellor", "com.kestrova.pellor", "Ping", "s", "s", "ret = args[0]"));
    Bus sys(true);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(sys.b, "com.kestrova.pellor", "/com/kestrova/pellor", "com.kestrova.pellor", "Ping",
                                 &err, &reply, "s", "hi"),
              0);
    const char* s = nullptr;
    // The string read belongs to the reply, so it must be compared before the reply is released.
    sd_bus_message_read(reply, "s", &s);
    EXPECT_STREQ(s, "hi");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
}

TEST(Harness, ProcessExitAndSignal)
{
    tvx::test::Process p;
    ASSERT_TRUE(p.start({"sh", "-c", "echo out; echo err >&2; exit 3"}));
    EXPECT_EQ(p.wait(), 3);
    EXPECT_EQ(p.out(), "out\n");
    EXPECT_EQ(p.err(), "err\n");
    tvx::test::Process q;
    // Sleeps long enough to be still running when the signal arrives.
    ASSERT_TRUE(q.start({"sleep", "30"}));
    ASSERT_TRUE(q.signal(SIGKILL));
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 128 +
    // 9 = 137 for SIGKILL.
    EXPECT_EQ(q.wait(), 128 + SIGKILL);
}

} // namespace
