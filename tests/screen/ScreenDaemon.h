// The tavrix program with its screen and buzzer services for the screen
// tests: the service managers as dbusmock peers, the platform and buzzer
// stand-in plug-ins, a simulated backlight folder, the user configuration
// under /mnt/config (the test binary runs in the /mnt sandbox). The
// compositor is the dbusmock peer or, when the test starts ordane itself,
// none.
#pragma once

#include "BusClient.h"
#include "ScreenTest.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tvx::screentest {

struct ScreenDaemonSetup {
    bool wayland = true;
    // Parameters of the compositor peer; mockCompositor false starts none.
    std::string compositorParams;
    bool mockCompositor = true;
    // User configuration: rotation in degrees, screensaver waiting time in
    // minutes.
    std::string rotation = "0";
    std::string screensaverMinutes = "10";
};

struct ScreenDaemon {
    bool start(bool wayland, const std::string& compositorParams, const std::string& rotation = "0")
    {
        ScreenDaemonSetup s;
        s.wayland = wayland;
        s.compositorParams = compositorParams;
        s.rotation = rotation;
        return start(s);
    }

    bool start(const ScreenDaemonSetup& s)
    {
        if (!buses.ok() || !systemManager.startSystemdManager(tvx::test::DbusMock::Bus::System) ||
            !userManager.startSystemdManager(tvx::test::DbusMock::Bus::User) ||
            (s.mockCompositor && !peer.start(s.wayland, s.compositorParams)))
            return false;
        for (const char* p : {"platform", "buzzer"})
            std::filesystem::copy_file(tvx::test::buildDir() + "/plugins/libtvxp_" + p + ".so",
                                       plugins.file(std::string("libtvxp_") + p + ".so"));
        // The service application (start mode 0) runs until the daemon stops
        // it: no reconfiguration after its end comes in between.
        ::chmod(programs.path().c_str(), 0755);
        tvx::test::writeFile(programs.file("service-app"), "#!/bin/sh\nexec sleep 1000\n");
        ::chmod(programs.file("service-app").c_str(), 0755);
        tvx::test::writeFile(dir.file("modulid"), "4QXA74-1010-0000\n");
        // The rotation in effect (value 141), in quarter turns.
        tvx::test::writeFile(dir.file("rotation"), "1\n");
        std::filesystem::create_directories("/mnt/config");
        tvx::test::writeFile("/mnt/config/qxaconfig.xml",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n"
                             "    <Parameter ID=\"Displaybrightness\" Value=\"70\"/>\n"
                             "    <Parameter ID=\"Screensaver\" Value=\"1\"/>\n"
                             "    <Parameter ID=\"Screensaverwaittime\" Value=\"" + s.screensaverMinutes + "\"/>\n"
                             "    <Parameter ID=\"Screensavertype\" Value=\"1\"/>\n"
                             "    <Parameter ID=\"ScreenRotation\" Value=\"" + s.rotation + "\"/>\n"
                             "</QxaConfiguration>\n");
        const std::vector<std::pair<std::string, std::string>> vars = {
            {"DBusUserSession", buses.userAddress()},
            {"User", "nobody"},
            {"BeeperPath", "/dev/input/by-path/platform-beeper-event"},
            {"CfgCmd", programs.file("service-app")},
            {"IsWaylandSys", s.wayland ? "1" : "0"},
            {"IsXServerSys", s.wayland ? "0" : "1"},
            {"DispServerCmd", "display.service"},
            {"MinBrightness", "0"},
            {"BrightnessFactor", "1"},
            {"TavrixPluginPath", plugins.path()},
            {"ModulIDFile", dir.file("modulid")},
            {"ScreenRotationPath", dir.file("rotation")},
            {"PlatformBacklightDir", backlight()},
        };
        const std::string config = dir.file("config.xml");
        return tvx::test::writeDaemonConfig(config, tvx::test::dataDir() + "/core/config.xml", vars) &&
               daemon.start({tvx::test::buildDir() + "/daemon/tavrix", "-l", "debug", "-p", log, "-c", config});
    }
    std::string backlight() const { return dir.file("backlight"); }
    std::string bl(const char* file) const { return tvx::test::readFile(backlight() + "/" + file); }
    std::string logText() const { return tvx::test::readFile(log); }
    bool logHas(const std::string& s) const { return logText().find(s) != std::string::npos; }
    bool waitLog(const std::string& s) const
    {
        return tvx::test::waitFor([&] { return logHas(s); }, std::chrono::seconds(30));
    }
    bool started() const { return waitLog("[info]Startup finished\n"); }
    size_t managerCalls(const std::string& line) const
    {
        size_t n = 0;
        for (const auto& c : systemManager.calls())
            n += c == line;
        return n;
    }
    static std::string param(tvx::test::BusClient& client, uint32_t id)
    {
        sd_bus_message* r = client.call("GetParamString", "u", id);
        const char* s = nullptr;
        std::string out = r && sd_bus_message_read(r, "s", &s) >= 0 && s ? s : "?";
        sd_bus_message_unref(r);
        return out;
    }

    tvx::test::PrivateBuses buses;
    tvx::test::DbusMock systemManager, userManager;
    CompositorPeer peer;
    tvx::test::TempDir dir;
    tvx::test::TempDir programs;
    tvx::test::TempDir plugins{tvx::test::buildDir() + "/screen-plugins"};
    const std::string log = dir.file("tavrix.log");
    tvx::test::Process daemon;
};

} // namespace tvx::screentest
