// Client of the system daemon's bus service com.kestrova.tavrix on the
// system bus: one blocking call per member the link daemon uses.
//
// A failed call is one line on standard error and a neutral result (false,
// 0, the empty text); callers never see an error. The main thread, the
// status service's thread and the boot-logo thread share one object: its
// calls are made one after the other on one connection. A connection that
// was lost (or never opened) is opened again by the next call.
#pragma once

#include "dbus/NetConf.h"
#include "dbus/ParamE.h"

#include <functional>
#include <mutex>
#include <string>

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

class SDBusTavrix {
public:
    static constexpr const char* scmService = "com.kestrova.tavrix";
    static constexpr const char* scmPath = "/com/kestrova/tavrix";
    static constexpr const char* scmInterface = "com.kestrova.tavrix";

    // Opens the system bus.
    SDBusTavrix();
    virtual ~SDBusTavrix();
    SDBusTavrix(const SDBusTavrix&) = delete;
    SDBusTavrix& operator=(const SDBusTavrix&) = delete;

    // The daemon's property Ready; false when it cannot be read.
    bool tavrixReady();

    void setTime(unsigned long seconds);
    void setTimeZone(unsigned int zone, bool dst);
    void setBrightness(unsigned char percent);
    void setBrightnessRaw(unsigned char level);
    void beep(unsigned int frequency, unsigned int duration);
    void beep();
    void getIpAddress(std::string& out);

    bool getParamBool(ParamE id);
    int getParamInt(ParamE id);
    std::string getParamString(ParamE id);
    void setParamBool(ParamE id, bool value);
    void setParamInt(ParamE id, int value);
    void setParamString(ParamE id, const std::string& value);

    int getCfgInt(const std::string& key);
    bool getCfgBool(const std::string& key);
    std::string getCfgString(const std::string& key);
    void setCfgString(const std::string& key, const std::string& value);
    void setCfgInt(const std::string& key, int value);
    void addCfgVar(const std::string& key);

    void emuInputEv();
    void startUpdate();
    void saveConfig();
    void loadConfig();
    void configureNet();
    // ConfigureNetIF with the settings as a dictionary "a{sv}".
    void configureNetIf(const std::string& interface, const NetConf& settings);

    // A member without arguments and results.
    void methodNoParam(const std::string& member);

private:
    using Step = std::function<int(sd_bus_message*)>;
    struct Lines {
        const char* create;
        const char* append;
        std::string call; // also when the reply cannot be read
    };

    // One call of member: append adds the arguments, read takes the result
    // (either may be empty). The steps go on after a failure, each logging
    // its own line; a step without its message fails as well.
    void call(const char* member, const Lines& lines, const Step& append, const Step& read);
    // The connection, opened again when it is missing or closed; null when
    // the system bus cannot be reached. Under callMutex.
    sd_bus* bus();

    sd_bus* connection = nullptr;
    std::mutex callMutex;
};
