/*
 * Makes up what a simulated controller reports about itself and its system modules, and stores it
 * in a Controller as registers and command replies. populateSystem turns a SystemSetup into the
 * controller's own values, then calls populateSystemModule at index 0 for each module whose bit is
 * set. The module's version block gets its code and version from the same helpers as
 * populatedSystemCode and populatedSystemVersion, so a caller can work out the expected texts from
 * the same setup. The only state kept here is the CRC table; everything else lives in the
 * Controller.
 */
#include "SimSystem.h"

#include "SimBytes.h"
#include "SystemCommands.h"

#include <cstdio>
#include <cstring>

namespace zent::sim {

using namespace zent::syscmd;

namespace {

// A six-byte reply: a 32-bit word in bytes 0-3 and a 16-bit half in bytes 4-5, both big-endian.
std::vector<uint8_t> pair(uint32_t word, uint16_t half)
{
    std::vector<uint8_t> out(6, 0);
    putBig32(out.data(), word);
    putBig16(out.data() + 4, half);
    return out;
}

// The size must be at least 8, as both counters are written without a check.
std::vector<uint8_t> counters(uint32_t a, uint32_t b, size_t size)
{
    std::vector<uint8_t> out(size, 0);
    putBig32(out.data(), a);
    putBig32(out.data() + 4, b);
    // Bytes after the counters get a recognizable pattern instead of zeros: a 16-byte reply ends
    // in 0xA8 to 0xAF.
    for (size_t i = 8; i < size; ++i)
        out[i] = static_cast<uint8_t>(0xA0 + i);
    return out;
}

uint16_t moduleVersion(uint8_t module, uint8_t index, const SystemModuleSetup& setup)
{
    // Module 2 at index 1 with no version set gives 3 * 100 + 1 = 301. A version of 0 can't be
    // asked for, since 0 selects this default.
    return setup.version ? setup.version : static_cast<uint16_t>((module + 1u) * 100u + index);
}

std::vector<uint8_t> factoryBlock(uint8_t n)
{
    std::vector<uint8_t> b(256);
    // The pattern wraps at 256 and shifts with n, so the three blocks differ. The single bytes set
    // below must come after this loop, which would overwrite them.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 3 + n);
    b[56] = static_cast<uint8_t>(0x20 + n);
    b[58] = 0x3C; // high nibble 3
    b[59] = static_cast<uint8_t>(0x40 + n);
    b[61] = 0x5A; // high nibble 5
    return b;
}

} // namespace

uint16_t simCrc16(const uint8_t* data, size_t n, uint16_t crc)
{
    // Bit by bit for one byte; each byte value's result kept, as whole
    // images of several megabytes go through it.
    static const std::vector<uint16_t> table = [] {
        // Entry b is the CRC register after b went through it in the top byte from a zero start;
        // entry 1 is 0x8005, entry 0xFF is 0x0202.
        std::vector<uint16_t> t(256);
        for (unsigned b = 0; b < 256; ++b) {
            auto c = static_cast<uint16_t>(b << 8);
            for (int bit = 0; bit < 8; ++bit)
                c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
            t[b] = c;
        }
        return t;
    }();
    // The register's top byte and the data byte choose the entry. From 0xFFFF, a byte 0x00 picks
    // entry 0xFF and gives 0xFF00 ^ 0x0202 = 0xFD02. Passing a result back in as crc continues
    // over the next part of the data.
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

std::vector<uint8_t> systemVersionBlock(const std::string& code, uint16_t version, uint32_t counter)
{
    std::vector<uint8_t> b(16, 0);
    // A code shorter than four characters leaves zero bytes behind it; a longer one is cut.
    std::memcpy(b.data(), code.data(), std::min<size_t>(code.size(), 4));
    char digits[8];
    // The modulo keeps the text at exactly four digits: version 301 becomes "0301". The terminator
    // stays out of the block.
    std::snprintf(digits, sizeof digits, "%04u", version % 10000u);
    std::memcpy(b.data() + 4, digits, 4);
    putLittle32(b.data() + 8, counter);
    // The CRC goes in last because it covers the code, digits, counter and the two zero bytes
    // 12-13. Stored high byte first, it cancels the register to 0 when a reader runs over all 16
    // bytes.
    putBig16(b.data() + 14, simCrc16(b.data(), 14));
    return b;
}

std::vector<uint8_t> systemDataBlock(uint32_t length, uint8_t revision)
{
    return checkedHeadBlock(length, revision, 5, 1);
}

std::string populatedSystemCode(uint8_t module, const SystemModuleSetup& setup)
{
    if (!setup.code.empty())
        return setup.code;
    switch (module) {
    case 0: return "SYSU";
    case 2: return "BUSU";
    case 8:
    case 12: return "FANK";
    case 11: return "CPUB";
    default: break;
    }
    // Modules without a fixed code are named by number, so module 3 gives "SM03".
    char code[8];
    std::snprintf(code, sizeof code, "SM%02u", module % 100u);
    return code;
}

std::string populatedSystemVersion(uint8_t module, uint8_t index, const SystemModuleSetup& setup)
{
    const uint16_t v = moduleVersion(module, index, setup);
    char out[16];
    std::snprintf(out, sizeof out, "%u.%02u", v / 100u, v % 100u);
    return out;
}

void populateSystem(Controller& c, const SystemSetup& setup)
{
    uint32_t r40 = c.getRegister(kTemperatureRegister);
    // Only the fields set here are cleared first, so the register's other bits survive and a
    // second call can switch a flag off. 42 degrees with the alarm gives 0x2A | 0x80 = 0xAA in
    // bits 16-23; the mask with 0x7F keeps the temperature out of the alarm bit.
    r40 &= ~(0x00FF0000u | 1u << 8 | 1u << 14);
    r40 |= static_cast<uint32_t>(setup.temperature & 0x7F) << 16;
    r40 |= setup.temperatureAlarm ? 1u << 23 : 0;
    r40 |= setup.moduleFlagA ? 1u << 8 : 0;
    r40 |= setup.moduleFlagB ? 1u << 14 : 0;
    c.setRegister(kTemperatureRegister, r40);

    uint32_t r48 = c.getRegister(kWatchdogRegister) & ~kWatchdogToggleBit;
    c.setRegister(kWatchdogRegister, r48 | (setup.watchdogToggleRequest ? kWatchdogToggleBit : 0));
    std::vector<uint8_t> words(4);
    putBig16(words.data(), setup.watchdog[0]);
    putBig16(words.data() + 2, setup.watchdog[1]);
    c.setCommand(kWatchdog, 0, kWatchdogWords, kControlP2, words);

    std::vector<uint8_t> serial(8, 0);
    serial[0] = 0x53; // the controller's own bytes before the id
    putBig32(serial.data() + 4, setup.serialId);
    c.setCommand(kUserSerial, 0, 0, kControlP2, serial);

    for (uint8_t n = 0; n < 3; ++n)
        c.setCommand(kFactoryBlock, 0, n, kControlP2, factoryBlock(n));

    std::vector<uint8_t> supply(8, 0);
    for (int i = 0; i < 3; ++i)
        putBig16(supply.data() + 2 * i, setup.supply[i]);
    c.setCommand(kSupply, 0, 0, 0, supply);

    // The two settings as the controller reports them, and the registers
    // that show them.
    std::vector<uint8_t> update(kSettingReply, 0);
    update[0] = 1;
    update[5] = setup.updateMode ? 0x80 : 0x00;
    c.setCommand(kSettings, kUpdateSetting, 0, 0, update);
    uint32_t r144 = c.getRegister(kUpdateModeRegister);
    c.setRegister(kUpdateModeRegister, setup.updateMode ? (r144 | kUpdateModeBit) : (r144 & ~kUpdateModeBit));
    std::vector<uint8_t> factory(kSettingReply, 0);
    factory[0] = 1;
    factory[4] = factory[5] = setup.factoryMode;
    c.setCommand(kSettings, kFactorySetting, 0, 0, factory);
    c.setRegister(kFactoryModeRegister, (c.getRegister(kFactoryModeRegister) & ~0xFFu) | setup.factoryMode);

    // A clear bit only skips the module; answers from an earlier call are not taken away. By
    // default module 8 gets 43 degrees, 1800 hours and a running fan.
    for (uint8_t m = 0; m < kSystemModules; ++m) {
        if (!(setup.modules >> m & 1))
            continue;
        SystemModuleSetup module;
        module.temperature = 35 + m;
        module.hours = 1000u + 100u * m;
        if (m == 8 || m == 12)
            module.fanRpm = 2400; // the fan kits
        populateSystemModule(c, m, 0, module);
    }
}

void populateSystemModule(Controller& c, uint8_t module, uint8_t index, const SystemModuleSetup& setup)
{
    char t[48];
    // The presence probe (module index 0) and factory type 0 of this index.
    std::vector<uint8_t> word(4);
    // Module 8 at index 1 answers 0x51000801.
    putBig32(word.data(), 0x51000000u + (module << 8) + index);
    c.setCommand(kModuleFactory, 0x100, module, index, word);
    // The presence probe asks index 0, so a module filled only at a higher index needs an answer
    // there too. An existing one is left alone.
    if (index != 0 && !c.getCommand(kModuleFactory, 0x100, module, 0)) {
        std::vector<uint8_t> probe(4);
        putBig32(probe.data(), 0x51000000u + (module << 8));
        c.setCommand(kModuleFactory, 0x100, module, 0, probe);
    }
    c.setCommand(kModuleFactory, 0x200, module, index, pair(20240000u + module, static_cast<uint16_t>(0x100 + index)));
    std::snprintf(t, sizeof t, "M%03u", module % 1000u);
    c.setCommand(kModuleFactory, 0x300, module, index, text(t, 8));
    // The modulos hold this text to 11 characters, which leaves room for a terminator in the
    // 12-byte field.
    std::snprintf(t, sizeof t, "SM-%02u-%u-ABC", module % 100u, index % 10u);
    c.setCommand(kModuleFactory, 0x400, module, index, text(t, 12));
    std::snprintf(t, sizeof t, "Simulated system module %u index %u", module, index);
    c.setCommand(kModuleFactory, 0x500, module, index, text(t, 41));
    c.setCommand(kModuleFactory, 0x700, module, index, pair(0x70000000u + module, static_cast<uint16_t>(0x700 + index)));

    std::vector<uint8_t> flag(4, 0);
    flag[3] = setup.flag ? 1 : 0;
    c.setCommand(kModuleFlag, 0, module, index, flag);

    std::vector<uint8_t> status(4, 0);
    status[0] = setup.temperatureWarning ? 0x02 : 0x00;
    putBig16(status.data() + 2, temperatureWord(setup.temperature));
    c.setCommand(kModuleTemperature, 0, module, index, status);
    for (uint16_t at : {0, 1}) {
        std::vector<uint8_t> record(10, 0);
        record[0] = static_cast<uint8_t>(0x10 + at);
        // Record 0 lies ten degrees below the module's temperature and record 1 ten above: 31 and
        // 51 for the default 41.
        putBig16(record.data() + 8, temperatureWord(setup.temperature + (at == 1 ? 10 : -10)));
        c.setCommand(kModuleRecords, at, module, index, record);
    }
    c.setCommand(kModuleRecords, 0x100, module, index, counters(setup.quarterHours, setup.hours, 8));
    // With 0 rpm neither the fan counters nor the fan reply are set.
    if (setup.fanRpm) {
        c.setCommand(kModuleRecords, 0x200, module, index, counters(setup.fanQuarterHours, setup.fanStarts, 16));
        std::vector<uint8_t> fan(4, 0);
        fan[0] = setup.fanWarning ? 0x01 : 0x00;
        putBig16(fan.data() + 2, setup.fanRpm);
        c.setCommand(kModuleFan, 0, module, index, fan);
    }

    std::vector<uint8_t> version =
        systemVersionBlock(populatedSystemCode(module, setup), moduleVersion(module, index, setup), setup.counter);
    // Flipping the lowest CRC bit makes the CRC over all 16 bytes come out as 0x8005 instead of 0,
    // while code, version and counter stay readable.
    if (setup.badCrc)
        version[15] ^= 0x01;
    c.setCommand(kModuleVersion, 0, module, index, version);
    if (module == 0)
        c.setSystemModuleData(0, systemDataBlock(1536, 0x21));
}

} // namespace zent::sim
