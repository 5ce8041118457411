// Unit control against the service manager and logind as dbusmock peers, and
// the start-up steps built on it: environment file and OPC UA unit.
#include "AppsTest.h"
#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "services/SSysDUnitCtrl.h"
#include "services/ServiceCtrl.h"
#include "startup/SystemCtrl.h"

#include <gtest/gtest.h>

#include <cstdlib>

using tvx::test::called;
using tvx::test::DbusMock;
using tvx::test::LogCapture;
namespace P = ParamNames;

namespace {

Service::SSysDUnitCtrl* units() { return SettingsDB::getInstance()->getServiceCtrl()->getSysDUnitCtrl(); }

void set(const char* name, const std::string& value) { SettingsDB::getInstance()->getCfgMap()->getAt(name)->setStr(value); }

std::vector<std::string> callsOf(const DbusMock& mock, const std::string& member)
{
    std::vector<std::string> out;
    for (const auto& c : mock.calls())
        if (c.rfind(member + " ", 0) == 0)
            out.push_back(c);
    return out;
}

// Points one bus variable at a socket that does not exist while alive.
class NoBus {
public:
    explicit NoBus(const char* var) : var(var)
    {
        const char* v = getenv(var);
        saved = v ? v : "";
        setenv(var, "unix:path=/nonexistent/tvx-bus-socket", 1);
    }
    ~NoBus() { setenv(var, saved.c_str(), 1); }

private:
    const char* var;
    std::string saved;
};

TEST(SysDUnitCtrl, IsRegisteredWithoutBusMembers)
{
    auto* u = units();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->getType(), Service::eSysDUnitCtrl);
    EXPECT_TRUE(u->isType(Service::eSysDUnitCtrl));
    EXPECT_FALSE(u->isType(Service::eScreenOps));
    EXPECT_EQ(u->getName(), "SysDUnitCtrl");
    EXPECT_EQ(u->getBusVTable(), nullptr);
    EXPECT_EQ(u->getDBusSection(), nullptr);
    EXPECT_TRUE(Service::SSysDUnitCtrl::isService("a.service"));
    EXPECT_TRUE(Service::SSysDUnitCtrl::isService("a.service.d/x"));
    EXPECT_FALSE(Service::SSysDUnitCtrl::isService("x.target"));
    EXPECT_FALSE(Service::SSysDUnitCtrl::isService("a.servic"));
}

