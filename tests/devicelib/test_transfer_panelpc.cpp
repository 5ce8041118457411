// Firmware transfers of the panel PC: its key configuration, the flash
// regions 40 to 42 with their header pages, and system module 0's firmware
// and data block, each in a download, verify and upload round trip through
// the simulated controller's memory and flash; the checks and header
// attributes of its targets; a cancelled or failed region download; the
// key-configuration erase.
#include "TransferTestSupport.h"

using namespace zenttest;
using zent::Code;

namespace {

// One 256-byte page past the region's header page at 0x940000. The header keeps that first page to
// itself, so the image proper starts here.
constexpr uint32_t kRegion40Data = 0x940100;
constexpr uint32_t kRegion41Header = 0x9E0000;

// Shared helpers for the panel PC tests. Among the numbered values read with lastValue, 0 and 1
// are the stage and detail of a download, and 2 and 3 are those of an upload. The Progress objects
// take the same index, 0 or 2, for the direction they follow.
class PanelPcTransferTest : public TransferTest {
protected:
    // Downloads raw, compares what the controller holds, uploads raw and
    // compares the file with what was written.
    void roundTrip(zent::CVloxQXC80& pc, bool module, uint32_t target, const Bytes& image, const Bytes& written,
                   const std::function<Bytes(uint32_t)>& stored)
    {
        // image is what the file holds and written is what must end up in the controller. They
        // differ only where the download rewrites bytes on the way, as it does for module
        // firmware, and they must have the same length, because stored is asked for image.size()
        // bytes.
        writeFile(path("image.bin"), image);
        Progress down(&pc, 0);
        Code rc = module ? pc.ZentDownloadModuleFile(nullptr, path("image.bin").c_str(), target, 0, &Progress::report,
                                                     &down)
                         : pc.ZentDownloadFile(nullptr, path("image.bin").c_str(), target, &Progress::report, &down);
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
        // later checks still run after a broken round trip.
        ASSERT_EQ(rc, 0u) << "stage " << lastValue(pc, 0) << " detail " << lastValue(pc, 1);
        EXPECT_EQ(lastValue(pc, 0), 8u);
        EXPECT_EQ(down.percents.back(), 100u);
        // The comparison is made as a plain bool, so a mismatch in an image of up to 3 MB does not
        // put its bytes into the failure message.
        EXPECT_TRUE(stored(static_cast<uint32_t>(image.size())) == written);
        rc = module ? pc.ZentUploadModuleFile(nullptr, path("back.bin").c_str(), target, 0, nullptr, nullptr)
                    : pc.ZentUploadFile(nullptr, path("back.bin").c_str(), target, nullptr, nullptr);
        ASSERT_EQ(rc, 0u) << "stage " << lastValue(pc, 2) << " detail " << lastValue(pc, 3);
        EXPECT_TRUE(readFile(path("back.bin")) == written);
        // A value of 1 means that both transfers gave the lock back. A path that forgot to release
        // it would leave 0 here and block the next transfer.
        EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
    }

    // A region image with runs of erased bytes (pieces of 0xFF the stream
    // does not send) and a sector boundary or more.
    static Bytes regionImage(uint32_t size, uint32_t seed)
    {
        Bytes b = zent::sim::imagePattern(size, seed);
        // A run of 2048 bytes starts every 40000 bytes from 4096 on, as long as it fits whole. A
        // size of 200000 gets five runs, the last at 164096; 0xFF00 gets two, at 4096 and 44096; a
        // size of 1 gets none, so the fill never passes the end.
        for (uint32_t at = 4096; at + 2048 <= size; at += 40000)
            std::fill(b.begin() + at, b.begin() + at + 2048, 0xFF);
        return b;
    }

    // Reads just the 8 bytes of the header page that carry meaning: four of magic and four of
    // length.
    Bytes regionHeader(uint32_t header) { return sim->getFlash(-1, 0, header, 8); }
};

// Builds the header the controller should hold. magic must have at least four characters, and its
// terminator is not copied. The length follows with its lowest byte first: 200000 is 0x30D40 and
// becomes 40 0D 03 00.
Bytes littleHeader(const char* magic, uint32_t length)
{
    Bytes h(magic, magic + 4);
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<uint8_t>(length >> (8 * i)));
    return h;
}

} // namespace

