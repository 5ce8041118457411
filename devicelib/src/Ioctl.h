// The controller driver's ioctl interface: request numbers and the eight
// records, passed by address. The driver's records are little-endian; the
// structures below are laid out for a little-endian host.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace zent {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the controller records are little-endian");

constexpr char kIoctlType = 'b';
constexpr uint32_t kShortData = 16;  // data bytes of a short command
constexpr uint32_t kLongData = 256;  // data bytes of a long command

// 8-bit register read and write.
struct RegisterRecord8 {
    uint32_t reg;
    uint8_t value;
    uint8_t zero[3];
};

// 32-bit register read and write.
struct RegisterRecord32 {
    uint32_t reg;
    uint32_t value;
};

// Command, p1 and p2 carry 8-bit values, the index a 16-bit value.
template <uint32_t N>
struct CommandRecordN {
    uint32_t command;
    uint32_t index;
    uint32_t p1;
    uint32_t p2;
    uint8_t data[N];
    uint32_t length;
    uint32_t timeout; // milliseconds
};
using CommandRecord = CommandRecordN<kShortData>;
using CommandRecord256 = CommandRecordN<kLongData>;

constexpr unsigned long kReadRegister8 = _IOR(kIoctlType, 0, RegisterRecord8);
constexpr unsigned long kWriteRegister8 = _IOW(kIoctlType, 1, RegisterRecord8);
constexpr unsigned long kReadRegister32 = _IOR(kIoctlType, 2, RegisterRecord32);
constexpr unsigned long kWriteRegister32 = _IOW(kIoctlType, 3, RegisterRecord32);
constexpr unsigned long kReadCommand = _IOR(kIoctlType, 4, CommandRecord);
constexpr unsigned long kWriteCommand = _IOW(kIoctlType, 5, CommandRecord);
constexpr unsigned long kReadCommand256 = _IOR(kIoctlType, 6, CommandRecord256);
constexpr unsigned long kWriteCommand256 = _IOW(kIoctlType, 7, CommandRecord256);

static_assert(sizeof(RegisterRecord8) == 8 && offsetof(RegisterRecord8, value) == 4);
static_assert(sizeof(RegisterRecord32) == 8 && offsetof(RegisterRecord32, value) == 4);
static_assert(sizeof(CommandRecord) == 40);
static_assert(offsetof(CommandRecord, index) == 4 && offsetof(CommandRecord, p1) == 8 &&
              offsetof(CommandRecord, p2) == 12 && offsetof(CommandRecord, data) == 16 &&
              offsetof(CommandRecord, length) == 32 && offsetof(CommandRecord, timeout) == 36);
static_assert(sizeof(CommandRecord256) == 280);
static_assert(offsetof(CommandRecord256, data) == 16 && offsetof(CommandRecord256, length) == 272 &&
              offsetof(CommandRecord256, timeout) == 276);

static_assert(kReadRegister8 == 0x80086200);
static_assert(kWriteRegister8 == 0x40086201);
static_assert(kReadRegister32 == 0x80086202);
static_assert(kWriteRegister32 == 0x40086203);
static_assert(kReadCommand == 0x80286204);
static_assert(kWriteCommand == 0x40286205);
static_assert(kReadCommand256 == 0x81186206);
static_assert(kWriteCommand256 == 0x41186207);

// Default timeouts, asked for with 0xFFFFFFFF.
constexpr uint32_t kDefaultTimeout = 0xFFFFFFFF;
constexpr uint32_t kReadTimeoutMs = 2000;
constexpr uint32_t kWriteTimeoutMs = 2000;
constexpr uint32_t kLongRunningWriteTimeoutMs = 60000;

// Commands whose writes run long (flash erase and programming).
constexpr bool isLongRunningCommand(uint8_t command)
{
    switch (command) {
    case 32: case 160: case 176: case 184: case 192: case 208: case 216:
    case 224: case 225: case 226: case 227:
    case 232: case 233: case 234: case 235:
        return true;
    default:
        return false;
    }
}

} // namespace zent
