/*
 * Forwards typed requests to the system daemon over one system bus connection that is kept between
 * calls. Most methods only choose a member name, log lines and an append step, then hand them to
 * call, which does the locking, sending, logging and releasing; callReadInt and callReadString add
 * a read step for the reply. tavrixReady and configureNetIf do their own locking. callMutex guards
 * the connection, since bus may replace it, and failures reach the log or show as a default value,
 * not as an exception.
 */
#include "dbus/SDBusTavrix.h"

#include <systemd/sd-bus.h>

#include <iostream>
#include <vector>

namespace {

// Lines of the calls with arguments of their own, of the others, and of the
// generic call.
const char* const scmCreateCtrl = "TavrixDBusCtrl: Failed to create dbus message";
const char* const scmAppendCtrl = "TavrixDBusCtrl: Failed to append dbus msg";
const char* const scmCreate = "SDBusTavrix: Failed to create dbus message";
const char* const scmAppend = "SDBusTavrix: Failed to append dbus msg";

void logLine(const std::string& line) { std::cerr << line << "\n" << std::flush; }

// Argument steps of the calls about one parameter or one configuration key.
std::function<int(sd_bus_message*)> appendId(ParamE id)
{
    // The arguments of sd_bus_message_append are variadic and get no conversion to the signature,
    // so each must already have the width its letter asks for; "u" takes 32 bits.
    return [id](sd_bus_message* m) { return sd_bus_message_append(m, "u", static_cast<uint32_t>(id)); };
}

std::function<int(sd_bus_message*)> appendKey(const std::string& key)
{
    // Holds a reference, not a copy: the key must outlive the step. That is so here because call
    // runs the step before it returns.
    return [&key](sd_bus_message* m) { return sd_bus_message_append(m, "s", key.c_str()); };
}

} // namespace

// A failed open is not final: the pointer stays null and bus tries again at the next request.
SDBusTavrix::SDBusTavrix()
{
    if (sd_bus_open_system(&connection) < 0) {
        connection = nullptr;
        logLine("SDBusTavrix: failed to open DBus");
    }
}

SDBusTavrix::~SDBusTavrix()
{
    if (connection != nullptr)
        sd_bus_flush_close_unref(connection);
}

// Returns the open connection, or replaces one that has closed, for instance after a restart of
// the bus. Null when the new open fails too. The caller must hold callMutex and keep holding it
// while using the pointer, because the next call of bus may free that connection.
sd_bus* SDBusTavrix::bus()
{
    if (connection != nullptr && sd_bus_is_open(connection) > 0)
        return connection;
    if (connection != nullptr)
        sd_bus_flush_close_unref(connection);
    connection = nullptr;
    if (sd_bus_open_system(&connection) < 0)
        connection = nullptr;
    return connection;
}

// Sends one method call and waits for its reply. append fills in the arguments and read takes the
// result out; either may be null when there is nothing to do. Nothing is returned, so a caller
// that wants a result must have read store it and must preset a value for the case that read does
// not run.
void SDBusTavrix::call(const char* member, const Lines& lines, const Step& append, const Step& read)
{
    std::lock_guard<std::mutex> lock(callMutex);
    sd_bus* b = bus();
    sd_bus_message* msg = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The msg pointer is kept null on failure, as the later steps test it to see whether there is
    // a message.
    if (b == nullptr || sd_bus_message_new_method_call(b, &msg, scmService, scmPath, scmInterface, member) < 0) {
        msg = nullptr;
        logLine(lines.create);
    }
    // A missing message counts as a failed append as well: without a connection, a request with
    // arguments logs its create, append and call lines, one without arguments only create and
    // call.
    if (append && (msg == nullptr || append(msg) < 0))
        logLine(lines.append);
    // The 0 selects the default timeout of sd-bus, so a daemon that does not answer holds
    // callMutex, and the other callers, for that long.
    bool called = msg != nullptr && sd_bus_call(b, msg, 0, &error, &reply) >= 0;
    // read runs only with a reply at hand; a reply of the wrong type is logged like a failed call.
    if (!called || (read && read(reply) < 0))
        logLine(lines.call);
    // Reached on success and failure alike; the unref calls do nothing for null pointers.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(msg);
}

