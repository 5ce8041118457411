// The values the controller answers itself: temperatures and alarms, fan
// speed, the hardware, firmware, factory and statistics values, factory and
// update modes, watchdog, CPU reset and serial id.
#include "PanelTestSupport.h"

#include "SimSystem.h"
#include "SystemCommands.h"

#include <zent/zent.h>

#include <cmath>

using namespace zenttest;
using zent::Code;
using zent::sim::PanelSetup;
using zent::sim::SystemSetup;

namespace {

// These tests run a real device object against the simulated controller behind `sim`. Each value
// is planted as a register, a command answer or a panel register, read through the device call,
// and for setters checked again in the simulator's state or request log. The fixture adds no state
// of its own. Tests often change the simulator after the device exists, and the next call is
// expected to see the change.
class ValuesTest : public PanelTest {
protected:
    // The controller's values filled, panel 3 behind a link and selected.
    zent::CVlox& valuesDevice(const SystemSetup& system = {}, const PanelSetup& panel = {})
    {
        // The controller's registers and answers go in before the device is obtained. A test that
        // needs a different register or answer overwrites it after this helper returns, otherwise
        // the fill here could replace it.
        zent::sim::populateSystem(*sim, system);
        return deviceWithPanel(3, panel);
    }

    // Panel 15 (the local one) present with its link up.
    void localPanelUp() { zent::sim::populatePanel(*sim, 15); }

