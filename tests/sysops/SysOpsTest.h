// Helpers of the system-operations and network tests: ConnMan as a dbusmock
// peer on a private system bus, fresh service objects for each test, the
// daemon's values by name, and a clock that is never the machine's.
#pragma once

#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "services/SConnManCtrl.h"
#include "services/SSysOps.h"

#include <sys/time.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace sysops {

using tvx::test::DbusMock;

// The test process has a network namespace of its own (made before any
// thread starts); false when it could not be made.
bool ownNetwork();

// The host name of this test process's namespace.
std::string hostname();
bool setHostname(const std::string& name);

// Sets a value of the configuration map by name (created when missing).
void setValue(const std::string& name, const std::string& value);
// The saved network parameters and EthDev.
struct SavedNet {
    std::string ethDev = "eth0";
    std::string mode = "DHCPClient";
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string hostname = "panel-a";
    std::string domain = "lan";
    bool dnsActivated = true;
    bool dnsFromDhcp = true;
    std::string dns1, dns2, dns3;
};
void setSavedNet(const SavedNet& n);

// A ConnMan service for the stand-in: id and interface ("" for a service
// without an "Ethernet" property).
struct Svc {
    std::string id;
    std::string interface;
};
// The three services most tests use: two Ethernet services (eth0, eth1) and
// one without an interface.
std::vector<Svc> threeServices();
std::string svcPath(const std::string& id);

// The ConnMan stand-in on the private system bus.
class ConnMan {
public:
    bool start(const std::vector<Svc>& services);
    // The calls of ConnMan members, in order: "<path> <member> <arguments>".
    std::vector<std::string> calls() const;
    // Only the SetProperty calls.
    std::vector<std::string> setCalls() const;
    void clear() { mock.clearCalls(); }
    // Control members of the stand-in (org.freedesktop.DBus.Mock on "/").
    bool addService(const std::string& id, const std::string& interface);
    bool emitServicesChanged();
    bool failProperty(const std::string& name);
    // While hold is true, GetServices is not answered; false answers the
    // calls held.
    bool holdGetServices(bool hold);
    // Stops (SIGSTOP) or continues (SIGCONT) the stand-in's process: while
    // stopped, no member answers.
    bool pause(bool paused);
    bool running() const { return started; }

private:
    bool control(const char* member, const char* sig, const std::string& a = "", const std::string& b = "",
                 bool flag = false);
    DbusMock mock;
    bool started = false;
};

// The registered service of that kind replaced by a fresh object (its
// state, such as the service list and the flags, starts anew).
Service::SConnManCtrl* freshConnManCtrl();
Service::SSysOps* freshSysOps();

// A clock that records what the daemon does with it.
class FakeClock : public Service::SysClock {
public:
    explicit FakeClock(time_t now) { current.tv_sec = now; }
    int now(timespec& t) override;
    int set(const timespec& t) override;
    int slew(const timeval& delta) override;
    // "set <seconds>.<nanoseconds>" and "slew <seconds>.<microseconds>".
    std::vector<std::string> calls();
    // The next set and slew fail with this errno (0: they succeed).
    void failWith(int err);

private:
    std::mutex m;
    timespec current{};
    std::vector<std::string> log;
    int failure = 0;
};

// Local time for the tests: Central European time with its summer time,
// without time-zone files.
constexpr char kTestZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";
void useTestZone();
// Seconds of a UTC date and time.
time_t utc(int year, int month, int day, int hour, int minute, int second = 0);

} // namespace sysops
