// A daemon client in memory for the request handlers: parameters by id and
// configuration values by name with the daemon's reading rules, and a log of
// the calls ("GetParamInt 24", "SetCfgString VisuMode=Web"). Safe to use from
// several threads. A gate can hold one member's calls until it is opened.
#pragma once

#include "dbus/TavrixClientIf.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace melvoktest {

// Answers the client calls from two maps of strings and notes them in a log on the way. An
// override first goes through record, which appends the entry and may block at the gate, and only
// then reads or changes the maps; a held call is therefore already logged while its effect is
// still missing. The methods a test calls directly, such as setParam or calls, use the same state
// but leave no entry. One mutex guards it all and is not recursive, so no method may call another
// that locks while holding it. To hold a call, close the gate, make the call on another thread,
// wait until waitingAtGate counts it, then open the gate.
class FakeTavrix : public TavrixClientIf {
public:
    void setParam(uint32_t id, const std::string& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        params[id] = value;
    }
    void setCfg(const std::string& name, const std::string& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        cfg[name] = value;
    }
    std::string param(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = params.find(id);
        // An unknown id gives the same empty string as an id set to "", and find avoids adding an
        // entry by reading.
        return it == params.end() ? std::string() : it->second;
    }
    std::string cfgValue(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cfg.find(name);
        return it == cfg.end() ? std::string() : it->second;
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, so a test can walk through it while other threads
        // keep logging.
        return log;
    }
    size_t callCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return log.size();
    }
    // Calls made on the thread so far.
    size_t callCount(std::thread::id thread)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // callers holds one thread id for each log entry, at the same index, so counting ids
        // counts calls.
        return static_cast<size_t>(std::count(callers.begin(), callers.end(), thread));
    }
    void clearCalls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
        callers.clear();
    }
    // Calls of member wait from now on until openGate.
    void closeGate(const std::string& member)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // There is one gate: naming another member replaces the first. Nobody is notified here, so
        // this call does not wake those already waiting.
        gated = member;
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Must be cleared before the waiters recheck their condition, and all are notified since
        // several calls may be held.
        gated.clear();
        cv.notify_all();
    }
    // Calls waiting at the gate.
    int waitingAtGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // record raises the count and goes to sleep under one lock, so a call counted here is
        // already logged and waiting.
        return waiting;
    }
    // The network settings of the last ConfigureNetIF.
    NetConf lastNetConf()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return netConf;
    }

    // Neither logged nor gated, so polling it does not disturb the call counts.
    bool tavrixReady() override { return true; }

    void setTime(unsigned long seconds) override { record("SetUnixTime " + std::to_string(seconds)); }
    void setTimeZone(unsigned int zone, bool dst) override
    {
        record("SetTimeZone " + std::to_string(zone) + " " + flag(dst));
        // Taken only after record has returned, since record locks the same mutex. A zone of 5
        // with dst leaves "5" under 101 and "1" under 102, where the parameter getters find them.
        std::lock_guard<std::mutex> lock(mutex);
        params[101] = std::to_string(zone);
        params[102] = dst ? "1" : "0";
    }
    void setBrightness(unsigned char percent) override { record("SetBrightness " + std::to_string(percent)); }
    void setBrightnessRaw(unsigned char level) override { record("SetBrightnessRaw " + std::to_string(level)); }
    // Logged under a different member than the plain beep, so a gate on "Beep" does not hold this
    // one.
    void beep(unsigned int frequency, unsigned int duration) override
    {
        record("BeepParam " + std::to_string(frequency) + " " + std::to_string(duration));
    }
    void beep() override { record("Beep"); }
    void getIpAddress(std::string& out) override
    {
        record("GetIPAddress");
        // Reads through cfgValue instead of getCfgString, which would add a second log entry.
        out = cfgValue("IPAddress");
    }

    bool getParamBool(ParamE id) override
    {
        record("GetParamBool " + std::to_string(id));
        // Any non-zero number counts as true: "2" is true, but the text "true" has no digits and
        // reads as false.
        return number(param(id)) != 0;
    }
    int getParamInt(ParamE id) override
    {
        record("GetParamInt " + std::to_string(id));
        return number(param(id));
    }
    std::string getParamString(ParamE id) override
    {
        record("GetParamString " + std::to_string(id));
        return param(id);
    }
    void setParamBool(ParamE id, bool value) override
    {
        // The log shows true or false, but the stored value is "1" or "0" so that number can read
        // it back.
        record("SetParamBool " + std::to_string(id) + " " + flag(value));
        setParam(id, value ? "1" : "0");
    }
    void setParamInt(ParamE id, int value) override
    {
        record("SetParamInt " + std::to_string(id) + " " + std::to_string(value));
        setParam(id, std::to_string(value));
    }
    void setParamString(ParamE id, const std::string& value) override
    {
        record("SetParamString " + std::to_string(id) + " " + value);
        setParam(id, value);
    }

    int getCfgInt(const std::string& key) override
    {
        record("GetCfgInt " + key);
        return number(cfgValue(key));
    }
    bool getCfgBool(const std::string& key) override
    {
        record("GetCfgBool " + key);
        return number(cfgValue(key)) != 0;
    }
    std::string getCfgString(const std::string& key) override
    {
        record("GetCfgString " + key);
        return cfgValue(key);
    }
    void setCfgString(const std::string& key, const std::string& value) override
    {
        record("SetCfgString " + key + "=" + value);
        setCfg(key, value);
    }
    void setCfgInt(const std::string& key, int value) override
    {
        record("SetCfgInt " + key + "=" + std::to_string(value));
        setCfg(key, std::to_string(value));
    }
    // Leaves only a log entry; the key still reads as empty until it is set.
    void addCfgVar(const std::string& key) override { record("AddCfgVar " + key); }

    void emuInputEv() override { record("EmulateInputEvent"); }
    void startUpdate() override { record("SysUpdate"); }
    void saveConfig() override { record("SaveConfig"); }
    void loadConfig() override { record("LoadConfig"); }
    void configureNet() override { record("ConfigureNetwork"); }
    void configureNetIf(const std::string& interface, const NetConf& settings) override
    {
        record("ConfigureNetIF " + interface + " dns " + std::to_string(settings.dnsMode));
        std::lock_guard<std::mutex> lock(mutex);
        // The log line shows just the interface and DNS mode; the full settings are kept here for
        // lastNetConf.
        netConf = settings;
    }

