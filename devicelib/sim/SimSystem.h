// The controller's own values and its system modules for a simulated
// controller: temperature, watchdog, serial id, factory blocks, supply
// values and modes, and per module its version block, temperatures,
// counters, fans and factory data, made up from a few settings.
#pragma once

#include "Controller.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zent::sim {

struct SystemModuleSetup {
    std::string code;      // 4 characters; empty: "SM" and the module number
    uint16_t version = 0;  // major * 100 + minor; 0: (module + 1).index
    uint32_t counter = 7;  // bytes 8-11 of the version block
    int temperature = 41;  // degrees Celsius (quarter degrees kept)
    bool temperatureWarning = false;
    uint16_t fanRpm = 0;   // 0: the module has no fan answers
    bool fanWarning = false;
    uint32_t hours = 1234;     // counter B of the counters (index 0x100)
    uint32_t quarterHours = 1000; // counter A of the counters, in quarter units
    uint32_t fanStarts = 77;      // counter B of the fan counters
    uint32_t fanQuarterHours = 400; // counter A of the fan counters
    bool flag = false;     // hardware value 0 (command 30)
    bool badCrc = false;   // the version block's CRC does not come out 0
};

struct SystemSetup {
    int temperature = 42;  // controller temperature, degrees Celsius (0..127)
    bool temperatureAlarm = false;
    uint16_t watchdog[2] = {30, 5};  // the two watchdog words (command 80)
    bool watchdogToggleRequest = false; // register 48 bit 24
    uint32_t serialId = 0x00C0FFEE;
    uint8_t factoryMode = 0;   // register 14 and the factory-mode setting
    bool updateMode = false;   // register 144 bit 23 and the update-mode setting
    // Supply words of command 104 (panel PC): voltage 3 = (w0 & 0x7FFF) * 10,
    // voltage 7 = (w1 & 0x7FFF) * 100, voltage 8 = w2 * 10.
    uint16_t supply[3] = {1200, 24, 330};
    bool moduleFlagA = false;  // register 40 bit 8 (panel PC, module 0)
    bool moduleFlagB = false;  // register 40 bit 14
    // Bit m: system module m answers (0, 2, 8, 11), at 35 + m degrees, with
    // counter B 1000 + 100 m; the fan kits (8, 12) run their fans at 2400 rpm.
    uint16_t modules = 0x0905;
};

// CRC-16 of the controller (polynomial 0x8005, initial value 0xFFFF, most
// significant bit first, no final exclusive-or).
uint16_t simCrc16(const uint8_t* data, size_t n, uint16_t crc = 0xFFFF);

// A system module's version block: code, four decimal characters, the
// write counter (little-endian), and the CRC over the first 14 bytes in
// bytes 14-15 (big-endian), so that the CRC over all 16 bytes is 0.
std::vector<uint8_t> systemVersionBlock(const std::string& code, uint16_t version, uint32_t counter);

// The module data block of the panel PC's system module 0: a HEAD block of
// the given length (revision in byte 5) whose bytes sum to 0.
std::vector<uint8_t> systemDataBlock(uint32_t length, uint8_t revision);

// The version text "%u.%02u" a populated module reports, and its code.
std::string populatedSystemVersion(uint8_t module, uint8_t index, const SystemModuleSetup& setup = {});
std::string populatedSystemCode(uint8_t module, const SystemModuleSetup& setup = {});

// Fills the controller's own values.
void populateSystem(Controller& c, const SystemSetup& setup = {});
// Fills system module m (module index index) and lets it answer the
// presence probe.
void populateSystemModule(Controller& c, uint8_t module, uint8_t index = 0, const SystemModuleSetup& setup = {});

} // namespace zent::sim
