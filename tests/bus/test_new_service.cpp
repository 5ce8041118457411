// A service plugs in with a file of its own: it registers itself while the
// static objects are built, the bus server publishes its table and the
// start-up runs its lateInit. Nothing else is wired for it.
#include "BusClient.h"
#include "TestSupport.h"

#include "core/SettingsDB.h"
#include "dbus/TavrixManager.h"
#include "services/SConnManCtrl.h"
#include "services/ServiceCtrl.h"
#include "startup/ServiceSteps.h"

#include <gtest/gtest.h>

namespace {

// A kind no real service has.
constexpr auto kProbeKind = static_cast<Service::ServiceTypeE>(100);

int gLateInits = 0;

int methodPing(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "s", "pong"); }

const sd_bus_vtable kProbeTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Ping", "", "s", methodPing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

class ProbeService : public Service::ServiceBase {
public:
    ProbeService() : ServiceBase("Probe") {}
    Service::ServiceTypeE getType() const override { return kProbeKind; }
    bool isType(Service::ServiceTypeE t) const override { return t == kProbeKind; }
    void lateInit() override { ++gLateInits; }
    const sd_bus_vtable* getBusVTable() const override { return kProbeTable; }
    const std::string* getDBusSection() const override { return &section; }

private:
    const std::string section = "probe";
};

} // namespace

TVX_REGISTER_SERVICE(ProbeService)

namespace {

TEST(NewService, RegistersItselfIsPublishedAndLateInitialised)
{
    auto reg = SettingsDB::getInstance()->getServiceCtrl();
    ASSERT_NE(reg->getService(kProbeKind), nullptr);

    // The private buses first: the daemon's own services take part in the
    // walk too (the network service asks the system bus for ConnMan).
    tvx::test::PrivateBuses buses;
    const int before = gLateInits;
    ServiceSteps::lateInitServices();
    EXPECT_EQ(gLateInits, before + 1);

    TavrixManager mgr;
    mgr.start();
    tvx::test::BusClient client;
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    sd_bus_message* reply = client.callAt("/com/kestrova/tavrix/probe", "com.kestrova.tavrix.probe", "Ping", "");
    ASSERT_NE(reply, nullptr) << client.lastError;
    const char* text = nullptr;
    ASSERT_GE(sd_bus_message_read(reply, "s", &text), 0);
    EXPECT_STREQ(text, "pong");
    sd_bus_message_unref(reply);
    mgr.stop();
    // The network service's watcher (no ConnMan here) ends with the buses.
    if (auto* net = reg->getConnManCtrl())
        net->stopWatcher();
}

} // namespace
