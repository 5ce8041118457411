// The transfer engine and the file operations, on small panel targets of
// the simulated controller: stages, progress and cancel, the last values,
// header lines and raw files, files that are no image files, uploads that
// fail, the data lock between objects and processes, the controller's file
// types, and the frame of the exported forms.
#include "TransferTestSupport.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <sstream>

using namespace zenttest;
using zent::Code;

namespace {

constexpr uint8_t kPanel = 5;

class EngineTest : public TransferTest {
protected:
    // Panel 5 with a link chip of code 10: target 0 module 1 takes trailer
    // images of 16 bytes to 128 KiB with a header line (Dev 16, Var 1,
    // version 100 and up, Use "fp", Fct '#'); target 1000 module 1 a data
    // block of 128 to 2048 bytes, without header line.
    zent::CVlox& d()
    {
        if (!object)
            object = &panelDevice(kPanel, kChipCode10, 2);
        return *object;
    }
    static zent::ImageHeaderInfo linkHeader(uint32_t ver = 300) { return header(16, ver, "fp", '#', 1); }
    Code download(const std::string& file, uint32_t target, uint8_t module, Progress* p = nullptr)
    {
        return d().ZentDownloadPanelModuleFile(nullptr, path(file).c_str(), target, kPanel, module,
                                               p ? &Progress::report : nullptr, p);
    }
    Code upload(const std::string& file, uint32_t target, uint8_t module, Progress* p = nullptr)
    {
        return d().ZentUploadPanelModuleFile(nullptr, path(file).c_str(), target, kPanel, module,
                                             p ? &Progress::report : nullptr, p);
    }
    bool panelTransferClosed()
    {
        return !d().panels().transferOpen() && semaphoreValue(zent::kDataLockSemaphore) == 1;
    }

    zent::CVlox* object = nullptr;
};

} // namespace

// ---- stages and progress ---------------------------------------------------------------------

TEST_F(EngineTest, DownloadStagesAndProgress)
{
    const Bytes image = zent::sim::headBlock(2048, 1);
    writeFile(path("block.img"), image);
    Progress p(&d(), 0);
    ASSERT_EQ(download("block.img", 1000, 1, &p), 0u);
    // Flags 0x20F: check and verify, so four phases of 25 % each: reading
    // the file, the check pass, the write pass, the verify pass.
    const std::vector<uint32_t> expected = {
        0,           // opened
        0,           // started
        0,  12,      // reading 2 blocks of 1024 bytes
        25, 37,      // check pass
        50, 62,      // write pass
        75, 87,      // verify pass
        100,         // done
    };
    EXPECT_EQ(p.percents, expected);
    const std::vector<uint32_t> stages = {1, 2, 3, 3, 4, 4, 5, 5, 6, 6, 8};
    EXPECT_EQ(p.stages, stages);
    EXPECT_EQ(lastValue(d(), 0), 8u);
    EXPECT_EQ(lastValue(d(), 1), 0u);
    EXPECT_EQ(lastValue(d(), 4), 0u) << "flag 0x100";
    EXPECT_EQ(lastValue(d(), 5), 1u) << "flag 0x200";
    EXPECT_EQ(lastValue(d(), 7), 0u) << "flag 0x20: a chip outside the group";
    EXPECT_TRUE(panelTransferClosed());
}

TEST_F(EngineTest, UploadStagesAndProgress)
{
    const Bytes image = zent::sim::headBlock(2048, 2);
    writeFile(path("block.bin"), image);
    ASSERT_EQ(download("block.bin", 1000, 1), 0u);
    Progress p(&d(), 2);
    ASSERT_EQ(upload("back.img", 1000, 1, &p), 0u);
    // With the check pass, 25 % per phase: reading the target, the check pass,
    // writing the file, verifying the file.
    const std::vector<uint32_t> expected = {0, 0, 0, 12, 25, 37, 50, 62, 75, 87, 100};
    EXPECT_EQ(p.percents, expected);
    const std::vector<uint32_t> stages = {1, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7};
    EXPECT_EQ(p.stages, stages);
    EXPECT_EQ(readFile(path("back.img")), image) << "no header line for a target without one";
    EXPECT_EQ(lastValue(d(), 6), 0u);
    EXPECT_TRUE(panelTransferClosed());
}