TEST(SysDUnitCtrl, UnitCallsReachTheSystemAndUserManagers)
{
    tvx::test::PrivateBuses buses;
    DbusMock sys, user;
    ASSERT_TRUE(sys.startSystemdManager(DbusMock::Bus::System));
    ASSERT_TRUE(user.startSystemdManager(DbusMock::Bus::User));
    auto* u = units();
    struct Case {
        std::function<void()> call;
        const DbusMock* manager;
        std::string expected; // call log line
        std::string debugLine; // "" when none
    } cases[] = {
        {[&] { u->startUnit("a.service", "replace", false); }, &sys, "StartUnit \"a.service\" \"replace\"", ""},
        {[&] { u->stopUnit("b.service", "replace", false); }, &sys, "StopUnit \"b.service\" \"replace\"", ""},
        {[&] { u->restartUnit("c.service", "fail", false); }, &sys, "RestartUnit \"c.service\" \"fail\"", ""},
        // Only a hint: the request is sent all the same.
        {[&] { u->startUnit("x.target", "replace", false); }, &sys, "StartUnit \"x.target\" \"replace\"",
         "[debug]SSysDUnitCtrl: Failed to start x.target\n"},
        {[&] { u->stopUnit("y.timer", "replace", false); }, &sys, "StopUnit \"y.timer\" \"replace\"",
         "[debug]SSysDUnitCtrl: Failed to stop y.timer\n"},
        {[&] { u->restartUnit("z.socket", "replace", false); }, &sys, "RestartUnit \"z.socket\" \"replace\"",
         "[debug]SSysDUnitCtrl: Failed to restart z.socket\n"},
        {[&] { u->startUnit("m.service.d", "replace", false); }, &sys, "StartUnit \"m.service.d\" \"replace\"", ""},
        {[&] { u->startUnitUser("tolvane.service", "replace"); }, &user, "StartUnit \"tolvane.service\" \"replace\"",
         ""},
        {[&] { u->stopUnitUser("u1.service", "replace"); }, &user, "StopUnit \"u1.service\" \"replace\"", ""},
        {[&] { u->restartUnitUser("u2.service", "replace"); }, &user, "RestartUnit \"u2.service\" \"replace\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        LogCapture log(Log::eDebug);
        c.call();
        EXPECT_TRUE(called(*c.manager, c.expected)) << ::testing::PrintToString(c.manager->calls());
        // The manager's error replies (unknown units) are not reported.
        EXPECT_EQ(log.text(), c.debugLine);
    }
    // Nothing crossed over to the other manager.
    EXPECT_FALSE(called(sys, "StartUnit \"tolvane.service\" \"replace\""));
    EXPECT_FALSE(called(user, "StartUnit \"a.service\" \"replace\""));
}

TEST(SysDUnitCtrl, EnvironmentAndReboot)
{
    tvx::test::PrivateBuses buses;
    DbusMock sys, logind;
    ASSERT_TRUE(sys.startSystemdManager(DbusMock::Bus::System));
    ASSERT_TRUE(logind.startTemplate("logind", DbusMock::Bus::System));
    auto* u = units();
    LogCapture log(Log::eDebug);
    u->setEnv("A=1");
    u->setEnv("B", "");
    u->setEnv("=x");
    u->reboot();
    EXPECT_EQ(callsOf(sys, "SetEnvironment"),
              (std::vector<std::string>{"SetEnvironment [\"A=1\"]", "SetEnvironment [\"B=\"]", "SetEnvironment [\"=x\"]"}));
    EXPECT_TRUE(called(logind, "Reboot False")) << ::testing::PrintToString(logind.calls());
    EXPECT_EQ(log.text(), "");

    // A line that is no valid text never reaches the manager.
    log.clear();
    sys.clearCalls();
    u->setEnv("C=\xff");
    EXPECT_EQ(log.text(), "[error]SSysDUnitCtrl: Failed to append dbus msg\n"
                          "[error]SSysDUnitCtrl: Failed to set environment: C=\xff\n");
    EXPECT_TRUE(callsOf(sys, "SetEnvironment").empty());
}

TEST(SysDUnitCtrl, RefusedOrUnreachableCallsAreLogged)
{
    tvx::test::PrivateBuses buses;
    {
        // A bus without the managers: the calls fail.
        LogCapture log(Log::eDebug);
        units()->setEnv("A=1");
        units()->reboot();
        units()->startUnit("a.service", "replace", false);
        EXPECT_EQ(log.text(), "[error]SSysDUnitCtrl: Failed to set environment: A=1\n"
                              "[error]SSysDUnitCtrl: Failed to reboot\n");
    }
    {
        NoBus none("DBUS_SYSTEM_BUS_ADDRESS");
        LogCapture log(Log::eDebug);
        units()->setEnv("A=1");
        units()->reboot();
        units()->restartUnit("a.service", "replace", false);
        EXPECT_EQ(log.text(), "[error]SSysDUnitCtrl: Failed to open dbus\n"
                              "[error]SSysDUnitCtrl: Failed to open dbus\n"
                              "[error]SSysDUnitCtrl: Failed to open dbus\n");
    }
    {
        NoBus none("DBUS_SESSION_BUS_ADDRESS");
        LogCapture log(Log::eDebug);
        units()->startUnitUser("a.service", "replace");
        EXPECT_EQ(log.text(), "[error]SSysDUnitCtrl: Failed to open dbus\n");
    }
}

TEST(SysDUnitCtrl, UserBusProbe)
{
    tvx::test::PrivateBuses buses;
    {
        NoBus none("DBUS_SESSION_BUS_ADDRESS");
        LogCapture log(Log::eDebug);
        EXPECT_FALSE(units()->getUserBusStatus());
        EXPECT_EQ(log.text(), "[error]SSysDUnitCtrl: Failed to open user dbus\n");
    }
    {
        // The bus is up but the user manager is not there yet.
        LogCapture log(Log::eDebug);
        EXPECT_FALSE(units()->getUserBusStatus());
        EXPECT_EQ(log.text(), "");
    }
    for (bool showStatus : {true, false}) {
        // The property's value does not matter, only the answer.
        DbusMock user;
        ASSERT_TRUE(user.startTemplate("systemd", DbusMock::Bus::User));
        ASSERT_TRUE(user.addPropertyBool("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "ShowStatus",
                                         showStatus));
        EXPECT_TRUE(units()->getUserBusStatus()) << showStatus;
    }
    // A manager on the system bus does not count.
    DbusMock sys;
    ASSERT_TRUE(sys.startSystemdManager(DbusMock::Bus::System));
    EXPECT_FALSE(units()->getUserBusStatus());
}

TEST(StartupSteps, OpcUaUnitMatrix)
{
    tvx::test::PrivateBuses buses;
    DbusMock sys;
    ASSERT_TRUE(sys.startSystemdManager(DbusMock::Bus::System));
    set(P::OpcUaService, "opcua-server.service");
    SystemCtrl ctrl;
    struct Case {
        const char* active; // nullptr: parameter not set yet
        bool allow;
        bool restarts;
    } cases[] = {
        {nullptr, true, false}, {nullptr, false, false}, {"1", true, true},  {"1", false, false},
        {"0", true, false},     {"0", false, false},     {"2", true, false}, {"", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.active ? c.active : "(missing)") + (c.allow ? " allowed" : " not allowed"));
        if (c.active)
            set(P::ActivateOpcUaServer, c.active);
        sys.clearCalls();
        ctrl.configOpcUA(c.allow);
        std::vector<std::string> calls;
        for (const char* member : {"StartUnit", "StopUnit", "RestartUnit"})
            for (const auto& call : callsOf(sys, member))
                calls.push_back(call);
        ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
        EXPECT_EQ(calls[0], std::string(c.restarts ? "RestartUnit" : "StopUnit") + " \"opcua-server.service\" \"replace\"");
    }
}

