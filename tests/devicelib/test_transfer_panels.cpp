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

// Panel address shared by the tests here. The device calls and the simulator's accessors both take
// it, so a test sets up, transfers to and inspects the same panel.
constexpr uint8_t kPanel = 3;

// One round-trip case: the simulated link chip, the transfer's target and module, how to build the
// image and where to find it afterwards. The cases fill it by position, so a new field belongs at
// the end with a default. A case that sets module2Code8 must also spell out linkCode.
struct RoundTrip {
    const char* what;
    uint16_t chip;
    uint8_t revision;
    uint32_t target;
    uint8_t module;
    // A factory rather than finished bytes, so the image, up to 3 MiB, is built when the round
    // trip runs.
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
    // Captures by value because the lambda outlives this call. The resize cuts the module's data
    // to the image's length. If the module holds less, zeros fill the rest, and the comparison
    // then fails unless the image ends in zeros as well.
    return [module](Controller& c, uint32_t n) {
        Bytes b = c.getModuleData(kPanel, module);
        b.resize(n);
        return b;
    };
}
std::function<Bytes(Controller&, uint32_t)> blocks(uint8_t p2)
{
    // p2 picks the memory: the cases here use 4 for the panel data block and 3 for the link-chip
    // image area. Reading starts at offset 0, where both kinds of image begin.
    return [p2](Controller& c, uint32_t n) { return c.getBlocks(kPanel, p2, 0, n); };
}
std::function<Bytes(Controller&, uint32_t)> flash(uint8_t module, uint32_t at)
{
    // The offset is the start of the bank the image is written to, such as 0x80000 for short
    // pieces on module 1. Reading from flash address 0 would miss the image.
    return [module, at](Controller& c, uint32_t n) { return c.getFlash(kPanel, module, at, n); };
}

class PanelTransferTest : public TransferTest {
protected:
    // Downloads the image raw, checks that the controller saw the expected
    // commands, uploads it raw and compares with what was written (the
    // image after its preparation).
    void roundTrip(const RoundTrip& r)
    {
        // Some tests run several cases in a row, so the trace tells which one a failure belongs
        // to.
        SCOPED_TRACE(r.what);
        zent::CVlox& d = panelDevice(kPanel, r.chip, r.revision, 0x1F, r.linkCode);
        // Must come before the download, because the code module 2 reports decides the bank and
        // the size: LK07 takes 0x300000 bytes at 0x400000, LK08 takes 0xA0000 bytes at 0x80000.
        if (r.module2Code8)
            sim->setModuleAnswer(kPanel, 122, 0, 2, 0, zent::sim::moduleVersionBlock("LK08", "0300", 12, 0x01));
        const Bytes image = r.image();
        writeFile(path("image.bin"), image);
        Progress down(&d, 0);
        // Drops the commands logged during setup, so that a read from there can't pass for the
        // verify pass below.
        sim->clearLog();
        ASSERT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("image.bin").c_str(), r.target, kPanel, r.module,
                                                &Progress::report, &down),
                  0u);
        // Value 0 is the stage the download reached and value 1 its error detail; the upload uses
        // values 2 and 3 in the same way. A complete download ends at stage 8, a complete upload
        // at stage 7.
        EXPECT_EQ(lastValue(d, 0), 8u);
        EXPECT_EQ(down.percents.front(), 0u);
        EXPECT_EQ(down.percents.back(), 100u);
        // Repeated percentages are fine, but the progress must not go backwards.
        EXPECT_TRUE(std::is_sorted(down.percents.begin(), down.percents.end()));
        // The verify pass comes last: its reads are still in the log (piece
        // numbers past 0x3FFF go with the following command numbers).
        bool verified = false;
        // One matching read is enough. The window covers eight command numbers, for example 192 to
        // 199 for a case that gives 192. With verifyCommand 0 the loop still runs, but its result
        // isn't looked at.
        for (const LogEntry& e : commands())
            verified |= (e.request == zent::kReadCommand || e.request == zent::kReadCommand256) &&
                        e.key >= r.verifyCommand && e.key < r.verifyCommand + 8u;
        if (r.verifyCommand) {
            EXPECT_TRUE(verified) << "verified with command " << int(r.verifyCommand);
        }
        // A count of 1 means the lock is free again: the download has to give back what it took.
        // The same holds after the upload.
        EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);

        // What the target holds now: the image, prepared for the module.
        Bytes prepared = image;
        // Works in place, hence the copy. The download prepared the image in the same way, so this
        // result matches the stored bytes only while the module still reports the write counter it
        // had during the download.
        ASSERT_EQ(d.prepareImage(r.target, kPanel, r.module, prepared.data(), static_cast<uint32_t>(prepared.size())),
                  0u);
        // Module 2 is counted with whatever link chip, the other modules only when the chip
        // belongs to the group. Blocks of target 1000 carry no counter. For uncounted cases
        // nothing is asserted here, and the comparison below uses whatever the preparation
        // returned.
        const bool counted = r.target == 0 && (r.module == 2 || zent::linkChipInGroup(chipOf(r.chip, r.revision)));
        if (counted) {
            EXPECT_NE(prepared, image) << "the write counter of the image header counts on";
        }
        EXPECT_TRUE(r.stored(*sim, static_cast<uint32_t>(image.size())) == prepared);
        Progress up(&d, 2);
        // Goes to a second file, so the comparison can't read the input image by mistake.
        ASSERT_EQ(d.ZentUploadPanelModuleFile(nullptr, path("back.bin").c_str(), r.target, kPanel, r.module,
                                              &Progress::report, &up),
                  0u) << "upload stage " << lastValue(d, 2) << " detail " << lastValue(d, 3);
        EXPECT_EQ(lastValue(d, 2), 7u);
        EXPECT_EQ(lastValue(d, 6), 0u) << "a .bin file gets no header line";
        EXPECT_EQ(up.percents.back(), 100u);
        const Bytes back = readFile(path("back.bin"));
        // The upload works out the length by itself, so a wrong size is a separate failure and
        // stops the test before the contents are compared.
        ASSERT_EQ(back.size(), image.size());
        EXPECT_TRUE(back == prepared) << "the upload gives back the image as written";
        EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
    }

    // Builds the argument for linkChipInGroup without asking the device. The revision has to be
    // filled in along with the code, because code 1 takes different images before and from
    // revision 2.
    static zent::LinkChipInfo chipOf(uint16_t id, uint8_t revision)
    {
        zent::LinkChipInfo c{};
        zent::linkChipCodeOfId(id, c.code);
        c.revision = revision;
        return c;
    }
};

