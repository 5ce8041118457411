/*
 * Puts an object with properties, a method and signals on the D-Bus user bus through sd-bus. Run
 * sets up the connection, turns the event loop and releases both again, so the bus is used by that
 * one thread. The emit methods only put an entry in a queue through announce and wake the loop,
 * which then sends what is waiting. An entry says which property changed, not its value: the
 * getters fetch that when the change is sent or a client asks. announceMutex guards the queue and
 * the two flags that tell how far the connection is set up.
 */
#include "service/SDBusManager.h"

#include "dbus/SDBusClients.h"
#include "state/MelvokCfg.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace {

std::shared_ptr<SDBusTavrix> tavrix() { return SDBusClients::clients()->getTavrix(); }

// Getters: no exception leaves a callback of the bus library.
template <typename F>
int guarded(sd_bus_error* error, F f)
{
    // An exception must not unwind through the C frames of sd-bus. It becomes a negative errno
    // with the error filled in, so the client gets an error reply and the loop goes on.
    try {
        return f();
    } catch (const std::exception& e) {
        return sd_bus_error_set_errnof(error, EIO, "%s", e.what());
    } catch (...) {
        return sd_bus_error_set_errno(error, EIO);
    }
}

int propAnimationEnabled(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error* error)
{
    return guarded(error, [&] {
        return sd_bus_message_append(reply, "b", static_cast<int>(MelvokCfg::cfg()->isAnimationEnabled()));
    });
}

int propStatusText(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* error)
{
    // The string from the getter need only live until the end of this statement, because the
    // append copies it into the message.
    return guarded(error, [&] { return sd_bus_message_append(reply, "s", MelvokCfg::cfg()->getStatusText().c_str()); });
}

int propStatusZr(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* error)
{
    return guarded(error, [&] { return sd_bus_message_append(reply, "y", MelvokCfg::cfg()->getStatusZr()); });
}

int propIpAddrZr(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* error)
{
    return guarded(error, [&] { return sd_bus_message_append(reply, "s", MelvokCfg::cfg()->getIpAddrZr().c_str()); });
}

// The daemon's parameter, asked at each read.
template <ParamE id>
int propParamBool(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* error)
{
    // sd-bus reads an int from the variable arguments for type "b", hence the cast.
    return guarded(error, [&] {
        return sd_bus_message_append(reply, "b", static_cast<int>(tavrix()->getParamBool(id)));
    });
}

template <ParamE id>
int propParamInt(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* error)
{
    return guarded(error, [&] {
        return sd_bus_message_append(reply, "i", static_cast<int32_t>(tavrix()->getParamInt(id)));
    });
}

int methodShowWdx(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    return guarded(error, [&] {
        static_cast<SDBusManager*>(userdata)->showWdx();
        return sd_bus_reply_method_return(m, "");
    });
}

