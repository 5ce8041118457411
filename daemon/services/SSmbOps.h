// File-sharing control: switches the device's file sharing on and off as the
// user parameters USBmemshare and Usermemshare say, by calling the
// file-sharing service com.kestrova.pellor on the system bus (object
// /com/kestrova/pellor, interface com.kestrova.pellor): StartSmb(user, usb),
// StopSmb(), SetPassword(text) and the properties UsbPath0 and UsbPath1, the
// share paths of the first two USB interfaces.
//
// Runs on the main thread (start-up and reconfiguration). Each call opens a
// system-bus connection of its own and releases it; replies are not looked
// at, failures only logged.
#pragma once

#include "services/ServiceBase.h"

#include <cstddef>
#include <string>

namespace Service {

class SSmbOps : public ServiceBase {
public:
    static const std::string scmPath; // "/com/kestrova/pellor"
    static const std::string scmName; // "com.kestrova.pellor", also the interface
    // USB interfaces whose paths are sent (UsbPath0, UsbPath1).
    static constexpr size_t scmUsbPaths = 2;

    SSmbOps();
    ~SSmbOps() override = default;

    ServiceTypeE getType() const override { return eSmbOps; }
    bool isType(ServiceTypeE t) const override { return t == eSmbOps; }
    const sd_bus_vtable* getBusVTable() const override { return nullptr; }

    // Sharing off (neither parameter set): StopSmb. Otherwise the USB paths
    // not sent yet, then StartSmb and SetPassword.
    void handleSmb();
    void startSmb(bool user, bool usb) const;
    void stopSmb() const;
    void setPassword() const;
    // Sets UsbPath0 and UsbPath1 for the interfaces there are that have not
    // been sent yet. A path counts as sent once the peer took it: a failed
    // set is tried again at the next call, and an interface that appears
    // later is still sent. True when every path there is has been sent.
    bool writeUsbPaths();
    bool pathsSent() const;

private:
    bool sent[scmUsbPaths] = {false, false};
};

} // namespace Service
