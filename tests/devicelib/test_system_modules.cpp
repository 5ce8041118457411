// The system modules: names, presence and hardware flag, factory data,
// version blocks and their CRC, temperatures, counters and fans; and the
// panel-PC variant: construction, supply values and its module hooks.
#include "PanelTestSupport.h"

#include "CVloxQXC80.h"
#include "SimSystem.h"

#include <functional>

using namespace zenttest;
using zent::Code;
using zent::sim::SystemModuleSetup;
using zent::sim::SystemSetup;

namespace {

// Drives a device object against a simulated controller and compares return codes, output bytes
// and the log of commands sent. A test fills the simulator first and then opens the device, since
// the object's class follows from register 40 as it stands at that moment. Modules may be added,
// damaged or removed later, and the next call sees the change. The order of refusals matters
// throughout: bad arguments give 87 before anything is sent, then an absent module gives mostly 50
// or 1167, and only then does the value itself answer. Logs are cleared just before the calls
// whose traffic is checked.
class ModuleTest : public PanelTest {
protected:
    zent::CVlox& systemDevice(const SystemSetup& setup = {})
    {
        zent::sim::populateSystem(*sim, setup);
        return device();
    }

    // A panel PC (device id 24) with its system values.
    zent::CVloxQXC80& panelPc(const SystemSetup& setup = {})
    {
        // The id must be in place before device() runs below, because the class of the object is
        // chosen from it. Set afterwards, the cast would find the plain controller.
        sim->setRegister(40, 24);
        zent::sim::populateSystem(*sim, setup);
        // A cast of the pointer gives null for another class, where a cast of the reference would
        // throw a bad_cast that says nothing about the cause.
        auto* pc = dynamic_cast<zent::CVloxQXC80*>(&device());
        // The ASSERT macros return void and cannot be used in a function that returns a reference.
        // The exception ends the test instead.
        if (!pc)
            throw std::runtime_error("not the panel-PC variant");
        return *pc;
    }
};

// Reads two bytes low byte first, whatever the byte order of the host: 01 00 gives 0x0001.
uint16_t u16(const uint8_t* p)
{
    // Both bytes are promoted to int before the shift, so the high byte is not lost, and the shift
    // binds tighter than the or.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

TEST(ZentCrc, CatalogueVectorsPinTheVariant)
{
    // Taking a std::string lets the length come from size(), so a vector may hold a NUL byte.
    auto crc = [](const std::string& s, uint16_t init = 0xFFFF) {
        return zent::crc16(reinterpret_cast<const uint8_t*>(s.data()), s.size(), init);
    };
    // Polynomial 0x8005, initial 0xFFFF, unreflected, no final xor: check
    // value 0xAEE7. Its unreflected neighbours in the catalogue differ only
    // in the initial value: 0 (check 0xFEE8) and 0x800D (check 0x9ECF).
    EXPECT_EQ(crc("123456789"), 0xAEE7);
    EXPECT_EQ(crc("123456789", 0), 0xFEE8);
    EXPECT_EQ(crc("123456789", 0x800D), 0x9ECF);
    // With no bytes to process, the initial value comes back unchanged.
    EXPECT_EQ(crc(""), 0xFFFF);
    // The string is built by count because the literal "\0" would convert to an empty string and
    // repeat the case above.
    EXPECT_EQ(crc(std::string(1, '\0')), 0xFD02);
    // Easy to trace by hand: 0xFF cancels the high byte of 0xFFFF, so the eight shifts never bring
    // in the polynomial and the low byte simply moves up, giving 0xFF00.
    EXPECT_EQ(crc("\xff"), 0xFF00);
    EXPECT_EQ(crc("A"), 0xFC84);
    std::vector<uint8_t> all(256);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(zent::crc16(all.data(), all.size()), 0xC65C);
    // The simulated controller computes it on its own, bit by bit.
    for (size_t n : {0, 1, 15, 16, 255, 256})
        EXPECT_EQ(zent::sim::simCrc16(all.data(), n), zent::crc16(all.data(), n)) << n;
    // A block carrying its CRC big-endian at its end comes out 0.
    std::vector<uint8_t> block = zent::sim::systemVersionBlock("SYSU", 123, 9);
    EXPECT_EQ(zent::crc16(block.data(), 16), 0);
    // A step of 9 moves on one byte and one bit, so 15 flips from bit 0 to bit 126 vary the
    // position inside the byte as well: bit 9 is bit 1 of byte 1, bit 63 is bit 7 of byte 7. The
    // last flip falls in the stored CRC itself.
    for (size_t bit = 0; bit < 128; bit += 9) {
        std::vector<uint8_t> bad = block;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_NE(zent::crc16(bad.data(), 16), 0) << "bit " << bit;
    }
}

TEST_F(ModuleTest, ModuleNames)
{
    zent::CVlox& d = device();
    const char* names[] = {"System Unit",     "Panel (local)",   "Bus Unit",        "Display Link",
                           "IF Module 1",     "IF Module 2",     "Memory Module 1", "Memory Module 2",
                           "Fan Kit (System)", "Slide-in 1",     "Slide-in 2",      "CPU Board",
                           "Fan Kit (Bus)",   "Expansion Unit (local)"};
    char text[32];
    for (uint8_t m = 0; m < 14; ++m) {
        ASSERT_EQ(d.ZentGetModuleName(m, text, sizeof text), 0u) << int(m);
        EXPECT_STREQ(text, names[m]);
    }
    // Numbers without a name get a generated one, even 16 and 255, which the value calls refuse as
    // out of range.
    for (uint8_t m : {14, 15, 16, 255}) {
        ASSERT_EQ(d.ZentGetModuleName(m, text, sizeof text), 0u);
        EXPECT_EQ(std::string(text), "Module " + std::to_string(m));
    }
    sim->clearLog();
    // "System Unit" needs 12 bytes with its NUL. With 11 the call reports 234 but still leaves a
    // terminated text of 10 characters, so the buffer can be printed after this error.
    EXPECT_EQ(d.ZentGetModuleName(0, text, 11), 234u);
    EXPECT_STREQ(text, "System Uni");
    EXPECT_EQ(d.ZentGetModuleName(0, text, 12), 0u);
    EXPECT_EQ(d.ZentGetModuleName(0, nullptr, 12), 87u);
    EXPECT_EQ(d.ZentGetModuleName(0, text, 0), 87u);
    EXPECT_TRUE(log().empty()) << "names need no controller";
}

TEST_F(ModuleTest, AbsentModuleMatrix)
{
    zent::CVlox& d = systemDevice(); // modules 0, 2, 8, 11
    // In range but not populated, so a refusal comes from the missing module and not from the
    // argument check.
    const uint8_t absent = 5;
    uint8_t out[64] = {};
    int32_t count = 0;
    float scaled = 0;
    using Op = std::function<Code()>;
    // The sizes passed are ones the values accept, otherwise 87 would answer first and hide the
    // presence check. Firmware values give 1167 here, except 1001, which gives 50 like the other
    // groups.
    const struct {
        const char* what;
        Op call;
        Code expected;
    } cases[] = {
        {"hardware 0", [&] { return d.ZentGetModuleHardwareValue(0, absent, 0, out, 1); }, 50},
        {"set hardware 0", [&] { return d.ZentSetModuleHardwareValue(0, absent, 0, out, 1); }, 50},
        {"factory 0", [&] { return d.ZentGetModuleFactoryValue(0, absent, 0, out, 4); }, 50},
        {"factory 5", [&] { return d.ZentGetModuleFactoryValue(5, absent, 0, out, 41); }, 50},
        {"factory 8", [&] { return d.ZentGetModuleFactoryValue(8, absent, 0, out, 8); }, 50},
        {"factory 9", [&] { return d.ZentGetModuleFactoryValue(9, absent, 0, out, 64); }, 50},
        {"factory 10", [&] { return d.ZentGetModuleFactoryValue(10, absent, 0, out, 2); }, 50},
        {"firmware 0", [&] { return d.ZentGetModuleFirmwareValue(0, absent, 0, out, 16); }, 1167},
        {"firmware 1000", [&] { return d.ZentGetModuleFirmwareValue(1000, absent, 0, out, 4); }, 1167},
        {"firmware 1001", [&] { return d.ZentGetModuleFirmwareValue(1001, absent, 0, out, 16); }, 50},
        {"firmware 1002", [&] { return d.ZentGetModuleFirmwareValue(1002, absent, 0, out, 4); }, 1167},
        {"firmware 1003", [&] { return d.ZentGetModuleFirmwareValue(1003, absent, 0, out, 1); }, 1167},
        {"temperature 0", [&] { return d.ZentGetModuleTemperatureValue(0, absent, 0, out, 4); }, 50},
        {"temperature 1000", [&] { return d.ZentGetModuleTemperatureValue(1000, absent, 0, out, 20); }, 50},
        {"statistics 0", [&] { return d.ZentGetModuleStatisticsValue(0, absent, 0, out, 4); }, 50},
        {"statistics ex", [&] { return d.ZentGetModuleStatisticsValueEx(absent, 0, &count, &scaled); }, 50},
        {"fan 0", [&] { return d.ZentGetModuleFanValue(0, absent, 0, out, 2); }, 50},
        {"fan 1000", [&] { return d.ZentGetModuleFanValue(1000, absent, 0, out, 16); }, 50},
        {"fan ex", [&] { return d.ZentGetModuleFanValueEx(absent, 0, &count, &scaled); }, 50},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that the commands inspected below belong to this call alone.
        sim->clearLog();
        EXPECT_EQ(c.call(), c.expected) << c.what;
        // Nothing but the presence probe reached the controller.
        for (const LogEntry& e : commands()) {
            EXPECT_EQ(e.key, 97u) << c.what;
            EXPECT_EQ(e.index, 0x100u) << c.what;
            EXPECT_EQ(e.p1, absent) << c.what;
            // The probe asks at index 0 whatever index the caller gave: presence belongs to the
            // module, not to one of its indexes.
            EXPECT_EQ(e.p2, 0u) << c.what;
        }
    }
    // A value the call cannot return, so that the 0 below proves the output was written.
    out[0] = 7;
    // Hardware value 1 is the presence itself, so an absent module is a successful answer here and
    // not an error.
    ASSERT_EQ(d.ZentGetModuleHardwareValue(1, absent, 0, out, 1), 0u);
    EXPECT_EQ(out[0], 0) << "presence reads false";
    ASSERT_EQ(d.ZentGetModuleHardwareValue(1, 2, 0, out, 1), 0u);
    EXPECT_EQ(out[0], 1);

    // Arguments before everything: module above 15, index above 3.
    for (auto [module, index] : {std::pair<int, int>{16, 0}, {0, 4}, {255, 255}}) {
        // The three pairs break the module limit alone, the index limit alone, and both.
        sim->clearLog();
        EXPECT_EQ(d.ZentGetModuleHardwareValue(1, module, index, out, 1), 87u);
        EXPECT_EQ(d.ZentGetModuleFirmwareValue(0, module, index, out, 16), 87u);
        EXPECT_EQ(d.ZentGetModuleFanValueEx(module, index, &count, &scaled), 87u);
        EXPECT_TRUE(log().empty());
    }
    // Module 2 is present, so the 87 can only come from the null pointer.
    EXPECT_EQ(d.ZentGetModuleTemperatureValue(0, 2, 0, nullptr, 4), 87u);
    EXPECT_EQ(d.ZentGetModuleStatisticsValueEx(2, 0, nullptr, &scaled), 87u);
}

TEST_F(ModuleTest, HardwareFlag)
{
    SystemModuleSetup s;
    s.flag = true;
    zent::CVlox& d = systemDevice();
    // Module 4 appears in the simulator after the device was opened and is still found, so
    // presence must not be fixed at opening.
    zent::sim::populateSystemModule(*sim, 4, 2, s);
    uint8_t b = 0;
    ASSERT_EQ(d.ZentGetModuleHardwareValue(0, 4, 2, &b, 1), 0u);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(d.ZentGetModuleHardwareValue(0, 4, 0, &b, 1), 22u) << "index 0 has no flag: the controller's error";
    // A boolean is one byte wide at this point, so a size of 4 is refused. After setWidth(4) below
    // it is the other way round.
    EXPECT_EQ(d.ZentGetModuleHardwareValue(0, 4, 2, &b, 4), 87u);
    EXPECT_EQ(d.ZentGetModuleHardwareValue(2, 4, 2, &b, 1), 87u);

    // Written as a u32, the input unchanged.
    uint8_t off = 0;
    ASSERT_EQ(d.ZentSetModuleHardwareValue(0, 4, 2, &off, 1), 0u);
    // The one-byte input is widened to four bytes on its way to the controller.
    EXPECT_EQ(*sim->getCommand(30, 0, 4, 2), (std::vector<uint8_t>{0, 0, 0, 0}));
    ASSERT_EQ(d.ZentGetModuleHardwareValue(0, 4, 2, &b, 1), 0u);
    EXPECT_EQ(b, 0);
    setWidth(4);
    uint32_t word = 0x01020304;
    ASSERT_EQ(d.ZentSetModuleHardwareValue(0, 4, 2, &word, 4), 0u);
    // The word goes out high byte first and is not reduced to 1. Only reading turns a non-zero
    // value into 1.
    EXPECT_EQ(*sim->getCommand(30, 0, 4, 2), (std::vector<uint8_t>{1, 2, 3, 4}));
    uint32_t flag = 0;
    ASSERT_EQ(d.ZentGetModuleHardwareValue(0, 4, 2, &flag, 4), 0u);
    EXPECT_EQ(flag, 1u) << "non-zero is set";
    EXPECT_EQ(d.ZentSetModuleHardwareValue(1, 4, 2, &word, 4), 87u);
    EXPECT_EQ(d.ZentSetModuleHardwareValue(0, 4, 2, &word, 1), 87u);
}

TEST_F(ModuleTest, FactoryValues)
{
    zent::CVlox& d = systemDevice();
    // The simulator builds module and index into several values, such as 0x51000201 and
    // "SM-02-1-ABC" for module 2 index 1, so a read that reached the wrong place would show.
    zent::sim::populateSystemModule(*sim, 2, 1);
    uint32_t w = 0;
    uint16_t h = 0;
    char text[64];
    ASSERT_EQ(d.ZentGetModuleFactoryValue(0, 2, 1, &w, 4), 0u);
    EXPECT_EQ(w, 0x51000201u);
    ASSERT_EQ(d.ZentGetModuleFactoryValue(1, 2, 1, &h, 2), 0u);
    EXPECT_EQ(h, 0x101);
    ASSERT_EQ(d.ZentGetModuleFactoryValue(2, 2, 1, &w, 4), 0u);
    EXPECT_EQ(w, 20240002u);
    ASSERT_EQ(d.ZentGetModuleFactoryValue(6, 2, 1, &w, 4), 0u);
    EXPECT_EQ(w, 0x70000002u);
    ASSERT_EQ(d.ZentGetModuleFactoryValue(7, 2, 1, &h, 2), 0u);
    EXPECT_EQ(h, 0x701);
    ASSERT_EQ(d.ZentGetModuleFactoryValue(3, 2, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "M002");
    ASSERT_EQ(d.ZentGetModuleFactoryValue(4, 2, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "SM-02-1-ABC");
    sim->clearLog();
    ASSERT_EQ(d.ZentGetModuleFactoryValue(5, 2, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "Simulated system module 2 index 1");
    // The same module has already answered several reads above, yet the probe is sent again:
    // presence is asked for on each call and not remembered.
    auto reads = commandLog(97);
    ASSERT_EQ(reads.size(), 4u) << "the probe, then 41 bytes in pieces of 16, 16 and 9";
    // The read index holds the factory type in its high byte and the number of the 16-byte piece
    // in its low byte, so type 5 starts at 0x500 and its third piece is 0x502.
    EXPECT_EQ(reads[1].index, 0x500u);
    EXPECT_EQ(reads[3].index, 0x502u);
    EXPECT_EQ(reads[3].length, 9u);

    // A text that fills its field without NUL ends after its length.
    std::vector<uint8_t> full(41, 'x');
    sim->setCommand(97, 0x500, 2, 1, full);
    ASSERT_EQ(d.ZentGetModuleFactoryValue(5, 2, 1, text, sizeof text), 0u);
    // Of the 41 bytes in the field 40 can be text, as the last place is given up for the
    // terminator.
    EXPECT_EQ(std::string(text), std::string(40, 'x'));
    // One byte short: 39 characters and the NUL fit, and 234 reports the cut.
    EXPECT_EQ(d.ZentGetModuleFactoryValue(5, 2, 1, text, 40), 234u);
    EXPECT_EQ(std::strlen(text), 39u);

    // Sizes and types.
    EXPECT_EQ(d.ZentGetModuleFactoryValue(0, 2, 1, &w, 2), 87u);
    EXPECT_EQ(d.ZentGetModuleFactoryValue(1, 2, 1, &w, 4), 87u);
    EXPECT_EQ(d.ZentGetModuleFactoryValue(11, 2, 1, &w, 4), 87u);
    uint32_t two = 2;
    // This comes last because the setting belongs to the library and not to the device, and the
    // same text read had to succeed earlier in the test.
    zent::libConfig().set(1, &two, 4);
    EXPECT_EQ(d.ZentGetModuleFactoryValue(3, 2, 1, text, sizeof text), 1359u);
}

TEST_F(ModuleTest, ModuleHooksOfThePlainController)
{
    zent::CVlox& d = systemDevice();
    uint8_t out[4096];
    // Module 2 is present, so the call gets as far as the hook, which the plain controller answers
    // with 1. The lines below fix the order: size first (87), then presence (50), then the hook
    // (1).
    EXPECT_EQ(d.ZentGetModuleFactoryValue(10, 2, 0, out, 2), 1u) << "no block size without the hook";
    EXPECT_EQ(d.ZentGetModuleFactoryValue(10, 2, 0, out, 1), 87u);
    EXPECT_EQ(d.ZentGetModuleFactoryValue(9, 2, 0, out, 4096), 87u) << "above the 2048 bytes of a block";
    // Exactly the limit, so the size passes and the missing hook answers.
    EXPECT_EQ(d.ZentGetModuleFactoryValue(9, 2, 0, out, 2048), 1u);
    EXPECT_EQ(d.ZentGetModuleFactoryValue(8, 2, 0, out, 8), 1u);
    EXPECT_EQ(d.ZentGetModuleFactoryValue(8, 1, 0, out, 8), 50u) << "module 1 does not answer";
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(1002, 0, 0, out, 4), 1u);
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(1003, 0, 0, out, 1), 1u);
    EXPECT_EQ(d.readSystemModuleHeader(out, 16), 1u);
    uint32_t size = 0;
    EXPECT_EQ(d.getSystemModuleBlockSize(0, &size), 1u);
}

TEST_F(ModuleTest, FirmwareValuesAndTheVersionCrc)
{
    zent::CVlox& d = systemDevice();
    SystemModuleSetup s;
    s.code = "IFM1";
    // Shown as hundreds and a two-digit rest: 1207 / 100 is 12 and 1207 % 100 is 7, hence "12.07"
    // and not "12.7".
    s.version = 1207;
    // Four different bytes, so a swapped byte order could not go unnoticed.
    s.counter = 0x01020304;
    zent::sim::populateSystemModule(*sim, 4, 3, s);
    char text[16];
    uint32_t w = 0;
    ASSERT_EQ(d.ZentGetModuleFirmwareValue(0, 4, 3, text, sizeof text), 0u);
    EXPECT_STREQ(text, "12.07");
    ASSERT_EQ(d.ZentGetModuleFirmwareValue(1000, 4, 3, &w, 4), 0u);
    EXPECT_EQ(w, 0x01020304u);
    ASSERT_EQ(d.ZentGetModuleFirmwareValue(1001, 4, 3, text, sizeof text), 0u);
    EXPECT_STREQ(text, "IFM1");
    // "IFM1" needs five bytes with its terminator.
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(1001, 4, 3, text, 4), 234u);
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(1000, 4, 3, &w, 2), 87u);
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(1, 4, 3, &w, 4), 87u);

