// Fixtures of the firmware-transfer tests: a simulated controller with
// panels (or a panel PC), a folder for image files, image files with and
// without header line, and a progress callback that records and cancels.
#pragma once

#include "PanelTestSupport.h"

#include "CVloxQXC80.h"
#include "ImageFile.h"
#include "SimImages.h"
#include "SimSystem.h"
#include "TestSupport.h"

#include <sys/stat.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace zenttest {

using Bytes = std::vector<uint8_t>;

// Chip ids of the link-chip codes in register 0x60.
constexpr uint16_t kChipCode1 = 0x0DE0;
constexpr uint16_t kChipCode2 = 0xE035;
constexpr uint16_t kChipCode3 = 0x725C;
constexpr uint16_t kChipCode4 = 0x7238;
constexpr uint16_t kChipCode5 = 0xB261;
constexpr uint16_t kChipCode6 = 0xB25D;
constexpr uint16_t kChipCode10 = 0x722C;

// Records the percentages a transfer reports and the stage it was in at
// each; cancels when told to (at a percentage, or while the stage of a
// direction reaches a value).
struct Progress {
    explicit Progress(zent::CVlox* device = nullptr, uint32_t stageId = 0)
        : device(device)
        , stageId(stageId)
    {
    }

    zent::CVlox* device = nullptr;
    uint32_t stageId = 0; // last value read with each report: 0 download, 2 upload
    std::vector<uint32_t> percents;
    std::vector<uint32_t> stages;
    uint32_t cancelAtStage = 0;   // 0: never
    uint32_t cancelAtPercent = 1000;
    std::function<void()> onReport;

    static bool report(uint32_t percent, void* user)
    {
        auto* p = static_cast<Progress*>(user);
        p->percents.push_back(percent);
        uint32_t stage = 0;
        if (p->device)
            p->device->ZentGetLastValue(p->stageId, &stage, 4);
        p->stages.push_back(stage);
        if (p->onReport)
            p->onReport();
        if (p->cancelAtStage && stage == p->cancelAtStage)
            return false;
        return percent < p->cancelAtPercent;
    }
};

class TransferTest : public PanelTest {
protected:
    static void writeFile(const std::string& path, const Bytes& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in)
            return {};
        Bytes b(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return b;
    }
    static bool exists(const std::string& path)
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Names in the folder (to find stray temporary files).
    std::vector<std::string> folder() const
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.path().c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }

    // An image file: the header line with the attributes, its zero byte
    // and the image.
    static Bytes withHeader(const Bytes& image, const zent::ImageHeaderInfo& info)
    {
        std::string line = zent::buildImageHeader(info, static_cast<uint32_t>(image.size()),
                                                  zent::imageChecksum(image.data(), image.size()), {1, 2, 2024});
        Bytes out(line.begin(), line.end());
        out.push_back(0);
        out.insert(out.end(), image.begin(), image.end());
        return out;
    }
    static zent::ImageHeaderInfo header(uint32_t dev, uint32_t ver, const char* use, char fct, uint16_t var)
    {
        zent::ImageHeaderInfo h;
        h.dev = dev;
        h.ver = ver;
        std::snprintf(h.use, sizeof h.use, "%s", use);
        h.fct = fct;
        h.var = var;
        return h;
    }
    std::string path(const std::string& name) const { return dir.file(name); }

    // Panel p with the link chip and modules (a bit per module) behind the
    // controller, selected on a fresh device object.
    zent::CVlox& panelDevice(uint8_t panel, uint16_t chipId, uint8_t revision = 2, uint8_t modules = 0x1F,
                             const std::string& linkCode = "LK02")
    {
        zent::sim::PanelSetup s;
        s.chipId = chipId;
        s.chipRevision = revision;
        s.modules = modules;
        s.linkCode = linkCode;
        return deviceWithPanel(panel, s);
    }

    // A panel PC (device id 24) with system module 0.
    zent::CVloxQXC80& panelPc(const zent::sim::SystemSetup& system = {}, const zent::sim::SystemModuleSetup& module = {})
    {
        sim->setRegister(40, 24);
        zent::sim::SystemSetup s = system;
        s.modules = 0x0001;
        zent::sim::populateSystem(*sim, s);
        zent::sim::populateSystemModule(*sim, 0, 0, module);
        auto* pc = dynamic_cast<zent::CVloxQXC80*>(&device());
        if (!pc)
            throw std::runtime_error("not the panel-PC variant");
        return *pc;
    }

    // The last value id of the device (ids 4 to 7 in the byte width).
    static uint32_t lastValue(zent::CVlox& d, uint32_t id)
    {
        if (id >= 4) {
            uint8_t b = 0xAD;
            return d.ZentGetLastValue(id, &b, 1) == zent::kOk ? b : 0xDEAD;
        }
        uint32_t v = 0xDEAD;
        d.ZentGetLastValue(id, &v, 4);
        return v;
    }

    // Writes of the reset byte (command 34) to the panel, in order.
    std::vector<uint8_t> resetBytes(uint8_t panel)
    {
        std::vector<uint8_t> out;
        for (const LogEntry& e : commandLog(34))
            if (e.request == zent::kWriteCommand && e.p1 == panel && e.length == 4)
                out.push_back(e.data[0]);
        return out;
    }

    tvx::test::TempDir dir{"zent-transfer"};
};

} // namespace zenttest
