// File-sharing control against the file-sharing service as a dbusmock peer
// (tests/support/dbusmock/pellor.py) on a private system bus: what is sent
// for the share settings, the USB paths once (and those that failed or
// appeared later), the password.
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "config/XmlCfgVar.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "services/SSmbOps.h"
#include "services/ServiceCtrl.h"
#include "startup/ServiceSteps.h"

#include <gtest/gtest.h>

#include <cstdlib>

using tvx::test::DbusMock;
using tvx::test::LogCapture;

namespace {

// Each test runs SSmbOps::handleSmb(), directly or through ServiceSteps, and compares the mock
// peer's whole call record with an expected list, so an extra, missing or reordered call fails.
// The fixture fills the SettingsDB singleton, from which the code under test reads the share
// switches, USB interfaces and password. Inputs must therefore be set before handleSmb() runs, and
// a peer started if calls are to be recorded. The record accumulates, so tests clear it or start a
// new peer between steps.
std::string pellorTemplate() { return tvx::test::dataDir() + "/../support/dbusmock/pellor.py"; }

// The order of calls matters: the first interface added is expected in UsbPath0, the second in
// UsbPath1. Name and device are the same for each, since the tests compare paths only.
void addUsbIf(const std::string& path)
{
    auto u = std::make_unique<USBIf>();
    u->name = "USB";
    u->dev = "1-1";
    u->path = path;
    SettingsDB::getInstance()->getDevConf()->getUSBIfs()->addDefault(std::move(u));
}

const std::string kSet0 = "Set /com/kestrova/pellor com.kestrova.pellor.UsbPath0 ";
const std::string kSet1 = "Set /com/kestrova/pellor com.kestrova.pellor.UsbPath1 ";

class Smb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        map = SettingsDB::getInstance()->getCfgMap();
        // Both switches start at "0", so handleSmb() without a prior share() takes the stop
        // branch.
        map->emplace(ParamNames::USBmemshare, new XmlCfgVar("0"));
        map->emplace(ParamNames::Usermemshare, new XmlCfgVar("0"));
        SettingsDB::getInstance()->setPasswdCifs("s3cret");
        smb = SettingsDB::getInstance()->getServiceCtrl()->getSmbOps();
        ASSERT_NE(smb, nullptr);
    }
    void share(bool usb, bool user)
    {
        map->at(ParamNames::USBmemshare)->setStr(usb ? "1" : "0");
        map->at(ParamNames::Usermemshare)->setStr(user ? "1" : "0");
    }
    // With paths false the template gets a JSON parameter that leaves the properties out, so that
    // writing them fails.
    bool startPeer(bool paths = true)
    {
        peer = std::make_unique<DbusMock>();
        return peer->startTemplateFile(pellorTemplate(), "com.kestrova.pellor", DbusMock::Bus::System,
                                      paths ? "" : R"({"paths": false})");
    }

    // The peer's calls without the change signals it sends itself.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        // rfind() with position 0 can match at the start only: a line beginning with "emit " gives
        // 0 and is dropped, "StopSmb" gives npos and is kept.
        for (const std::string& c : peer->calls())
            if (c.rfind("emit ", 0) != 0)
                out.push_back(c);
        return out;
    }

    // Declared first so that it is destroyed last: the peer goes while its bus is still there.
    tvx::test::PrivateBuses buses;
    std::shared_ptr<CfgObjMap> map;
    Service::SSmbOps* smb = nullptr;
    std::unique_ptr<DbusMock> peer;
};

using Calls = std::vector<std::string>;

