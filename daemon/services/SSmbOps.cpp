/*
 * Brings the file-sharing peer in line with two user parameters, entirely through outgoing bus
 * calls. handleSmb is the entry: it reads both parameters, then either stops sharing or sends the
 * outstanding USB paths, starts sharing and sets the password, in that order. The calls share
 * callPeer, which waits for the reply and drops it. What lasts between runs is the array sent,
 * which marks the path positions the peer has accepted.
 */
#include "services/SSmbOps.h"

#include "config/DevConfig.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "dbus/BusCall.h"
#include "services/ServiceCtrl.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <vector>

namespace Service {

namespace {

// The peer's replies are not used; a peer that hangs holds the main loop
// this long per call at most.
constexpr uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;

// One method call on the peer; the reply is dropped. The call's result
// (negative when it could not be made or the peer answered with an error).
template <typename... Args>
int callPeer(sd_bus* bus, const char* iface, const char* member, const char* sig, Args... args)
{
    // All three start out empty, so the releases at the end are right whichever step failed;
    // sd-bus accepts a null message there.
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &m, SSmbOps::scmName.c_str(), SSmbOps::scmPath.c_str(), iface,
                                           member);
    // An empty signature, as StopSmb has, skips the append. Once r is negative the later steps are
    // skipped, so the first failure is the one returned.
    if (r >= 0 && sig && *sig)
        r = sd_bus_message_append(m, sig, args...);
    if (r >= 0)
        r = sd_bus_call(bus, m, kCallTimeoutUsec, &err, &reply);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return r;
}

int callPeer(sd_bus* bus, const char* member) { return callPeer(bus, SSmbOps::scmName.c_str(), member, ""); }

// Paths of the first interfaces of the active list (valid UTF-8: the bus
// takes nothing else).
std::vector<std::string> usbPaths(size_t most)
{
    std::vector<std::string> out;
    auto holder = SettingsDB::getInstance()->getDevConf()->getUSBIfs();
    {
        auto lk = holder->readLock();
        for (const USBIf* u : holder->activeList()) {
            if (out.size() == most)
                break;
            // Copied under the read lock, so that the text conversion below can run after the lock
            // is released.
            out.push_back(u->path);
        }
    }
    for (auto& p : out)
        p = utf8OrLatin1(p);
    return out;
}

} // namespace

SSmbOps::SSmbOps() : ServiceBase("SmbOps") {}

void SSmbOps::handleSmb()
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    const bool usb = map->getAt(ParamNames::USBmemshare)->getBool();
    const bool user = map->getAt(ParamNames::Usermemshare)->getBool();
    if (!usb && !user) {
        stopSmb();
        return;
    }
    // Asked anew at each run, so a path that failed or appeared later gets its turn. The result of
    // the write does not hold back the start.
    if (!pathsSent())
        writeUsbPaths();
    startSmb(user, usb);
    setPassword();
}

void SSmbOps::startSmb(bool user, bool usb) const
{
    BusCall::OwnBus c;
    if (!c.open()) {
        LOG_ERROR << "SSmbOps::startSmb: Failed to open dbus\n";
        return;
    }
    callPeer(c.bus, scmName.c_str(), "StartSmb", "bb", static_cast<int>(user), static_cast<int>(usb));
}

void SSmbOps::stopSmb() const
{
    BusCall::OwnBus c;
    if (!c.open()) {
        LOG_ERROR << "SSmbOps::stopSmb: Failed to open dbus\n";
        return;
    }
    callPeer(c.bus, "StopSmb");
}

void SSmbOps::setPassword() const
{
    BusCall::OwnBus c;
    if (!c.open()) {
        LOG_ERROR << "SSmbOps::setPassword: Failed to open dbus\n";
        return;
    }
    // A named variable, because the text behind c_str() has to last until the call has been made.
    const std::string password = utf8OrLatin1(SettingsDB::getInstance()->getPasswdCifs());
    callPeer(c.bus, scmName.c_str(), "SetPassword", "s", password.c_str());
}

bool SSmbOps::pathsSent() const
{
    // usbPaths caps the count at scmUsbPaths, so i stays inside sent. Without USB interfaces the
    // loop does not run and the answer is true.
    const size_t there = usbPaths(scmUsbPaths).size();
    for (size_t i = 0; i < there; ++i)
        if (!sent[i])
            return false;
    return true;
}

bool SSmbOps::writeUsbPaths()
{
    const std::vector<std::string> paths = usbPaths(scmUsbPaths);
    BusCall::OwnBus c;
    if (!c.open()) {
        LOG_ERROR << "SSmbOps::writeUsbPaths: Failed to open dbus\n";
        return false;
    }
    bool all = true;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (sent[i])
            continue;
        const std::string property = "UsbPath" + std::to_string(i);
        // Properties.Set takes interface, property and a variant; the "s" after the property name
        // is the variant's type. With sent {true, false} and two paths, only UsbPath1 is set.
        const int r = callPeer(c.bus, "org.freedesktop.DBus.Properties", "Set", "ssv", scmName.c_str(),
                               property.c_str(), "s", paths[i].c_str());
        if (r < 0) {
            LOG_ERROR << "SSmbOps::writeUsbPaths: Failed set property: " << r << "\n";
            all = false;
            continue;
        }
        sent[i] = true;
    }
    return all;
}

} // namespace Service

Service::SSmbOps* ServiceCtrl::getSmbOps() const { return typed<Service::SSmbOps>(Service::eSmbOps); }

TVX_REGISTER_SERVICE(Service::SSmbOps)

const std::string Service::SSmbOps::scmPath = "/com/kestrova/pellor";
const std::string Service::SSmbOps::scmName = "com.kestrova.pellor";
