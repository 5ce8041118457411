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
    // The data lock: one firmware transfer at a time among all processes.
    sem_t* dataLockSemaphore() const { return dataLock ? dataLock->get() : nullptr; }
    uint8_t platformCode() const { return platform; }
    const LibConfig& config() const { return *libConfig; }

protected:
    CZentLibBase(Port& port, int fd, uint32_t deviceType);

    // The largest image the target whose flags were read last takes (0:
    // not known); the engines read no more than that into memory.
    void setTransferMaxSize(uint32_t size) { transferMaxSize = size; }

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
    uint32_t transferMaxSize = 0;
    // Present only on systems with a hypervisor.
    std::unique_ptr<NamedSemaphore> hypervisorLock;
    LibConfig* libConfig;

private:
    // The steps of ZentSlots.def for one target, by its kind.
    Code stepLock(const TransferTarget& t, uint32_t direction, bool open);
    Code stepFlags(const TransferTarget& t, uint32_t& flags);
    Code stepErrorDetail(const TransferTarget& t, uint32_t& detail);
    Code stepImageSize(const TransferTarget& t, uint32_t& size);
    Code stepUploadHeaderInfo(const TransferTarget& t, ImageHeaderInfo& info);
    Code stepDownloadHeaderInfo(const TransferTarget& t, ImageHeaderInfo& info);
    Code stepCheck(const TransferTarget& t, uint32_t total, uint32_t offset, const uint8_t* block, uint32_t length);
    Code stepPrepare(const TransferTarget& t, uint8_t* image, uint32_t size);
    Code stepWrite(const TransferTarget& t, uint32_t total, uint32_t offset, const uint8_t* block, uint32_t length);
    Code stepRead(const TransferTarget& t, uint32_t offset, uint8_t* buffer, uint32_t length, uint32_t& got);
    Code stepReadBack(const TransferTarget& t, uint32_t offset, uint8_t* buffer, uint32_t length);
    Code checkPass(const TransferTarget& t, const uint8_t* image, uint32_t total, uint32_t base, uint32_t share,
                   TransferCallback callback, void* user, uint32_t& detail);
    Code streamToTarget(std::istream& in, const TransferTarget& t, TransferCallback callback, void* user, bool raw);
    Code streamFromTarget(std::iostream& stream, const TransferTarget& t, TransferCallback callback, void* user,
                          bool raw);

    // The file operations: argument checks, the transfer opened and closed
    // around the file and the engine.
    Code downloadFile(const char* path, const TransferTarget& t, TransferCallback callback, void* user);
    Code uploadFile(const char* path, const TransferTarget& t, TransferCallback callback, void* user);
    // What both do once the arguments are checked: the last values of the
    // direction cleared, the target opened, body() after the first progress
    // report, the target closed whatever body() returned.
    template <typename Body>
    Code openedTransfer(const TransferTarget& t, uint32_t direction, uint32_t& stageOut, uint32_t& detailOut,
                        uint32_t& flagsOut, TransferCallback callback, void* user, Body body);

    friend class OpenTransfer;
};

} // namespace zent
