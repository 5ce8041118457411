// The clients of the idle screen, the boot-logo service and the user manager
// against dbusmock peers on a private user bus.
#include "MelvokTest.h"

#include "app/Melvok.h"
#include "dbus/SDBusApp.h"
#include "dbus/SDBusBrisan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

using melvoktest::UserPeers;
using tvx::test::DbusMock;
using tvx::test::PrivateBuses;
using tvx::test::waitFor;
using namespace std::chrono_literals;

namespace {

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

// Runs f with DBUS_SESSION_BUS_ADDRESS pointing nowhere.
template <typename F>
void withoutUserBus(F f)
{
    const std::string old = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tvx-user-bus", 1);
    f();
    setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
}

TEST(IdleScreenClient, CallsWithAndWithoutArgument)
{
    PrivateBuses buses;
    UserPeers peers;
    ASSERT_TRUE(peers.startSnoval());
    ASSERT_TRUE(peers.snoval->addMethod("/com/kestrova/Snoval", "com.kestrova.Snoval", "Show", "s", "", ""));
    auto app = std::make_shared<SDBusApp>();
    app->appExit();
    app->appDBusCall("Show", "text");
    EXPECT_EQ(peers.snovalCalls(), (std::vector<std::string>{"Exit", "Show \"text\""}));

    // No idle screen: the call fails quietly; no user bus: one line.
    peers.stopSnoval();
    testing::internal::CaptureStderr();
    app->appExit();
    withoutUserBus([&] { app->appExit(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Melvok: Failed to open dbus\n");
}

TEST(IdleScreenClient, DelayedExitsComeLaterAndAreBounded)
{
    PrivateBuses buses;
    UserPeers peers;
    ASSERT_TRUE(peers.startSnoval());
    auto app = std::make_shared<SDBusApp>();
    app->delayedExit(1);
    app->delayedExit(2);
    // The caller did not wait for either.
    EXPECT_EQ(peers.exitCalls(), 0u);
    ASSERT_TRUE(waitFor([&] { return peers.exitCalls() >= 1; }));
    ASSERT_TRUE(waitFor([&] { return peers.exitCalls() == 2; }));
    // A thread counts as waiting until its call has returned.
    ASSERT_TRUE(waitFor([&] { return app->exitsPending() == 0; }));

    // Every caller of ShowWdx may ask for one: only so many threads wait.
    peers.snoval->clearCalls();
    testing::internal::CaptureStderr();
    for (int i = 0; i < SDBusApp::scmMaxPendingExits + 12; ++i)
        app->delayedExit(1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "exits of the idle screen already pending, one more dropped"), 12u) << err;
    ASSERT_TRUE(waitFor([&] { return peers.exitCalls() == static_cast<size_t>(SDBusApp::scmMaxPendingExits); }));
}

TEST(UpdateUnit, StartedThroughTheUserManager)
{
    PrivateBuses buses;
    UserPeers peers;
    ASSERT_TRUE(peers.startUserManager());
    testing::internal::CaptureStdout();
    Melvok::startAutoUpdate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Melvok::startAutoUpdate\n");
    bool started = false;
    for (const auto& c : peers.userManagerCalls())
        started = started || c == "StartUnit \"tolvane.service\" \"replace\"";
    EXPECT_TRUE(started) << testing::PrintToString(peers.userManagerCalls());

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    withoutUserBus([] { Melvok::startAutoUpdate(); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Melvok::startAutoUpdate: Failed to open dbus\n");
}

// The boot-logo service, started and ended in the ways it may end.
struct BrisanCase {
    const char* what;
    const char* startCode;     // code of the mock's Start; empty: no signal
    int after;                 // after Start: 0 nothing, 1 Finished(true) from the service,
                               // 2 from another service, 3 the service leaves the bus
    std::chrono::milliseconds limit;
    bool result;
    const char* line;          // expected on standard error ("" none)
};

void PrintTo(const BrisanCase& c, std::ostream* os) { *os << c.what; }

class BootLogoClient : public ::testing::TestWithParam<BrisanCase> {};

TEST_P(BootLogoClient, RunEnds)
{
    const BrisanCase& c = GetParam();
    PrivateBuses buses;
    UserPeers peers;
    ASSERT_TRUE(peers.startBrisan(c.startCode));
    DbusMock other;
    if (c.after == 2)
        ASSERT_TRUE(other.startPlain("com.kestrova.other", "/other", "com.kestrova.other", DbusMock::Bus::User));

    testing::internal::CaptureStderr();
    SDBusBrisan brisan(c.limit);
    auto result = std::async(std::launch::async, [&] { return brisan.run(); });
    if (c.after != 0) {
        // Once Start has been called, the waiting client is there.
        ASSERT_TRUE(waitFor([&] {
            for (const auto& l : peers.brisanCalls())
                if (l == "Start")
                    return true;
            return false;
        }));
    }
    switch (c.after) {
    case 1:
        ASSERT_TRUE(peers.brisanFinished(true));
        break;
    case 2: {
        // Only interface and member count: another sender is taken as well.
        sd_bus* b = nullptr;
        ASSERT_GE(sd_bus_open_user(&b), 0);
        sd_bus_message* m = nullptr;
        ASSERT_GE(sd_bus_message_new_method_call(b, &m, "com.kestrova.other", "/other", "org.freedesktop.DBus.Mock",
                                                 "EmitSignal"),
                  0);
        ASSERT_GE(sd_bus_message_append(m, "sss", "com.kestrova.brisan", "Finished", "b"), 0);
        ASSERT_GE(sd_bus_message_append(m, "av", 1, "b", 1), 0);
        ASSERT_GE(sd_bus_call(b, m, 0, nullptr, nullptr), 0);
        sd_bus_message_unref(m);
        sd_bus_flush_close_unref(b);
        break;
    }
    case 3: {
        // Start is in the mock's log before its reply is sent; a round trip
        // to the mock after it puts the reply on its way before the mock
        // ends (else the client's Start fails as unanswered).
        sd_bus* b = nullptr;
        ASSERT_GE(sd_bus_open_user(&b), 0);
        const int r = sd_bus_call_method(b, "com.kestrova.brisan", "/", "org.freedesktop.DBus.Peer", "Ping",
                                         nullptr, nullptr, nullptr);
        sd_bus_flush_close_unref(b);
        ASSERT_GE(r, 0);
        peers.stopBrisan();
        break;
    }
    }
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    if (*c.line)
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    else
        EXPECT_EQ(err, "");
}

const char* const kFinishedTrue = "self.EmitSignal('com.kestrova.brisan', 'Finished', 'b', [True])";
const char* const kFinishedFalse = "self.EmitSignal('com.kestrova.brisan', 'Finished', 'b', [False])";

INSTANTIATE_TEST_SUITE_P(
    Ends, BootLogoClient,
    ::testing::Values(
        BrisanCase{"finished at once", kFinishedTrue, 0, 120s, true, ""},
        BrisanCase{"finished with false", kFinishedFalse, 0, 120s, false, ""},
        BrisanCase{"finished later", "", 1, 120s, true, ""},
        BrisanCase{"finished by another sender", "", 2, 120s, true, ""},
        BrisanCase{"service leaves the bus", "", 3, 120s, false, "SDBusBrisan: com.kestrova.brisan left the bus\n"},
        BrisanCase{"no end within the limit", "", 0, 300ms, false,
                   "SDBusBrisan: no end of the boot-logo sequence within"}),
    [](const ::testing::TestParamInfo<BrisanCase>& info) {
        std::string name = info.param.what;
        for (auto& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(BootLogoClientMissing, NoServiceOrNoBusEndsAtOnce)
{
    PrivateBuses buses;
    testing::internal::CaptureStderr();
    SDBusBrisan brisan;
    EXPECT_FALSE(brisan.run());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SDBusBrisan: Failed to start brisan: "), std::string::npos);
    testing::internal::CaptureStderr();
    withoutUserBus([&] { EXPECT_FALSE(brisan.run()); });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SDBusBrisan: Failed to open user dbus: "),
              std::string::npos);
}

} // namespace
