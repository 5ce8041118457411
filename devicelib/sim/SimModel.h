// The simulated controller as it lies in POSIX shared memory, so that every
// process that attaches sees one controller. Guarded by a robust
// process-shared mutex; only Controller touches it.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace zent::sim {

constexpr uint32_t kModelMagic = 0x4D49535A; // "ZSIM"
constexpr uint32_t kModelVersion = 5;
constexpr uint32_t kRegisters = 256;
constexpr uint32_t kPanels = 16;
constexpr uint32_t kCommandSlots = 1024;
constexpr uint32_t kFaultSlots = 32;
constexpr uint32_t kLogEntries = 4096;
constexpr uint32_t kLogData = 16;
constexpr uint32_t kPanelModules = 5;
constexpr uint32_t kModuleSlots = 1024;
constexpr uint32_t kModuleData = 2048;
constexpr uint32_t kLedLayers = 4;
constexpr uint32_t kLedBytes = 32; // 128 LEDs of two bits
constexpr uint32_t kNoPanel = 0xFF;
constexpr uint32_t kSystemModules = 16;
constexpr uint32_t kSystemData = 2048;
constexpr uint32_t kSectorSize = 0x10000;   // a flash sector: erased as a whole
constexpr uint32_t kSpaceSectors = 256;     // a memory space covers 16 MiB
constexpr uint32_t kMemorySpaces = 128;
constexpr uint32_t kPoolSectors = 256;      // storage of all spaces together: 16 MiB

// Kinds of memory spaces (MemorySpace::kind).
constexpr uint8_t kSpaceBlocks = 1;          // command 32 of one (p1, p2)
constexpr uint8_t kSpaceControllerFlash = 2; // commands 184 and 224 to 227
constexpr uint8_t kSpacePanelFlash = 3;      // commands 192, 208, 216, 232 (and followers) of a panel's module

// A byte-addressed store that block streams reach, with sectors of 64 KiB
// taken from the model's pool when first written; what was never written
// reads 0xFF. In a flash space a write at the start of a sector erases the
// sector first, and writes can only clear bits.
struct MemorySpace {
    uint8_t used;
    uint8_t kind;
    uint8_t a;              // p1 (blocks) or the panel (panel flash)
    uint8_t b;              // p2 (blocks) or the module (panel flash)
    uint32_t pieceNumber;   // index-register mode: the piece number last written to index 0x3FF1
    uint64_t erases;        // sector erases
    uint64_t written;       // bytes written
    uint16_t sectors[kSpaceSectors]; // pool sector + 1, 0 while never written
};

// A stored command answer, keyed by command, index, p1 and p2. A write
// replaces the data; error, when not 0, is the errno every access gets.
struct CommandEntry {
    uint8_t used;
    uint8_t command;
    uint16_t index;
    uint8_t p1;
    uint8_t p2;
    uint16_t length;
    int32_t error;
    uint8_t data[256];
};

// After `skip` matching ioctls have passed, the next `remaining` ones fail
// with `error`. request 0 is any request; key (register or command) and
// index -1 are any.
struct Fault {
    uint32_t request;
    int32_t key;
    int32_t index;
    int32_t error;
    uint32_t remaining;
    uint32_t skip;
};

struct LogEntry {
    uint64_t seq;
    int32_t pid;
    int32_t fd;
    uint32_t request;
    uint32_t key;     // register or command
    uint32_t index;
    uint32_t p1;
    uint32_t p2;
    uint32_t length;
    uint32_t timeout;
    uint32_t value;   // register value written or read
    int32_t error;    // 0 or the errno answered
    uint32_t panel;   // selected panel (register 95) at the time
    uint8_t data[kLogData];
};

