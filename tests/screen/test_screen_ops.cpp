// The screen service's brightness and backlight: the arithmetic, the
// backlight states with idle, and its bus members on a private system bus.
// The backlight is a temporary folder with the kernel's file names.
#include "BusClient.h"
#include "ScreenTest.h"

#include "config/DevConfig.h"
#include "config/FavList.h"
#include "config/QXACfgParser.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "dbus/TavrixManager.h"
#include "services/SScreenOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

using tvx::screentest::blFile;
using tvx::screentest::byId;
using tvx::screentest::setCfg;
using tvx::test::BusClient;
using tvx::test::LogCapture;
using tvx::test::TempDir;

namespace {

TEST(ScreenArithmetic, PercentToLevel)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int percent, minimum;
        double factor;
        int level;
    } cases[] = {
        {100, 0, 2.55, 254},   // just under 255, truncated
        {100, 10, 2.5, 255},   // 260 is held to 255, not wrapped to 4
        {50, 0, 1.0, 50},
        {3, 5, 0.5, 6},        // 6.5 truncated
        {0, 0, 2.55, 0},
        {10, -20, 1.0, 0},     // below 0 is held to 0
        {0, 300, 1.0, 255},
        {50, 0, std::nan(""), 0},
        {1, 0, inf, 255},
        {1, 0, -inf, 0},
        {100, 0, 0.0, 0},      // no factor configured: every percent is 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(Service::SScreenOps::percentToLevel(c.percent, c.minimum, c.factor), c.level)
            << c.percent << " " << c.minimum << " " << c.factor;
}

TEST(ScreenArithmetic, ScreensaverSeconds)
{
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    const std::pair<int, uint32_t> cases[] = {
        {1200, 72000u},  // not reduced to 16 bits (6464)
        {15, 900u},
        {0, 0u},
        {-5, 0u},
        {71582788, 4294967280u},
        {71582789, max},
        {std::numeric_limits<int>::max(), max},
        {std::numeric_limits<int>::min(), 0u},
    };
    for (const auto& [minutes, seconds] : cases)
        EXPECT_EQ(Service::SScreenOps::screensaverSeconds(minutes), seconds) << minutes;
}

// Each reading of the user configuration hands its rotation (quarter turns)
// to the screen's receiver, which is set beside the user-hardware one.
TEST(RotationReading, ReceiverSetAloneKeepsTheOther)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    auto map = std::make_shared<CfgObjMap>();
    map->emplace(ParamNames::ShortModulID, new TavrixCfgVar("4QXA74"));
    QXACfgParser parser(map, std::make_shared<DevConfig>(), std::make_shared<FavList>(), std::make_shared<FavList>());
    std::vector<uint8_t> rotations;
    int userHw = 0;
    parser.setReadHandlers(nullptr, [&] { ++userHw; });
    parser.setRotationHandler([&](uint8_t q) { rotations.push_back(q); });
    tvx::test::writeFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n"
                               "    <Parameter ID=\"ScreenRotation\" Value=\"270\"/>\n</QxaConfiguration>\n");
    parser.init(file);
    tvx::test::writeFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n"
                               "    <Parameter ID=\"ScreenRotation\" Value=\"90\"/>\n</QxaConfiguration>\n");
    ASSERT_TRUE(parser.readDefCfg());
    EXPECT_EQ(rotations, (std::vector<uint8_t>{3, 1}));
    EXPECT_EQ(userHw, 2);
}

// The registered service with a backlight folder of maximum 100, a level per
// percent (MinBrightness 0, BrightnessFactor 1), the screen active and the
// backlight on; the files are removed so that each write shows.
class Backlight : public ::testing::Test {
protected:
    void SetUp() override
    {
        screen = SettingsDB::getInstance()->getServiceCtrl()->getScreenOps();
        ASSERT_NE(screen, nullptr);
        screen->lateInit();
        screen->setBacklightPath(bl.path() + "/");
        screen->setMaxBrightness(100);
        setCfg(ParamNames::MinBrightness, "0");
        setCfg(ParamNames::BrightnessFactor, "1");
        setCfg(ParamNames::Screensavertype, "1");
        screen->updateScreenIdle(false);
        screen->setBrightnessRaw(50);
        clearFiles();
    }
    void TearDown() override
    {
        screen->stop();
        screen->setBacklightPath("");
    }
    void clearFiles()
    {
        std::filesystem::remove(bl.file("brightness"));
        std::filesystem::remove(bl.file("bl_power"));
    }
    // brightness and bl_power ("-" for a file not written since clearFiles)
    std::pair<std::string, std::string> files() { return {blFile(bl, "brightness"), blFile(bl, "bl_power")}; }
    using Files = std::pair<std::string, std::string>;