// ---- round trips -----------------------------------------------------------------------------

TEST_F(PanelPcTransferTest, KeyConfigurationOfRegister8Size)
{
    // With this value in register 8 the key configuration is 12816 bytes long. The tests that
    // leave the register alone get 200976.
    sim->setRegister(8, 1u << 12);
    zent::CVloxQXC80& pc = panelPc();
    // What lies after the image: the rest of its 256-byte page is erased.
    sim->setBlocks(2, 1, 0, Bytes(13312, 0x00));
    const Bytes image = zent::sim::keyConfigurationImage(12816, 1);
    roundTrip(pc, false, 0, image, image, [&](uint32_t n) { return sim->getBlocks(2, 1, 0, n); });
    // 12816 is 50 full pages and 16 bytes, so the last page begins at 12800 and has 240 bytes left
    // over. The next page begins at 13056 and must keep its zeros.
    EXPECT_EQ(sim->getBlocks(2, 1, 12816, 240), Bytes(240, 0xFF)) << "240 bytes 0xFF up to the page's end";
    EXPECT_EQ(sim->getBlocks(2, 1, 13056, 256), Bytes(256, 0x00)) << "nothing beyond the page";
    // The finish step dropped the cached version block: it is read afresh.
    uint8_t block[256];
    ASSERT_EQ(pc.panels().readVersionBlock(block), 0u);
    EXPECT_EQ(std::memcmp(block, "Version:", 8), 0);
    // Equal limits mean that exactly one length is accepted, the one register 8 gives.
    EXPECT_EQ(pc.transferState().limits.min, 12816u);
    EXPECT_EQ(pc.transferState().limits.max, 12816u);
}

TEST_F(PanelPcTransferTest, KeyConfigurationOfTheLargeSize)
{
    zent::CVloxQXC80& pc = panelPc();
    EXPECT_EQ(pc.imageSizeOfRegister8(), 200976u);
    const Bytes image = zent::sim::keyConfigurationImage(200976, 2);
    roundTrip(pc, false, 0, image, image, [&](uint32_t n) { return sim->getBlocks(2, 1, 0, n); });
}

TEST_F(PanelPcTransferTest, FlashRegions)
{
    zent::CVloxQXC80& pc = panelPc();
    // The sizes are chosen for their edges: 200000 is a long image for region 40, 0xFF00 is the
    // largest that region 41 takes, and 1 is the smallest allowed.
    struct Region {
        uint32_t target;
        const char* magic;
        uint32_t header;
        uint32_t size;
    } regions[] = {{40, "SYS2", 0x940000, 200000}, {41, "SYS3", 0x9E0000, 0xFF00}, {42, "USER", 0x9F0000, 1}};
    for (const Region& r : regions) {
        SCOPED_TRACE(r.target);
        const Bytes image = regionImage(r.size, r.target);
        roundTrip(pc, false, r.target, image, image,
                  [&](uint32_t n) { return sim->getFlash(-1, 0, r.header + 256, n); });
        // The download itself writes the header page from the target's magic and the file's
        // length. The upload has no other source for the length, which is why getImageSize must
        // give back r.size.
        EXPECT_EQ(regionHeader(r.header), littleHeader(r.magic, r.size));
        uint32_t size = 0;
        EXPECT_EQ(pc.getImageSize(r.target, &size), 0u);
        EXPECT_EQ(size, r.size);
    }
    // A second, smaller image over the first: the flash sectors are erased
    // before they are written again.
    const Bytes second = regionImage(70000, 77);
    // The upload must return 70000 bytes, not the 200000 of the earlier image, so this also shows
    // that the header page was replaced along with the data.
    roundTrip(pc, false, 40, second, second, [&](uint32_t n) { return sim->getFlash(-1, 0, kRegion40Data, n); });
    EXPECT_GE(sim->flashErases(-1, 0), 4u);
}

