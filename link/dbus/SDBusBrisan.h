// Client of the boot-logo service com.kestrova.brisan on the user bus: starts
// its boot-logo sequence and waits for the end, on a connection of its own.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>

class SDBusBrisan {
public:
    static constexpr const char* scmService = "com.kestrova.brisan";
    static constexpr const char* scmPath = "/com/kestrova/brisan";
    static constexpr const char* scmInterface = "com.kestrova.brisan";
    // The longest a boot-logo sequence may take.
    static constexpr std::chrono::seconds scmDefaultLimit{120};

    explicit SDBusBrisan(std::chrono::milliseconds limit = scmDefaultLimit);
    virtual ~SDBusBrisan() = default;
    SDBusBrisan(const SDBusBrisan&) = delete;
    SDBusBrisan& operator=(const SDBusBrisan&) = delete;

    // Asks the service to start and waits for its signal Finished: true when
    // it reported success. The wait also ends, with false, when the service
    // leaves the bus, when the connection fails, or after the limit; and
    // with keepWaiting, within half a second once that flag is cleared.
    bool run(const std::atomic<bool>* keepWaiting = nullptr);

private:
    static int onFinished(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

    bool waiting = true;
    bool finished = false;
    std::chrono::milliseconds limit;
};