    LogCapture log{Log::eDebug};
    TempDir bl;
    Service::SScreenOps* screen = nullptr;
};

TEST_F(Backlight, DeviceValueFromTheMaximum)
{
    struct Case {
        uint32_t maximum;
        uint8_t level;
        const char* written;
    } cases[] = {
        {100, 70, "70"},  {100, 200, "200"},  // the level itself at maximum 100
        {255, 100, "254"},                    // 2.55 x 100 truncated
        {255, 40, "102"}, {1000, 50, "500"},
        {255, 200, "255"},                    // held to the maximum
        {0, 80, "0"},
    };
    for (const auto& c : cases) {
        screen->setMaxBrightness(c.maximum);
        clearFiles();
        EXPECT_TRUE(screen->handleSetBrightness(c.level, false));
        EXPECT_EQ(files(), Files(c.written, "-")) << c.maximum << " " << int(c.level);
    }
}

TEST_F(Backlight, DisplaybrightnessIsAPercentage)
{
    const std::pair<const char*, const char*> cases[] = {{"70", "70"}, {"100", "100"}, {"300", "100"},
                                                         {"-5", "0"}, {"abc", "0"}};
    for (const auto& [value, level] : cases) {
        setCfg(ParamNames::Displaybrightness, value);
        clearFiles();
        EXPECT_TRUE(screen->setBrightness());
        EXPECT_EQ(files(), Files(level, "-")) << value;
        EXPECT_EQ(byId(eCurrentDispBrightness), level) << value;
    }
}

TEST_F(Backlight, RawZeroSwitchesOffAndALevelBackOn)
{
    ASSERT_TRUE(screen->setBrightnessRaw(0));
    EXPECT_EQ(files(), Files("0", "4"));
    EXPECT_EQ(byId(eCurrentDispBrightness), "0");
    clearFiles();
    ASSERT_TRUE(screen->setBrightnessRaw(80));
    EXPECT_EQ(files(), Files("80", "0"));
    EXPECT_EQ(byId(eCurrentDispBrightness), "80");
    // A percentage of 0 is a level like any other: bl_power stays.
    clearFiles();
    ASSERT_TRUE(screen->setBrightness(0));
    EXPECT_EQ(files(), Files("0", "-"));
}

TEST_F(Backlight, IdleSwitchesOffAndKeepsTheLevelRequestedMeanwhile)
{
    setCfg(ParamNames::BrightnessFactor, "1.2");
    ASSERT_TRUE(screen->setBrightness(100));
    EXPECT_EQ(files(), Files("120", "-"));
    clearFiles();

    screen->updateScreenIdle(true);
    EXPECT_EQ(files(), Files("0", "4"));
    EXPECT_TRUE(screen->isScrSaverActive());
    EXPECT_TRUE(screen->isScreenBlank());
    clearFiles();
    ASSERT_TRUE(screen->setBrightness(50));
    EXPECT_EQ(files(), Files("-", "-")) << "nothing applied while idle";
    EXPECT_EQ(byId(eCurrentDispBrightness), "60");

    screen->updateScreenIdle(false);
    EXPECT_EQ(files(), Files("60", "0"));
    EXPECT_FALSE(screen->isScrSaverActive());
    EXPECT_FALSE(screen->isScreenBlank());
}