    // A block whose CRC does not come out 0.
    s.badCrc = true;
    // This overwrites the block that was just read with success. The errors below therefore also
    // show that no earlier result is reused.
    zent::sim::populateSystemModule(*sim, 4, 3, s);
    // Version, counter and code come from the same block, so a bad CRC has to refuse all three
    // with 23.
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(0, 4, 3, text, sizeof text), 23u);
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(1000, 4, 3, &w, 4), 23u);
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(1001, 4, 3, text, sizeof text), 23u);
    // Controller errors pass through.
    sim->failNext(zent::kReadCommand, 106, ETIMEDOUT, 1);
    // Module 2 has an intact block, so the 121 stems from the injected timeout and not from the
    // CRC check.
    EXPECT_EQ(d.ZentGetModuleFirmwareValue(0, 2, 0, text, sizeof text), 121u);
}

TEST_F(ModuleTest, Temperatures)
{
    zent::CVlox& d = systemDevice();
    SystemModuleSetup s;
    s.temperature = 37;
    s.temperatureWarning = true;
    zent::sim::populateSystemModule(*sim, 6, 1, s);
    float f = 0;
    ASSERT_EQ(d.ZentGetModuleTemperatureValue(0, 6, 1, &f, 4), 0u);
    EXPECT_FLOAT_EQ(f, 37.0f);
    uint8_t b = 0;
    ASSERT_EQ(d.ZentGetModuleTemperatureValue(1, 6, 1, &b, 1), 0u);
    EXPECT_EQ(b, 1);
    uint8_t raw[2];
    ASSERT_EQ(d.ZentGetModuleTemperatureValue(1001, 6, 1, raw, 2), 0u);
    // The raw form starts with the status byte, where the simulator marks the warning as 0x02.
    EXPECT_EQ(raw[0], 0x02);
    uint8_t records[20];
    // Two records of 10 bytes, one for each index, which is why 20 is the only size accepted.
    ASSERT_EQ(d.ZentGetModuleTemperatureValue(1000, 6, 1, records, 20), 0u);
    EXPECT_EQ(records[0], 0x11) << "index 1 first";
    EXPECT_EQ(records[10], 0x10);
    // The word is stored high byte first: 47 degrees is 0x2F00, and shifted right by 6 it is 188,
    // or 47 * 4.
    EXPECT_EQ(records[8] << 8 | records[9], 47 * 4) << "bytes 8-9 shifted right by 6: quarter degrees";
    EXPECT_EQ(records[18] << 8 | records[19], 27 * 4);

    // Quarter degrees, signed: 0xFFC0 is -1 quarter.
    const struct {
        // The upper ten bits count quarter degrees with a sign: 0x1900 >> 6 is 100, so 25.0.
        // 0x8000 gives -512 and 0x7FC0 gives 511, the two ends of the range at -128.0 and 127.75.
        uint16_t word;
        float celsius;
        // Bits 7, 6 and 1 each raise the warning on their own. 0x3D sets exactly the other five
        // bits and must not raise it.
        uint8_t status;
        uint8_t warning;
    } cases[] = {{0xFFC0, -0.25f, 0x00, 0}, {0x0040, 0.25f, 0x80, 1}, {0x1900, 25.0f, 0x40, 1},
                 {0x8000, -128.0f, 0x3D, 0}, {0x7FC0, 127.75f, 0x02, 1}};
    for (const auto& c : cases) {
        // The record has the status in byte 0 and the temperature word in bytes 2 and 3, high byte
        // first.
        sim->setCommand(100, 0, 6, 1, {c.status, 0, uint8_t(c.word >> 8), uint8_t(c.word)});
        ASSERT_EQ(d.ZentGetModuleTemperatureValue(0, 6, 1, &f, 4), 0u);
        EXPECT_FLOAT_EQ(f, c.celsius) << std::hex << c.word;
        ASSERT_EQ(d.ZentGetModuleTemperatureValue(1, 6, 1, &b, 1), 0u);
        EXPECT_EQ(b, c.warning) << std::hex << int(c.status);
    }
    EXPECT_EQ(d.ZentGetModuleTemperatureValue(0, 6, 1, &f, 2), 87u);
    EXPECT_EQ(d.ZentGetModuleTemperatureValue(1000, 6, 1, records, 19), 87u);
    EXPECT_EQ(d.ZentGetModuleTemperatureValue(2, 6, 1, &f, 4), 87u);
}

