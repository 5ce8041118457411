// The device class's interface: the virtual operations of ZentSlots.def in
// their fixed order, the members every device object has, and the
// controller primitives they share.
#pragma once

#include "ErrorCodes.h"
#include "LibConfig.h"
#include "Semaphore.h"
#include "Types.h"

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace zent {

class Port;

// Operations return the library's error codes (0 = success) and throw
// nothing; a failed operation leaves no lock or semaphore held.
class CZentLibBase {
public:
    virtual ~CZentLibBase();

#define ZENT_SLOT(slot, kind, result, name, params) ZENT_BASE_DECL_##kind(result, name, params)
#define ZENT_BASE_DECL_BASE(result, name, params) virtual result name params;
#define ZENT_BASE_DECL_BASE_VLOX(result, name, params) virtual result name params;
#define ZENT_BASE_DECL_BASE_TODO(result, name, params) virtual result name params;
#define ZENT_BASE_DECL_VLOX(result, name, params) virtual result name params = 0;
#define ZENT_BASE_DECL_VLOX_NOTSUP(result, name, params) virtual result name params = 0;
#define ZENT_BASE_DECL_VLOX_TODO(result, name, params) virtual result name params = 0;
#include "ZentSlots.def"
#undef ZENT_SLOT
#undef ZENT_BASE_DECL_BASE
#undef ZENT_BASE_DECL_BASE_VLOX
#undef ZENT_BASE_DECL_BASE_TODO
#undef ZENT_BASE_DECL_VLOX
#undef ZENT_BASE_DECL_VLOX_NOTSUP
#undef ZENT_BASE_DECL_VLOX_TODO

    // A new device object for the controller behind the port of this build,
    // or null (a message on standard error says why).
    static CZentLibBase* GetInstance();
    // The same behind the given port.
    static CZentLibBase* GetInstance(Port& port);

    int descriptor() const { return fd; }
    Port& controllerPort() const { return *port; }
    uint8_t platformCode() const { return platform; }
    const LibConfig& config() const { return *libConfig; }

protected:
    CZentLibBase(Port& port, int fd, uint32_t deviceType);

    // ioctl on the controller descriptor: 6 without one, the code of errno
    // on failure, else 0.
    Code controllerIoctl(unsigned long request, void* record);

    int fd;
    Port* port;
    std::unique_ptr<NamedSemaphore> dataLock;
    uint32_t deviceType;
    uint8_t platform = 0;
    // Last values of the latest transfers.
    uint32_t downloadStage = 0;
    uint32_t downloadDetail = 0;
    uint32_t downloadFlags = 0;
    uint32_t uploadStage = 0;
    uint32_t uploadDetail = 0;
    uint32_t uploadFlags = 0;
    uint8_t uploadHeaderWritten = 0;
    // Present only on systems with a hypervisor.
    std::unique_ptr<NamedSemaphore> hypervisorLock;
    LibConfig* libConfig;
};

} // namespace zent
