// Keys, key layers, key switches and LEDs of the selected panel, the
// controller's own keys and LEDs, and the enabling of the key interface.
#include "PanelTestSupport.h"

#include <zent/zent.h>

#include <cerrno>

using namespace zenttest;
using zent::sim::PanelSetup;

TEST_F(PanelTest, KeyMatrix)
{
    zent::CVlox& d = deviceWithPanel(3);
    // Keys read active low, so each register is loaded with the complement of its four key bytes:
    // ~0x04030201 must come back as 1, 2, 3, 4. All sixteen bytes differ, so a swapped byte or
    // register would show.
    sim->setPanelRegister(3, 0x70, ~0x04030201u);
    sim->setPanelRegister(3, 0x74, ~0x08070605u);
    sim->setPanelRegister(3, 0x78, ~0x0C0B0A09u);
    sim->setPanelRegister(3, 0x7C, ~0x800F0E0Du);
    // One byte longer than the matrix; the 0xEE left in keys[16] proves that nothing is written
    // past the given size.
    uint8_t keys[17];
    std::memset(keys, 0xEE, sizeof keys);
    sim->clearLog();
    ASSERT_EQ(d.ZentGetKeyMatrix(keys, 16), 0u);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(keys[i], i + 1) << "byte " << i << ": inverted, little-endian";
    EXPECT_EQ(keys[15], 0x80);
    EXPECT_EQ(keys[16], 0xEE);
    // One link check (register 0x6C) serves the whole matrix, but the panel is selected again
    // before each register read.
    EXPECT_EQ(lines(), (std::vector<std::string>{"sel 3", "r8 0x6c", "sel 3", "r32 0x70", "sel 3", "r32 0x74",
                                                 "sel 3", "r32 0x78", "sel 3", "r32 0x7c"}));
    std::memset(keys, 0xEE, sizeof keys);
    // A size that ends inside a register: 5 bytes take all of 0x70 and only the lowest byte of
    // 0x74.
    ASSERT_EQ(d.ZentGetKeyMatrix(keys, 5), 0u);
    EXPECT_EQ(keys[4], 5);
    EXPECT_EQ(keys[5], 0xEE) << "the first five bytes only";
    sim->clearLog();
    // Bad sizes and a null buffer are refused before the hardware is touched, hence the empty log.
    EXPECT_EQ(d.ZentGetKeyMatrix(keys, 17), 87u);
    EXPECT_EQ(d.ZentGetKeyMatrix(keys, 0), 87u);
    EXPECT_EQ(d.ZentGetKeyMatrix(nullptr, 4), 87u);
    EXPECT_TRUE(log().empty());
    // The read of the third register fails once. The error comes back as 1359, and 0x7C is no
    // longer read.
    sim->failNext(zent::kReadRegister32, 0x78, EIO, 1);
    EXPECT_EQ(d.ZentGetKeyMatrix(keys, 16), 1359u);
    EXPECT_EQ(log().back().key, 0x78u) << "stops at the failing register";

    // Single keys of the matrix.
    uint8_t pressed = 0xEE;
    // Key n is bit n mod 8 of byte n / 8. Key 0 is bit 0 of byte 0 (0x01, pressed) and key 1 its
    // clear neighbour; key 127 is bit 7 of byte 15 (0x80, pressed) and key 126 is bit 6, clear.
    ASSERT_EQ(d.ZentGetKey(0, &pressed), 0u);
    EXPECT_EQ(pressed, 1) << "byte 0 = 1";
    ASSERT_EQ(d.ZentGetKey(1, &pressed), 0u);
    EXPECT_EQ(pressed, 0);
    ASSERT_EQ(d.ZentGetKey(127, &pressed), 0u);
    EXPECT_EQ(pressed, 1);
    ASSERT_EQ(d.ZentGetKey(126, &pressed), 0u);
    EXPECT_EQ(pressed, 0);
    // 0x98 is a valid controller key number, as ControllerKeysAndLeds shows; it is refused here
    // only because register 192 does not say that the keys are enabled.
    sim->setRegister(192, 0x00); // controller keys not enabled
    EXPECT_EQ(d.ZentGetKey(0x98, &pressed), 87u);
    EXPECT_EQ(d.ZentGetKey(0, nullptr), 87u);

    // With 0x02 in the link register the link counts as down, and both ways of reading keys report
    // 1167 instead of stale key states.
    sim->setPanelRegister(3, 0x6C, 0x02);
    EXPECT_EQ(d.ZentGetKeyMatrix(keys, 16), 1167u);
    EXPECT_EQ(d.ZentGetKey(0, &pressed), 1167u);
}