TEST_F(ModuleTest, StatisticsAndFanCounters)
{
    zent::CVlox& d = systemDevice();
    SystemModuleSetup s;
    s.hours = 5000;
    // Not a multiple of 4, so that the fraction survives: 4002 / 4 is 1000.5 hours.
    s.quarterHours = 4002;
    s.fanRpm = 3100;
    s.fanWarning = true;
    s.fanStarts = 70000; // above 16 bits
    s.fanQuarterHours = 10;
    zent::sim::populateSystemModule(*sim, 12, 0, s);
    uint32_t w = 0;
    float f = 0;
    ASSERT_EQ(d.ZentGetModuleStatisticsValue(0, 12, 0, &w, 4), 0u);
    EXPECT_EQ(w, 5000u);
    ASSERT_EQ(d.ZentGetModuleStatisticsValue(1, 12, 0, &f, 4), 0u);
    EXPECT_FLOAT_EQ(f, 1000.5f);
    EXPECT_EQ(d.ZentGetModuleStatisticsValue(0, 12, 0, &w, 2), 87u);
    EXPECT_EQ(d.ZentGetModuleStatisticsValue(2, 12, 0, &w, 4), 87u);
    int32_t count = 0;
    ASSERT_EQ(d.ZentGetModuleStatisticsValueEx(12, 0, &count, &f), 0u);
    EXPECT_EQ(count, 5000);
    EXPECT_FLOAT_EQ(f, 1000.5f);

    uint16_t h = 0;
    ASSERT_EQ(d.ZentGetModuleFanValue(0, 12, 0, &h, 2), 0u);
    EXPECT_EQ(h, 3100);
    uint8_t b = 0;
    ASSERT_EQ(d.ZentGetModuleFanValue(1, 12, 0, &b, 1), 0u);
    EXPECT_EQ(b, 1);
    // The start counter accepts two widths. The narrow one saturates, since plain truncation would
    // turn 70000 into a believable 4464.
    ASSERT_EQ(d.ZentGetModuleFanValue(2, 12, 0, &h, 2), 0u);
    EXPECT_EQ(h, 0xFFFF) << "capped at 16 bits";
    ASSERT_EQ(d.ZentGetModuleFanValue(2, 12, 0, &w, 4), 0u);
    EXPECT_EQ(w, 70000u);
    ASSERT_EQ(d.ZentGetModuleFanValue(3, 12, 0, &f, 4), 0u);
    EXPECT_FLOAT_EQ(f, 2.5f);
    uint8_t raw[16];
    sim->clearLog();
    ASSERT_EQ(d.ZentGetModuleFanValue(1000, 12, 0, raw, 16), 0u);
    // The quarter-hour counter is stored high byte first in bytes 0 to 3, so its 10 stands in the
    // last of them.
    EXPECT_EQ(raw[3], 10);
    EXPECT_EQ(raw[15], 0xAF);
    EXPECT_EQ(commandLog(101).back().length, 16u);
    ASSERT_EQ(d.ZentGetModuleFanValue(1001, 12, 0, raw, 2), 0u);
    // u16 takes the low byte first, so 0x0001 means byte 0 is 1, the status with its warning bit,
    // and byte 1 is 0.
    EXPECT_EQ(u16(raw), 0x0001) << "bytes 0-1 unchanged";
    ASSERT_EQ(d.ZentGetModuleFanValueEx(12, 0, &count, &f), 0u);
    // The extended form has a 32-bit count and needs no cap.
    EXPECT_EQ(count, 70000);
    EXPECT_FLOAT_EQ(f, 2.5f);
    // Wrong sizes for known values, then value 4, which does not exist. Value 2 appears with size
    // 1 because both 2 and 4 are valid for it.
    for (auto [id, size] : {std::pair<uint32_t, uint32_t>{0, 4}, {1, 4}, {2, 1}, {3, 2}, {1000, 8}, {4, 4}})
        EXPECT_EQ(d.ZentGetModuleFanValue(id, 12, 0, raw, size), 87u) << id << "/" << size;

    // A fan warning is bit 0 or 1 of byte 0.
    for (uint8_t status : {0x00, 0x01, 0x02, 0x04, 0xFC}) {
        sim->setCommand(107, 0, 12, 0, {status, 0, 0, 0});
        ASSERT_EQ(d.ZentGetModuleFanValue(1, 12, 0, &b, 1), 0u);
        // 0xFC sets all the bits outside the mask, so it shows that none of them counts as a
        // warning.
        EXPECT_EQ(b, (status & 3) ? 1 : 0) << int(status);
    }
}

