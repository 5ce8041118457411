// Firmware transfers to the panels' targets: every descriptor row in a
// download, verify and upload round trip through the simulated panel's
// memory and flash, the flags and limits by link chip, the header
// attributes, the image checks, the reset of the link chip and the padding
// of a link-chip image.
#include "TransferTestSupport.h"

using namespace zenttest;
using zent::Code;
using zent::sim::PanelSetup;

namespace {

constexpr uint8_t kPanel = 3;

struct RoundTrip {
    const char* what;
    uint16_t chip;
    uint8_t revision;
    uint32_t target;
    uint8_t module;
    std::function<Bytes()> image;
    // Where the image lands in the simulated panel: the first n bytes there.
    std::function<Bytes(Controller&, uint32_t n)> stored;
    uint8_t verifyCommand; // the command the verify pass reads with (0: no verify pass)
    std::string linkCode = "LK02";
    bool module2Code8 = false; // module 2 reports link-chip code 8 instead of 7
};

// The memory behind each kind of descriptor (the version blocks of the
// simulated modules have bit 0 of byte 12 set: the update banks are at
// 0x80000, 0x600000 and 0x400000).
std::function<Bytes(Controller&, uint32_t)> moduleData(uint8_t module)
{
    return [module](Controller& c, uint32_t n) {
        Bytes b = c.getModuleData(kPanel, module);
        b.resize(n);
        return b;
    };
}
std::function<Bytes(Controller&, uint32_t)> blocks(uint8_t p2)
{
    return [p2](Controller& c, uint32_t n) { return c.getBlocks(kPanel, p2, 0, n); };
}
std::function<Bytes(Controller&, uint32_t)> flash(uint8_t module, uint32_t at)
{
    return [module, at](Controller& c, uint32_t n) { return c.getFlash(kPanel, module, at, n); };
}

class PanelTransferTest : public TransferTest {
protected:
    // Downloads the image raw, checks that the controller saw the expected
    // commands, uploads it raw and compares with what was written (the
    // image after its preparation).
    void roundTrip(const RoundTrip& r)
    {
        SCOPED_TRACE(r.what);
        zent::CVlox& d = panelDevice(kPanel, r.chip, r.revision, 0x1F, r.linkCode);
        if (r.module2Code8)
            sim->setModuleAnswer(kPanel, 122, 0, 2, 0, zent::sim::moduleVersionBlock("LK08", "0300", 12, 0x01));
        const Bytes image = r.image();
        writeFile(path("image.bin"), image);
        Progress down(&d, 0);
        sim->clearLog();
        ASSERT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("image.bin").c_str(), r.target, kPanel, r.module,
                                                &Progress::report, &down),
                  0u);
        EXPECT_EQ(lastValue(d, 0), 8u);
        EXPECT_EQ(down.percents.front(), 0u);
        EXPECT_EQ(down.percents.back(), 100u);
        EXPECT_TRUE(std::is_sorted(down.percents.begin(), down.percents.end()));
        // The verify pass comes last: its reads are still in the log (piece
        // numbers past 0x3FFF go with the following command numbers).
        bool verified = false;
        for (const LogEntry& e : commands())
            verified |= (e.request == zent::kReadCommand || e.request == zent::kReadCommand256) &&
                        e.key >= r.verifyCommand && e.key < r.verifyCommand + 8u;
        if (r.verifyCommand)
            EXPECT_TRUE(verified) << "verified with command " << int(r.verifyCommand);
        EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);

        // What the target holds now: the image, prepared for the module.
        Bytes prepared = image;
        ASSERT_EQ(d.prepareImage(r.target, kPanel, r.module, prepared.data(), static_cast<uint32_t>(prepared.size())),
                  0u);
        const bool counted = r.target == 0 && (r.module == 2 || zent::linkChipInGroup(chipOf(r.chip, r.revision)));
        if (counted)
            EXPECT_NE(prepared, image) << "the write counter of the image header counts on";
        EXPECT_TRUE(r.stored(*sim, static_cast<uint32_t>(image.size())) == prepared);
        Progress up(&d, 2);
        ASSERT_EQ(d.ZentUploadPanelModuleFile(nullptr, path("back.bin").c_str(), r.target, kPanel, r.module,
                                              &Progress::report, &up),
                  0u) << "upload stage " << lastValue(d, 2) << " detail " << lastValue(d, 3);
        EXPECT_EQ(lastValue(d, 2), 7u);
        EXPECT_EQ(lastValue(d, 6), 0u) << "a .bin file gets no header line";
        EXPECT_EQ(up.percents.back(), 100u);
        const Bytes back = readFile(path("back.bin"));
        ASSERT_EQ(back.size(), image.size());
        EXPECT_TRUE(back == prepared) << "the upload gives back the image as written";
        EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
    }

    static zent::LinkChipInfo chipOf(uint16_t id, uint8_t revision)
    {
        zent::LinkChipInfo c{};
        zent::linkChipCodeOfId(id, c.code);
        c.revision = revision;
        return c;
    }
};

