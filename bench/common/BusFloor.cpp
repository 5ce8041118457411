/*
 * Provides two servers for GetParamInt on the system bus and the client calls that check and time
 * them. MinimalServer runs its own connection on a thread and answers from a map, while
 * TavrixServer fills the settings map and drives the server obtained from SettingsDB. The client
 * helpers take name, path and interface as arguments, so the same timing code can be pointed at
 * different servers.
 */
#include "BusFloor.h"

#include "BenchStats.h"
#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/SettingsDB.h"
#include "dbus/TavrixManager.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"

namespace bench {

namespace {

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetParamInt", "u", "i", MinimalServer::onGetParamInt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

MinimalServer::MinimalServer(std::map<uint32_t, int32_t> table) : table(std::move(table)) {}

// The flag must be set before the join, since the thread's loop ends on it. A server that was
// never started has no thread to join.
MinimalServer::~MinimalServer()
{
    stop = true;
    if (thread.joinable())
        thread.join();
}

int MinimalServer::onGetParamInt(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<MinimalServer*>(userdata);
    uint32_t id = 0;
    int r = sd_bus_message_read(m, "u", &id);
    if (r < 0)
        return r;
    // An id missing from the table is answered with 0, not an error, so the probe with id 0
    // succeeds whatever the table holds.
    auto it = self->table.find(id);
    return sd_bus_reply_method_return(m, "i", it == self->table.end() ? 0 : it->second);
}

// The connection is opened, used and closed on the new thread; the caller's client is used only
// for polling until a call gets an answer.
bool MinimalServer::start(sd_bus* client)
{
    thread = std::thread([this] {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0)
            return;
        sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVTable, this);
        sd_bus_request_name(bus, kName, 0);
        serveUntilStopped(bus, stop);
    });
    return answersGetParamInt(client, kName, kPath, kInterface);
}

void serveUntilStopped(sd_bus* bus, const std::atomic<bool>& stop)
{
    while (!stop) {
        int r = sd_bus_process(bus, nullptr);
        // A positive result means something was processed, so more may be queued; wait only once
        // it returns 0.
        if (r > 0)
            continue;
        if (r < 0)
            break;
        // The wait is limited to 100000 microseconds, so an idle server rechecks stop about every
        // 0.1 seconds.
        sd_bus_wait(bus, 100000);
    }
    sd_bus_flush_close_unref(bus);
}

bool answersGetParamInt(sd_bus* client, const char* name, const char* path, const char* interface)
{
    return tvx::test::waitFor([&] {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(client, name, path, interface, "GetParamInt", nullptr, &reply, "u", 0u);
        sd_bus_message_unref(reply);
        return r >= 0;
    });
}

bool callGetParamInt(sd_bus* client, const char* name, const char* path, const char* interface, uint32_t id,
                     int32_t expected)
{
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client, name, path, interface, "GetParamInt", nullptr, &reply, "u", id);
    int32_t v = 0;
    if (r >= 0)
        r = sd_bus_message_read(reply, "i", &v);
    sd_bus_message_unref(reply);
    return r >= 0 && v == expected;
}

// The time covers the whole call, including reading the reply and comparing it. A failed round is
// not recorded, but samples from earlier rounds stay in us.
bool getParamIntRounds(sd_bus* client, const char* name, const char* path, const char* interface, uint32_t id,
                       int32_t expected, long rounds, std::vector<double>& us)
{
    for (long i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        const bool ok = callGetParamInt(client, name, path, interface, id, expected);
        double t = microsSince(t0);
        if (!ok)
            return false;
        us.push_back(t);
    }
    return true;
}

TavrixServer::TavrixServer(const std::vector<Value>& values)
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    for (const Value& v : values)
        map->emplace(v.name, static_cast<ParamE>(v.id), new MCfgVar(v.text));
    server = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps();
}

TavrixServer::~TavrixServer()
{
    if (server)
        server->stop();
}

bool TavrixServer::start()
{
    if (!server)
        return false;
    server->init();
    server->start();
    // The startup event is sent only after the bus name has an owner, and readiness is queried
    // after that.
    if (!tvx::test::waitFor([&] { return tvx::test::nameHasOwner(true, TavrixManager::scmBusName); }))
        return false;
    server->addSysEvent(SysEventE::eStartupFinished);
    return TavrixManager::isReady();
}

} // namespace bench
