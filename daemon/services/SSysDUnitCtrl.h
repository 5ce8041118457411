// Client of the service manager (system and user) and of the login manager.
#pragma once

#include "core/Log.h"
#include "services/ServiceBase.h"

#include <chrono>
#include <string>

namespace Service {

// Keeps no connection and no state besides its repeated-line limiter: every
// operation opens its own bus connection, makes one synchronous call and
// releases the connection, so the operations may run on any thread at the
// same time. A call waits at most scmCallTimeout for its reply (a manager
// that does not answer by then has failed it). Failures are only logged.
class SSysDUnitCtrl : public ServiceBase {
public:
    static constexpr std::chrono::milliseconds scmCallTimeout{5000};

    SSysDUnitCtrl();
    ~SSysDUnitCtrl() override = default;

    ServiceTypeE getType() const override { return eSysDUnitCtrl; }
    bool isType(ServiceTypeE t) const override { return t == eSysDUnitCtrl; }
    const sd_bus_vtable* getBusVTable() const override { return nullptr; }

    // On the user manager when user is true, else on the system manager.
    virtual void startUnit(const std::string& unit, const std::string& mode, bool user);
    virtual void stopUnit(const std::string& unit, const std::string& mode, bool user);
    virtual void restartUnit(const std::string& unit, const std::string& mode, bool user);
    virtual void startUnitUser(const std::string& unit, const std::string& mode);
    virtual void stopUnitUser(const std::string& unit, const std::string& mode);
    virtual void restartUnitUser(const std::string& unit, const std::string& mode);
    // Sets one NAME=VALUE line in the system manager's environment.
    virtual void setEnv(const std::string& line);
    virtual void setEnv(const std::string& name, const std::string& value);
    // Reboot through logind, without interactive authorisation; false when
    // logind could not be asked or refused.
    virtual bool reboot();
    // True when the user manager answers on the user bus.
    virtual bool getUserBusStatus();

    static bool isService(const std::string& unit);

private:
    Log::RepeatedLine userBusDown;
    void unitCall(const char* member, const char* failText, const std::string& unit, const std::string& mode,
                  bool user);
};

} // namespace Service
