#include "services/SSysDUnitCtrl.h"

#include "core/Log.h"
#include "core/SettingsDB.h"
#include "dbus/BusCall.h"
#include "services/ServiceCtrl.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>

namespace Service {

namespace {

constexpr char kSystemd[] = "org.freedesktop.systemd1";
constexpr char kSystemdPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

// One connection for one call, with the error of its call; its calls wait
// at most SSysDUnitCtrl::scmCallTimeout for their reply.
struct Conn : BusCall::OwnBus {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    ~Conn() { sd_bus_error_free(&err); }
    bool open(bool user)
    {
        if (!OwnBus::open(user))
            return false;
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(SSysDUnitCtrl::scmCallTimeout);
        sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(usec.count()));
        return true;
    }
};

// Builds one call on the system bus, sends it and waits for the reply. A step
// that fails makes the later ones fail too (each logs its line); nothing is
// sent then. True when the call was answered with success.
template <typename Append>
bool callLogged(const char* dest, const char* path, const char* iface, const char* member, Append append,
                const std::string& failLine)
{
    Conn c;
    if (!c.open(false)) {
        LOG_ERROR << "SSysDUnitCtrl: Failed to open dbus\n";
        return false;
    }
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    bool ok = sd_bus_message_new_method_call(c.bus, &m, dest, path, iface, member) >= 0;
    if (!ok)
        LOG_ERROR << "SSysDUnitCtrl: Failed to create dbus message\n";
    if (!ok || append(m) < 0) {
        LOG_ERROR << "SSysDUnitCtrl: Failed to append dbus msg\n";
        ok = false;
    }
    if (!ok || sd_bus_call(c.bus, m, 0, &c.err, &reply) < 0) {
        LOG_ERROR << failLine;
        ok = false;
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return ok;
}

// Waits at most usec for the connection to be set up (authenticated and
// greeted by the bus).
bool waitReady(sd_bus* bus, uint64_t usec)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(usec);
    for (;;) {
        int r = sd_bus_is_ready(bus);
        if (r != 0)
            return r > 0;
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return false;
        if (r > 0)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || sd_bus_wait(bus, static_cast<uint64_t>(left.count())) < 0)
            return false;
    }
}

} // namespace

SSysDUnitCtrl::SSysDUnitCtrl() : ServiceBase("SysDUnitCtrl") {}

bool SSysDUnitCtrl::isService(const std::string& unit) { return unit.find(".service") != std::string::npos; }

void SSysDUnitCtrl::unitCall(const char* member, const char* failText, const std::string& unit,
                             const std::string& mode, bool user)
{
    // Only a hint: other unit kinds (targets, timers) are requested as well.
    if (!isService(unit))
        LOG_DEBUG << "SSysDUnitCtrl: Failed to " << failText << " " << unit << "\n";
    Conn c;
    if (!c.open(user)) {
        LOG_ERROR << "SSysDUnitCtrl: Failed to open dbus\n";
        return;
    }
    // The job path of the reply is not needed; an error reply of the manager
    // is not reported.
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(c.bus, kSystemd, kSystemdPath, kManager, member, &c.err, &reply, "ss", unit.c_str(),
                       mode.c_str());
    sd_bus_message_unref(reply);
}

void SSysDUnitCtrl::startUnit(const std::string& unit, const std::string& mode, bool user)
{
    unitCall("StartUnit", "start", unit, mode, user);
}

void SSysDUnitCtrl::stopUnit(const std::string& unit, const std::string& mode, bool user)
{
    unitCall("StopUnit", "stop", unit, mode, user);
}

void SSysDUnitCtrl::restartUnit(const std::string& unit, const std::string& mode, bool user)
{
    unitCall("RestartUnit", "restart", unit, mode, user);
}

void SSysDUnitCtrl::startUnitUser(const std::string& unit, const std::string& mode) { startUnit(unit, mode, true); }
void SSysDUnitCtrl::stopUnitUser(const std::string& unit, const std::string& mode) { stopUnit(unit, mode, true); }
void SSysDUnitCtrl::restartUnitUser(const std::string& unit, const std::string& mode) { restartUnit(unit, mode, true); }

void SSysDUnitCtrl::setEnv(const std::string& line)
{
    const char* strv[] = {line.c_str(), nullptr};
    callLogged(kSystemd, kSystemdPath, kManager, "SetEnvironment",
               [&](sd_bus_message* m) { return sd_bus_message_append_strv(m, const_cast<char**>(strv)); },
               "SSysDUnitCtrl: Failed to set environment: " + line + "\n");
}

void SSysDUnitCtrl::setEnv(const std::string& name, const std::string& value) { setEnv(name + "=" + value); }

bool SSysDUnitCtrl::reboot()
{
    return callLogged(kLogind, kLogindPath, kLogindManager, "Reboot",
               [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); }, "SSysDUnitCtrl: Failed to reboot\n");
}

bool SSysDUnitCtrl::getUserBusStatus()
{
    Conn c;
    // Probed every 100 ms while the user bus is missing: the failure is
    // logged once, then once a minute, until a probe succeeds.
    if (!c.open(true)) {
        userBusDown.log(Log::eError, "SSysDUnitCtrl: Failed to open user dbus\n");
        return false;
    }
    // The value does not matter: a reply proves that the user bus and the
    // user's service manager answer. A bus that takes the connection but
    // never answers must not hold up the start-up (and its SIGTERM) for the
    // library's time-outs (90 s to set up, 25 s a call): a late answer
    // counts as none.
    constexpr uint64_t kProbeUsec = 500 * 1000;
    if (!waitReady(c.bus, kProbeUsec))
        return false;
    sd_bus_set_method_call_timeout(c.bus, kProbeUsec);
    int status = 0;
    if (sd_bus_get_property_trivial(c.bus, kSystemd, kSystemdPath, kManager, "ShowStatus", &c.err, 'b', &status) < 0)
        return false;
    userBusDown.clear();
    return true;
}

} // namespace Service

Service::SSysDUnitCtrl* ServiceCtrl::getSysDUnitCtrl() const
{
    return typed<Service::SSysDUnitCtrl>(Service::eSysDUnitCtrl);
}

TVX_REGISTER_SERVICE(Service::SSysDUnitCtrl)
