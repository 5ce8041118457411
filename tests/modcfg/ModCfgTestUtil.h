// Helpers of the device-description tests: a compact text form of what a
// DevConfig holds, and module-settings documents around a body.
#pragma once

#include "config/DevConfig.h"
#include "config/ModuleCfgParser.h"

#include <string>
#include <vector>

namespace modcfg_test {

// Turns the active lists of a DevConfig into one line of text that a test can compare with a
// literal, and builds or searches text for such tests. describe() holds the read lock while
// section() handles one list after another, and section() calls a formatter on each element of its
// list. List order and section order both show in the text, so a change of format here breaks the
// literals in the tests.
inline std::string gpio(const GPIO& g)
{
    return g.name + "=" + g.device + ":" + std::to_string(g.line) + (g.activeLow ? " AL" : "");
}

inline std::string key(const KeyBase& k)
{
    std::string s = std::to_string(k.keyPos);
    if (k.hasChar)
        s += "'" + k.keyChar + "'";
    // The cast is unchecked, so isType(1) must hold for SerialKey objects alone. A serial key
    // without text at position 65 with serial position 4 gives "65@4".
    if (k.isType(1))
        s += "@" + std::to_string(static_cast<const SerialKey&>(k).serialPos);
    return s;
}

// An empty list adds nothing, not even its tag, and the blank goes in only after earlier text, so
// the result never starts with one.
template <typename T, typename F>
void section(std::string& out, const char* tag, const std::vector<T*>& list, F fmt)
{
    if (list.empty())
        return;
    if (!out.empty())
        out += " ";
    out += tag;
    out += "[";
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? " " : "") + fmt(*list[i]);
    out += "]";
}

// The active lists, one section per kind that is not empty, e.g.
// "T[0 5'A'] S[64'F1'@2] L[3] DI[DI0=gpiochip1:4 AL]".
inline std::string describe(DevConfig& dev)
{
    // Held until the return: the lists contain plain pointers, and clearing the user lists deletes
    // the elements behind them.
    auto lk = dev.readLock();
    std::string out;
    section(out, "T", dev.getTouchKeys()->activeList(), key);
    section(out, "S", dev.getSerialKeys()->activeList(), key);
    section(out, "L", dev.getSerialLeds()->activeList(), [](const Led& l) { return std::to_string(l.serialPos); });
    section(out, "RGB", dev.getRGBLeds()->activeList(),
            [](const RGBLed& l) { return l.red + "/" + l.green + "/" + l.blue; });
    section(out, "ALS", dev.getLightSensors()->activeList(), [](const LightSensor& s) {
        return s.name + "|" + s.iioDevice + "|" + s.baseName + "|" + s.integrationTime;
    });
    section(out, "TEMP", dev.getTempSensors()->activeList(), [](const TempSensor& s) {
        // Empty fields still leave their bars, so each value keeps its place. The no-limit value
        // is written as "none" to keep it apart from a real number.
        std::string t = s.inputPath + "|" + s.name + "|" + s.nodeName + "|" + s.label + "|" + s.updateInterval + "|" +
                        s.maxTemp + "|" + s.maxHyst + "|" +
                        (s.maxLimit == TempSensor::scmNoLimit ? std::string("none") : std::to_string(s.maxLimit));
        // The alarm output is optional. "RB" only tells that it has a read-back input, while the
        // DO section also prints which one.
        if (s.alarm)
            t += " A(" + gpio(*s.alarm) + (s.alarm->openDrain ? " OD" : "") +
                 (s.alarm->readBack ? " RB" : "") + ")";
        return t;
    });
    section(out, "DI", dev.getDIs()->activeList(), [](const DigitalIn& d) { return gpio(d); });
    section(out, "DO", dev.getDOs()->activeList(), [](const DigitalOut& d) {
        std::string t = gpio(d) + (d.openDrain ? " OD" : "");
        if (d.readBack)
            t += " RB(" + gpio(*d.readBack) + ")";
        return t;
    });
    section(out, "USB", dev.getUSBIfs()->activeList(), [](const USBIf& u) {
        return u.name + "|" + u.dev + "|" + u.path + "|" + u.devLink + "|" + u.bus + "|" + u.port + "|" + u.label +
               "|" + u.devPath + "|" + u.devNode + "|" + (u.connected ? "1" : "0") + "|" +
               std::to_string(u.statusId);
    });
    return out;
}

// A whole module-settings file with the given content of "Module".
inline std::string moduleDoc(const std::string& body)
{
    // The version stands on a line of its own before the XML declaration. The body goes in
    // unescaped, so it must bring its own markup.
    return ModuleCfgParser::scmVersion + "\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ModuleSettings>\n<Module>\n" +
           body + "\n</Module>\n</ModuleSettings>\n";
}

// Counts matches that do not overlap, as the search resumes behind each match: "aa" is found twice
// in "aaaa". It needs a non-empty text to look for.
inline size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

} // namespace modcfg_test
