// Construction of the controller device and its small operations.
#include "CVlox.h"

#include "CVloxQXC80.h"
#include "Ioctl.h"
#include "PanelManager.h"
#include "Platform.h"
#include "Port.h"
#include "SystemFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace zent {

namespace {

constexpr uint32_t kDeviceTypes[] = {18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 30};
constexpr uint8_t kFirstDeviceId = 14;
constexpr uint32_t kPanelPcType = 30;
constexpr uint32_t kSmallImageSize = 12816;
constexpr uint32_t kLargeImageSize = 200976;

} // namespace

// Ids count up from 14 through the table: 14 gives type 18, and 24 gives 30, the panel PC.
uint32_t CVlox::deviceTypeOfId(uint8_t id)
{
    // The cast wraps ids below 14 to high numbers, 13 to 255, so the one comparison below rejects
    // both ends.
    unsigned n = static_cast<uint8_t>(id - kFirstDeviceId);
    return n < std::size(kDeviceTypes) ? kDeviceTypes[n] : 0;
}

CVlox* CVlox::GetInstance(Port& port)
{
    int fd = port.open();
    if (fd < 0) {
        // Saved before printing, since the output calls may change errno, and restored for the
        // caller.
        int err = errno;
        std::fprintf(stderr, "KvrZent: Failed to open IO device, errno = %d (%s)\n", err, std::strerror(err));
        std::fprintf(stderr, "The VLOX kernel module might not be installed (correctly) or you are not a "
                             "permitted to access '%s' in read/write mode\n",
                     kControllerDevice);
        errno = err;
        return nullptr;
    }
    // If this read fails the type stays 0, and a plain CVlox is still built.
    RegisterRecord8 id{kDeviceIdRegister, 0, {}};
    uint32_t type = 0;
    if (port.ioctl(fd, kReadRegister8, &id) == 0)
        type = deviceTypeOfId(id.value);
    CVlox* device = nullptr;
    try {
        // A constructor that throws has closed the descriptor already.
        if (type == kPanelPcType)
            device = new (std::nothrow) CVloxQXC80(port, fd, type);
        else
            device = new (std::nothrow) CVlox(port, fd, type);
        // Null means the allocation failed and no constructor ran, so the descriptor is still open
        // and is closed here.
        if (!device)
            port.close(fd);
    } catch (...) {
        device = nullptr;
    }
    if (!device)
        errno = ENOMEM;
    return device;
}

CVlox::CVlox(Port& port, int fd, uint32_t deviceType)
    : CVlox(port, fd, deviceType, nullptr, kLocalPanel, false, true)
{
}

CVlox::CVlox(Port& port, int fd, uint32_t deviceType, CVloxQXC80* panelPc, uint8_t localPanel, bool upsValues,
             bool hasPanelLinks)
    : CZentLibBase(port, fd, deviceType)
    , upsValues(upsValues ? 1 : 0)
    , hasPanelLinks(hasPanelLinks ? 1 : 0)
    , panelPcObject(panelPc)
{
    uint8_t hv = 0;
    // High nibble 4 marks a hypervisor. Otherwise, or when the read fails, both waits stay 0 and
    // no hypervisor semaphore is made.
    if (registerIo(false, kHypervisorRegister, &hv, 1) == kOk && (hv >> 4) == 4) {
        hypervisor = true;
        hypervisorLock = std::make_unique<NamedSemaphore>(kHypervisorSemaphore);
        arbitrationTimeoutMs = kArbitrationMs;
        semaphoreWaitMs = kArbitrationMs;
    }
    panelLock = std::make_unique<NamedSemaphore>(kPanelSemaphore);
    platform = getPlatformCode(systemPath(kBiosVersionPath).c_str());
    panelManager = std::make_unique<PanelManager>(*this, localPanel);
    uint32_t r8 = 0;
    // Bit 12 of the register selects the small size; a failed read counts as large.
    bool small = registerIo(false, kImageSizeRegister, &r8, 4) == kOk && (r8 & (1u << 12));
    register8ImageSize = small ? kSmallImageSize : kLargeImageSize;
}

CVlox::~CVlox()
{
    // The panel manager refers to this object and goes first, while both locks still exist. Left
    // to member order, panelLock would be destroyed before it.
    panelManager.reset();
    panelLock.reset();
    hypervisorLock.reset();
}

Code CVlox::reservedOperation()
{
    return kOk;
}

Code CVlox::ZentIoControl(uint32_t request, void* argument, uint32_t, void*, uint32_t, void*)
{
    // Only the request and its argument are passed on; the sizes and the other buffers are
    // ignored.
    return controllerIoctl(request, argument);
}

bool CVlox::isValidTarget(uint32_t target)
{
    // The device itself, target 0, is the only valid one.
    return target == 0;
}

bool CVlox::isValidModuleTarget(uint32_t, uint8_t)
{
    return false;
}

} // namespace zent