    // Setters for these values read the stored setting before writing it, so the raw log of a
    // command mixes reads and writes. This keeps the writes in log order and accepts both write
    // requests, so an empty result means that neither kind was sent.
    std::vector<LogEntry> writesOf(uint8_t command)
    {
        std::vector<LogEntry> out;
        for (const LogEntry& e : commandLog(command))
            if (e.request == zent::kWriteCommand || e.request == zent::kWriteCommand256)
                out.push_back(e);
        return out;
    }
};

uint32_t u32(const uint8_t* p)
{
    // Copying avoids an unaligned access into a byte buffer. The bytes are taken in the host's
    // order, so on a little-endian machine 44 16 00 00 becomes 0x1644, which is 5700.
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

// ---- temperature, alarms, fan ----------------------------------------------------------

TEST_F(ValuesTest, TemperatureSizes)
{
    SystemSetup s;
    s.temperature = 57;
    zent::CVlox& d = valuesDevice(s);
    uint8_t out[4] = {};
    uint16_t status = 0;
    // The size selects the unit: one byte gives whole degrees (57), four bytes give hundredths (57
    // * 100 = 5700). Size 2 is refused here, although the Ex call below accepts it.
    const struct {
        uint32_t id, size;
        Code code;
        uint32_t value;
    } plain[] = {{0, 1, 0, 57}, {0, 4, 0, 5700}, {0, 2, 87, 0}, {0, 3, 87, 0}, {1, 1, 87, 0}, {0, 0, 87, 0}};
    for (const auto& c : plain) {
        // The filler exposes a short write: if a four-byte request stored a single byte, the
        // result would be 0xEEEEEE39 instead of passing as a small number.
        std::memset(out, 0xEE, sizeof out);
        sim->clearLog();
        ASSERT_EQ(d.ZentGetTemperature(c.id, out, c.size), c.code) << c.id << "/" << c.size;
        // The log was cleared just before the call, so an empty log shows that id and size are
        // checked before the controller is asked.
        if (c.code != 0) {
            EXPECT_TRUE(log().empty()) << "refused without controller access";
            continue;
        }
        EXPECT_EQ(c.size == 1 ? out[0] : u32(out), c.value);
    }
    // Size 2 is allowed in this call and counts quarter degrees: 57 * 4 = 228.
    const struct {
        uint32_t size;
        Code code;
        uint32_t value;
    } ex[] = {{1, 0, 57}, {2, 0, 57 * 4}, {4, 0, 5700}, {3, 87, 0}, {8, 87, 0}};
    for (const auto& c : ex) {
        std::memset(out, 0, sizeof out);
        ASSERT_EQ(d.ZentGetTemperatureEx(0, out, c.size, &status), c.code) << c.size;
        if (c.code)
            continue;
        // The two-byte result is put together low byte first, so E4 00 gives 228.
        uint32_t v = c.size == 1 ? out[0] : c.size == 2 ? uint32_t(out[0] | out[1] << 8) : u32(out);
        EXPECT_EQ(v, c.value) << c.size;
        EXPECT_EQ(status, 0x0001);
    }
    // Each of these three calls has one bad argument: a missing status pointer, sensor 1, or a
    // missing output buffer.
    EXPECT_EQ(d.ZentGetTemperatureEx(0, out, 2, nullptr), 87u);
    EXPECT_EQ(d.ZentGetTemperatureEx(1, out, 2, &status), 87u);
    EXPECT_EQ(d.ZentGetTemperature(0, nullptr, 4), 87u);

    // The alarm bit beside the temperature.
    sim->setRegister(40, sim->getRegister(40) | 1u << 23);
    // Setting bit 23 adds 0xC0 to the status word, so 0x0001 becomes 0x00C1.
    ASSERT_EQ(d.ZentGetTemperatureEx(0, out, 4, &status), 0u);
    EXPECT_EQ(status, 0x00C1);
    EXPECT_EQ(u32(out), 5700u) << "bit 23 is no part of the temperature";
    // Alarm 11 follows the same register bit. The buffer still holds 0x44, the low byte of 5700,
    // so reading 1 shows that this call stored it.
    ASSERT_EQ(d.ZentGetAlarm(11, out, 1), 0u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(d.ZentGetAlarm(11, out, 4), 87u) << "a boolean of one byte";
    EXPECT_EQ(d.ZentGetAlarm(12, out, 1), 87u);

    // The device id in the low byte is untouched by the temperature bits.
    EXPECT_EQ(sim->getRegister(40) & 0xFF, 14u);
}

TEST_F(ValuesTest, FanSpeedAndAlarmOfTheSelectedPanel)
{
    PanelSetup p;
    p.fanRpm = 2000;
    p.fanWarning = true;
    zent::CVlox& d = valuesDevice({}, p);
    uint16_t speed = 0, status = 0;
    ASSERT_EQ(d.ZentGetFanEx(8, &speed, 2, &status), 0u);
    EXPECT_EQ(speed, 2000);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(d.ZentGetFanEx(8, &speed, 4, &status), 87u);
    EXPECT_EQ(d.ZentGetFanEx(7, &speed, 2, &status), 87u);
    uint8_t alarm = 0;
    ASSERT_EQ(d.ZentGetAlarm(10, &alarm, 1), 0u);
    EXPECT_EQ(alarm, 1);
    // Hardware value 11 is a second way to the same speed, so it must agree with the fan call.
    ASSERT_EQ(d.ZentGetHardwareValue(11, &speed, 2), 0u);
    EXPECT_EQ(speed, 2000);

    // The same ids and sizes succeeded above, so the change from 0 to 50 comes from the selection
    // and not from the arguments.
    d.panels().selectPanel(15);
    EXPECT_EQ(d.ZentGetFanEx(8, &speed, 2, &status), 50u);
    EXPECT_EQ(d.ZentGetAlarm(10, &alarm, 1), 50u);
    EXPECT_EQ(d.ZentGetHardwareValue(11, &speed, 2), 50u);
}

TEST_F(ValuesTest, OperationsTheDeviceDoesNotProvide)
{
    zent::CVlox& d = valuesDevice();
    uint32_t v = 0;
    // Voltage answers 87, the code for a bad argument, while the other calls in this test answer
    // 1. Callers can tell the two apart, so the codes should not be merged.
    EXPECT_EQ(d.ZentGetVoltage(3, &v, 4), 87u) << "supply values are the panel PC's";
    EXPECT_EQ(d.ZentShutdownUps(0), 1u);
    EXPECT_EQ(d.ZentFanControl(1), 1u);
    EXPECT_EQ(d.ZentGetFanValue(0, &v, 4), 1u);
    EXPECT_EQ(d.ZentSetFanValue(0, &v, 4), 1u);
    EXPECT_EQ(d.ZentGetFanLog(0, &v, 4), 1u);
    EXPECT_EQ(d.ZentGetTemperatureLog(0, &v, 4), 1u);
    EXPECT_EQ(d.ZentDebug(&v, 4), 1u);
}

// ---- hardware values ----------------------------------------------------------------

TEST_F(ValuesTest, HardwareValueTable)
{
    zent::CVlox& d = valuesDevice();
    // These three registers feed the table: bits 16-21 of register 48 are 1, so value 20 is 1. The
    // low half of register 52 gives value 39 as 0x1234, and bits 8-9 of register 76 are 3, so
    // value 37 is 2.
    sim->setRegister(48, 0x00010000);
    sim->setRegister(52, 0xABCD1234);
    sim->setRegister(76, 3u << 8);
    const struct {
        uint32_t id, size;
        Code code;
        uint32_t value;
    } cases[] = {
        {11, 2, 0, 1200}, {11, 4, 87, 0},  {12, 1, 0, 1},   {13, 1, 0, 1},   {14, 1, 0, 0},   {12, 4, 87, 0},
        {20, 4, 0, 1},    {20, 1, 87, 0},  {21, 1, 0, 5},   {21, 2, 87, 0},  {37, 4, 0, 2},   {37, 2, 87, 0},
        {39, 2, 0, 0x1234}, {39, 4, 0, 0x1234}, {39, 1, 87, 0}, {77, 1, 0, 1}, {78, 1, 0, 0}, {88, 1, 0, 0},
        {88, 4, 87, 0},   {10, 1, 87, 0},  {79, 1, 87, 0},  {89, 1, 87, 0},  {1000, 4, 87, 0},
    };
    // Many ids appear with a right and a wrong size, because a known id with a wrong size must
    // give 87 just like an unknown id. Value 39 takes two sizes, and the upper half 0xABCD stays
    // out of the four-byte result.
    for (const auto& c : cases) {
        uint8_t out[8] = {};
        ASSERT_EQ(d.ZentGetHardwareValue(c.id, out, c.size), c.code) << "id " << c.id << " size " << c.size;
        if (c.code)
            continue;
        uint32_t v = c.size == 1 ? out[0] : c.size == 2 ? uint32_t(out[0] | out[1] << 8) : u32(out);
        EXPECT_EQ(v, c.value) << "id " << c.id;
    }

    // Hardware value 37 by bits 8-9 of register 76.
    const uint32_t byBits[4] = {1, 0, 0, 2};
    for (uint32_t bits = 0; bits < 4; ++bits) {
        // The mask sets every bit except 8 and 9, so a decoder that looks at a neighbouring bit
        // fails here. For bits = 2 the register holds 0xFFFFFEFF and the value is 0.
        sim->setRegister(76, 0xFFFFFCFF | bits << 8);
        // 99 is no valid answer, so a call that returns 0 without storing anything is caught even
        // where 0 is expected.
        uint32_t v = 99;
        ASSERT_EQ(d.ZentGetHardwareValue(37, &v, 4), 0u);
        EXPECT_EQ(v, byBits[bits]) << "bits " << bits;
    }
    // Hardware value 20 needs bits 16-21 to be exactly 1.
    for (uint32_t r48 : {0x00020000u, 0x00410000u, 0x01000000u}) {
        // 0x00410000 has bits 16 and 22 set. Bit 22 lies outside the six-bit field, so the field
        // is still 1 and the value true. 0x00020000 gives a field of 2, and 0x01000000 a field of
        // 0.
        sim->setRegister(48, r48);
        uint32_t v = 99;
        ASSERT_EQ(d.ZentGetHardwareValue(20, &v, 4), 0u);
        EXPECT_EQ(v, r48 == 0x00410000u ? 1u : 0u) << std::hex << r48;
    }
    // With the placeholder id, link up and present read false; bit 2 stays.
    sim->setPanelRegister(3, 0x6C, 0x07);
    // The upper half 0xABCD marks the placeholder. All three low bits of register 0x6C are set, so
    // a false answer for 12 and 13 can only come from this identification.
    sim->setPanelRegister(3, 0x60, 0xABCD0000);
    for (uint32_t id : {12u, 13u, 14u}) {
        uint8_t v = 9;
        ASSERT_EQ(d.ZentGetHardwareValue(id, &v, 1), 0u);
        EXPECT_EQ(v, id == 14 ? 1 : 0) << id;
    }
    // An unreadable identification is no placeholder.
    sim->failNext(zent::kReadRegister32, 0x60, EIO, 1);
    // Register 0x60 still holds the placeholder, but its next read fails. The flag then comes from
    // register 0x6C alone and reads true again.
    uint8_t up = 0;
    ASSERT_EQ(d.ZentGetHardwareValue(12, &up, 1), 0u);
    EXPECT_EQ(up, 1);

    // The local panel selected: remote values give 50, value 88 true.
    d.panels().selectPanel(15);
    for (uint32_t id : {11u, 17u, 21u, 77u, 78u, 80u}) {
        uint8_t out[16] = {};
        // Each id gets a size it accepts: 2 bytes for 11, 16 for the text of 17, and 1 for the
        // flags. A wrong size would give 87 and hide the answer being tested.
        EXPECT_EQ(d.ZentGetHardwareValue(id, out, id == 11 ? 2 : id == 17 ? 16 : 1), 50u) << id;
    }
    uint8_t local = 0;
    ASSERT_EQ(d.ZentGetHardwareValue(88, &local, 1), 0u);
    EXPECT_EQ(local, 1);
    // The table above ran with one-byte booleans and refused value 88 with size 4. After the width
    // changes the two sizes swap roles.
    setWidth(4);
    uint32_t wide = 0;
    ASSERT_EQ(d.ZentGetHardwareValue(88, &wide, 4), 0u) << "booleans follow the configured width";
    EXPECT_EQ(wide, 1u);
    EXPECT_EQ(d.ZentGetHardwareValue(88, &wide, 1), 87u);
}

TEST_F(ValuesTest, LinkChipAndModuleCodeOfTheSelectedPanel)
{
    // In the link-chip group (code 2): the code the link module reports.
    PanelSetup p;
    p.linkCode = "LK06";
    zent::CVlox& d = valuesDevice({}, p);
    char text[16] = {};
    ASSERT_EQ(d.ZentGetHardwareValue(17, text, sizeof text), 0u);
    EXPECT_STREQ(text, "LK06");
    ASSERT_EQ(d.ZentGetFirmwareValue(20, text, sizeof text), 0u);
    EXPECT_STREQ(text, "2.03") << "the link module's version";
    // The text needs five bytes with its terminator. With four, the call reports 234 and still
    // leaves a terminated string of three characters.
    EXPECT_EQ(d.ZentGetHardwareValue(17, text, 4), 234u);
    EXPECT_STREQ(text, "LK0") << "cut and terminated";

    // Outside the group: the chip's own code and revision.version.
    p.chipId = 0x722C; // code 10
    // `p` keeps link code LK06 from the first part, so reading LK10 below shows that the chip's
    // own code is used and the module's is ignored.
    p.chipRevision = 3;
    p.chipVersion = 7;
    zent::sim::populatePanel(*sim, 4, p);
    d.panels().selectPanel(4);
    ASSERT_EQ(d.ZentGetHardwareValue(17, text, sizeof text), 0u);
    EXPECT_STREQ(text, "LK10");
    ASSERT_EQ(d.ZentGetFirmwareValue(20, text, sizeof text), 0u);
    // The version part is padded to two digits, so revision 3 with version 7 reads 3.07.
    EXPECT_STREQ(text, "3.07");

    // Code 1 from revision 2: in the group, yet the chip's code, and module
    // 0's version.
    p.chipId = 0x0DE0;
    // The chip version is still 7, so the chip's own numbers would read 2.07 and the link module's
    // version 2.03. The expected 1.05 can therefore only come from module 0.
    p.chipRevision = 2;
    zent::sim::populatePanel(*sim, 5, p);
    d.panels().selectPanel(5);
    ASSERT_EQ(d.ZentGetHardwareValue(17, text, sizeof text), 0u);
    EXPECT_STREQ(text, "LK01");
    ASSERT_EQ(d.ZentGetFirmwareValue(20, text, sizeof text), 0u);
    EXPECT_STREQ(text, "1.05");

    // The placeholder id.
    sim->setPanelRegister(5, 0x60, 0xABCD0000);
    // Panel 5 stays selected while its register changes, so the identification must be looked at
    // again on each call.
    EXPECT_EQ(d.ZentGetHardwareValue(17, text, sizeof text), 50u);
    EXPECT_EQ(d.ZentGetFirmwareValue(20, text, sizeof text), 50u);
}

TEST_F(ValuesTest, ConverterModuleWithLinkChipCode7)
{
    PanelSetup p;
    p.modules = 0x07; // module 2 reports LK07
    zent::CVlox& d = valuesDevice({}, p);
    uint8_t b = 0;
    char text[16];
    uint32_t v = 0;
    // While module 2 reports LK07, these ids are refused with 87 as if they did not exist. The
    // same ids and sizes succeed below once the module reports another code.
    EXPECT_EQ(d.ZentGetHardwareValue(78, &b, 1), 87u);
    EXPECT_EQ(d.ZentGetFirmwareValue(33, text, sizeof text), 87u);
    EXPECT_EQ(d.ZentGetFirmwareValue(34, &v, 4), 87u);
    EXPECT_EQ(d.ZentGetFactoryValue(175, &v, 4), 87u);

    // Another code: module 2's values.
    sim->setModuleAnswer(3, 122, 0, 2, 0, zent::sim::moduleVersionBlock("CNV1", "0412", 9, 0x01));
    ASSERT_EQ(d.ZentGetHardwareValue(78, &b, 1), 0u);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(d.ZentGetFirmwareValue(33, text, sizeof text), 0u);
    // The four digits 0412 are split in the middle and the leading zero is dropped from the first
    // part, giving 4.12.
    EXPECT_STREQ(text, "4.12");
    ASSERT_EQ(d.ZentGetFirmwareValue(34, &v, 4), 0u);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(d.ZentGetFactoryValue(175, &v, 4), 0u);
    // The simulated factory word carries the panel in bits 8-15 and the module in the low byte:
    // panel 3 and module 2 give 0x302.
    EXPECT_EQ(v, 0x10000302u);

    // Module 2 gone: firmware value 33 says the module does not answer.
    sim->removeModule(3, 2);
    EXPECT_EQ(d.ZentGetFirmwareValue(33, text, sizeof text), 1167u);
    // A missing module is an error for its version text but an ordinary false for this flag, so
    // callers can use value 78 to ask whether the module is there.
    ASSERT_EQ(d.ZentGetHardwareValue(78, &b, 1), 0u);
    EXPECT_EQ(b, 0);
}

TEST_F(ValuesTest, PanelFlagsAsHardwareValues)
{
    PanelSetup p;
    p.linkCode = "LK06";
    zent::CVlox& d = valuesDevice({}, p);
    sim->setCommand(34, 0, 3, 3, {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Ids 80 to 84 are bits 0 to 4 of the answer's second byte. 0x05 is binary 00101, so 80 and 82
    // are true and 81, 83 and 84 are false.
    for (uint32_t id = 80; id <= 84; ++id) {
        uint8_t v = 9;
        ASSERT_EQ(d.ZentGetHardwareValue(id, &v, 1), 0u) << id;
        EXPECT_EQ(v, (0x05 >> (id - 80)) & 1) << id;
    }
    uint8_t on = 1;
    // Id 81 is bit 1, so 0x05 becomes 0x07. The bits of the neighbouring flags must survive the
    // write.
    ASSERT_EQ(d.ZentSetHardwareValue(81, &on, 1), 0u);
    EXPECT_EQ((*sim->getCommand(34, 0, 3, 3))[1], 0x07);
    EXPECT_EQ(d.ZentSetHardwareValue(85, &on, 1), 87u);
    EXPECT_EQ(d.ZentSetHardwareValue(80, nullptr, 1), 87u);
    EXPECT_EQ(d.ZentSetHardwareValue(80, &on, 0), 87u);
    EXPECT_EQ(d.ZentSetHardwareValue(80, &on, 4), 87u) << "a boolean of the configured width";
    setWidth(4);
    uint32_t word = 2; // a word is true only when it is 1
    // The word 2 counts as false, so this call clears bit 1 and 0x07 goes back to 0x05.
    ASSERT_EQ(d.ZentSetHardwareValue(81, &word, 4), 0u);
    EXPECT_EQ((*sim->getCommand(34, 0, 3, 3))[1], 0x05);

    // Without link-chip code 6 the panel has no flags.
    sim->setModuleAnswer(3, 122, 0, 1, 0, zent::sim::moduleVersionBlock("LK02", "0203", 11, 0));
    uint8_t v = 0;
    // Back to one-byte booleans, so that size 1 is valid and the 50 below is about the missing
    // flags and not about the size.
    setWidth(1);
    EXPECT_EQ(d.ZentGetHardwareValue(80, &v, 1), 50u);
}

TEST_F(ValuesTest, ModelNamesOfTheDeviceTypes)
{
    // A type that gains a model name must be added here. The loop runs past the highest entry and
    // also expects null for the gaps, such as 14, 22 and 27, from both lookups.
    const uint32_t withModel[] = {12, 13, 15, 16, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 30};
    for (uint32_t type = 0; type < 40; ++type) {
        const bool has = std::find(std::begin(withModel), std::end(withModel), type) != std::end(withModel);
        EXPECT_EQ(zent::CVlox::modelName(type) != nullptr, has) << type;
        EXPECT_EQ(zent::CVlox::modelShortCode(type) != nullptr, has) << type;
    }
    EXPECT_STREQ(zent::CVlox::modelShortCode(30), "QXC80");

    // Through the device: device id 24 is type 30, device id 25 type 0.
    sim->setRegister(40, 24);
    zent::CVlox& pc = device();
    char text[32];
    ASSERT_EQ(pc.ZentGetHardwareValue(85, text, sizeof text), 0u);
    EXPECT_STREQ(text, zent::CVlox::modelName(30));
    ASSERT_EQ(pc.ZentGetHardwareValue(86, text, sizeof text), 0u);
    EXPECT_STREQ(text, "QXC80");
    // QXC80 needs six bytes with its terminator, so five bytes yield 234 and the cut text QXC8.
    EXPECT_EQ(pc.ZentGetHardwareValue(86, text, 5), 234u);
    EXPECT_STREQ(text, "QXC8");
    sim->setRegister(40, 25);
    // This second device is made after the register changes to id 25, and its type 0 has no model
    // name, hence 50 for both texts.
    zent::CVlox& unknown = device();
    EXPECT_EQ(unknown.ZentGetHardwareValue(85, text, sizeof text), 50u);
    EXPECT_EQ(unknown.ZentGetHardwareValue(86, text, sizeof text), 50u);
    uint32_t two = 2;
    zent::libConfig().set(1, &two, 4);
    // The library setting is changed after `pc` was made and still affects it, so existing devices
    // do not keep their own copy of the result.
    EXPECT_EQ(pc.ZentGetHardwareValue(85, text, sizeof text), 1359u);
}

// ---- firmware values ----------------------------------------------------------------

TEST_F(ValuesTest, FirmwareValuesOfTheController)
{
    zent::CVlox& d = valuesDevice();
    uint32_t v = 0;
    uint8_t b = 0;
    ASSERT_EQ(d.ZentGetFirmwareValue(38, &v, 4), 0u);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(d.ZentGetFirmwareValue(38, &b, 1), 87u);

    // Register 224: the hypervisor nibble and the claim state.
    const struct {
        uint32_t reg;
        uint8_t hypervisor;
        Code code39;
        uint8_t value39;
    } cases[] = {{0x40, 1, 0, 0}, {0x4F, 1, 0, 15}, {0x3F, 0, 50, 0}, {0x50, 0, 50, 0}, {0x00, 0, 50, 0}};
    for (const auto& c : cases) {
        sim->setRegister(0xE0, c.reg);
        ASSERT_EQ(d.ZentGetFirmwareValue(37, &b, 1), 0u);
        EXPECT_EQ(b, c.hypervisor) << std::hex << c.reg;
        // `b` still holds the answer of value 37, so it is overwritten before value 39 is read
        // into the same byte.
        b = 0xEE;
        EXPECT_EQ(d.ZentGetFirmwareValue(39, &b, 1), c.code39) << std::hex << c.reg;
        if (c.code39 == 0) {
            EXPECT_EQ(b, c.value39);
        }
    }
    EXPECT_EQ(d.ZentGetFirmwareValue(39, &v, 4), 87u);
    EXPECT_EQ(d.ZentGetFirmwareValue(22, &v, 4), 87u);
    EXPECT_EQ(d.ZentGetFirmwareValue(41, &v, 4), 87u);

    // The link version of the selected panel, as decimal parts.
    char text[16];
    ASSERT_EQ(d.ZentGetFirmwareValue(35, text, sizeof text), 0u);
    EXPECT_STREQ(text, "18.52.5") << "01 23 45 67: 0x12, 0x34, 5";
    ASSERT_EQ(d.ZentGetFirmwareValue(36, text, sizeof text), 0u);
    // The parts are hex digits shown in decimal: 0x23 is 35 and 0x45 is 69.
    EXPECT_STREQ(text, "35.69.6");
    d.panels().selectPanel(15);
    EXPECT_EQ(d.ZentGetFirmwareValue(35, text, sizeof text), 50u);
    EXPECT_EQ(d.ZentGetFirmwareValue(33, text, sizeof text), 50u);
}

// ---- factory values -----------------------------------------------------------------

TEST_F(ValuesTest, FactoryBlocksAndTheirWords)
{
    zent::CVlox& d = valuesDevice();
    uint8_t block[256];
    const uint32_t blockIds[3] = {19, 20, 194};
    for (uint8_t n = 0; n < 3; ++n) {
        sim->clearLog();
        ASSERT_EQ(d.ZentGetFactoryValue(blockIds[n], block, sizeof block), 0u);
        EXPECT_EQ(block[0], n);
        // The simulated block holds 3 * i + n at position i. At 255 that is 765 + n, and modulo
        // 256 the last bytes of the three blocks are 253, 254 and 255.
        EXPECT_EQ(block[255], static_cast<uint8_t>(255 * 3 + n));
        auto reads = commandLog(33);
        ASSERT_EQ(reads.size(), 16u) << "16 pieces of 16 bytes";
        EXPECT_EQ(reads.back().index, 15u);
        EXPECT_EQ(reads.back().p1, n);
        EXPECT_EQ(reads.back().p2, 1u);
    }
    EXPECT_EQ(d.ZentGetFactoryValue(19, block, 255), 87u);
    const struct {
        uint32_t id;
        uint16_t value;
    } words[] = {{21, 0x320}, {22, 0x540}, {23, 0x321}, {24, 0x541}, {195, 0x322}, {196, 0x542}};
    // The last hex digit of each expected word is its block number, so a word taken from the wrong
    // block shows up at once: 0x320, 0x321 and 0x322 come from blocks 0, 1 and 2.
    for (const auto& w : words) {
        uint16_t v = 0;
        ASSERT_EQ(d.ZentGetFactoryValue(w.id, &v, 2), 0u) << w.id;
        EXPECT_EQ(v, w.value) << w.id;
        EXPECT_EQ(d.ZentGetFactoryValue(w.id, &v, 4), 87u);
    }

    // 15 and 16: block 2, only with the local panel selected.
    uint16_t v = 0;
    EXPECT_EQ(d.ZentGetFactoryValue(15, &v, 2), 87u) << "a remote panel is selected";
    d.panels().selectPanel(15);
    EXPECT_EQ(d.ZentGetFactoryValue(15, &v, 2), 50u) << "a local panel that cannot be reached counts as converter";
    // The panel comes up while it is already selected, and the same call then succeeds without a
    // new selection.
    localPanelUp();
    ASSERT_EQ(d.ZentGetFactoryValue(15, &v, 2), 0u);
    EXPECT_EQ(v, 0x322);
    ASSERT_EQ(d.ZentGetFactoryValue(16, &v, 2), 0u);
    EXPECT_EQ(v, 0x542);
    // One failure is armed per call. The same read error becomes 87 for value 15 but 1359 for
    // value 21, so the two paths must not share their error handling.
    sim->failNext(zent::kReadCommand, 33, EIO, 1);
    EXPECT_EQ(d.ZentGetFactoryValue(15, &v, 2), 87u) << "an unreadable block";
    sim->failNext(zent::kReadCommand, 33, EIO, 1);
    EXPECT_EQ(d.ZentGetFactoryValue(21, &v, 2), 1359u) << "errors of the other words pass through";
}

TEST_F(ValuesTest, PanelModuleFactoryValuesOfTheSelectedPanel)
{
    zent::CVlox& d = valuesDevice();
    uint32_t v = 0;
    ASSERT_EQ(d.ZentGetFactoryValue(165, &v, 4), 0u);
    // Panel 3 sits in bits 8-15 and module 1 in the low byte, giving 0x301 below the fixed upper
    // part.
    EXPECT_EQ(v, 0x10000301u) << "factory word of module 1 of panel 3";
    char text[48];
    ASSERT_EQ(d.ZentGetFactoryValue(170, text, sizeof text), 0u);
    EXPECT_STREQ(text, "Simulated module 1 of panel 3");
    std::vector<uint8_t> data(2048);
    ASSERT_EQ(d.ZentGetFactoryValue(174, data.data(), 2048), 0u);
    EXPECT_EQ(std::memcmp(data.data(), "HEAD", 4), 0);
    // 2048 bytes is the largest size accepted, as one more is refused; 127 is too small.
    EXPECT_EQ(d.ZentGetFactoryValue(174, data.data(), 127), 87u);
    EXPECT_EQ(d.ZentGetFactoryValue(174, data.data(), 2049), 87u);
    EXPECT_EQ(d.ZentGetFactoryValue(184, &v, 4), 87u);
    d.panels().selectPanel(15);
    EXPECT_EQ(d.ZentGetFactoryValue(165, &v, 4), 50u);
}

TEST_F(ValuesTest, FactoryModeTable)
{
    zent::CVlox& d = valuesDevice();
    // (value id, input, mode now, whether the controller's reply is valid) -> mode written
    const struct {
        uint32_t id;
        bool v;
        uint8_t now;
        bool valid;
        uint8_t written;
    } cases[] = {
        {1000, true, 0, true, 1},  {1000, false, 0, true, 0}, {1000, true, 1, true, 1},  {1000, false, 1, true, 0},
        {1000, true, 2, true, 3},  {1000, false, 2, true, 2}, {1000, true, 3, true, 3},  {1000, false, 3, true, 2},
        {1000, true, 2, false, 1}, {1000, false, 3, false, 0},
        {1001, true, 0, true, 2},  {1001, false, 0, true, 0}, {1001, true, 1, true, 3},  {1001, false, 1, true, 1},
        {1001, true, 2, true, 2},  {1001, false, 2, true, 0}, {1001, true, 3, true, 3},  {1001, false, 3, true, 1},
        {1001, true, 1, false, 2}, {1001, false, 3, false, 0},
    };
    // Value 1000 owns bit 0 of the mode and 1001 owns bit 1, and a write must keep the other bit:
    // setting 1000 while the mode is 2 writes 3. An invalid reply counts as mode 0, so setting
    // 1001 over an invalid 1 writes 2 and not 3.
    for (const auto& c : cases) {
        std::vector<uint8_t> reply(12, 0);
        reply[0] = c.valid ? 1 : 0;
        // The setting starts at byte 4 of the reply, so reply bytes 4 to 8 are the five bytes
        // written back. The mode stands in the first two of them, and both must change together.
        reply[4] = reply[5] = c.now;
        reply[8] = 0x5A; // the setting's last byte is kept from a valid reply
        sim->setCommand(102, 0x900, 0, 0, reply);
        sim->clearLog();
        uint8_t in = c.v ? 1 : 0;
        ASSERT_EQ(d.ZentSetFactoryValue(c.id, &in, 1), 0u);
        auto writes = writesOf(102);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].index, 0x900u);
        EXPECT_EQ(writes[0].length, 5u);
        EXPECT_EQ(writes[0].data[0], c.written) << c.id << " v " << c.v << " now " << int(c.now) << " valid "
                                                << c.valid;
        EXPECT_EQ(writes[0].data[1], c.written);
        EXPECT_EQ(writes[0].data[4], c.valid ? 0x5A : 0x00);
        // The simulated controller shows the mode in register 14.
        for (uint32_t id : {1000u, 1001u}) {
            uint8_t set = 9;
            ASSERT_EQ(d.ZentGetFactoryValue(id, &set, 1), 0u);
            // Both values are read after each write, so a setter that disturbs the other value's
            // bit fails here too.
            EXPECT_EQ(set, id == 1000 ? (c.written & 1) : (c.written >> 1 & 1));
        }
    }
    // A failing read of the setting starts from zeros.
    sim->setCommand(102, 0x900, 0, 0, {}, EIO);
    uint8_t on = 1;
    EXPECT_EQ(d.ZentSetFactoryValue(1000, &on, 1), 1359u) << "the write's error: the stored answer fails it too";
    // A working answer is stored again, and then a single read is made to fail. The write can now
    // succeed, which separates this case from the one above.
    sim->setCommand(102, 0x900, 0, 0, std::vector<uint8_t>(12, 0));
    sim->failNext(zent::kReadCommand, 102, EIO, 1);
    sim->clearLog();
    ASSERT_EQ(d.ZentSetFactoryValue(1000, &on, 1), 0u);
    EXPECT_EQ(writesOf(102).at(0).data[0], 1);

    // Argument checks.
    EXPECT_EQ(d.ZentSetFactoryValue(999, &on, 1), 87u);
    EXPECT_EQ(d.ZentSetFactoryValue(1003, &on, 1), 87u);
    EXPECT_EQ(d.ZentSetFactoryValue(1000, &on, 4), 87u);
    EXPECT_EQ(d.ZentSetFactoryValue(1000, nullptr, 1), 87u);
    setWidth(4);
    uint32_t word = 1;
    ASSERT_EQ(d.ZentSetFactoryValue(1001, &word, 4), 0u);
    uint32_t mode = 0;
    ASSERT_EQ(d.ZentGetFactoryValue(1001, &mode, 4), 0u);
    EXPECT_EQ(mode, 1u);
}

TEST_F(ValuesTest, UpdateMode)
{
    zent::CVlox& d = valuesDevice();
    uint8_t mode = 9;
    ASSERT_EQ(d.ZentGetUpdateMode(&mode), 0u);
    EXPECT_EQ(mode, 0);
    // Bits 0-6 of setting byte 1 and the other bytes are kept.
    sim->setCommand(102, 0x700, 0, 0, {1, 0, 0, 0, 0x11, 0x25, 0x33, 0x44, 0, 0, 0, 0});
    sim->clearLog();
    // Any nonzero argument is tested with 3: it turns on bit 7 of the second byte (0x25 becomes
    // 0xA5), and the mode reads back as 1, not 3.
    ASSERT_EQ(d.ZentSetUpdateMode(3), 0u);
    auto writes = writesOf(102);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].length, 4u);
    EXPECT_EQ(std::vector<uint8_t>(writes[0].data, writes[0].data + 4), (std::vector<uint8_t>{0x11, 0xA5, 0x33, 0x44}));
    ASSERT_EQ(d.ZentGetUpdateMode(&mode), 0u);
    EXPECT_EQ(mode, 1);
    ASSERT_EQ(d.ZentGetFactoryValue(1002, &mode, 1), 0u);
    EXPECT_EQ(mode, 1);
    // Value 1002 is another way to the same bit. Clearing it brings 0xA5 back to 0x25 with the low
    // seven bits intact.
    uint8_t off = 0;
    ASSERT_EQ(d.ZentSetFactoryValue(1002, &off, 1), 0u);
    ASSERT_EQ(d.ZentGetUpdateMode(&mode), 0u);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(writesOf(102).back().data[1], 0x25);
    EXPECT_EQ(d.ZentGetUpdateMode(nullptr), 87u);
    // The write's error is the result.
    sim->failNext(zent::kWriteCommand, 102, ETIMEDOUT, 1);
    EXPECT_EQ(d.ZentSetUpdateMode(1), 121u);
}

// ---- statistics ---------------------------------------------------------------------

TEST_F(ValuesTest, StatisticsValuesOfTheSelectedPanel)
{
    zent::CVlox& d = valuesDevice();
    float f = -1;
    ASSERT_EQ(d.ZentGetStatisticsValue(26, &f, 4), 0u);
    // The expected value is 20 * log10(540675 / 524288) + 2, about 2.267. It passes through a
    // logarithm in single precision, so it is compared with a tolerance.
    const float a0 = 20.0f * std::log10(static_cast<float>((1u << 19) + 4u * 4096u + 3u) / (1u << 19)) + 2.0f;
    EXPECT_NEAR(f, a0, 1e-4) << "value A index 0 is the last word";
    ASSERT_EQ(d.ZentGetStatisticsValue(34, &f, 8), 0u) << "a size above 4 is accepted";
    EXPECT_FLOAT_EQ(f, 32.0f / 128);
    ASSERT_EQ(d.ZentGetStatisticsValue(38, &f, 4), 0u);
    EXPECT_FLOAT_EQ(f, 0.25f);
    // The ids run from 26 to 38; 25 and 39 are the first ones outside on either side.
    EXPECT_EQ(d.ZentGetStatisticsValue(25, &f, 4), 87u);
    EXPECT_EQ(d.ZentGetStatisticsValue(39, &f, 4), 87u);
    EXPECT_EQ(d.ZentGetStatisticsValue(26, &f, 3), 87u);
    d.panels().selectPanel(15);
    EXPECT_EQ(d.ZentGetStatisticsValue(26, &f, 4), 50u);
}

// ---- watchdog, CPU reset, serial id ---------------------------------------------------------

TEST_F(ValuesTest, WatchdogValues)
{
    SystemSetup s;
    s.watchdog[0] = 0x1234;
    s.watchdog[1] = 0xBEEF;
    zent::CVlox& d = valuesDevice(s);
    uint32_t v = 0;
    ASSERT_EQ(d.ZentGetWatchdogValue(0, &v, 4), 0u);
    EXPECT_EQ(v, 0x1234u);
    ASSERT_EQ(d.ZentGetWatchdogValue(1, &v, 4), 0u);
    EXPECT_EQ(v, 0xBEEFu) << "zero-extended";
    EXPECT_EQ(d.ZentGetWatchdogValue(2, &v, 4), 87u);
    EXPECT_EQ(d.ZentGetWatchdogValue(0, &v, 2), 87u);

    uint16_t word = 0x0042;
    sim->clearLog();
    ASSERT_EQ(d.ZentSetWatchdogValue(1, &word, 4), 0u);
    // One command carries both 16-bit values, high byte first: 12 34 is value 0 and 00 42 is value
    // 1. That is why setting one of them has to read the other first.
    EXPECT_EQ(*sim->getCommand(80, 0, 0, 1), (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x42}))
        << "value 0 kept as read, value 1 replaced";
    EXPECT_EQ(d.ZentSetWatchdogValue(2, &word, 4), 87u);
    EXPECT_EQ(d.ZentSetWatchdogValue(0, &word, 2), 87u);
    EXPECT_EQ(d.ZentSetWatchdogValue(0, nullptr, 4), 87u);

