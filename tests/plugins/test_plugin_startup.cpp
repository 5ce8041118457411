// The daemon with plug-ins: start-up loads them, initialises the platform
// and buzzer plug-ins, updates the platform at start and on every
// reconfiguration, and goes on without a usable platform plug-in.
#include "TestSupport.h"
#include "PluginTestUtil.h"

#include "config/DevConfig.h"
#include "config/FavList.h"
#include "config/QXACfgParser.h"
#include "core/CfgObjMap.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>

using tvx::test::Process;
using tvx::test::TempDir;
using namespace tvx::plugintest;

// The module settings are looked for in these fixed folders.
TVX_TEST_SANDBOX("/mnt", "/usr/share/qxa");

namespace {

std::string tavrix() { return tvx::test::buildDir() + "/daemon/tavrix"; }

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

// A complete user configuration of the model, as the daemon writes it, so
// that its start-up finds nothing to repair.
void writeUserCfg(const std::string& file, const std::string& model)
{
    auto map = std::make_shared<CfgObjMap>();
    map->emplace("ShortModulID", new TavrixCfgVar(model));
    QXACfgParser(map, std::make_shared<DevConfig>(), std::make_shared<FavList>(), std::make_shared<FavList>())
        .init(file);
}

// A daemon configuration in a temporary folder.
struct Daemon {
    TempDir dir;
    Process proc;
    // Start-up waits for the user manager and the compositor on the user bus.
    tvx::test::DbusMock userManager;
    tvx::test::DbusMock compositor;
    std::string log() const { return tvx::test::readFile(dir.file("tavrix.log")); }

    void configure(const std::string& pluginPath, const std::string& envPath = "Unused")
    {
        tvx::test::writeFile(dir.file("modulid"), "4QXA72-2000\n");
        tvx::test::writeFile(dir.file("serial"), "SN-42\n");
        tvx::test::writeFile(dir.file("rotation"), "2\n");
        writeUserCfg(dir.file("qxaconfig.xml"), "4QXA72");
        userManager.startSystemdManager(tvx::test::DbusMock::Bus::User);
        compositor.startCompositor();
        const char* userBus = getenv("DBUS_SESSION_BUS_ADDRESS");
        tvx::test::writeFile(dir.file("config.xml"),
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<TavrixConfig Version=\"1.0\">\n"
                             "  <Var Name=\"EnvPath\" Value=\"" + envPath + "\"/>\n"
                             "  <Var Name=\"IsWaylandSys\" Value=\"1\"/>\n"
                             "  <Var Name=\"CfgPath\" Value=\"" + dir.path() + "\"/>\n"
                             "  <Var Name=\"CfgFile\" Value=\"qxaconfig.xml\"/>\n"
                             "  <Var Name=\"DBusUserSession\" Value=\"" + std::string(userBus ? userBus : "") + "\"/>\n"
                             "  <Var Name=\"TavrixPluginPath\" Value=\"" + pluginPath + "\"/>\n"
                             "  <Var Name=\"ModulIDFile\" Value=\"" + dir.file("modulid") + "\"/>\n"
                             "  <Var Name=\"SerialNoPath\" Value=\"" + dir.file("serial") + "\"/>\n"
                             "  <Var Name=\"ScreenRotationPath\" Value=\"" + dir.file("rotation") + "\"/>\n"
                             "  <Var Name=\"PlatformHostname\" Value=\"panel-42\"/>\n"
                             // The input reader's set-up, which may run before
                             // the start-up ends, logs an error without one.
                             "  <Var Name=\"BeeperPath\" Value=\"/dev/input/by-path/platform-beeper-event\"/>\n"
                             "</TavrixConfig>\n");
    }

    bool start()
    {
        return proc.start({tavrix(), "-l", "debug", "-p", dir.file("tavrix.log"), "-c", dir.file("config.xml")});
    }

    bool started()
    {
        return tvx::test::waitFor([this] { return log().find("Startup finished") != std::string::npos; });
    }

