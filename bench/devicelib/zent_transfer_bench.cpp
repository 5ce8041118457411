// Firmware transfers through the exported interface of libzent-sim.so
// against the simulated controller: for each kind of target, the time a
// download (with its check and verify passes) and an upload take per MiB
// and the controller's ioctls per MiB. In the same run the simulated port is
// called directly with bare command pieces of the kind's size (the floor):
// the floor of a transfer is its ioctls at that rate; the ratio is the
// transfer's time over its floor. The pieces alone (one ioctl per 16 or 256
// bytes) are shown beside the ioctls the transfer needs.
//
//   zent_transfer_bench [-r runs] [-l path of libzent-sim.so] [--summary FILE]
#include "BenchStats.h"
#include "BenchSummary.h"
#include "Controller.h"
#include "Ioctl.h"
#include "SimImages.h"
#include "SimPanels.h"
#include "SimPort.h"
#include "SimSystem.h"

#include <dlfcn.h>
#include <getopt.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using Bytes = std::vector<uint8_t>;
using Callback = bool (*)(uint32_t, void*);

// Three download and upload pairs differ in how they address the target: by number alone, with a
// module, or with a panel and a module. In the panel pair the panel comes before the module; both
// are uint8_t, so the compiler accepts them swapped.
struct Library {
    void* handle = nullptr;
    int (*open)(void**) = nullptr;
    int (*close)(void*) = nullptr;
    int (*download)(void*, const char*, uint32_t, Callback, void*) = nullptr;
    int (*upload)(void*, const char*, uint32_t, Callback, void*) = nullptr;
    int (*downloadModule)(void*, const char*, uint32_t, uint8_t, Callback, void*) = nullptr;
    int (*uploadModule)(void*, const char*, uint32_t, uint8_t, Callback, void*) = nullptr;
    int (*downloadPanel)(void*, const char*, uint32_t, uint8_t, uint8_t, Callback, void*) = nullptr;
    int (*uploadPanel)(void*, const char*, uint32_t, uint8_t, uint8_t, Callback, void*) = nullptr;
    uint32_t (*lastError)(void*) = nullptr;

    // F is deduced from the member passed in, so each pointer is cast to its own declared type.
    // handle must be set before the first call.
    template <class F>
    bool symbol(F& f, const char* name)
    {
        f = reinterpret_cast<F>(::dlsym(handle, name));
        return f != nullptr;
    }
    bool load(const std::string& path)
    {
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "zent_transfer_bench: %s\n", ::dlerror());
            return false;
        }
        // The chain stops at the first missing name and leaves the later pointers null, so the
        // library mustn't be used after a false result.
        return symbol(open, "ZentXOpen") && symbol(close, "ZentXClose") && symbol(download, "ZentXDownloadFile") &&
               symbol(upload, "ZentXUploadFile") && symbol(downloadModule, "ZentXDownloadModuleFile") &&
               symbol(uploadModule, "ZentXUploadModuleFile") && symbol(downloadPanel, "ZentXDownloadPanelModuleFile") &&
               symbol(uploadPanel, "ZentXUploadPanelModuleFile") && symbol(lastError, "ZentXGetLastError");
    }
};

// Selects the library pair in main's two switches. PanelModule is handled by their default branch,
// so a new value would be sent to the panel calls until it gets a case of its own.
enum class Form { Device, Module, PanelModule };

// The recipe for one row of the table: fill sets up a new controller of type deviceId, image
// becomes the file to download, and form, target and module say where it goes. main initialises
// the entries by position, so a field inserted in the middle shifts the values after it.
struct Kind {
    const char* name;
    uint8_t deviceId;                               // 14: controller with panels, 24: panel PC
    std::function<void(zent::sim::Controller&)> fill;
    Form form;
    uint32_t target;
    uint8_t module;
    Bytes image;
    bool longPieces;
    bool uploads;
};

// Used both to populate the simulated panel and to address it in the transfers; the two must
// agree.
constexpr uint8_t kPanel = 3;

