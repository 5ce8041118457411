// SetTime's text (trim, formats, local time, limits) on arbitrary input,
// against a clock that only records: the machine's clock is never touched.
#include "FuzzLog.h"
#include "services/SSysOps.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

class NoClock : public Service::SysClock {
public:
    int now(timespec& t) override
    {
        t.tv_sec = 1705303820; // 2024-01-15 07:30:20 UTC
        t.tv_nsec = 0;
        return 0;
    }
    // The daemon asks only for times within the limits.
    int set(const timespec& t) override
    {
        if (t.tv_sec < 0 || t.tv_sec > 2147483647 || t.tv_nsec != 0)
            __builtin_trap();
        return 0;
    }
    int slew(const timeval& d) override
    {
        if (d.tv_sec < -300 || d.tv_sec > 300 || d.tv_usec != 0)
            __builtin_trap();
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Service::SSysOps* ops = [] {
        tvx::fuzz::quietDaemonLog();
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        auto* o = new Service::SSysOps;
        o->setClock(std::make_shared<NoClock>());
        return o;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)ops->setTime(text);
    return 0;
}
