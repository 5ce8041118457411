// The buzzer service with and without the buzzer plug-in (the stand-in of
// platform/plugins, which logs each call it gets), and the platform
// stand-in's backlight folder for the screen service.
#include "../plugins/fixtures/PairBuzzer.h"
#include "BusClient.h"
#include "ScreenTest.h"

#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/PluginCtrl.h"
#include "dbus/TavrixManager.h"
#include "services/SBuzzer.h"
#include "services/SScreenOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using tvx::screentest::blFile;
using tvx::screentest::setCfg;
using tvx::test::BusClient;
using tvx::test::LogCapture;
using tvx::test::TempDir;

namespace {

// The stand-in plug-ins given, alone in a folder of the build tree (which
// allows mapping code), loaded into this process.
void loadPlugins(const TempDir& folder, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        std::filesystem::copy_file(tvx::test::buildDir() + "/plugins/libtvxp_" + n + ".so",
                                   folder.file(std::string("libtvxp_") + n + ".so"));
    setCfg(ParamNames::TavrixPluginPath, folder.path());
    SettingsDB::getInstance()->getPluginCtrl()->loadPlugins();
}

std::string callResult(BusClient& client, const char* member, const char* sig, uint32_t a = 0, uint32_t b = 0)
{
    sd_bus_message* r = client.call(member, sig, a, b);
    sd_bus_message_unref(r);
    return r ? std::string("ok") : client.lastError;
}

TEST(Buzzer, WithoutPluginEveryCallAnswers)
{
    ASSERT_EQ(SettingsDB::getInstance()->getPluginCtrl()->getPlugin(Plugin::eBuzzer), nullptr);
    auto* buzzer = SettingsDB::getInstance()->getServiceCtrl()->getBuzzer();
    ASSERT_NE(buzzer, nullptr);
    EXPECT_FALSE(buzzer->checkBuzzer());
    EXPECT_FALSE(buzzer->beep());
    EXPECT_FALSE(buzzer->beep(1000, 200));
    EXPECT_FALSE(buzzer->setParams(500, 25));

    tvx::test::PrivateBuses buses;
    TavrixManager mgr;
    mgr.start();
    BusClient client;
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    EXPECT_EQ(callResult(client, "Beep", ""), "org.freedesktop.DBus.Error.NotSupported");
    EXPECT_EQ(callResult(client, "BeepParam", "uu", 1000, 200), "org.freedesktop.DBus.Error.NotSupported");
    mgr.stop();
}

TEST(Buzzer, ForwardsToThePlugin)
{
    LogCapture log(Log::eDebug);
    TempDir folder(tvx::test::buildDir() + "/screen-plugins");
    auto* buzzer = SettingsDB::getInstance()->getServiceCtrl()->getBuzzer();
    ASSERT_NE(buzzer, nullptr);
    // Looked up again while none was found.
    EXPECT_FALSE(buzzer->checkBuzzer());
    loadPlugins(folder, {"buzzer"});
    EXPECT_TRUE(buzzer->checkBuzzer());

    tvx::test::PrivateBuses buses;
    TavrixManager mgr;
    mgr.start();
    BusClient client;
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    EXPECT_EQ(callResult(client, "BeepParam", "uu", 1000, 200), "ok");
    EXPECT_TRUE(log.contains("[debug]BuzzerPlugin: beep(1000, 200) direct\n")) << log.text();
    EXPECT_EQ(callResult(client, "BeepParam", "uu", 4294967295u, 4294967295u), "ok");
    EXPECT_TRUE(log.contains("[debug]BuzzerPlugin: beep(4294967295, 4294967295) direct\n")) << log.text();

    // The tone of later beeps; setting it makes no sound. (The log is not
    // cleared while the bus thread may write to it.)
    size_t from = log.text().size();
    EXPECT_TRUE(buzzer->setParams(500, 25));
    EXPECT_EQ(log.text().substr(from), "");
    EXPECT_EQ(callResult(client, "Beep", ""), "ok");
    EXPECT_TRUE(log.contains("[debug]BuzzerPlugin: beep(500, 25)\n")) << log.text();
    EXPECT_TRUE(buzzer->beep());
    EXPECT_EQ(tvx::test::countOf(log.text(), "[debug]BuzzerPlugin: beep(500, 25)\n"), 2u);

    // Arguments of another type never reach the plug-in.
    from = log.text().size();
    sd_bus_message_unref(client.call("BeepParam", "ss", "1000", "200"));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(log.text().substr(from).find("BuzzerPlugin"), std::string::npos);
    mgr.stop();
}

// The input reader sets the tone while the bus thread beeps: the plug-in's
// beep() reads its two members as one pair, never one member of an older
// setParams with one of a newer (under TSan: no race on them either).
TEST(Buzzer, BeepReadsTheToneAsOnePair)
{
    LogCapture log(Log::eDebug);
    TempDir folder(tvx::test::buildDir() + "/screen-plugins");
    std::filesystem::copy_file(tvx::test::buildDir() + "/test-plugins/libtvxfix_pairbuzzer.so",
                               folder.file("libtvxfix_pairbuzzer.so"));
    setCfg(ParamNames::TavrixPluginPath, folder.path());
    SettingsDB::getInstance()->getPluginCtrl()->loadPlugins();
    auto* buzzer = SettingsDB::getInstance()->getServiceCtrl()->getBuzzer();
    ASSERT_NE(buzzer, nullptr);
    ASSERT_TRUE(buzzer->checkBuzzer());
    ASSERT_EQ(SettingsDB::getInstance()->getPluginCtrl()->getPlugin(Plugin::eBuzzer)->getName(), "pairbuzzer");

    constexpr uint32_t kRounds = 2000;
    std::thread input([buzzer] {
        for (uint32_t f = 1; f <= kRounds; ++f)
            buzzer->setParams(f, pairbuzzer::pairedDuration(f));
    });
    for (uint32_t i = 0; i < kRounds; ++i)
        EXPECT_TRUE(buzzer->beep());
    input.join();
    EXPECT_FALSE(log.contains("PairBuzzer: torn tone")) << log.text();
}

// The platform stand-in points the screen service at its backlight folder
// (a simulated one, made when missing) with the folder's maximum.
TEST(PlatformBacklight, FolderAndMaximumForTheScreen)
{
    LogCapture log(Log::eDebug);
    TempDir folder(tvx::test::buildDir() + "/screen-plugins");
    TempDir dir;
    const std::string bl = dir.file("panel");
    setCfg("PlatformBacklightDir", bl);
    setCfg(ParamNames::MinBrightness, "0");
    setCfg(ParamNames::BrightnessFactor, "1");
    loadPlugins(folder, {"platform"});
    auto* platform = SettingsDB::getInstance()->getPluginCtrl()->getPlugin(Plugin::ePlatform);
    ASSERT_NE(platform, nullptr);
    platform->init();
    auto* screen = SettingsDB::getInstance()->getServiceCtrl()->getScreenOps();
    EXPECT_EQ(screen->getBacklightPath(), bl + "/");
    EXPECT_EQ(tvx::test::readFile(bl + "/max_brightness"), "255");
    EXPECT_TRUE(log.contains("[info]PlatformPlugin: backlight " + bl + "/, maximum 255\n")) << log.text();

    screen->lateInit();
    screen->updateScreenIdle(false);
    EXPECT_TRUE(screen->setBrightness(40));
    EXPECT_EQ(tvx::test::readFile(bl + "/brightness"), "102");
    EXPECT_TRUE(screen->setBrightnessRaw(0));
    EXPECT_EQ(tvx::test::readFile(bl + "/bl_power"), "4");
    EXPECT_TRUE(screen->setBrightnessRaw(100));
    EXPECT_EQ(tvx::test::readFile(bl + "/bl_power"), "0");
    EXPECT_EQ(tvx::test::readFile(bl + "/brightness"), "254");

    // An existing folder keeps its files; its maximum is taken.
    tvx::test::writeFile(bl + "/max_brightness", "1000");
    platform->init();
    EXPECT_EQ(tvx::test::readFile(bl + "/brightness"), "254");
    EXPECT_TRUE(screen->setBrightness(40));
    EXPECT_EQ(tvx::test::readFile(bl + "/brightness"), "400");
    screen->stop();
    screen->setBacklightPath("");
}

} // namespace
