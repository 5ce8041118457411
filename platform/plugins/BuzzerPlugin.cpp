// Buzzer plug-in of the demo panel: logs every call instead of sounding.
#include "core/Log.h"
#include "core/Plugin.h"

namespace {

class BuzzerPlugin : public Plugin::BuzzerIf {
public:
    BuzzerPlugin() : BuzzerIf("buzzer") {}
    ~BuzzerPlugin() override { LOG_DEBUG << "BuzzerPlugin: destroyed\n"; }

    Plugin::TypeE getType() const override { return Plugin::eBuzzer; }

    bool init() override
    {
        LOG_DEBUG << "BuzzerPlugin: init\n";
        return true;
    }

    // The members are written by the buzzer service before use.
    void beep() override { LOG_DEBUG << "BuzzerPlugin: beep(" << frequency << ", " << duration << ")\n"; }

    void beep(uint32_t f, uint64_t d) override { LOG_DEBUG << "BuzzerPlugin: beep(" << f << ", " << d << ") direct\n"; }
};

} // namespace

TAVRIX_PLUGIN_MAKER(BuzzerPlugin)
