// Panel and module temperatures, counters, fan values and the link
// statistics of the selected panel.
#include "PanelTestSupport.h"

#include <cmath>

using namespace zenttest;
using zent::sim::PanelSetup;

// The level is 20 * log10(value / 2^shift) + 2, so a value equal to its reference gives exactly 2
// and each doubling adds about 6.02. Zero has no logarithm and zero has no inverse, so both
// helpers answer 0 for it instead of an infinity.
TEST(ZentPanelFormats, StatisticsFormulas)
{
    EXPECT_FLOAT_EQ(zent::linkLevel(1u << 19, 19), 2.0f);
    EXPECT_FLOAT_EQ(zent::linkLevel(0, 19), 0.0f);
    EXPECT_FLOAT_EQ(zent::linkLevel(1u << 20, 19), static_cast<float>(20 * std::log10(2.0) + 2));
    EXPECT_FLOAT_EQ(zent::linkLevel(1u << 18, 19), static_cast<float>(-20 * std::log10(2.0) + 2));
    EXPECT_FLOAT_EQ(zent::linkLevel(1u << 16, 16), 2.0f);
    // The shift is taken as a divisor in floating point; the largest 32-bit word must neither wrap
    // nor lose its fraction, and comes out at about 98.3.
    EXPECT_FLOAT_EQ(zent::linkLevel(0xFFFFFFFF, 16), static_cast<float>(20 * std::log10(4294967295.0 / 65536) + 2));
    EXPECT_FLOAT_EQ(zent::linkRatio(128), 1.0f);
    EXPECT_FLOAT_EQ(zent::linkRatio(64), 0.5f);
    EXPECT_FLOAT_EQ(zent::linkRatio(255), 255.0f / 128);
    EXPECT_FLOAT_EQ(zent::linkInverse(4), 0.25f);
    EXPECT_FLOAT_EQ(zent::linkInverse(0), 0.0f);
}