TEST_F(PanelPcTransferTest, ModuleDataBlock)
{
    zent::CVloxQXC80& pc = panelPc();
    const Bytes image = zent::sim::headBlock(1536, 0x44);
    // The simulator hands out the module's whole data block, so it is cut to the image's length
    // before the comparison.
    roundTrip(pc, true, 1000, image, image, [&](uint32_t n) {
        Bytes b = sim->getSystemModuleData(0);
        b.resize(n);
        return b;
    });
}

TEST_F(PanelPcTransferTest, ModuleFirmwareInBothBanks)
{
    // The module's flag decides which bank the firmware goes to. The banks lie next to each other:
    // an image is 0x300000 bytes, so the one at 0x300000 ends where the other begins.
    for (bool flagA : {false, true}) {
        SCOPED_TRACE(flagA ? "flag A: from 0x600000" : "from 0x300000");
        zent::sim::SystemSetup s;
        s.moduleFlagA = flagA;
        zent::sim::SystemModuleSetup m;
        m.counter = 41;
        zent::CVloxQXC80& pc = panelPc(s, m);
        const Bytes image = zent::sim::namedImage(0x300000, "QX80", 250, 3, flagA ? 2 : 1);
        // The expected bytes come from running prepareImage on a copy, since the download changes
        // the counter and the header CRC. This has to happen before the round trip, because
        // prepareImage counts on from the counter the controller holds at that moment.
        Bytes written = image;
        ASSERT_EQ(pc.prepareImage(0, 0, written.data(), static_cast<uint32_t>(written.size())), 0u);
        // Checks the counter on its own, as a fault in prepareImage would otherwise show up
        // equally in the expected and the stored bytes.
        EXPECT_EQ(Bytes(written.begin() + 24, written.begin() + 28), (Bytes{42, 0, 0, 0}))
            << "the installed firmware's counter, plus one";
        const uint32_t at = flagA ? 0x600000 : 0x300000;
        roundTrip(pc, true, 0, image, written, [&](uint32_t n) { return sim->getFlash(-1, 0, at, n); });
    }
}

