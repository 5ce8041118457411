// The service registry and the bus-server service.
#include "BusClient.h"
#include "TestSupport.h"

#include "core/SettingsDB.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Checks a service registry with fake services, then the bus-server service on its own. The fakes
// report through two globals: one points to a list where each late initialisation appends its
// kind, the other counts destroyed fakes, which shows who owns a service after registration. The
// later tests take the bus-server service through its life: calls without a manager, then init,
// start and stop on private buses. The last one follows the connection's lock through that cycle
// while a second thread sends a signal under it.
std::vector<int>* gCalls = nullptr;
int gDestroyed = 0;

class FakeService : public Service::ServiceBase {
public:
    // The section pointer is kept as given, so a string passed here must outlive the fake.
    FakeService(Service::ServiceTypeE t, const std::string* section = nullptr)
        : ServiceBase("Fake"), type(t), section(section) {}
    ~FakeService() override { ++gDestroyed; }
    Service::ServiceTypeE getType() const override { return type; }
    bool isType(Service::ServiceTypeE t) const override { return t == type; }
    void lateInit() override
    {
        // Records only while a test has set the list; otherwise the call leaves no trace.
        if (gCalls)
            gCalls->push_back(type);
    }
    const sd_bus_vtable* getBusVTable() const override { return nullptr; }
    const std::string* getDBusSection() const override { return section; }

private:
    Service::ServiceTypeE type;
    const std::string* section;
};

TEST(ServiceCtrl, OneServicePerKind)
{
    // Fakes destroyed in other tests count too, so the counter starts afresh here.
    gDestroyed = 0;
    ServiceCtrl reg;
    auto* first = new FakeService(Service::eBuzzer);
    EXPECT_TRUE(reg.registerService(first));
    // The registry owns what it is given even when it refuses it: the second buzzer is deleted
    // within the call, so the count is already 1 while the first stays registered.
    EXPECT_FALSE(reg.registerService(new FakeService(Service::eBuzzer)));
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(reg.getService(Service::eBuzzer).get(), first);
    EXPECT_EQ(reg.getService(Service::eSysOps), nullptr);
    EXPECT_FALSE(reg.registerService(nullptr));
    EXPECT_TRUE(reg.unregisterService(Service::eBuzzer));
    EXPECT_FALSE(reg.unregisterService(Service::eBuzzer));
    // Unregistering destroyed the first fake as well: 1 refused plus 1 removed.
    EXPECT_EQ(gDestroyed, 2);
}

TEST(ServiceCtrl, TypedGetterChecksTheClass)
{
    ServiceCtrl reg;
    EXPECT_EQ(reg.getDBusSrvOps(), nullptr);
    reg.registerService(new FakeService(Service::eDBusSrvOps));
    EXPECT_EQ(reg.getDBusSrvOps(), nullptr); // kind 7 holds another class
}

TEST(ServiceCtrl, WalksInKindOrder)
{
    std::vector<int> calls;
    gCalls = &calls;
    ServiceCtrl reg;
    for (auto t : {Service::eConnManCtrl, Service::eScreenOps, Service::eClientHwOps, Service::eHwMonOps,
                   Service::eFileOps, Service::eSysOps})
        reg.registerService(new FakeService(t));
    // The walk follows the container's own order, so the kinds come out ascending.
    for (const auto& entry : *reg.getServices())
        entry.second->lateInit();
    // The list is a local of this test; a pointer left behind would dangle for later fakes.
    gCalls = nullptr;
    EXPECT_EQ(calls, (std::vector<int>{0, 4, 5, 6, 8, 10}));
}

TEST(ServiceCtrl, DaemonServicesRegisterThemselves)
{
    // Nothing is registered here: the shared registry was filled while static objects were built.
    auto reg = SettingsDB::getInstance()->getServiceCtrl();
    auto* bus = reg->getDBusSrvOps();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->getName(), "DBusSrvOps");
    EXPECT_TRUE(bus->isType(Service::eDBusSrvOps));
    EXPECT_FALSE(bus->isType(Service::eBuzzer));
    EXPECT_EQ(bus->getBusVTable(), nullptr);
    EXPECT_EQ(bus->getDBusSection(), nullptr);
}

