// Peers of the link daemon in its tests: the stand-in of the system daemon on
// the private system bus, the idle screen, boot-logo service and user manager
// on the private user bus, and a client of the link daemon's own service.
#pragma once

#include "TestSupport.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace melvoktest {

using tvx::test::DbusMock;

// The time-out of each try of a runtime's request (rtsim's own by default),
// no longer than what is left before the test's deadline: requests that go
// unanswered end with it.
inline std::chrono::milliseconds tryTimeout(std::chrono::milliseconds timeout = std::chrono::seconds(1))
{
    return tvx::test::Deadline(timeout).left();
}

// com.kestrova.tavrix with the daemon's rules for parameters and
// configuration objects (tavrix_mock.py).
class TavrixMock {
public:
    bool start(bool ready = true);
    bool setReady(bool ready);
    bool setParam(uint32_t id, const std::string& value);
    bool setCfg(const std::string& name, const std::string& value);
    // The member answers with an error from now on.
    bool fail(const std::string& member);
    // With true, SysUpdate answers only once this is called with false.
    bool holdSysUpdate(bool hold);
    // Calls of the daemon's members, oldest first ("AddCfgVar "VisuURL"",
    // "GetParamInt 24"; reads of Ready as "Get Ready").
    std::vector<std::string> calls() const;
    // The same without the reads of Ready.
    std::vector<std::string> callsButReady() const;
    void clearCalls() { mock.clearCalls(); }
    // Values as the daemon would answer them.
    std::string cfg(const std::string& name);
    std::string param(uint32_t id);

private:
    bool control(const char* member, const char* sig, ...);
    DbusMock mock;
};

// The idle screen (method Exit), the boot-logo service (method Start, whose
// code is given) and the user manager.
class UserPeers {
public:
    bool startSnoval();
    bool startBrisan(const std::string& startCode = "");
    bool startUserManager();
    // Ends the peer's process: its name leaves the bus.
    void stopSnoval() { snoval.reset(); }
    void stopBrisan() { brisan.reset(); }
    // Lets the boot-logo service send Finished(ok).
    bool brisanFinished(bool ok);
    std::vector<std::string> snovalCalls() const { return snoval ? snoval->calls() : std::vector<std::string>(); }
    std::vector<std::string> brisanCalls() const { return brisan ? brisan->calls() : std::vector<std::string>(); }
    std::vector<std::string> userManagerCalls() const
    {
        return userManager ? userManager->calls() : std::vector<std::string>();
    }
    size_t exitCalls() const;
    std::unique_ptr<DbusMock> snoval, brisan, userManager;
};

// A client of com.kestrova.melvok on the user bus.
class MelvokClient {
public:
    MelvokClient();
    ~MelvokClient();
    bool ok() const { return bus != nullptr; }
    bool waitForService(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool hasService();

    // A property read with its own signature ("b", "s", "y", "i"): the value
    // as text ("true", "Waiting...", "4", "-3"); empty on failure, with the
    // failure in lastError.
    std::string property(const std::string& name, const std::string& signature);
    std::string lastError;
    std::string introspect();
    // ShowWdx; the error, if any, in lastError.
    bool showWdx();

    // Change signals and signals of the service, in the order they came:
    // "StatusZr=4" for a PropertiesChanged, the member name for the others.
    bool subscribe();
    std::vector<std::string> collect(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*);
    sd_bus* bus = nullptr;
    std::vector<std::string> seen;
};

// Standard error of this process into a file while the object lives, so
// that a test can watch lines come.
class StderrFile {
public:
    StderrFile();
    ~StderrFile();
    std::string text() const;
    size_t count(const std::string& what) const;

private:
    tvx::test::TempDir dir;
    int saved = -1;
};

// Path of the stand-in's template.
std::string tavrixTemplate();

} // namespace melvoktest