// The create and append lines are the same for these calls, so only the last line names the
// parameter or key concerned.
SDBusTavrix::Lines SDBusTavrix::failedLines(const std::string& what)
{
    return {scmCreate, scmAppend, "SDBusTavrix: Failed to " + what};
}

// Serves both 'i' and 'b', because sd-bus stores either in a 32-bit int. A failed call gives 0,
// which the caller cannot tell from a 0 that was sent.
int SDBusTavrix::callReadInt(const char* member, const Lines& lines, const Step& append, char type)
{
    int32_t value = 0;
    // The type letter becomes a signature string and needs its terminating null.
    const char signature[] = {type, '\0'};
    call(member, lines, append, [&](sd_bus_message* m) {
        int r = sd_bus_message_read(m, signature, &value);
        if (r < 0)
            value = 0;
        return r;
    });
    return value;
}

// Gives an empty string when the call or the read fails.
std::string SDBusTavrix::callReadString(const char* member, const Lines& lines, const Step& append)
{
    std::string value;
    call(member, lines, append, [&](sd_bus_message* m) {
        const char* s = nullptr;
        int r = sd_bus_message_read(m, "s", &s);
        // The text belongs to the reply, which call releases on its way out, so it is copied while
        // the read step runs.
        if (r >= 0 && s != nullptr)
            value = s;
        return r;
    });
    return value;
}

// Reads a property instead of calling a method and logs nothing on failure: no connection, a
// failed read and a daemon that is not ready all give false. It takes callMutex itself, so it must
// not be changed to go through call while holding the lock, as std::mutex is not recursive.
bool SDBusTavrix::tavrixReady()
{
    std::lock_guard<std::mutex> lock(callMutex);
    sd_bus* b = bus();
    if (b == nullptr)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int ready = 0;
    int r = sd_bus_get_property_trivial(b, scmService, scmPath, scmInterface, "Ready", &error, 'b', &ready);
    sd_bus_error_free(&error);
    return r >= 0 && ready != 0;
}

void SDBusTavrix::setTime(unsigned long seconds)
{
    // "t" is 64 bits wide, while unsigned long has only 32 on some platforms; hence the cast.
    call("SetUnixTime", {scmCreateCtrl, scmAppendCtrl, "TavrixDBusCtrl: Failed to call setTime"},
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "t", static_cast<uint64_t>(seconds)); }, nullptr);
}

void SDBusTavrix::setTimeZone(unsigned int zone, bool dst)
{
    call("SetTimeZone", {scmCreateCtrl, scmAppendCtrl, "TavrixDBusCtrl: Failed to call setTimeZone"},
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", zone, static_cast<int>(dst)); }, nullptr);
}

void SDBusTavrix::setBrightness(unsigned char percent)
{
    // The unsigned char is widened to the 32 bits of "u"; its value goes out unchanged.
    call("SetBrightness", {scmCreateCtrl, scmAppendCtrl, "TavrixDBusCtrl: Failed to call setBrightness"},
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", static_cast<uint32_t>(percent)); }, nullptr);
}

void SDBusTavrix::setBrightnessRaw(unsigned char level)
{
    call("SetBrightnessRaw", {scmCreateCtrl, scmAppendCtrl, "TavrixDBusCtrl: Failed to call setBrightnessRaw"},
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", static_cast<uint32_t>(level)); }, nullptr);
}

void SDBusTavrix::beep(unsigned int frequency, unsigned int duration)
{
    call("BeepParam", {scmCreate, scmAppend, "SDBusTavrix: Failed to call beep"},
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "uu", frequency, duration); }, nullptr);
}

void SDBusTavrix::beep() { methodNoParam("Beep"); }

void SDBusTavrix::getIpAddress(std::string& out)
{
    // out is overwritten even on failure, then with an empty string.
    out = callReadString("GetIPAddress", failedLines("getIpAddress"), nullptr);
}

bool SDBusTavrix::getParamBool(ParamE id)
{
    // The id is logged as its number: a failure for eTimeZone ends in "get param: 101". The read
    // then gives 0, so the result is false.
    return callReadInt("GetParamBool", failedLines("get param: " + std::to_string(id)), appendId(id), 'b') != 0;
}

int SDBusTavrix::getParamInt(ParamE id)
{
    return callReadInt("GetParamInt", failedLines("get param: " + std::to_string(id)), appendId(id), 'i');
}

std::string SDBusTavrix::getParamString(ParamE id)
{
    return callReadString("GetParamString", failedLines("get param: " + std::to_string(id)), appendId(id));
}

// The setters pass no read step: an error reply is logged, but the caller learns nothing of it.
void SDBusTavrix::setParamBool(ParamE id, bool value)
{
    call("SetParamBool", failedLines("set param: " + std::to_string(id)),
         [&](sd_bus_message* m) {
             return sd_bus_message_append(m, "ub", static_cast<uint32_t>(id), static_cast<int>(value));
         },
         nullptr);
}

void SDBusTavrix::setParamInt(ParamE id, int value)
{
    call("SetParamInt", failedLines("set param: " + std::to_string(id)),
         [&](sd_bus_message* m) {
             return sd_bus_message_append(m, "ui", static_cast<uint32_t>(id), static_cast<int32_t>(value));
         },
         nullptr);
}

void SDBusTavrix::setParamString(ParamE id, const std::string& value)
{
    call("SetParamString", failedLines("set param: " + std::to_string(id)),
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "us", static_cast<uint32_t>(id), value.c_str()); },
         nullptr);
}

