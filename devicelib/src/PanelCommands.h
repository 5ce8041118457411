// Controller commands and registers of panels, their modules, keys and LEDs,
// shared by the library and the simulated controller.
#pragma once

#include <cstdint>

namespace zent::panelcmd {

// Commands (command, index, p1, p2 as the tables of each use say).
constexpr uint8_t kKeyLayer = 24;      // index 0, p1 0, p2 1: activate a key layer
constexpr uint8_t kPanelControl = 25;  // index 0, p2 1; p1: 0 key-disable word, 1 invalidate, 3 lock time, 4 lock word
constexpr uint8_t kBlock = 32;         // index 0; p1 2 p2 1 version block; p1 panel p2 4 panel data block
constexpr uint8_t kPanelReset = 34;    // index 0, p1 panel, p2 3: reset byte 0, panel flags byte 1
constexpr uint8_t kPanelCounters = 48; // index 0, p1 panel, p2 3
constexpr uint8_t kLedState = 64;      // + layer; p1 panel, p2 3
constexpr uint8_t kBrightness = 72;    // index 0, p1 panel, p2 3
constexpr uint8_t kFactoryData = 113;  // index 0x100..0x700, p1 module
constexpr uint8_t kModuleBlock = 115;  // index 0 data block, 16 header block; p1 module
constexpr uint8_t kModuleStatus = 116; // p1 module, p2 channel
constexpr uint8_t kModuleRecords = 117; // index 0, 1 temperature records, 0x100 counters; p1 module, p2 channel
constexpr uint8_t kLinkData = 119;     // p1 0, p2 0: link version (0, 16) and statistics (1, 2, 17, 18)
constexpr uint8_t kModuleVersion = 122; // p1 module
constexpr uint8_t kChoosePanel = 127;  // index 0, p1 panel, p2 0, no data

// Image streams of a panel. Command 32 with p1 the panel: p2 3 the image of
// its link chip, p2 4 its data block. The flash commands address a module
// (p1) of the panel chosen by command 127; a stream's pieces run on to the
// following command numbers (piece number / 0x4000).
constexpr uint8_t kLinkImageP2 = 3;
constexpr uint8_t kPanelBlockP2 = 4;
constexpr uint8_t kFlashRead = 192;      // short pieces, from the flash's base
constexpr uint8_t kFlashWrite = 208;     // short pieces, into the bank being updated
constexpr uint8_t kFlashWrite256 = 216;  // long pieces, into the bank being updated
constexpr uint8_t kFlashRead256 = 232;   // long pieces, from the flash's base

// Control words of command 25 (p1).
constexpr uint8_t kKeyDisableWord = 0;
constexpr uint8_t kInvalidateVersion = 1;
constexpr uint8_t kLockTime = 3;
constexpr uint8_t kLockWord = 4;

// Commands that address a module of the panel chosen by command 127.
constexpr bool isModuleCommand(uint8_t command)
{
    return command == kFactoryData || command == kModuleBlock || command == kModuleStatus ||
           command == kModuleRecords || command == kLinkData || command == kModuleVersion;
}

// Controller registers.
constexpr uint32_t kKeyLayerRegister = 72;    // byte 0 bits 0-2 current layer; bit 16 layers available
constexpr uint32_t kKeyControlRegister = 192; // 0xAA then 0x55 unlocks; bit 0 controller keys enabled
constexpr uint32_t kControllerLeds = 220;
constexpr uint32_t kControllerKeys = 222;

// Panel registers (of the panel selected in register 95).
constexpr uint32_t kLayerModeRegister = 0x48;
constexpr uint32_t kKeySwitchRegister = 0x69;
constexpr uint32_t kKeyCountRegister = 0x6A;
constexpr uint32_t kLedCountRegister = 0x6B;
constexpr uint32_t kKeyMatrixRegister = 0x70; // 0x70, 0x74, 0x78, 0x7C

} // namespace zent::panelcmd
