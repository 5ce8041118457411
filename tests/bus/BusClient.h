// A small sd-bus client for the bus tests.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tvx::test {

class BusClient {
public:
    explicit BusClient(bool system = true);
    ~BusClient();
    sd_bus* bus() const { return b; }

    // Calls a method of com.kestrova.tavrix (path and interface given or
    // the main ones) and waits for the reply, up to the test's deadline.
    // Returns the reply (unref it) or null with the error name in
    // lastError.
    sd_bus_message* call(const char* member, const char* sig, ...);
    sd_bus_message* callAt(const char* path, const char* iface, const char* member, const char* sig, ...);
    std::string lastError;
    std::string lastErrorMessage;
    // GetParamInt of the parameter id: its value, or fallback when the call
    // failed.
    int32_t paramInt(uint32_t id, int32_t fallback = -1);

    bool hasOwner(const std::string& name);
    bool waitForName(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string introspect(const std::string& path);
    bool getReady(bool& value);

    // Collects signals matching member (any member when empty) of the given
    // interface until count arrive or the time-out passes.
    struct Signal {
        std::string path, iface, member, signature;
        sd_bus_message* msg = nullptr;
    };
    bool subscribe(const std::string& iface);
    std::vector<Signal> collect(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void drop(std::vector<Signal>& sigs);

    // The (key, state) pairs of a KeyActivity signal (signature a(qy));
    // empty for any other signal.
    static std::vector<std::pair<int, int>> keyActivity(const Signal& sig);

private:
    static int onSignal(sd_bus_message* m, void* user, sd_bus_error*);
    bool onSystemBus;
    sd_bus* b = nullptr;
    std::vector<Signal> pending;
};

} // namespace tvx::test