int SDBusTavrix::getCfgInt(const std::string& key)
{
    // The temporaries for the log lines and the append step last until the call is over, and so
    // does the caller's key that the step refers to.
    return callReadInt("GetCfgInt", failedLines("get cfg: " + key), appendKey(key), 'i');
}

bool SDBusTavrix::getCfgBool(const std::string& key)
{
    return callReadInt("GetCfgBool", failedLines("get cfg: " + key), appendKey(key), 'b') != 0;
}

std::string SDBusTavrix::getCfgString(const std::string& key)
{
    return callReadString("GetCfgString", failedLines("get cfg: " + key), appendKey(key));
}

void SDBusTavrix::setCfgString(const std::string& key, const std::string& value)
{
    call("SetCfgString", failedLines("set cfg: " + key),
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", key.c_str(), value.c_str()); }, nullptr);
}

void SDBusTavrix::setCfgInt(const std::string& key, int value)
{
    call("SetCfgInt", failedLines("set cfg: " + key),
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "si", key.c_str(), static_cast<int32_t>(value)); },
         nullptr);
}

void SDBusTavrix::addCfgVar(const std::string& key)
{
    // Sends the name alone; a value needs a separate call of one of the setters.
    call("AddCfgVar", failedLines("add cfg var: " + key), appendKey(key), nullptr);
}

// Without an append step the message goes out with an empty body, and no append line can be
// logged.
void SDBusTavrix::methodNoParam(const std::string& member)
{
    call(member.c_str(), {scmCreateCtrl, scmAppendCtrl, "TavrixDBusCtrl: Failed to call methodNoParam"}, nullptr,
         nullptr);
}

void SDBusTavrix::emuInputEv() { methodNoParam("EmulateInputEvent"); }
void SDBusTavrix::startUpdate() { methodNoParam("SysUpdate"); }
void SDBusTavrix::saveConfig() { methodNoParam("SaveConfig"); }
void SDBusTavrix::loadConfig() { methodNoParam("LoadConfig"); }
void SDBusTavrix::configureNet() { methodNoParam("ConfigureNetwork"); }