    // A failing read writes nothing.
    sim->failNext(zent::kReadCommand, 80, EIO, 1);
    sim->clearLog();
    // Without the current pair the other value is unknown, so the setter must stop before writing
    // or it would overwrite that value with something made up.
    EXPECT_EQ(d.ZentSetWatchdogValue(0, &word, 4), 1359u);
    EXPECT_TRUE(writesOf(80).empty());
}

TEST_F(HypervisorTest, ToggleWatchdogAndCpuReset)
{
    // This test uses another fixture and therefore has to fill the controller itself.
    zent::sim::populateSystem(*sim);
    zent::CVlox& d = device();
    sim->setRegister(48, 0x00010000);
    sim->clearLog();
    EXPECT_EQ(d.ZentToggleWatchdog(), 31u) << "no toggle requested";
    for (const LogEntry& e : log())
        EXPECT_NE(e.request, zent::kWriteRegister32) << "nothing written";

    sim->setRegister(48, 0x01010000);
    sim->clearLog();
    // Bit 24 of register 48 is the request. It is set here, so the toggle goes ahead and clears it
    // while bit 16 stays.
    ASSERT_EQ(d.ZentToggleWatchdog(), 0u);
    EXPECT_EQ(sim->getRegister(48), 0x00010000u);
    std::vector<std::string> seq;
    for (const LogEntry& e : log()) {
        // A write to register 0xE0 with low nibble 4 takes the claim, and another low nibble gives
        // it up. The register write must fall between the two.
        if (e.request == zent::kWriteRegister8 && e.key == 0xE0)
            seq.push_back((e.value & 0x0F) == 4 ? "claim" : "release");
        else if (e.request == zent::kWriteRegister32)
            seq.push_back("write 48");
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"claim", "write 48", "release"}));
    EXPECT_EQ(sim->arbitration().violations, 0u);

    sim->clearLog();
    ASSERT_EQ(d.ZentCPUReset(), 0u);
    EXPECT_EQ(sim->cpuResets(), 1u);
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].request, zent::kWriteCommand);
    // The reset shares command 80 with the watchdog values and differs by its first parameter, 2
    // instead of 0. It sends no data.
    EXPECT_EQ(cmds[0].key, 80u);
    EXPECT_EQ(cmds[0].p1, 2u);
    EXPECT_EQ(cmds[0].p2, 1u);
    EXPECT_EQ(cmds[0].length, 0u);
    EXPECT_EQ(sim->arbitration().violations, 0u);
}

