// Opening the controller and building the device object: device type,
// panel-PC variant, hypervisor detection, register 8, platform code; and the
// register primitives.
#include "CVloxQXC80.h"
#include "Platform.h"
#include "ZentTestSupport.h"

#include "TestSupport.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace zenttest;

// The BIOS version file lives under /sys/class, which this binary replaces
// with a private tmpfs; /dev/shm likewise, for the semaphores and models.
TVX_TEST_SANDBOX("/dev/shm", "/sys/class");

// Walks the whole 8-bit range, so an id outside 14 to 24 has to give type 0 and not a neighbour's
// value or a read past the table.
TEST(ZentDeviceTypes, TableOfDeviceIds)
{
    // Indexed by id - 14. The types skip 22 and 27, so no fixed offset would do: id 14 gives 18
    // (plus 4), id 18 gives 23 (plus 5) and id 24 gives 30 (plus 6).
    const uint32_t expected[] = {18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 30};
    // The counter is wider than the id on purpose: a uint8_t would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned id = 0; id < 256; ++id) {
        uint32_t want = (id >= 14 && id <= 24) ? expected[id - 14] : 0;
        EXPECT_EQ(zent::CVlox::deviceTypeOfId(static_cast<uint8_t>(id)), want) << "id " << id;
    }
}

// Type, C++ class and local panel must agree for one and the same register value. A change to the
// id table that leaves out the choice of the class fails here.
TEST_F(SimTest, DeviceIdSelectsTheClass)
{
    // 0x80000018 has the low byte 0x18, which is 24, so it must act like the plain 24 in the next
    // row: the upper bits of register 40 don't count. 13 and 25 lie just outside the known ids,
    // and 23 shows that the id right below 24 is still no panel PC.
    const struct {
        uint32_t reg40;
        uint32_t type;
        bool panelPc;
    } cases[] = {{14, 18, false}, {0x80000018, 30, true}, {24, 30, true}, {23, 29, false}, {13, 0, false},
                 {25, 0, false}};
    for (const auto& c : cases) {
        sim->setRegister(40, c.reg40);
        zent::CVlox& d = device();
        EXPECT_EQ(d.ZentGetDeviceType(), c.type) << c.reg40;
        // The cast gives null for a plain device. The same pointer then serves as the expected
        // value of panelPc(), which therefore has to be null there and the object itself on a
        // panel PC.
        auto* pc = dynamic_cast<zent::CVloxQXC80*>(&d);
        EXPECT_EQ(pc != nullptr, c.panelPc) << c.reg40;
        EXPECT_EQ(d.panelPc(), pc);
        // A panel PC has its own panel as number 0; 15 is the answer of a device without a local
        // panel. The selected panel starts at 0 in both cases, so the two values must not be
        // derived from each other.
        EXPECT_EQ(d.panels().getLocalPanel(), c.panelPc ? 0 : 15);
        EXPECT_EQ(d.panels().getSelectedPanel(), 0);
    }
}

// Register 40 holds 24, which would make a panel PC, so type 0 can only come from the failed read.
// The device is still built: an unreadable id is treated like an unknown one and does not make the
// opening fail.
TEST_F(SimTest, FailingIdReadGivesPlainDeviceOfTypeZero)
{
    sim->setRegister(40, 24);
    sim->failNext(zent::kReadRegister8, 40, EIO, 1);
    zent::CVlox& d = device();
    EXPECT_EQ(d.ZentGetDeviceType(), 0u);
    EXPECT_EQ(dynamic_cast<zent::CVloxQXC80*>(&d), nullptr);
}

// Pins the requests of the construction and their order: the id from register 40, then 0xE0 for
// the hypervisor, both 8 bits wide, and last register 8 with 32 bits. An added or moved read shows
// up here.
TEST_F(SimTest, ConstructionReadsItsRegisters)
{
    sim->clearLog();
    zent::CVlox& d = device();
    auto l = log();
    // An assertion and not an expectation, because the lines below index the log up to entry 2.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].request, zent::kReadRegister8);
    EXPECT_EQ(l[0].key, 40u);
    EXPECT_EQ(l[1].request, zent::kReadRegister8);
    EXPECT_EQ(l[1].key, 0xE0u);
    EXPECT_EQ(l[2].request, zent::kReadRegister32);
    EXPECT_EQ(l[2].key, 8u);
    EXPECT_FALSE(d.hasHypervisor());
    EXPECT_EQ(d.imageSizeOfRegister8(), 200976u);
    // Bit 12 alone decides. Set by itself it gives 12816; with the other 31 bits set and bit 12
    // clear the answer is 200976.
    sim->setRegister(8, 1u << 12);
    EXPECT_EQ(device().imageSizeOfRegister8(), 12816u);
    sim->setRegister(8, ~(1u << 12));
    EXPECT_EQ(device().imageSizeOfRegister8(), 200976u);
    sim->setRegister(8, 1u << 12);
    // The bit is set, so a successful read would give 12816. The larger size shows that a failed
    // read counts like a clear bit.
    sim->failNext(zent::kReadRegister32, 8, EIO, 1);
    EXPECT_EQ(device().imageSizeOfRegister8(), 200976u) << "an unreadable register 8";
}

