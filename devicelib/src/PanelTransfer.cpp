// Firmware transfers to the panels: the images of a panel's link chip and
// converter and its display and data blocks, as targets of the transfer
// engine (target 0 with modules 0, 1, 2 and 4, target 1000 with modules 0
// to 3), and the block streams that reach a panel.
#include "PanelManager.h"

#include "CVlox.h"
#include "ImageFile.h"
#include "Ioctl.h"
#include "PanelCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zent {

using namespace panelcmd;

namespace {

// The one direction value that is compared; any other is treated as not being a download.
constexpr uint32_t kDirectionDownload = 1;
constexpr uint32_t kTrailerSize = 16;
// Four characters without a terminating zero, so it has to be compared by length, as getImageSize
// does with memcmp.
constexpr char kTrailerText[4] = {'F', 'P', 'G', 'A'};
constexpr char kPanelFunction = '#';

// Material texts of the upload headers.
constexpr const char* kPanelControllerMaterial = "KVR panel control";
constexpr const char* kConverterMaterial7 = "KVR converter LK07";
constexpr const char* kConverterMaterial = "KVR converter LK08";

// Collects what stays the same for all blocks of a transfer. length is left out, because each read
// or write sets it and adds its offset to start in its own copy. Note that p2 comes before p1
// here.
CommandStreamInfo descriptor(uint8_t command, uint8_t p2, uint8_t p1, uint32_t start, bool panelLock,
                             bool longPiece = false, bool indexRegister = false)
{
    CommandStreamInfo i;
    i.command = command;
    i.p2 = p2;
    i.p1 = p1;
    i.start = start;
    i.panelLock = panelLock ? 1 : 0;
    i.longPiece = longPiece ? 1 : 0;
    i.indexRegister = indexRegister ? 1 : 0;
    return i;
}

// Text too long for the field is cut, and the result stays terminated.
void setUse(ImageHeaderInfo& info, const char* use)
{
    std::snprintf(info.use, sizeof info.use, "%s", use);
}

void setMaterial(ImageHeaderInfo& info, const char* text)
{
    std::snprintf(info.mat, sizeof info.mat, "%s", text);
}

// Adds in 64 bits so the sum cannot wrap. In 32 bits, offset 0xFFFFFFF0 plus length 0x20 would
// come out as 0x10 and could match a small total.
bool lastBlock(uint32_t total, uint32_t offset, uint32_t length)
{
    return uint64_t{offset} + length == total;
}

} // namespace

// The gate in front of the transfer steps. Target 0 has no module 3, and a target other than 0 and
// 1000 is refused. prepareImage accepts the same combinations.
bool PanelManager::validTransferTarget(uint32_t target, uint8_t panel, uint8_t module)
{
    if (panel >= kPanels)
        return false;
    if (target == 0)
        return module <= 2 || module == 4;
    return target == 1000 && module <= 3;
}

// ---- what a target offers ------------------------------------------------------------

bool PanelManager::module2Code7(uint8_t panel)
{
    ModuleVersion v{};
    // A version that cannot be read counts as not being code 7, so callers then take the other
    // converter's sizes and commands.
    return readPanelModuleVersion(panel, 2, v) == kOk && linkChipCodeOf(v.code) == 7;
}

// Bit 0 of byte 12 in the module's version block chooses between two start addresses: set gives
// first, clear gives second. With 0x600000 and 0x300000, a byte of 0x01 selects 0x600000. On
// failure start is not changed.
Code PanelManager::bankStart(uint8_t panel, uint8_t module, uint32_t first, uint32_t second, uint32_t& start)
{
    uint8_t block[kModuleVersionBlockSize];
    Code rc = readPanelModuleVersionBlock(panel, module, block);
    if (rc != kOk)
        return rc;
    start = (block[12] & 0x01) ? first : second;
    return kOk;
}