// Only builds the set-up function, as the controller doesn't exist yet when the table of kinds is
// filled. The capture by value copies the text behind linkCode, which is a reference to a
// temporary that is gone by the time the function runs.
std::function<void(zent::sim::Controller&)> panel(uint16_t chipId, uint8_t revision, const std::string& linkCode)
{
    return [=](zent::sim::Controller& c) {
        zent::sim::PanelSetup s;
        s.chipId = chipId;
        s.chipRevision = revision;
        s.linkCode = linkCode;
        s.modules = 0x1F;
        zent::sim::populatePanel(c, kPanel, s);
    };
}

// Has the signature of Kind::fill and needs no parameters of its own, so the table takes it
// directly instead of a closure.
void panelPc(zent::sim::Controller& c)
{
    zent::sim::SystemSetup s;
    s.modules = 0x0001;
    zent::sim::populateSystem(c, s);
}

// Keeps the CPU from idling between calls.
bool noProgress(uint32_t, void*)
{
    // Gives the same answer each time and does no work, so the callback adds next to nothing to a
    // transfer's time.
    return true;
}

// Each of the eight requests through the simulated port directly, with the
// records a transfer sends (registers 40 and 0x30, command 32 of the key
// configuration in short pieces, the flash command 224 in long ones):
// microseconds per ioctl.
std::array<double, 8> requestFloor(const std::string& model)
{
    std::array<double, 8> us{};
    zent::sim::SimPort port(model);
    const int fd = port.open();
    if (fd < 0)
        return us;
    zent::RegisterRecord8 r8{};
    zent::RegisterRecord32 r32{};
    zent::CommandRecord shortRecord{};
    zent::CommandRecord256 longRecord{};
    // The order is that of the controller's requestCounts(): floorMs multiplies counts and times
    // index by index, and the last line main prints labels them in this order. A change here has
    // to be made in those places too.
    const unsigned long requests[8] = {zent::kReadRegister8, zent::kWriteRegister8, zent::kReadRegister32,
                                       zent::kWriteRegister32, zent::kReadCommand, zent::kWriteCommand,
                                       zent::kReadCommand256, zent::kWriteCommand256};
    for (int type = 0; type < 8; ++type) {
        // The two 256-byte requests run fewer times than the others. The result is a mean per
        // call, so the different numbers don't affect the comparison.
        const int n = type >= 6 ? 20000 : 100000;
        auto once = [&](int i) {
            void* record = nullptr;
            if (type < 2) {
                // The type picks the register: the read (type 0) gets 40 + 0 * 8 = 40, the write
                // (type 1) 40 + 1 * 8 = 48, which is 0x30.
                r8 = {40 + static_cast<uint32_t>(type) * 8, static_cast<uint8_t>(i), {}};
                record = &r8;
            } else if (type < 4) {
                r32 = {0x30, static_cast<uint32_t>(i)};
                record = &r32;
            } else if (type < 6) {
                // The record is cleared and filled anew for each call, so nothing an earlier ioctl
                // left in it is sent again. This work lies inside the timed loop and is part of
                // the time per ioctl.
                shortRecord = {};
                shortRecord.command = 32;
                // Cycles through 0 to 4095; call 4096 starts at 0 again.
                shortRecord.index = static_cast<uint32_t>(i % 4096);
                shortRecord.p1 = 2;
                shortRecord.p2 = 1;
                shortRecord.length = 16;
                record = &shortRecord;
            } else {
                longRecord = {};
                longRecord.command = 224;
                longRecord.index = static_cast<uint32_t>(i % 4096);
                longRecord.length = 256;
                record = &longRecord;
            }
            return port.ioctl(fd, requests[type], record) == 0;
        };
        // A warm-up of a tenth, 10000 or 2000 calls, before the clock starts.
        for (int i = 0; i < n / 10; ++i)
            once(i);
        const auto begin = Clock::now();
        for (int i = 0; i < n; ++i)
            once(i);
        // Mean microseconds per call: 100000 calls in 50000 us give 0.5.
        us[static_cast<size_t>(type)] = bench::microsSince(begin) / n;
    }
    port.close(fd);
    return us;
}

