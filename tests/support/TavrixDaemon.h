// The tavrix program as a child of a test that links the daemon's code:
// private system and user buses with the service managers and the
// compositor as dbusmock peers, the given module settings and a complete
// user configuration under /mnt (the test binary runs in a /mnt sandbox),
// copies of the named stand-in plug-ins, the log in a temporary folder.
#pragma once

#include "TestSupport.h"

#include "config/DevConfig.h"
#include "config/FavList.h"
#include "config/QXACfgParser.h"
#include "core/CfgObjMap.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tvx::test {

struct TavrixDaemon {
    // pluginFolder: the prefix of the temporary plug-in folder, below the
    // build folder. withCompositor false: the test starts its own compositor
    // (or none).
    explicit TavrixDaemon(const std::string& pluginFolder, bool withCompositor = true)
        : plugins(buildDir() + "/" + pluginFolder), compositorPeer(withCompositor)
    {
    }

    // Starts the peers, then the program with the plug-ins libtvxp_<name>.so
    // and the configuration values vars (besides the bus, plug-in folder,
    // module ID file and user "nobody"). moduleSettings empty: no module
    // settings folder; userConfig empty: a complete user configuration.
    bool start(const std::string& moduleSettings, const std::vector<std::string>& pluginNames,
               const std::vector<std::pair<std::string, std::string>>& vars, const std::string& userConfig = "")
    {
        if (!buses.ok() || !systemManager.startSystemdManager(DbusMock::Bus::System) ||
            !userManager.startSystemdManager(DbusMock::Bus::User) || (compositorPeer && !compositor.startCompositor()))
            return false;
        for (const std::string& p : pluginNames)
            std::filesystem::copy_file(buildDir() + "/plugins/libtvxp_" + p + ".so", plugins.file("libtvxp_" + p + ".so"));
        writeFile(dir.file("modulid"), "4QXA74-1010\n");
        std::filesystem::create_directories("/mnt/config");
        if (!moduleSettings.empty()) {
            std::filesystem::create_directories("/mnt/sysconfig");
            writeFile("/mnt/sysconfig/module-settings.xml", moduleSettings);
        }
        if (!userConfig.empty()) {
            writeFile("/mnt/config/qxaconfig.xml", userConfig);
        } else {
            // A complete user configuration: nothing to write back.
            auto map = std::make_shared<CfgObjMap>();
            map->emplace("ShortModulID", new TavrixCfgVar("4QXA74"));
            QXACfgParser(map, std::make_shared<DevConfig>(), std::make_shared<FavList>(), std::make_shared<FavList>())
                .init("/mnt/config/qxaconfig.xml");
        }
        std::vector<std::pair<std::string, std::string>> all = {{"DBusUserSession", buses.userAddress()},
                                                                {"TavrixPluginPath", plugins.path()},
                                                                {"ModulIDFile", dir.file("modulid")},
                                                                {"User", "nobody"}};
        all.insert(all.end(), vars.begin(), vars.end());
        const std::string config = dir.file("config.xml");
        if (!writeDaemonConfig(config, dataDir() + "/core/config.xml", all))
            return false;
        return proc.start({buildDir() + "/daemon/tavrix", "-l", "debug", "-p", dir.file("tavrix.log"), "-c", config});
    }

    // Waits until the start-up has finished and the daemon's name is on the
    // system bus: the bus server connects on a thread of its own, which on a
    // loaded machine may take its name only after the start-up's end.
    bool started() const
    {
        return waitLog("[info]Startup finished\n") &&
               waitFor([] { return nameHasOwner(true, "com.kestrova.tavrix"); }, std::chrono::seconds(30));
    }

    std::string log() const { return readFile(dir.file("tavrix.log")); }
    // User plus system time of the program so far, in seconds; -1 when it
    // cannot be read.
    double cpuSeconds() const
    {
        const std::string stat = readFile("/proc/" + std::to_string(proc.pid()) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            return -1.0;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields from the state on (the third): utime is the 14th, stime the 15th.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    // Waits (up to 30 s) until the log holds text.
    bool waitLog(const std::string& text) const
    {
        return waitFor([&] { return logHas(text); }, std::chrono::seconds(30));
    }

    PrivateBuses buses;
    DbusMock systemManager, userManager, compositor;
    TempDir dir;
    TempDir plugins;
    Process proc;

private:
    bool compositorPeer;
};

} // namespace tvx::test