// Chooses the command, address and lock for one target. chip may be null when the link chip could
// not be read; target 1000 and modules 0, 2 and 4 of target 0 still get a descriptor then, but
// module 1 does not. Choosing a bank reads the device, so out is valid only if the result is kOk.
Code PanelManager::targetDescriptor(uint32_t target, uint8_t panel, uint8_t module, uint32_t direction, bool verify,
                                    const LinkChipInfo* chip, bool code7, CommandStreamInfo& out)
{
    const bool group = chip && linkChipInGroup(*chip);
    const bool download = direction == kDirectionDownload;
    if (target == 1000) {
        // Outside the chip group the block is addressed by panel number. Otherwise it is addressed
        // by module, with panelLock set.
        if (module == 0 && !group)
            out = descriptor(kBlock, kPanelBlockP2, panel, 0, false);
        else
            out = descriptor(kModuleBlock, 0, module, 0, true);
        return kOk;
    }
    uint32_t start = 0;
    Code rc = kOk;
    switch (module) {
    case 0:
        out = descriptor(kBlock, kLinkImageP2, panel, 0, false, false, true);
        return kOk;
    case 1: {
        // A missing chip gives code 0. The revision is looked at only when the code is 1, so a
        // null chip is never dereferenced.
        const unsigned code = chip ? linkChipCodeOf(chip->code) : 0;
        const bool code1New = code == 1 && chip->revision >= 2;
        if (code == 10 || (code == 1 && !code1New)) {
            out = descriptor(kBlock, kLinkImageP2, panel, 0, false);
        } else if (code1New) {
            out = descriptor(kBlock, kLinkImageP2, panel, 0, false, false, true);
        } else if (code >= 2 && code <= 4) {
            // Reading back needs the start of a bank from the version block, while the write
            // descriptor begins at 0. If bankStart fails, start is still 0 and rc carries the
            // error out.
            if (verify && download) {
                rc = bankStart(panel, 1, 0x80000, 0x120000, start);
                out = descriptor(kFlashRead, 0, 1, start, true);
            } else {
                out = descriptor(kFlashWrite, 0, 1, 0, true);
            }
        } else if (code == 5 || code == 6) {
            if (download) {
                out = descriptor(kFlashWrite256, 0, 1, 0, true, true);
            } else {
                rc = bankStart(panel, 1, 0x600000, 0x300000, start);
                out = descriptor(kFlashRead256, 0, 1, start, true, true);
            }
        } else {
            return kUnsupported; // a chip without images of its own
        }
        return rc;
    }
    case 2:
        if (code7) {
            if (download) {
                out = descriptor(kFlashWrite256, 0, 2, 0, true, true);
            } else {
                rc = bankStart(panel, 2, 0x400000, 0x100000, start);
                out = descriptor(kFlashRead256, 0, 2, start, true, true);
            }
        } else if (verify && download) {
            rc = bankStart(panel, 2, 0x80000, 0x120000, start);
            out = descriptor(kFlashRead, 0, 2, start, true);
        } else {
            out = descriptor(kFlashWrite, 0, 2, 0, true);
        }
        return rc;
    case 4:
        out = descriptor(kFlashWrite256, 0, 4, 0, true, true);
        return kOk;
    default:
        return kInvalidParameter;
    }
}

// Gathers flags, limits and the descriptors of one target. It may read the device several times
// and stores nothing in panelTransfer, so a failure leaves the running transfer as it was.
Code PanelManager::describeTarget(uint32_t target, uint8_t panel, uint8_t module, uint32_t direction,
                                  PanelTarget& out)
{
    if (!validTransferTarget(target, panel, module))
        return kInvalidParameter;
    LinkChipInfo chip{};
    // An unreadable link chip does not end the call here; it becomes code 0 outside the group.
    // Module 1 of target 0 then fails further down, where no descriptor fits.
    const bool chipKnown = readLinkChip(panel, chip) == kOk;
    const unsigned code = chipKnown ? linkChipCodeOf(chip.code) : 0;
    const bool group = chipKnown && linkChipInGroup(chip);
    const bool code1New = code == 1 && chip.revision >= 2;
    // The order of the conditions spares the version read for targets that do not depend on it.
    const bool code7 = target == 0 && module == 2 && module2Code7(panel);
    out = PanelTarget{};
    if (target == 0) {
        switch (module) {
        case 0:
        case 1:
            // Bit 0x20 is added for chips of the group: module 1 has 0x120F without it and 0x122F
            // with it.
            out.flags = module == 0 ? 0x1207 : (0x120F | (group ? 0x20 : 0));
            if (code1New || (code >= 2 && code <= 4))
                out.limits = {0xA0000, 0xA0000};
            else if (code == 5 || code == 6)
                out.limits = {0x300000, 0x300000};
            else
                out.limits = {16, 0x20000};
            break;
        case 2:
            out.flags = 0x122F;
            out.limits = code7 ? ImageLimits{0x300000, 0x300000} : ImageLimits{0xA0000, 0xA0000};
            break;
        default:
            out.flags = 0x122E;
            out.limits = {0x210000, 0x210000};
            break;
        }
    } else {
        switch (module) {
        case 0:
            out.flags = 0x20F | (group && !code1New ? 0x20 : 0);
            // Code 4 keeps 256 bytes even within the group, in line with moduleBlockSize, which
            // gives 256 for code 4 and 1024 otherwise.
            out.limits = group && code != 4 ? ImageLimits{384, 1024} : ImageLimits{256, 256};
            break;
        case 1:
            out.flags = 0x20F | (group ? 0x20 : 0);
            out.limits = {128, 2048};
            break;
        case 2:
            out.flags = 0x22F;
            out.limits = {384, 2048};
            break;
        default:
            out.flags = 0x22F;
            out.limits = {128, 1024};
            break;
        }
    }
    const LinkChipInfo* known = chipKnown ? &chip : nullptr;
    // The cause is not passed on: an unsupported chip and a failed bank read both come out as
    // kInvalidParameter.
    if (targetDescriptor(target, panel, module, direction, false, known, code7, out.read) != kOk)
        return kInvalidParameter;
    // Asked for a second time with verify set, because the read-back may need another command and
    // start address. Without the flag out.verify stays empty.
    if ((out.flags & transferflag::kVerify) &&
        targetDescriptor(target, panel, module, direction, true, known, code7, out.verify) != kOk)
        return kInvalidParameter;
    return kOk;
}

