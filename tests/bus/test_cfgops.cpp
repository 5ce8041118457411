// The configuration service on a private system bus, with its file in a
// private /mnt/config.
#include "BusClient.h"
#include "TestSupport.h"

#include "config/FavList.h"
#include "config/QXACfgParser.h"
#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/SettingsDB.h"
#include "dbus/TavrixManager.h"
#include "services/SCfgOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

TVX_TEST_SANDBOX("/mnt");

using tvx::test::BusClient;

namespace {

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
        cfg = db->getServiceCtrl()->getCfgOps();
        ASSERT_NE(cfg, nullptr);
        cfg->init(); // writes the defaults
        drainEvents();
        ASSERT_TRUE(buses.ok());
        mgr = std::make_unique<TavrixManager>();
        mgr->start();
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    }
    void TearDown() override { mgr->stop(); }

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

    std::shared_ptr<CfgObjMap> map;
    Service::SCfgOps* cfg = nullptr;
    tvx::test::PrivateBuses buses;
    std::unique_ptr<TavrixManager> mgr;
    BusClient client;
};

TEST_F(CfgOps, MembersOnTheMainInterface)
{
    const std::string xml = client.introspect("/com/kestrova/tavrix");
    for (const char* m : {"<method name=\"LoadConfig\">", "<method name=\"SaveConfig\">",
                          "<method name=\"ResetConfig\">", "<method name=\"AddFavoriteVNC\">",
                          "<method name=\"AddFavoriteWeb\">", "<method name=\"RemoveFavoriteVNC\">",
                          "<method name=\"RemoveFavoriteWeb\">", "<property name=\"FavoritesVNC\" type=\"as\" access=\"read\">",
                          "<property name=\"FavoritesWeb\" type=\"as\" access=\"read\">"})
        EXPECT_NE(xml.find(m), std::string::npos) << m;
}

TEST_F(CfgOps, SaveWritesWhatWasSetAndLoadDoesNot)
{
    ok(client.call("SetParamInt", "ui", 22u, 99)); // Screensaverwaittime, stored on this model
    EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
    ok(client.call("LoadConfig", ""));
    EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
    EXPECT_EQ(drainEvents(), 1);
    ok(client.call("SaveConfig", ""));
    EXPECT_EQ(fileValue("Screensaverwaittime"), "99");
}

// /mnt read-only while alive (the test's own mount of it).
struct ReadOnlyMnt {
    ReadOnlyMnt() { ok = ::mount(nullptr, "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    ~ReadOnlyMnt()
    {
        if (ok)
            ::mount(nullptr, "/mnt", nullptr, MS_REMOUNT, nullptr);
    }
    bool ok = false;
};

// A save or reset that cannot write the file is an error reply, and the
// file stays as it was.
TEST_F(CfgOps, FailedSaveAndResetAreErrorReplies)
{
    for (const char* member : {"SaveConfig", "ResetConfig"}) {
        ok(client.call("SetParamInt", "ui", 22u, 42));
        const std::string before = tvx::test::readFile(kFile);
        ReadOnlyMnt ro;
        ASSERT_TRUE(ro.ok);
        sd_bus_message* reply = client.call(member, "");
        EXPECT_EQ(reply, nullptr) << member;
        sd_bus_message_unref(reply);
        EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed") << member;
        EXPECT_NE(client.lastErrorMessage.find(kFile), std::string::npos) << client.lastErrorMessage;
        EXPECT_EQ(tvx::test::readFile(kFile), before) << member;
        EXPECT_TRUE(cfg->getParser()->isCfgModified()) << member;
    }
    // The failed reset still has the main loop re-read the (unchanged) file.
    EXPECT_EQ(drainEvents(), 1);
}

TEST_F(CfgOps, ResetRestoresDefaultsEmptiesListsAndReconfiguresOnce)
{
    ok(client.call("SetParamInt", "ui", 22u, 77));
    ok(client.call("AddFavoriteWeb", "s", "http://a/"));
    ok(client.call("AddFavoriteVNC", "s", "10.0.0.1"));
    ok(client.call("SaveConfig", ""));
    EXPECT_EQ(fileValue("Screensaverwaittime"), "77");
    ok(client.call("ResetConfig", ""));
    EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
    EXPECT_EQ(fileValue("Favorites_Web1"), "<absent>");
    EXPECT_TRUE(favs("FavoritesWeb").empty());
    EXPECT_TRUE(favs("FavoritesVNC").empty());
    EXPECT_EQ(drainEvents(), 1);
}

TEST_F(CfgOps, FavouritesLists)
{
    ok(client.call("AddFavoriteWeb", "s", "http://a/"));
    ok(client.call("AddFavoriteWeb", "s", "http://b/"));
    ok(client.call("AddFavoriteWeb", "s", "http://a/"));
    EXPECT_EQ(favs("FavoritesWeb"), (std::vector<std::string>{"http://a/", "http://b/"}));
    ok(client.call("RemoveFavoriteVNC", "s", "not-there"));
    EXPECT_TRUE(favs("FavoritesVNC").empty());
    ok(client.call("AddFavoriteVNC", "s", "10.0.0.2"));
    ok(client.call("RemoveFavoriteWeb", "s", "http://a/"));
    EXPECT_EQ(favs("FavoritesWeb"), (std::vector<std::string>{"http://b/"}));
    EXPECT_EQ(favs("FavoritesVNC"), (std::vector<std::string>{"10.0.0.2"}));
    // Not saved: a reload brings back the file's (empty) lists.
    EXPECT_TRUE(cfg->readConfig());
    EXPECT_TRUE(favs("FavoritesWeb").empty());
    sd_bus_message* reply = client.call("AddFavoriteWeb", "");
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(CfgOps, ImportChecksTheFileBeforeResetting)
{
    ok(client.call("SetParamInt", "ui", 22u, 55));
    ok(client.call("AddFavoriteWeb", "s", "http://keep/"));
    const std::string bad = "/mnt/config/import-bad.xml";
    for (const char* text : {"<?xml version=\"1.0\"?>\n<Other/>\n", "not xml", ""}) {
        tvx::test::writeFile(bad, text);
        EXPECT_FALSE(cfg->readConfig(bad, true));
        EXPECT_EQ(map->at("Screensaverwaittime")->getStr(), "55");
        EXPECT_EQ(favs("FavoritesWeb"), (std::vector<std::string>{"http://keep/"}));
    }
    EXPECT_FALSE(cfg->readConfig("/mnt/config/missing.xml", true));
    EXPECT_EQ(map->at("Screensaverwaittime")->getStr(), "55");

    const std::string good = "/mnt/config/import.xml";
    tvx::test::writeFile(good, "<?xml version=\"1.0\"?>\n<QxaConfiguration>\n"
                               "  <Entry ID=\"Screensavertype\" Value=\"0\"/>\n"
                               "  <Entry ID=\"Favorites_Web1\" Value=\"http://new/\"/>\n"
                               "</QxaConfiguration>\n");
    EXPECT_TRUE(cfg->readConfig(good, true));
    // Reset first: the value set before is back at its default.
    EXPECT_EQ(map->at("Screensaverwaittime")->getStr(), "15");
    EXPECT_EQ(map->at("Screensavertype")->getStr(), "0");
    EXPECT_EQ(favs("FavoritesWeb"), (std::vector<std::string>{"http://new/"}));
    EXPECT_TRUE(cfg->getParser()->isCfgModified());
}

} // namespace