// The rule is (value & 0xF0) == 0x40. 0x4F passes since the low nibble is ignored, 0x04 has the
// four in the wrong nibble, and 0x50 also has bit 6 set, so testing that single bit would wrongly
// accept it.
TEST_F(SimTest, HypervisorIsTheHighNibbleFour)
{
    const struct {
        uint32_t value;
        bool hypervisor;
    } cases[] = {{0x40, true}, {0x44, true}, {0x4F, true}, {0x00, false}, {0x04, false}, {0x50, false}, {0x80, false}};
    for (const auto& c : cases) {
        sim->setRegister(0xE0, c.value);
        EXPECT_EQ(device().hasHypervisor(), c.hypervisor) << c.value;
    }
    // The register says yes, so the negative answer below comes from the failed read alone.
    sim->setRegister(0xE0, 0x40);
    sim->failNext(zent::kReadRegister8, 0xE0, EIO, 1);
    EXPECT_FALSE(device().hasHypervisor()) << "an unreadable register 0xE0";
}

// Other processes share the semaphores by name. A destructor that unlinked them would leave those
// processes on an object that newcomers can't find, and one that left a value of 0 would block the
// next to wait.
TEST_F(SimTest, DestroyingADeviceClosesItsSemaphoresWithoutRemovingThem)
{
    sim->setHypervisor(true);
    { device(); }
    // device() hands out a reference, so the end of the braces destroys nothing. Emptying the
    // fixture's container ends the devices, and that has to happen before the values are looked
    // at.
    devices.clear();
    for (const char* s : kSemaphores)
        EXPECT_EQ(semaphoreValue(s), 1) << s << " stays, free, for the other processes";
}

// A missing controller is reported in three ways at once: a null pointer, errno for the program
// and a text on stderr for the user.
TEST_F(SimTest, OpenFailsWithoutController)
{
    Controller::remove(name);
    testing::internal::CaptureStderr();
    // Cleared first, so that the ENOENT below can't be left over from an earlier call. It also has
    // to survive the printing of the message, which happens before the function returns.
    errno = 0;
    EXPECT_EQ(zent::CVlox::GetInstance(*port), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::string err = testing::internal::GetCapturedStderr();
    // Compared as a whole, down to the line ends, so a change of wording or an additional line of
    // output fails here.
    EXPECT_EQ(err,
              "KvrZent: Failed to open IO device, errno = 2 (No such file or directory)\n"
              "The VLOX kernel module might not be installed (correctly) or you are not a permitted to access "
              "'/dev/vlox' in read/write mode\n");
}

// Only the first character counts, and only as a capital letter: "T1.2.3" gives 11, while "t1.2",
// "1T" and " T" give 0. Nothing is skipped or converted before the lookup, and an empty file has
// no letter to look up.
TEST(ZentPlatform, PlatformCodeOfTheBiosVersion)
{
    tvx::test::TempDir dir;
    const std::string path = dir.file("bios_version");
    const struct {
        const char* content;
        uint8_t code;
    } cases[] = {
        {"H1.0\n", 5}, {"I", 6}, {"J", 5}, {"K", 0}, {"L", 0}, {"M", 0}, {"N", 8}, {"O", 10}, {"P", 0}, {"Q", 9},
        {"R", 0}, {"S", 9}, {"T1.2.3\n", 11}, {"U", 12}, {"V", 0}, {"W", 13}, {"X", 13}, {"A", 0}, {"Z", 0},
        {"t1.2", 0}, {"1T", 0}, {"", 0}, {"\n", 0}, {" T", 0},
    };
    for (const auto& c : cases) {
        // The same path is written again for each row, so an answer remembered from an earlier
        // call would fail from the second row on.
        tvx::test::writeFile(path, c.content);
        EXPECT_EQ(zent::getPlatformCode(path.c_str()), c.code) << '"' << c.content << '"';
    }
    // A missing file gives the same 0 as an unknown letter; callers can't tell the two apart by
    // the code.
    EXPECT_EQ(zent::getPlatformCode(dir.file("missing").c_str()), 0);
}

// Ties the parser to the real path: the device and its panels object must both report the code of
// the file at kBiosVersionPath.
TEST_F(SimTest, DeviceReadsThePlatformCodeOfThisMachine)
{
    // create_directories returns false when the directory already exists, which is no failure
    // here; hence the second condition.
    ASSERT_TRUE(std::filesystem::create_directories("/sys/class/dmi/id") ||
                std::filesystem::is_directory("/sys/class/dmi/id"));
    tvx::test::writeFile(zent::kBiosVersionPath, "T1.06\n");
    EXPECT_EQ(device().platformCode(), 11);
    EXPECT_EQ(device().panels().platformCodeOf(), 11);
    // With the file gone the next answer drops to 0, so the code is not kept from one device()
    // call to the next.
    std::filesystem::remove(zent::kBiosVersionPath);
    EXPECT_EQ(device().platformCode(), 0);
}

TEST(ZentPlatform, MonotonicMillisecondsAdvance)
{
    uint32_t a = zent::monotonicMs();
    EXPECT_NE(a, 0xFFFFFFFFu);
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF6 to 10 it gives
    // 20.
    EXPECT_TRUE(tvx::test::waitFor([&] { return zent::monotonicMs() - a >= 20; }));
    // The coarse monotonic clock in milliseconds, between two readings of it.
    auto coarseMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        // Multiplied in 64 bits and cut to 32 only at the end, so it wraps in the same place as
        // the value under test, after about 49.7 days.
        return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
    };
    uint32_t before = coarseMs();
    uint32_t now = zent::monotonicMs();
    uint32_t after = coarseMs();
    // One comparison covers both bounds. Were now earlier than before, the unsigned difference
    // would wrap to a huge number and fail. The readings around it use the coarse clock because a
    // finer one can run ahead of it by up to a tick.
    EXPECT_LE(now - before, after - before);
}