// ---- the panel-PC variant -------------------------------------------------------------------

TEST_F(ModuleTest, PanelPcOnlyForDeviceType30)
{
    for (uint32_t id = 0; id < 40; ++id) {
        sim->setRegister(40, id);
        // Each pass opens a new object, because one that is already open keeps its class when the
        // register changes.
        zent::CVlox& d = device();
        const bool pc = dynamic_cast<zent::CVloxQXC80*>(&d) != nullptr;
        // Two different numbers meet here: 24 is the id in register 40, while 30 is the device
        // type the library reports for it. Both must agree with the class.
        EXPECT_EQ(pc, d.ZentGetDeviceType() == 30) << "id " << id;
        EXPECT_EQ(pc, id == 24) << "id " << id;
    }
}

TEST_F(ModuleTest, PanelPcReadsTheControllerVersion)
{
    SystemSetup none;
    none.modules = 0;
    sim->setRegister(40, 24);
    zent::sim::populateSystem(*sim, none);
    EXPECT_EQ(device().controllerVersionOf(), 0u) << "no version block";

    SystemModuleSetup s;
    s.version = 123;
    zent::sim::populateSystemModule(*sim, 0, 0, s);
    // Cleared before the device is opened, so that a read made while opening is counted too: the
    // block may be fetched just once in all.
    sim->clearLog();
    zent::CVlox& pc = device();
    EXPECT_EQ(pc.controllerVersionOf(), 123u);
    auto reads = commandLog(106);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].p1, 0u);
    EXPECT_EQ(reads[0].p2, 0u);

    s.badCrc = true;
    zent::sim::populateSystemModule(*sim, 0, 0, s);
    // A damaged block must not stop the device from opening. The version is then 0, the same as
    // with no block at all.
    EXPECT_EQ(device().controllerVersionOf(), 0u) << "a damaged block";

    // The plain controller reads none.
    sim->setRegister(40, 14);
    sim->clearLog();
    EXPECT_EQ(device().controllerVersionOf(), 0u);
    EXPECT_TRUE(commandLog(106).empty());
}