TEST_F(PanelPcTransferTest, ModuleFirmwareWithHeaderLine)
{
    zent::CVloxQXC80& pc = panelPc();
    const Bytes image = zent::sim::namedImage(0x300000, "QX80", 250, 3, 5);
    writeFile(path("fw.bin"), image);
    ASSERT_EQ(pc.ZentDownloadModuleFile(nullptr, path("fw.bin").c_str(), 0, 0, nullptr, nullptr), 0u);
    // Apart from the file's name this is the same upload as in roundTrip, where back.bin came out
    // as the bare image. The name ending in .img is what brings the header line.
    ASSERT_EQ(pc.ZentUploadModuleFile(nullptr, path("fw.img").c_str(), 0, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(lastValue(pc, 6), 1u) << "a header line was written";
    const Bytes file = readFile(path("fw.img"));
    // The file must hold at least 200 bytes for this range to be valid. A finished upload of
    // 0x300000 bytes gives far more.
    const std::string text(file.begin(), file.begin() + 200);
    // The attributes of system module 0: its factory word, version of the
    // image header, the factory text cut to 18 characters.
    EXPECT_EQ(text.rfind("<Firmware Dev=\"1358954496\" Ver=\"0250\" Use=\"fw\" Fct=\"_\" Var=\"0\" Len=\"3145728\"", 0),
              0u)
        << text;
    EXPECT_NE(text.find("Mat=\"Simulated system m\""), std::string::npos) << text;
    EXPECT_NE(text.find("Rem=\"Created by ZENT\"/>"), std::string::npos) << text;
    // The file goes back through the header check.
    ASSERT_EQ(pc.ZentDownloadModuleFile(nullptr, path("fw.img").c_str(), 0, 0, nullptr, nullptr), 0u)
        << "detail " << lastValue(pc, 1);
    EXPECT_EQ(lastValue(pc, 1), 0u);
}

// ---- checks and attributes -------------------------------------------------------------------

TEST_F(PanelPcTransferTest, TargetsAndFlags)
{
    zent::CVloxQXC80& pc = panelPc();
    // Device targets and module targets are separate sets. 0 is in both, while 1000 exists only as
    // a module target and is refused here.
    for (uint32_t t : {0u, 40u, 41u, 42u})
        EXPECT_TRUE(pc.isValidTarget(t)) << t;
    for (uint32_t t : {1u, 39u, 43u, 1000u})
        EXPECT_FALSE(pc.isValidTarget(t)) << t;
    EXPECT_TRUE(pc.isValidModuleTarget(0, 0));
    EXPECT_TRUE(pc.isValidModuleTarget(1000, 0));
    EXPECT_FALSE(pc.isValidModuleTarget(0, 1));
    EXPECT_FALSE(pc.isValidModuleTarget(1, 0));
    // The limits of the regions are their size less the header page: 0xA0000 - 0x100 = 0x9FF00 for
    // region 40, and 0x10000 - 0x100 = 0xFF00 for 41 and 42. Where min equals max the length is
    // fixed.
    const struct {
        bool module;
        uint32_t target;
        uint32_t flags, min, max;
    } table[] = {
        {false, 0, 0x1F, 200976, 200976}, {false, 40, 0x0F, 1, 0x9FF00}, {false, 41, 0x0F, 1, 0xFF00},
        {false, 42, 0x0F, 1, 0xFF00},     {true, 0, 0x120F, 0x300000, 0x300000}, {true, 1000, 0x20F, 128, 1536},
    };
    for (const auto& row : table) {
        uint32_t flags = 0;
        // transferState is shared by all targets and refilled by this call, so the limits must be
        // read before the next row is asked for.
        ASSERT_EQ(row.module ? pc.getTransferFlags(row.target, 0, &flags) : pc.getTransferFlags(row.target, &flags), 0u)
            << row.target;
        EXPECT_EQ(flags, row.flags) << row.target;
        EXPECT_EQ(pc.transferState().limits.min, row.min) << row.target;
        EXPECT_EQ(pc.transferState().limits.max, row.max) << row.target;
        EXPECT_TRUE(pc.transferState().readInfoValid && pc.transferState().readBackInfoValid);
    }
    uint32_t v = 0;
    EXPECT_EQ(pc.getTransferFlags(43, &v), 87u);
    EXPECT_EQ(pc.getTransferFlags(0, 1, &v), 87u);
    EXPECT_EQ(pc.getImageSize(1000, 0, &v), 0u);
    EXPECT_EQ(v, 1536u);
    EXPECT_EQ(pc.getImageSize(0, 0, &v), 0u);
    EXPECT_EQ(v, 0x300000u);
    zent::CommandStreamInfo info;
    EXPECT_EQ(pc.getTargetStreamInfo(41, 1, &info), 0u);
    EXPECT_EQ(info.command, 224u);
    // The stream starts at the data, 0x100 behind the header page at 0x9E0000, so a transfer of
    // the image cannot run over the header.
    EXPECT_EQ(info.start, 0x9E0100u);
    EXPECT_EQ(info.longPiece, 1);
    EXPECT_EQ(pc.getTargetStreamInfo(0, 1, &info), 0u);
    EXPECT_EQ(info.command, 32u);
    EXPECT_EQ(info.p1, 2u);
    EXPECT_EQ(info.p2, 1u);
    EXPECT_EQ(info.longPiece, 0);
    EXPECT_EQ(pc.getTargetStreamInfo(7, 1, &info), 87u);
}

TEST_F(PanelPcTransferTest, KeyConfigurationChecks)
{
    zent::CVloxQXC80& pc = panelPc();
    Bytes image = zent::sim::keyConfigurationImage(200976, 3);
    // Changing this byte also spoils the zero sum, yet the detail below is 5 and not 7: the
    // signature is judged ahead of the sum.
    image[0] = 'v';
    writeFile(path("bad.bin"), image);
    EXPECT_EQ(pc.ZentDownloadFile(nullptr, path("bad.bin").c_str(), 0, nullptr, nullptr), 23u);
    EXPECT_EQ(lastValue(pc, 0), 4u) << "the check pass";
    EXPECT_EQ(lastValue(pc, 1), 5u) << "no \"Version:\"";
    // Built afresh so that the flipped bit is its only fault. Flipping the lowest bit moves the
    // sum by one, which leaves the signature whole and the sum wrong.
    image = zent::sim::keyConfigurationImage(200976, 3);
    image[100] ^= 1;
    writeFile(path("bad.bin"), image);
    EXPECT_EQ(pc.ZentDownloadFile(nullptr, path("bad.bin").c_str(), 0, nullptr, nullptr), 23u);
    EXPECT_EQ(lastValue(pc, 1), 7u) << "bytes that do not sum to 0";
    // This image is valid in itself, but its length belongs to the other setting of register 8, so
    // it fails here on size alone.
    writeFile(path("short.bin"), zent::sim::keyConfigurationImage(12816, 3));
    EXPECT_EQ(pc.ZentDownloadFile(nullptr, path("short.bin").c_str(), 0, nullptr, nullptr), 23u);
    EXPECT_EQ(lastValue(pc, 1), 1u) << "not the register-8 size";
    EXPECT_TRUE(sim->getBlocks(2, 1, 0, 16).empty()) << "nothing was written";
    // A first block shorter than the signature.
    uint32_t flags = 0;
    ASSERT_EQ(pc.getTransferFlags(0, &flags), 0u);
    // "Version:" has 8 characters and cannot be judged from 7 bytes. The result is 1784 and not
    // 23: the call was wrong, not the image.
    EXPECT_EQ(pc.checkImageBlock(0, 200976, 0, image.data(), 7), 1784u);
}

TEST_F(PanelPcTransferTest, ModuleChecks)
{
    zent::sim::SystemModuleSetup m;
    m.version = 320; // the controller runs 3.20
    zent::CVloxQXC80& pc = panelPc({}, m);
    EXPECT_EQ(pc.controllerVersionOf(), 320u);
    uint32_t flags = 0;
    ASSERT_EQ(pc.getTransferFlags(0, 0, &flags), 0u);
    const uint32_t total = 0x300000;
    // Passes the first 1024 bytes along with the full length. That is enough to judge length and
    // header, while damage further in stays unnoticed until a whole file is run through, as
    // further down.
    auto first = [&](const Bytes& b) { return pc.checkImageBlock(0, 0, total, 0, b.data(), 1024); };
    Bytes good = zent::sim::namedImage(total, "QX80", 400, 1, 9);
    EXPECT_EQ(first(good), 0u);
    EXPECT_EQ(pc.transferState().check.version, 400u);
    EXPECT_TRUE(pc.transferState().check.versionValid) << "the header passed";
    Bytes other = zent::sim::namedImage(total, "QX81", 400, 1, 9);
    EXPECT_EQ(first(other), 23u);
    EXPECT_EQ(pc.transferState().check.detail, 5u);
    Bytes broken = good;
    // Byte 22 lies within bytes 16 to 31, the stretch the header CRC covers.
    broken[22] ^= 0x01;
    EXPECT_EQ(first(broken), 23u);
    EXPECT_EQ(pc.transferState().check.detail, 7u) << "header CRC";
    // The header ends with byte 31, so at least 32 bytes are needed to check it.
    EXPECT_EQ(pc.checkImageBlock(0, 0, total, 0, good.data(), 31), 1784u);
    EXPECT_EQ(pc.checkImageBlock(0, 0, total - 1, 0, good.data(), 1024), 23u);
    EXPECT_EQ(pc.transferState().check.detail, 1u);
    EXPECT_EQ(pc.checkImageBlock(0, 0, total, 0, nullptr, 1024), 87u);
    // An image older than the running firmware passes with detail 2.
    Bytes older = zent::sim::namedImage(total, "QX80", 310, 1, 9);
    // Version 310 is below the running 320. The download still succeeds, so a detail other than 0
    // does not by itself mean failure; the return code decides.
    writeFile(path("old.bin"), older);
    ASSERT_EQ(pc.ZentDownloadModuleFile(nullptr, path("old.bin").c_str(), 0, 0, nullptr, nullptr), 0u);
    uint32_t detail = 0;
    EXPECT_EQ(pc.getTransferErrorDetail(0, 0, &detail), 0u);
    EXPECT_EQ(detail, 2u);
    // A wrong byte in the body breaks the image's CRC.
    Bytes damaged = good;
    // The middle of the image is well behind the header, so the header CRC still holds and only
    // the pass over the whole file can find the error. Both kinds of CRC error report detail 7.
    damaged[total / 2] ^= 0x40;
    writeFile(path("damaged.bin"), damaged);
    EXPECT_EQ(pc.ZentDownloadModuleFile(nullptr, path("damaged.bin").c_str(), 0, 0, nullptr, nullptr), 23u);
    EXPECT_EQ(lastValue(pc, 1), 7u);
    // The data block: a HEAD block.
    ASSERT_EQ(pc.getTransferFlags(1000, 0, &flags), 0u);
    Bytes head = zent::sim::headBlock(1536, 1);
    EXPECT_EQ(pc.checkImageBlock(1000, 0, 1536, 0, head.data(), 1024), 0u);
    head[0] = 'X';
    EXPECT_EQ(pc.checkImageBlock(1000, 0, 1536, 0, head.data(), 1024), 23u);
    EXPECT_EQ(pc.transferState().check.detail, 5u);
    EXPECT_EQ(pc.checkImageBlock(1000, 0, 1536, 0, head.data(), 11), 1784u);
    EXPECT_EQ(pc.checkImageBlock(1000, 0, 100, 0, head.data(), 100), 23u) << "below 128 bytes";
}

TEST_F(PanelPcTransferTest, PrepareImageCountsOnFromTheController)
{
    zent::sim::SystemModuleSetup m;
    m.counter = 0x01020304;
    zent::CVloxQXC80& pc = panelPc({}, m);
    Bytes image = zent::sim::namedImage(64, "QX80", 250, 9, 1);
    ASSERT_EQ(pc.prepareImage(0, 0, image.data(), 64), 0u);
    EXPECT_EQ(Bytes(image.begin() + 24, image.begin() + 28), (Bytes{0x05, 0x03, 0x02, 0x01}))
        << "little-endian, as in the version block";
    // The CRC of data followed by its own CRC is 0. Bytes 16 to 31 include the CRC in the last
    // two, so 0 proves that it was recomputed after the counter changed.
    EXPECT_EQ(zent::crc16(image.data() + 16, 16), 0) << "bytes 30-31 follow the new counter";
    EXPECT_EQ(pc.prepareImage(0, 0, image.data(), 31), 1784u);
    // The data block has no counter to set, so the 32-byte minimum does not apply and the buffer
    // is left as it was.
    EXPECT_EQ(pc.prepareImage(1000, 0, image.data(), 31), 0u);
    // Without a readable version block the image's own counter counts on.
    sim->failNext(zent::kReadCommand, 106, EIO, 1);
    ASSERT_EQ(pc.prepareImage(0, 0, image.data(), 64), 0u);
    EXPECT_EQ(Bytes(image.begin() + 24, image.begin() + 28), (Bytes{0x06, 0x03, 0x02, 0x01}));
}

TEST_F(PanelPcTransferTest, HeaderAttributes)
{
    zent::CVloxQXC80& pc = panelPc();
    zent::ImageHeaderInfo info;
    ASSERT_EQ(pc.getDownloadHeaderInfo(0, 0, &info), 0u);
    EXPECT_EQ(info.dev, 0x51000000u) << "system module 0's factory word";
    EXPECT_EQ(info.var, 0u);
    EXPECT_STREQ(info.use, "fw");
    EXPECT_EQ(info.fct, '_');
    // No version is known before an image header has been checked. The upload attributes further
    // down carry the real one.
    EXPECT_EQ(info.ver, 0u);
    // The data block is a valid target without a header line and gives 50. A module that does not
    // exist gives 87.
    EXPECT_EQ(pc.getDownloadHeaderInfo(1000, 0, &info), 50u);
    EXPECT_EQ(pc.getUploadHeaderInfo(1000, 0, &info), 50u);
    EXPECT_EQ(pc.getDownloadHeaderInfo(0, 1, &info), 87u);
    EXPECT_EQ(pc.getUploadHeaderInfo(0, 0, &info), 1305u) << "no image header has passed its check";
    uint32_t flags = 0;
    ASSERT_EQ(pc.getTransferFlags(0, 0, &flags), 0u);
    Bytes image = zent::sim::namedImage(0x300000, "QX80", 777, 1, 1);
    // Passing this check stores the version that getUploadHeaderInfo needs. An upload therefore
    // has to check the first block before it can write its header line.
    ASSERT_EQ(pc.checkImageBlock(0, 0, 0x300000, 0, image.data(), 1024), 0u);
    ASSERT_EQ(pc.getUploadHeaderInfo(0, 0, &info), 0u);
    EXPECT_EQ(info.ver, 777u);
    EXPECT_STREQ(info.mat, "Simulated system m");
    // Without the factory text: the model's name.
    sim->failNext(zent::kReadCommand, 97, EIO, 1, 0x500);
    ASSERT_EQ(pc.getUploadHeaderInfo(0, 0, &info), 0u);
    EXPECT_STREQ(info.mat, "Panel PC QXC 80");
    // A write to the target forgets the header.
    ASSERT_EQ(pc.writeImageBlock(0, 0, 0x300000, 0, image.data(), 1024), 0u);
    EXPECT_EQ(pc.getUploadHeaderInfo(0, 0, &info), 1305u);
}

TEST_F(PanelPcTransferTest, RegionHeaderPages)
{
    zent::CVloxQXC80& pc = panelPc();
    uint32_t size = 0;
    // The size is filled in even though the call fails, so a caller must look at the return code
    // before using it.
    EXPECT_EQ(pc.getImageSize(41, &size), 1168u) << "an erased header page";
    EXPECT_EQ(size, 0xFF00u) << "the maximum until the header is read";
    // One byte above the maximum of 0xFF00. The magic is right and only the length is impossible,
    // hence 23 and not the 1168 of a missing header.
    sim->setFlash(-1, 0, kRegion41Header, littleHeader("SYS3", 0xFF01));
    EXPECT_EQ(pc.getImageSize(41, &size), 23u) << "longer than the region";
    sim->setFlash(-1, 0, kRegion41Header, littleHeader("SYS2", 100));
    EXPECT_EQ(pc.getImageSize(41, &size), 1168u) << "another region's magic";
    sim->setFlash(-1, 0, kRegion41Header, littleHeader("SYS3", 100));
    EXPECT_EQ(pc.getImageSize(41, &size), 0u);
    EXPECT_EQ(size, 100u);
    // The key configuration has no header page. Its size comes from register 8 and is known
    // without a download.
    EXPECT_EQ(pc.getImageSize(0, &size), 0u);
    EXPECT_EQ(size, 200976u);
}

TEST_F(PanelPcTransferTest, FailedRegionWriteErasesTheHeaderPage)
{
    zent::CVloxQXC80& pc = panelPc();
    const Bytes image = regionImage(0xFF00, 5);
    writeFile(path("r41.bin"), image);
    // The header page goes through; the first data piece fails.
    sim->failNext(zent::kWriteCommand256, -1, EIO, 1, -1, 1);
    EXPECT_NE(pc.ZentDownloadFile(nullptr, path("r41.bin").c_str(), 41, nullptr, nullptr), 0u);
    EXPECT_EQ(lastValue(pc, 0), 5u) << "the write pass";
    EXPECT_EQ(sim->getFlash(-1, 0, kRegion41Header, 256), Bytes(256, 0xFF));
    uint32_t size = 0;
    EXPECT_EQ(pc.getImageSize(41, &size), 1168u);
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
}

TEST_F(PanelPcTransferTest, CancelledRegionDownloadLeavesNoHeader)
{
    zent::CVloxQXC80& pc = panelPc();
    // A good image first: the region has a valid header.
    const Bytes first = regionImage(100000, 6);
    writeFile(path("r40.bin"), first);
    ASSERT_EQ(pc.ZentDownloadFile(nullptr, path("r40.bin").c_str(), 40, nullptr, nullptr), 0u);
    uint32_t size = 0;
    ASSERT_EQ(pc.getImageSize(40, &size), 0u);
    // A second download stops in its write pass.
    writeFile(path("r40b.bin"), regionImage(150000, 7));
    Progress cancel(&pc, 0);
    // By 60 % the header page and part of the data are written, so the cancel meets the same
    // half-written state as a failed write. The first image's header must not come back either.
    cancel.cancelAtPercent = 60; // the write pass covers 50 to 75 %
    EXPECT_EQ(pc.ZentDownloadFile(nullptr, path("r40b.bin").c_str(), 40, &Progress::report, &cancel), 1223u);
    EXPECT_EQ(lastValue(pc, 0), 5u);
    EXPECT_EQ(pc.getImageSize(40, &size), 1168u) << "no header vouches for a half-written region";
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
    EXPECT_FALSE(pc.transferState().open);
    // A cancelled upload leaves no file.
    Progress stop(&pc, 2);
    stop.cancelAtPercent = 10;
    // The header is put straight into flash, as the upload needs only a valid length to start. No
    // image has to be downloaded to region 42 first.
    sim->setFlash(-1, 0, 0x9F0000, littleHeader("USER", 5000));
    EXPECT_EQ(pc.ZentUploadFile(nullptr, path("up.bin").c_str(), 42, &Progress::report, &stop), 1223u);
    EXPECT_FALSE(exists(path("up.bin")));
    // Counting the folder's files also catches a temporary file left behind under some other name.
    EXPECT_EQ(folder().size(), 2u) << "only the two image files";
}

TEST_F(PanelPcTransferTest, KeyConfigurationErase)
{
    zent::CVloxQXC80& pc = panelPc();
    const Bytes image = zent::sim::keyConfigurationImage(200976, 4);
    writeFile(path("keys.bin"), image);
    ASSERT_EQ(pc.ZentDownloadFile(nullptr, path("keys.bin").c_str(), 0, nullptr, nullptr), 0u);
    uint8_t block[256];
    // Fills the cache with the good version block. Without this read, the failing one after the
    // erase would not show that the cache was dropped.
    ASSERT_EQ(pc.panels().readVersionBlock(block), 0u);
    EXPECT_EQ(pc.ZentDeleteKeyCfgFile(1), 50u);
    sim->clearLog();
    ASSERT_EQ(pc.ZentDeleteKeyCfgFile(0), 0u);
    EXPECT_EQ(sim->getBlocks(2, 1, 0, 256), Bytes(256, 0xFF));
    // Only the first page is erased. The rest of the old image stays in place, but without
    // "Version:" in front it no longer counts as a key configuration.
    EXPECT_EQ(sim->getBlocks(2, 1, 256, 16), Bytes(image.begin() + 256, image.begin() + 272));
    EXPECT_EQ(pc.panels().readVersionBlock(block), 1168u) << "the cached block was dropped; the new one is erased";
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
}

// Runs on the base class, whose device transfers of target 0 are refused with 1 and whose module
// targets are refused with 87. Each refusal must still leave the lock free and create no file.
TEST_F(SimTest, PlainControllerHasNoDeviceOrModuleTransfers)
{
    zent::CVlox& d = device();
    EXPECT_EQ(d.ZentDeleteKeyCfgFile(0), 1u);
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
    tvx::test::TempDir dir("zent-plain");
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // and closed before the download opens it.
    std::ofstream(dir.file("a.bin")) << "image";
    EXPECT_EQ(d.ZentDownloadFile(nullptr, dir.file("a.bin").c_str(), 0, nullptr, nullptr), 1u);
    EXPECT_EQ(d.ZentUploadFile(nullptr, dir.file("b.bin").c_str(), 0, nullptr, nullptr), 1u);
    EXPECT_EQ(d.ZentDownloadModuleFile(nullptr, dir.file("a.bin").c_str(), 0, 0, nullptr, nullptr), 87u);
    EXPECT_EQ(d.ZentDownloadFile(nullptr, dir.file("a.bin").c_str(), 4, nullptr, nullptr), 87u)
        << "type 4 is module target 1000 of module 0, which the plain controller has not";
    EXPECT_EQ(d.ZentDownloadFile(nullptr, dir.file("a.bin").c_str(), 40, nullptr, nullptr), 87u);
    EXPECT_FALSE(std::ifstream(dir.file("b.bin")).good());
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
}