TEST_F(PanelTest, KeyAndLedCounts)
{
    zent::CVlox& d = deviceWithPanel(3);
    // The key count follows this register, while the LED count below stays 16 whatever it holds.
    sim->setPanelRegister(3, 0x6A, 24);
    uint8_t n = 0;
    ASSERT_EQ(d.ZentGetKeyCount(&n), 0u);
    EXPECT_EQ(n, 24);
    ASSERT_EQ(d.ZentGetLedCount(&n), 0u);
    EXPECT_EQ(n, 16);
    // From here on results are four bytes wide. Filling w with 0xEE shows that all four bytes of
    // w[0] are written and that w[1] is left alone.
    setWidth(4);
    uint32_t w[2] = {0xEEEEEEEE, 0xEEEEEEEE};
    ASSERT_EQ(d.ZentGetKeyCount(w), 0u);
    EXPECT_EQ(w[0], 24u);
    EXPECT_EQ(w[1], 0xEEEEEEEEu);
    // No panel was set up as number 9, so both counts end with 55.
    d.panels().selectPanel(9);
    EXPECT_EQ(d.ZentGetKeyCount(w), 55u);
    EXPECT_EQ(d.ZentGetLedCount(w), 55u);

    // The C functions answer the other way round: 1 for success, 0 for failure with the reason in
    // errno. errno is cleared first so that EINVAL can only stem from the call under test.
    void* h = nullptr;
    ASSERT_EQ(ZentXOpen(&h), 1);
    errno = 0;
    EXPECT_EQ(ZentXGetKeyCount(h, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    // The handle selects its panel itself; the device object above still stands on panel 9.
    ASSERT_EQ(ZentXSelectPanel(h, 3), 1);
    ASSERT_EQ(ZentXGetKeyCount(h, w), 1);
    EXPECT_EQ(w[0], 24u);
    ZentXClose(h);
}

TEST_F(PanelTest, ControllerKeysAndLeds)
{
    zent::CVlox& d = deviceWithPanel(3);
    sim->setRegister(192, 0x01);
    // The keys are active low and run against the bit order: bit = 31 - (key mod 32). 0x9F mod 32
    // is 31, giving bit 0; 0x98 mod 32 is 24, giving bit 7. 0x7E has just these two clear.
    sim->setRegister(222, 0x7E); // bits 0 and 7 clear: keys 0x9F and 0x98 pressed
    uint8_t pressed = 0;
    const struct {
        uint8_t key;
        uint8_t pressed;
    } keys[] = {{0x9F, 1}, {0x98, 1}, {0x9E, 0}, {0x99, 0}};
    for (const auto& k : keys) {
        ASSERT_EQ(d.ZentGetKey(k.key, &pressed), 0u) << std::hex << int(k.key);
        EXPECT_EQ(pressed, k.pressed) << std::hex << int(k.key);
    }
    EXPECT_EQ(d.ZentGetKey(0x97, &pressed), 87u) << "no controller key has this number";
    EXPECT_EQ(d.ZentGetKey(0x80, &pressed), 87u);
    // Enabled means exactly 0x01 in the low byte. 0xFF and 0x55 also have bit 0 set and are
    // refused all the same, so a test of bit 0 alone would be wrong.
    for (uint32_t notEnabled : {0x00u, 0xFFu, 0x55u, 0x02u}) {
        sim->setRegister(192, notEnabled);
        EXPECT_EQ(d.ZentGetKey(0x9F, &pressed), 87u) << std::hex << notEnabled;
    }
    sim->setRegister(192, 0x01);
    // A failing read of the key register is reported as 1359 and is not taken for a released key.
    sim->failNext(zent::kReadRegister8, 222, EIO, 1);
    EXPECT_EQ(d.ZentGetKey(0x9F, &pressed), 1359u);

    // LEDs: bit 31 - (n mod 32) of register 220.
    sim->setRegister(220, 0x00);
    // 0x98 mod 32 is 24, so bit 31 - 24 = 7 is set (0x80). LED 0x9F then adds bit 0 for 0x81: each
    // call reads the register and changes its own bit only.
    ASSERT_EQ(d.ZentSetLed(0, 0x98, 3), 0u);
    EXPECT_EQ(sim->getRegister(220), 0x80u);
    ASSERT_EQ(d.ZentSetLed(0, 0x9F, 3), 0u);
    EXPECT_EQ(sim->getRegister(220), 0x81u);
    ASSERT_EQ(d.ZentSetLed(0, 0x98, 0), 0u);
    EXPECT_EQ(sim->getRegister(220), 0x01u);
    uint8_t state = 0xEE;
    // A set bit reads back as 3, the same value that switches the LED on, and a clear bit as 0.
    ASSERT_EQ(d.ZentGetLed(0, 0x9F, &state), 0u);
    EXPECT_EQ(state, 3);
    ASSERT_EQ(d.ZentGetLed(0, 0x98, &state), 0u);
    EXPECT_EQ(state, 0);
    sim->clearLog();
    // A controller LED has one bit, so it knows only the states 0 and 3, and it exists on layer 0
    // only. Anything else is refused before the register is read.
    EXPECT_EQ(d.ZentSetLed(0, 0x98, 1), 87u);
    EXPECT_EQ(d.ZentSetLed(1, 0x98, 3), 87u);
    EXPECT_EQ(d.ZentGetLed(1, 0x98, &state), 87u);
    EXPECT_TRUE(log().empty());
    // Numbers below 0x98 reach no bit: reading gives 0, writing rewrites
    // the register unchanged.
    sim->setRegister(220, 0xFF);
    // 0x80 mod 32 is 0, which asks for bit 31 of an eight-bit register.
    ASSERT_EQ(d.ZentGetLed(0, 0x80, &state), 0u);
    EXPECT_EQ(state, 0);
    sim->clearLog();
    // 0x90 mod 32 is 16, giving bit 15. Clearing it leaves 0xFF as it was, yet the write still
    // goes out, as the last log line shows.
    ASSERT_EQ(d.ZentSetLed(0, 0x90, 0), 0u);
    EXPECT_EQ(sim->getRegister(220), 0xFFu);
    EXPECT_EQ(lines().back(), "w8 0xdc=0xff");
}

TEST_F(PanelTest, LedsOfThePanel)
{
    zent::CVlox& d = deviceWithPanel(3);
    sim->clearLog();
    // A single LED travels as a command of full length: 16 bytes, with the state in byte 0 and the
    // LED number, 5, in the command's index.
    ASSERT_EQ(d.ZentSetLed(0, 5, 2), 0u);
    auto w = commandLog(64);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(shortLine(w[0]), "cw 64/5/3/3");
    EXPECT_EQ(w[0].length, 16u);
    EXPECT_EQ(w[0].data[0], 2);
    EXPECT_EQ(lines().front(), "sel 3") << "the link is checked first";
    uint8_t state = 0;
    ASSERT_EQ(d.ZentGetLed(0, 5, &state), 0u);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(shortLine(commandLog(64).back()), "cr 64/5/3/3");
    // Each LED takes two bits, so four share a byte: 5 / 4 = 1 is the byte and (5 mod 4) * 2 = 2
    // the shift.
    EXPECT_EQ(sim->getLeds(3, 0)[1], 0x02 << 2) << "LED 5: byte 1, bits 2-3";

    // Layers 1-3 need the controller's layer support.
    setKeyLayerRegister(0);
    // Without bit 16 in the layer register every layer above 0 answers 50, for reading as for
    // writing.
    EXPECT_EQ(d.ZentSetLed(2, 5, 1), 50u);
    EXPECT_EQ(d.ZentGetLed(3, 5, &state), 50u);
    setKeyLayerRegister(1u << 16);
    ASSERT_EQ(d.ZentSetLed(2, 5, 1), 0u);
    // The command number is 64 plus the layer, so layer 2 uses 66.
    EXPECT_EQ(shortLine(commandLog(66).back()), "cw 66/5/3/3");
    ASSERT_EQ(d.ZentGetLed(2, 5, &state), 0u);
    EXPECT_EQ(state, 1);
    sim->clearLog();
    // Layers and states both run from 0 to 3. A value of 4, like a null result pointer, is refused
    // with 87 before the link check.
    EXPECT_EQ(d.ZentSetLed(4, 5, 1), 87u);
    EXPECT_EQ(d.ZentSetLed(0, 5, 4), 87u);
    EXPECT_EQ(d.ZentGetLed(4, 5, &state), 87u);
    EXPECT_EQ(d.ZentGetLed(0, 5, nullptr), 87u);
    EXPECT_TRUE(log().empty());
    d.panels().selectPanel(9);
    EXPECT_EQ(d.ZentSetLed(0, 5, 1), 55u);
}

TEST_F(PanelTest, LedMatrixIndexTable)
{
    zent::CVlox& d = deviceWithPanel(3);
    // Each byte gets its own value, 0xA0 to 0xBF, so a state sent from the wrong offset is
    // noticed.
    std::vector<uint8_t> states(32);
    for (size_t i = 0; i < states.size(); ++i)
        states[i] = static_cast<uint8_t>(0xA0 + i);
    // One byte holds four LEDs and one command 16 bytes, so up to 64 LEDs. The index carries the
    // number of LEDs minus one in its high byte and the first LED in its low byte. Size 1 gives
    // 0x0300; size 17 gives 0x3F00 followed by 0x0340, three being 4 * 1 - 1 and 0x40 being LED
    // 64.
    for (uint32_t size = 1; size <= 32; ++size) {
        sim->clearLog();
        ASSERT_EQ(d.ZentSetLedMatrix(0, states.data(), size), 0u) << size;
        auto w = commandLog(64);
        std::vector<uint16_t> indexes;
        for (const auto& e : w)
            indexes.push_back(static_cast<uint16_t>(e.index));
        std::vector<uint16_t> expected;
        if (size >= 16)
            expected.push_back(0x3F00);
        else
            expected.push_back(static_cast<uint16_t>((4 * size - 1) << 8));
        if (size == 32)
            expected.push_back(0x3F40);
        else if (size >= 17)
            expected.push_back(static_cast<uint16_t>((4 * (size - 16) - 1) << 8 | 0x40));
        EXPECT_EQ(indexes, expected) << "size " << size;
        // Only states the caller gave are sent; the rest of the 16 bytes is 0.
        const uint32_t first = std::min<uint32_t>(size, 16);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(w[0].data[i], i < first ? states[i] : 0) << "size " << size << " byte " << i;
        if (size > 16) {
            for (uint32_t i = 0; i < 16; ++i)
                EXPECT_EQ(w[1].data[i], i < size - 16 ? states[16 + i] : 0) << "size " << size << " byte " << i;
        }
    }
    EXPECT_EQ(d.ZentSetLedMatrix(0, states.data(), 20), 0u);
    EXPECT_EQ(commandLog(64).back().index, 0x0F40u) << "4 * (20 - 16) - 1 = 15 LEDs";

    sim->clearLog();
    EXPECT_EQ(d.ZentSetLedMatrix(0, states.data(), 0), 87u) << "no states to send";
    EXPECT_EQ(d.ZentSetLedMatrix(0, states.data(), 33), 87u);
    EXPECT_EQ(d.ZentSetLedMatrix(4, states.data(), 4), 87u);
    EXPECT_EQ(d.ZentSetLedMatrix(0, nullptr, 4), 87u);
    EXPECT_TRUE(log().empty());

    // Reading: one command for up to 16 bytes, two above.
    ASSERT_EQ(d.ZentSetLedMatrix(0, states.data(), 32), 0u);
    // One spare byte at the end again catches a read that writes too far.
    std::vector<uint8_t> back(33, 0xEE);
    sim->clearLog();
    ASSERT_EQ(d.ZentGetLedMatrix(0, back.data(), 16), 0u);
    EXPECT_EQ(commandLog(64).size(), 1u);
    EXPECT_EQ(commandLog(64)[0].index, 0x3F00u);
    EXPECT_EQ(back[16], 0xEE);
    sim->clearLog();
    ASSERT_EQ(d.ZentGetLedMatrix(0, back.data(), 32), 0u);
    ASSERT_EQ(commandLog(64).size(), 2u);
    EXPECT_EQ(commandLog(64)[1].index, 0x3F40u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 32), states) << "the states written come back";
    EXPECT_EQ(back[32], 0xEE);
    EXPECT_EQ(d.ZentGetLedMatrix(0, back.data(), 0), 87u);
    EXPECT_EQ(d.ZentGetLedMatrix(0, back.data(), 33), 87u);
    setKeyLayerRegister(0);
    EXPECT_EQ(d.ZentGetLedMatrix(1, back.data(), 4), 50u);
    EXPECT_EQ(d.ZentSetLedMatrix(1, states.data(), 4), 50u);
    // The first of the two read commands fails; the call then reports the error as a whole instead
    // of a half-filled success.
    sim->failNext(zent::kReadCommand, 64, EIO, 1);
    EXPECT_EQ(d.ZentGetLedMatrix(0, back.data(), 32), 1359u);
}

TEST_F(PanelTest, KeyLayersSwitchesAndEnabling)
{
    zent::CVlox& d = deviceWithPanel(3);
    // 0x25 is binary 10 0101: the low three bits are 5, bits 4-5 are 2. Bit 16 is the layer
    // support that the setters and the key switches ask for.
    setKeyLayerRegister(1u << 16 | 0x25); // layer 5 in bits 0-2, mode 2 in bits 4-5
    uint8_t layer = 0;
    ASSERT_EQ(d.ZentGetKeyLayer(&layer), 0u);
    EXPECT_EQ(layer, 5);
    uint8_t mode = 0;
    ASSERT_EQ(d.ZentGetKeyLayerMode(&mode), 0u);
    EXPECT_EQ(mode, 2);
    sim->clearLog();
    // Setting accepts layers 0 to 3 only, although the layer just read was 5.
    EXPECT_EQ(d.ZentSetKeyLayer(4), 87u);
    EXPECT_TRUE(log().empty());
    ASSERT_EQ(d.ZentSetKeyLayer(2), 0u);
    auto c = commandLog(24);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(shortLine(c[0]), "cw 24/0/0/1");
    EXPECT_EQ(std::vector<uint8_t>(c[0].data, c[0].data + 4), (std::vector<uint8_t>{2, 0, 0, 0}));

    // Key switches: active low, one byte; the rest of the buffer zeroed.
    sim->setPanelRegister(3, 0x69, 0xF5);
    uint8_t switches[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(d.ZentGetKeySwitches(switches, 3), 0u);
    EXPECT_EQ(switches[0], 0x0A);
    EXPECT_EQ(switches[1], 0);
    EXPECT_EQ(switches[2], 0);
    EXPECT_EQ(switches[3], 0xEE);
    EXPECT_EQ(d.ZentGetKeySwitches(switches, 4), 87u);
    EXPECT_EQ(d.ZentGetKeySwitches(switches, 0), 87u);

    setKeyLayerRegister(0);
    sim->clearLog();
    EXPECT_EQ(d.ZentSetKeyLayer(1), 50u);
    EXPECT_EQ(d.ZentGetKeySwitches(switches, 1), 50u);
    // Only commands are looked at, so reading the support register is still allowed.
    EXPECT_TRUE(commands().empty());
    ASSERT_EQ(d.ZentSetKeyLayer(0), 0u) << "layer 0 always";

    // Enabling keys of the selected panel: bit 3 of the key-disable word.
    ASSERT_TRUE(sim->setCommand(25, 0, 0, 1, {0xFF, 0xFF, 0x12, 0x34}));
    uint8_t enabled = 0xEE;
    ASSERT_EQ(d.ZentAreKeysEnabled(&enabled), 0u);
    EXPECT_EQ(enabled, 0);
    ASSERT_EQ(d.ZentEnableKeys(true), 0u);
    EXPECT_EQ(*sim->getCommand(25, 0, 0, 1), (std::vector<uint8_t>{0xFF, 0xF7, 0x12, 0x34}))
        << "bit 3 cleared, the other bits and bytes kept";
    ASSERT_EQ(d.ZentAreKeysEnabled(&enabled), 0u);
    EXPECT_EQ(enabled, 1);
    d.panels().selectPanel(12);
    // Panel 12's bit is already set, so disabling it leaves the word unchanged.
    ASSERT_EQ(d.ZentEnableKeys(false), 0u);
    EXPECT_EQ(*sim->getCommand(25, 0, 0, 1), (std::vector<uint8_t>{0xFF, 0xF7, 0x12, 0x34}));
    ASSERT_EQ(d.ZentEnableKeys(true), 0u);
    EXPECT_EQ(*sim->getCommand(25, 0, 0, 1), (std::vector<uint8_t>{0xEF, 0xF7, 0x12, 0x34}));
    EXPECT_EQ(d.ZentAreKeysEnabled(nullptr), 87u);
}

TEST_F(PanelTest, EnableTiSequence)
{
    zent::CVlox& d = device();
    sim->setRegister(220, 0xFF);
    sim->setRegister(192, 0x0000);
    sim->clearLog();
    // 0xAA and then 0x55 unlock the register, an eight-bit read confirms that the keys are
    // enabled, and the flags are then merged into the 32-bit value: 1 | 0x1000 = 0x1001. The order
    // matters, since the flags are written only once the unlocking has been confirmed.
    ASSERT_EQ(d.ZentEnableTi(true, 0x1000), 0u);
    EXPECT_EQ(lines(), (std::vector<std::string>{"w8 0xc0=0xaa", "w8 0xc0=0x55", "r8 0xc0", "r32 0xc0",
                                                 "w32 0xc0=0x1001", "r8 0xdc", "w8 0xdc=0xe0"}));
    EXPECT_EQ(sim->getRegister(220), 0xE0u) << "controller LEDs 0-4 off";
    uint8_t pressed = 0;
    sim->setRegister(222, 0xFE);
    ASSERT_EQ(d.ZentGetKey(0x9F, &pressed), 0u) << "the controller's keys are enabled now";
    EXPECT_EQ(pressed, 1);

    sim->clearLog();
    ASSERT_EQ(d.ZentEnableTi(true, 0x0002), 0u);
    EXPECT_EQ(lines().size(), 5u) << "without flag 0x1000 the LEDs stay";
    // 0x1000 from the first call is still there, because flags are added to what the register
    // holds: 0x1001 | 2 = 0x1003.
    EXPECT_EQ(lines().back(), "w32 0xc0=0x1003");

    sim->clearLog();
    ASSERT_EQ(d.ZentEnableTi(false, 0x1000), 0u);
    // Disabling is one byte write without unlocking, and flag 0x1000 has no effect on the LEDs
    // here.
    EXPECT_EQ(lines(), (std::vector<std::string>{"w8 0xc0=0x0"}));
    sim->failNext(zent::kWriteRegister8, 192, EIO, 1);
    EXPECT_EQ(d.ZentEnableTi(false, 0), 0u) << "disabling reports success whatever the write answers";

    // The last argument lets one matching write pass, so 0xAA succeeds and 0x55 fails.
    sim->failNext(zent::kWriteRegister8, 192, EIO, 1, -1, 1);
    EXPECT_EQ(d.ZentEnableTi(true, 0), 1359u) << "the second unlock write fails";
    // A failed confirming read counts as "not enabled" and gives 50, whereas failed writes give
    // 1359.
    sim->failNext(zent::kReadRegister8, 192, EIO, 1);
    EXPECT_EQ(d.ZentEnableTi(true, 0), 50u) << "the keys do not read as enabled";
    sim->failNext(zent::kWriteRegister32, 192, EIO, 1);
    EXPECT_EQ(d.ZentEnableTi(true, 0), 1359u);
}

TEST_F(PanelHypervisorTest, KeyAndLedWritesAreArbitrated)
{
    zent::CVlox& d = deviceWithPanel(3);
    ASSERT_TRUE(sim->setCommand(25, 0, 0, 1, {0, 0, 0, 0}));
    // The counters start after the setup, so they cover just the four calls below. Each of them
    // writes to the device, and the zero at the end means that no access fell outside a claim.
    sim->resetArbitrationCounters();
    uint8_t states[20] = {};
    ASSERT_EQ(d.ZentSetLedMatrix(0, states, 20), 0u);
    ASSERT_EQ(d.ZentEnableTi(true, 0x1000), 0u);
    ASSERT_EQ(d.ZentEnableKeys(true), 0u);
    ASSERT_EQ(d.ZentSetLed(0, 0x98, 3), 0u);
    EXPECT_EQ(sim->arbitration().violations, 0u);
}