// ---- the steps -----------------------------------------------------------------------------

Code PanelManager::lockTransferTarget(uint32_t target, uint8_t panel, uint8_t module, uint32_t direction, bool open)
{
    if (!validTransferTarget(target, panel, module))
        return kInvalidParameter;
    PanelTransfer& x = panelTransfer;
    if (open) {
        // A second open is refused even for the same target; the code tells whether that target or
        // another one holds the transfer.
        if (x.open)
            return x.target == target ? kAccessDenied : kLockViolation;
        // With a wait of 0 a semaphore that is already taken fails at once instead of blocking.
        // From here until the close this object owns it.
        Code rc = waitSemaphoreMs(owner.dataLockSemaphore(), 0);
        if (rc != kOk)
            return rc;
        // Descriptors and limits of an earlier transfer must not outlive it. After opening,
        // getTransferFlags has to run before blocks can be written or read, since it alone sets
        // readValid and verifyValid.
        x.open = true;
        x.blockWrite = false;
        x.resetHeld = false;
        x.readValid = false;
        x.verifyValid = false;
        x.limitsValid = false;
        x.check.detail = 0;
        x.target = target;
        x.module = module;
        x.panel = panel;
        // Kept for the whole transfer: later steps receive no direction and describe the target
        // with this one.
        x.direction = direction;
        return kOk;
    }
    // Closing twice is harmless, but an open transfer can be closed only under its own target
    // number.
    if (!x.open)
        return kOk;
    if (x.target != target)
        return kAccessDenied;
    // A download that stopped with the link chip in reset lets go of it.
    (void)releasePanelReset(x.panel);
    x.open = false;
    x.blockWrite = false;
    x.readValid = false;
    x.verifyValid = false;
    // The semaphore goes back last, after the reset is released and the state is cleared, so the
    // next owner does not meet a half-closed transfer.
    return postSemaphore(owner.dataLockSemaphore());
}

// Besides returning the flags it fills in the limits and descriptors that the block methods rely
// on. They are stored only after the description succeeded, so an error leaves the earlier ones in
// place.
Code PanelManager::getTransferFlags(uint32_t target, uint8_t panel, uint8_t module, uint32_t& flags)
{
    if (!validTransferTarget(target, panel, module))
        return kInvalidParameter;
    PanelTarget t;
    Code rc = describeTarget(target, panel, module, panelTransfer.direction, t);
    if (rc != kOk)
        return rc;
    PanelTransfer& x = panelTransfer;
    x.limits = t.limits;
    x.limitsValid = true;
    x.read = t.read;
    x.readValid = true;
    x.verify = t.verify;
    x.verifyValid = (t.flags & transferflag::kVerify) != 0;
    flags = t.flags;
    return kOk;
}

// Returns the detail held in the check state, which checkImageBlock passes to the block check.
// Opening a transfer sets it to 0.
Code PanelManager::getTransferErrorDetail(uint32_t target, uint8_t panel, uint8_t module, uint32_t& detail)
{
    if (!validTransferTarget(target, panel, module))
        return kInvalidParameter;
    detail = panelTransfer.check.detail;
    return kOk;
}

