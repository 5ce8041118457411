// The system operations service on the daemon's bus server, on a private
// system bus: fresh service objects, the clock stand-in, the mailbox.
#pragma once

#include "BusClient.h"
#include "SysOpsTest.h"

#include "config/XmlCfgVar.h"
#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/ParamE.h"
#include "core/SettingsDB.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <memory>

namespace sysops {

using tvx::test::BusClient;

class SysOpsBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ownNetwork());
        ASSERT_TRUE(buses.ok());
        useTestZone();
        setValue("IsHypervisorSys", "0");
        setValue("ActivateNtpClient", "0");
        setSavedNet(SavedNet{});
        ensureParam("TimeZone", eTimeZone, "130");
        ensureParam("ActivateDaylightSavingTime", eActivateDaylightSavingTime, "0");
        ASSERT_TRUE(setHostname("before"));
        net = freshConnManCtrl();
        ops = freshSysOps();
        ASSERT_NE(ops, nullptr);
        ASSERT_NE(net, nullptr);
        ops->lateInit();
        // 2024-01-15 08:30:20 local time (winter).
        clock = std::make_shared<FakeClock>(utc(2024, 1, 15, 7, 30, 20));
        ops->setClock(clock);
        drainEvents();
        // The bus server as the daemon runs it: the service's worker answers
        // its calls through it.
        server = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps();
        ASSERT_NE(server, nullptr);
        server->init();
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    }
    void TearDown() override
    {
        if (ops)
            ops->stopWorker();
        if (server)
            server->stop();
        net = freshConnManCtrl(); // a watcher of the test ends here
    }

    static void ensureParam(const std::string& name, ParamE id, const std::string& value)
    {
        auto map = SettingsDB::getInstance()->getCfgMap();
        if (!map->exists(id))
            map->emplace(name, id, new XmlCfgVar(value));
        map->at(id)->setStr(value);
    }
    static std::string param(ParamE id) { return SettingsDB::getInstance()->getCfgMap()->at(id)->getStr(); }

    // The events posted since the last call, as "id:text".
    static std::vector<std::string> drainEvents()
    {
        std::vector<std::string> out;
        EventHandler::Event ev;
        while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(ev))
            out.push_back(std::to_string(ev.id) + (ev.hasData ? ":" + ev.data.text : ""));
        return out;
    }

    // An empty reply (true) or the error's name in client.lastError.
    bool ok(sd_bus_message* reply)
    {
        const bool good = reply != nullptr;
        sd_bus_message_unref(reply);
        return good;
    }

    tvx::test::PrivateBuses buses;
    tvx::test::LogCapture log{Log::eDebug};
    BusClient client;
    std::shared_ptr<FakeClock> clock;
    Service::SConnManCtrl* net = nullptr;
    Service::SSysOps* ops = nullptr;
    Service::SDBusSrvOps* server = nullptr;
};

} // namespace sysops
