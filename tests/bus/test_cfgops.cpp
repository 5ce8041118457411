// The configuration service on a private system bus, with its file in a
// private /mnt/config.
#include "CfgOpsFixture.h"

#include "services/SSysOps.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

TVX_TEST_SANDBOX("/mnt");

using namespace cfgops;
using tvx::test::LogCapture;

namespace {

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

// A load does not save, and is answered once the file has been read again,
// before the main loop has acted (held here): a read after it gets the
// file's value, and the main loop applies it once.
TEST_F(CfgOps, SaveWritesWhatWasSetAndLoadDoesNot)
{
    ok(client.call("SetParamInt", "ui", 22u, 99)); // Screensaverwaittime, stored on this model
    EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
    mainLoop->hold(true);
    ok(client.call("LoadConfig", ""));
    EXPECT_EQ(map->at(eScreensaverwaittime)->getInt(), 15);
    EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
    mainLoop->hold(false);
    EXPECT_EQ(drainEvents(), 1);
    EXPECT_EQ(map->at(eScreensaverwaittime)->getInt(), 15);
    ok(client.call("SetParamInt", "ui", 22u, 99));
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
        // The failed reset still reads the (unchanged) file again before it
        // is answered: memory holds the file again.
        EXPECT_EQ(cfg->getParser()->isCfgModified(), std::string(member) == "SaveConfig") << member;
    }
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

// The return from FTD mode reads the user file again (on the file service's
// worker) and asks the main loop to reconfigure, as one step against an
// enable: one that another connection sends while the file is read (held
// here) is neither carried out by the bus thread as nothing to do (it would
// come before the return, which would then leave FTD mode off) nor waited
// for there (the bus thread answers other calls meanwhile): it is taken
// after the return, so that FTD mode is on at the end and the main loop gets
// the return's reconfiguration first.
TEST_F(CfgOps, AnEnableWhileTheReturnFromFTDModeReadsTheFileComesAfterIt)
{
    ASSERT_NE(Service::SSysOps::getInstance(), nullptr);
    ok(client.call("EnableFTDMode", ""));
    EXPECT_EQ(mainLoop->takeEvents(), std::vector<std::string>{"6"});

    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // What a reading of the file yields goes to its handlers before the
    // reading ends: this one holds it until the gate opens.
    cfg->getParser()->setRotationHandler([gate](uint8_t) {
        std::unique_lock<std::mutex> lk(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->open; });
    });
    auto openGate = [&] {
        std::lock_guard<std::mutex> lk(gate->m);
        gate->open = true;
        gate->cv.notify_all();
    };
    struct Restore {
        std::function<void()> open;
        Service::SCfgOps* cfg;
        ~Restore()
        {
            open();
            cfg->getParser()->setRotationHandler(nullptr);
        }
    } restore{openGate, cfg};

    BusClient returning, enabling;
    int returned = -1, enabled = -1;
    auto answer = [](sd_bus_message* m, void* user, sd_bus_error*) {
        *static_cast<int*>(user) = sd_bus_message_is_method_error(m, nullptr) ? 1 : 0;
        return 0;
    };
    ASSERT_GE(sd_bus_call_method_async(returning.bus(), nullptr, "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                       "com.kestrova.tavrix", "DisableFTDMode", answer, &returned, ""),
              0);
    ASSERT_GE(sd_bus_flush(returning.bus()), 0);
    ASSERT_TRUE(tvx::test::waitFor([&] {
        std::lock_guard<std::mutex> lk(gate->m);
        return gate->entered;
    }));
    ASSERT_GE(sd_bus_call_method_async(enabling.bus(), nullptr, "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                       "com.kestrova.tavrix", "EnableFTDMode", answer, &enabled, ""),
              0);
    ASSERT_GE(sd_bus_flush(enabling.bus()), 0);
    // The enable waits on the worker, behind the return.
    ASSERT_TRUE(tvx::test::waitFor([&] { return files->waitingCalls() == 1; }));
    // The bus thread answers meanwhile.
    ok(client.call("GetParamInt", "u", 22u));

    openGate();
    for (const auto& waiting : {std::pair<BusClient*, int*>{&returning, &returned}, {&enabling, &enabled}})
        ASSERT_TRUE(tvx::test::waitFor([&] {
            if (sd_bus_process(waiting.first->bus(), nullptr) == 0)
                sd_bus_wait(waiting.first->bus(), 10000);
            return *waiting.second >= 0;
        }));
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(enabled, 0);
    EXPECT_TRUE(Service::SSysOps::getInstance()->isFTDMode());
    EXPECT_EQ(mainLoop->takeEvents(), (std::vector<std::string>{"4 read", "6"}));

    ok(client.call("DisableFTDMode", ""));
    EXPECT_EQ(mainLoop->takeEvents(), std::vector<std::string>{"4 read"});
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

// An older file with Latin-1 text: its values are read, published and saved
// as UTF-8 (bytes that are no UTF-8 are taken as Latin-1), with one log line.
TEST_F(CfgOps, Latin1TextInTheFile)
{
    tvx::test::writeFile(kFile, "<?xml version=\"1.0\"?>\n<QxaConfiguration>\n"
                                "  <Parameter ID=\"Hostname\" Value=\"K\xf6ln-\xe9\"/>\n"
                                "  <Parameter ID=\"DnsDefaultDomain\" Value=\"Z\xc3\xbcrich\"/>\n"
                                "  <Parameter ID=\"Favorites_Web1\" Value=\"http://b\xfc" "cher/\"/>\n"
                                "</QxaConfiguration>\n");
    {
        LogCapture log(Log::eDebug);
        ASSERT_TRUE(cfg->readConfig());
        EXPECT_EQ(tvx::test::countOf(log.text(), "not UTF-8"), 1u) << log.text();
        EXPECT_TRUE(log.contains("[warning]QXACfgParser: readCfg: " + std::string(kFile) +
                                 ": bytes that are not UTF-8 read as Latin-1\n"));
    }
    const std::string koeln = "K\xc3\xb6ln-\xc3\xa9";
    EXPECT_EQ(map->at("Hostname")->getStr(), koeln);
    EXPECT_EQ(map->at("DnsDefaultDomain")->getStr(), "Z\xc3\xbcrich"); // valid UTF-8 stays as it is
    auto str = [&](sd_bus_message* reply) {
        const char* v = nullptr;
        EXPECT_NE(reply, nullptr) << client.lastError;
        if (reply)
            sd_bus_message_read(reply, "s", &v);
        std::string out = v ? v : "<none>";
        sd_bus_message_unref(reply);
        return out;
    };
    EXPECT_EQ(str(client.call("GetParamString", "u", 1u)), koeln);
    EXPECT_EQ(str(client.call("GetCfgString", "s", "Hostname")), koeln);
    EXPECT_EQ(favs("FavoritesWeb"), std::vector<std::string>{"http://b\xc3\xbc" "cher/"});
    sd_bus_message* all = client.callAt("/com/kestrova/tavrix", "org.freedesktop.DBus.Properties", "GetAll", "s",
                                        "com.kestrova.tavrix");
    EXPECT_NE(all, nullptr) << client.lastError;
    sd_bus_message_unref(all);

    ok(client.call("SaveConfig", ""));
    const std::string saved = tvx::test::readFile(kFile);
    EXPECT_NE(saved.find("Value=\"" + koeln + "\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\xf6"), std::string::npos);
    LogCapture log(Log::eDebug);
    ASSERT_TRUE(cfg->readConfig());
    EXPECT_FALSE(log.contains("not UTF-8"));
    EXPECT_EQ(map->at("Hostname")->getStr(), koeln);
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