// For nearly all targets the size is the upper limit of the area. Module 1 of target 0 on a chip
// outside the group is instead searched from the top for the end of its image, at one device read
// per 16 bytes.
Code PanelManager::getImageSize(uint32_t target, uint8_t panel, uint8_t module, uint32_t& size)
{
    if (!validTransferTarget(target, panel, module))
        return kInvalidParameter;
    PanelTarget t;
    Code rc = describeTarget(target, panel, module, panelTransfer.direction, t);
    if (rc != kOk)
        return rc;
    size = t.limits.max;
    if (target != 0 || module != 1 || isLinkChipInGroup(panel))
        return kOk;
    // An image for a chip without an image name ends in its trailer: the
    // last one below the top of the area is the image's end.
    if (panelTransfer.blockWrite)
        return kAccessDenied;
    // A signed 64-bit position lets the countdown pass below zero without wrapping. With a limit
    // of 0x20000 it runs from 0x1FFF0 down to 16; offset 0 is not tried, as a trailer there would
    // have no image before it.
    for (int64_t at = int64_t{t.limits.max} - kTrailerSize; at >= kTrailerSize; at -= kTrailerSize) {
        uint8_t trailer[kTrailerSize];
        CommandStreamInfo info = t.read;
        info.start += static_cast<uint32_t>(at);
        info.length = kTrailerSize;
        rc = readPanelStream(panel, trailer, info);
        if (rc != kOk)
            return rc;
        // A trailer begins with two 0xFF bytes and carries the text in its last four. Found at
        // 0x1FFE0, it gives a size of 0x1FFF0, trailer included.
        if (trailer[0] == 0xFF && trailer[1] == 0xFF && std::memcmp(trailer + 12, kTrailerText, 4) == 0) {
            size = static_cast<uint32_t>(at) + kTrailerSize;
            return kOk;
        }
    }
    return kNotFound;
}

// The source depends on the chip: in the group the code comes from module 1's version and byte5 is
// its major number, otherwise both come from the link chip and byte5 is its revision.
Code PanelManager::module1Chip(uint8_t panel, unsigned& code, uint32_t& byte5)
{
    if (isLinkChipInGroup(panel)) {
        ModuleVersion v{};
        Code rc = readPanelModuleVersion(panel, 1, v);
        if (rc != kOk)
            return rc;
        code = linkChipCodeOf(v.code);
        byte5 = v.major;
        return kOk;
    }
    LinkChipInfo chip{};
    Code rc = readLinkChip(panel, chip);
    if (rc != kOk)
        return rc;
    code = linkChipCodeOf(chip.code);
    byte5 = chip.revision;
    return kOk;
}

// Sets only the fields that depend on the chip, so the caller must have filled in the rest. A code
// without an entry gives kUnsupported, with code already set.
Code PanelManager::module1Attributes(uint8_t panel, ImageHeaderInfo& info, unsigned& code)
{
    uint32_t byte5 = 0;
    Code rc = module1Chip(panel, code, byte5);
    if (rc != kOk)
        return rc;
    switch (code) {
    case 10:
        info.dev = 16;
        // For code 10 a nonzero byte5 asks for variant 1 and version 100; with 0 both keep the
        // caller's values.
        if (byte5 != 0) {
            info.var = 1;
            info.ver = 100;
        }
        return kOk;
    case 1: info.dev = 18; return kOk;
    case 2: info.dev = 36; return kOk;
    case 3: info.dev = 37; return kOk;
    case 4: info.dev = 38; return kOk;
    case 5: info.dev = 40; return kOk;
    case 6: info.dev = 41; return kOk;
    default: return kUnsupported;
    }
}

// Describes the image header for a download. Target 1000 carries plain blocks and has none. Fields
// not set for a module keep the zero values of the fresh structure.
Code PanelManager::getDownloadHeaderInfo(uint32_t target, uint8_t panel, uint8_t module, ImageHeaderInfo& info)
{
    if (!validTransferTarget(target, panel, module))
        return kInvalidParameter;
    if (target == 1000)
        return kUnsupported;
    info = ImageHeaderInfo{};
    info.fct = kPanelFunction;
    info.var = 0;
    setUse(info, "fp");
    switch (module) {
    case 0:
        info.dev = 34;
        info.ver = 200;
        return kOk;
    case 1: {
        unsigned code = 0;
        return module1Attributes(panel, info, code);
    }
    case 2:
        info.dev = module2Code7(panel) ? 44 : 39;
        return kOk;
    default:
        info.dev = 42;
        setUse(info, "fw");
        return kOk;
    }
}

