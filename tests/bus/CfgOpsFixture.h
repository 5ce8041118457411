// The configuration service and the bus server on a private system bus,
// with the user configuration in a private /mnt/config (the binary's mount
// sandbox). Load, save and reset run on the file service's worker, which
// answers through the bus server's service: both are the fixture's own.
#pragma once

#include "BusClient.h"
#include "TestSupport.h"

#include "config/FavList.h"
#include "config/QXACfgParser.h"
#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/SettingsDB.h"
#include "services/SCfgOps.h"
#include "services/SDBusSrvOps.h"
#include "services/SFileOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace cfgops {

using tvx::test::BusClient;

const char kFile[] = "/mnt/config/qxaconfig.xml";

class CfgOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto db = SettingsDB::getInstance();
        map = db->getCfgMap();
        map->emplace("CfgPath", new TavrixCfgVar("/mnt/config"));
        map->emplace("CfgFile", new TavrixCfgVar("qxaconfig.xml"));
        map->emplace("ShortModulID", new TavrixCfgVar("4QXA74"));
        std::filesystem::remove_all("/mnt/config");
        std::filesystem::create_directories("/mnt/config");
        auto reg = db->getServiceCtrl();
        // A fresh file service: the one of an earlier test of this process
        // stopped its worker, which then refuses every job.
        reg->unregisterService(Service::eFileOps);
        reg->registerService(new Service::SFileOps);
        files = reg->getFileOps();
        ASSERT_NE(files, nullptr);
        cfg = reg->getCfgOps();
        ASSERT_NE(cfg, nullptr);
        cfg->init(); // writes the defaults
        drainEvents();
        ASSERT_TRUE(buses.ok());
        server = reg->getDBusSrvOps();
        ASSERT_NE(server, nullptr);
        server->init();
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    }
    void TearDown() override
    {
        // As the daemon's shutdown: the worker ends before the bus server.
        files->stopWorker();
        server->stop();
    }

    static int drainEvents()
    {
        int configLoaded = 0;
        EventHandler::Event ev;
        while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(ev))
            configLoaded += ev.id == static_cast<int>(SysCtrlEventE::ConfigLoaded);
        return configLoaded;
    }
    void ok(sd_bus_message* reply)
    {
        EXPECT_NE(reply, nullptr) << client.lastError << " " << client.lastErrorMessage;
        sd_bus_message_unref(reply);
    }
    std::vector<std::string> favs(const char* prop)
    {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        char** strv = nullptr;
        std::vector<std::string> out;
        if (sd_bus_get_property_strv(client.bus(), "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                     "com.kestrova.tavrix", prop, &err, &strv) >= 0) {
            for (char** s = strv; s && *s; ++s) {
                out.emplace_back(*s);
                free(*s);
            }
            free(strv);
        }
        sd_bus_error_free(&err);
        return out;
    }
    std::string fileValue(const std::string& id)
    {
        const std::string text = tvx::test::readFile(kFile);
        const std::string key = "ID=\"" + id + "\" Value=\"";
        auto p = text.find(key);
        if (p == std::string::npos)
            return "<absent>";
        p += key.size();
        return text.substr(p, text.find('"', p) - p);
    }

    // The ids of the user parameters (the values of the user file) the map
    // holds.
    std::vector<uint32_t> userParamIds() const
    {
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < QXACfgParser::scmCfgParamCount; ++i) {
            const uint32_t id = QXACfgParser::scmCfgParams[i].id;
            const ParamE p = toParamE(static_cast<int32_t>(id));
            if (map->exists(p) && map->at(p)->isType(eXmlCfgVarType))
                ids.push_back(id);
        }
        return ids;
    }

    std::shared_ptr<CfgObjMap> map;
    Service::SCfgOps* cfg = nullptr;
    Service::SFileOps* files = nullptr;
    Service::SDBusSrvOps* server = nullptr;
    tvx::test::PrivateBuses buses;
    BusClient client;
};

} // namespace cfgops
