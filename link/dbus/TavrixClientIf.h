// What the link daemon asks of the system daemon's bus service: one member
// per call, neutral results (false, 0, the empty text) when a call failed.
// SDBusTavrix is the client on the system bus; the request handlers reach
// the daemon only through this interface.
#pragma once

#include "dbus/NetConf.h"
#include "dbus/ParamE.h"

#include <string>

class TavrixClientIf {
public:
    TavrixClientIf() = default;
    virtual ~TavrixClientIf() = default;
    TavrixClientIf(const TavrixClientIf&) = delete;
    TavrixClientIf& operator=(const TavrixClientIf&) = delete;

    // The daemon's property Ready; false when it cannot be read.
    virtual bool tavrixReady() = 0;

    virtual void setTime(unsigned long seconds) = 0;
    virtual void setTimeZone(unsigned int zone, bool dst) = 0;
    virtual void setBrightness(unsigned char percent) = 0;
    virtual void setBrightnessRaw(unsigned char level) = 0;
    virtual void beep(unsigned int frequency, unsigned int duration) = 0;
    virtual void beep() = 0;
    virtual void getIpAddress(std::string& out) = 0;

    virtual bool getParamBool(ParamE id) = 0;
    virtual int getParamInt(ParamE id) = 0;
    virtual std::string getParamString(ParamE id) = 0;
    virtual void setParamBool(ParamE id, bool value) = 0;
    virtual void setParamInt(ParamE id, int value) = 0;
    virtual void setParamString(ParamE id, const std::string& value) = 0;

    virtual int getCfgInt(const std::string& key) = 0;
    virtual bool getCfgBool(const std::string& key) = 0;
    virtual std::string getCfgString(const std::string& key) = 0;
    virtual void setCfgString(const std::string& key, const std::string& value) = 0;
    virtual void setCfgInt(const std::string& key, int value) = 0;
    virtual void addCfgVar(const std::string& key) = 0;

    virtual void emuInputEv() = 0;
    virtual void startUpdate() = 0;
    virtual void saveConfig() = 0;
    virtual void loadConfig() = 0;
    virtual void configureNet() = 0;
    // ConfigureNetIF with the settings as a dictionary "a{sv}".
    virtual void configureNetIf(const std::string& interface, const NetConf& settings) = 0;
};
