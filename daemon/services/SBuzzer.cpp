#include "services/SBuzzer.h"

#include "core/Log.h"
#include "core/Plugin.h"
#include "core/PluginCtrl.h"
#include "core/SettingsDB.h"
#include "dbus/BusCall.h"
#include "services/ServiceCtrl.h"

namespace Service {

SBuzzer* SBuzzer::smpInstance = nullptr;

SBuzzer::SBuzzer() : ServiceBase("Buzzer") { smpInstance = this; }

SBuzzer::~SBuzzer()
{
    if (smpInstance == this)
        smpInstance = nullptr;
}

bool SBuzzer::checkBuzzer()
{
    if (plugin.load())
        return true;
    std::lock_guard<std::mutex> lk(lookupMtx);
    if (!plugin.load()) {
        // Of the plug-in's kind, but checked: a wrong class is no buzzer.
        plugin = dynamic_cast<Plugin::BuzzerIf*>(SettingsDB::getInstance()->getPluginCtrl()->getPlugin(Plugin::eBuzzer));
    }
    return plugin.load() != nullptr;
}

bool SBuzzer::beep()
{
    if (!checkBuzzer())
        return false;
    Plugin::BuzzerIf* p = plugin.load();
    // The plug-in reads its members during the call: no setParams may write
    // them meanwhile.
    std::lock_guard<std::mutex> lk(paramMtx);
    return callPlugin("SBuzzer", "beep", [p] { p->beep(); });
}

bool SBuzzer::beep(uint32_t frequency, uint64_t duration)
{
    if (!checkBuzzer())
        return false;
    Plugin::BuzzerIf* p = plugin.load();
    return callPlugin("SBuzzer", "beep", [&] { p->beep(frequency, duration); });
}

bool SBuzzer::setParams(uint32_t frequency, uint64_t duration)
{
    if (!checkBuzzer())
        return false;
    Plugin::BuzzerIf* p = plugin.load();
    // The members are plain fields of the plug-in, which its beep() reads
    // without a lock of its own: they are written only while no beep() of
    // the plug-in runs, so that each beep() sees one whole pair.
    std::lock_guard<std::mutex> lk(paramMtx);
    p->frequency = frequency;
    p->duration = duration;
    return true;
}

// ---- bus handlers (bus thread) ---------------------------------------------

namespace {

int beepReply(sd_bus_message* m, sd_bus_error* err, bool done)
{
    if (!done)
        return sd_bus_error_set(err, SD_BUS_ERROR_NOT_SUPPORTED, "no buzzer available");
    return sd_bus_reply_method_return(m, nullptr);
}

} // namespace

int methodBeep(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SBuzzer: Beep", err, [&]() -> int {
        SBuzzer* s = SBuzzer::getInstance();
        return beepReply(m, err, s && s->beep());
    });
}

int methodBeepParam(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SBuzzer: BeepParam", err, [&]() -> int {
        uint32_t frequency = 0;
        uint32_t duration = 0;
        int r = sd_bus_message_read(m, "uu", &frequency, &duration);
        if (r < 0)
            return r;
        SBuzzer* s = SBuzzer::getInstance();
        return beepReply(m, err, s && s->beep(frequency, static_cast<uint64_t>(duration)));
    });
}

namespace {
const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Beep", "", "", methodBeep, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BeepParam", "uu", "", methodBeepParam, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
} // namespace

const sd_bus_vtable* SBuzzer::getBusVTable() const { return kVTable; }

} // namespace Service

Service::SBuzzer* ServiceCtrl::getBuzzer() const { return typed<Service::SBuzzer>(Service::eBuzzer); }

TVX_REGISTER_SERVICE(Service::SBuzzer)
