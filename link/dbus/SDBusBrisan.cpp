/*
 * Runs one boot-logo sequence per call of run and blocks the caller until its outcome is known.
 * run opens a connection, adds both matches, calls Start and then drives the bus itself, so the
 * two callbacks run inside sd_bus_process on the caller's thread. They report back through waiting
 * and finished, which therefore need no lock as long as one object is not run from two threads at
 * once.
 */
#include "dbus/SDBusBrisan.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

namespace {

// perror with the error of an sd-bus result.
void busError(int r, const char* what)
{
    // sd-bus returns a negative errno value, while perror reads the positive one from errno.
    errno = -r;
    std::perror(what);
}

} // namespace

SDBusBrisan::SDBusBrisan(std::chrono::milliseconds limit) : limit(limit) {}

int SDBusBrisan::onFinished(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<SDBusBrisan*>(userdata);
    // sd-bus writes a "b" as an int, so a bool variable would be too small for it.
    int ok = 0;
    self->finished = sd_bus_message_read(m, "b", &ok) >= 0 && ok != 0;
    self->waiting = false;
    return 0;
}

int SDBusBrisan::onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<SDBusBrisan*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // An empty new owner means the name was given up. A non-empty one, such as the service
    // appearing on the bus because of Start, leaves the wait running.
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || newOwner == nullptr || *newOwner != '\0')
        return 0;
    std::cerr << "SDBusBrisan: " << scmService << " left the bus\n" << std::flush;
    self->finished = false;
    self->waiting = false;
    return 0;
}

bool SDBusBrisan::run(const std::atomic<bool>* keepWaiting)
{
    // Both flags are set anew so that the same object can run again after an earlier result.
    waiting = true;
    finished = false;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        busError(r, "SDBusBrisan: Failed to open user dbus");
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    auto release = [&] {
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus); // also frees the matches
    };
    // The matches come before Start; a Finished sent right after the start would otherwise be
    // missed and the wait would last until the limit.
    r = sd_bus_add_match(bus, nullptr, "interface='com.kestrova.brisan', member='Finished', type='signal'",
                         onFinished, this);
    if (r < 0) {
        busError(r, "SDBusBrisan: Failed to match signal for Finished");
        release();
        return false;
    }
    // A service that ends without its signal ends the wait as well.
    r = sd_bus_add_match(bus, nullptr,
                         "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='com.kestrova.brisan'",
                         onOwnerChanged, this);
    if (r < 0) {
        busError(r, "SDBusBrisan: Failed to match signal for NameOwnerChanged");
        release();
        return false;
    }
    r = sd_bus_call_method(bus, scmService, scmPath, scmInterface, "Start", &error, nullptr, "");
    if (r < 0) {
        busError(r, "SDBusBrisan: Failed to start brisan");
        release();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waiting) {
        if (keepWaiting != nullptr && !keepWaiting->load())
            break;
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            // A broken connection brings no signal any more.
            busError(r, "Failed to process bus");
            break;
        }
        // A positive result means something was handled and more may be queued, so the queue is
        // emptied before the loop sleeps.
        if (r > 0)
            continue;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            std::cerr << "SDBusBrisan: no end of the boot-logo sequence within "
                      << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s\n"
                      << std::flush;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        // Sleeps at most 500000 µs so that keepWaiting is looked at again in time; with 200 ms
        // left to the deadline it sleeps only 200000 µs.
        r = sd_bus_wait(bus, static_cast<uint64_t>(std::min<long long>(left, 500000)));
        if (r < 0) {
            busError(r, "Failed to wait on bus");
            break;
        }
    }
    // Leaving the loop by a break keeps waiting true, which makes the result false.
    bool result = !waiting && finished;
    release();
    return result;
}
