#include "SysOpsTest.h"

#include "core/CfgObj.h"
#include "core/SettingsDB.h"
#include "services/ServiceCtrl.h"

#include <sched.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>

namespace sysops {

namespace {

// Before main, while this is the only thread: every thread and child of the
// test process shares the new namespace.
const bool gOwnNetwork = ::unshare(CLONE_NEWNET) == 0;

} // namespace

bool ownNetwork() { return gOwnNetwork; }

std::string hostname()
{
    // The zeroed array is one byte longer than the length passed, so the name stays terminated
    // even if gethostname fills all it was given.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return std::string();
    return buf;
}

bool setHostname(const std::string& name) { return ::sethostname(name.data(), name.size()) == 0; }

void setValue(const std::string& name, const std::string& value)
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    if (map->exists(name))
        map->at(name)->setStr(value);
    else
        map->emplace(name, new TavrixCfgVar(value));
}

// Every field is written, defaults included, so nothing saved by an earlier test in the same
// process remains.
void setSavedNet(const SavedNet& n)
{
    setValue("EthDev", n.ethDev);
    setValue("Mode", n.mode);
    setValue("InternetAddress", n.address);
    setValue("Subnetmask", n.netmask);
    setValue("DefaultGateway", n.gateway);
    setValue("Hostname", n.hostname);
    setValue("DnsDefaultDomain", n.domain);
    setValue("ActivateDns", n.dnsActivated ? "1" : "0");
    setValue("DnsFromDhcp", n.dnsFromDhcp ? "1" : "0");
    setValue("DnsServer1", n.dns1);
    setValue("DnsServer2", n.dns2);
    setValue("DnsServer3", n.dns3);
}

std::vector<Svc> threeServices() { return {{"ethernet_a_cable", "eth0"}, {"wifi_b", ""}, {"ethernet_c_cable", "eth1"}}; }

std::string svcPath(const std::string& id) { return "/net/connman/service/" + id; }

bool ConnMan::start(const std::vector<Svc>& services)
{
    // The parameters are JSON put together by hand without escaping, so ids and interfaces must
    // not contain quotes or backslashes. {"wifi_b", ""} becomes {"id": "wifi_b", "interface": "",
    // "type": "wifi"}.
    std::string params = "{\"services\": [";
    for (size_t i = 0; i < services.size(); ++i) {
        if (i)
            params += ", ";
        params += "{\"id\": \"" + services[i].id + "\", \"interface\": \"" + services[i].interface + "\"";
        if (services[i].interface.empty())
            params += ", \"type\": \"wifi\"";
        params += "}";
    }
    params += "]}";
    started = mock.startTemplateFile(tvx::test::connmanTemplate(), "net.connman", DbusMock::Bus::System, params);
    return started;
}

std::vector<std::string> ConnMan::calls() const
{
    std::vector<std::string> out;
    for (const auto& line : mock.calls())
        if (!line.empty() && line[0] == '/')
            out.push_back(line);
    return out;
}

std::vector<std::string> ConnMan::setCalls() const
{
    std::vector<std::string> out;
    // The blanks on both sides match the member as a whole word; the order of the calls is kept.
    for (const auto& line : calls())
        if (line.find(" SetProperty ") != std::string::npos)
            out.push_back(line);
    return out;
}

bool ConnMan::control(const char* member, const char* sig, const std::string& a, const std::string& b, bool flag)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r;
    if (std::string(sig) == "ss")
        r = sd_bus_call_method(bus, "net.connman", "/", "org.freedesktop.DBus.Mock", member, &err, nullptr, sig,
                               a.c_str(), b.c_str());
    else if (std::string(sig) == "b")
        r = sd_bus_call_method(bus, "net.connman", "/", "org.freedesktop.DBus.Mock", member, &err, nullptr, sig,
                               static_cast<int>(flag));
    else if (std::string(sig) == "s")
        r = sd_bus_call_method(bus, "net.connman", "/", "org.freedesktop.DBus.Mock", member, &err, nullptr, sig,
                               a.c_str());
    else
        r = sd_bus_call_method(bus, "net.connman", "/", "org.freedesktop.DBus.Mock", member, &err, nullptr, "");
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

bool ConnMan::addService(const std::string& id, const std::string& interface)
{
    return control("AddService", "ss", id, interface);
}

bool ConnMan::emitServicesChanged() { return control("EmitServicesChanged", ""); }

bool ConnMan::failProperty(const std::string& name) { return control("FailProperty", "s", name); }

bool ConnMan::holdGetServices(bool hold) { return control("HoldGetServices", "b", "", "", hold); }

bool ConnMan::pause(bool paused) { return mock.signal(paused ? SIGSTOP : SIGCONT); }

// The old service is unregistered first, and the pointer returned is the one the registry now
// holds.
Service::SConnManCtrl* freshConnManCtrl()
{
    auto reg = SettingsDB::getInstance()->getServiceCtrl();
    reg->unregisterService(Service::eConnManCtrl);
    reg->registerService(new Service::SConnManCtrl);
    return reg->getConnManCtrl();
}

Service::SSysOps* freshSysOps()
{
    auto reg = SettingsDB::getInstance()->getServiceCtrl();
    reg->unregisterService(Service::eSysOps);
    reg->registerService(new Service::SSysOps);
    return reg->getSysOps();
}

int FakeClock::now(timespec& t)
{
    std::lock_guard<std::mutex> lock(m);
    t = current;
    return 0;
}

int FakeClock::set(const timespec& t)
{
    std::lock_guard<std::mutex> lock(m);
    // Logged before the failure check, so refused attempts show up in calls() too. The nanoseconds
    // are not padded: 5 s and 20 ns give "set 5.20".
    log.push_back("set " + std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec));
    if (failure) {
        errno = failure;
        return -1;
    }
    current = t;
    return 0;
}

// Only records the request: the time that now() returns does not move, even on success.
int FakeClock::slew(const timeval& delta)
{
    std::lock_guard<std::mutex> lock(m);
    log.push_back("slew " + std::to_string(delta.tv_sec) + "." + std::to_string(delta.tv_usec));
    if (failure) {
        errno = failure;
        return -1;
    }
    return 0;
}

std::vector<std::string> FakeClock::calls()
{
    std::lock_guard<std::mutex> lock(m);
    return log;
}

void FakeClock::failWith(int err)
{
    std::lock_guard<std::mutex> lock(m);
    // Stays in force for every later set and slew until failWith(0) clears it.
    failure = err;
}

void useTestZone()
{
    ::setenv("TZ", kTestZone, 1);
    ::tzset();
}

time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    // tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0. timegm
    // reads the fields as UTC, which keeps the result independent of the zone set by useTestZone.
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return ::timegm(&t);
}

} // namespace sysops
