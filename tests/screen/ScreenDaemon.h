// The tavrix program with its screen and buzzer services for the screen
// tests: the platform and buzzer stand-in plug-ins, a simulated backlight
// folder, a user configuration of the screen's values under /mnt/config
// (the test binary runs in the /mnt sandbox). The compositor is the dbusmock
// peer or, when the test starts ordane itself, none.
#pragma once

#include "BusClient.h"
#include "ScreenTest.h"
#include "TavrixDaemon.h"

#include <sys/stat.h>

#include <string>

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

struct ScreenDaemon : tvx::test::TavrixDaemon {
    ScreenDaemon() : TavrixDaemon("screen-plugins", false) {}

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
        if (s.mockCompositor && !peer.start(s.wayland, s.compositorParams))
            return false;
        // The service application (start mode 0) runs until the daemon stops
        // it: no reconfiguration after its end comes in between.
        ::chmod(programs.path().c_str(), 0755);
        tvx::test::writeFile(programs.file("service-app"), "#!/bin/sh\nexec sleep 1000\n");
        ::chmod(programs.file("service-app").c_str(), 0755);
        // The rotation in effect (value 141), in quarter turns.
        tvx::test::writeFile(dir.file("rotation"), "1\n");
        const std::string userConfig =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n"
            "    <Parameter ID=\"Displaybrightness\" Value=\"70\"/>\n"
            "    <Parameter ID=\"Screensaver\" Value=\"1\"/>\n"
            "    <Parameter ID=\"Screensaverwaittime\" Value=\"" + s.screensaverMinutes + "\"/>\n"
            "    <Parameter ID=\"Screensavertype\" Value=\"1\"/>\n"
            "    <Parameter ID=\"ScreenRotation\" Value=\"" + s.rotation + "\"/>\n"
            "</QxaConfiguration>\n";
        return TavrixDaemon::start("", {"platform", "buzzer"},
                                   {
                                       {"BeeperPath", "/dev/input/by-path/platform-beeper-event"},
                                       {"CfgCmd", programs.file("service-app")},
                                       {"IsWaylandSys", s.wayland ? "1" : "0"},
                                       {"IsXServerSys", s.wayland ? "0" : "1"},
                                       {"DispServerCmd", "display.service"},
                                       {"MinBrightness", "0"},
                                       {"BrightnessFactor", "1"},
                                       {"ScreenRotationPath", dir.file("rotation")},
                                       {"PlatformBacklightDir", backlight()},
                                   },
                                   userConfig);
    }
    std::string backlight() const { return dir.file("backlight"); }
    std::string bl(const char* file) const { return tvx::test::readFile(backlight() + "/" + file); }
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

    CompositorPeer peer;
    tvx::test::TempDir programs;
};

} // namespace tvx::screentest
