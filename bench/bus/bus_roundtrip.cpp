// Round trips of GetParamInt from an sd-bus client: the daemon's bus server
// against a minimal sd-bus server answering the same call from a table.
//   bus_roundtrip [calls]
#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/SettingsDB.h"
#include "dbus/TavrixManager.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double p50us, p99us, callsPerSec;
};

std::map<uint32_t, int32_t> gTable = {{117, 800}, {118, 480}};

int refGetParamInt(sd_bus_message* m, void*, sd_bus_error*)
{
    uint32_t id = 0;
    int r = sd_bus_message_read(m, "u", &id);
    if (r < 0)
        return r;
    auto it = gTable.find(id);
    return sd_bus_reply_method_return(m, "i", it == gTable.end() ? 0 : it->second);
}

const sd_bus_vtable kRefVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetParamInt", "u", "i", refGetParamInt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A minimal server: one connection, one table, a plain process/wait loop.
class RefServer {
public:
    void start()
    {
        th = std::thread([this] {
            sd_bus* bus = nullptr;
            sd_bus_open_system(&bus);
            sd_bus_add_object_vtable(bus, nullptr, "/com/kestrova/benchref", "com.kestrova.benchref", kRefVTable,
                                     nullptr);
            sd_bus_request_name(bus, "com.kestrova.benchref", 0);
            ready = true;
            while (!stop) {
                int r = sd_bus_process(bus, nullptr);
                if (r > 0)
                    continue;
                sd_bus_wait(bus, 100000);
            }
            sd_bus_flush_close_unref(bus);
        });
    }
    void join()
    {
        stop = true;
        th.join();
    }
    std::atomic<bool> ready{false}, stop{false};

private:
    std::thread th;
};

Figures measure(sd_bus* client, const char* dest, const char* path, const char* iface, int calls)
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(calls));
    for (int i = 0; i < calls / 10; ++i) { // warm-up
        sd_bus_message* reply = nullptr;
        sd_bus_call_method(client, dest, path, iface, "GetParamInt", nullptr, &reply, "u", 117u);
        sd_bus_message_unref(reply);
    }
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        auto a = Clock::now();
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(client, dest, path, iface, "GetParamInt", nullptr, &reply, "u", 117u);
        int32_t v = 0;
        if (r >= 0)
            sd_bus_message_read(reply, "i", &v);
        sd_bus_message_unref(reply);
        if (r < 0 || v != 800) {
            std::fprintf(stderr, "bad reply from %s\n", dest);
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    double total = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], calls / total};
}

} // namespace

int main(int argc, char** argv)
{
    int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
    tvx::test::PrivateBuses buses;
    if (!buses.ok()) {
        std::fprintf(stderr, "cannot start a private bus\n");
        return 1;
    }
    auto map = SettingsDB::getInstance()->getCfgMap();
    map->emplace("ScreenWidth", eScreenWidth, new MCfgVar("800"));

    TavrixManager mgr;
    mgr.start();
    RefServer ref;
    ref.start();
    sd_bus* client = nullptr;
    sd_bus_open_system(&client);
    if (!tvx::test::waitFor([&] { return mgr.isConnected() && ref.ready; })) {
        std::fprintf(stderr, "servers did not come up\n");
        return 1;
    }
    // Name acquisition of the reference server is asynchronous to "ready".
    tvx::test::waitFor([&] {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(client, "com.kestrova.benchref", "/com/kestrova/benchref", "com.kestrova.benchref",
                                   "GetParamInt", nullptr, &reply, "u", 117u);
        sd_bus_message_unref(reply);
        return r >= 0;
    });

    Figures d = measure(client, "com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix", calls);
    Figures r = measure(client, "com.kestrova.benchref", "/com/kestrova/benchref", "com.kestrova.benchref", calls);
    std::printf("GetParamInt round trip, %d calls each\n", calls);
    std::printf("%-22s %10s %10s %12s\n", "server", "p50 [us]", "p99 [us]", "calls/s");
    std::printf("%-22s %10.1f %10.1f %12.0f\n", "tavrix bus server", d.p50us, d.p99us, d.callsPerSec);
    std::printf("%-22s %10.1f %10.1f %12.0f\n", "minimal sd-bus server", r.p50us, r.p99us, r.callsPerSec);
    std::printf("ratio tavrix/minimal: p50 %.2f, p99 %.2f, throughput %.2f\n", d.p50us / r.p50us, d.p99us / r.p99us,
                d.callsPerSec / r.callsPerSec);
    sd_bus_flush_close_unref(client);
    ref.join();
    mgr.stop();
    return 0;
}
