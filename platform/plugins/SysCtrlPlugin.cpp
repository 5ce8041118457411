// System-control plug-in of the demo panel: logs every call; it neither
// drives a backlight nor reboots.
#include "core/Log.h"
#include "core/Plugin.h"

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

    void setBrightness(uint8_t level) override { LOG_DEBUG << "SysCtrlPlugin: setBrightness(" << level << ")\n"; }
    void setUpdateFlag(bool flag) override { LOG_DEBUG << "SysCtrlPlugin: setUpdateFlag(" << flag << ")\n"; }
    void reboot() override { LOG_DEBUG << "SysCtrlPlugin: reboot\n"; }
};

} // namespace

TAVRIX_PLUGIN_MAKER(SysCtrlPlugin)
