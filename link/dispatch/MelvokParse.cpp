// The runtime's requests: register reads, register writes and method calls.
// Each is checked against its rule before anything is asked of the daemon,
// carried out (mostly through the daemon's bus service) and answered with
// one reply. A request that breaks its rule gets the failure reply of its
// class and changes nothing.
#include "app/Melvok.h"

#include "app/MelvokException.h"
#include "dbus/TavrixClientIf.h"
#include "service/SDBusManager.h"
#include "state/MelvokCfg.h"

#include "core/Utf8Text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <sstream>

namespace {

using Payload = std::vector<unsigned char>;

// Numbers of the payload, little-endian; the caller has checked the length.
uint16_t le16(const Payload& p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }

uint32_t le32(const Payload& p, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(p[at + i]) << (8 * i);
    return v;
}

uint64_t le64(const Payload& p, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(p[at + i]) << (8 * i);
    return v;
}

void put16(Payload& out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

// One line at once, so that lines of other threads do not cut into it.
void line(std::ostream& os, const std::string& text)
{
    os << text + "\n" << std::flush;
}

// A text from pos up to its zero byte, which must lie inside the payload:
// out takes it and pos moves past the zero. False (out and pos unchanged)
// without a zero byte. Every text of the runtime goes on the bus, which
// takes UTF-8 only, and no noncharacters: a byte that is not part of a
// valid UTF-8 sequence of a character the bus takes is taken as its Latin-1
// character (logged the first time).
bool takeText(const Payload& p, size_t& pos, std::string& out)
{
    if (pos >= p.size())
        return false;
    auto begin = p.begin() + static_cast<std::ptrdiff_t>(pos);
    auto zero = std::find(begin, p.end(), 0);
    if (zero == p.end())
        return false;
    bool latin1 = false;
    out = utf8OrLatin1(std::string(begin, zero), &latin1);
    pos = static_cast<size_t>(zero - p.begin()) + 1;
    static std::atomic<bool> logged{false};
    if (latin1 && !logged.exchange(true))
        line(std::cerr, "Melvok: a text of the runtime is not UTF-8, its other bytes are read as Latin-1: \"" + out +
                            "\" (logged once)");
    return true;
}

std::string lineOf(const char* text, int value)
{
    std::ostringstream s;
    s << text << value;
    return s.str();
}

const char* const scmKeyZrIPAddress = "ZrIPAddress";
const char* const scmKeyETHInternal = "ETHInternal";
const char* const scmKeyEthDev = "EthDev";

} // namespace

bool Melvok::parse(std::vector<unsigned char>& payload)
{
    const unsigned char cls = payload.empty() ? 0 : payload[0] & scmClassMask;
    bool result = false;
    switch (cls) {
    case scmRegRead:
        return readReg(payload);
    case scmRegWrite:
        result = writeReg(payload);
        reply(!result, scmRegWrite);
        return result;
    case scmMethodCall:
        result = parseCall(payload);
        reply(!result, scmMethodCall);
        return result;
    default:
        line(std::cerr, lineOf("Melvok: unknown cmd detected: ", payload[0]));
        reply(true, cls);
        return false;
    }
}

size_t Melvok::parseString(const std::vector<unsigned char>& payload, size_t start, std::string& out)
{
    std::string text;
    size_t pos = start;
    if (!takeText(payload, pos, text))
        return 0;
    out += text;
    // The length in the payload (callers step over it), not that of the
    // UTF-8 form, which grows by a byte for each Latin-1 character.
    return pos - start - 1;
}

bool Melvok::readReg(std::vector<unsigned char>& payload)
{
    if (payload.size() < 2) {
        line(std::cerr, "Melvok: register read without address detected");
        reply(true, scmRegRead);
        return false;
    }
    std::vector<unsigned char> data;
    switch (payload[1]) {
    case eRegRdZero:
        data.push_back(0);
        break;
    case eRegRdCfgApplied:
        data.push_back(cfgApplied ? 1 : 0);
        break;
    case eRegRdIpAddress: {
        std::string address;
        tavrix->getIpAddress(address);
        reply(false, scmRegRead, address);
        return true;
    }
    case eRegRdLinkRuntimeText:
        reply(false, scmRegRead, tavrix->getParamString(eLinkRuntimeText));
        return true;
    case eRegRdTemperatures:
        // The count is asked again before each entry.
        for (int i = 0; i < scmMaxTempEntries && i < tavrix->getParamInt(eNoTempSensors); ++i) {
            const int tenths = tavrix->getParamInt(static_cast<ParamE>(eTempSensorBase + i)) / 100;
            put16(data, static_cast<uint32_t>(tenths));
        }
        break;
    case eRegRdCpuUsage:
        for (int i = 0; i < scmMaxCpuCores && i < tavrix->getParamInt(eNoCPUCores); ++i)
            data.push_back(static_cast<unsigned char>(tavrix->getParamInt(static_cast<ParamE>(eCPUCoreUsageBase + i))));
        data.push_back(static_cast<unsigned char>(tavrix->getParamInt(eCPUUsage)));
        break;
    case eRegRdMemTotal:
        put16(data, static_cast<uint32_t>(tavrix->getParamInt(eMemTotal)));
        break;
    case eRegRdMemAvail:
        put16(data, static_cast<uint32_t>(tavrix->getParamInt(eMemAvail)));
        break;
    case eRegRdUpdateStatus:
        data.push_back(updateStatus);
        break;
    case eRegRdDispBrightnessRaw: {
        const int level = tavrix->getParamInt(eCurrentDispBrightness);
        data.push_back(static_cast<unsigned char>(level));
        // The answer first: the runtime waits for it, not for the log.
        reply(false, scmRegRead, data);
        line(std::cout, lineOf("Melvok: readReg eRegRdDispBrightnessRaw ", level));
        return true;
    }
    default:
        // Answered, so that the runtime's next request stays in step.
        line(std::cerr, lineOf("Melvok: unknown address for register read detected: ", payload[1]));
        reply(true, scmRegRead);
        return false;
    }
    reply(false, scmRegRead, data);
    return true;
}

bool Melvok::writeReg(std::vector<unsigned char>& payload)
{
    if (payload.size() < 2) {
        line(std::cerr, "Melvok: register write without address detected");
        return false;
    }
    const size_t length = payload.size();
    auto cfg = MelvokCfg::cfg();
    std::string text;
    switch (payload[1]) {
    case eRegWrZrProtVersion:
        if (length != 3)
            return false;
        line(std::cout, lineOf("Melvok: writeReg eRegWrZrProtVersion ", payload[2]));
        cfg->setProtVersion(payload[2]);
        return true;
    case eRegWrZrStatus: {
        if (length != 3)
            return false;
        const uint8_t status = payload[2];
        if (status == cfg->getStatusZr())
            return true;
        if (status == scmZrStatusReady && !runtimeReady) {
            runtimeReady = true;
            tryApplyCfg();
        }
        cfg->setStatusZr(status);
        dbusMgr->emitZrStatus();
        return true;
    }
    case eRegWrZrIpAddress:
        if (parseString(payload, 2, text) == 0)
            return false;
        // Stored before the gate: the hand-over puts it into the visualisation's address.
        if (text != cfg->getIpAddrZr()) {
            cfg->setIpAddrZr(text);
            tavrix->setCfgString(scmKeyZrIPAddress, text);
            dbusMgr->emitZrIpAddr();
        }
        if (!addrReceived) {
            addrReceived = true;
            tryApplyCfg();
        }
        return true;
    case eRegWrText3:
        if (parseString(payload, 2, text) == 0)
            return false;
        cfg->setText3(text);
        return true;
    case eRegWrText4:
        if (parseString(payload, 2, text) == 0)
            return false;
        cfg->setText4(text);
        return true;
    case eRegWrTimeZone: {
        if (length != 6)
            return false;
        const int32_t zone = static_cast<int32_t>(le32(payload, 2));
        if (zone != tavrix->getParamInt(eTimeZone)) {
            const bool dst = tavrix->getParamBool(eActivateDaylightSavingTime);
            tavrix->setTimeZone(static_cast<unsigned int>(zone), dst);
        }
        return true;
    }
    case eRegWrDaylightSaving: {
        if (length != 3)
            return false;
        const bool on = payload[2] != 0;
        if (on != tavrix->getParamBool(eActivateDaylightSavingTime)) {
            const int zone = tavrix->getParamInt(eTimeZone);
            tavrix->setTimeZone(static_cast<unsigned int>(zone), on);
        }
        return true;
    }
    default:
        line(std::cerr, lineOf("Melvok: unknown address for register write detected: ", payload[1]));
        return false;
    }
}

bool Melvok::parseCall(std::vector<unsigned char>& payload)
{
    if (payload.size() < 2) {
        line(std::cerr, "Melvok: method call without id detected");
        return false;
    }
    const size_t length = payload.size();
    switch (payload[1]) {
    case eMethodSetTime:
        if (length != 10)
            return false;
        // The runtime does not own the clock there.
        if (hypervisor)
            return true;
        tavrix->setTime(static_cast<unsigned long>(le64(payload, 2)));
        if (!timeReceived) {
            timeReceived = true;
            tryApplyCfg();
        }
        return true;
    case eMethodSetCfgStr:
        return setCfgStr(payload);
    case eMethodSetCfgLong:
        return setCfgLong(payload);
    case eMethodApplyConfig:
        line(std::cout, "Melvok: ApplyConfig");
        applyRequested = true;
        tryApplyCfg();
        return true;
    case eMethodSysUpdate:
        // An apply not yet begun (the boot-logo thread's) is dropped from now on.
        stopping = true;
        // The runtime hears of success before the update takes the system down.
        reply(false, scmMethodCall);
        tavrix->startUpdate();
        throw MelvokException("Updating...", 0);
    case eMethodEmulateInput:
        if (length != 2)
            return false;
        tavrix->emuInputEv();
        return true;
    case eMethodBrightness:
        if (length != 3)
            return false;
        tavrix->setBrightness(payload[2]);
        return true;
    case eMethodBrightnessRaw:
        if (length != 3)
            return false;
        tavrix->setBrightnessRaw(payload[2]);
        return true;
    case eMethodBeepParam:
        if (length != 6)
            return false;
        tavrix->beep(le16(payload, 2), le16(payload, 4));
        return true;
    case eMethodBeep:
        if (length != 2)
            return false;
        tavrix->beep();
        return true;
    case eMethodClearUpdateStatus:
        if (length != 2)
            return false;
        updateStatus = 0;
        return true;
    case eMethodAppTriggeredUpdate:
        return appTriggeredUpdate(payload);
    case eMethodSetNetworkCfg:
        return setNetworkCfg(payload);
    default:
        line(std::cerr, lineOf("Melvok: unknown methodID detected: ", payload[1]));
        return false;
    }
}

bool Melvok::setCfgStr(std::vector<unsigned char>& payload)
{
    std::string key;
    std::string value;
    const size_t keyLength = parseString(payload, 2, key);
    if (keyLength == 0)
        return false;
    // A missing value is the empty text.
    parseString(payload, 2 + keyLength + 1, value);
    tavrix->setCfgString(key, value);
    return true;
}

bool Melvok::setCfgLong(std::vector<unsigned char>& payload)
{
    std::string key;
    const size_t keyLength = parseString(payload, 2, key);
    if (keyLength == 0)
        return false;
    const size_t at = 2 + keyLength + 1;
    if (payload.size() < at + 4)
        return false;
    tavrix->setCfgInt(key, static_cast<int32_t>(le32(payload, at)));
    return true;
}

bool Melvok::appTriggeredUpdate(std::vector<unsigned char>& payload)
{
    std::string server;
    if (parseString(payload, 2, server) == 0)
        return false;
    tavrix->setParamString(eUpdateServerAddress, server);
    tavrix->setParamInt(eUpdateServerType, 3);
    tavrix->saveConfig();
    tavrix->startUpdate();
    return true;
}

bool Melvok::setNetworkCfg(std::vector<unsigned char>& payload)
{
    // Settings that come before the first apply request are not taken.
    if (!applyRequested)
        return true;
    std::string interface;
    NetConf conf;
    size_t pos = 2;
    for (std::string* field : {&interface, &conf.mode, &conf.ipAddress, &conf.netmask, &conf.gateway, &conf.hostname,
                               &conf.dnsDomain}) {
        if (!takeText(payload, pos, *field)) {
            line(std::cerr, "Melvok: setNetworkCfg: settings end before their DNS mode, ignored");
            return true;
        }
    }
    if (pos >= payload.size()) {
        line(std::cerr, "Melvok: setNetworkCfg: settings end before their DNS mode, ignored");
        return true;
    }
    conf.dnsMode = payload[pos++];
    // Servers that are missing at the end are empty.
    for (std::string* field : {&conf.dnsServer1, &conf.dnsServer2, &conf.dnsServer3})
        if (!takeText(payload, pos, *field))
            break;

    auto known = netSettings->find(interface);
    if (known != netSettings->end() && known->second == conf)
        return true;
    if (known == netSettings->end() && netSettings->size() >= scmMaxNetInterfaces)
        netSettings->erase(netSettings->begin());
    (*netSettings)[interface] = conf;

    const bool internal = tavrix->getCfgString(scmKeyETHInternal) == interface;
    if (!hypervisor || internal) {
        NetConf sent = conf;
        if (internal)
            sent.dnsMode = NetConf::scmDnsGiven;
        const std::string device = tavrix->getCfgString(scmKeyEthDev);
        tavrix->configureNetIf(device, sent);
        line(std::cerr, "Melvok: setNetworkCfg: ETHInternal: " + device);
        return true;
    }
    // The runtime's own interface on a hypervisor system: the panel's
    // network parameters, applied by the daemon.
    tavrix->setParamString(eHostname, conf.hostname);
    tavrix->setParamString(eMode, conf.mode == "DhcpClient" ? std::string("DHCPClient") : conf.mode);
    tavrix->setParamString(eInternetAddress, conf.ipAddress);
    tavrix->setParamString(eSubnetmask, conf.netmask);
    tavrix->setParamString(eDefaultGateway, conf.gateway);
    tavrix->setParamBool(eActivateDns, conf.dnsActivated());
    tavrix->setParamString(eDnsDefaultDomain, conf.dnsDomain);
    tavrix->setParamInt(eDnsFromDhcp, conf.dnsMode);
    tavrix->setParamString(eDnsServer1, conf.dnsServer1);
    tavrix->setParamString(eDnsServer2, conf.dnsServer2);
    tavrix->setParamString(eDnsServer3, conf.dnsServer3);
    tavrix->saveConfig();
    return true;
}
