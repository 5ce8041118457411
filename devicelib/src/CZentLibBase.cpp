/*
 * Holds what device objects have in common: the controller descriptor, the data lock and access to
 * the library configuration. GetInstance() picks the default port and leaves the creation to
 * CVlox. Derived code reaches the controller through controllerIoctl(), which turns errno into a
 * library code. The stubs at the end answer 1 for operations of kind BASE_TODO.
 */
#include "CZentLibBase.h"

#include "CVlox.h"
#include "Port.h"

#include <istream>

namespace zent {

CZentLibBase::CZentLibBase(Port& port, int fd, uint32_t deviceType)
    : fd(fd)
    , port(&port)
    , deviceType(deviceType)
    , libConfig(&zent::libConfig())
{
    try {
        dataLock = std::make_unique<NamedSemaphore>(kDataLockSemaphore);
    } catch (...) {
        // The destructor does not run for a half-built base; the descriptor
        // is the object's from here on.
        if (fd >= 0)
            port.close(fd);
        throw;
    }
}

CZentLibBase::~CZentLibBase()
{
    // The explicit reset drops the semaphore before the descriptor is closed; left to member
    // destruction it would go afterwards, since members die after the destructor body.
    dataLock.reset();
    if (fd >= 0)
        port->close(fd);
}

CZentLibBase* CZentLibBase::GetInstance()
{
    return GetInstance(defaultPort());
}

CZentLibBase* CZentLibBase::GetInstance(Port& port)
{
    return CVlox::GetInstance(port);
}

Code CZentLibBase::controllerIoctl(unsigned long request, void* record)
{
    if (fd < 0)
        return kInvalidHandle;
    // errno has to be read directly after the failed call, before anything else can overwrite it;
    // a value outside the table becomes 1359.
    if (port->ioctl(fd, request, record) != 0)
        return codeOfIoctlErrno(errno);
    return kOk;
}

uint32_t CZentLibBase::ZentGetDeviceType()
{
    return deviceType;
}

Code CZentLibBase::ZentGetLibConfig(uint32_t id, void* value, uint32_t size)
{
    return libConfig->get(id, value, size);
}

Code CZentLibBase::ZentSetLibConfig(uint32_t id, const void* value, uint32_t size)
{
    return libConfig->set(id, value, size);
}

Code CZentLibBase::prepareImage(uint32_t, uint8_t*, uint32_t)
{
    return kOk;
}

Code CZentLibBase::prepareImage(uint32_t, uint8_t, uint8_t*, uint32_t)
{
    return kOk;
}

Code CZentLibBase::prepareImage(uint32_t, uint8_t, uint8_t, uint8_t*, uint32_t)
{
    return kOk;
}

// Operations of the base that this build does not provide yet.
#define ZENT_SLOT(slot, kind, result, name, params) ZENT_BASE_DEF_##kind(result, name, params)
#define ZENT_BASE_DEF_BASE(result, name, params)
#define ZENT_BASE_DEF_BASE_VLOX(result, name, params)
#define ZENT_BASE_DEF_VLOX(result, name, params)
#define ZENT_BASE_DEF_VLOX_NOTSUP(result, name, params)
#define ZENT_BASE_DEF_VLOX_TODO(result, name, params)
// At the exported interface such a stub shows as return value 0 with errno ENOSYS, the errno of
// code 1.
#define ZENT_BASE_DEF_BASE_TODO(result, name, params) \
    result CZentLibBase::name params { return kNotProvided; }
#include "ZentSlots.def"

} // namespace zent
