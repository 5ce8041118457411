// Remote panels for a simulated controller: the registers, command answers
// and module answers of a panel behind a display link, made up from a few
// settings, and the blocks they are built of.
#pragma once

#include "Controller.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zent::sim {

struct PanelSetup {
    uint16_t chipId = 0xE035; // link chip of register 0x60 (link-chip code 2)
    uint8_t chipRevision = 2;
    uint8_t chipVersion = 5;
    bool linkUp = true;
    uint8_t temperature = 38; // degrees Celsius; module m reports temperature + m
    bool temperatureWarning = false;
    uint16_t fanRpm = 1200;
    bool fanWarning = false;
    uint8_t brightness = 80; // 255: no brightness control
    bool equalizer = true;   // automatic, level 5
    uint8_t keys = 16;
    uint8_t leds = 16;
    uint8_t modules = 0x03; // bit m: module m answers
    std::string linkCode = "LK02"; // code the link module (module 1) reports
};

// Fills panel p of the simulated controller. Module m of panel p reports
// version (m + 1).pp (pp = p), so answers of different panels differ.
void populatePanel(Controller& c, uint8_t panel, const PanelSetup& setup = {});

// The module version of module m of panel p as populatePanel makes it.
std::string populatedVersion(uint8_t panel, uint8_t module);
// The code module m reports in its version block.
std::string populatedModuleCode(uint8_t module, const PanelSetup& setup = {});

// Blocks: a module version block (code, four decimal characters, the write
// counter little-endian and the flags byte); a HEAD block of the given total
// length whose bytes sum to 0, with byte 5 = revision; the panel data block
// of panel p; the module data block of module m (checks of the library pass).
std::vector<uint8_t> moduleVersionBlock(const std::string& code, const std::string& version, uint32_t counter,
                                        uint8_t flags);
std::vector<uint8_t> headBlock(uint32_t length, uint8_t revision);
std::vector<uint8_t> panelDataBlock(uint8_t panel);
std::vector<uint8_t> moduleDataBlock(uint8_t module, uint32_t size);

} // namespace zent::sim