TEST_F(EngineTest, CancelInEveryStage)
{
    const Bytes image = zent::sim::headBlock(2048, 3);
    writeFile(path("block.bin"), image);
    ASSERT_EQ(download("block.bin", 1000, 1), 0u);
    for (uint32_t stage : {1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
        Progress p(&d(), 0);
        p.cancelAtStage = stage;
        EXPECT_EQ(download("block.bin", 1000, 1, &p), 1223u) << "stage " << stage;
        EXPECT_EQ(lastValue(d(), 0), stage);
        EXPECT_EQ(p.stages.back(), stage) << "no report after the cancel";
        EXPECT_TRUE(panelTransferClosed()) << "stage " << stage;
    }
    for (uint32_t stage : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
        Progress p(&d(), 2);
        p.cancelAtStage = stage;
        EXPECT_EQ(upload("up.img", 1000, 1, &p), 1223u) << "stage " << stage;
        EXPECT_EQ(lastValue(d(), 2), stage);
        EXPECT_FALSE(exists(path("up.img"))) << "stage " << stage;
        EXPECT_TRUE(panelTransferClosed()) << "stage " << stage;
    }
    EXPECT_EQ(folder(), std::vector<std::string>{"block.bin"}) << "no temporary file is left";
}

TEST_F(EngineTest, CancelledLinkImageLeavesNoReset)
{
    // Target 0 module 1 holds the link chip in reset while its image is
    // written; cancelling in the write pass lets go of it.
    const Bytes image = zent::sim::trailerImage(8192, "LK10", 300, 1);
    writeFile(path("link.bin"), image);
    Progress p(&d(), 0);
    p.onReport = [&] {
        if (lastValue(d(), 0) == 5 && p.percents.back() > 62) {
            EXPECT_TRUE(d().panels().holdsPanelReset()) << "held while the image is written";
        }
    };
    p.cancelAtPercent = 70;
    sim->clearLog();
    EXPECT_EQ(download("link.bin", 0, 1, &p), 1223u);
    EXPECT_EQ(lastValue(d(), 0), 5u);
    EXPECT_FALSE(d().panels().holdsPanelReset());
    EXPECT_EQ(resetBytes(kPanel), (std::vector<uint8_t>{0, 1})) << "held, then let go by the close";
    EXPECT_TRUE(panelTransferClosed());
    // A complete download holds and releases it once.
    sim->clearLog();
    ASSERT_EQ(download("link.bin", 0, 1), 0u);
    EXPECT_EQ(resetBytes(kPanel), (std::vector<uint8_t>{0, 1}));
    // A failing write lets go of it at once.
    sim->clearLog();
    sim->failNext(zent::kWriteCommand, 32, EIO, 1, -1, 5);
    EXPECT_EQ(download("link.bin", 0, 1), 1359u);
    EXPECT_EQ(resetBytes(kPanel), (std::vector<uint8_t>{0, 1}));
    EXPECT_FALSE(d().panels().holdsPanelReset());
}

// ---- last values -------------------------------------------------------------------------------

TEST_F(EngineTest, LastValues)
{
    uint32_t v = 0;
    for (uint32_t id = 0; id < 8; ++id) {
        const uint32_t size = id >= 4 ? 1 : 4;
        EXPECT_EQ(d().ZentGetLastValue(id, &v, size), 0u) << id;
        EXPECT_EQ(d().ZentGetLastValue(id, &v, size == 4 ? 2 : 4), 87u) << id;
    }
    EXPECT_EQ(d().ZentGetLastValue(8, &v, 4), 87u);
    EXPECT_EQ(d().ZentGetLastValue(0, nullptr, 4), 87u);
    writeFile(path("block.bin"), zent::sim::headBlock(500, 1));
    ASSERT_EQ(download("block.bin", 1000, 1), 0u);
    EXPECT_EQ(d().ZentGetLastValue(0, &v, 4), 0u);
    EXPECT_EQ(v, 8u);
    // Booleans and the byte in the width of library setting 0.
    setWidth(4);
    v = 0;
    EXPECT_EQ(d().ZentGetLastValue(5, &v, 4), 0u);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(d().ZentGetLastValue(5, &v, 1), 87u);
}

// ---- header lines and raw files -------------------------------------------------------------------

TEST_F(EngineTest, HeaderLinesOfADownload)
{
    const Bytes image = zent::sim::trailerImage(4096, "LK10", 300, 2);
    struct Case {
        const char* what;
        Bytes file;
        Code result;
        uint32_t detail;
    };
    Bytes wrongLen = withHeader(image, linkHeader());
    std::string lenText = "Len=\"4096\"";
    auto lenAt = std::search(wrongLen.begin(), wrongLen.end(), lenText.begin(), lenText.end());
    lenAt[8] = '7'; // Len="4097": one byte more than follows
    Bytes wrongChk = withHeader(image, linkHeader());
    wrongChk.back() ^= 0x01; // the image no longer sums to its checksum
    const Case cases[] = {
        {"accepted", withHeader(image, linkHeader()), 0, 0},
        {"version below the minimum", withHeader(image, linkHeader(99)), 13, 3},
        {"another device", withHeader(image, header(17, 300, "fp", '#', 1)), 13, 6},
        {"another variant", withHeader(image, header(16, 300, "fp", '#', 0)), 13, 6},
        {"Len beyond the file", wrongLen, 13, 5},
        {"checksum", wrongChk, 13, 7},
        {"no header", image, 13, 5},
    };
    for (const Case& c : cases) {
        writeFile(path("link.img"), c.file);
        sim->clearLog();
        EXPECT_EQ(download("link.img", 0, 1), c.result) << c.what;
        EXPECT_EQ(lastValue(d(), 1), c.detail) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(lastValue(d(), 0), 3u) << c.what << ": stopped after reading the file";
        }
    }
    // Use of eleven characters cannot come from the writer: built by hand.
    std::string line = "<Firmware Dev=\"16\" Ver=\"300\" Use=\"fpfpfpfpfpf\" Fct=\"#\" Var=\"1\" Len=\"4096\" Chk=\"0x";
    char chk[8];
    std::snprintf(chk, sizeof chk, "%x", zent::imageChecksum(image.data(), image.size()));
    line += std::string(chk) + "\"/>";
    Bytes f(line.begin(), line.end());
    f.push_back(0);
    f.insert(f.end(), image.begin(), image.end());
    writeFile(path("use.img"), f);
    EXPECT_EQ(download("use.img", 0, 1), 13u);
    EXPECT_EQ(lastValue(d(), 1), 5u);
}