TEST(SDBusSrvOps, ForwardersWithoutManagerDoNothing)
{
    Service::SDBusSrvOps ops;
    EXPECT_FALSE(ops.start());
    EXPECT_FALSE(ops.stop());
    EXPECT_EQ(ops.getDBus(), nullptr);
    EXPECT_EQ(ops.getDBusMtx(), nullptr);
    ops.signalEventList(new std::list<CHwObj>{{1, 1}}, CHwObjTypE::eKey); // freed, not leaked
    std::pair<uint8_t, bool> ev{1, true};
    ops.signalEvent(&ev, CHwObjTypE::eDigitalIn);
    ops.addSysEvent(SysEventE::eTouchCalOk);
    ops.signalDBusBoolEvent("BackedupLogo", "fileops", true);
}

TEST(SDBusSrvOps, InitStartStop)
{
    // Declared first, so the buses are destroyed last and outlive the service that connects to
    // them.
    tvx::test::PrivateBuses buses;
    Service::SDBusSrvOps ops;
    ops.init();
    ops.init(); // a second manager replaces the first
    ASSERT_TRUE(ops.start());
    // start() may return before the connection exists, hence the wait.
    ASSERT_TRUE(tvx::test::waitFor([&] { return ops.getDBus() != nullptr; }));
    EXPECT_NE(ops.getDBusMtx(), nullptr);
    EXPECT_TRUE(ops.stop());
    EXPECT_FALSE(ops.stop());
    ops.signalEventList(new std::list<CHwObj>{{1, 1}}, CHwObjTypE::eKey);
}

// Plug-ins get the connection's lock as a plain std::mutex that stays valid
// for the daemon's life, and use the connection under it.
TEST(SDBusSrvOps, BusLockForPlugIns)
{
    static_assert(std::is_same_v<decltype(std::declval<Service::SDBusSrvOps&>().getDBusMtx()), std::mutex*>);
    tvx::test::PrivateBuses buses;
    tvx::test::BusClient client;
    // Subscribed before the plug-in thread sends, as a signal emitted earlier would not be
    // delivered.
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    Service::SDBusSrvOps ops;
    ops.init();
    // The lock is available after init(), before any connection exists.
    std::mutex* lock = ops.getDBusMtx();
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(ops.start());
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    // The connection is handed out once its name request has returned,
    // which can be a moment after the bus tells others of the name.
    ASSERT_TRUE(tvx::test::waitFor([&] {
        std::lock_guard<std::mutex> lk(*lock);
        return ops.getDBus() != nullptr;
    }));
    // A plug-in thread sends a signal of its own while the bus thread serves.
    std::thread plugin([&] {
        // An sd-bus connection is not thread-safe, so the lock is held from fetching the pointer
        // until the flush is done.
        std::lock_guard<std::mutex> lk(*lock);
        sd_bus* b = ops.getDBus();
        ASSERT_NE(b, nullptr);
        EXPECT_GE(sd_bus_emit_signal(b, "/com/kestrova/tavrix", "com.kestrova.tavrix", "DigitalIn", "yb", 9, 1), 0);
        EXPECT_GE(sd_bus_flush(b), 0);
    });
    plugin.join();
    auto sigs = client.collect(1);
    ASSERT_EQ(sigs.size(), 1u);
    uint8_t index = 0;
    // sd-bus reads a "b" into an int; a C++ bool would be too small for what it writes.
    int state = 0;
    ASSERT_GE(sd_bus_message_read(sigs[0].msg, "yb", &index, &state), 0);
    EXPECT_EQ(index, 9);
    client.drop(sigs);

    EXPECT_TRUE(ops.stop());
    EXPECT_EQ(ops.getDBusMtx(), nullptr);
    // What was handed out before the stop is still the lock.
    lock->lock();
    lock->unlock();
    ops.init();
    // The new manager hands out the same mutex, so a pointer kept across a restart still guards
    // the connection.
    EXPECT_EQ(ops.getDBusMtx(), lock);
}

} // namespace