TEST_F(ValuesTest, UserSerialId)
{
    SystemSetup s;
    s.serialId = 0x01020304;
    zent::CVlox& d = valuesDevice(s);
    uint32_t id = 0;
    ASSERT_EQ(d.ZentGetUserSerialId(&id), 0u);
    EXPECT_EQ(id, 0x01020304u);
    ASSERT_EQ(d.ZentSetUserSerialId(0xA1B2C3D4), 0u);
    auto stored = *sim->getCommand(18, 0, 0, 1);
    // The id fills bytes 4 to 7, high byte first. The command writes the whole eight bytes, so the
    // setter must read them first to keep the others.
    EXPECT_EQ(stored, (std::vector<uint8_t>{0x53, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4})) << "bytes 0-3 kept";
    ASSERT_EQ(d.ZentGetUserSerialId(&id), 0u);
    EXPECT_EQ(id, 0xA1B2C3D4u);
    EXPECT_EQ(d.ZentGetUserSerialId(nullptr), 87u);
    sim->failNext(zent::kReadCommand, 18, ETIMEDOUT, 1);
    sim->clearLog();
    // The failed read ends the call: the timeout comes back as 121 and nothing is written, since
    // bytes 0-3 could not be kept.
    EXPECT_EQ(d.ZentSetUserSerialId(5), 121u);
    EXPECT_TRUE(writesOf(18).empty());
}