// The 300 is the image version that HeaderAttributes later expects back in the upload header. The
// seed varies between the cases.
Bytes named(uint32_t size, const char* name, uint32_t seed)
{
    return zent::sim::namedImage(size, name, 300, 5, seed);
}

} // namespace

// ---- round trips, one per descriptor row -----------------------------------------------

TEST_F(PanelTransferTest, DisplayBlockInGroupThroughModuleCommands)
{
    // 1024 bytes is the upper limit for this chip, which accepts 384 to 1024.
    // FlagsAndLimitsByLinkChip holds the limits of the other cases too.
    roundTrip({"1000/0, chip in group: command 115 of module 0", kChipCode2, 2, 1000, 0,
               [] { return zent::sim::displayImage(1024, true, 1); }, moduleData(0), 115});
}

TEST_F(PanelTransferTest, DisplayBlockOutsideGroupThroughThePanelDataBlock)
{
    // Outside the group the block has one valid size, 256 bytes, as minimum and maximum are equal.
    roundTrip({"1000/0, other chip: command 32 p2 4", kChipCode10, 2, 1000, 0,
               [] { return zent::sim::displayImage(256, true, 2); }, blocks(4), 32});
}

TEST_F(PanelTransferTest, DataBlocksOfModules1To3)
{
    // The three blocks have the largest size their module takes: 2048, 2048 and 1024 bytes.
    roundTrip({"1000/1", kChipCode2, 2, 1000, 1, [] { return zent::sim::headBlock(2048, 1); }, moduleData(1), 115});
    roundTrip({"1000/2", kChipCode2, 2, 1000, 2, [] { return zent::sim::displayImage(2048, false, 3); }, moduleData(2), 115});
    roundTrip({"1000/3", kChipCode2, 2, 1000, 3, [] { return zent::sim::headBlock(1024, 3); }, moduleData(3), 115});
}