TEST(StartupSteps, EnvironmentFileGoesToTheSystemManager)
{
    tvx::test::PrivateBuses buses;
    DbusMock sys;
    ASSERT_TRUE(sys.startSystemdManager(DbusMock::Bus::System));
    tvx::test::TempDir dir;
    tvx::test::writeFile(dir.file("env"), "TVX_E1=1\nnoequals\n\nTVX_E2=x=y\n=empty\nTVX_E3= spaced \nTVX_LAST=z");
    set(P::EnvPath, dir.file("env"));
    SystemCtrl ctrl;
    LogCapture log(Log::eDebug);
    // The daemon's own environment first (before its threads start), the
    // system manager's in a later step.
    ctrl.readAndSetEnv();
    EXPECT_STREQ(getenv("TVX_E1"), "1");
    EXPECT_STREQ(getenv("TVX_E2"), "x=y");
    EXPECT_STREQ(getenv("TVX_E3"), " spaced ");
    EXPECT_STREQ(getenv("TVX_LAST"), "z");
    EXPECT_TRUE(callsOf(sys, "SetEnvironment").empty());
    ctrl.passEnvToManager();
    EXPECT_EQ(callsOf(sys, "SetEnvironment"),
              (std::vector<std::string>{"SetEnvironment [\"TVX_E1=1\"]", "SetEnvironment [\"TVX_E2=x=y\"]",
                                        "SetEnvironment [\"=empty\"]", "SetEnvironment [\"TVX_E3= spaced \"]",
                                        "SetEnvironment [\"TVX_LAST=z\"]"}));
    EXPECT_FALSE(log.contains("[error]"));

    // Switched off: nothing is read, sent or logged.
    set(P::EnvPath, "Unused");
    sys.clearCalls();
    log.clear();
    ctrl.readAndSetEnv();
    ctrl.passEnvToManager();
    EXPECT_TRUE(sys.calls().empty());
    EXPECT_EQ(log.text(), "");
}

} // namespace