// Sends the interface name followed by an array of key and variant pairs. The list of pairs is
// completed first, before the lock is taken, so the message part below only has to walk through
// it.
void SDBusTavrix::configureNetIf(const std::string& interface, const NetConf& settings)
{
    // type decides which of text and flag is sent; the other one is only a filler.
    struct Entry {
        const char* key;
        char type; // 's' or 'b'
        std::string text;
        bool flag;
    };
    std::vector<Entry> entries;
    entries.push_back({"Mode", 's', settings.mode, false});
    // Both spellings of the DHCP client mode leave out the fixed address, netmask and gateway; a
    // different mode sends them even when they are empty. Hostname and DNS domain follow in either
    // case.
    if (settings.mode != "DhcpClient" && settings.mode != "DHCPClient") {
        entries.push_back({"IpAddress", 's', settings.ipAddress, false});
        entries.push_back({"Netmask", 's', settings.netmask, false});
        entries.push_back({"Gateway", 's', settings.gateway, false});
    }
    entries.push_back({"Hostname", 's', settings.hostname, false});
    entries.push_back({"DnsDomain", 's', settings.dnsDomain, false});
    // With DNS off no DNS key is sent at all, not even DnsActivated as false.
    if (settings.dnsActivated()) {
        entries.push_back({"DnsActivated", 'b', {}, true});
        // dnsActivated accepts just modes 0 and 1, so a mode other than scmDnsGiven is DHCP here.
        entries.push_back({"DnsFromDhcp", 'b', {}, settings.dnsMode != NetConf::scmDnsGiven});
        if (settings.dnsMode == NetConf::scmDnsGiven) {
            const std::string* servers[] = {&settings.dnsServer1, &settings.dnsServer2, &settings.dnsServer3};
            // The keys count from 0 but the fields from 1. Empty servers are skipped without
            // moving the others up: if only dnsServer2 is set, the single key sent is DnsServer1.
            static const char* const keys[] = {"DnsServer0", "DnsServer1", "DnsServer2"};
            for (int i = 0; i < 3; ++i)
                if (!servers[i]->empty())
                    entries.push_back({keys[i], 's', *servers[i], false});
        }
    }

    // Does by hand what call does, with a log line for each step of building the message; call
    // must not be used from here on, since it would wait for the same mutex.
    std::lock_guard<std::mutex> lock(callMutex);
    sd_bus* b = bus();
    sd_bus_message* msg = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Returns void, so "return done();" releases everything and leaves in one statement.
    auto done = [&] {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(msg);
    };
    if (b == nullptr ||
        sd_bus_message_new_method_call(b, &msg, scmService, scmPath, scmInterface, "ConfigureNetIF") < 0) {
        msg = nullptr;
        logLine(scmCreateCtrl);
        return done();
    }
    if (sd_bus_message_append(msg, "s", interface.c_str()) < 0) {
        logLine("TavrixDBusCtrl: Failed to append dbus message: Interface");
        return done();
    }
    // Opens the array of the signature a{sv}; each entry is a container inside it and has to be
    // closed before the next is opened.
    if (sd_bus_message_open_container(msg, SD_BUS_TYPE_ARRAY, "{sv}") < 0) {
        logLine("TavrixDBusCtrl: Failed to open SD_BUS_TYPE_ARRAY container");
        return done();
    }
    for (const Entry& e : entries) {
        if (sd_bus_message_open_container(msg, SD_BUS_TYPE_DICT_ENTRY, "sv") < 0) {
            logLine(std::string("TavrixDBusCtrl: Failed to open SD_BUS_TYPE_DICT_ENTRY container: ") + e.key);
            break;
        }
        // A variant needs the signature of its content before the value: the key, then "b" or "s",
        // then the int or the text.
        int r = e.type == 'b' ? sd_bus_message_append(msg, "sv", e.key, "b", static_cast<int>(e.flag))
                              : sd_bus_message_append(msg, "sv", e.key, "s", e.text.c_str());
        if (r < 0) {
            logLine(std::string("TavrixDBusCtrl: Failed to append dbus message: ") + e.key);
            break;
        }
        if (sd_bus_message_close_container(msg) < 0) {
            logLine(std::string("TavrixDBusCtrl: Failed to close SD_BUS_TYPE_DICT_ENTRY container: ") + e.key);
            break;
        }
    }
    if (sd_bus_message_close_container(msg) < 0) {
        logLine("TavrixDBusCtrl: Failed to close SD_BUS_TYPE_ARRAY container");
        return done();
    }
    // The reply's content is not read; only an error is logged.
    if (sd_bus_call(b, msg, 0, &error, &reply) < 0)
        logLine("TavrixDBusCtrl: Failed to call configureNetIf");
    done();
}
