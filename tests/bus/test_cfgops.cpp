// The configuration service on a private system bus, with its file in a
// private /mnt/config.
#include "CfgOpsFixture.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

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

// A load does not save, and is answered once the main loop has re-read the
// file: a read after it gets the file's value.
TEST_F(CfgOps, SaveWritesWhatWasSetAndLoadDoesNot)
{
    ok(client.call("SetParamInt", "ui", 22u, 99)); // Screensaverwaittime, stored on this model
    EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
    ok(client.call("LoadConfig", ""));
    EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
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
        // The failed reset still has the main loop re-read the (unchanged)
        // file before it is answered: memory holds the file again.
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
