// The modules behind a panel: the exchange that reaches them, versions,
// names, factory, firmware and hardware values, data blocks and their
// checks, the panel data block cache, panel flags, the link version, the
// preparation of panel images, and two processes reading panels at once.
#include "PanelTestSupport.h"

#include <zent/zent.h>

#include <sys/mman.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>

using namespace zenttest;
using zent::Code;
using zent::sim::PanelSetup;

TEST(ZentPanelFormats, ModuleVersionDigits)
{
    // The four characters are read as one decimal number up to the first non-digit, then split by
    // 100: "0123" is 123, so 1 and 23, while "12a4" is 12, so 0 and 12. A plus sign is accepted; a
    // minus sign or a leading blank gives 0.
    const struct {
        const char chars[5];
        uint32_t major, minor;
    } cases[] = {{"0123", 1, 23}, {"12a4", 0, 12}, {"9999", 99, 99}, {"+123", 1, 23}, {"-012", 0, 0},
                 {"+abc", 0, 0},  {"abcd", 0, 0},  {" 123", 0, 0},  {"0007", 0, 7},  {"5\0\0\0", 0, 5},
                 {"1200", 12, 0}};
    for (const auto& c : cases) {
        uint8_t block[16] = {'L', 'K', '0', '2'};
        // Only four characters are copied, without a NUL: the version digits fill bytes 4-7 right
        // behind the four-letter code.
        std::memcpy(block + 4, c.chars, 4);
        zent::ModuleVersion v = zent::moduleVersionOf(block);
        EXPECT_STREQ(v.code, "LK02");
        EXPECT_EQ(v.major, c.major) << c.chars;
        EXPECT_EQ(v.minor, c.minor) << c.chars;
    }
}

