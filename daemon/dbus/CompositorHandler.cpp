#include "dbus/CompositorHandler.h"

#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "dbus/BusCall.h"
#include "services/SScreenOps.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

const std::string CompositorHandler::scmWaylandName = "com.kestrova.Ordane";
const std::string CompositorHandler::scmWaylandPath = "/com/kestrova/Ordane";
const std::string CompositorHandler::scmXServerName = "com.kestrova.zorvel";
const std::string CompositorHandler::scmXServerPath = "/com/kestrova/zorvel";

namespace {

uint64_t usecOf(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1000; }

} // namespace

CompositorHandler::CompositorHandler()
{
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

CompositorHandler::~CompositorHandler()
{
    {
        std::lock_guard<std::mutex> lk(connMtx);
        releaseLocked();
    }
    ::close(wakeFd);
}

// The connection is closed without a flush: a flush waits without a limit
// for a peer that does not read. Calls are written when they are made, so
// nothing is normally left in the queue.
void CompositorHandler::releaseLocked()
{
    if (bus) {
        sd_bus_close_unref(bus);
        bus = nullptr;
    }
}

bool CompositorHandler::init()
{
    std::lock_guard<std::mutex> lk(connMtx);
    return initLocked();
}

bool CompositorHandler::initLocked()
{
    releaseLocked();
    auto map = SettingsDB::getInstance()->getCfgMap();
    if (map->getAt(ParamNames::IsWaylandSys)->getBool()) {
        objPath = scmWaylandPath;
        name = scmWaylandName;
    } else {
        objPath = scmXServerPath;
        name = scmXServerName;
    }

    sd_bus* b = nullptr;
    // The user bus is the one DBUS_SESSION_BUS_ADDRESS names (set by the
    // start-up).
    if (sd_bus_open_user(&b) < 0) {
        connState.log(Log::eError, "CompositorHandler: Failed to open dbus\n");
        return false;
    }
    sd_bus_set_method_call_timeout(b, usecOf(scmCallTimeout));
    // Any IdleNotify of the peer's interface counts, whoever sends it.
    const std::string rule = "interface='" + name + "', member='IdleNotify', type='signal'";
    if (sd_bus_add_match(b, nullptr, rule.c_str(), &CompositorHandler::onIdle, nullptr) < 0) {
        // Without the match the screen would never hear of idle: the
        // connection counts as failed and is set up again.
        connState.log(Log::eError, "CompositorHandler: Failed to match signal for IdleNotify\n");
        sd_bus_close_unref(b);
        return false;
    }
    // A compositor started again under the running daemon takes the name
    // anew. Without this match the screen is not set up for it again, but
    // the connection is still of use.
    const std::string ownerRule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";
    if (sd_bus_add_match(b, nullptr, ownerRule.c_str(), &CompositorHandler::onOwnerChanged, this) < 0)
        LOG_ERROR << "CompositorHandler: Failed to match the owner of " << name << "\n";
    bus = b;
    connState.clear();
    return true;
}

bool CompositorHandler::isConnected()
{
    std::lock_guard<std::mutex> lk(connMtx);
    return bus && sd_bus_is_open(bus) > 0;
}

std::string CompositorHandler::serviceName()
{
    std::lock_guard<std::mutex> lk(connMtx);
    return name;
}

std::string CompositorHandler::objectPath()
{
    std::lock_guard<std::mutex> lk(connMtx);
    return objPath;
}

template <typename T>
bool CompositorHandler::readProperty(const char* property, char type, T& value)
{
    std::lock_guard<std::mutex> lk(connMtx);
    if (!bus)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    T read{};
    int r = sd_bus_get_property_trivial(bus, name.c_str(), objPath.c_str(), name.c_str(), property, &err, type, &read);
    sd_bus_error_free(&err);
    // What arrived meanwhile waits in the connection's queue.
    wake();
    if (r < 0)
        return false;
    value = read;
    return true;
}

bool CompositorHandler::ready()
{
    std::lock_guard<std::mutex> lk(connMtx);
    if (!bus)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int value = 0;
    int r = sd_bus_get_property(bus, name.c_str(), objPath.c_str(), name.c_str(), "Ready", &err, &reply, "b");
    if (r >= 0)
        r = sd_bus_message_read(reply, "b", &value);
    // The compositor the screen is configured with: its taking of the name,
    // still queued on the connection, is no new start.
    const char* sender = r >= 0 && value ? sd_bus_message_get_sender(reply) : nullptr;
    if (sender)
        peerOwner = sender;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    // What arrived meanwhile waits in the connection's queue.
    wake();
    return r >= 0 && value != 0;
}
bool CompositorHandler::screenSize(uint32_t& width, uint32_t& height)
{
    uint32_t w = 0, h = 0;
    if (!readProperty("ScreenWidth", 'u', w) || !readProperty("ScreenHeight", 'u', h))
        return false;
    width = w;
    height = h;
    return true;
}

void CompositorHandler::wake()
{
    const uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n; // a full counter wakes the thread as well
}

void CompositorHandler::drainWake()
{
    uint64_t count = 0;
    ssize_t n = ::read(wakeFd, &count, sizeof count);
    (void)n;
}

template <typename... Args>
bool CompositorHandler::call(const char* member, const char* failText, const char* types, Args... args)
{
    int r = -ENOTCONN;
    {
        std::lock_guard<std::mutex> lk(connMtx);
        if (bus)
            r = sd_bus_call_method_async(bus, nullptr, name.c_str(), objPath.c_str(), name.c_str(), member,
                                         &CompositorHandler::onMethodCall, nullptr, types, args...);
    }
    if (r < 0) {
        callFailed.log(Log::eError, std::string(failText) + Log::sysError(-r) + "\n");
        return false;
    }
    callFailed.clear();
    // The thread takes the reply (and whatever could not be written yet).
    wake();
    return true;
}

bool CompositorHandler::enableScrSaver()
{
    return call("EnableScrSaver", "Failed to enable Screensaver: ", nullptr);
}

bool CompositorHandler::disableScrSaver()
{
    return call("DisableScrSaver", "Failed to disable Screensaver: ", nullptr);
}

bool CompositorHandler::setScrSaverTimeout(uint32_t seconds)
{
    return call("SetIdleTimeSec", "Failed to set Screensaver wait time: ", "u", seconds);
}

bool CompositorHandler::emuInputEv()
{
    return call("EmulateInputEvent", "Failed to emulate input event: ", nullptr);
}

bool CompositorHandler::setScrRotation(uint8_t quarterTurns)
{
    return call("SetRotation", "Failed to set screen rotation: ", "u", static_cast<uint32_t>(quarterTurns));
}

bool CompositorHandler::enableScrSaver(uint32_t seconds, bool blank)
{
    return call("EnableScrSaver", "Failed to enable screensaver(timeout/blank): ", "ub", seconds,
                static_cast<int>(blank));
}

bool CompositorHandler::setDpmsState(uint8_t state)
{
    return call("SetDpmsState", "Failed to set dpms state: ", "u", static_cast<uint32_t>(state));
}

int CompositorHandler::onMethodCall(sd_bus_message* m, void*, sd_bus_error*)
{
    try {
        const char* member = sd_bus_message_get_member(m);
        LOG_DEBUG << "CompositorHandler: onMethodCall: " << (member ? member : "N/A") << "\n";
    } catch (...) {
        // Nothing may leave a bus callback.
    }
    return 0;
}

int CompositorHandler::onIdle(sd_bus_message* m, void*, sd_bus_error*)
{
    try {
        const char* iface = sd_bus_message_get_interface(m);
        LOG_DEBUG << "CompositorHandler: onIdle: " << (iface ? iface : "N/A") << "\n";
        int state = 0;
        if (sd_bus_message_read(m, "b", &state) <= 0)
            state = 0;
        if (auto* screen = Service::SScreenOps::getInstance())
            screen->updateScreenIdle(state != 0);
    } catch (const std::exception& e) {
        LOG_ERROR << "CompositorHandler: onIdle: " << e.what() << "\n";
    } catch (...) {
        LOG_ERROR << "CompositorHandler: onIdle: unknown error\n";
    }
    return 0;
}

int CompositorHandler::onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    try {
        auto* self = static_cast<CompositorHandler*>(userdata);
        const char* peer = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (!self || sd_bus_message_read(m, "sss", &peer, &oldOwner, &newOwner) < 0 || !newOwner)
            return 0;
        LOG_DEBUG << "CompositorHandler: owner of " << peer << ": " << (*newOwner ? newOwner : "none") << "\n";
        // Runs inside the processing step, under the connection's lock; the
        // screen service is told once the step is over.
        if (*newOwner && self->peerOwner != newOwner) {
            self->peerOwner = newOwner;
            self->peerStarted = true;
        }
    } catch (...) {
        // Nothing may leave a bus callback.
    }
    return 0;
}

