// The load monitor's meminfo and stat readers and the temperature monitor's
// reading conversion on arbitrary text. The first byte picks the reader; a
// stat text is read twice with every counter moved, so that usage values are
// computed, and each must lie within 0 to 100.
#include "FuzzLog.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/SettingsDB.h"
#include "monitor/SysLoadMon.h"
#include "monitor/TempMon.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

Monitor::SysLoadMon& monitor()
{
    // Eight processors: every per-core value exists.
    static Monitor::SysLoadMon* m = [] {
        auto* mon = new Monitor::SysLoadMon("/nonexistent/meminfo", "/nonexistent/stat", 8);
        mon->registerValues();
        return mon;
    }();
    return *m;
}

void checkUsage()
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    for (int32_t id = eCPUUsage; id < eCPUCoreUsageBase + 8; ++id) {
        if (id == eNoCPUCores)
            continue;
        const int v = map->at(toParamE(id))->getInt();
        if (v < 0 || v > 100)
            __builtin_trap();
    }
}

// Each number of text advanced by one, as the next sample of the counters.
std::string advanced(const std::string& text)
{
    std::string out = text;
    for (size_t i = out.size(); i-- > 0;) {
        if (out[i] >= '0' && out[i] <= '8') {
            ++out[i];
            break;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::fuzz::quietDaemonLog();
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        monitor().parseMemInfo(text);
        break;
    case 1:
        monitor().parseCPUStat(text);
        monitor().parseCPUStat(advanced(text));
        checkUsage();
        break;
    default: {
        int32_t v = 0;
        Monitor::TempMon::toReading(text, v);
        break;
    }
    }
    return 0;
}
