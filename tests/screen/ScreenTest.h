// Helpers of the screen tests: configuration values, the backlight folder,
// and the compositor peer (tests/support/dbusmock) on the user bus.
#pragma once

#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/SettingsDB.h"

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

namespace tvx::screentest {

inline void setCfg(const std::string& name, const std::string& value)
{
    SettingsDB::getInstance()->getCfgMap()->getAt(name)->setStr(value);
}

// A value kept by id (after the screen service's lateInit); "" when none.
inline std::string byId(ParamE id)
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    return map->exists(id) ? map->at(id)->getStr() : std::string();
}

// The content of a backlight file; "-" when it does not exist.
inline std::string blFile(const tvx::test::TempDir& dir, const char* name)
{
    const std::string path = dir.file(name);
    return tvx::test::fileExists(path) ? tvx::test::readFile(path) : std::string("-");
}

// The compositor peer: the Wayland compositor (or the X-server compositor
// service) as a dbusmock template on the user bus.
class CompositorPeer {
public:
    bool start(bool wayland = true, const std::string& params = "")
    {
        name = wayland ? "com.kestrova.Ordane" : "com.kestrova.zorvel";
        path = wayland ? "/com/kestrova/Ordane" : "/com/kestrova/zorvel";
        return mock.startCompositor(wayland, params);
    }

    bool setReady(bool ready)
    {
        return withBus([&](sd_bus* b, sd_bus_error* e) {
            return sd_bus_set_property(b, name.c_str(), path.c_str(), name.c_str(), "Ready", e, "b", ready ? 1 : 0);
        });
    }

    // A property the peer was started without (a size of null).
    bool addProperty(const char* property, uint32_t value)
    {
        return withBus([&](sd_bus* b, sd_bus_error* e) {
            return sd_bus_call_method(b, name.c_str(), path.c_str(), "org.freedesktop.DBus.Mock", "AddProperty", e,
                                      nullptr, "ssv", name.c_str(), property, "u", value);
        });
    }

    // As the idle timer's end (true) or user input (false) would.
    bool setIdle(bool idle)
    {
        return withBus([&](sd_bus* b, sd_bus_error* e) {
            return sd_bus_call_method(b, name.c_str(), path.c_str(), "org.freedesktop.DBus.Mock", "SetIdle", e,
                                      nullptr, "b", idle ? 1 : 0);
        });
    }

    // An IdleNotify of the peer's interface sent from any connection and
    // path; with no body when body is null.
    static bool emitIdle(const std::string& iface, const char* fromPath, const int* body)
    {
        sd_bus* b = nullptr;
        if (sd_bus_open_user(&b) < 0)
            return false;
        int r = body ? sd_bus_emit_signal(b, fromPath, iface.c_str(), "IdleNotify", "b", *body)
                     : sd_bus_emit_signal(b, fromPath, iface.c_str(), "IdleNotify", nullptr);
        sd_bus_flush_close_unref(b);
        return r >= 0;
    }

    // The calls of the compositor's own members, in order (property reads
    // and the mock's own members left out).
    std::vector<std::string> calls() const
    {
        static const char* const members[] = {"EnableScrSaver", "DisableScrSaver", "SetIdleTimeSec", "SetRotation",
                                              "EmulateInputEvent", "SetDpmsState"};
        std::vector<std::string> out;
        for (const auto& line : mock.calls()) {
            const std::string first = line.substr(0, line.find(' '));
            for (const char* m : members)
                if (first == m)
                    out.push_back(line);
        }
        return out;
    }
    void clearCalls() { mock.clearCalls(); }

    std::string name, path;
    tvx::test::DbusMock mock;

private:
    template <typename F> static bool withBus(F f)
    {
        sd_bus* b = nullptr;
        if (sd_bus_open_user(&b) < 0)
            return false;
        sd_bus_error err = SD_BUS_ERROR_NULL;
        int r = f(b, &err);
        sd_bus_error_free(&err);
        sd_bus_flush_close_unref(b);
        return r >= 0;
    }
};

} // namespace tvx::screentest