// The image has to fill the area, because module 0 reports the maximum as its size: a shorter
// image would come back as 0x20000 bytes and fail the size comparison. The closing 0 says that no
// verify pass is expected, so the stored bytes and the upload are the proof.
TEST_F(PanelTransferTest, LinkChipImageInIndexRegisterMode)
{
    // Module 0 of a chip outside the group: up to 128 KiB, the whole area
    // read back by the upload, the trailer at its end.
    roundTrip({"0/0, code 10", kChipCode10, 2, 0, 0,
               [] { return zent::sim::trailerImage(0x20000, "LK10", 300, 4); }, blocks(3), 0});
}

// Both sizes lie far below the 0x20000 maximum, so an upload that returned the whole area would
// fail. They are multiples of 16, the unit in which the area is indexed: 188 units for 3008 bytes
// and 313 for 5008.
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
    // From revision 2 a chip with code 1 has a module 1 that reports LK10, so both the simulated
    // module and the image carry that name. The image lands in the same area as the trailer images
    // but has the fixed size 0xA0000.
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

TEST_F(PanelTransferTest, ConverterImageThroughLongFlashPieces)
{
    roundTrip({"0/2, module 2 reports code 7", kChipCode2, 2, 0, 2, [] { return named(0x300000, "LK07", 10); },
               flash(2, 0x400000), 216});
}

TEST_F(PanelTransferTest, ConverterImageThroughShortFlashPieces)
{
    // Here linkCode only repeats its default, to reach the flag after it.
    roundTrip({"0/2, module 2 reports code 8", kChipCode2, 2, 0, 2, [] { return named(0xA0000, "LK08", 11); },
               flash(2, 0x80000), 192, "LK02", true});
}

TEST_F(PanelTransferTest, Module4IsDownloadedAndVerifiedOnly)
{
    zent::CVlox& d = panelDevice(kPanel, kChipCode2);
    const Bytes image = zent::sim::module4Image(0x210000, "LK09", 120, 12);
    writeFile(path("m4.bin"), image);
    ASSERT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("m4.bin").c_str(), 0, kPanel, 4, nullptr, nullptr), 0u);
    // Module 4 is written from flash address 0, not into an update bank, and the bytes equal the
    // file's because the preparation leaves module 4 images unchanged.
    EXPECT_EQ(sim->getFlash(kPanel, 4, 0, static_cast<uint32_t>(image.size())), image);
    // In the table below module 4 has flags 0x122E, the one row with bit 0 clear.
    EXPECT_EQ(d.ZentUploadPanelModuleFile(nullptr, path("m4back.bin").c_str(), 0, kPanel, 4, nullptr, nullptr), 5u)
        << "module 4 offers no upload";
    EXPECT_FALSE(exists(path("m4back.bin")));
}

// ---- flags, limits and header attributes by link chip ------------------------------------------

