/*
 * Sends commands to the idle screen, at once or after a delay. Both exit paths end in appDBusCall,
 * where callMutex lets one connection at a time do its work. A delayed exit takes a slot in
 * pendingExits before its thread starts and gives it back when the thread is done or could not be
 * made.
 */
#include "dbus/SDBusApp.h"

#include "serial/Pause.h"

#include <systemd/sd-bus.h>

#include <iostream>
#include <system_error>
#include <thread>

void SDBusApp::appDBusCall(const std::string& member, const std::string& argument)
{
    std::lock_guard<std::mutex> lock(callMutex);
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::cerr << "Melvok: Failed to open dbus\n" << std::flush;
        return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (argument.empty())
        sd_bus_call_method(bus, scmService, scmPath, scmInterface, member.c_str(), &error, nullptr, "");
    else
        sd_bus_call_method(bus, scmService, scmPath, scmInterface, member.c_str(), &error, nullptr, "s",
                           argument.c_str());
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
}

void SDBusApp::appExit() { appDBusCall("Exit", std::string()); }

void SDBusApp::delayedExit(long seconds)
{
    // Every caller of the link daemon's bus method ShowWdx may ask for one:
    // the waiting threads are bounded.
    if (pendingExits.fetch_add(1) >= scmMaxPendingExits) {
        // The slot was already taken by fetch_add: with 8 waiting, the ninth caller sees 8 and
        // must give its own back.
        pendingExits.fetch_sub(1);
        std::cerr << "SDBusApp: " << scmMaxPendingExits
                  << " exits of the idle screen already pending, one more dropped\n"
                  << std::flush;
        return;
    }
    try {
        // Throws bad_weak_ptr when no shared_ptr owns the object; the handler below then returns
        // the slot, as it does when the thread cannot start.
        std::shared_ptr<SDBusApp> self = shared_from_this();
        std::thread([self, seconds] {
            self->delayedExitExec(seconds);
            self->pendingExits.fetch_sub(1);
        }).detach();
    } catch (const std::exception& e) {
        pendingExits.fetch_sub(1);
        std::cerr << "SDBusApp: delayedExit: " << e.what() << "\n" << std::flush;
    }
}

void SDBusApp::delayedExitExec(long seconds)
{
    pauseMs(seconds * 1000);
    appExit();
}