// Builds the header for an image read from the panel. It works only after a check pass has found a
// version, and writeImageBlock withdraws that version as soon as target 0 is written.
Code PanelManager::getUploadHeaderInfo(uint32_t target, uint8_t panel, uint8_t module, ImageHeaderInfo& info)
{
    if (!validTransferTarget(target, panel, module))
        return kInvalidParameter;
    if (target == 1000 || module == 4)
        return kUnsupported;
    // The header carries the version the check pass found in the image.
    if (!panelTransfer.check.versionValid)
        return kUnknownRevision;
    info = ImageHeaderInfo{};
    info.fct = kPanelFunction;
    info.var = 0;
    setUse(info, "fp");
    if (module == 0) {
        info.dev = 34;
        setMaterial(info, kPanelControllerMaterial);
    } else if (module == 1) {
        unsigned code = 0;
        Code rc = module1Attributes(panel, info, code);
        if (rc != kOk)
            return rc;
        char text[sizeof info.mat];
        std::snprintf(text, sizeof text, "KVR link %s", linkChipCodeText(code));
        setMaterial(info, text);
    } else {
        const bool code7 = module2Code7(panel);
        info.dev = code7 ? 44 : 39;
        setMaterial(info, code7 ? kConverterMaterial7 : kConverterMaterial);
    }
    // Set last on purpose: module1Attributes may have put 100 here for code 10, and the version
    // found in the image has to win.
    info.ver = panelTransfer.check.version;
    return kOk;
}

Code PanelManager::checkImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t total, uint32_t offset,
                                   const uint8_t* block, uint32_t length)
{
    if (!validTransferTarget(target, panel, module))
        return kInvalidParameter;
    PanelTransfer& x = panelTransfer;
    // The limits are fetched here if getTransferFlags has not done so. That does not set
    // readValid, so checking alone does not open the way to writing.
    if (!x.limitsValid) {
        PanelTarget t;
        Code rc = describeTarget(target, panel, module, x.direction, t);
        if (rc != kOk)
            return rc;
        x.limits = t.limits;
        x.limitsValid = true;
    }
    // The link chip, where the check depends on it.
    const bool first = offset == 0;
    // The chip is read only for the blocks whose check needs it, which saves a device read on
    // every block between. With total 0x1000, offset 0xF00 and length 0x100 make the last block.
    const bool needsChip = (target == 1000 && module == 0 && first) ||
                           (target == 0 && module <= 1 && (first || lastBlock(total, offset, length)));
    LinkChipInfo chip{};
    Code chipRc = kOk;
    if (needsChip && block && length)
        chipRc = readLinkChip(panel, chip);
    // A failed chip read is passed on as chipRc rather than returned, leaving the block check to
    // decide which error comes first.
    return checkPanelImageBlock(target, module, x.limits, needsChip ? &chip : nullptr, chipRc, x.check, total, offset,
                                block, length);
}

// Does nothing unless writeImageBlock holds the reset, so it can be called on every way out. The
// flag is cleared before the byte is sent; a failed release is therefore not tried again by a
// later call.
Code PanelManager::releasePanelReset(uint8_t panel)
{
    if (!panelTransfer.resetHeld)
        return kOk;
    panelTransfer.resetHeld = false;
    return sendPanelResetByte(panel, 1);
}