TEST_F(ModuleTest, PanelPcSupplyValues)
{
    SystemSetup s;
    // Supply 0 is read as voltage 3 in steps of 10: without the top bit 1203 remains, giving
    // 12030.
    s.supply[0] = 0x8000 | 1203;
    // Supply 1 is read as voltage 7 in steps of 100. The top bit is dropped here as well, so 5
    // becomes 500.
    s.supply[1] = 0x8005;
    // Supply 2 is read as voltage 8 and keeps its top bit: 65535 * 10 is 655350, which no longer
    // fits 16 bits.
    s.supply[2] = 0xFFFF;
    zent::CVloxQXC80& pc = panelPc(s);
    uint32_t v = 0;
    ASSERT_EQ(pc.ZentGetVoltage(3, &v, 4), 0u);
    EXPECT_EQ(v, 12030u) << "the top bit is masked";
    ASSERT_EQ(pc.ZentGetVoltage(7, &v, 4), 0u);
    EXPECT_EQ(v, 500u);
    ASSERT_EQ(pc.ZentGetVoltage(8, &v, 4), 0u);
    EXPECT_EQ(v, 655350u) << "all 16 bits";
    // The three calls below fail on their arguments, so the log has to stay empty.
    sim->clearLog();
    EXPECT_EQ(pc.ZentGetVoltage(3, &v, 2), 87u);
    EXPECT_EQ(pc.ZentGetVoltage(4, &v, 4), 87u);
    EXPECT_EQ(pc.ZentGetVoltage(3, nullptr, 4), 87u);
    EXPECT_TRUE(log().empty());
    sim->failNext(zent::kReadCommand, 104, EBUSY, 1);
    EXPECT_EQ(pc.ZentGetVoltage(7, &v, 4), 170u);

    // Panel links are absent: the temperature and panel values refuse.
    uint8_t b = 0;
    EXPECT_EQ(pc.ZentGetTemperature(0, &b, 1), 87u);
    EXPECT_EQ(pc.ZentGetAlarm(11, &b, 1), 87u);
    EXPECT_EQ(pc.ZentGetHardwareValue(77, &b, 1), 87u);
    ASSERT_EQ(pc.ZentGetHardwareValue(88, &b, 1), 0u);
    EXPECT_EQ(b, 1) << "its local panel 0 is selected";
}