private:
    static std::string flag(bool b) { return b ? "true" : "false"; }
    // The daemon's reading of a value as a number: 0 when it is none.
    static int number(const std::string& text)
    {
        char* end = nullptr;
        long v = std::strtol(text.c_str(), &end, 10);
        // strtol stops at the first character that does not fit: "12ab" gives 12, while "" and
        // "Web" leave end at the start and give 0. Numbers outside the 32-bit range, such as
        // 3000000000, also give 0 instead of being cut off.
        if (end == text.c_str() || v < INT32_MIN || v > INT32_MAX)
            return 0;
        return static_cast<int>(v);
    }
    void record(const std::string& call)
    {
        // A unique_lock, because the wait below must release the mutex; otherwise openGate could
        // never get in.
        std::unique_lock<std::mutex> lock(mutex);
        log.push_back(call);
        callers.push_back(std::this_thread::get_id());
        // The member is the text before the first space; for "Beep" find returns npos and substr
        // takes the whole string.
        const std::string member = call.substr(0, call.find(' '));
        if (!gated.empty() && member == gated) {
            ++waiting;
            // Continues when the gate is opened or found to name another member; other wake-ups go
            // back to sleep.
            cv.wait(lock, [&] { return gated != member; });
            --waiting;
        }
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::map<uint32_t, std::string> params;
    std::map<std::string, std::string> cfg;
    std::vector<std::string> log;
    std::vector<std::thread::id> callers;
    // Empty means that the gate is open.
    std::string gated;
    int waiting = 0;
    NetConf netConf;
};

} // namespace melvoktest