TEST_F(PanelTransferTest, FlagsAndLimitsByLinkChip)
{
    // Some flags can be read against the round trips: 0x1207 and 0x120F differ in 0x08, and the
    // rows without that bit are module 0 of target 0, which has no verify pass. Equal min and max
    // mean that one exact size is accepted.
    const struct {
        const char* what;
        uint16_t chip;
        uint8_t revision;
        uint32_t target;
        uint8_t module;
        uint32_t flags, min, max;
    } table[] = {
        {"code 1 rev 1", kChipCode1, 1, 0, 0, 0x1207, 16, 0x20000},
        {"code 1 rev 1", kChipCode1, 1, 0, 1, 0x120F, 16, 0x20000},
        {"code 1 rev 2", kChipCode1, 2, 0, 0, 0x1207, 0xA0000, 0xA0000},
        {"code 1 rev 2", kChipCode1, 2, 0, 1, 0x122F, 0xA0000, 0xA0000},
        {"code 2", kChipCode2, 2, 0, 1, 0x122F, 0xA0000, 0xA0000},
        {"code 3", kChipCode3, 2, 0, 1, 0x122F, 0xA0000, 0xA0000},
        {"code 4", kChipCode4, 2, 0, 1, 0x122F, 0xA0000, 0xA0000},
        {"code 5", kChipCode5, 2, 0, 1, 0x122F, 0x300000, 0x300000},
        {"code 6", kChipCode6, 2, 0, 0, 0x1207, 0x300000, 0x300000},
        {"code 10", kChipCode10, 2, 0, 1, 0x120F, 16, 0x20000},
        {"module 2 reports code 7", kChipCode2, 2, 0, 2, 0x122F, 0x300000, 0x300000},
        {"module 4", kChipCode2, 2, 0, 4, 0x122E, 0x210000, 0x210000},
        {"code 2", kChipCode2, 2, 1000, 0, 0x22F, 384, 1024},
        {"code 4", kChipCode4, 2, 1000, 0, 0x22F, 256, 256},
        {"code 1 rev 2", kChipCode1, 2, 1000, 0, 0x20F, 384, 1024},
        {"code 10", kChipCode10, 2, 1000, 0, 0x20F, 256, 256},
        {"code 2", kChipCode2, 2, 1000, 1, 0x22F, 128, 2048},
        {"code 10", kChipCode10, 2, 1000, 1, 0x20F, 128, 2048},
        {"code 10", kChipCode10, 2, 1000, 2, 0x22F, 384, 2048},
        {"code 10", kChipCode10, 2, 1000, 3, 0x22F, 128, 1024},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.what) + " " + std::to_string(row.target) + "/" + std::to_string(row.module));
        zent::CVlox& d = panelDevice(kPanel, row.chip, row.revision);
        uint32_t flags = 0;
        ASSERT_EQ(d.getTransferFlags(row.target, kPanel, row.module, &flags), 0u) << row.what;
        EXPECT_EQ(flags, row.flags) << row.what << " " << row.target << "/" << int(row.module);
        // The limits take no target or module: they belong to the last getTransferFlags call, so
        // that call must come first.
        EXPECT_EQ(d.panels().transferLimits().min, row.min) << row.what << " " << row.target << "/" << int(row.module);
        EXPECT_EQ(d.panels().transferLimits().max, row.max) << row.what << " " << row.target << "/" << int(row.module);
    }
    // Module 2 reporting code 8: the short-piece flash of 0xA0000 bytes.
    zent::CVlox& d = panelDevice(kPanel, kChipCode2);
    sim->setModuleAnswer(kPanel, 122, 0, 2, 0, zent::sim::moduleVersionBlock("LK08", "0300", 12, 0x01));
    uint32_t flags = 0;
    ASSERT_EQ(d.getTransferFlags(0, kPanel, 2, &flags), 0u);
    EXPECT_EQ(d.panels().transferLimits().max, 0xA0000u);
    // A chip without images of its own (code 7 in the panel's register):
    // no descriptor for module 1.
    zent::CVlox& other = panelDevice(kPanel, 0x1234);
    EXPECT_EQ(other.getTransferFlags(0, kPanel, 1, &flags), 87u);
}

