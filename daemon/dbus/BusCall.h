// Helpers for bus method handlers: no exception may leave an sd-bus callback.
#pragma once

#include "core/Log.h"

#include <systemd/sd-bus.h>

#include <exception>

namespace BusCall {

// Runs a handler body; a thrown error becomes an error reply and a log line.
template <typename F>
int guarded(const char* where, sd_bus_error* err, F&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        LOG_ERROR << where << ": " << e.what() << "\n";
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, e.what());
    } catch (...) {
        LOG_ERROR << where << ": unknown error\n";
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "internal error");
    }
}

} // namespace BusCall
