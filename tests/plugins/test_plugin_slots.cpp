// The demo plug-ins, built on their own, driven from the daemon's side:
// every virtual slot by its fixed number, the platform plug-in's values,
// and the daemon's classes shared rather than copied.
#include "TestSupport.h"
#include "PluginTestUtil.h"

#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/PluginCtrl.h"
#include "core/SettingsDB.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <tuple>

using tvx::test::LogCapture;
using tvx::test::TempDir;
using namespace tvx::plugintest;

namespace {

// The controller owns the plug-ins, so pointers taken from it are good only while the caller keeps
// the returned object. The plug-in path stays set in the shared settings afterwards.
std::unique_ptr<PluginCtrl> loadDemoPlugins()
{
    setPluginPath(pluginDir());
    auto ctrl = std::make_unique<PluginCtrl>();
    ctrl->loadPlugins();
    return ctrl;
}

// One map serves the whole process, so values that a test or a plug-in sets are still there for
// the tests after it.
CfgObjMap& cfgMap() { return *SettingsDB::getInstance()->getCfgMap(); }

// Device files of the platform plug-in in a temporary folder.
struct PlatformFiles {
    // The files go with this object while the settings keep their paths, so it has to live as long
    // as a plug-in may read them.
    TempDir dir;
    PlatformFiles()
    {
        // Each key serves twice, as the setting's name and as the file's name. The contents end in
        // a line feed, which the values expected from the plug-in do not have.
        const std::pair<const char*, const char*> files[] = {
            {"ModulIDFile", "4QXA72-1000-AB\n"}, {"SerialNoPath", "SN123456\n"},   {"HWRevisionPath", "03\n"},
            {"ImgVersionPath", "2.1.0\n"},       {"DeviceIDPath", "0x2a\n"},       {"BlVersionPath", "1.4\n"},
            {"SetupOsVersionPath", "5.0.1\n"},   {"ScreenRotationPath", "1\n"},
        };
        for (auto& [key, content] : files) {
            tvx::test::writeFile(dir.file(key), content);
            setCfg(key, dir.file(key));
        }
        // These four settings hold the value itself, not the path of a file.
        setCfg("PlatformImgBaseName", "qxa-image");
        setCfg("PlatformImageSigned", "1");
        setCfg("PlatformHostname", "panel-7");
        setCfg("PlatformRuntimeText", "runtime text");
    }
};

TEST(PluginSlots, BaseSlotsOfEveryPlugin)
{
    PlatformFiles files;
    auto ctrl = loadDemoPlugins();
    // The input stand-in has no trigger file here: it asks for nothing, so
    // its init declines the request flag.
    const std::tuple<Plugin::TypeE, const char*, const char*, bool> cases[] = {
        {Plugin::eBuzzer, "buzzer", "[debug]BuzzerPlugin: init\n", true},
        {Plugin::eInputHdl, "input", "[debug]InputPlugin: init (shared memory none, keyboard none)\n", false},
        {Plugin::ePlatform, "platform", "[debug]PlatformPlugin: init\n", true},
        {Plugin::eGPIOHdl, "gpio", "[debug]GpioPlugin: init\n", true},
        {Plugin::eSysCtrl, "sysctrl", "[debug]SysCtrlPlugin: init\n", true},
    };
    for (auto& [type, name, initLine, initResult] : cases) {
        Plugin::TavrixPluginBase* p = ctrl->getPlugin(type);
        ASSERT_NE(p, nullptr) << name;
        // The numbers start at 2 because, in the Itanium ABI, a virtual destructor declared first
        // takes two slots, 0 and 1. Slots 2 to 6 are the same for all five kinds, and the slots of
        // each interface follow from 7. A virtual method inserted or moved in the headers shifts
        // these numbers and fails the tests.
        EXPECT_EQ((callSlot<const std::string&>(p, 2)), name);
        EXPECT_EQ((callSlot<Plugin::TypeE>(p, 3)), type);
        EXPECT_EQ((callSlot<uint32_t>(p, 4)), 0u);
        callSlot<void>(p, 5);
        // The capture starts after slot 5, so the text searched below comes from init alone.
        LogCapture log(Log::eDebug);
        EXPECT_EQ((callSlot<bool>(p, 6)), initResult) << name;
        EXPECT_TRUE(log.contains(initLine)) << name << "\n" << log.text();
    }
}

TEST(PluginSlots, Buzzer)
{
    auto ctrl = loadDemoPlugins();
    auto* b = dynamic_cast<Plugin::BuzzerIf*>(ctrl->getPlugin(Plugin::eBuzzer));
    ASSERT_NE(b, nullptr);
    LogCapture log(Log::eDebug);
    // The beep without arguments takes its tone from these two members, so they are set before
    // slot 7 is called.
    b->frequency = 440;
    b->duration = 100;
    callSlot<void>(b, 7);
    // The template arguments have to match the method's parameters exactly, since callSlot casts
    // the slot to that signature unchecked. 5000000000 does not fit in 32 bits, so a duration cut
    // short on the way would show in the log.
    callSlot<void, uint32_t, uint64_t>(b, 8, 1000u, uint64_t(5000000000ull));
    // The ordinary call has to log the same line as slot 7, which ties the fixed number to the
    // method that the header declares.
    b->beep();
    EXPECT_EQ(log.text(), "[debug]BuzzerPlugin: beep(440, 100)\n"
                          "[debug]BuzzerPlugin: beep(1000, 5000000000) direct\n"
                          "[debug]BuzzerPlugin: beep(440, 100)\n");
}

TEST(PluginSlots, InputRaisesTheServiceRequest)
{
    TempDir dir;
    // Set before the plug-in's init, which returns true here, while BaseSlotsOfEveryPlugin expects
    // false without a trigger file.
    setCfg("InputPluginTrigger", dir.file("trigger"));
    auto ctrl = loadDemoPlugins();
    auto* in = dynamic_cast<Plugin::InputHdlIf*>(ctrl->getPlugin(Plugin::eInputHdl));
    ASSERT_NE(in, nullptr);
    LogCapture log(Log::eDebug);
    bool request = false;
    ASSERT_TRUE(in->init());
    // The plug-in gets the address of a local variable and writes to it from elsewhere, so it is
    // handed over before the start in slot 8, and the stop in slot 9 comes before the variable
    // goes out of scope.
    callSlot<void, bool*>(in, 7, &request);
    callSlot<void>(in, 8);
    tvx::test::writeFile(dir.file("trigger"), "");
    // The flag is set while this thread polls it, so it is read atomically; a plain read would be
    // a data race.
    EXPECT_TRUE(tvx::test::waitFor([&] { return __atomic_load_n(&request, __ATOMIC_ACQUIRE); }));
    // The plug-in removes the trigger file once it has seen it. Waiting for that before the stop
    // keeps the two from racing.
    EXPECT_TRUE(tvx::test::waitFor([&] { return !tvx::test::fileExists(dir.file("trigger")); }));
    callSlot<void>(in, 9);
    EXPECT_EQ(logLines(log.text(), "InputPlugin"),
              (std::vector<std::string>{"[debug]InputPlugin: init (shared memory none, keyboard none)",
                                        "[debug]InputPlugin: setServiceRequest", "[debug]InputPlugin: start",
                                        "[debug]InputPlugin: service request", "[debug]InputPlugin: stop"}));
    // The map outlives this test but its folder does not, so the path is taken out again for the
    // tests that follow.
    setCfg("InputPluginTrigger", "Unused");
}

TEST(PluginSlots, Gpio)
{
    auto ctrl = loadDemoPlugins();
    auto* g = dynamic_cast<Plugin::GPIOHdlIf*>(ctrl->getPlugin(Plugin::eGPIOHdl));
    ASSERT_NE(g, nullptr);
    int alarmStorage = 0;
    auto* alarm = reinterpret_cast<DigitalOut*>(&alarmStorage);  // never looked into
    LogCapture log(Log::eDebug);
    const uint8_t i3 = 3;
    callSlot<void>(g, 7);
    callSlot<void>(g, 8);
    callSlot<void, bool, uint8_t>(g, 9, true, i3);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_TRUE((callSlot<bool, uint8_t>(g, 10, i3)));
    EXPECT_TRUE((callSlot<bool, uint8_t>(g, 11, i3)));
    EXPECT_FALSE((callSlot<bool, uint8_t>(g, 12, i3)));
    callSlot<void, uint8_t>(g, 13, i3);
    // Slot 15 is called on both sides of slot 14, hence the break in the numbering: input 3 reads
    // true after output 3 was set and false after the reset.
    EXPECT_TRUE((callSlot<bool, uint8_t>(g, 15, i3)));
    callSlot<void>(g, 14);
    EXPECT_FALSE((callSlot<bool, uint8_t>(g, 15, i3)));
    callSlot<void, DigitalOut*>(g, 16, alarm);
    callSlot<void, bool, DigitalOut*>(g, 17, true, alarm);
    EXPECT_EQ(logLines(log.text(), "GpioPlugin"),
              (std::vector<std::string>{
                  "[debug]GpioPlugin: start", "[debug]GpioPlugin: stop", "[debug]GpioPlugin: setDO(1, 3)",
                  "[debug]GpioPlugin: getDO(3)", "[debug]GpioPlugin: getDOReadBack(3)",
                  "[debug]GpioPlugin: getDOError(3)", "[debug]GpioPlugin: clearDOError(3)",
                  "[debug]GpioPlugin: getDI(3)", "[debug]GpioPlugin: reset", "[debug]GpioPlugin: getDI(3)",
                  "[debug]GpioPlugin: addSysDigitalOut(output)", "[debug]GpioPlugin: setSysDigitalOut(1, output)"}));
    // Out-of-range indexes read false.
    EXPECT_FALSE(g->getDO(200));
    EXPECT_FALSE(g->getDI(8));
}

TEST(PluginSlots, SysCtrl)
{
    auto ctrl = loadDemoPlugins();
    auto* s = dynamic_cast<Plugin::SysCtrlIf*>(ctrl->getPlugin(Plugin::eSysCtrl));
    ASSERT_NE(s, nullptr);
    LogCapture log(Log::eDebug);
    // The log has to show the number: a uint8_t streamed without conversion prints as a character,
    // and 77 would appear as M.
    callSlot<void, uint8_t>(s, 7, uint8_t(77));
    callSlot<void, bool>(s, 8, true);
    callSlot<void>(s, 9);
    EXPECT_EQ(log.text(), "[debug]SysCtrlPlugin: setBrightness(77)\n"
                          "[debug]SysCtrlPlugin: setUpdateFlag(1)\n"
                          "[debug]SysCtrlPlugin: reboot\n");
}

TEST(PlatformPlugin, CreatesTheDeviceInformation)
{
    // Comes before the load so that the settings name these files when init reads them, and stays
    // until the end because update() reads the rotation file again.
    PlatformFiles files;
    auto ctrl = loadDemoPlugins();
    auto* p = dynamic_cast<Plugin::PlatformIf*>(ctrl->getPlugin(Plugin::ePlatform));
    ASSERT_NE(p, nullptr);
    LogCapture log(Log::eDebug);
    ASSERT_TRUE(p->init());

    // The plug-in wrote into the daemon's own map (one settings object).
    CfgObjMap& map = cfgMap();
    // ShortModulID is the leading 4QXA72 of 4QXA72-1000-AB. The values stay text as the files give
    // them: 03 keeps its zero and 0x2a is not converted.
    const std::pair<const char*, const char*> values[] = {
        {"ModulID", "4QXA72-1000-AB"}, {"ShortModulID", "4QXA72"}, {"ImgBaseName", "qxa-image"},
        {"SerialNo", "SN123456"},      {"HWRev", "03"},            {"ImageVersion", "2.1.0"},
        {"DeviceID", "0x2a"},          {"BlVersion", "1.4"},       {"SetupOsVersion", "5.0.1"},
        {"ImageSigned", "1"},          {"ActualScrRotation", "1"},
    };
    for (auto& [name, value] : values) {
        // Asserted first because the next line dereferences what the map returns for the name.
        ASSERT_TRUE(map.exists(name)) << name;
        EXPECT_EQ(map.at(name)->getStr(), value) << name;
        EXPECT_TRUE(log.contains(std::string("[info]PlatformPlugin: ") + name + "=" + value + "\n")) << name;
    }
    EXPECT_EQ(map.at(eActualScrRotation)->getInt(), 1);
    EXPECT_EQ(map.at(eDefaultHostname)->getStr(), "panel-7");
    EXPECT_EQ(map.at(eLinkRuntimeText)->getStr(), "runtime text");

    // update() re-reads the rotation in effect.
    tvx::test::writeFile(files.dir.file("ScreenRotationPath"), "3\n");
    callSlot<void>(p, 7);
    // The setting is read by its enumerator and then by its name; both have to show the new value,
    // so they lead to the same entry.
    EXPECT_EQ(map.at(eActualScrRotation)->getInt(), 3);
    EXPECT_EQ(map.at("ActualScrRotation")->getStr(), "3");
    EXPECT_TRUE(log.contains("[debug]PlatformPlugin: update\n"));

    tvx::test::writeFile(files.dir.file("ScreenRotationPath"), "7\n");
    p->update();
    // A rotation out of range does not keep the last good value: 3 was in effect, the file says 7,
    // and 0 is the result.
    EXPECT_EQ(map.at(eActualScrRotation)->getInt(), 0);
    EXPECT_TRUE(log.contains("[warning]PlatformPlugin: rotation 7 out of range, 0 used\n"));

    // The values stay usable once the plug-in's library is closed.
    ctrl.reset();
    EXPECT_EQ(map.at("SerialNo")->getStr(), "SN123456");
    EXPECT_EQ(map.at(eDefaultHostname)->getType(), 3);
}

TEST(PlatformPlugin, MissingModuleIdSetsTheSettingsError)
{
    PlatformFiles files;
    // Replaces the path that PlatformFiles has just set, so it has to follow that constructor.
    setCfg("ModulIDFile", files.dir.file("missing"));
    setCfg("PlatformHostname", "Unused");
    auto settings = SettingsDB::getInstance();
    // The error flag is shared by the process; clearing it first makes sure that the true checked
    // below comes from this init.
    settings->setError(false);
    auto ctrl = loadDemoPlugins();
    LogCapture log(Log::eDebug);
    EXPECT_FALSE(ctrl->getPlugin(Plugin::ePlatform)->init());
    EXPECT_TRUE(settings->getError());
    EXPECT_EQ(settings->getErrorMsg(), "PlatformPlugin: module id not found");
    EXPECT_TRUE(log.contains("[warning]Failed to open " + files.dir.file("missing") + "\n"));
    EXPECT_EQ(cfgMap().at("ModulID")->getStr(), "");
    EXPECT_EQ(cfgMap().at("ShortModulID")->getStr(), "");
    // The host name is set although init failed over the module id, and with the setting at Unused
    // it is panel instead of the panel-7 of the test before.
    EXPECT_EQ(cfgMap().at(eDefaultHostname)->getStr(), "panel");
    // Leaves the shared settings without an error for the tests that follow.
    settings->setError(false);
    settings->setErrorMsg("");
}

// A plug-in carries none of the daemon's code: the settings singleton and
// the configuration map are the daemon's, reached at load time.
TEST(PluginSymbols, NoCopyOfTheDaemonInAPlugin)
{
    // Beginnings of mangled names: _ZN and _ZNK are members, _ZZN is something local to a member
    // function such as its static variable, and _ZTV is a virtual table. A plug-in with its own
    // copy of the singleton's static would read and write settings that the daemon never sees.
    const char* const strongPrefixes[] = {"_ZN10SettingsDB", "_ZNK10SettingsDB", "_ZZN10SettingsDB", "_ZN9CfgObjMap",
                                          "_ZNK9CfgObjMap",  "_ZN10PluginCtrl",  "_ZN3Log6Logger",   "_ZTV7MCfgVar",
                                          "_ZTVN6Plugin16TavrixPluginBaseE"};
    for (const char* name : {"platform", "buzzer", "gpio", "sysctrl", "input"}) {
        tvx::test::Process nm;
        // The option -D lists the dynamic symbols, the ones that the loader works with.
        ASSERT_TRUE(nm.start({"nm", "-D", plugin(name)}));
        ASSERT_EQ(nm.wait(), 0) << nm.err();
        const std::string out = nm.out();
        std::istringstream in(out);
        std::string line;
        bool hasMaker = false;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string a, b, c;
            // For a defined symbol the three fields are address, type and name. A line such as "U
            // name" fills only a and b, so the empty c tells the two forms apart.
            fields >> a >> b >> c;
            // Defined symbols: "address type name"; undefined: "U name".
            const std::string type = c.empty() ? a : b;
            const std::string sym = c.empty() ? b : c;
            // The name has to appear unmangled and as global code (T), so that the loader can look
            // it up as plain Maker.
            if (sym == "Maker" && type == "T")
                hasMaker = true;
            // Weak code ("W") is an inline function of a header, which holds
            // no state; everything else of the daemon's must be missing.
            if (type == "U" || type == "w" || type == "v" || type == "W")
                continue;
            // With 0 as the position, rfind tests only the start of the name: it returns 0 if the
            // name begins with the prefix and npos if not.
            for (const char* prefix : strongPrefixes)
                EXPECT_NE(sym.rfind(prefix, 0), 0u) << name << ": " << line;
        }
        EXPECT_TRUE(hasMaker) << name;
        if (std::string(name) == "platform" || std::string(name) == "input") {
            // Having no copy is not enough for these two, which use the settings: getInstance has
            // to be listed as undefined, so that the loader binds it to the daemon's.
            EXPECT_NE(out.find("U _ZN10SettingsDB11getInstanceEv"), std::string::npos) << name;
        }
    }
}

} // namespace