TEST_F(PanelTransferTest, HeaderAttributes)
{
    const struct {
        const char* what;
        uint16_t chip;
        uint8_t revision;
        std::string linkCode;
        uint8_t module;
        // The code the call itself returns. Where it isn't 0, the attributes after it are
        // placeholders and aren't compared.
        Code result;
        uint32_t dev;
        uint16_t var;
        uint32_t ver;
        const char* use;
    } table[] = {
        {"module 0", kChipCode2, 2, "LK02", 0, 0, 34, 0, 200, "fp"},
        {"code 10, revision 2", kChipCode10, 2, "LK10", 1, 0, 16, 1, 100, "fp"},
        {"code 10, revision 0", kChipCode10, 0, "LK10", 1, 0, 16, 0, 0, "fp"},
        {"code 1 rev 1", kChipCode1, 1, "LK01", 1, 0, 18, 0, 0, "fp"},
        {"code 1 rev 2: module 1 reports code 10 of version 2.03", kChipCode1, 2, "LK10", 1, 0, 16, 1, 100, "fp"},
        {"code 2 (module 1 reports it)", kChipCode2, 2, "LK02", 1, 0, 36, 0, 0, "fp"},
        {"code 3", kChipCode3, 2, "LK03", 1, 0, 37, 0, 0, "fp"},
        {"code 4", kChipCode4, 2, "LK04", 1, 0, 38, 0, 0, "fp"},
        {"code 5", kChipCode5, 2, "LK05", 1, 0, 40, 0, 0, "fp"},
        {"code 6", kChipCode6, 2, "LK06", 1, 0, 41, 0, 0, "fp"},
        {"a group chip whose module 1 reports another code", kChipCode2, 2, "LK09", 1, 50, 0, 0, 0, ""},
        {"module 2 reports code 7", kChipCode2, 2, "LK02", 2, 0, 44, 0, 0, "fp"},
        {"module 4", kChipCode2, 2, "LK02", 4, 0, 42, 0, 0, "fw"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        zent::CVlox& d = panelDevice(kPanel, row.chip, row.revision, 0x1F, row.linkCode);
        zent::ImageHeaderInfo info;
        ASSERT_EQ(d.getDownloadHeaderInfo(0, kPanel, row.module, &info), row.result) << row.what;
        if (row.result != 0)
            continue;
        EXPECT_EQ(info.dev, row.dev) << row.what;
        EXPECT_EQ(info.var, row.var) << row.what;
        EXPECT_EQ(info.ver, row.ver) << row.what;
        EXPECT_STREQ(info.use, row.use) << row.what;
        EXPECT_EQ(info.fct, '#') << row.what;
    }
    zent::CVlox& d = panelDevice(kPanel, kChipCode2);
    sim->setModuleAnswer(kPanel, 122, 0, 2, 0, zent::sim::moduleVersionBlock("LK08", "0300", 12, 0x01));
    zent::ImageHeaderInfo info;
    ASSERT_EQ(d.getDownloadHeaderInfo(0, kPanel, 2, &info), 0u);
    EXPECT_EQ(info.dev, 39u);
    // Blocks of target 1000 are plain data without an image header, so the request is refused for
    // each of these modules.
    for (uint8_t m = 0; m < 4; ++m)
        EXPECT_EQ(d.getDownloadHeaderInfo(1000, kPanel, m, &info), 50u);
    // Upload headers: only after a check pass recognised the image's version.
    for (uint8_t m : {0, 1, 2})
        EXPECT_EQ(d.getUploadHeaderInfo(0, kPanel, m, &info), 1305u) << int(m);
    EXPECT_EQ(d.getUploadHeaderInfo(0, kPanel, 4, &info), 50u);
    EXPECT_EQ(d.getUploadHeaderInfo(1000, kPanel, 1, &info), 50u);
    uint32_t flags = 0;
    ASSERT_EQ(d.getTransferFlags(0, kPanel, 2, &flags), 0u);
    const Bytes image = named(0xA0000, "LK08", 11);
    // The first 1024 bytes of the 0xA0000 are enough, since the header with name and version sits
    // at the start of a named image.
    ASSERT_EQ(d.checkImageBlock(0, kPanel, 2, 0xA0000, 0, image.data(), 1024), 0u);
    ASSERT_EQ(d.getUploadHeaderInfo(0, kPanel, 2, &info), 0u);
    EXPECT_EQ(info.dev, 39u);
    EXPECT_EQ(info.ver, 300u);
    EXPECT_STREQ(info.mat, "KVR converter LK08");
    // The recognised version is shared between modules: checking an image for module 2 also lets
    // module 0 answer, while the material text follows the module asked for.
    ASSERT_EQ(d.getUploadHeaderInfo(0, kPanel, 0, &info), 0u) << "the version stays until a write to target 0";
    EXPECT_STREQ(info.mat, "KVR panel control");
    ASSERT_EQ(d.getTransferFlags(0, kPanel, 2, &flags), 0u);
    ASSERT_EQ(d.writeImageBlock(0, kPanel, 2, 0xA0000, 0, image.data(), 1024), 0u);
    EXPECT_EQ(d.getUploadHeaderInfo(0, kPanel, 2, &info), 1305u);
}

TEST_F(PanelTransferTest, PreparationCountsOnFromTheModule)
{
    zent::CVlox& d = panelDevice(kPanel, kChipCode2);
    // Module 1 of the simulated panel keeps write counter 11 (bytes 8-11).
    Bytes image = named(64, "LK02", 1);
    ASSERT_EQ(d.prepareImage(0, kPanel, 1, image.data(), 64), 0u);
    // The header occupies bytes 16 to 31 of the image, so its bytes 8 to 11 are image bytes 24 to
    // 27. The module's 11 plus one gives 12.
    EXPECT_EQ(image[24] | image[25] << 8 | image[26] << 16 | image[27] << 24, 12) << "little-endian";
    // The CRC is stored inside the 16 bytes it covers, and running it over them with a matching
    // CRC leaves 0. A counter changed without a new CRC would give another value.
    EXPECT_EQ(zent::crc16(image.data() + 16, 16), 0);
    // The header ends at byte 32, so 31 bytes can't hold it and the call fails.
    EXPECT_EQ(d.prepareImage(0, kPanel, 1, image.data(), 31), 1784u);
    Bytes untouched = image;
    // Both calls succeed but change nothing: neither module 4 nor target 1000 takes part in the
    // counting. They share one copy, so the comparison after them covers both.
    EXPECT_EQ(d.prepareImage(0, kPanel, 4, untouched.data(), 64), 0u);
    EXPECT_EQ(d.prepareImage(1000, kPanel, 1, untouched.data(), 64), 0u);
    EXPECT_EQ(untouched, image);
}

TEST_F(PanelTransferTest, DownloadStampsTheModulesCounterPlusOne)
{
    // The converter's version block as the module sends it: counter 0x00030105
    // little-endian in bytes 8-11, as in an image header.
    zent::CVlox& d = panelDevice(kPanel, kChipCode2);
    Bytes block = zent::sim::moduleVersionBlock("LK08", "0300", 0, 0x01);
    // The bytes differ so that a mix-up in order shows: read the other way round they would give
    // 0x05010300 instead of 0x00030105.
    const uint8_t counter[4] = {0x05, 0x01, 0x03, 0x00};
    std::copy(counter, counter + 4, block.begin() + 8);
    ASSERT_TRUE(sim->setModuleAnswer(kPanel, 122, 0, 2, 0, block));
    uint32_t value = 0;
    // Checks how the counter is decoded before the download relies on it.
    ASSERT_EQ(d.ZentGetPanelModuleFirmwareValue(1000, kPanel, 2, 0, &value, 4), 0u);
    EXPECT_EQ(value, 0x00030105u);

    const Bytes image = named(0xA0000, "LK08", 13);
    writeFile(path("converter.bin"), image);
    ASSERT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("converter.bin").c_str(), 0, kPanel, 2, nullptr, nullptr),
              0u);
    const Bytes header = sim->getFlash(kPanel, 2, 0x80000, 32);
    EXPECT_EQ(Bytes(header.begin() + 24, header.begin() + 28), (Bytes{0x06, 0x01, 0x03, 0x00}))
        << "the module's counter plus one, little-endian";
    EXPECT_EQ(zent::crc16(header.data() + 16, 16), 0) << "the header CRC follows the new counter";
}

