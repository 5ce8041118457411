// Loads the hardware plug-ins from the plug-in folder and hands them out by
// kind. The objects and their libraries live as long as the controller.
#pragma once

#include "core/Plugin.h"

#include <list>
#include <memory>
#include <shared_mutex>
#include <string>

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
    // and skipped.
    void loadPlugins();

    // First loaded object of the kind / of the name; null when there is none.
    // The controller keeps ownership.
    Plugin::TavrixPluginBase* getPlugin(Plugin::TypeE type) const;
    Plugin::TavrixPluginBase* getPlugin(const std::string& name) const;
    // Every object of the kind, in load order; the caller owns the list, not
    // the objects.
    std::unique_ptr<PluginList> getPlugins(Plugin::TypeE type) const;

private:
    void loadOne(const std::string& dir, const std::string& file);

    mutable std::shared_mutex mtx;
    // The i-th library made the i-th object.
    std::unique_ptr<std::list<std::unique_ptr<Plugin::TavrixPluginBase>>> plugins;
    std::list<void*> libraries;
};