TEST_F(ModuleTest, PanelPcModuleHooks)
{
    SystemSetup s;
    s.moduleFlagA = true;
    zent::CVloxQXC80& pc = panelPc(s);
    uint32_t w = 0;
    uint8_t b = 0;
    ASSERT_EQ(pc.ZentGetModuleFirmwareValue(1002, 0, 0, &w, 4), 0u);
    EXPECT_EQ(w, 1u);
    ASSERT_EQ(pc.ZentGetModuleFirmwareValue(1003, 0, 0, &b, 1), 0u);
    EXPECT_EQ(b, 0);
    // Clears bit 8 and sets bit 14 but keeps the rest of the register, including the device id.
    // Both values flip on the open object, so 1002 follows bit 8, 1003 follows bit 14, and the
    // register is read afresh for each call.
    sim->setRegister(40, (sim->getRegister(40) & ~(1u << 8)) | 1u << 14);
    ASSERT_EQ(pc.ZentGetModuleFirmwareValue(1002, 0, 0, &w, 4), 0u);
    EXPECT_EQ(w, 0u);
    ASSERT_EQ(pc.ZentGetModuleFirmwareValue(1003, 0, 0, &b, 1), 0u);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(pc.ZentGetModuleFirmwareValue(1002, 2, 0, &w, 4), 87u) << "only module 0 has the flags";

    // Block size and the data block of module 0.
    uint16_t size = 0;
    ASSERT_EQ(pc.ZentGetModuleFactoryValue(10, 0, 0, &size, 2), 0u);
    EXPECT_EQ(size, 1536);
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(10, 2, 0, &size, 2), 87u);
    // Larger than the block on purpose: the 512 bytes behind it must still be 0 in the comparison
    // below, which shows that nothing is written past the requested size.
    std::vector<uint8_t> block(2048);
    sim->clearLog();
    ASSERT_EQ(pc.ZentGetModuleFactoryValue(9, 0, 0, block.data(), 1536), 0u);
    EXPECT_EQ(block, [] {
        auto b = zent::sim::systemDataBlock(1536, 0x21);
        b.resize(2048);
        return b;
    }());
    auto reads = commandLog(99);
    ASSERT_EQ(reads.size(), 96u) << "1536 bytes in pieces of 16";
    EXPECT_EQ(reads.back().index, 95u);
    // The limit is now the real block size of 1536 and not the general 2048 that applies before
    // the hook is asked.
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(9, 0, 0, block.data(), 1537), 87u);
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(9, 2, 0, block.data(), 16), 87u);

    // Factory type 8: revision from byte 5 of the block's head; module 1 has
    // no header on the panel PC.
    char text[16];
    ASSERT_EQ(pc.ZentGetModuleFactoryValue(8, 0, 0, text, sizeof text), 0u);
    // The block was made with 0x21 as its revision byte, printed as high digit, point, low digit.
    EXPECT_STREQ(text, "2.1");
    // Module 1 is made present first, so the 50 below comes from the header hook and not from the
    // presence check.
    zent::sim::populateSystemModule(*sim, 1);
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(8, 1, 0, text, sizeof text), 50u);
    EXPECT_EQ(pc.readSystemModuleHeader(text, 16), 50u);
    EXPECT_EQ(pc.readSystemModuleHeader(nullptr, 16), 87u);
    EXPECT_EQ(pc.readSystemModuleHeader(text, 0), 87u);

    // The block's checks: HEAD and its byte sum.
    std::vector<uint8_t> bad = zent::sim::systemDataBlock(1536, 0x21);
    // Byte 100 lies behind the head, so HEAD stays intact and only the byte sum can notice the
    // change.
    bad[100] ^= 0x40;
    sim->setSystemModuleData(0, bad);
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(9, 0, 0, block.data(), 1536), 23u) << "byte sum";
    // A shorter read does not hold all the bytes the sum covers, so it succeeds without that
    // check.
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(9, 0, 0, block.data(), 64), 0u) << "the sum is of the declared length";
    bad = zent::sim::systemDataBlock(1536, 0x21);
    bad[0] = 'h';
    sim->setSystemModuleData(0, bad);
    // At 12 bytes the sum cannot be checked yet, so this 23 is due to the changed first letter
    // alone. One byte less and the head is not checked either.
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(9, 0, 0, block.data(), 12), 23u) << "no HEAD";
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(9, 0, 0, block.data(), 11), 0u) << "too short to be checked";
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(8, 0, 0, text, sizeof text), 23u);

    // Module 0 gone: the block hook finds no module.
    sim->removeSystemModule(0);
    // Called directly, the hook reports the missing module itself with 1167. Through the value
    // call below, the presence check comes first and answers 50.
    EXPECT_EQ(pc.readSystemModuleBlock(0, 0, block.data(), 16), 1167u);
    EXPECT_EQ(pc.ZentGetModuleFactoryValue(9, 0, 0, block.data(), 16), 50u);
    uint32_t blockSize = 0;
    EXPECT_EQ(pc.getSystemModuleBlockSize(0, nullptr), 87u);
    ASSERT_EQ(pc.getSystemModuleBlockSize(0, &blockSize), 0u);
    // The size is still 1536 with module 0 removed, so a size from this hook does not prove that
    // the module is there.
    EXPECT_EQ(blockSize, 1536u);
}