// ---- image checks on a panel ---------------------------------------------------------------------

TEST_F(PanelTransferTest, ConverterImageOfAnotherName)
{
    zent::CVlox& d = panelDevice(kPanel, kChipCode2);
    sim->setModuleAnswer(kPanel, 122, 0, 2, 0, zent::sim::moduleVersionBlock("LK08", "0300", 12, 0x01));
    // The size is right and the name is wrong, so it is the name check that stops the download, at
    // stage 4 with detail 5.
    writeFile(path("conv.bin"), named(0xA0000, "LK02", 3));
    EXPECT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("conv.bin").c_str(), 0, kPanel, 2, nullptr, nullptr), 23u);
    EXPECT_EQ(lastValue(d, 0), 4u);
    EXPECT_EQ(lastValue(d, 1), 5u);
    uint32_t detail = 0;
    EXPECT_EQ(d.getTransferErrorDetail(0, kPanel, 2, &detail), 0u);
    EXPECT_EQ(detail, 5u);
}

TEST_F(PanelTransferTest, TrailerVersionOfTheOtherFamily)
{
    // A chip of revision 1, version 0: F = 100.
    zent::CVlox& d = panelDevice(kPanel, kChipCode10, 1);
    // The register packs the chip code into the upper 16 bits, the revision into bits 8 to 15 and
    // the version into the low byte. It is set after panelDevice so that this value is the one in
    // force.
    sim->setPanelRegister(kPanel, 0x60, uint32_t{kChipCode10} << 16 | 1u << 8 | 0u);
    // Version 99 lies just below the limit of 100 and is refused.
    writeFile(path("old.bin"), zent::sim::trailerImage(4096, "LK10", 99, 1));
    EXPECT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("old.bin").c_str(), 0, kPanel, 1, nullptr, nullptr), 1306u);
    EXPECT_EQ(lastValue(d, 1), 3u);
    // An older image of the same family passes.
    sim->setPanelRegister(kPanel, 0x60, uint32_t{kChipCode10} << 16 | 1u << 8 | 50u);
    writeFile(path("older.bin"), zent::sim::trailerImage(4096, "LK10", 120, 1));
    EXPECT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("older.bin").c_str(), 0, kPanel, 1, nullptr, nullptr), 0u);
    uint32_t detail = 0;
    EXPECT_EQ(d.getTransferErrorDetail(0, kPanel, 1, &detail), 0u);
    // The detail is set although the download succeeded: 2 goes with an image that is older but
    // accepted.
    EXPECT_EQ(detail, 2u);
}

