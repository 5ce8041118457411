// Loads the hardware plug-ins from the plug-in folder and hands them out by
// kind. The objects and their libraries live as long as the controller.
#pragma once

#include "core/Log.h"
#include "core/Plugin.h"

#include <exception>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>

// Runs one call into plug-in code; what it throws is logged as
// "<who>: <what> failed[: <reason>]", not passed on. True when the call
// returned.
template <typename F>
bool callPlugin(const char* who, const char* what, F&& call) noexcept
{
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR << who << ": " << what << " failed: " << e.what() << "\n";
    } catch (...) {
        LOG_ERROR << who << ": " << what << " failed\n";
    }
    return false;
}

class PluginCtrl {
public:
    using PluginList = std::list<Plugin::TavrixPluginBase*>;

    PluginCtrl();
    virtual ~PluginCtrl();
    PluginCtrl(const PluginCtrl&) = delete;
    PluginCtrl& operator=(const PluginCtrl&) = delete;

    // Loads every library of the folder named by TavrixPluginPath whose
    // name ends in ".so" (and is longer than 4 characters), in the order the
    // folder lists them. Libraries that cannot be opened or made are logged
    // and skipped. Each object is asked for its kind and name once, here;
    // one whose getType or getName throws is refused like one that cannot
    // be made.
    void loadPlugins();

    // First loaded object of the kind / of the name; null when there is none.
    // The controller keeps ownership.
    Plugin::TavrixPluginBase* getPlugin(Plugin::TypeE type) const;
    Plugin::TavrixPluginBase* getPlugin(const std::string& name) const;
    // Every object of the kind, in load order; the caller owns the list, not
    // the objects.
    std::unique_ptr<PluginList> getPlugins(Plugin::TypeE type) const;
    // The name a loaded object gave when it was loaded (for log lines); "?"
    // for an object this controller did not load.
    std::string nameOf(const Plugin::TavrixPluginBase& plugin) const;

private:
    void loadOne(const std::string& dir, const std::string& file);

    struct Entry {
        std::unique_ptr<Plugin::TavrixPluginBase> object;
        Plugin::TypeE type;
        std::string name;
    };

    mutable std::shared_mutex mtx;
    // The i-th library made the i-th object.
    std::unique_ptr<std::list<Entry>> plugins;
    std::list<void*> libraries;
};