TEST_F(Backlight, IdleWithoutSwitchingOff)
{
    setCfg(ParamNames::Screensavertype, "0");
    screen->updateScreenIdle(true);
    EXPECT_EQ(files(), Files("-", "-"));
    EXPECT_TRUE(screen->isScrSaverActive());
    EXPECT_FALSE(screen->isScreenBlank());
    ASSERT_TRUE(screen->setBrightness(30));
    EXPECT_EQ(files(), Files("-", "-"));
    // The level asked for while idle is applied when the idle period ends.
    screen->updateScreenIdle(false);
    EXPECT_EQ(files(), Files("30", "-"));
    clearFiles();
    // A switch-off of this service is undone by idle in this mode.
    ASSERT_TRUE(screen->setBrightnessRaw(0));
    clearFiles();
    screen->updateScreenIdle(true);
    EXPECT_EQ(files(), Files("0", "0"));
    screen->updateScreenIdle(false);
}

// Until the platform sets a folder nothing is written, also not relative to
// the working directory, and the caller hears of it; one line is logged.
TEST_F(Backlight, NoFolderNoWrite)
{
    TempDir cwd;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    screen->setBacklightPath("");
    log.clear();
    EXPECT_FALSE(screen->setBrightness(40));
    EXPECT_FALSE(screen->setBrightnessRaw(0));
    EXPECT_FALSE(screen->setBrightnessRaw(10));
    std::filesystem::current_path(old);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    EXPECT_EQ(files(), Files("-", "-"));
    EXPECT_EQ(tvx::test::countOf(log.text(), "[warning]SScreenOps: the platform has set no backlight folder; "
                                             "backlight not written\n"),
              1u)
        << log.text();
    // A relative folder is refused.
    screen->setBacklightPath("backlight/");
    EXPECT_EQ(screen->getBacklightPath(), "");
    EXPECT_TRUE(log.contains("[error]SScreenOps: setBacklightPath: not an absolute path: backlight/\n"));
    screen->setBacklightPath(bl.path() + "/");
    EXPECT_TRUE(screen->setBrightness(40));
    EXPECT_EQ(files(), Files("40", "-"));
}

// The members on the daemon's bus object, called as any local user would.
TEST_F(Backlight, BusMembers)
{
    tvx::test::PrivateBuses buses;
    TavrixManager mgr;
    mgr.start();
    BusClient client;
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    auto call = [&](const char* member, const char* sig, uint32_t v) {
        sd_bus_message* r = client.call(member, sig, v);
        sd_bus_message_unref(r);
        return r ? std::string("ok") : client.lastError;
    };
    auto blank = [&] {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        int v = -1;
        sd_bus_get_property_trivial(client.bus(), "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                    "com.kestrova.tavrix", "ScreenBlank", &err, 'b', &v);
        sd_bus_error_free(&err);
        return v;
    };

    EXPECT_EQ(call("SetBrightness", "u", 40), "ok");
    EXPECT_EQ(files(), Files("40", "-"));
    clearFiles();
    // Out of range: refused, nothing changes.
    EXPECT_EQ(call("SetBrightness", "u", 101), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(call("SetBrightnessRaw", "u", 4000000000u), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(files(), Files("-", "-"));
    EXPECT_EQ(byId(eCurrentDispBrightness), "40");
    sd_bus_message_unref(client.call("SetBrightness", "s", "40"));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.InvalidArgs");

    EXPECT_EQ(call("SetBrightnessRaw", "u", 0), "ok");
    EXPECT_EQ(files(), Files("0", "4"));
    EXPECT_EQ(call("SetBrightnessRaw", "u", 80), "ok");
    EXPECT_EQ(files(), Files("80", "0"));

    // Not idle: nothing to wake, success without a compositor call.
    sd_bus_message* r = client.call("EmulateInputEvent", "");
    EXPECT_NE(r, nullptr) << client.lastError;
    sd_bus_message_unref(r);
    EXPECT_EQ(blank(), 0);
    screen->updateScreenIdle(true);
    EXPECT_EQ(blank(), 1);
    // Idle, but the compositor is not connected: the call fails and says so.
    r = client.call("EmulateInputEvent", "");
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    sd_bus_message_unref(r);
    setCfg(ParamNames::Screensavertype, "0");
    EXPECT_EQ(blank(), 0);
    screen->updateScreenIdle(false);

    screen->setBacklightPath("");
    EXPECT_EQ(call("SetBrightness", "u", 20), "org.freedesktop.DBus.Error.Failed");
    mgr.stop();
}

} // namespace