// The size picks the request: 1 byte uses the 8-bit requests, 4 bytes the 32-bit ones. The narrow
// forms touch the low byte only, so 0xA1B2C3D4 reads as 0xD4 and becomes 0xA1B2C311 after 0x11 is
// written.
TEST_F(SimTest, RegisterReadsAndWrites)
{
    zent::CVlox& d = device();
    sim->setRegister(0x30, 0xA1B2C3D4);
    sim->clearLog();
    uint8_t b = 0;
    uint32_t w = 0;
    ASSERT_EQ(d.ZentReadVloxRegister(0x30, &b, 1), 0u);
    EXPECT_EQ(b, 0xD4);
    ASSERT_EQ(d.ZentReadVloxRegister(0x30, &w, 4), 0u);
    EXPECT_EQ(w, 0xA1B2C3D4u);
    b = 0x11;
    ASSERT_EQ(d.ZentWriteVloxRegister(0x30, &b, 1, false), 0u);
    EXPECT_EQ(sim->getRegister(0x30), 0xA1B2C311u);
    w = 0x01020304;
    ASSERT_EQ(d.ZentWriteVloxRegister(0x31, &w, 4, true), 0u) << "without hypervisor the arbitration is a no-op";
    EXPECT_EQ(sim->getRegister(0x31), 0x01020304u);
    auto l = log();
    // Four calls, four requests: the write that asked for arbitration has added none of its own.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].request, zent::kReadRegister8);
    EXPECT_EQ(l[1].request, zent::kReadRegister32);
    EXPECT_EQ(l[2].request, zent::kWriteRegister8);
    EXPECT_EQ(l[2].value, 0x11u);
    EXPECT_EQ(l[3].request, zent::kWriteRegister32);
    EXPECT_EQ(l[3].value, 0x01020304u);
}

// Sizes other than 1 and 4, and null buffers, end with 87 before a request is made. The buffer
// here has only 4 bytes, so size 8 must be refused before any copying.
TEST_F(SimTest, BadRegisterAccessesReachNoController)
{
    zent::CVlox& d = device();
    // Building the device has already logged its own reads; without this the check for an empty
    // log at the end would fail.
    sim->clearLog();
    uint32_t v = 0;
    for (uint32_t size : {0u, 2u, 3u, 5u, 8u}) {
        EXPECT_EQ(d.ZentReadVloxRegister(8, &v, size), 87u) << size;
        EXPECT_EQ(d.ZentWriteVloxRegister(8, &v, size, true), 87u) << size;
        EXPECT_EQ(d.ZentReadVloxPanelRegister(0, 8, &v, size, true), 87u) << size;
        EXPECT_EQ(d.ZentWriteVloxPanelRegister(8, &v, size), 87u) << size;
    }
    EXPECT_EQ(d.ZentReadVloxRegister(8, nullptr, 4), 87u);
    EXPECT_EQ(d.ZentWriteVloxRegister(8, nullptr, 1, true), 87u);
    EXPECT_EQ(d.ZentReadVloxPanelRegister(0, 8, nullptr, 1, true), 87u);
    EXPECT_EQ(d.ZentWriteVloxPanelRegister(8, nullptr, 4), 87u);
    EXPECT_TRUE(log().empty());
}

