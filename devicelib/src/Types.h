// Records shared by the device classes.
#pragma once

#include "ErrorCodes.h"

#include <zent/zent.h>

#include <cstdint>

namespace zent {

struct ConnectionRecord;

// A block stream to or from a target, passed by value.
struct CommandStreamInfo {
    uint32_t command = 0;      // 8-bit value
    uint32_t p2 = 0;           // 8-bit value, sent as the commands' p2
    uint32_t p1 = 0;           // 8-bit value, sent as the commands' p1
    uint32_t start = 0;        // start offset in bytes
    uint32_t length = 0;       // bytes
    uint8_t indexRegister = 0; // piece number through index 0x3FF1, data through 0x3FF2
    uint8_t panelLock = 0;     // each piece under the panel access lock, after a panel selection
    uint8_t longPiece = 0;     // pieces of 256 bytes (else 16)
};

// What a target reports for the header of an uploaded image file, or expects
// of a downloaded one.
struct ImageHeaderInfo {
    uint32_t dev = 0;      // 0: any
    uint16_t var = 0xFFFF; // 0xFFFF: any
    char use[5] = {};      // empty: any
    char fct = 0;          // 0: any
    uint32_t ver = 0;      // version written, or the minimum accepted
    char mat[19] = {};     // written only
};

// The target of a firmware transfer: a device target (a number), a module
// target (a number and a module) or a panel-module target (a number, a panel
// and a module).
struct TransferTarget {
    enum class Kind { Device, Module, PanelModule };
    Kind kind = Kind::Device;
    uint32_t target = 0;
    uint8_t module = 0;
    uint8_t panel = 0;

    static TransferTarget device(uint32_t target) { return {Kind::Device, target, 0, 0}; }
    static TransferTarget ofModule(uint32_t target, uint8_t module) { return {Kind::Module, target, module, 0}; }
    static TransferTarget panelModule(uint32_t target, uint8_t panel, uint8_t module)
    {
        return {Kind::PanelModule, target, module, panel};
    }
};

} // namespace zent