Bytes named(uint32_t size, const char* name, uint32_t seed)
{
    return zent::sim::namedImage(size, name, 300, 5, seed);
}

} // namespace

// ---- round trips, one per descriptor row -----------------------------------------------

TEST_F(PanelTransferTest, DisplayBlockInGroupThroughModuleCommands)
{
    roundTrip({"1000/0, chip in group: command 115 of module 0", kChipCode2, 2, 1000, 0,
               [] { return zent::sim::displayImage(1024, true, 1); }, moduleData(0), 115});
}

TEST_F(PanelTransferTest, DisplayBlockOutsideGroupThroughThePanelDataBlock)
{
    roundTrip({"1000/0, other chip: command 32 p2 4", kChipCode10, 2, 1000, 0,
               [] { return zent::sim::displayImage(256, true, 2); }, blocks(4), 32});
}

TEST_F(PanelTransferTest, DataBlocksOfModules1To3)
{
    roundTrip({"1000/1", kChipCode2, 2, 1000, 1, [] { return zent::sim::headBlock(2048, 1); }, moduleData(1), 115});
    roundTrip({"1000/2", kChipCode2, 2, 1000, 2, [] { return zent::sim::displayImage(2048, false, 3); }, moduleData(2), 115});
    roundTrip({"1000/3", kChipCode2, 2, 1000, 3, [] { return zent::sim::headBlock(1024, 3); }, moduleData(3), 115});
}

TEST_F(PanelTransferTest, LinkChipImageInIndexRegisterMode)
{
    // Module 0 of a chip outside the group: up to 128 KiB, the whole area
    // read back by the upload, the trailer at its end.
    roundTrip({"0/0, code 10", kChipCode10, 2, 0, 0,
               [] { return zent::sim::trailerImage(0x20000, "LK10", 300, 4); }, blocks(3), 0});
}

TEST_F(PanelTransferTest, TrailerImageOfModule1)
{
    // The upload finds the image's end by its trailer: the second image is
    // the larger, so no trailer of the first is left above it.
    roundTrip({"0/1, chip kind 0 (code 1 before revision 2)", kChipCode1, 1, 0, 1,
               [] { return zent::sim::trailerImage(3008, "LK1T", 300, 6); }, blocks(3), 32});
    roundTrip({"0/1, chip kind 0 (code 10)", kChipCode10, 2, 0, 1,
               [] { return zent::sim::trailerImage(5008, "LK10", 300, 5); }, blocks(3), 32});
}

TEST_F(PanelTransferTest, NamedImageOfModule1InIndexRegisterMode)
{
    roundTrip({"0/1, chip kind 1 (code 1 from revision 2)", kChipCode1, 2, 0, 1,
               [] { return named(0xA0000, "LK10", 7); }, blocks(3), 32, "LK10"});
}

TEST_F(PanelTransferTest, NamedImageOfModule1ThroughShortFlashPieces)
{
    roundTrip({"0/1, chip kind 2", kChipCode3, 2, 0, 1, [] { return named(0xA0000, "LK03", 8); }, flash(1, 0x80000), 192});
}

TEST_F(PanelTransferTest, NamedImageOfModule1ThroughLongFlashPieces)
{
    roundTrip({"0/1, chip kind 3", kChipCode6, 2, 0, 1, [] { return named(0x300000, "LK06", 9); }, flash(1, 0x600000), 216});
}

TEST_F(PanelTransferTest, ConverterImages)
{
    roundTrip({"0/2, module 2 reports code 7", kChipCode2, 2, 0, 2, [] { return named(0x300000, "LK07", 10); },
               flash(2, 0x400000), 216});
    roundTrip({"0/2, module 2 reports code 8", kChipCode2, 2, 0, 2, [] { return named(0xA0000, "LK08", 11); },
               flash(2, 0x80000), 192, "LK02", true});
}

TEST_F(PanelTransferTest, Module4IsDownloadedAndVerifiedOnly)
{
    zent::CVlox& d = panelDevice(kPanel, kChipCode2);
    const Bytes image = zent::sim::module4Image(0x210000, "LK09", 120, 12);
    writeFile(path("m4.bin"), image);
    ASSERT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("m4.bin").c_str(), 0, kPanel, 4, nullptr, nullptr), 0u);
    EXPECT_EQ(sim->getFlash(kPanel, 4, 0, static_cast<uint32_t>(image.size())), image);
    EXPECT_EQ(d.ZentUploadPanelModuleFile(nullptr, path("m4back.bin").c_str(), 0, kPanel, 4, nullptr, nullptr), 5u)
        << "module 4 offers no upload";
    EXPECT_FALSE(exists(path("m4back.bin")));
}