TEST_F(Smb, SharingFollowsTheSettings)
{
    addUsbIf("/media/usb0");
    ASSERT_TRUE(startPeer());
    struct Case {
        const char* what;
        bool usb, user;
        Calls calls;
    } cases[] = {
        {"off: only StopSmb, no paths", false, false, {"StopSmb"}},
        {"USB drives: the one path, then StartSmb and the password", true, false,
         {kSet0 + "\"/media/usb0\"", "StartSmb False True", "SetPassword \"s3cret\""}},
        {"again: no paths", true, false, {"StartSmb False True", "SetPassword \"s3cret\""}},
        {"user memory", false, true, {"StartSmb True False", "SetPassword \"s3cret\""}},
        {"both", true, true, {"StartSmb True True", "SetPassword \"s3cret\""}},
        {"off again", false, false, {"StopSmb"}},
    };
    // The rows are one sequence on the same smb object. The path sent in the second row stays
    // sent, so the later rows expect no Set, even after sharing changes.
    for (const auto& c : cases) {
        peer->clearCalls();
        // share() takes USB first, but StartSmb carries user memory first: share(true, false) is
        // expected as "StartSmb False True".
        share(c.usb, c.user);
        smb->handleSmb();
        EXPECT_EQ(calls(), c.calls) << c.what;
    }
}

// Off at the start, switched on by a reconfiguration: the paths go then.
// The start-up's step is the same call.
TEST_F(Smb, PathsAtTheFirstStartAndAnEmptyPassword)
{
    addUsbIf("/media/usb0");
    addUsbIf("/media/usb1");
    addUsbIf("/media/usb2"); // not sent
    SettingsDB::getInstance()->setPasswdCifs("");
    ASSERT_TRUE(startPeer());
    ServiceSteps::configureFileSharing();
    EXPECT_EQ(calls(), Calls{"StopSmb"});
    peer->clearCalls();
    share(false, true);
    ServiceSteps::configureFileSharing();
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(calls(), (Calls{kSet0 + "\"/media/usb0\"", kSet1 + "\"/media/usb1\"", "StartSmb True False",
                                   "SetPassword \"\""}));
    // True although the third interface was never written: only the two property slots count.
    EXPECT_TRUE(smb->pathsSent());
}

// The paths count as sent only once the peer took them; a USB interface
// that appears later is still sent.
TEST_F(Smb, PathsThatFailedOrCameLaterAreSentAgain)
{
    LogCapture log;
    addUsbIf("/media/usb0");
    share(true, false);
    // No peer: nothing is sent, the daemon goes on.
    smb->handleSmb();
    EXPECT_FALSE(smb->pathsSent());
    // The match ends at the minus sign, so the error value itself is not compared.
    EXPECT_TRUE(log.contains("[error]SSmbOps::writeUsbPaths: Failed set property: -"));

    // A peer without the properties refuses them.
    ASSERT_TRUE(startPeer(false));
    smb->handleSmb();
    EXPECT_FALSE(smb->pathsSent());
    // The peer records a Set even when it refuses it, and the start and the password still follow
    // the failed write.
    EXPECT_EQ(calls(), (Calls{kSet0 + "\"/media/usb0\"", "StartSmb False True", "SetPassword \"s3cret\""}));
    peer.reset();

    ASSERT_TRUE(startPeer());
    smb->handleSmb();
    EXPECT_TRUE(smb->pathsSent());
    EXPECT_EQ(calls(), (Calls{kSet0 + "\"/media/usb0\"", "StartSmb False True", "SetPassword \"s3cret\""}));

    peer->clearCalls();
    addUsbIf("/media/usb1");
    EXPECT_FALSE(smb->pathsSent());
    smb->handleSmb();
    // Only the new path is written; usb0, already accepted, is not repeated.
    EXPECT_EQ(calls(), (Calls{kSet1 + "\"/media/usb1\"", "StartSmb False True", "SetPassword \"s3cret\""}));
}

TEST_F(Smb, NoSystemBus)
{
    LogCapture log;
    // Copied into a string because the setenv() below may invalidate the pointer that getenv()
    // returned.
    const std::string saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    addUsbIf("/media/usb0");
    // Two runs are needed to reach all four messages: with both switches at "0" this one fails in
    // stopSmb, the one after share() in the other three.
    smb->handleSmb();
    share(true, true);
    smb->handleSmb();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    for (const char* line :
         {"[error]SSmbOps::stopSmb: Failed to open dbus\n", "[error]SSmbOps::writeUsbPaths: Failed to open dbus\n",
          "[error]SSmbOps::startSmb: Failed to open dbus\n", "[error]SSmbOps::setPassword: Failed to open dbus\n"})
        EXPECT_TRUE(log.contains(line)) << line << log.text();
    EXPECT_FALSE(smb->pathsSent());
}

} // namespace