// A transfer's ioctls at the bare rates, in milliseconds.
double floorMs(const std::array<uint64_t, 8>& counts, const std::array<double, 8>& us)
{
    // For example, 1000 ioctls at 0.5 us and 200 at 2 us are 500 + 400 = 900 us, returned as 0.9
    // ms.
    double total = 0;
    for (size_t i = 0; i < 8; ++i)
        total += static_cast<double>(counts[i]) * us[i];
    return total / 1000.0;
}

// a must be the later of two snapshots of the same controller; the counts are unsigned, and the
// other order would wrap round to huge numbers.
std::array<uint64_t, 8> minus(const std::array<uint64_t, 8>& a, const std::array<uint64_t, 8>& b)
{
    std::array<uint64_t, 8> d{};
    for (size_t i = 0; i < 8; ++i)
        d[i] = a[i] - b[i];
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    bench::Summary summary(argc, argv);
    int runs = 3;
    std::string path = ZENT_SIM_LIBRARY;
    int c;
    while ((c = getopt(argc, argv, "r:l:h")) != -1) {
        if (c == 'r')
            runs = std::atoi(optarg);
        else if (c == 'l')
            path = optarg;
        else {
            std::fprintf(stderr,
                         "usage: zent_transfer_bench [-r runs] [-l path of libzent-sim.so] [--summary FILE]\n");
            return 2;
        }
    }
    // atoi turns text that isn't a number into 0, which ends here as well. The medians below need
    // at least one sample.
    if (runs < 1) {
        std::fprintf(stderr, "zent_transfer_bench: at least one run\n");
        return 2;
    }
    // As root, a private /dev/shm keeps the library's named semaphores and the
    // models off the machine's.
    // The image files lie there too: the times are the library's and the
    // controller's, not the disk's (an upload syncs its file).
    bool privateShm = false;
    // The order matters: the tmpfs is mounted only once the process has its own mount namespace
    // and propagation is switched off from the root down. Otherwise the mount could appear over
    // the machine's own /dev/shm. If a step fails, the run goes on with its images in /tmp.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0) {
        std::printf("private /dev/shm, image files on it\n");
        privateShm = true;
    }
    // The library opens its default connection when it is loaded: to a
    // controller of its own, left alone.
    const std::string model = "/zent-transfer-bench-" + std::to_string(::getpid());
    const std::string idle = model + "-default";
    auto idleSim = zent::sim::Controller::create(idle);
    ::setenv("ZENT_SIM", idle.c_str(), 1);
    Library lib;
    // ZENT_SIM still names the idle controller at this point. Each kind points it to the measured
    // one before it opens its connection.
    if (!lib.load(path))
        return 1;
    const std::string pattern = std::string(privateShm ? "/dev/shm" : "/tmp") + "/zent-transfer-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy with a terminating zero.
    std::vector<char> dirTemplate(pattern.begin(), pattern.end());
    dirTemplate.push_back('\0');
    if (!::mkdtemp(dirTemplate.data())) {
        std::perror("zent_transfer_bench: mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate.data();
    const std::string imagePath = dir + "/image.bin";
    const std::string backPath = dir + "/back.bin";

    // The images differ widely in size: 0x300000 bytes are 3 MiB, or 12288 pieces of 256 bytes;
    // 0xA0000 bytes are 640 KiB, or 40960 pieces of 16 bytes.
    std::vector<Kind> kinds;
    kinds.push_back({"panel link chip, long flash pieces (216/232)", 14, panel(0xB261, 2, "LK05"), Form::PanelModule,
                     0, 1, zent::sim::namedImage(0x300000, "LK05", 300, 1, 1), true, true});
    kinds.push_back({"panel link chip, short flash pieces (208/192)", 14, panel(0x725C, 2, "LK03"), Form::PanelModule,
                     0, 1, zent::sim::namedImage(0xA0000, "LK03", 300, 1, 2), false, true});
    kinds.push_back({"panel link chip, index-register mode (32)", 14, panel(0x0DE0, 2, "LK10"), Form::PanelModule, 0,
                     1, zent::sim::namedImage(0xA0000, "LK10", 300, 1, 3), false, true});
    kinds.push_back({"panel link chip, short pieces (32)", 14, panel(0x722C, 2, "LK10"), Form::PanelModule, 0, 1,
                     zent::sim::trailerImage(0x20000, "LK10", 300, 4), false, true});
    // With so small an image the figures per MiB are strongly scaled up: 2048 bytes are 1/512 MiB,
    // so a single ioctl counts as 512 per MiB.
    kinds.push_back({"panel module data block (115)", 14, panel(0xE035, 2, "LK02"), Form::PanelModule, 1000, 1,
                     zent::sim::headBlock(2048, 5), false, true});
    kinds.push_back({"panel PC key configuration (32)", 24, panelPc, Form::Device, 0, 0,
                     zent::sim::keyConfigurationImage(200976, 6), false, true});
    kinds.push_back({"panel PC flash region 40 (224)", 24, panelPc, Form::Device, 40, 0,
                     zent::sim::imagePattern(0x9FF00, 7), true, true});
    kinds.push_back({"panel PC module firmware (184/224)", 24, panelPc, Form::Module, 0, 0,
                     zent::sim::namedImage(0x300000, "QX80", 300, 1, 8), true, true});
    kinds.push_back({"panel PC module data block (99)", 24, panelPc, Form::Module, 1000, 0,
                     zent::sim::headBlock(1536, 9), false, true});

    std::printf("firmware transfers through libzent-sim.so, median of %d runs; a download runs its check, write "
                "and verify passes, an upload reads, checks, writes the file (synced) and reads it back\n",
                runs);
    std::printf("%-46s %8s %9s %9s %9s %9s %9s %9s %9s %6s\n", "target", "bytes", "down ms", "down MB/s",
                "ioctl/MB", "up ms", "up MB/s", "ioctl/MB", "floor ms", "ratio");
    // Remembers a failure in any kind while the remaining kinds are still measured.
    bool failed = false;
    for (const Kind& k : kinds) {
        zent::sim::CreateOptions o;
        o.deviceId = k.deviceId;
        // Each kind gets a new controller under the same name, filled before the library connects
        // to it, so it doesn't see the contents left by the previous kind.
        auto sim = zent::sim::Controller::create(model, o);
        k.fill(*sim);
        ::setenv("ZENT_SIM", model.c_str(), 1);
        std::FILE* f = std::fopen(imagePath.c_str(), "wb");
        // fclose belongs to the check because buffered bytes may be written only then, and the
        // download reads the file by its path.
        if (!f || std::fwrite(k.image.data(), 1, k.image.size(), f) != k.image.size() || std::fclose(f) != 0) {
            std::perror("zent_transfer_bench: image file");
            return 1;
        }
        void* h = nullptr;
        if (lib.open(&h) != 1) {
            std::fprintf(stderr, "zent_transfer_bench: no connection to the simulated controller\n");
            return 1;
        }
        auto download = [&] {
            switch (k.form) {
            case Form::Device: return lib.download(h, imagePath.c_str(), k.target, noProgress, nullptr);
            case Form::Module: return lib.downloadModule(h, imagePath.c_str(), k.target, k.module, noProgress, nullptr);
            default: return lib.downloadPanel(h, imagePath.c_str(), k.target, kPanel, k.module, noProgress, nullptr);
            }
        };
        auto upload = [&] {
            switch (k.form) {
            case Form::Device: return lib.upload(h, backPath.c_str(), k.target, noProgress, nullptr);
            case Form::Module: return lib.uploadModule(h, backPath.c_str(), k.target, k.module, noProgress, nullptr);
            default: return lib.uploadPanel(h, backPath.c_str(), k.target, kPanel, k.module, noProgress, nullptr);
            }
        };
        const double mib = static_cast<double>(k.image.size()) / (1024.0 * 1024.0);
        std::vector<double> down, up;
        std::array<uint64_t, 8> downCounts{}, upCounts{};
        // The counts are overwritten in each run, so the table shows the ioctls of the last run
        // beside the median times of all runs.
        for (int r = 0; r < runs; ++r) {
            auto before = sim->requestCounts();
            auto t0 = Clock::now();
            if (download() != 1) {
                std::fprintf(stderr, "zent_transfer_bench: %s: download failed (errno %u)\n", k.name, lib.lastError(h));
                failed = true;
                // Leaves only the loop over the runs. The kind then has too few samples and is
                // passed over after its connection is closed.
                break;
            }
            // The time is taken before the counters are read, so reading them isn't charged to the
            // transfer.
            down.push_back(bench::microsSince(t0) / 1000.0);
            downCounts = minus(sim->requestCounts(), before);
            before = sim->requestCounts();
            t0 = Clock::now();
            if (upload() != 1) {
                std::fprintf(stderr, "zent_transfer_bench: %s: upload failed (errno %u)\n", k.name, lib.lastError(h));
                failed = true;
                break;
            }
            up.push_back(bench::microsSince(t0) / 1000.0);
            upCounts = minus(sim->requestCounts(), before);
        }
        // Closed before the floor is measured, so the bare port doesn't share the controller with
        // this connection.
        lib.close(h);
        if (down.size() != static_cast<size_t>(runs) || up.size() != static_cast<size_t>(runs))
            continue;
        // The floor: this transfer's ioctls at the bare port's rates,
        // measured now on the same controller.
        const std::array<double, 8> us = requestFloor(model);
        auto sum = [](const std::array<uint64_t, 8>& c) {
            uint64_t t = 0;
            for (uint64_t v : c)
                t += v;
            return static_cast<double>(t);
        };
        // One floor for both directions together, which is why the ratio divides downMs + upMs by
        // it.
        const double floor = floorMs(downCounts, us) + floorMs(upCounts, us);
        const double downMs = bench::figures(down).p50;
        const double upMs = bench::figures(up).p50;
        // The rates are in MiB: 3 MiB in 60 ms are 3 / 0.06 = 50.00 per second.
        std::printf("%-46s %8zu %9.2f %9.2f %9.0f %9.2f %9.2f %9.0f %9.2f %6.2f\n", k.name, k.image.size(), downMs,
                    mib / (downMs / 1000.0), sum(downCounts) / mib, upMs, mib / (upMs / 1000.0), sum(upCounts) / mib,
                    floor, (downMs + upMs) / floor);
        summary.figure(k.name, downMs + upMs, "ms", "its ioctls, bare port", floor);
        // Frees the name for the controller of the next kind.
        zent::sim::Controller::remove(model);
    }
    // 1 MiB is 1048576 bytes: divided by 256 that is 4096 pieces, divided by 16 it is 65536.
    std::printf("ioctl/MB: ioctls per MiB of image; bare pieces alone would be 4096 (long) or 65536 (short) per MiB "
                "and pass\n");
    std::printf("floor ms: the download's and the upload's ioctls at the bare rates of the simulated port, by "
                "request:\n");
    {
        // The last kind's controller has been removed by now, so the port needs a new one under
        // this name. These rates are measured afresh for the printout; the rows above used those
        // taken after each kind's own transfers.
        auto floorSim = zent::sim::Controller::create(model);
        const std::array<double, 8> us = requestFloor(model);
        std::printf("  read8 %.2f, write8 %.2f, read32 %.2f, write32 %.2f, cmdread %.2f, cmdwrite %.2f, cmdread256 "
                    "%.2f, cmdwrite256 %.2f us per ioctl\n",
                    us[0], us[1], us[2], us[3], us[4], us[5], us[6], us[7]);
    }
    zent::sim::Controller::remove(model);
    ::unlink(imagePath.c_str());
    ::unlink(backPath.c_str());
    ::rmdir(dir.c_str());
    // The library stays loaded: its default connection ends with the process.
    zent::sim::Controller::remove(idle);
    return failed ? 1 : 0;
}