TEST(ZentPanelFormats, HeadValidationTable)
{
    using zent::sim::headBlock;
    using zent::sim::moduleDataBlock;
    // Takes the block by value and flips one bit, so the caller's block stays intact and just one
    // rule is violated.
    auto broken = [](std::vector<uint8_t> b, size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    std::vector<uint8_t> noMarker = moduleDataBlock(0, 256);
    noMarker[130] = 0;
    std::vector<uint8_t> wrongTag = moduleDataBlock(2, 2048);
    wrongTag[9] = 0xB3;
    std::vector<uint8_t> noHead = moduleDataBlock(0, 1024);
    noHead[256] = 'h';
    std::vector<uint8_t> headTooLong = headBlock(100, 1);
    // Byte 8 is the high byte of the length: 0x0064 becomes 0x0864, which is 2148. A sum over
    // bytes that were not read cannot be checked, so such a block passes.
    headTooLong[8] = 0x08; // claims 2148 bytes: only the tag is checked
    // Two layouts are tested. Modules 1, 3 and 4 begin with the head, which is checked from 12
    // bytes on. Modules 0 and 2 have 256 bytes in front of it and are checked from that size on,
    // module 0 by its marker as well. Shorter reads pass unchecked, and every violation gives 23.
    const struct {
        const char* what;
        uint8_t module;
        std::vector<uint8_t> block;
        Code code;
    } cases[] = {
        {"module 1 intact", 1, headBlock(2048, 1), 0},
        {"module 1 sum", 1, broken(headBlock(2048, 1), 700), 23},
        {"module 1 tag", 1, broken(headBlock(2048, 1), 3), 23},
        {"module 1, 11 bytes unchecked", 1, std::vector<uint8_t>(11, 0x5A), 0},
        {"module 1, 12 bytes need the tag", 1, std::vector<uint8_t>(12, 0x5A), 23},
        {"module 1 length beyond the read", 1, headTooLong, 0},
        {"module 3 intact", 3, headBlock(1024, 3), 0},
        {"module 4 sum", 4, broken(headBlock(2048, 4), 11), 23},
        {"module 0 below 256 unchecked", 0, std::vector<uint8_t>(255, 0x11), 0},
        {"module 0 marker", 0, noMarker, 23},
        {"module 0, 256 bytes", 0, moduleDataBlock(0, 256), 0},
        {"module 0 intact", 0, moduleDataBlock(0, 1024), 0},
        {"module 0 HEAD missing", 0, noHead, 23},
        {"module 0 HEAD sum", 0, broken(moduleDataBlock(0, 1024), 900), 23},
        {"module 2 intact", 2, moduleDataBlock(2, 2048), 0},
        {"module 2 tag", 2, wrongTag, 23},
        {"module 2 has no marker check", 2, broken(moduleDataBlock(2, 256), 130), 0},
        {"module 2 below 256 unchecked", 2, std::vector<uint8_t>(200, 0), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zent::checkModuleDataBlock(c.module, c.block.data(), static_cast<uint32_t>(c.block.size())), c.code)
            << c.what;
    // A module 0 block of 268 bytes must carry HEAD at 256.
    std::vector<uint8_t> b = moduleDataBlock(0, 256);
    // 268 is 256 + 12, the smallest size at which a whole head fits behind the first part. The
    // twelve zero bytes carry no tag and are refused until a real head is copied in.
    b.resize(268, 0);
    EXPECT_EQ(zent::checkModuleDataBlock(0, b.data(), 268), 23u);
    std::vector<uint8_t> h = headBlock(12, 1);
    std::memcpy(b.data() + 256, h.data(), 12);
    EXPECT_EQ(zent::checkModuleDataBlock(0, b.data(), 268), 0u);
    EXPECT_EQ(zent::checkModuleDataBlock(0, b.data(), 267), 0u);
}

TEST(ZentPanelFormats, Crc16)
{
    const char* text = "123456789";
    EXPECT_EQ(zent::crc16(reinterpret_cast<const uint8_t*>(text), 9), 0xAEE7);
    // Continued from block to block.
    uint16_t crc = zent::crc16(reinterpret_cast<const uint8_t*>(text), 4);
    EXPECT_EQ(zent::crc16(reinterpret_cast<const uint8_t*>(text) + 4, 5, crc), 0xAEE7);
}

TEST_F(PanelTest, ModuleExchangeSequence)
{
    zent::CVlox& d = deviceWithPanel(3);
    sim->clearLog();
    zent::ModuleVersion v{};
    ASSERT_EQ(d.panels().readPanelModuleVersion(3, 1, v), 0u);
    // An exchange checks the link, chooses the panel with command 127, checks the link again and
    // only then sends the actual command.
    EXPECT_EQ(lines(), exchangeLines(3, "cr 122/0/1/0"));
    EXPECT_STREQ(v.code, "LK02");
    EXPECT_EQ(v.major, 2u);
    EXPECT_EQ(v.minor, 3u);
    EXPECT_EQ(sim->chosenPanel(), 3u);
    // The semaphore is back at 1, so the exchange has given up the lock it held.
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);

    // The first failing step ends the exchange; the lock is free again.
    const struct {
        // The request and key pick the access that fails, skip lets earlier matching ones pass,
        // and lines is the length of the log up to and including the failure.
        unsigned long request;
        int32_t key;
        int skip;
        size_t lines;
        Code code;
    } steps[] = {{zent::kReadRegister8, 0x6C, 0, 2, 1359},
                 {zent::kWriteCommand, 127, 0, 3, 1359},
                 {zent::kReadRegister8, 0x6C, 1, 5, 1359},
                 {zent::kReadCommand, 122, 0, 6, 1359}};
    for (const auto& s : steps) {
        sim->failNext(static_cast<uint32_t>(s.request), s.key, EIO, 1, -1, static_cast<uint32_t>(s.skip));
        sim->clearLog();
        EXPECT_EQ(d.panels().readPanelModuleVersion(3, 1, v), s.code);
        EXPECT_EQ(lines().size(), s.lines) << shortLine(sim->log().back());
        // Checked after each failure: a lock kept on an error path would block the next exchange,
        // in this process or another.
        EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
    }
}

TEST_F(PanelHypervisorTest, ModuleExchangeHoldsOneClaim)
{
    zent::CVlox& d = deviceWithPanel(3);
    sim->clearLog();
    sim->resetArbitrationCounters();
    zent::ModuleVersion v{};
    ASSERT_EQ(d.panels().readPanelModuleVersion(3, 1, v), 0u);
    // The claim has to span the whole exchange. The chosen panel is one setting for the entire
    // controller, so another party getting in between command 127 and the read could redirect the
    // answer to a different panel.
    std::vector<std::string> expected = exchangeLines(3, "cr 122/0/1/0");
    expected.insert(expected.begin(), "claim");
    expected.push_back("release");
    EXPECT_EQ(lines(), expected);
    auto a = sim->arbitration();
    EXPECT_EQ(a.grants, 1u);
    EXPECT_EQ(a.violations, 0u) << "every access of the exchange inside the one claim";
}

TEST_F(PanelTest, ModulePresence)
{
    PanelSetup setup;
    // One bit per module: 0x01 leaves only module 0 to answer.
    setup.modules = 0x01;
    zent::CVlox& d = deviceWithPanel(3, setup);
    zent::PanelManager& pm = d.panels();
    sim->clearLog();
    EXPECT_TRUE(pm.isPanelModulePresent(3, 0));
    EXPECT_EQ(lines(), exchangeLines(3, "cr 113/256/0/0"));
    sim->clearLog();
    EXPECT_FALSE(pm.isPanelModulePresent(3, 1));
    // The entry ending in !95 is the presence read that got no answer. The version read that
    // follows needs a fresh link check but no new panel choice, because it runs within the same
    // exchange.
    std::vector<std::string> expected = exchangeLines(3, "cr 113/256/1/0 !95");
    for (const char* l : {"sel 3", "r8 0x6c", "cr 122/0/1/0 !95"})
        expected.push_back(l);
    EXPECT_EQ(lines(), expected) << "a module that does not answer is asked for its version once";
    // With the link down the exchange ends at its first check: no panel is chosen, and the module
    // counts as absent.
    sim->setPanelRegister(3, 0x6C, 0x02);
    sim->clearLog();
    EXPECT_FALSE(pm.isPanelModulePresent(3, 0));
    EXPECT_EQ(lines(), (std::vector<std::string>{"sel 3", "r8 0x6c"}));
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
}

TEST_F(PanelTest, ModuleNames)
{
    zent::CVlox& d = device();
    // Modules 0 to 4 have fixed names, and other numbers fall back to "module n". The function
    // only composes text, so panels that do not exist, such as 200, get a name too.
    const struct {
        uint8_t panel, module;
        const char* name;
    } cases[] = {{3, 0, "Panel 3"}, {3, 1, "Panel Link 3"}, {3, 2, "VNX Converter 3"}, {3, 3, "Expansion Unit 3"},
                 {3, 4, "HDBaseT 3"}, {3, 7, "Panel 3 module 7"}, {200, 0, "Panel 200"}, {12, 255, "Panel 12 module 255"}};
    for (const auto& c : cases) {
        char name[32];
        ASSERT_EQ(d.ZentGetPanelModuleName(c.panel, c.module, name, sizeof name), 0u);
        EXPECT_STREQ(name, c.name);
        // The size includes the NUL. "Panel 3" needs 8 bytes; with 7 the result is 234 and the
        // buffer holds the first six characters and the NUL.
        const auto fit = static_cast<uint32_t>(std::strlen(c.name) + 1);
        EXPECT_EQ(d.ZentGetPanelModuleName(c.panel, c.module, name, fit), 0u) << "exactly fits";
        EXPECT_EQ(d.ZentGetPanelModuleName(c.panel, c.module, name, fit - 1), 234u) << "one short";
        EXPECT_EQ(std::strlen(name), fit - 2) << "cut and terminated";
    }
    char name[32];
    EXPECT_EQ(d.ZentGetPanelModuleName(3, 0, name, 0), 87u);
    EXPECT_EQ(d.ZentGetPanelModuleName(3, 0, nullptr, 8), 87u);
    // With option 1 set to 2 even a large buffer ends with 1359. A buffer of one byte is refused
    // with 87 instead, so the size is examined first.
    uint32_t two = 2;
    zent::libConfig().set(1, &two, 4);
    EXPECT_EQ(d.ZentGetPanelModuleName(3, 0, name, sizeof name), 1359u);
    EXPECT_EQ(d.ZentGetPanelModuleName(3, 0, name, 1), 87u) << "a buffer below the encoding";
}

TEST_F(PanelTest, ChecksOfThePanelModuleValues)
{
    zent::CVlox& d = deviceWithPanel(3);
    // Panel 15 is really there, which shows that it is refused for its number and not for being
    // absent.
    zent::sim::populatePanel(*sim, 15);
    PanelSetup down;
    down.linkUp = false;
    zent::sim::populatePanel(*sim, 4, down);
    uint8_t buf[8];
    // Each row breaks one condition only, so the code can be traced to that condition. All five
    // functions below must answer a row alike.
    const struct {
        const char* what;
        uint8_t panel, module, channel;
        void* out;
        uint32_t size;
        Code code;
    } cases[] = {{"panel 16", 16, 0, 0, buf, 4, 87}, {"module 5", 3, 5, 0, buf, 4, 87},
                 {"channel 4", 3, 0, 4, buf, 4, 87}, {"null", 3, 0, 0, nullptr, 4, 87},
                 {"size 0", 3, 0, 0, buf, 0, 87},    {"local panel", 15, 0, 0, buf, 4, 50},
                 {"no panel", 9, 0, 0, buf, 4, 55},  {"link down", 4, 0, 0, buf, 4, 1167}};
    for (const auto& c : cases) {
        sim->clearLog();
        EXPECT_EQ(d.ZentGetPanelModuleFactoryValue(0, c.panel, c.module, c.channel, c.out, c.size), c.code) << c.what;
        EXPECT_EQ(d.ZentGetPanelModuleFirmwareValue(0, c.panel, c.module, c.channel, c.out, c.size), c.code)
            << c.what;
        // The hardware value is asked with id 1, one it knows; an unknown id would give 87 on its
        // own and hide the check under test.
        EXPECT_EQ(d.ZentGetPanelModuleHardwareValue(1, c.panel, c.module, c.channel, c.out, c.size), c.code)
            << c.what;
        EXPECT_EQ(d.ZentGetPanelModuleTemperatureValue(0, c.panel, c.module, c.channel, c.out, c.size), c.code)
            << c.what;
        EXPECT_EQ(d.ZentGetPanelModuleStatisticsValue(0, c.panel, c.module, c.channel, c.out, c.size), c.code)
            << c.what;
        // 87 and 50 are decided from the arguments alone, so nothing may reach the device. 55 and
        // 1167 depend on the panel's registers and leave entries in the log.
        if (c.code == 87 || c.code == 50) {
            EXPECT_TRUE(log().empty()) << c.what;
        }
    }
    int32_t count = 0;
    float scaled = 0;
    // This variant has no size argument, but channel, pointer, local panel and missing panel are
    // judged as above.
    EXPECT_EQ(d.ZentGetPanelModuleStatisticsValueEx(3, 0, 4, &count, &scaled), 87u);
    EXPECT_EQ(d.ZentGetPanelModuleStatisticsValueEx(3, 0, 1, nullptr, &scaled), 87u);
    EXPECT_EQ(d.ZentGetPanelModuleStatisticsValueEx(15, 0, 1, &count, &scaled), 50u);
    EXPECT_EQ(d.ZentGetPanelModuleStatisticsValueEx(9, 0, 1, &count, &scaled), 55u);
}

TEST_F(PanelTest, FactoryValuesOfAModule)
{
    PanelSetup setup;
    setup.modules = 0x0F;
    zent::CVlox& d = deviceWithPanel(3, setup);
    // Fixes the panel at 3 and the channel at 0, leaving the type, module, buffer and size to
    // vary.
    auto factory = [&](uint32_t type, uint8_t module, void* out, uint32_t size) {
        return d.ZentGetPanelModuleFactoryValue(type, 3, module, 0, out, size);
    };
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    char text[64];
    ASSERT_EQ(factory(0, 1, &u32, 4), 0u);
    EXPECT_EQ(u32, 0x10000301u);
    ASSERT_EQ(factory(1, 1, &u16, 2), 0u);
    EXPECT_EQ(u16, 0x0101);
    ASSERT_EQ(factory(2, 1, &u32, 4), 0u);
    EXPECT_EQ(u32, 0x20000003u);
    ASSERT_EQ(factory(3, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "B003");
    ASSERT_EQ(factory(4, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "MOD1-PNL03");
    ASSERT_EQ(factory(5, 2, text, sizeof text), 0u);
    EXPECT_STREQ(text, "Simulated module 2 of panel 3") << "41 bytes read in three pieces";
    EXPECT_EQ(commandLog(113).back().index, 0x502u);
    ASSERT_EQ(factory(6, 1, &u32, 4), 0u);
    EXPECT_EQ(u32, 0x30000003u);
    ASSERT_EQ(factory(7, 1, &u16, 2), 0u);
    EXPECT_EQ(u16, 0x0201);
    ASSERT_EQ(factory(8, 0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "1.0") << "module 0: byte 5 of the header block";
    // Module 0 has 256 bytes in front of its head and the other modules do not, so its read starts
    // at index 16 and that of module 1 at index 0.
    EXPECT_EQ(commandLog(115).back().index, 16u);
    ASSERT_EQ(factory(8, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "1.1") << "module 1: byte 5 of the data block";
    EXPECT_EQ(commandLog(115).back().index, 0u);
    // Type 10 tells the size of the module's data block, which is also the upper limit for reading
    // that block with type 9.
    ASSERT_EQ(factory(10, 3, &u16, 2), 0u);
    EXPECT_EQ(u16, 1024);
    ASSERT_EQ(factory(10, 0, &u16, 4), 0u) << "size at least 2";
    EXPECT_EQ(u16, 1024);
    ASSERT_EQ(factory(10, 1, &u16, 2), 0u);
    EXPECT_EQ(u16, 2048);

    std::vector<uint8_t> block(2048);
    ASSERT_EQ(factory(9, 1, block.data(), 2048), 0u);
    EXPECT_EQ(block, zent::sim::moduleDataBlock(1, 2048));
    // 300 bytes reach 44 bytes into the head, enough to check its tag but not its sum, which runs
    // over more than was read.
    ASSERT_EQ(factory(9, 0, block.data(), 300), 0u) << "a part of the block is checked as far as it goes";
    sim->clearLog();
    // One byte above the 1024 of module 3.
    EXPECT_EQ(factory(9, 3, block.data(), 1025), 87u);
    EXPECT_TRUE(commandLog(115).empty()) << "refused before the block is read";
    std::vector<uint8_t> damaged = zent::sim::headBlock(2048, 1);
    // A single changed bit in the body is enough for the sum to fail, so the read ends with 23.
    damaged[1000] ^= 0x40;
    sim->setModuleData(3, 1, damaged);
    EXPECT_EQ(factory(9, 1, block.data(), 2048), 23u);

    // Sizes and types.
    for (auto [type, size] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {1, 4}, {2, 8}, {6, 2}, {7, 4}, {10, 1}, {11, 4}}) {
        sim->clearLog();
        EXPECT_EQ(factory(type, 1, &u32, size), 87u) << "type " << type << " size " << size;
        EXPECT_EQ(commandLog(113).size(), 1u) << "type " << type << ": only the presence check";
    }
    EXPECT_EQ(factory(3, 1, text, 4), 234u) << "four characters need five bytes";
}

TEST_F(PanelTest, FactoryValuesOfAModuleFourAndOfACodeFourPanel)
{
    PanelSetup setup;
    // Bits 0 and 4: only modules 0 and 4 answer.
    setup.modules = 0x11;
    setup.chipId = 0x7238; // link-chip code 4: module 0's block is 256 bytes
    zent::CVlox& d = deviceWithPanel(3, setup);
    uint16_t u16 = 0;
    // No size can be told for module 4, yet its block can be read with up to 2048 bytes, so type
    // 10 is no guide to what type 9 accepts here.
    EXPECT_EQ(d.ZentGetPanelModuleFactoryValue(10, 3, 4, 0, &u16, 2), 87u) << "module 4 has no block size";
    ASSERT_EQ(d.ZentGetPanelModuleFactoryValue(10, 3, 0, 0, &u16, 2), 0u);
    EXPECT_EQ(u16, 256);
    std::vector<uint8_t> block(2048);
    ASSERT_EQ(d.ZentGetPanelModuleFactoryValue(9, 3, 4, 0, block.data(), 2048), 0u) << "module 4 reads up to 2048";
    // The limit follows the link chip: 256 bytes for this panel, where FactoryValuesOfAModule
    // reads 1024 for the same module.
    EXPECT_EQ(d.ZentGetPanelModuleFactoryValue(9, 3, 0, 0, block.data(), 257), 87u);
}

TEST_F(PanelTest, FactoryValuesOfThePanelDataBlock)
{
    PanelSetup setup;
    // With no module answering, the values of module 0 are taken from the panel's own data block,
    // which command 32 reads.
    setup.modules = 0;
    zent::CVlox& d = deviceWithPanel(3, setup);
    auto factory = [&](uint32_t type, uint8_t module, uint8_t channel, void* out, uint32_t size) {
        return d.ZentGetPanelModuleFactoryValue(type, 3, module, channel, out, size);
    };
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    char text[128];
    ASSERT_EQ(factory(0, 0, 0, &u32, 4), 0u);
    EXPECT_EQ(u32, 0x50000003u);
    ASSERT_EQ(factory(1, 0, 0, &u16, 2), 0u);
    EXPECT_EQ(u16, 0x0103);
    ASSERT_EQ(factory(2, 0, 0, &u32, 4), 0u);
    EXPECT_EQ(u32, 20240003u);
    ASSERT_EQ(factory(3, 0, 0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "P03");
    ASSERT_EQ(factory(4, 0, 0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "PANEL-03");
    ASSERT_EQ(factory(5, 0, 0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "Simulated operator panel 3");
    std::vector<uint8_t> block(256);
    ASSERT_EQ(factory(9, 0, 0, block.data(), 256), 0u);
    EXPECT_EQ(block, zent::sim::panelDataBlock(3));
    // This block is handed out whole; unlike a module's block it cannot be read in part.
    EXPECT_EQ(factory(9, 0, 0, block.data(), 255), 87u);
    ASSERT_EQ(factory(10, 0, 0, &u16, 2), 0u);
    EXPECT_EQ(u16, 256);
    // The panel's block has nothing for type 6, so the type is refused with 87, although a module
    // that answers would supply it.
    EXPECT_EQ(factory(6, 0, 0, &u32, 4), 87u);
    // The data block stands in for module 0 on channel 0 only. Everything else stays missing and
    // gives 50.
    EXPECT_EQ(factory(0, 1, 0, &u32, 4), 50u) << "no module 1";
    EXPECT_EQ(factory(0, 0, 1, &u32, 4), 50u) << "channel 1";
    EXPECT_EQ(commandLog(32).size(), 1u) << "the block was read once and then taken from the cache";

    // Texts without their NUL end at the next field.
    std::vector<uint8_t> raw = zent::sim::panelDataBlock(3);
    // Overwrites everything from byte 148 to the end, so no text keeps its NUL. The 108 bytes
    // divide into fields of 5, 12 and 91, and each text must stop at its own limit instead of
    // running on into the next.
    std::memset(raw.data() + 148, 'X', 256 - 148);
    sim->setCommand(32, 0, 3, 4, raw);
    // Lets the cached block expire; otherwise the changed one would not be read.
    advance(10001);
    for (auto [type, length] : std::vector<std::pair<uint32_t, size_t>>{{3, 5}, {4, 12}, {5, 91}}) {
        ASSERT_EQ(factory(type, 0, 0, text, sizeof text), 0u);
        EXPECT_EQ(std::strlen(text), length) << "type " << type;
    }
}

TEST_F(PanelTest, PanelDataBlockCache)
{
    PanelSetup setup;
    setup.modules = 0;
    zent::CVlox& d = deviceWithPanel(3, setup);
    zent::PanelManager& pm = d.panels();
    auto reads = [&] { return commandLog(32).size(); };
    uint8_t out[256];
    ASSERT_EQ(pm.readPanelDataBlock(3, out), 0u);
    EXPECT_EQ(shortLine(commandLog(32)[0]), "cr256 32/0/3/4");
    // An entry is still good at an age of exactly 10000 and is read again at 10001.
    advance(10000);
    ASSERT_EQ(pm.readPanelDataBlock(3, out), 0u);
    EXPECT_EQ(reads(), 1u);
    advance(1);
    ASSERT_EQ(pm.readPanelDataBlock(3, out), 0u);
    EXPECT_EQ(reads(), 2u);

    // Without its marker: 1168, cached and reused all the same.
    std::vector<uint8_t> raw = zent::sim::panelDataBlock(3);
    // Damages the marker in bytes 130-131. The failed result is kept like a good one, so the
    // second call returns 1168 without another read.
    raw[131] = 0;
    sim->setCommand(32, 0, 3, 4, raw);
    advance(10001);
    EXPECT_EQ(pm.readPanelDataBlock(3, out), 1168u);
    EXPECT_EQ(pm.readPanelDataBlock(3, out), 1168u);
    EXPECT_EQ(reads(), 3u);
    // The intact block is back, but the cache still holds the 1168; the next step therefore shows
    // a real new read by succeeding.
    sim->setCommand(32, 0, 3, 4, zent::sim::panelDataBlock(3));

    // A cached block stands only while the panel is there with its own id:
    // with the placeholder id it is read again.
    sim->setPanelRegister(3, 0x60, 0xABCD0205);
    ASSERT_EQ(pm.readPanelDataBlock(3, out), 0u);
    EXPECT_EQ(reads(), 4u);
    // With the panel's own id the entry just stored is good again, so the count stays at 4.
    sim->setPanelRegister(3, 0x60, 0xE0350205);
    ASSERT_EQ(pm.readPanelDataBlock(3, out), 0u);
    EXPECT_EQ(reads(), 4u);
    // The check's read fails: its error, and the entry is dropped.
    sim->failNext(zent::kReadRegister32, 0x60, EIO, 1, -1, 1); // isConverter's read passes
    EXPECT_EQ(pm.readPanelDataBlock(3, out), 1359u);
    // The read count rises to 5, which proves that the failed confirmation removed the entry.
    ASSERT_EQ(pm.readPanelDataBlock(3, out), 0u);
    EXPECT_EQ(reads(), 5u);
    // Each device object keeps its own cache; a converter is refused.
    zent::CVlox& other = device();
    ASSERT_EQ(other.panels().readPanelDataBlock(3, out), 0u);
    EXPECT_EQ(reads(), 6u);
    // This id marks a converter. It is refused with 50 although both objects still hold a block
    // for the panel, so the converter check comes before the cache.
    sim->setPanelRegister(3, 0x60, 0xE0DD0205);
    EXPECT_EQ(pm.readPanelDataBlock(3, out), 50u);
    EXPECT_EQ(pm.readPanelDataBlock(16, out), 87u);
    pm.invalidatePanelDataBlock(3);
}

TEST_F(PanelTest, FirmwareValues)
{
    PanelSetup setup;
    // 0x17 sets bits 0, 1, 2 and 4, leaving module 3 out.
    setup.modules = 0x17;
    zent::CVlox& d = deviceWithPanel(3, setup);
    auto firmware = [&](uint32_t id, uint8_t module, void* out, uint32_t size, uint8_t channel = 0) {
        return d.ZentGetPanelModuleFirmwareValue(id, 3, module, channel, out, size);
    };
    char text[32];
    uint32_t u32 = 0;
    ASSERT_EQ(firmware(0, 1, text, sizeof text), 0u);
    // The minor number always has two digits. The simulated modules use their panel number for it,
    // so panel 3 gives 03.
    EXPECT_STREQ(text, "2.03");
    ASSERT_EQ(firmware(0, 2, text, sizeof text), 0u);
    EXPECT_STREQ(text, "3.03");
    ASSERT_EQ(firmware(0, 4, text, sizeof text), 0u);
    EXPECT_STREQ(text, "5.03");
    // Module 0 does answer, but it has no firmware version to report; module 3 is simply absent.
    // Both give 50.
    EXPECT_EQ(firmware(0, 0, text, sizeof text), 50u);
    EXPECT_EQ(firmware(0, 3, text, sizeof text), 50u);
    // Id 1000 is the write counter that prepareImage later counts up from, here 12 for module 2.
    ASSERT_EQ(firmware(1000, 2, &u32, 4), 0u);
    EXPECT_EQ(u32, 12u);
    EXPECT_EQ(firmware(1000, 2, &u32, 2), 87u);
    EXPECT_EQ(firmware(1000, 4, &u32, 4), 50u);
    ASSERT_EQ(firmware(1001, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "LK02");
    ASSERT_EQ(firmware(1001, 2, text, sizeof text), 0u);
    EXPECT_STREQ(text, "LK07");
    ASSERT_EQ(firmware(1002, 1, &u32, 4), 0u);
    EXPECT_EQ(u32, 1u);
    EXPECT_EQ(firmware(1002, 4, &u32, 4), 50u);
    uint8_t b = 0xEE;
    // Filled with 0xEE beforehand, so the 0 must come from the call. The size has to be exactly
    // one byte.
    ASSERT_EQ(firmware(1003, 4, &b, 1), 0u);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(firmware(1003, 4, &b, 4), 87u);
    EXPECT_EQ(firmware(7, 1, &u32, 4), 87u);

    // The link module does not answer: the link chip stands for it.
    sim->removeModule(3, 1);
    // The text changes from 2.03 to 2.05, which shows that the answer now comes from the chip and
    // not from the module.
    ASSERT_EQ(firmware(0, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "2.05") << "revision and version of the chip";
    ASSERT_EQ(firmware(1001, 1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "LK02");
    // The chip has a version and a code but no write counter, so id 1000 is refused once the
    // module is gone.
    EXPECT_EQ(firmware(1000, 1, &u32, 4), 87u);
    EXPECT_EQ(firmware(0, 1, text, sizeof text, 1), 50u) << "only for channel 0";
    sim->removeModule(3, 2);
    // Only the link module has a chip to stand in for it; a missing module 2 is just missing.
    EXPECT_EQ(firmware(0, 2, text, sizeof text), 50u);
    // The placeholder identification refuses modules 1 and 4, not 2.
    sim->setPanelRegister(3, 0x60, 0xABCD0205);
    // Module 4 still answers here, so the 50 is due to the identification alone. For module 1 it
    // also rules out the chip as a substitute.
    EXPECT_EQ(firmware(0, 4, text, sizeof text), 50u);
    EXPECT_EQ(firmware(0, 1, text, sizeof text), 50u);
}

TEST_F(PanelTest, HardwareValueTellsPresence)
{
    PanelSetup setup;
    // Modules 0 and 2 answer; the others have to be judged by other means or reported absent.
    setup.modules = 0x05;
    zent::CVlox& d = deviceWithPanel(3, setup);
    uint8_t present = 0xEE;
    ASSERT_EQ(d.ZentGetPanelModuleHardwareValue(1, 3, 2, 0, &present, 1), 0u);
    EXPECT_EQ(present, 1);
    ASSERT_EQ(d.ZentGetPanelModuleHardwareValue(1, 3, 3, 0, &present, 1), 0u);
    // Absence is a result, not an error: the call succeeds and stores 0.
    EXPECT_EQ(present, 0) << "module 3 does not answer";
    ASSERT_EQ(d.ZentGetPanelModuleHardwareValue(1, 3, 1, 0, &present, 1), 0u);
    EXPECT_EQ(present, 1) << "the link module's chip answers for it";
    sim->removeModule(3, 0);
    ASSERT_EQ(d.ZentGetPanelModuleHardwareValue(1, 3, 0, 0, &present, 1), 0u);
    EXPECT_EQ(present, 1) << "the panel itself, by its data block";
    EXPECT_EQ(d.ZentGetPanelModuleHardwareValue(2, 3, 0, 0, &present, 1), 87u);
    EXPECT_EQ(d.ZentGetPanelModuleHardwareValue(1, 3, 0, 0, &present, 4), 87u);
    // The size must match the current result width: four bytes were refused a moment ago and are
    // right now. The 0xEE filling shows that the whole word is written.
    setWidth(4);
    uint32_t word = 0xEEEEEEEE;
    ASSERT_EQ(d.ZentGetPanelModuleHardwareValue(1, 3, 2, 0, &word, 4), 0u);
    EXPECT_EQ(word, 1u);
}

TEST_F(PanelTest, PanelFlagsNeedLinkChipCodeSix)
{
    PanelSetup setup;
    setup.linkCode = "LK06";
    zent::CVlox& d = deviceWithPanel(3, setup);
    zent::PanelManager& pm = d.panels();
    // Starts as true, so the false below has to come from the call.
    bool value = true;
    ASSERT_EQ(pm.getPanelFlag(2, value), 0u);
    EXPECT_FALSE(value);
    ASSERT_EQ(pm.setPanelFlag(2, true), 0u);
    auto c = commandLog(34);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(shortLine(c.back()), "cw 34/0/3/3");
    // Flag n is bit n of the second data byte: flag 2 gives 1 << 2 = 0x04.
    EXPECT_EQ(c.back().data[1], 0x04);
    ASSERT_EQ(pm.getPanelFlag(2, value), 0u);
    EXPECT_TRUE(value);
    ASSERT_EQ(pm.setPanelFlag(4, true), 0u);
    ASSERT_EQ(pm.setPanelFlag(2, false), 0u);
    // Flags 2 and 4 together are 0x14, and clearing flag 2 leaves 0x10. The present flags are read
    // first and only one bit is changed.
    EXPECT_EQ((*sim->getCommand(34, 0, 3, 3))[1], 0x10) << "other flags kept";
    EXPECT_EQ(pm.getPanelFlag(5, value), 87u);

    // Support is judged for the panel selected at the moment, so changing the selection changes
    // the answer on the same object. Panel 15 is refused as the local panel.
    zent::sim::populatePanel(*sim, 5); // link module reports code 2
    pm.selectPanel(5);
    EXPECT_EQ(pm.getPanelFlag(0, value), 50u);
    pm.selectPanel(15);
    EXPECT_EQ(pm.setPanelFlag(0, true), 50u);
}

TEST_F(PanelTest, LinkVersion)
{
    zent::CVlox& d = deviceWithPanel(3);
    uint8_t out[6];
    sim->clearLog();
    ASSERT_EQ(d.panels().readLinkVersion(0, out), 0u);
    // Even here the panel has to be chosen first, since command 119 does not name a panel itself.
    EXPECT_EQ(lines(), (std::vector<std::string>{"cw 127/0/3/0", "cr 119/0/0/0"})) << "index 0 without link checks";
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0x0, 0x12, 0x34, 0x5, 0x6, 0x7}));
    sim->clearLog();
    ASSERT_EQ(d.panels().readLinkVersion(16, out), 0u);
    EXPECT_EQ(lines(), exchangeLines(3, "cr 119/16/0/0"));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0x0, 0x23, 0x45, 0x6, 0x7, 0x8}));
    // Indexes 0 and 16 are accepted; the one in between is refused.
    EXPECT_EQ(d.panels().readLinkVersion(1, out), 87u);
}

TEST_F(PanelHypervisorTest, PrepareImageTakesTheAccessLockOnce)
{
    PanelSetup setup;
    setup.modules = 0x07;
    zent::CVlox& d = deviceWithPanel(3, setup);
    std::vector<uint8_t> image(64, 0xA5);
    // The image header fills bytes 16-31: the code, four version digits, the write counter from
    // byte 24, and a CRC that makes the sum over all 16 bytes zero.
    std::memcpy(image.data() + 16, "LK08", 4);
    std::memcpy(image.data() + 20, "0102", 4);
    // 0x99 is far from the module's counter. A result of 0x9A would mean that the image's own
    // value had been counted up.
    image[24] = 0x99; // write counter, little-endian
    image[25] = image[26] = image[27] = 0;
    sim->resetArbitrationCounters();
    ASSERT_EQ(d.prepareImage(0, 3, 2, image.data(), 64), 0u);
    EXPECT_EQ(image[24], 13) << "the module's counter 12, counted up";
    EXPECT_EQ(image[25] | image[26] | image[27], 0);
    EXPECT_EQ(zent::crc16(image.data() + 16, 16), 0) << "the header CRC renewed";
    EXPECT_EQ(sim->arbitration().grants, 3u) << "the converter check's two reads and one exchange";
    // Counter and code are fetched within a single panel choice, so no other user can move the
    // panel between them.
    EXPECT_EQ(sim->panelChoices(), 1u);
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);

    // Without the lock the counter is only counted up.
    {
        // While somebody else holds the panel lock the module cannot be asked. The call still
        // succeeds and works from the image's own counter, 13 + 1 = 14, and the CRC is renewed as
        // before.
        SemaphoreHolder other(zent::kPanelLockSemaphore);
        ASSERT_TRUE(other.ok());
        ASSERT_EQ(d.prepareImage(0, 3, 2, image.data(), 64), 0u);
        EXPECT_EQ(image[24], 14);
        EXPECT_EQ(zent::crc16(image.data() + 16, 16), 0);
    }
    // Module 1 with a chip in the group is prepared; target 1000 and module
    // 4 need nothing; other pairs are refused.
    ASSERT_EQ(d.prepareImage(0, 3, 1, image.data(), 64), 0u);
    EXPECT_EQ(image[24], 12) << "module 1's counter 11, counted up";
    // A copy for comparison: "needs nothing" means success without a single changed byte.
    std::vector<uint8_t> before = image;
    EXPECT_EQ(d.prepareImage(1000, 3, 0, image.data(), 64), 0u);
    EXPECT_EQ(d.prepareImage(0, 3, 4, image.data(), 64), 0u);
    EXPECT_EQ(image, before);
    EXPECT_EQ(d.prepareImage(0, 3, 3, image.data(), 64), 87u);
    EXPECT_EQ(d.prepareImage(1000, 3, 4, image.data(), 64), 87u);
    // The header ends at byte 32, so 31 bytes cannot hold it and the image is refused with 1784.
    EXPECT_EQ(d.prepareImage(0, 3, 2, image.data(), 31), 1784u);
    sim->setPanelRegister(3, 0x60, 0x07220100); // link-chip code 10: outside the group
    // For this chip the header is not used at all, so even 16 bytes are accepted, a size that
    // would otherwise be too short.
    EXPECT_EQ(d.prepareImage(0, 3, 1, image.data(), 16), 0u) << "nothing to prepare";
}

namespace {

// What the two processes of the crossed-answers test share: how many rounds
// each has made, which process began the latest round, and how often, once
// both had made their rounds, the process beginning a round was not the one
// that began the round before.
struct SharedRounds {
    // Indexed by the process's own number, 0 or 1, so the other process is always 1 - me. The
    // members are atomic because both processes use them at the same time without a lock.
    std::atomic<int> counts[2];
    // -1 until the first round, so that round cannot be mistaken for a turn taken from the other
    // process.
    std::atomic<int> lastStarter;
    std::atomic<int> switches;
};

// One process's share of the crossed-answers test: reads the version and
// the firmware value of the link module of its panel, at least n times, and
// on until the other process has done so too and then the two have taken
// turns a few times, so that they really overlap however the machine
// schedules them; the number of answers that belong to another panel (or
// failed).
int readOwnPanel(const std::string& model, uint8_t panel, int n, int startFd, SharedRounds* shared, int me)
{
    // The port and device object are opened after the fork, so each process has its own and shares
    // only the controller and the rounds.
    zent::sim::SimPort port(model);
    std::unique_ptr<zent::CVlox> d(zent::CVlox::GetInstance(port));
    if (!d)
        return 100;
    char go = 0;
    // Waits for one byte from the parent, which holds both processes back until they can start
    // together.
    if (::read(startFd, &go, 1) != 1)
        return 101;
    // The expected version text carries the panel number, for example "2.03" for panel 3, so an
    // answer from the other panel is recognized.
    const std::string want = "2." + std::string(panel < 10 ? "0" : "") + std::to_string(panel);
    int wrong = 0;
    std::atomic<int>* counts = shared->counts;
    for (int i = 0; i < n || counts[1 - me].load() < n || shared->switches.load() < 3; ++i) {
        // Ends the loop after 100 * n rounds if the other process hangs or has died; otherwise
        // this one would wait for it forever.
        if (i > 100 * n)
            return 103; // the other process never got going
        // Turns count once both have made their n rounds: the last rounds,
        // the ones the controller's log keeps, are the ones taken in turn.
        if (shared->lastStarter.exchange(me) == 1 - me && i >= n && counts[1 - me].load() >= n)
            shared->switches.fetch_add(1);
        zent::ModuleVersion v{};
        // A failed read and an answer from the wrong panel count alike; one round can add two, one
        // here and one for the text.
        if (d->panels().readPanelModuleVersion(panel, 1, v) != 0 || v.major != 2 || v.minor != panel)
            ++wrong;
        char text[16];
        if (d->ZentGetPanelModuleFirmwareValue(0, panel, 1, 0, text, sizeof text) != 0 || want != text)
            ++wrong;
        // Raised only after both reads, so the other process sees completed rounds.
        counts[me].store(i + 1);
    }
    // An exit status keeps only eight bits, so 256 wrong answers would look like 0. The cap also
    // leaves 100 to 103 for the other ways to fail.
    return std::min(wrong, 99);
}

} // namespace

TEST_F(PanelTest, TwoProcessesReadingPanelsGetNoCrossedAnswers)
{
    // Panels 3 and 5 answer with different minor versions; with equal ones a crossed answer would
    // go unnoticed.
    zent::sim::populatePanel(*sim, 3);
    zent::sim::populatePanel(*sim, 5);
    constexpr int kReads = 400;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    // Mapped shared before the fork, so that parent and children see the same counters. Ordinary
    // memory would be copied for each process.
    void* area = ::mmap(nullptr, sizeof(SharedRounds), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* shared = new (area) SharedRounds{{0, 0}, -1, 0};
    pid_t children[2];
    const uint8_t panels[2] = {3, 5};
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            // Remains the exit status if an exception ends the child's work.
            int rc = 102;
            try {
                rc = readOwnPanel(name, panels[k], kReads, start[0], shared, k);
            } catch (...) {
            }
            // Leaves the child at once, without returning into the test framework, which would
            // otherwise go on running tests in the child as well.
            _exit(rc);
        }
    }
    // Both children are still waiting for their start byte, so clearing the log here loses none of
    // their rounds.
    sim->clearLog();
    // Two bytes, one for each child; a child reads just one and leaves the other.
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "crossed or failed answers in child " << pid;
    }
    ::close(start[0]);
    ::close(start[1]);
    EXPECT_GE(shared->switches.load(), 3);
    ::munmap(area, sizeof(SharedRounds));
    // The two really ran at the same time: their panel choices alternate.
    int switches = 0, last = 0;
    // Counts changes of process between successive panel choices. The first choice has no
    // predecessor and is not counted, so even one switch needs entries from both processes.
    for (const LogEntry& e : sim->log()) {
        if (e.key == 127 && e.request == zent::kWriteCommand) {
            switches += last != 0 && e.pid != last;
            last = e.pid;
        }
    }
    EXPECT_GT(switches, 0);
    // Two processes, at least 400 rounds each, and at least two exchanges per round: 1600 panel
    // choices as a minimum.
    EXPECT_GE(sim->panelChoices(), 2u * 2 * kReads);
    // After both processes have ended the panel lock is free, so neither took it with them.
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
}