    int stop()
    {
        proc.signal(SIGTERM);
        return proc.wait();
    }
};

TEST(PluginStartup, PlatformAndBuzzerPluginsDuringStartUp)
{
    tvx::test::PrivateBuses buses;
    // The module settings are read after the platform plug-in created the
    // module id: its default file is named after it.
    std::filesystem::create_directories("/mnt/sysconfig");
    std::filesystem::create_directories("/usr/share/qxa/module-settings");
    tvx::test::writeFile("/usr/share/qxa/module-settings/module-settings_4QXA72-2000.xml",
                         "<?xml version=\"1.0\"?><ModuleSettings><Module><TouchConfig>"
                         "<Key><Config KeyPos=\"3\" KeyChar=\"Bit\"/></Key></TouchConfig></Module></ModuleSettings>");
    Daemon d;
    // The environment file is read before the first plug-in (and so before
    // any thread of the daemon) starts; its lines reach the system manager
    // once the services are up.
    tvx::test::DbusMock systemManager;
    ASSERT_TRUE(systemManager.startSystemdManager(tvx::test::DbusMock::Bus::System));
    tvx::test::writeFile(d.dir.file("env"), "TVX_FROM_ENV_FILE=1\n");
    d.configure(pluginDir(), d.dir.file("env"));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.started()) << d.log();
    EXPECT_TRUE(tvx::test::waitFor([&] {
        const auto calls = systemManager.calls();
        return std::find(calls.begin(), calls.end(), "SetEnvironment [\"TVX_FROM_ENV_FILE=1\"]") != calls.end();
    })) << ::testing::PrintToString(systemManager.calls());

    std::string log = d.log();
    const std::vector<std::string> inOrder = {
        "[debug]Read env variables!\n",
        "[debug]Open plugin: " + pluginDir() + "\n",
        "[debug]PlatformPlugin: init\n",
        "[info]PlatformPlugin: ModulID=4QXA72-2000\n",
        "[info]PlatformPlugin: ShortModulID=4QXA72\n",
        "[info]PlatformPlugin: SerialNo=SN-42\n",
        "[info]PlatformPlugin: ActualScrRotation=2\n",
        "[info]PlatformPlugin: DefaultHostname=panel-42\n",
        "[debug]Added touch key: 3\n",
        "[info]ModuleCfgParser: device description: touch keys 1,",
        "[debug]PlatformPlugin: update\n",
        "[debug]BuzzerPlugin: init\n",
        "[info]Startup finished\n",
    };
    size_t pos = 0;
    for (const auto& s : inOrder) {
        size_t at = log.find(s, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << s << "\n" << log;
        pos = at + s.size();
    }
    EXPECT_EQ(count(log, "PlatformPlugin: update\n"), 1u);
    // Errors of the start-up itself; the first application (started right
    // after, as a user this configuration does not name) is not this test's.
    EXPECT_EQ(log.substr(0, log.find("[info]Startup finished\n")).find("[error]"), std::string::npos) << log;

    // Every reconfiguration updates the platform again.
    tvx::test::writeFile(d.dir.file("rotation"), "3\n");
    ASSERT_TRUE(d.proc.signal(SIGUSR1));
    EXPECT_TRUE(tvx::test::waitFor([&] { return count(d.log(), "PlatformPlugin: update\n") == 2; })) << d.log();
    EXPECT_NE(d.log().find("[info]PlatformPlugin: ActualScrRotation=3\n"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(d.log().find("PlatformPlugin: update"), std::string::npos);
}

struct NoPlatformCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // fixture or plug-in path, file name
    bool folder;
    std::vector<std::string> lines;
};

class PluginStartupWithout : public ::testing::TestWithParam<NoPlatformCase> {};

TEST_P(PluginStartupWithout, GoesOnWithAnErrorLine)
{
    const auto& c = GetParam();
    tvx::test::PrivateBuses buses;
    PluginFolder folder;
    for (const auto& [from, name] : c.files)
        install(from, folder.file(name));
    Daemon d;
    d.configure(c.folder ? folder.path() : folder.file("missing"));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.started()) << d.log();
    ASSERT_TRUE(d.proc.signal(SIGUSR1));
    // Start-up and the reconfiguration each say it once more.
    const std::string first = c.lines.back();
    EXPECT_TRUE(tvx::test::waitFor([&] { return count(d.log(), first) >= 3; })) << d.log();
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    for (const auto& l : c.lines)
        EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    EXPECT_EQ(log.find("PlatformPlugin"), std::string::npos);
    EXPECT_EQ(log.find("Impostor: init called"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginStartupWithout,
    ::testing::Values(
        NoPlatformCase{"no folder",
                       {},
                       false,
                       {"[warning]PluginCtrl::loadPlugins: failed to access plugin directory\n",
                        "[error]SystemCtrl: no platform plugin loaded\n"}},
        NoPlatformCase{"buzzer only",
                       {{plugin("buzzer"), "libbuzzer.so"}},
                       true,
                       {"[debug]BuzzerPlugin: init\n", "[error]SystemCtrl: no platform plugin loaded\n"}},
        NoPlatformCase{"wrong class",
                       {{fixture("wrongclass"), "libimpostor.so"}},
                       true,
                       {"[error]SystemCtrl: platform plugin impostor has the wrong interface\n"}}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (auto& ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });

} // namespace