// Follows the cached link values through a fake clock. The simulator's command log shows whether a
// call reached the panel or was served from the cache, so the order of calls, clock steps and log
// clears is part of each check.
TEST_F(PanelTest, LinkStatisticsOfTheSelectedPanel)
{
    zent::CVlox& d = deviceWithPanel(3);
    zent::sim::populatePanel(*sim, 5);
    // Splits a word into big-endian bytes, the order in which the panel answers: 2^20 becomes 00
    // 10 00 00.
    auto word = [](uint32_t w) {
        return std::vector<uint8_t>{uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
    };
    std::vector<uint8_t> a3, a5;
    for (uint32_t w : {1u << 20, 0u, 1u << 18, 1u << 19})
        for (uint8_t b : word(w))
            a3.push_back(b);
    for (uint32_t w : {1u, 2u, 3u, 1u << 16})
        for (uint8_t b : word(w))
            a5.push_back(b);
    // Index 1 feeds value A and index 17 value B. Panel 3 gives the same words for both, so
    // differing results come from the reference alone: 2^19 for A, 2^16 for B.
    sim->setModuleAnswer(3, 119, 1, 0, 0, a3);
    sim->setModuleAnswer(3, 119, 17, 0, 0, a3);
    sim->setModuleAnswer(5, 119, 17, 0, 0, a5);
    sim->setModuleAnswer(3, 119, 2, 0, 0, {0x10, 0x20, 0x40, 0x80});
    zent::PanelManager& pm = d.panels();
    using V = zent::PanelManager::LinkValue;
    float f = -1;

    // A never-filled cache is not fresh, also in the first second.
    fakeNow = 0;
    sim->clearLog();
    ASSERT_EQ(pm.getLinkStatistic(V::A, 0, f), 0u);
    EXPECT_EQ(lines(), exchangeLines(3, "cr 119/1/0/0"));
    EXPECT_FLOAT_EQ(f, 2.0f) << "index 0 is word 3";
    // Indexes run against the word order: index i takes word 3 - i. The words 2^20, 0, 2^18, 2^19
    // thus give 2, about -4.02, 0 and about 8.02.
    const float expectedA[4] = {2.0f, static_cast<float>(-20 * std::log10(2.0) + 2), 0.0f,
                                static_cast<float>(20 * std::log10(2.0) + 2)};
    for (uint8_t i = 0; i < 4; ++i) {
        ASSERT_EQ(pm.getLinkStatistic(V::A, i, f), 0u);
        EXPECT_FLOAT_EQ(f, expectedA[i]) << "index " << int(i);
    }
    EXPECT_EQ(commandLog(119).size(), 1u) << "the answer is kept for 1000 ms";
    // Value A has four entries, so index 4 is refused with 87, the Win32 code for an invalid
    // parameter.
    EXPECT_EQ(pm.getLinkStatistic(V::A, 4, f), 87u);

    // Value B: the cache is the process's, whatever panel is selected.
    ASSERT_EQ(pm.getLinkStatistic(V::B, 0, f), 0u);
    EXPECT_FLOAT_EQ(f, static_cast<float>(20 * std::log10(8.0) + 2)) << "panel 3, word 3 = 2^19 at 2^-16";
    pm.selectPanel(5);
    zent::CVlox& other = device();
    other.panels().selectPanel(5);
    // At exactly 1000 ms the answer still counts as fresh, so the second device object, with panel
    // 5 selected, gets panel 3's value. The log stays at two reads, one for A and one for B.
    advance(1000);
    ASSERT_EQ(other.panels().getLinkStatistic(V::B, 0, f), 0u);
    EXPECT_FLOAT_EQ(f, static_cast<float>(20 * std::log10(8.0) + 2)) << "still panel 3's answer";
    EXPECT_EQ(commandLog(119).size(), 2u);
    // One more millisecond passes the limit. The new read goes to the selected panel 5, whose word
    // 3 is 2^16, the reference of value B, hence 2.
    advance(1);
    ASSERT_EQ(pm.getLinkStatistic(V::B, 0, f), 0u);
    EXPECT_FLOAT_EQ(f, 2.0f) << "panel 5's answer once the old one is over 1000 ms";
    EXPECT_EQ(commandLog(119).size(), 3u);
    EXPECT_EQ(commandLog(119).back().index, 17u);

    // Value C from the bytes, value D uncached.
    pm.selectPanel(3);
    // Value C also counts from the end: index 0 is byte 3, 0x80 / 128 = 1, and index 3 is byte 0,
    // 0x10 / 128 = 0.125.
    ASSERT_EQ(pm.getLinkStatistic(V::C, 0, f), 0u);
    EXPECT_FLOAT_EQ(f, 1.0f) << "byte 3";
    ASSERT_EQ(pm.getLinkStatistic(V::C, 3, f), 0u);
    EXPECT_FLOAT_EQ(f, 0.125f) << "byte 0";
    sim->clearLog();
    for (int i = 0; i < 2; ++i) {
        // Index 9 passes here although value A refuses 4: value D is not bound to four entries.
        ASSERT_EQ(pm.getLinkStatistic(V::D, 9, f), 0u);
        EXPECT_FLOAT_EQ(f, 0.25f);
    }
    EXPECT_EQ(commandLog(119).size(), 2u) << "value D is read every time";
    sim->setModuleAnswer(3, 119, 18, 0, 0, {0, 0, 0, 0});
    ASSERT_EQ(pm.getLinkStatistic(V::D, 0, f), 0u);
    EXPECT_FLOAT_EQ(f, 0.0f);

    // A failing read leaves the cache and the lock as they were.
    advance(5000);
    sim->failNext(zent::kReadCommand, 119, EIO, 1);
    EXPECT_EQ(pm.getLinkStatistic(V::C, 0, f), 1359u);
    // A count of 1 means the failing path gave the lock back.
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
    sim->clearLog();
    // The failed read must not have stamped the cache as fresh, so this call has to send the
    // command again.
    ASSERT_EQ(pm.getLinkStatistic(V::C, 0, f), 0u);
    EXPECT_EQ(commandLog(119).size(), 1u);
    pm.selectPanel(9);
    // The cache ignores which panel is selected, so only an expired answer forces the read that
    // finds no panel 9 and returns 55.
    advance(5000);
    EXPECT_EQ(pm.getLinkStatistic(V::C, 0, f), 55u);
}

TEST_F(PanelHypervisorTest, LinkStatisticsKeepTheAnswerWhenTheReleaseFails)
{
    zent::CVlox& d = deviceWithPanel(3);
    using V = zent::PanelManager::LinkValue;
    float f = 0;
    sim->failNext(zent::kReadRegister8, 0xE0, EIO, 1, -1, 1); // the claim's read passes, the release's fails
    // The call reports the failed release as 1359 although the command itself had already been
    // answered.
    EXPECT_EQ(d.panels().getLinkStatistic(V::C, 0, f), 1359u);
    sim->setHypervisor(true);
    sim->clearLog();
    ASSERT_EQ(d.panels().getLinkStatistic(V::C, 0, f), 0u);
    EXPECT_TRUE(commandLog(119).empty()) << "the answer read before the failed release is kept";
    EXPECT_FLOAT_EQ(f, 0.25f); // byte 3 of 64 96 128 32
}

TEST_F(PanelTest, ModuleTemperatures)
{
    zent::CVlox& d = deviceWithPanel(3);
    // Panel 3 is fixed; the ids select the form of the result: 0 degrees as a float, 1 the warning
    // flag, 1000 the records of a module, 1001 two raw status bytes.
    auto temperature = [&](uint32_t id, uint8_t module, uint8_t channel, void* out, uint32_t size) {
        return d.ZentGetPanelModuleTemperatureValue(id, 3, module, channel, out, size);
    };
    float c = 0;
    ASSERT_EQ(temperature(0, 1, 0, &c, 4), 0u);
    EXPECT_FLOAT_EQ(c, 39.0f);
    ASSERT_EQ(temperature(0, 1, 2, &c, 4), 0u);
    EXPECT_FLOAT_EQ(c, 41.0f) << "channel 2";
    // Bytes 2 and 3 hold the temperature as a signed big-endian number, with quarter degrees above
    // the lowest six bits. 0x1940 >> 6 is 101, or 25.25 degrees; 0xFE00 is -512, which shifts to
    // -8, or -2 degrees.
    sim->setModuleAnswer(3, 116, 0, 1, 0, {0x00, 0x00, 0x19, 0x00});
    ASSERT_EQ(temperature(0, 1, 0, &c, 4), 0u);
    EXPECT_FLOAT_EQ(c, 25.0f) << "0x1900 >> 6 = 100 quarter degrees";
    sim->setModuleAnswer(3, 116, 0, 1, 0, {0x00, 0x00, 0x19, 0x40});
    ASSERT_EQ(temperature(0, 1, 0, &c, 4), 0u);
    EXPECT_FLOAT_EQ(c, 25.25f);
    sim->setModuleAnswer(3, 116, 0, 1, 0, {0x42, 0x00, 0xFE, 0x00});
    ASSERT_EQ(temperature(0, 1, 0, &c, 4), 0u);
    EXPECT_FLOAT_EQ(c, -2.0f) << "signed";
    // Preset to a value that is neither 0 nor 1, so the check fails if the call leaves the output
    // unwritten.
    uint8_t warning = 0xEE;
    ASSERT_EQ(temperature(1, 1, 0, &warning, 1), 0u);
    EXPECT_EQ(warning, 1) << "0x42 has warning bits of 0xC2";
    // 0x3D is the exact complement of 0xC2: every bit outside the warning mask is set, and still
    // no warning may be reported.
    sim->setModuleAnswer(3, 116, 0, 1, 0, {0x3D, 0x00, 0x00, 0x00});
    ASSERT_EQ(temperature(1, 1, 0, &warning, 1), 0u);
    EXPECT_EQ(warning, 0);
    uint8_t raw[2];
    ASSERT_EQ(temperature(1001, 1, 0, raw, 2), 0u);
    EXPECT_EQ(raw[0], 0x3D);
    EXPECT_EQ(raw[1], 0x00);
    uint8_t records[20];
    // Two records of ten bytes, each with its index in byte 0 and its quarter degrees in bytes 8
    // and 9. Record 0 still shows 39 degrees although the channel 0 answer was just replaced, so
    // the records come from a separate answer.
    ASSERT_EQ(temperature(1000, 1, 0, records, 20), 0u);
    EXPECT_EQ(records[0], 1) << "index 1 first";
    EXPECT_EQ(records[10], 0);
    EXPECT_EQ(zent::controllerU16(records + 8), (39 + 10) * 4) << "bytes 8-9 shifted right by 6";
    EXPECT_EQ(zent::controllerU16(records + 18), 39 * 4);
    // A size that does not fit the id gives 87, too large as well as too small, and so does an
    // unknown id.
    EXPECT_EQ(temperature(0, 1, 0, &c, 2), 87u);
    EXPECT_EQ(temperature(1, 1, 0, &warning, 4), 87u);
    EXPECT_EQ(temperature(1000, 1, 0, records, 19), 87u);
    EXPECT_EQ(temperature(1001, 1, 0, raw, 4), 87u);
    EXPECT_EQ(temperature(2, 1, 0, &c, 4), 87u);

    // Without a module answering: the panel's register 0x64, module 0 and channel 0 only.
    sim->removeModule(3, 0);
    // The low byte 0x29 is 41 degrees and bit 8 is the warning.
    sim->setPanelRegister(3, 0x64, 0x04B00129); // 41 degrees, warning
    ASSERT_EQ(temperature(0, 0, 0, &c, 4), 0u);
    EXPECT_FLOAT_EQ(c, 41.0f);
    ASSERT_EQ(temperature(1, 0, 0, &warning, 1), 0u);
    EXPECT_EQ(warning, 1);
    uint16_t status = 0;
    ASSERT_EQ(temperature(1001, 0, 0, &status, 2), 0u);
    // The status is built from the register: 0xC1 with the warning, 0x01 without. Under the mask
    // 0xC2 the first is non-zero and the second zero, which matches the flag of id 1.
    EXPECT_EQ(status, 0x00C1);
    sim->setPanelRegister(3, 0x64, 0x04B00029);
    ASSERT_EQ(temperature(1001, 0, 0, &status, 2), 0u);
    EXPECT_EQ(status, 0x0001);
    EXPECT_EQ(temperature(0, 0, 1, &c, 4), 50u) << "channel 1 without modules";
    EXPECT_EQ(temperature(0, 3, 0, &c, 4), 50u) << "module 3 without modules";
    EXPECT_EQ(temperature(1000, 0, 0, records, 20), 87u);
    // The identification in register 0x60 is checked too: a converter is refused even though
    // register 0x64 still holds a valid temperature.
    sim->setPanelRegister(3, 0x60, 0xE0DD0000);
    EXPECT_EQ(temperature(0, 0, 0, &c, 4), 50u) << "a converter";
}

// For this chip the register is the only source: command 116 is not sent, and modules other than 0
// are refused with 50.
TEST_F(PanelTest, TemperaturesOfALinkChipCodeFourPanelComeFromItsRegister)
{
    PanelSetup setup;
    setup.chipId = 0x7238;
    setup.temperature = 33;
    zent::CVlox& d = deviceWithPanel(3, setup);
    float c = 0;
    ASSERT_EQ(d.ZentGetPanelModuleTemperatureValue(0, 3, 0, 0, &c, 4), 0u);
    EXPECT_FLOAT_EQ(c, 33.0f);
    EXPECT_TRUE(commandLog(116).empty()) << "module 0 answers, but not for temperatures";
    EXPECT_EQ(d.ZentGetPanelModuleTemperatureValue(0, 3, 1, 0, &c, 4), 50u);
}

TEST_F(PanelTest, ModuleCounters)
{
    zent::CVlox& d = deviceWithPanel(3);
    auto statistics = [&](uint32_t id, uint8_t module, uint8_t channel, void* out, uint32_t size) {
        return d.ZentGetPanelModuleStatisticsValue(id, 3, module, channel, out, size);
    };
    uint32_t u32 = 0;
    float f = 0;
    ASSERT_EQ(statistics(0, 1, 0, &u32, 4), 0u);
    EXPECT_EQ(u32, 21u) << "counter B of module 1";
    ASSERT_EQ(statistics(1, 1, 0, &f, 4), 0u);
    EXPECT_FLOAT_EQ(f, 1003.25f) << "counter A in quarters";
    EXPECT_EQ(statistics(1, 1, 0, &f, 2), 87u);
    EXPECT_EQ(statistics(2, 1, 0, &u32, 4), 87u);
    int32_t count = 0;
    ASSERT_EQ(d.ZentGetPanelModuleStatisticsValueEx(3, 1, 0, &count, &f), 0u);
    EXPECT_EQ(count, 21);
    EXPECT_FLOAT_EQ(f, 1003.25f);

    // No module 2: module 0 on channel 1 stands for the panel.
    EXPECT_EQ(statistics(0, 2, 0, &u32, 4), 50u);
    sim->removeModule(3, 0);
    sim->clearLog();
    uint16_t u16 = 0;
    ASSERT_EQ(statistics(0, 0, 1, &u16, 2), 0u);
    EXPECT_EQ(u16, 7) << "counter B of command 48";
    EXPECT_FALSE(commandLog(117).empty()) << "module 0 asked first";
    ASSERT_EQ(statistics(1, 0, 1, &f, 4), 0u);
    EXPECT_FLOAT_EQ(f, 1203.0f) << "counter A of command 48 in whole units";
    // Counter B is the first big-endian pair, 0x1234, and counter A the second, 5.
    sim->setCommand(48, 0, 3, 3, {0x12, 0x34, 0x00, 0x05});
    ASSERT_EQ(statistics(0, 0, 1, &u32, 4), 0u);
    EXPECT_EQ(u32, 0x1234u);
    ASSERT_EQ(d.ZentGetPanelModuleStatisticsValueEx(3, 0, 1, &count, &f), 0u);
    EXPECT_EQ(count, 0x1234);
    EXPECT_FLOAT_EQ(f, 5.0f);
    EXPECT_EQ(statistics(0, 0, 0, &u32, 4), 50u) << "channel 0";
    EXPECT_EQ(statistics(0, 0, 1, &u32, 3), 87u);
    EXPECT_EQ(d.ZentGetPanelModuleStatisticsValueEx(3, 0, 2, &count, &f), 50u);

    // Module 0 of a code-4 panel answers channel 1 itself: B capped for
    // two bytes, A in whole units.
    PanelSetup code4;
    code4.chipId = 0x7238;
    // Populating the panel again brings back module 0, which was removed above.
    zent::sim::populatePanel(*sim, 3, code4);
    // Counter A is 0x0FA3 = 4003 quarters, cut from 1000.75 to 1000. Counter B is 0x00010000, one
    // more than two bytes can hold, so a two-byte caller gets 0xFFFF rather than a wrapped 0.
    sim->setModuleAnswer(3, 117, 0x100, 0, 1, {0, 0, 0x0F, 0xA3, 0x00, 0x01, 0x00, 0x00});
    ASSERT_EQ(statistics(0, 0, 1, &u16, 2), 0u);
    EXPECT_EQ(u16, 0xFFFF);
    ASSERT_EQ(statistics(0, 0, 1, &u32, 4), 0u);
    EXPECT_EQ(u32, 0x10000u);
    ASSERT_EQ(statistics(1, 0, 1, &f, 4), 0u);
    EXPECT_FLOAT_EQ(f, 1000.0f) << "4003 / 4, whole units";

    // A code-1 chip from revision 2 refuses counters of module 0 beyond
    // channel 0: command 48 answers instead.
    PanelSetup code1;
    code1.chipId = 0x0DE0;
    code1.chipRevision = 2;
    code1.modules = 0;
    zent::sim::populatePanel(*sim, 3, code1);
    sim->clearLog();
    ASSERT_EQ(statistics(1, 0, 1, &f, 4), 0u);
    EXPECT_TRUE(commandLog(117).empty());
    EXPECT_EQ(commandLog(48).size(), 1u);
    uint32_t a = 0, b = 0;
    // The direct read reports the refusal as 1167; the statistics call above turns the same case
    // into the fallback.
    EXPECT_EQ(d.panels().readModuleCounters(3, 0, 1, a, b), 1167u);

    // Converter and placeholder identification.
    sim->setPanelRegister(3, 0x60, 0xABCD0205);
    EXPECT_EQ(statistics(0, 0, 1, &u32, 4), 50u);
    EXPECT_EQ(d.ZentGetPanelModuleStatisticsValueEx(3, 0, 1, &count, &f), 50u);
}

TEST_F(PanelTest, PanelFanValues)
{
    PanelSetup setup;
    setup.fanRpm = 1500;
    zent::CVlox& d = deviceWithPanel(3, setup);
    zent::PanelManager& pm = d.panels();
    // Status and warning start with values the calls must overwrite, so an untouched output shows
    // up.
    uint16_t speed = 0, status = 9;
    bool warning = true;
    ASSERT_EQ(pm.getPanelFanSpeed(speed, status), 0u);
    EXPECT_EQ(speed, 1500);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(pm.getPanelFanAlarm(warning), 0u);
    EXPECT_FALSE(warning);
    // In the upper half 0x1FFF, bit 12 is the warning and the low twelve bits count steps of 4
    // rpm: 4095 * 4 = 16380.
    sim->setPanelRegister(3, 0x64, 0x1FFF0026); // fan warning, 4095 * 4 rpm
    ASSERT_EQ(pm.getPanelFanSpeed(speed, status), 0u);
    EXPECT_EQ(speed, 16380);
    EXPECT_EQ(status, 2);
    ASSERT_EQ(pm.getPanelFanAlarm(warning), 0u);
    EXPECT_TRUE(warning);
    sim->setPanelRegister(3, 0x60, 0xABCD0205);
    EXPECT_EQ(pm.getPanelFanSpeed(speed, status), 50u) << "the placeholder identification";
    // The alarm is still answered for the placeholder identification, unlike the speed.
    EXPECT_EQ(pm.getPanelFanAlarm(warning), 0u);
    zent::sim::populatePanel(*sim, 15);
    pm.selectPanel(15);
    EXPECT_EQ(pm.getPanelFanAlarm(warning), 50u) << "the local panel";
    pm.selectPanel(9);
    EXPECT_EQ(pm.getPanelFanAlarm(warning), 50u) << "no panel counts as a converter";
}