// sd-bus keeps a pointer to this table, so it must outlive the registration. Each type letter must
// match what its getter appends, and the property names must match those in propertyName, as a
// change is emitted by name.
const sd_bus_vtable scmVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("AnimationEnabled", "b", propAnimationEnabled, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("StatusText", "s", propStatusText, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("StatusZr", "y", propStatusZr, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("IpAddrZr", "s", propIpAddrZr, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ShowLogos", "b", propParamBool<eShowBootlogoWeb>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("GifOffsetX", "i", propParamInt<eGifOffsetX>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("GifOffsetY", "i", propParamInt<eGifOffsetY>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("GifDelayMS", "i", propParamInt<eGifDelayMs>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ShowZrStatus", "b", propParamBool<eShowZrStatus>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("ShowWdx", "", "", methodShowWdx, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("LogosFinished", "", 0),
    SD_BUS_VTABLE_END};

// The value of the announcement is the index, so the order here must follow the enumerators. Null
// means that the announcement is a signal and not a property: with six names, 5 gives StatusText
// and 6 gives null.
const char* propertyName(uint8_t what)
{
    static const char* const names[] = {"IpAddrZr",  "StatusZr",         "ShowZrStatus", "ShowLogos",
                                        "AnimationEnabled", "StatusText"};
    return what < sizeof names / sizeof names[0] ? names[what] : nullptr;
}

// r is a negative errno as sd-bus returns it; -17, for example, is printed as the text for EEXIST.
void logFailure(const char* what, int r)
{
    std::cerr << "SDBusManager: " << what << ": " << std::strerror(-r) << "\n" << std::flush;
}

} // namespace

SDBusManager::SDBusManager()
{
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
        std::cerr << "SDBusManager: no wake-up descriptor: " << std::strerror(errno)
                  << " (changes are sent within a second)\n"
                  << std::flush;
}

SDBusManager::~SDBusManager()
{
    // The thread must have ended before the descriptor is closed, since its loop watches it.
    stopThread();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void SDBusManager::requestStop()
{
    // The request is set before the wake-up, so that the loop sees it when it comes out of
    // sd_event_run instead of waiting out the second.
    ThreadBase::requestStop();
    wakeLoop();
}

bool SDBusManager::isConnected() const
{
    std::lock_guard<std::mutex> lock(announceMutex);
    return connected;
}

bool SDBusManager::initDBusConn()
{
    // Every failure releases what this attempt got: a connection left behind
    // would keep the name or the object on the bus.
    auto fail = [&](const char* what, int r) {
        logFailure(what, r);
        releaseConn();
        return false;
    };
    int r = sd_event_default(&event);
    if (r < 0)
        return fail("Failed to create sd event", r);
    // If the service manager set a watchdog, the loop itself sends the keep-alive messages, so a
    // callback that hangs also stops them.
    sd_event_set_watchdog(event, 1);
    r = sd_bus_open_user(&bus);
    if (r < 0) {
        // Keeps releaseConn from closing a bus that was never opened.
        bus = nullptr;
        return fail("Failed to open dbus system session", r);
    }
    // The object is registered before the name is requested, so whoever sees the name also finds
    // the object.
    r = sd_bus_add_object_vtable(bus, &objectSlot, scmPath, scmInterface, scmVtable, this);
    if (r < 0)
        return fail("Failed to register object", r);
    {
        // A client that sees the name must get every change from then on:
        // announcements wait for the loop from now on.
        std::lock_guard<std::mutex> lock(announceMutex);
        announcing = true;
    }
    // Without flags the request fails when another connection owns the name; Run then tries again
    // after a second.
    r = sd_bus_request_name(bus, scmService, 0);
    if (r < 0)
        return fail("Failed to register name dbus name", r);
    r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0)
        return fail("Failed to attach bus to event loop", r);
    if (wakeFd >= 0) {
        // A wake-up written before this point is not lost: the eventfd stays readable until onWake
        // reads it, so the first turn of the loop sends what has been queued since announcing was
        // set.
        r = sd_event_add_io(event, &wakeSource, wakeFd, EPOLLIN, onWake, this);
        if (r < 0)
            return fail("Failed to watch the wake-up descriptor", r);
    }
    std::lock_guard<std::mutex> lock(announceMutex);
    connected = true;
    return true;
}

void SDBusManager::releaseConn()
{
    {
        // The flags go down first, so that announce queues nothing more for a connection being
        // torn down. Waiting entries are dropped.
        std::lock_guard<std::mutex> lock(announceMutex);
        connected = false;
        announcing = false;
        pending.clear();
    }
    // The unref calls accept null and return null, so this works after a setup that failed at any
    // step and also when called twice.
    wakeSource = sd_event_source_unref(wakeSource);
    objectSlot = sd_bus_slot_unref(objectSlot);
    if (bus != nullptr)
        sd_bus_flush_close_unref(bus);
    bus = nullptr;
    if (event != nullptr) {
        sd_event_exit(event, 0);
        event = sd_event_unref(event);
    }
}

void SDBusManager::Run()
{
    try {
        while (!isConnected() && !isStopRequested()) {
            if (initDBusConn())
                break;
            std::cerr << "SDBusManager: Failed init DBus...retrying..\n" << std::flush;
            sleepFor(std::chrono::seconds(1));
        }
        while (!isStopRequested() && event != nullptr) {
            int state = sd_event_get_state(event);
            if (state < 0 || state == SD_EVENT_FINISHED)
                break;
            // The time-out is in microseconds: the loop turns at least once a second even if
            // nothing happens, and then looks at the stop request again.
            if (sd_event_run(event, 1000000) < 0)
                break;
            // Without a wake-up descriptor, announcements go out here.
            sendAnnouncements();
        }
    } catch (const std::exception& e) {
        std::cerr << "SDBusManager: " << e.what() << "\n" << std::flush;
    }
    std::cerr << "SDBusManager: Stopping...\n" << std::flush;
    releaseConn();
    clearRunning();
}

void SDBusManager::wakeLoop()
{
    if (wakeFd >= 0) {
        // An eventfd takes exactly eight bytes per write and adds them to its counter, so several
        // wake-ups before a read merge into one.
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }
}

int SDBusManager::onWake(sd_event_source*, int fd, uint32_t, void* userdata)
{
    uint64_t count;
    // The first read resets the counter and the next one fails because the descriptor does not
    // block, which ends the loop. This must come before the queue is taken: an entry added later
    // then raises a new wake-up.
    while (::read(fd, &count, sizeof count) > 0) {
    }
    try {
        static_cast<SDBusManager*>(userdata)->sendAnnouncements();
    } catch (...) {
    }
    // A negative result would make sd-event disable this source, and later wake-ups would go
    // unnoticed.
    return 0;
}

void SDBusManager::announce(Announcement what)
{
    {
        std::lock_guard<std::mutex> lock(announceMutex);
        if (!announcing)
            return;
        // A property change already waiting is sent with the newest value.
        bool property = propertyName(what) != nullptr;
        // Property entries are thus bounded by the number of names and are exempt from the limit
        // below, although they count towards it. Signals are not merged, as each stands for an
        // event of its own.
        if (property && std::find(pending.begin(), pending.end(), what) != pending.end())
            return;
        if (!property && pending.size() >= scmMaxPending) {
            std::cerr << "SDBusManager: too many signals waiting, one dropped\n" << std::flush;
            return;
        }
        pending.push_back(what);
    }
    wakeLoop();
}

void SDBusManager::sendAnnouncements()
{
    std::vector<Announcement> now;
    {
        std::lock_guard<std::mutex> lock(announceMutex);
        // The queue is taken in one step and sent without the lock, since emitting a property
        // change calls its getter and may take time. A change announced meanwhile finds the queue
        // empty, is queued again and goes out with the next round.
        now.swap(pending);
    }
    if (bus == nullptr)
        return;
    for (Announcement what : now) {
        int r;
        if (const char* name = propertyName(what))
            r = sd_bus_emit_properties_changed(bus, scmPath, scmInterface, name, nullptr);
        else
            r = sd_bus_emit_signal(bus, scmPath, scmInterface,
                                   what == eOrientationChanged ? "OrientationChanged" : "LogosFinished", "");
        if (r < 0)
            logFailure("Failed to send a change", r);
    }
}

void SDBusManager::emitZrIpAddr() { announce(eIpAddrZr); }
void SDBusManager::emitZrStatus() { announce(eStatusZr); }
void SDBusManager::emitShowZrStatus() { announce(eShowZrStatus); }
void SDBusManager::emitShowLogos() { announce(eShowLogos); }
void SDBusManager::emitAnimationCfg() { announce(eAnimationEnabled); }
void SDBusManager::emitStatusTxt() { announce(eStatusText); }
void SDBusManager::emitOrientationChanged() { announce(eOrientationChanged); }
void SDBusManager::sendLogosFinished() { announce(eLogosFinished); }

// Runs in the loop thread when called over the bus. If a step throws, the later ones are skipped,
// so delayedExit is reached only after the settings were written and loadConfig returned; the
// caller gets the error through guarded.
void SDBusManager::showWdx()
{
    auto clients = SDBusClients::clients();
    auto daemon = clients->getTavrix();
    daemon->setCfgInt("Startmode", 2);
    const std::string url = "http://" + MelvokCfg::cfg()->getIpAddrZr() + "/wdx/index.html";
    daemon->setCfgString("SelectedFavoriteWeb", url);
    daemon->loadConfig();
    clients->getApp()->delayedExit(2);
}
