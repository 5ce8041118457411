// System-control plug-in of the demo panel: logs every call; it does not
// reboot. The display brightness it is given stands in for the system
// controller's: it is written to the brightness file of the simulated
// backlight folder PlatformBacklightDir when one is configured (see the
// platform plug-in).
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"

#include <string>

namespace {

class SysCtrlPlugin : public Plugin::SysCtrlIf {
public:
    SysCtrlPlugin() : SysCtrlIf("sysctrl") {}
    ~SysCtrlPlugin() override { LOG_DEBUG << "SysCtrlPlugin: destroyed\n"; }

    Plugin::TypeE getType() const override { return Plugin::eSysCtrl; }

    bool init() override
    {
        LOG_DEBUG << "SysCtrlPlugin: init\n";
        return true;
    }

    void setBrightness(uint8_t level) override
    {
        LOG_DEBUG << "SysCtrlPlugin: setBrightness(" << level << ")\n";
        std::string dir = SettingsDB::getInstance()->getCfgMap()->getAt("PlatformBacklightDir")->getStr();
        if (dir == ParamNames::Unused || dir.empty())
            return;
        if (dir.back() != '/')
            dir += '/';
        writeStringProp(dir + "brightness", std::to_string(level));
    }
    void setUpdateFlag(bool flag) override { LOG_DEBUG << "SysCtrlPlugin: setUpdateFlag(" << flag << ")\n"; }
    void reboot() override { LOG_DEBUG << "SysCtrlPlugin: reboot\n"; }
};

} // namespace

TAVRIX_PLUGIN_MAKER(SysCtrlPlugin)
