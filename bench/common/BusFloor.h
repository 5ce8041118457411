// The floors of a bus call, on the system bus this process sees: a minimal
// sd-bus server that answers GetParamInt from a table (one connection, a
// plain process/wait loop on a thread of its own), and timed rounds of that
// call from a client connection. TavrixServer runs the daemon's own bus
// server in this process with values registered under their ids.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace Service {
class SDBusSrvOps;
}

namespace bench {

class MinimalServer {
public:
    static constexpr const char* kName = "com.kestrova.benchref";
    static constexpr const char* kPath = "/com/kestrova/benchref";
    static constexpr const char* kInterface = "com.kestrova.benchref";

    explicit MinimalServer(std::map<uint32_t, int32_t> table);
    ~MinimalServer();
    MinimalServer(const MinimalServer&) = delete;
    MinimalServer& operator=(const MinimalServer&) = delete;

    // Starts the thread; true once the name answers a call of client.
    bool start(sd_bus* client);

    // The method's handler.
    static int onGetParamInt(sd_bus_message* m, void* userdata, sd_bus_error* error);

private:
    std::map<uint32_t, int32_t> table;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A server thread's loop: processes bus until stop is set (or the
// connection fails), then flushes and closes it.
void serveUntilStopped(sd_bus* bus, const std::atomic<bool>& stop);

// True once name answers a GetParamInt(0) call of client at path/interface.
bool answersGetParamInt(sd_bus* client, const char* name, const char* path, const char* interface);

// One call of GetParamInt(id) from client: true when it gave expected.
bool callGetParamInt(sd_bus* client, const char* name, const char* path, const char* interface, uint32_t id,
                     int32_t expected);

// Rounds of GetParamInt(id) from client, each timed (microseconds into us);
// false when a call failed or did not give expected.
bool getParamIntRounds(sd_bus* client, const char* name, const char* path, const char* interface, uint32_t id,
                       int32_t expected, long rounds, std::vector<double>& us);

// The daemon's bus server com.kestrova.tavrix as the daemon runs it (its
// bus-server service, with every service's section), ready, with the values.
class TavrixServer {
public:
    struct Value {
        std::string name;
        uint32_t id;
        std::string text;
    };
    explicit TavrixServer(const std::vector<Value>& values);
    ~TavrixServer();
    TavrixServer(const TavrixServer&) = delete;
    TavrixServer& operator=(const TavrixServer&) = delete;

    // True once it is on the bus and reports Ready.
    bool start();

private:
    Service::SDBusSrvOps* server = nullptr;
};

} // namespace bench