// The claim handshake on register 0xE0 with the real-time side. The
// controller shows the holder in the low nibble: 4 for Linux, kRealTimeValue
// for the real-time side, 0 when free.
struct Arbitration {
    int32_t ownerPid;  // Linux holder (process and descriptor), 0 when none
    int32_t ownerFd;
    uint32_t realTimeHolds;
    uint32_t realTimeForever; // the real-time side never lets go
    uint64_t claims;      // claim writes
    uint64_t grants;      // claims that took the controller
    uint64_t refused;     // claims made while the real-time side held it
    uint64_t releases;
    uint64_t realTimeTakes;
    uint64_t violations;  // accesses that needed the claim without holding it, double claims
};

// A stored answer of a module command (113, 116, 117, 119, 122) of one panel,
// keyed as command answers are; command 127 chooses the panel whose answers
// count. A read of a later piece (index i above the entry's index b) gets
// the entry's data from piece i - b on, so one entry answers a multi-piece
// read.
struct ModuleEntry {
    uint8_t used;
    uint8_t panel;
    uint8_t command;
    uint8_t p1;
    uint8_t p2;
    uint8_t reserved;
    uint16_t index;
    uint16_t length;
    uint16_t reserved2;
    int32_t error;
    uint8_t data[256];
};

struct Model {
    uint32_t magic;
    uint32_t version;
    uint64_t size;
    pthread_mutex_t mutex;
    uint32_t registers[kRegisters];
    uint32_t panelRegisters[kPanels][kRegisters];
    uint8_t banked[kRegisters / 8]; // registers that show the selected panel's value
    int32_t unknownCommandError;    // errno for a command without stored answer
    Arbitration arbitration;
    Fault faults[kFaultSlots];
    uint32_t commandCount;
    CommandEntry commands[kCommandSlots];
    uint64_t ioctls;
    uint64_t logNext;
    LogEntry log[kLogEntries];

    // Panels and their modules (model version 2).
    uint32_t chosenPanel; // chosen by command 127 for module commands; kNoPanel until then
    uint64_t chooses;     // command 127 writes
    uint32_t keyUnlock;   // register 192: 1 after 0xAA, until the next write
    uint32_t moduleCount;
    ModuleEntry modules[kModuleSlots];
    // Command 115 of a module: piece k of a read or write reaches bytes
    // 16k (short) or 256k (long) of its data. A module without data does
    // not answer it.
    uint8_t moduleDataUsed[kPanels][kPanelModules];
    uint8_t moduleData[kPanels][kPanelModules][kModuleData];
    // LED states of commands 64 to 67 per panel (p1) and layer.
    uint8_t leds[kPanels][kLedLayers][kLedBytes];

    // System modules (model version 3). Command 99 of a module (p1): piece k
    // of a read or write reaches bytes 16k (short) or 256k (long) of its
    // data; a module without data does not answer it.
    uint8_t systemDataUsed[kSystemModules];
    uint8_t systemData[kSystemModules][kSystemData];
    uint64_t cpuResets;      // command 80 writes with p1 2
    uint64_t settingWrites;  // command 102 writes of the update and factory modes

    // Memory behind the block streams (model version 4): command 32 (the key
    // configuration at p1 2 p2 1, a panel's link-chip image at p2 3 and its
    // data block at p2 4, p1 the panel; index-register mode through indexes
    // 0x3FF1 and 0x3FF2), the controller's flash (224 to 227 from address 0;
    // 184 at 0x300000, or 0x600000 while register 40 bit 8 is set) and the
    // flash of each panel module (192 and 232 from address 0; 208 at 0x80000,
    // or 0x120000 while bit 0 of byte 12 of the module's version block is
    // clear; 216 at 0x600000 / 0x300000 for module 1, 0x400000 / 0x100000 for
    // module 2, 0 otherwise). A stream's piece number beyond 0x3FFF moves on
    // to the next command number.
    uint32_t poolUsed;
    MemorySpace spaces[kMemorySpaces];
    uint8_t pool[kPoolSectors][kSectorSize];

    // ioctls by request (model version 5): the eight records by their number.
    uint64_t requests[8];
};

} // namespace zent::sim
