// Controller commands and registers of the controller's own values and of
// the system modules, shared by the library and the simulated controller.
#pragma once

#include <cstdint>

namespace zent::syscmd {

// Commands of the controller's values (index, p1, p2 as noted).
constexpr uint8_t kUserSerial = 18;    // index 0, p1 0, p2 1: 8 bytes, the id in bytes 4-7
constexpr uint8_t kFactoryBlock = 33;  // index 0, p1 block 0..2, p2 1: 256 bytes
constexpr uint8_t kWatchdog = 80;      // index 0, p2 1; p1 0: the two words, p1 2: CPU reset (no data)
constexpr uint8_t kSettings = 102;     // p1 0, p2 0; index 0x700 update mode, 0x900 factory mode
constexpr uint8_t kSupply = 104;       // index 0, p1 0, p2 0: 8 bytes of supply values (panel PC)

constexpr uint8_t kWatchdogWords = 0;  // p1 of command 80
constexpr uint8_t kCpuReset = 2;
constexpr uint8_t kControlP2 = 1;      // p2 of commands 18, 33 and 80

constexpr uint16_t kUpdateSetting = 0x700;
constexpr uint16_t kFactorySetting = 0x900;
constexpr uint32_t kSettingReply = 12;   // byte 0 valid, the setting from byte 4
constexpr uint32_t kUpdateSettingLength = 4;
constexpr uint32_t kFactorySettingLength = 5;

// Commands of the system modules: p1 the module (0..15), p2 the module index
// (0..3) unless noted.
constexpr uint8_t kModuleFlag = 30;        // index 0: u32, non-zero = set
constexpr uint8_t kModuleFactory = 97;     // index 0x100 .. 0x700 (0x100 with p2 0 is the presence probe)
constexpr uint8_t kModuleDataBlock = 99;   // index 0, p1 0, p2 0: the module data block (panel PC)
constexpr uint8_t kModuleTemperature = 100; // index 0: 4 bytes
constexpr uint8_t kModuleRecords = 101;    // index 1, 0 temperature records; 0x100 counters; 0x200 fan counters
constexpr uint8_t kModuleVersion = 106;    // index 0: 16-byte version block with its CRC
constexpr uint8_t kModuleFan = 107;        // index 0: 4 bytes

constexpr uint8_t kSystemModules = 16;
constexpr uint8_t kModuleIndexes = 4;

// Controller registers.
constexpr uint32_t kFactoryModeRegister = 14;  // 8 bits: 1 or 3 factory value 1000, 2 or 3 factory value 1001
constexpr uint32_t kTemperatureRegister = 40;  // bits 16-22 degrees, bit 23 alarm; bits 8, 14 module 0 flags
constexpr uint32_t kWatchdogRegister = 48;     // bits 16-21 hardware value 20; bit 24 toggle request
constexpr uint32_t kHardware39Register = 52;   // low 16 bits
constexpr uint32_t kHardware37Register = 76;   // bits 8-9
constexpr uint32_t kUpdateModeRegister = 144;  // bit 23
constexpr uint32_t kClaimRegister = 0xE0;      // high nibble 4: hypervisor

constexpr uint32_t kWatchdogToggleBit = 1u << 24;
constexpr uint32_t kUpdateModeBit = 1u << 23;

} // namespace zent::syscmd