TEST_F(EngineTest, RawFilesInBothDirections)
{
    const Bytes image = zent::sim::trailerImage(4096, "LK10", 300, 3);
    // A raw file is the bare image: no header check even where the target
    // expects a header line.
    for (const char* name : {"link.bin", "LINK.BIN", "link.Rom"}) {
        writeFile(path(name), image);
        EXPECT_EQ(download(name, 0, 1), 0u) << name;
    }
    // A header line in a raw file is part of the image: the image check
    // finds no trailer where the line's bytes are.
    writeFile(path("headed.bin"), withHeader(image, linkHeader()));
    EXPECT_EQ(download("headed.bin", 0, 1), 23u);
    EXPECT_EQ(lastValue(d(), 0), 4u) << "the check pass";
    EXPECT_EQ(lastValue(d(), 1), 7u) << "the line's bytes break the byte sum";
    // Uploads: a header line except into a raw file.
    writeFile(path("link.bin"), image);
    ASSERT_EQ(download("link.bin", 0, 1), 0u);
    ASSERT_EQ(upload("up.bin", 0, 1), 0u);
    EXPECT_EQ(lastValue(d(), 6), 0u);
    EXPECT_EQ(readFile(path("up.bin")), image);
    ASSERT_EQ(upload("up.img", 0, 1), 0u);
    EXPECT_EQ(lastValue(d(), 6), 1u);
    const Bytes headed = readFile(path("up.img"));
    const std::string line(reinterpret_cast<const char*>(headed.data()));
    EXPECT_EQ(line.rfind("<Firmware Dev=\"0016\" Ver=\"0300\" Use=\"fp\" Fct=\"#\" Var=\"1\" Len=\"4096\"", 0), 0u) << line;
    EXPECT_NE(line.find("Mat=\"KVR link LK10\""), std::string::npos) << line;
    EXPECT_EQ(Bytes(headed.begin() + static_cast<long>(line.size()) + 1, headed.end()), image);
    // ... which downloads again through its header check.
    ASSERT_EQ(download("up.img", 0, 1), 0u);
    EXPECT_EQ(lastValue(d(), 1), 0u);
}

// ---- files that are no image files -------------------------------------------------------------------