void CompositorHandler::Run()
{
    using clock = std::chrono::steady_clock;
    auto nextAttempt = clock::now();
    Log::RepeatedLine waitFailed;
    while (!isStopRequested()) {
        if (peerStarted.exchange(false)) {
            try {
                LOG_INFO << "CompositorHandler: the compositor started again\n";
                if (auto* screen = Service::SScreenOps::getInstance())
                    screen->compositorStarted();
            } catch (const std::exception& e) {
                LOG_ERROR << "CompositorHandler: compositorStarted: " << e.what() << "\n";
            }
        }
        int fd = -1;
        short events = 0;
        // Connected, the wait has no limit of its own: input, a call (wake)
        // and a stop (wakeForStop) end it, and the library's deadlines
        // shorten it.
        auto wait = std::chrono::milliseconds::max();
        {
            std::lock_guard<std::mutex> lk(connMtx);
            const auto now = clock::now();
            if (!bus && now >= nextAttempt) {
                nextAttempt = now + scmReconnectPause;
                initLocked();
            }
            if (bus) {
                // Replies and IdleNotify are handled here (callbacks above);
                // a message no callback takes is released by the library.
                int r = sd_bus_process(bus, nullptr);
                if (r > 0)
                    continue;
                if (r < 0) {
                    // The connection broke: a new one after a pause.
                    connState.log(Log::eWarning, "Failed to process bus: " + Log::sysError(-r) + "\n");
                    releaseLocked();
                    nextAttempt = now + scmReconnectPause;
                } else {
                    fd = sd_bus_get_fd(bus);
                    const int ev = sd_bus_get_events(bus);
                    events = ev > 0 ? static_cast<short>(ev) : 0;
                    wait = fd >= 0 ? BusCall::pollWait(bus, wait) : scmMaxWait;
                }
            }
            if (!bus) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt - now);
                wait = std::max(std::chrono::milliseconds(0), std::min(left, scmReconnectPause));
            }
        }
        pollfd pfd[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
        int rc = ::poll(pfd, fd >= 0 ? 2 : 1, BusCall::pollTimeout(wait));
        if (rc < 0 && errno != EINTR) {
            waitFailed.log(Log::eWarning, "Failed to wait on bus: " + Log::sysError(errno) + "\n");
            // Never a busy loop, even when poll itself keeps failing.
            sleepFor(scmMaxWait);
            continue;
        }
        waitFailed.clear();
        if (rc > 0 && (pfd[0].revents & POLLIN))
            drainWake();
    }
    std::lock_guard<std::mutex> lk(connMtx);
    releaseLocked();
}