// Writes one block of an image. Blocks are expected from offset 0 on, since only that one puts the
// link chip in reset, and the block that reaches total finishes the write. getTransferFlags must
// have stored the descriptor before.
Code PanelManager::writeImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t total, uint32_t offset,
                                   const uint8_t* block, uint32_t length)
{
    if (!validTransferTarget(target, panel, module) || !block || length == 0)
        return kInvalidParameter;
    PanelTransfer& x = panelTransfer;
    if (!x.limitsValid)
        return kInvalidParameter;
    if (uint64_t{offset} + length > x.limits.max)
        return kCrcError;
    // Anything known about the old content is dropped before the first byte goes out, so it stays
    // dropped even if the write then fails.
    if (target == 1000)
        invalidatePanelDataBlock(panel);
    else
        x.check.versionValid = false;
    // Blocks reading until the last block is written. An error leaves it set, so reads stay
    // refused until a write completes or the transfer is closed.
    if (x.open)
        x.blockWrite = true;
    if (!x.readValid)
        return kInvalidParameter;
    const bool linkImage = target == 0 && module <= 1;
    if (linkImage && offset == 0) {
        // The link chip stays in reset while its image is written.
        Code rc = sendPanelResetByte(panel, 0);
        if (rc != kOk)
            return rc;
        x.resetHeld = true;
    }
    // Despite its name, x.read is the main descriptor; for a download of an image it holds the
    // write command.
    CommandStreamInfo info = x.read;
    if (uint64_t{info.start} + offset > UINT32_MAX)
        return kInvalidParameter;
    info.start += offset;
    info.length = length;
    Code rc = writePanelStream(panel, block, info);
    if (rc != kOk) {
        (void)releasePanelReset(panel);
        return rc;
    }
    if (!lastBlock(total, offset, length))
        return kOk;
    // fillPage gets the last block and may send further pages through the callback, which takes
    // the same checked path as the block itself. The chip must still be in reset, so the release
    // follows.
    if (linkImage) {
        rc = CVlox::fillPage(info, block, length, [&](const uint8_t* data, const CommandStreamInfo& page) {
            return writePanelStream(panel, data, page);
        });
    }
    // The reset is released even if filling the page failed, and the earlier error is the one
    // returned.
    Code released = releasePanelReset(panel);
    if (rc == kOk)
        rc = released;
    if (rc == kOk)
        x.blockWrite = false;
    return rc;
}

// Shared by reading and reading back, which differ only in the descriptor. At or past the limit it
// returns kEndOfData with length 0, the regular end of a sequential read.
Code PanelManager::readTargetBlock(uint8_t panel, const CommandStreamInfo& descriptor, uint32_t offset,
                                   uint8_t* buffer, uint32_t length, uint32_t* lengthOut)
{
    const uint32_t max = panelTransfer.limits.max;
    if (offset >= max) {
        if (lengthOut)
            *lengthOut = 0;
        return kEndOfData;
    }
    // Cuts a read at the end of the area: with a limit of 0xA0000, offset 0x9FF00 and length 0x200
    // give 0x100 bytes. The check above keeps the subtraction from wrapping.
    const uint32_t n = std::min(length, max - offset);
    if (uint64_t{descriptor.start} + offset > UINT32_MAX)
        return kInvalidParameter;
    CommandStreamInfo info = descriptor;
    info.start += offset;
    info.length = n;
    Code rc = readPanelStream(panel, buffer, info);
    if (rc == kOk && lengthOut)
        *lengthOut = n;
    return rc;
}

// Callers have to go by lengthOut, since the last block may be shorter than asked. It is set on
// success and at the end of the data, not after other errors.
Code PanelManager::readImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length, uint32_t& lengthOut)
{
    if (!buffer || length == 0 || !validTransferTarget(target, panel, module))
        return kInvalidParameter;
    if (panelTransfer.blockWrite)
        return kAccessDenied;
    if (!panelTransfer.readValid || !panelTransfer.limitsValid)
        return kInvalidParameter;
    return readTargetBlock(panel, panelTransfer.read, offset, buffer, length, &lengthOut);
}

// Uses the verify descriptor, which is valid only if the target's flags included kVerify. A write
// that has not finished is refused here too.
Code PanelManager::readBackBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length)
{
    if (!buffer || length == 0 || !validTransferTarget(target, panel, module))
        return kInvalidParameter;
    if (panelTransfer.blockWrite)
        return kAccessDenied;
    if (!panelTransfer.verifyValid || !panelTransfer.limitsValid)
        return kInvalidParameter;
    return readTargetBlock(panel, panelTransfer.verify, offset, buffer, length, nullptr);
}

// ---- block streams of a panel ------------------------------------------------------------

Code PanelManager::writePanelStream(uint8_t panel, const uint8_t* data, const CommandStreamInfo& info)
{
    if (panel >= kPanels || !data)
        return kInvalidParameter;
    Code rc = checkPanelLink(panel, true);
    if (rc != kOk)
        return rc;
    // The first argument gives the direction, true for writing. panelStream takes one pointer type
    // for both directions, hence the cast.
    return owner.panelStream(true, panel, const_cast<uint8_t*>(data), info);
}

// The link is checked before each piece, so a panel that goes away in mid-transfer is noticed at
// the next block.
Code PanelManager::readPanelStream(uint8_t panel, uint8_t* data, const CommandStreamInfo& info)
{
    if (panel >= kPanels || !data)
        return kInvalidParameter;
    Code rc = checkPanelLink(panel, true);
    if (rc != kOk)
        return rc;
    return owner.panelStream(false, panel, data, info);
}

} // namespace zent