TEST_F(EngineTest, FilesThatAreNoImages)
{
    sim->clearLog();
    // An empty file: 13 before the target is touched.
    writeFile(path("empty.bin"), {});
    EXPECT_EQ(download("empty.bin", 1000, 1), 13u);
    EXPECT_EQ(lastValue(d(), 0), 2u);
    // A header line and nothing after it.
    writeFile(path("line.img"), withHeader({}, linkHeader()));
    EXPECT_EQ(download("line.img", 0, 1), 13u);
    for (const LogEntry& e : commands())
        EXPECT_FALSE(e.request == zent::kWriteCommand && e.key == 32) << "nothing written";
    // Missing files, folders, pipes and devices are refused without
    // blocking.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    for (const std::string& f : {path("missing.bin"), path("folder"), path("fifo"), std::string("/dev/zero")}) {
        EXPECT_EQ(d().ZentDownloadPanelModuleFile(nullptr, f.c_str(), 1000, kPanel, 1, nullptr, nullptr), 5u) << f;
        EXPECT_EQ(lastValue(d(), 0), 1u) << f;
    }
    EXPECT_EQ(d().ZentDownloadPanelModuleFile(nullptr, nullptr, 1000, kPanel, 1, nullptr, nullptr), 87u);
    EXPECT_EQ(d().ZentUploadPanelModuleFile(nullptr, nullptr, 1000, kPanel, 1, nullptr, nullptr), 87u);
    // A file larger than the target takes is not read into memory.
    writeFile(path("huge.bin"), Bytes(2049, 0));
    EXPECT_EQ(download("huge.bin", 1000, 1), 23u);
    EXPECT_EQ(lastValue(d(), 0), 2u);
    EXPECT_EQ(lastValue(d(), 1), 1u) << "detail: image size outside the target's limits";
    EXPECT_TRUE(panelTransferClosed());
}

TEST_F(EngineTest, UploadsNeverDestroyAFile)
{
    writeFile(path("block.bin"), zent::sim::headBlock(2048, 4));
    ASSERT_EQ(download("block.bin", 1000, 1), 0u);
    writeFile(path("old.bin"), Bytes{1, 2, 3});
    ::chmod(path("old.bin").c_str(), 0640);
    // A failing upload: the file stays as it was.
    sim->failNext(zent::kReadCommand, 115, EIO, 1, -1, 10);
    EXPECT_EQ(upload("old.bin", 1000, 1), 1359u);
    EXPECT_EQ(readFile(path("old.bin")), (Bytes{1, 2, 3}));
    // A good one replaces it, keeping its mode.
    ASSERT_EQ(upload("old.bin", 1000, 1), 0u);
    EXPECT_EQ(readFile(path("old.bin")), zent::sim::headBlock(2048, 4));
    struct stat st {};
    ASSERT_EQ(::stat(path("old.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Through a link the file behind it is replaced; the link stays.
    writeFile(path("target.bin"), Bytes{9});
    ASSERT_EQ(::symlink("target.bin", path("link.bin").c_str()), 0);
    ASSERT_EQ(upload("link.bin", 1000, 1), 0u);
    EXPECT_EQ(readFile(path("target.bin")), zent::sim::headBlock(2048, 4));
    struct stat lst {};
    ASSERT_EQ(::lstat(path("link.bin").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    // Something that is no regular file is never replaced.
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(upload("folder", 1000, 1), 5u);
    EXPECT_EQ(upload("fifo", 1000, 1), 5u);
    EXPECT_EQ(upload("nofolder/x.bin", 1000, 1), 5u);
    struct stat fst {};
    ASSERT_EQ(::lstat(path("fifo").c_str(), &fst), 0);
    EXPECT_TRUE(S_ISFIFO(fst.st_mode));
    std::vector<std::string> names = folder();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"block.bin", "fifo", "folder", "link.bin", "old.bin", "target.bin"}))
        << "no temporary file is left";
    EXPECT_TRUE(panelTransferClosed());
}

// ---- the stream engines on memory streams ---------------------------------------------------------

TEST_F(EngineTest, StreamEngines)
{
    const Bytes image = zent::sim::headBlock(1024, 5);
    std::stringstream in(std::string(image.begin(), image.end()));
    ASSERT_EQ(d().lockTransferTarget(1000, kPanel, 1, 1, true), 0u);
    EXPECT_EQ(d().writeFromStream(in, 1000, kPanel, 1, nullptr, nullptr, false), 0u);
    ASSERT_EQ(d().lockTransferTarget(1000, kPanel, 1, 1, false), 0u);
    std::stringstream out;
    ASSERT_EQ(d().lockTransferTarget(1000, kPanel, 1, 0, true), 0u);
    EXPECT_EQ(d().readToStream(out, 1000, kPanel, 1, nullptr, nullptr, false), 0u);
    ASSERT_EQ(d().lockTransferTarget(1000, kPanel, 1, 0, false), 0u);
    const std::string back = out.str();
    ASSERT_EQ(back.size(), 2048u) << "the upload reads the target's whole area";
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 1024), image);
    std::stringstream empty;
    EXPECT_EQ(d().writeFromStream(empty, 1000, kPanel, 1, nullptr, nullptr, false), 13u);
}

