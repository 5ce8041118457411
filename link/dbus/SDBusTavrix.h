// Client of the system daemon's bus service com.kestrova.tavrix on the
// system bus: one blocking call per member the link daemon uses.
//
// A failed call is one line on standard error and a neutral result (false,
// 0, the empty text); callers never see an error. The main thread, the
// status service's thread and the boot-logo thread share one object: its
// calls are made one after the other on one connection. A connection that
// was lost (or never opened) is opened again by the next call.
#pragma once

#include "dbus/TavrixClientIf.h"

#include <functional>
#include <mutex>
#include <string>

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

class SDBusTavrix : public TavrixClientIf {
public:
    static constexpr const char* scmService = "com.kestrova.tavrix";
    static constexpr const char* scmPath = "/com/kestrova/tavrix";
    static constexpr const char* scmInterface = "com.kestrova.tavrix";

    // Opens the system bus.
    SDBusTavrix();
    ~SDBusTavrix() override;

    bool tavrixReady() override;

    void setTime(unsigned long seconds) override;
    void setTimeZone(unsigned int zone, bool dst) override;
    void setBrightness(unsigned char percent) override;
    void setBrightnessRaw(unsigned char level) override;
    void beep(unsigned int frequency, unsigned int duration) override;
    void beep() override;
    void getIpAddress(std::string& out) override;

    bool getParamBool(ParamE id) override;
    int getParamInt(ParamE id) override;
    std::string getParamString(ParamE id) override;
    void setParamBool(ParamE id, bool value) override;
    void setParamInt(ParamE id, int value) override;
    void setParamString(ParamE id, const std::string& value) override;

    int getCfgInt(const std::string& key) override;
    bool getCfgBool(const std::string& key) override;
    std::string getCfgString(const std::string& key) override;
    void setCfgString(const std::string& key, const std::string& value) override;
    void setCfgInt(const std::string& key, int value) override;
    void addCfgVar(const std::string& key) override;

    void emuInputEv() override;
    void startUpdate() override;
    void saveConfig() override;
    void loadConfig() override;
    void configureNet() override;
    void configureNetIf(const std::string& interface, const NetConf& settings) override;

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
    // A call whose reply is one 'b' or 'i' (0 when it cannot be read), or
    // one 's' (empty when it cannot be read).
    int callReadInt(const char* member, const Lines& lines, const Step& append, char type);
    std::string callReadString(const char* member, const Lines& lines, const Step& append);
    // The lines of a generic call; what follows "Failed to" in the last.
    static Lines failedLines(const std::string& what);
    // The connection, opened again when it is missing or closed; null when
    // the system bus cannot be reached. Under callMutex.
    sd_bus* bus();

    sd_bus* connection = nullptr;
    std::mutex callMutex;
};