// ---- through the interface ----------------------------------------------------------------

TEST_F(ValuesTest, ValuesThroughTheInterface)
{
    SystemSetup s;
    s.temperature = 44;
    zent::sim::populateSystem(*sim, s);
    void* h = nullptr;
    ASSERT_EQ(ZentXOpen(&h), 1);
    uint32_t v = 0;
    // The interface reports success as 1 and failure as 0 with the reason in errno, unlike the
    // device calls, where 0 is success.
    ASSERT_EQ(ZentXGetTemperature(h, 0, &v, 4), 1);
    EXPECT_EQ(v, 4400u);
    // errno is cleared first so that a value left by an earlier call cannot pass for this one.
    // Size 2 is refused with 87 by the device, which appears here as EINVAL.
    errno = 0;
    EXPECT_EQ(ZentXGetTemperature(h, 0, &v, 2), 0);
    EXPECT_EQ(errno, EINVAL);
    uint32_t serial = 0;
    ASSERT_EQ(ZentXGetUserSerialId(h, &serial), 1);
    EXPECT_EQ(serial, s.serialId);
    errno = 0;
    EXPECT_EQ(ZentXToggleWatchdog(h), 0);
    EXPECT_EQ(errno, EIO) << "code 31";
    ZentXClose(h);
}