// ---- the data lock -----------------------------------------------------------------------------------

TEST_F(EngineTest, DataLock)
{
    zent::CVlox& a = d();
    zent::CVlox& b = device();
    // One transfer per object: the same target gives 5, another 33.
    ASSERT_EQ(a.lockTransferTarget(1000, kPanel, 1, 1, true), 0u);
    EXPECT_EQ(a.lockTransferTarget(1000, kPanel, 2, 1, true), 5u);
    EXPECT_EQ(a.lockTransferTarget(0, kPanel, 1, 1, true), 33u);
    EXPECT_EQ(a.lockTransferTarget(0, kPanel, 1, 1, false), 5u) << "another target is not closed";
    // Another object, in this process or another, finds the data lock taken.
    EXPECT_EQ(b.lockTransferTarget(1000, kPanel, 1, 1, true), 33u);
    writeFile(path("block.bin"), zent::sim::headBlock(500, 1));
    EXPECT_EQ(b.ZentDownloadPanelModuleFile(nullptr, path("block.bin").c_str(), 1000, kPanel, 1, nullptr, nullptr),
              33u);
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 0) << "the failed open closed nothing";
    ASSERT_EQ(a.lockTransferTarget(1000, kPanel, 1, 1, false), 0u);
    EXPECT_EQ(a.lockTransferTarget(1000, kPanel, 1, 1, false), 0u) << "nothing open: nothing to close";
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
    {
        SemaphoreHolder other(zent::kDataLockSemaphore);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(a.ZentDownloadPanelModuleFile(nullptr, path("block.bin").c_str(), 1000, kPanel, 1, nullptr, nullptr),
                  33u);
        EXPECT_EQ(a.ZentUploadPanelModuleFile(nullptr, path("up.bin").c_str(), 1000, kPanel, 1, nullptr, nullptr), 33u);
        EXPECT_EQ(lastValue(a, 0), 0u) << "not opened";
        EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 0) << "still the other process's";
        EXPECT_FALSE(exists(path("up.bin")));
    }
    EXPECT_EQ(a.ZentDownloadPanelModuleFile(nullptr, path("block.bin").c_str(), 1000, kPanel, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
}

// ---- arguments and targets ---------------------------------------------------------------------------

TEST_F(EngineTest, TargetsOutsideTheTableAreRefusedByEveryStep)
{
    zent::CVlox& dev = d();
    uint8_t buf[64] = {};
    uint32_t v = 0;
    zent::ImageHeaderInfo info;
    for (auto [target, module] : {std::pair<uint32_t, uint8_t>{0, 3}, {1000, 4}, {1, 0}, {0, 5}}) {
        SCOPED_TRACE(std::to_string(target) + "/" + std::to_string(module));
        EXPECT_EQ(dev.lockTransferTarget(target, kPanel, module, 1, true), 87u);
        EXPECT_EQ(dev.getTransferFlags(target, kPanel, module, &v), 87u);
        EXPECT_EQ(dev.getTransferErrorDetail(target, kPanel, module, &v), 87u);
        EXPECT_EQ(dev.getImageSize(target, kPanel, module, &v), 87u);
        EXPECT_EQ(dev.getUploadHeaderInfo(target, kPanel, module, &info), 87u);
        EXPECT_EQ(dev.getDownloadHeaderInfo(target, kPanel, module, &info), 87u);
        EXPECT_EQ(dev.checkImageBlock(target, kPanel, module, 64, 0, buf, 64), 87u);
        EXPECT_EQ(dev.prepareImage(target, kPanel, module, buf, 64), 87u);
        EXPECT_EQ(dev.writeImageBlock(target, kPanel, module, 64, 0, buf, 64), 87u);
        EXPECT_EQ(dev.readImageBlock(target, kPanel, module, 0, buf, 64, &v), 87u);
        EXPECT_EQ(dev.readBackBlock(target, kPanel, module, 0, buf, 64), 87u);
    }
    EXPECT_EQ(dev.lockTransferTarget(0, 16, 0, 1, true), 87u) << "panel 16";
    tvx::test::TempDir tmp("zent-args");
    const std::string f = tmp.file("x.bin");
    EXPECT_EQ(dev.ZentDownloadPanelModuleFile(nullptr, f.c_str(), 0, 15, 0, nullptr, nullptr), 87u) << "panel 15";
    EXPECT_EQ(dev.ZentDownloadPanelModuleFile(nullptr, f.c_str(), 0, 1, 5, nullptr, nullptr), 87u) << "module 5";
    EXPECT_EQ(dev.ZentUploadModuleFile(nullptr, f.c_str(), 0, 16, nullptr, nullptr), 87u) << "module 16";
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
}

TEST_F(EngineTest, ReadsStopAtTheTargetsEnd)
{
    zent::CVlox& dev = d();
    uint32_t flags = 0, got = 7;
    uint8_t buf[1024];
    ASSERT_EQ(dev.getTransferFlags(1000, kPanel, 1, &flags), 0u);
    EXPECT_EQ(dev.readImageBlock(1000, kPanel, 1, 2000, buf, 1024, &got), 0u);
    EXPECT_EQ(got, 48u) << "cut at the maximum of 2048";
    EXPECT_EQ(dev.readImageBlock(1000, kPanel, 1, 2048, buf, 1024, &got), 38u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(dev.readImageBlock(1000, kPanel, 1, 0xFFFFFFFF, buf, 1024, &got), 38u) << "no wrap-around";
    EXPECT_EQ(dev.readBackBlock(1000, kPanel, 1, 0xFFFFFC00, buf, 1024), 38u);
    EXPECT_EQ(dev.readImageBlock(1000, kPanel, 1, 0, nullptr, 16, &got), 87u);
    EXPECT_EQ(dev.readImageBlock(1000, kPanel, 1, 0, buf, 16, nullptr), 87u);
    EXPECT_EQ(dev.writeImageBlock(1000, kPanel, 1, 2048, 2040, buf, 16), 23u) << "beyond the maximum";
}

TEST_F(EngineTest, HypervisorSystemsOfferNoDownloads)
{
    sim->setHypervisor(true);
    zent::CVlox& dev = panelDevice(kPanel, kChipCode10);
    writeFile(path("block.bin"), zent::sim::headBlock(500, 1));
    EXPECT_EQ(dev.ZentDownloadPanelModuleFile(nullptr, path("block.bin").c_str(), 1000, kPanel, 1, nullptr, nullptr),
              50u);
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
    EXPECT_EQ(dev.ZentUploadPanelModuleFile(nullptr, path("up.bin").c_str(), 1000, kPanel, 1, nullptr, nullptr), 0u)
        << "uploads are";
}

// ---- file types ---------------------------------------------------------------------------------------

TEST_F(EngineTest, FileTypesOfTheController)
{
    using K = zent::TransferTarget::Kind;
    zent::CVlox& dev = d(); // panel 5 selected, link chip code 10
    const struct {
        uint32_t type;
        K kind;
        uint32_t target;
        uint8_t module;
    } remote[] = {
        {3, K::PanelModule, 0, 1},     {4, K::Module, 1000, 0},       {5, K::PanelModule, 1000, 0},
        {6, K::Module, 0, 3},          {20, K::Module, 0, 0},         {23, K::Module, 1000, 4},
        {25, K::Module, 1000, 6},      {27, K::Module, 1000, 2},      {28, K::Module, 1000, 3},
        {29, K::Module, 1000, 5},      {30, K::Module, 1000, 7},      {31, K::Module, 1000, 8},
        {32, K::Module, 1000, 9},      {33, K::Module, 1000, 10},     {34, K::Module, 1000, 12},
        {36, K::PanelModule, 1000, 1}, {37, K::PanelModule, 1000, 2}, {38, K::PanelModule, 1000, 3},
        {39, K::PanelModule, 0, 2},    {43, K::PanelModule, 0, 4},
    };
    for (const auto& r : remote) {
        zent::TransferTarget t;
        ASSERT_TRUE(dev.fileTypeTarget(r.type, t)) << r.type;
        EXPECT_EQ(t.kind, r.kind) << r.type;
        EXPECT_EQ(t.target, r.target) << r.type;
        EXPECT_EQ(t.module, r.module) << r.type;
        if (r.kind == K::PanelModule) {
            EXPECT_EQ(t.panel, kPanel) << r.type;
        }
    }
    zent::TransferTarget t;
    for (uint32_t type : {0u, 1u, 2u, 7u, 21u, 35u, 40u, 41u, 42u, 44u, 1000u})
        EXPECT_FALSE(dev.fileTypeTarget(type, t)) << type;
    // The local panel: types 5 and 38 are module targets.
    dev.panels().selectPanel(15);
    ASSERT_TRUE(dev.fileTypeTarget(5, t));
    EXPECT_EQ(t.kind, K::Module);
    EXPECT_EQ(t.target, 1000u);
    EXPECT_EQ(t.module, 1u);
    ASSERT_TRUE(dev.fileTypeTarget(38, t));
    EXPECT_EQ(t.kind, K::Module);
    EXPECT_EQ(t.module, 13u);
    // Type 3 on a link chip of code 1 from revision 2: module 0.
    zent::sim::PanelSetup s;
    s.chipId = kChipCode1;
    s.chipRevision = 2;
    zent::sim::populatePanel(*sim, 6, s);
    dev.panels().selectPanel(6);
    ASSERT_TRUE(dev.fileTypeTarget(3, t));
    EXPECT_EQ(t.module, 0u);
    EXPECT_EQ(t.panel, 6u);
    // Through the file operations: type 36 is panel 6's data block.
    writeFile(path("block.bin"), zent::sim::headBlock(2048, 6));
    ASSERT_EQ(dev.ZentDownloadFile(nullptr, path("block.bin").c_str(), 36, nullptr, nullptr), 0u);
    EXPECT_EQ(sim->getModuleData(6, 1), zent::sim::headBlock(2048, 6));
    ASSERT_EQ(dev.ZentUploadFile(nullptr, path("back.bin").c_str(), 36, nullptr, nullptr), 0u);
    EXPECT_EQ(readFile(path("back.bin")), zent::sim::headBlock(2048, 6));
}

// ---- the exported forms ----------------------------------------------------------------------------------

TEST_F(EngineTest, ExportedForms)
{
    panelDevice(kPanel, kChipCode10); // the panel behind the controller
    void* h = nullptr;
    ASSERT_EQ(ZentXOpen(&h), 1);
    uint8_t panel = kPanel;
    ASSERT_EQ(ZentXSelectPanel(h, panel), 1);
    writeFile(path("block.bin"), zent::sim::headBlock(2048, 7));
    std::vector<uint32_t> seen;
    auto report = [](uint32_t percent, void* user) {
        static_cast<std::vector<uint32_t>*>(user)->push_back(percent);
        return true;
    };
    ASSERT_EQ(ZentXDownloadPanelModuleFile(h, path("block.bin").c_str(), 1000, kPanel, 1, report, &seen), 1);
    EXPECT_EQ(seen.back(), 100u);
    uint32_t stage = 0;
    ASSERT_EQ(ZentXGetLastValue(h, 0, &stage, 4), 1);
    EXPECT_EQ(stage, 8u);
    EXPECT_EQ(ZentXGetLastValue(h, 0, &stage, 2), 0);
    EXPECT_EQ(errno, EINVAL);
    // Type 36: the selected panel's data block.
    ASSERT_EQ(ZentXUploadFile(h, path("back.bin").c_str(), 36, nullptr, nullptr), 1);
    EXPECT_EQ(readFile(path("back.bin")), zent::sim::headBlock(2048, 7));
    auto cancel = [](uint32_t, void*) { return false; };
    EXPECT_EQ(ZentXDownloadPanelModuleFile(h, path("block.bin").c_str(), 1000, kPanel, 1, cancel, nullptr), 0);
    EXPECT_EQ(ZentXGetLastError(h), static_cast<uint32_t>(zent::errnoOfCode(1223)));
    EXPECT_EQ(ZentXDownloadPanelModuleFile(h, nullptr, 1000, kPanel, 1, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ZentXDeleteKeyCfgFile(h), 0) << "the plain controller has no key-configuration target";
    ZentXClose(h);
    EXPECT_EQ(semaphoreValue(zent::kDataLockSemaphore), 1);
}
