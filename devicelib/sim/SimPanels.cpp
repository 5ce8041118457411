/*
 * Turns a PanelSetup into the registers, command answers and module answers that make one panel of
 * the simulated controller. populatePanel writes the panel-wide values first, then goes through
 * the five module numbers and stores version, factory, status and data answers for the enabled
 * ones. The block builders above it only return bytes and do not touch the controller. Many values
 * carry the panel or module number, so that an answer fetched from the wrong place can be told
 * apart.
 */
#include "SimPanels.h"

#include "PanelCommands.h"
#include "SimBytes.h"

#include <cstdio>
#include <cstring>

namespace zent::sim {

using namespace zent::panelcmd;

namespace {

// Data size in bytes of modules 0 to 4, by module number; none exceeds kModuleData, the room the
// model has for one module.
constexpr uint32_t kBlockSizes[5] = {1024, 2048, 2048, 1024, 2048};

} // namespace

std::string populatedVersion(uint8_t panel, uint8_t module)
{
    char v[8];
    // Module 1 of panel 3 gives (1 + 1) * 100 + 3, so "0203". The panel counts modulo 100 to stay
    // out of the module's digits.
    std::snprintf(v, sizeof v, "%04u", (module + 1u) * 100u + panel % 100u);
    return v;
}

std::string populatedModuleCode(uint8_t module, const PanelSetup& setup)
{
    // Only module 1 depends on the setup; the default covers module 4 and any higher number.
    switch (module) {
    case 0: return "PANL";
    case 1: return setup.linkCode;
    case 2: return "LK07";
    case 3: return "EXPU";
    default: return "HDBT";
    }
}

std::vector<uint8_t> moduleVersionBlock(const std::string& code, const std::string& version, uint32_t counter,
                                        uint8_t flags)
{
    // Starting from zeros, a code or version shorter than four characters leaves zero bytes behind
    // it, and a longer one is cut so that it cannot run into the next field.
    std::vector<uint8_t> b(16, 0);
    std::memcpy(b.data(), code.data(), std::min<size_t>(code.size(), 4));
    std::memcpy(b.data() + 4, version.data(), std::min<size_t>(version.size(), 4));
    putLittle32(b.data() + 8, counter);
    b[12] = flags;
    return b;
}

std::vector<uint8_t> headBlock(uint32_t length, uint8_t revision)
{
    // The filler is seven times the byte's position, modulo 256: byte 10 holds 70.
    return checkedHeadBlock(length, revision, 7, 0);
}

std::vector<uint8_t> panelDataBlock(uint8_t panel)
{
    static const uint8_t kMarker[8] = {0xFF, 0x55, 0xAA, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    std::vector<uint8_t> b(256, 0);
    static const uint8_t kEdid[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(b.data(), kEdid, 8);
    std::memcpy(b.data() + 128, kMarker, 8);
    putBig32(b.data() + 138, 0x50000000u + panel);
    putBig16(b.data() + 142, static_cast<uint16_t>(0x0100 + panel));
    putBig32(b.data() + 144, 20240000u + panel);
    char t[32];
    std::snprintf(t, sizeof t, "P%02u", panel);
    // The texts are copied without their terminator; the zero fill of the block ends them. Even a
    // three-digit panel number leaves a zero before the next text at 153 or 165.
    std::memcpy(b.data() + 148, t, std::strlen(t));
    std::snprintf(t, sizeof t, "PANEL-%02u", panel);
    std::memcpy(b.data() + 153, t, std::strlen(t));
    std::snprintf(t, sizeof t, "Simulated operator panel %u", panel);
    std::memcpy(b.data() + 165, t, std::strlen(t));
    return b;
}

std::vector<uint8_t> moduleDataBlock(uint8_t module, uint32_t size)
{
    const auto revision = static_cast<uint8_t>(0x10 + module);
    // Modules 0 and 2 carry a panel data block in front and a HEAD block behind it; the others are
    // one HEAD block over the whole size.
    if (module != 0 && module != 2)
        return headBlock(size, revision);
    // The panel number is fixed at 0 here, so this part is the same whichever panel the module
    // belongs to.
    std::vector<uint8_t> b = panelDataBlock(0);
    b.resize(size, 0);
    if (module == 2) {
        b[8] = 0x0A; // 0xB20A, little-endian
        b[9] = 0xB2;
    }
    if (size > 256) {
        // The HEAD block fills the rest and records its own length, not the total: a size of 1024
        // gives a block of 768 bytes at byte 256.
        std::vector<uint8_t> head = headBlock(size - 256, revision);
        std::memcpy(b.data() + 256, head.data(), head.size());
    }
    return b;
}

void populatePanel(Controller& c, uint8_t p, const PanelSetup& s)
{
    // The default setup gives 0xE0350205: chip id on top, revision 2 in bits 8-11, version 5 in
    // the low byte.
    c.setPanelRegister(p, 0x60, s.chipVersion | (s.chipRevision & 0x0Fu) << 8 | uint32_t(s.chipId) << 16);
    c.setPanelRegister(p, 0x6C, (s.linkUp ? 0x03u : 0x02u) | (s.equalizer ? 0x15u << 16 : 0u));
    // The fan speed is stored in steps of 4 rpm in 12 bits, so speeds above 16383 rpm wrap. The
    // defaults, 38 degrees and 1200 rpm (300 steps, 0x12C), give 0x012C0026.
    c.setPanelRegister(p, 0x64, s.temperature | (s.temperatureWarning ? 1u : 0u) << 8 |
                                    (uint32_t(s.fanRpm / 4) & 0x0FFF) << 16 | (s.fanWarning ? 1u : 0u) << 28);
    c.setPanelRegister(p, kKeyCountRegister, s.keys);
    c.setPanelRegister(p, kLedCountRegister, s.leds);
    c.setPanelRegister(p, kLayerModeRegister, 1u << 16 | 1u << 4);
    c.setPanelRegister(p, kKeySwitchRegister, 0xFF);
    for (uint32_t r = 0; r < 4; ++r)
        c.setPanelRegister(p, kKeyMatrixRegister + 4 * r, 0xFFFFFFFF);

    c.setCommand(kBrightness, 0, p, 3, {s.brightness, 0, 0, 0});
    c.setCommand(kBlock, 0, p, kPanelBlockP2, panelDataBlock(p));
    // The area of the link chip's image: erased until an image is written.
    c.setBlocks(p, kLinkImageP2, 0, {});
    // The last two bytes are 1200 + p, high byte first: 0x04 0xB1 for panel 1.
    c.setCommand(kPanelCounters, 0, p, 3, {0x00, 0x07, static_cast<uint8_t>((1200 + p) >> 8),
                                           static_cast<uint8_t>(1200 + p)});
    c.setCommand(kPanelReset, 0, p, 3, std::vector<uint8_t>(16, 0));

    // The link of the panel: version and statistics.
    c.setModuleAnswer(p, kLinkData, 0, 0, 0, {0x01, 0x23, 0x45, 0x67});
    // Indexes 16 to 18 answer in the same layouts as 0 to 2.
    c.setModuleAnswer(p, kLinkData, 16, 0, 0, {0x02, 0x34, 0x56, 0x78});
    std::vector<uint8_t> words(16);
    for (int i = 0; i < 4; ++i)
        putBig32(words.data() + 4 * i, (1u << 19) + 4096u * (i + 1) + p);
    c.setModuleAnswer(p, kLinkData, 1, 0, 0, words);
    c.setModuleAnswer(p, kLinkData, 17, 0, 0, words);
    c.setModuleAnswer(p, kLinkData, 2, 0, 0, {64, 96, 128, 32});
    c.setModuleAnswer(p, kLinkData, 18, 0, 0, {0, 0, 0, 4});

    for (uint8_t m = 0; m < 5; ++m) {
        // Comes before the test of the module's bit, so that populating a panel again with fewer
        // modules leaves none of the earlier ones behind.
        c.removeModule(p, m);
        if (!(s.modules >> m & 1))
            continue;
        const int degrees = s.temperature + m;
        c.setModuleAnswer(p, kModuleVersion, 0, m, 0,
                          moduleVersionBlock(populatedModuleCode(m, s), populatedVersion(p, m), 10u + m, 0x01));
        std::vector<uint8_t> word(4), pair(6);
        // Module 1 of panel 3 gets 0x10000301.
        putBig32(word.data(), 0x10000000u + (uint32_t(p) << 8) + m);
        c.setModuleAnswer(p, kFactoryData, 0x100, m, 0, word);
        putBig32(pair.data(), 0x20000000u + p);
        putBig16(pair.data() + 4, static_cast<uint16_t>(0x0100 + m));
        c.setModuleAnswer(p, kFactoryData, 0x200, m, 0, pair);
        char t[48];
        std::snprintf(t, sizeof t, "%c%03u", 'A' + m, p);
        c.setModuleAnswer(p, kFactoryData, 0x300, m, 0, text(t, 8));
        std::snprintf(t, sizeof t, "MOD%u-PNL%02u", m, p);
        c.setModuleAnswer(p, kFactoryData, 0x400, m, 0, text(t, 12));
        std::snprintf(t, sizeof t, "Simulated module %u of panel %u", m, p);
        c.setModuleAnswer(p, kFactoryData, 0x500, m, 0, text(t, 41));
        // The two writes replace all six bytes, so nothing of the answer for 0x200 is left in the
        // reused buffer.
        putBig32(pair.data(), 0x30000000u + p);
        putBig16(pair.data() + 4, static_cast<uint16_t>(0x0200 + m));
        c.setModuleAnswer(p, kFactoryData, 0x700, m, 0, pair);
        for (uint8_t ch = 0; ch < 4; ++ch) {
            std::vector<uint8_t> status(4, 0);
            status[0] = s.temperatureWarning ? 0x02 : 0x00;
            putBig16(status.data() + 2, temperatureWord(degrees + ch));
            c.setModuleAnswer(p, kModuleStatus, 0, m, ch, status);
            for (uint16_t index : {0, 1}) {
                std::vector<uint8_t> record(10, 0);
                record[0] = static_cast<uint8_t>(index);
                // Module, channel and record each shift the temperature: with 38 degrees set,
                // module 1, channel 2, record 1 reports 38 + 1 + 2 + 10 = 51, stored as 0x3300.
                putBig16(record.data() + 8, temperatureWord(degrees + ch + 10 * index));
                c.setModuleAnswer(p, kModuleRecords, index, m, ch, record);
            }
            std::vector<uint8_t> counters(8);
            putBig32(counters.data(), 4u * (1000u + p) + 1);
            putBig32(counters.data() + 4, 20u + m);
            c.setModuleAnswer(p, kModuleRecords, 0x100, m, ch, counters);
        }
        uint32_t size = kBlockSizes[m];
        // With this chip, module 0 has just the 256-byte panel data block, as moduleDataBlock adds
        // no HEAD block at that size.
        if (m == 0 && s.chipId == 0x7238) // link-chip code 4
            size = 256;
        c.setModuleData(p, m, moduleDataBlock(m, size));
    }
}

} // namespace zent::sim
