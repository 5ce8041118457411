// Loads the hardware plug-ins from the plug-in directory.
#pragma once

class PluginCtrl {
public:
    PluginCtrl() = default;
    virtual ~PluginCtrl() = default;
};
