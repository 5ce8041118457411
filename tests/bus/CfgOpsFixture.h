// The configuration service and the bus server on a private system bus,
// with the user configuration in a private /mnt/config (the binary's mount
// sandbox). Save, reset and load run on the file service's worker, which
// answers through the bus server's service: both are the fixture's own. A
// stand-in of the main loop takes the mailbox's events on a thread of its
// own, re-reading the user file on ConfigLoaded unless its poster read it
// already, as the main loop does.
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

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cfgops {

using tvx::test::BusClient;

const char kFile[] = "/mnt/config/qxaconfig.xml";

// Takes the mailbox's events as the main loop would, until destroyed: on
// ConfigLoaded it re-reads the user file, unless the event says its poster
// did. While held it takes none.
class MainLoopStandIn {
public:
    explicit MainLoopStandIn(Service::SCfgOps* c) : cfg(c)
    {
        if (::pipe2(stopPipe, O_CLOEXEC) == 0)
            runner = std::thread([this] { run(); });
    }
    ~MainLoopStandIn()
    {
        {
            std::lock_guard<std::mutex> lk(mtx);
            stopping = true;
        }
        cv.notify_all();
        (void)!::write(stopPipe[1], "s", 1);
        if (runner.joinable())
            runner.join();
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
    }
    void hold(bool on)
    {
        {
            std::lock_guard<std::mutex> lk(mtx);
            held = on;
        }
        cv.notify_all();
    }
    // The ConfigLoaded events applied since the last call, once nothing
    // waits in the mailbox and no event is being applied.
    int takeApplied()
    {
        waitIdle();
        std::lock_guard<std::mutex> lk(mtx);
        return std::exchange(applied, 0);
    }
    // The events taken since the last call ("id", with " read" when the
    // poster read the user file already), once idle as for takeApplied.
    std::vector<std::string> takeEvents()
    {
        waitIdle();
        std::lock_guard<std::mutex> lk(mtx);
        return std::exchange(seen, {});
    }

private:
    void waitIdle()
    {
        auto events = SettingsDB::getInstance()->getEventHdl();
        EXPECT_TRUE(tvx::test::waitFor([&] {
            std::lock_guard<std::mutex> lk(mtx);
            return held || (events->pendingCount() == 0 && !applying);
        }));
    }
    void run()
    {
        auto events = SettingsDB::getInstance()->getEventHdl();
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(mtx);
                cv.wait(lk, [&] { return stopping || !held; });
                if (stopping)
                    return;
            }
            pollfd p[2] = {{events->fd(), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN))
                continue;
            EventHandler::Event ev;
            {
                std::lock_guard<std::mutex> lk(mtx);
                if (held || !events->tryTakeEvent(ev))
                    continue;
                applying = true;
            }
            const bool loaded = ev.id == static_cast<int>(SysCtrlEventE::ConfigLoaded);
            if (loaded && !ev.fileRead)
                cfg->readConfig();
            std::lock_guard<std::mutex> lk(mtx);
            applied += loaded;
            seen.push_back(std::to_string(ev.id) + (ev.fileRead ? " read" : ""));
            applying = false;
        }
    }

    Service::SCfgOps* cfg;
    int stopPipe[2] = {-1, -1};
    std::mutex mtx;
    std::condition_variable cv;
    bool held = false;
    bool stopping = false;
    bool applying = false;
    int applied = 0;
    std::vector<std::string> seen;
    std::thread runner;
};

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
        EventHandler::Event ev;
        while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(ev)) {
        }
        mainLoop = std::make_unique<MainLoopStandIn>(cfg);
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
        mainLoop.reset();
        EventHandler::Event ev;
        while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(ev)) {
        }
    }

    // The reloads (ConfigLoaded) the main loop applied since the last call.
    int drainEvents() { return mainLoop->takeApplied(); }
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
    std::unique_ptr<MainLoopStandIn> mainLoop;
    tvx::test::PrivateBuses buses;
    BusClient client;
};

} // namespace cfgops