TEST_F(PanelTransferTest, LinkChipImagesArePaddedToTheirPage)
{
    zent::CVlox& d = panelDevice(kPanel, kChipCode10);
    // Zeros beforehand make the 0xFF padding stand out from bytes that weren't written.
    sim->setBlocks(kPanel, 3, 0, Bytes(2048, 0x00));
    const Bytes image = zent::sim::trailerImage(1000, "LK10", 300, 2);
    writeFile(path("link.bin"), image);
    ASSERT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("link.bin").c_str(), 0, kPanel, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(sim->getBlocks(kPanel, 3, 0, 1000), image);
    EXPECT_EQ(sim->getBlocks(kPanel, 3, 1000, 24), Bytes(24, 0xFF)) << "24 bytes 0xFF up to the page's end";
    // 1000 bytes plus 24 of padding end at 1024, and the zeros beyond show that the padding stops
    // there.
    EXPECT_EQ(sim->getBlocks(kPanel, 3, 1024, 64), Bytes(64, 0x00));
}

TEST_F(PanelTransferTest, ImageSizeFromTheTrailer)
{
    zent::CVlox& d = panelDevice(kPanel, kChipCode10);
    uint32_t size = 0;
    EXPECT_EQ(d.getImageSize(0, kPanel, 1, &size), 1168u) << "no image in the area";
    const Bytes image = zent::sim::trailerImage(0x20000, "LK10", 300, 3);
    writeFile(path("full.bin"), image);
    ASSERT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("full.bin").c_str(), 0, kPanel, 1, nullptr, nullptr), 0u);
    // Leaves only the reads of the size search in the log for the count below.
    sim->clearLog();
    EXPECT_EQ(d.getImageSize(0, kPanel, 1, &size), 0u);
    EXPECT_EQ(size, 0x20000u);
    size_t reads = 0;
    for (const LogEntry& e : commands())
        reads += e.request == zent::kReadCommand && e.key == 32 && e.index == (0x20000 - 16) / 16;
    EXPECT_EQ(reads, 1u) << "found at the first place it looks";
    EXPECT_EQ(d.getImageSize(0, kPanel, 0, &size), 0u);
    EXPECT_EQ(size, 0x20000u) << "module 0: the maximum";
    // While a block write is unfinished the area is not read.
    uint32_t flags = 0;
    ASSERT_EQ(d.lockTransferTarget(0, kPanel, 1, 1, true), 0u);
    ASSERT_EQ(d.getTransferFlags(0, kPanel, 1, &flags), 0u);
    // Announces 4096 bytes but delivers 1024, which leaves the write open. Until the target is
    // unlocked, size and read calls return 5 and the panel's reset stays held.
    ASSERT_EQ(d.writeImageBlock(0, kPanel, 1, 4096, 0, image.data(), 1024), 0u);
    EXPECT_EQ(d.getImageSize(0, kPanel, 1, &size), 5u);
    uint32_t got = 0;
    uint8_t buf[16];
    EXPECT_EQ(d.readImageBlock(0, kPanel, 1, 0, buf, 16, &got), 5u);
    EXPECT_TRUE(d.panels().holdsPanelReset());
    ASSERT_EQ(d.lockTransferTarget(0, kPanel, 1, 1, false), 0u);
    EXPECT_FALSE(d.panels().holdsPanelReset()) << "the close lets go of the reset";
}

TEST_F(PanelTransferTest, DisplayBlockDownloadDropsTheCachedBlock)
{
    zent::CVlox& d = panelDevice(kPanel, kChipCode10);
    uint8_t block[256];
    // Fills the cache with the old block first. Without this read, the one after the download
    // could fetch fresh data anyway and would prove nothing.
    ASSERT_EQ(d.panels().readPanelDataBlock(kPanel, block), 0u);
    const Bytes image = zent::sim::displayImage(256, true, 9);
    writeFile(path("edid.bin"), image);
    ASSERT_EQ(d.ZentDownloadPanelModuleFile(nullptr, path("edid.bin").c_str(), 1000, kPanel, 0, nullptr, nullptr), 0u);
    ASSERT_EQ(d.panels().readPanelDataBlock(kPanel, block), 0u);
    EXPECT_EQ(Bytes(block, block + 256), image);
}