// The record goes in with the register number and comes back with the value. Failures of the
// controller return as the library's codes and not as errno: 1 for ENOTTY, 1784 for EFAULT.
TEST_F(SimTest, IoControlPassesTheRequest)
{
    zent::CVlox& d = device();
    sim->setRegister(8, 77);
    zent::RegisterRecord32 r{8, 0};
    EXPECT_EQ(d.ZentIoControl(zent::kReadRegister32, &r, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(r.value, 77u);
    EXPECT_EQ(d.ZentIoControl(0x1234, &r, 0, nullptr, 0, nullptr), 1u) << "an unknown request (ENOTTY)";
    EXPECT_EQ(d.ZentIoControl(zent::kReadRegister32, nullptr, 0, nullptr, 0, nullptr), 1784u) << "EFAULT";
}

// Code 1 is the answer for an operation this class doesn't provide; the exported calls turn it
// into ENOSYS. Overloads with a further argument must answer like the shorter ones, so that a
// caller may use either.
TEST_F(SimTest, ClassAnswersOfTheControllerDevice)
{
    zent::CVlox& d = device();
    uint32_t v = 0;
    EXPECT_EQ(d.reservedOperation(), 0u);
    EXPECT_EQ(d.ZentDebug(&v, 4), 1u);
    EXPECT_EQ(d.ZentFanControl(1), 1u);
    EXPECT_EQ(d.ZentGetFanLog(0, &v, 4), 1u);
    EXPECT_EQ(d.ZentGetFanValue(0, &v, 4), 1u);
    EXPECT_EQ(d.ZentSetFanValue(0, &v, 4), 1u);
    EXPECT_EQ(d.ZentGetTemperatureLog(0, &v, 4), 1u);
    EXPECT_EQ(d.ZentShutdownUps(0), 1u);
    zent::ImageHeaderInfo info;
    EXPECT_EQ(d.getDeviceHeaderInfo(0, &info), 1u);
    uint8_t block[4] = {};
    EXPECT_EQ(d.checkImageBlock(0, 4, 0, block, 4), 1u);
    EXPECT_EQ(d.checkImageBlock(0, 1, 4, 0, block, 4), 1u);
    EXPECT_EQ(d.getTransferFlags(0, &v), 1u);
    EXPECT_EQ(d.getTransferFlags(0, 1, &v), 1u);
    EXPECT_EQ(d.getImageSize(0, &v), 1u);
    EXPECT_EQ(d.getImageSize(0, 1, &v), 1u);
    EXPECT_EQ(d.getUploadHeaderInfo(0, &info), 1u);
    EXPECT_EQ(d.getUploadHeaderInfo(0, 1, &info), 1u);
    EXPECT_EQ(d.getDownloadHeaderInfo(0, 1, &info), 1u);
    EXPECT_EQ(d.writeImageBlock(0, 4, 0, block, 4), 1u);
    EXPECT_EQ(d.writeImageBlock(0, 1, 4, 0, block, 4), 1u);
    // Preparing answers 0 and not 1: having nothing to do is a success, so a caller that prepares
    // before a transfer is not stopped here.
    EXPECT_EQ(d.prepareImage(0, block, 4), 0u);
    EXPECT_EQ(d.prepareImage(0, 1, block, 4), 0u);
    EXPECT_EQ(d.prepareImage(1000, 1, 2, block, 4), 0u) << "nothing to prepare for panel target 1000";
    // Target 0 is accepted although its image calls above answer 1, so a valid target doesn't mean
    // that the operation exists.
    EXPECT_TRUE(d.isValidTarget(0));
    EXPECT_FALSE(d.isValidTarget(1));
    EXPECT_FALSE(d.isValidModuleTarget(0, 0));
    zent::CommandStreamInfo info2;
    EXPECT_EQ(d.getTargetStreamInfo(0, 1, &info2), 1u);
    EXPECT_EQ(d.readSystemModuleHeader(block, 4), 1u);
    EXPECT_EQ(d.getSystemModuleFlagA(0, &v), 1u);
    bool flag = false;
    EXPECT_EQ(d.getSystemModuleFlagB(0, &flag), 1u);
    EXPECT_EQ(d.readSystemModuleBlock(0, 0, block, 4), 1u);
    EXPECT_EQ(d.getSystemModuleBlockSize(0, &v), 1u);
}
