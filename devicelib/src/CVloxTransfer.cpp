// Firmware transfers of the controller device: the file-type numbers of the
// controller, the steps every device and module target shares (open and
// close, error detail, reading blocks, finishing), the key-configuration
// erase, and the panel-module steps, which the panel manager carries out.
#include "CVlox.h"

#include "CVloxQXC80.h"
#include "ImageFile.h"
#include "PanelManager.h"

#include <algorithm>

namespace zent {

namespace {

// lockTransfer compares the stored direction with this value on closing, and the key-configuration
// erase opens its transfer with it.
constexpr uint32_t kDirectionDownload = 1;

} // namespace

// ---- file-type numbers ---------------------------------------------------------------

bool CVlox::fileTypeTarget(uint32_t type, TransferTarget& out)
{
    // The panel selection is read at the time of the call, so the same file type can lead to a
    // different target after another panel is selected. The file types sent through the panel
    // helper carry the selected panel number, the others address a module of the controller.
    const uint8_t selected = panelManager->getSelectedPanel();
    const bool local = panelManager->isLocalPanelSelected();
    auto module = [&](uint32_t target, uint8_t m) {
        out = TransferTarget::ofModule(target, m);
        return true;
    };
    auto panel = [&](uint32_t target, uint8_t m) {
        out = TransferTarget::panelModule(target, selected, m);
        return true;
    };
    switch (type) {
    // The module depends on the link chip: 0 for a chip of code 1, otherwise 1. Firmware value 20
    // picks its module by the same test, so the two choices must stay in step.
    case 3: return panel(0, panelManager->isLinkChipCode1(selected) ? 0 : 1);
    case 4: return module(1000, 0);
    // Types 5 and 38 switch sides with the selection. With the local panel selected, type 5 is
    // controller module 1 of target 1000; with a remote one it is module 0 of that panel.
    case 5: return local ? module(1000, 1) : panel(1000, 0);
    case 6: return module(0, 3);
    case 20: return module(0, 0);
    case 23: return module(1000, 4);
    case 25: return module(1000, 6);
    case 27: return module(1000, 2);
    case 28: return module(1000, 3);
    case 29: return module(1000, 5);
    case 30: return module(1000, 7);
    case 31: return module(1000, 8);
    case 32: return module(1000, 9);
    case 33: return module(1000, 10);
    case 34: return module(1000, 12);
    case 36: return panel(1000, 1);
    case 37: return panel(1000, 2);
    case 38: return local ? module(1000, 13) : panel(1000, 3);
    case 39: return panel(0, 2);
    case 43: return panel(0, 4);
    // An unlisted number leaves out untouched, so callers must test the result before they use the
    // target.
    default: return false;
    }
}

// Turns the file type into a target and hands over to the module or panel-module transfer. Types
// that fileTypeTarget does not know go to the base class with their number unchanged.
Code CVlox::ZentDownloadFile(ConnectionRecord* connection, const char* path, uint32_t type, TransferCallback callback,
                             void* user)
{
    TransferTarget t;
    if (!fileTypeTarget(type, t))
        return CZentLibBase::ZentDownloadFile(connection, path, type, callback, user);
    if (t.kind == TransferTarget::Kind::Module)
        return ZentDownloadModuleFile(connection, path, t.target, t.module, callback, user);
    return ZentDownloadPanelModuleFile(connection, path, t.target, t.panel, t.module, callback, user);
}

// Uses the same type table as the download, so a type that can be written to a target is read back
// from that same target, as long as the panel selection has not changed.
Code CVlox::ZentUploadFile(ConnectionRecord* connection, const char* path, uint32_t type, TransferCallback callback,
                           void* user)
{
    TransferTarget t;
    if (!fileTypeTarget(type, t))
        return CZentLibBase::ZentUploadFile(connection, path, type, callback, user);
    if (t.kind == TransferTarget::Kind::Module)
        return ZentUploadModuleFile(connection, path, t.target, t.module, callback, user);
    return ZentUploadPanelModuleFile(connection, path, t.target, t.panel, t.module, callback, user);
}

// ---- device and module targets ------------------------------------------------------------

void CVlox::setTransferLimits(uint32_t min, uint32_t max)
{
    // Both places must hold the same maximum: readTargetBlock clips its reads with
    // transfer.limits, and setTransferMaxSize passes the value on.
    transfer.limits = {min, max};
    setTransferMaxSize(max);
}

// Opens or closes the single transfer this object can hold. The state in transfer guards against a
// second open through the same object, and the data-lock semaphore is held from a successful open
// until the close that posts it.
Code CVlox::lockTransfer(bool moduleTarget, uint32_t target, uint8_t module, uint32_t direction, bool open)
{
    if (open) {
        // Only the target number is compared, not the module. With target 1000 open, another open
        // of 1000 gives kAccessDenied and an open of target 0 gives kLockViolation.
        if (transfer.open)
            return transfer.target == target ? kAccessDenied : kLockViolation;
        // The semaphore is taken with a timeout of 0 ms and before any field changes, so a refused
        // open leaves the earlier state as it was.
        Code rc = waitSemaphoreMs(dataLockSemaphore(), 0);
        if (rc != kOk)
            return rc;
        // The reset below wipes the whole state, including the check result, so the recognised
        // version has to be saved first.
        const ImageCheckState kept = transfer.check;
        transfer = TransferState{};
        transfer.open = true;
        transfer.moduleTarget = moduleTarget;
        transfer.target = target;
        transfer.module = module;
        transfer.direction = direction;
        // The version an image check recognised stays until the next write.
        transfer.check.version = kept.version;
        transfer.check.versionValid = kept.versionValid;
        return kOk;
    }
    // Closing with nothing open succeeds and does not post the semaphore, because a post without a
    // matching wait would raise its count and let two holders in.
    if (!transfer.open)
        return kOk;
    // A close must name the target that was opened. The module and direction passed in are not
    // compared; the stored direction decides what follows.
    if (transfer.target != target)
        return kAccessDenied;
    // A download to a flash region that stopped half-way must not leave a
    // header page that vouches for the region.
    if (transfer.direction == kDirectionDownload && transfer.blockWrite && !transfer.moduleTarget && panelPcObject)
        panelPcObject->abandonRegionDownload(target);
    // The state is settled before the semaphore is posted, since the next holder may start right
    // after that. If the post fails, its code is returned although the transfer already counts as
    // closed.
    transfer.open = false;
    transfer.blockWrite = false;
    // Both stream descriptors belong to the transfer that ends here; left valid, they would let a
    // later read use the old target's address.
    transfer.readInfoValid = false;
    transfer.readBackInfoValid = false;
    return postSemaphore(dataLockSemaphore());
}

// Opens or closes a target without a module. It records moduleTarget as false, which is what makes
// an unfinished download eligible for abandonRegionDownload on closing.
Code CVlox::lockTransferTarget(uint32_t target, uint32_t direction, bool open)
{
    if (!isValidTarget(target))
        return kInvalidParameter;
    return lockTransfer(false, target, 0, direction, open);
}

// Opens or closes a module target. The pair of target and module is validated here, because
// lockTransfer itself checks neither.
Code CVlox::lockTransferTarget(uint32_t target, uint8_t module, uint32_t direction, bool open)
{
    if (!isValidModuleTarget(target, module))
        return kInvalidParameter;
    return lockTransfer(true, target, module, direction, open);
}

// Returns the detail kept in the transfer state. Closing does not clear it, so it can still be
// read after a failed transfer, until the next open resets the state.
Code CVlox::getTransferErrorDetail(uint32_t target, uint32_t* detail)
{
    if (!detail || !isValidTarget(target))
        return kInvalidParameter;
    *detail = transfer.check.detail;
    return kOk;
}

// Reads the same single field as the overload above; the module only takes part in the validation.
Code CVlox::getTransferErrorDetail(uint32_t target, uint8_t module, uint32_t* detail)
{
    if (!detail || !isValidModuleTarget(target, module))
        return kInvalidParameter;
    *detail = transfer.check.detail;
    return kOk;
}

// Reads one block at an offset from the descriptor's start and clips it at the largest image size.
// With a maximum of 1000, offset 900 and length 256, it reads 100 bytes and reports 100; offset
// 1000 gives kEndOfData and length 0.
Code CVlox::readTargetBlock(const CommandStreamInfo& descriptor, uint32_t offset, uint8_t* buffer, uint32_t length,
                            uint32_t* lengthOut)
{
    // Never past the largest image of the target.
    if (offset >= transfer.limits.max) {
        if (lengthOut)
            *lengthOut = 0;
        return kEndOfData;
    }
    // The subtraction cannot wrap, because offsets at or above the maximum have returned already.
    const uint32_t n = std::min(length, transfer.limits.max - offset);
    // The sum is formed in 64 bits, since in 32 bits a start of 0xFFFFFF00 plus an offset of 0x100
    // would wrap to 0 and read from the wrong place.
    if (uint64_t{descriptor.start} + offset > UINT32_MAX)
        return kInvalidParameter;
    // Works on a copy: callers pass descriptors cached in transfer, and their start must stay the
    // base for the next offset.
    CommandStreamInfo info = descriptor;
    info.start += offset;
    info.length = n;
    Code rc = readCommandStream(buffer, info);
    // After a failed read the caller's length is left unchanged, so it is only meaningful with kOk
    // or kEndOfData.
    if (rc == kOk && lengthOut)
        *lengthOut = n;
    return rc;
}

// Common part of both image-block reads. It relies on transfer.readInfo having been marked valid
// during this transfer, and refuses to read while a block write is under way.
Code CVlox::readOpenedImageBlock(bool validTarget, uint32_t offset, uint8_t* buffer, uint32_t length,
                                 uint32_t* lengthOut)
{
    if (!buffer || length == 0 || !lengthOut || !validTarget)
        return kInvalidParameter;
    if (transfer.blockWrite)
        return kAccessDenied;
    if (!transfer.readInfoValid)
        return kInvalidParameter;
    return readTargetBlock(transfer.readInfo, offset, buffer, length, lengthOut);
}

Code CVlox::readImageBlock(uint32_t target, uint32_t offset, uint8_t* buffer, uint32_t length, uint32_t* lengthOut)
{
    return readOpenedImageBlock(isValidTarget(target), offset, buffer, length, lengthOut);
}

Code CVlox::readImageBlock(uint32_t target, uint8_t module, uint32_t offset, uint8_t* buffer, uint32_t length,
                           uint32_t* lengthOut)
{
    return readOpenedImageBlock(isValidModuleTarget(target, module), offset, buffer, length, lengthOut);
}

// Looks up the stream descriptor afresh on every call, using the direction the transfer was opened
// with. A failed lookup is reported as kInvalidParameter, whatever its own code was.
Code CVlox::readBackBlock(uint32_t target, uint32_t offset, uint8_t* buffer, uint32_t length)
{
    if (!buffer || length == 0 || !isValidTarget(target))
        return kInvalidParameter;
    if (transfer.blockWrite)
        return kAccessDenied;
    CommandStreamInfo info;
    if (getTargetStreamInfo(target, transfer.direction, &info) != kOk)
        return kInvalidParameter;
    return readTargetBlock(info, offset, buffer, length, nullptr);
}

// Unlike the overload without a module, this one uses the descriptor cached in
// transfer.readBackInfo, which closing the transfer marks invalid.
Code CVlox::readBackBlock(uint32_t target, uint8_t module, uint32_t offset, uint8_t* buffer, uint32_t length)
{
    if (!buffer || length == 0 || !isValidModuleTarget(target, module))
        return kInvalidParameter;
    if (transfer.blockWrite)
        return kAccessDenied;
    if (!transfer.readBackInfoValid)
        return kInvalidParameter;
    return readTargetBlock(transfer.readBackInfo, offset, buffer, length, nullptr);
}

Code CVlox::finishDownload(uint32_t target)
{
    if (!isValidTarget(target))
        return kInvalidParameter;
    // A new key configuration: the cached version block is stale.
    return target == 0 ? panelManager->invalidateVersionBlock() : kOk;
}

// ---- key-configuration erase ----------------------------------------------------------

Code CVlox::ZentDeleteKeyCfgFile(uint32_t argument)
{
    // Only argument 0 is supported, and it is refused before the lock is taken, so there is
    // nothing to undo.
    if (argument != 0)
        return kUnsupported;
    // The erase runs as an ordinary download to target 0, so it is refused while another transfer
    // is open.
    Code rc = lockTransferTarget(0, kDirectionDownload, true);
    if (rc != kOk)
        return rc;
    uint32_t flags = 0;
    rc = getTransferFlags(0, &flags);
    if (rc == kOk) {
        // The erased image is a single block of 256 bytes, all 0xFF. Total and block length are
        // equal and the offset is 0, so one write covers the whole image.
        uint8_t erased[256];
        std::fill(std::begin(erased), std::end(erased), 0xFF);
        rc = writeImageBlock(0, sizeof erased, 0, erased, sizeof erased);
        // The result of finishing is dropped on purpose: the erase is already written, and only
        // the cached version block is concerned.
        if (rc == kOk && (flags & transferflag::kFinish))
            (void)finishDownload(0);
    }
    // Every path after a successful open arrives here, so the semaphore is given back even when
    // the write failed. A close error takes precedence over the earlier result.
    Code closed = lockTransferTarget(0, kDirectionDownload, false);
    return closed != kOk ? closed : rc;
}

// ---- panel-module targets: the panel manager's ------------------------------------------

Code CVlox::lockTransferTarget(uint32_t target, uint8_t panel, uint8_t module, uint32_t direction, bool open)
{
    // Panel-module transfers are locked by the panel manager; the transfer state of this object is
    // not changed here.
    return panelManager->lockTransferTarget(target, panel, module, direction, open);
}

Code CVlox::getTransferFlags(uint32_t target, uint8_t panel, uint8_t module, uint32_t* flags)
{
    if (!flags)
        return kInvalidParameter;
    // The panel manager takes a reference, hence the null check before the dereference. The limits
    // are read only after this call has succeeded, and their maximum is then passed on as
    // setTransferLimits does for the other targets.
    Code rc = panelManager->getTransferFlags(target, panel, module, *flags);
    if (rc == kOk)
        setTransferMaxSize(panelManager->transferLimits().max);
    return rc;
}

Code CVlox::getTransferErrorDetail(uint32_t target, uint8_t panel, uint8_t module, uint32_t* detail)
{
    if (!detail)
        return kInvalidParameter;
    return panelManager->getTransferErrorDetail(target, panel, module, *detail);
}

Code CVlox::getImageSize(uint32_t target, uint8_t panel, uint8_t module, uint32_t* size)
{
    if (!size)
        return kInvalidParameter;
    return panelManager->getImageSize(target, panel, module, *size);
}

Code CVlox::getUploadHeaderInfo(uint32_t target, uint8_t panel, uint8_t module, ImageHeaderInfo* info)
{
    if (!info)
        return kInvalidParameter;
    return panelManager->getUploadHeaderInfo(target, panel, module, *info);
}

Code CVlox::getDownloadHeaderInfo(uint32_t target, uint8_t panel, uint8_t module, ImageHeaderInfo* info)
{
    if (!info)
        return kInvalidParameter;
    return panelManager->getDownloadHeaderInfo(target, panel, module, *info);
}

Code CVlox::checkImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t total, uint32_t offset,
                            const uint8_t* block, uint32_t length)
{
    return panelManager->checkImageBlock(target, panel, module, total, offset, block, length);
}

Code CVlox::writeImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t total, uint32_t offset,
                            const uint8_t* block, uint32_t length)
{
    return panelManager->writeImageBlock(target, panel, module, total, offset, block, length);
}

Code CVlox::readImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t offset, uint8_t* buffer,
                           uint32_t length, uint32_t* lengthOut)
{
    // Only the length pointer is checked here, because it is dereferenced for the call; the buffer
    // and length go on as given.
    if (!lengthOut)
        return kInvalidParameter;
    return panelManager->readImageBlock(target, panel, module, offset, buffer, length, *lengthOut);
}

Code CVlox::readBackBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t offset, uint8_t* buffer,
                          uint32_t length)
{
    return panelManager->readBackBlock(target, panel, module, offset, buffer, length);
}

} // namespace zent
