// Firmware transfers of the panel PC: its key configuration (device target
// 0, the register-8 image), the three flash regions 40 to 42 with their
// header pages, and system module 0's firmware (module target 0) and data
// block (module target 1000).
#include "CVloxQXC80.h"

#include "ByteOrder.h"
#include "ImageFile.h"
#include "Ioctl.h"
#include "PanelFormats.h"
#include "SystemCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zent {

using namespace syscmd;

namespace {

constexpr uint32_t kDirectionDownload = 1;
constexpr uint8_t kKeyConfiguration = 32; // p1 2, p2 1: the key configuration, short pieces
constexpr uint8_t kKeyConfigurationP1 = 2;
constexpr uint8_t kKeyConfigurationP2 = 1;
constexpr uint8_t kFlash = 224;           // the controller's flash, long pieces
constexpr uint8_t kModuleFirmware = 184;  // system module 0's firmware, long pieces
constexpr uint32_t kModuleFirmwareSize = 0x300000;
// The two firmware areas lie back to back: 0x300000 plus the size of 0x300000 is 0x600000, where
// the second one starts. Flag A picks the area to read from.
constexpr uint32_t kModuleFirmwareFrom = 0x300000;
constexpr uint32_t kModuleFirmwareFromB = 0x600000; // with system module 0's flag A
constexpr uint32_t kModuleBlockMin = 128;
constexpr uint32_t kHeaderPage = 256;
constexpr char kFunction = '_';

// One flash region: a header page of 256 bytes, then the image. maxSize counts the image alone, so
// region 40 ends at 0x940000 + 0x100 + 0x9FF00 = 0x9E0000, exactly where region 41 begins. A
// larger maxSize would let a download run into the next header page.
struct Region {
    uint32_t target;
    // The fifth byte is the terminator of the literal; four bytes are stored in flash and
    // compared.
    char magic[5];
    uint32_t headerPage;
    uint32_t maxSize;
};

constexpr Region kRegions[] = {
    {40, "SYS2", 0x940000, 0x9FF00},
    {41, "SYS3", 0x9E0000, 0xFF00},
    {42, "USER", 0x9F0000, 0xFF00},
};

// Returns null for target 0 as well as for unknown targets. The callers use that to tell the key
// configuration from a region, so validity has to be tested separately.
const Region* regionOf(uint32_t target)
{
    for (const Region& r : kRegions)
        if (r.target == target)
            return &r;
    return nullptr;
}

// Describes a stream in long pieces. A length of 0 is left for the caller to fill in, as
// writeImageBlock does for each block.
CommandStreamInfo longStream(uint8_t command, uint32_t start, uint32_t length = 0)
{
    CommandStreamInfo i;
    i.command = command;
    i.start = start;
    i.length = length;
    i.longPiece = 1;
    return i;
}

bool lastBlock(uint32_t total, uint32_t offset, uint32_t length)
{
    // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFFF00 with length 0x200
    // would come out as 0x100 and pass for the end of a 0x100 byte image.
    return uint64_t{offset} + length == total;
}

} // namespace

bool CVloxQXC80::isValidTarget(uint32_t target)
{
    return target == 0 || regionOf(target);
}

bool CVloxQXC80::isValidModuleTarget(uint32_t target, uint8_t module)
{
    return module == 0 && (target == 0 || target == 1000);
}

Code CVloxQXC80::getTargetStreamInfo(uint32_t target, uint32_t, CommandStreamInfo* info)
{
    if (!info)
        return kInvalidParameter;
    *info = CommandStreamInfo{};
    if (target == 0) {
        info->command = kKeyConfiguration;
        info->p2 = kKeyConfigurationP2;
        info->p1 = kKeyConfigurationP1;
        return kOk;
    }
    // The image starts one page behind the header, at 0x940100 for region 40. Block offsets are
    // therefore relative to the image and never include the header page.
    const Region* r = regionOf(target);
    if (!r)
        return kInvalidParameter;
    *info = longStream(kFlash, r->headerPage + kHeaderPage);
    return kOk;
}

// ---- flags, sizes and headers --------------------------------------------------------------

Code CVloxQXC80::getTransferFlags(uint32_t target, uint32_t* flags)
{
    // Besides the flags this sets up the transfer: size limits and the stream used for reading and
    // reading back. writeImageBlock takes its limit and start address from here and refuses to
    // write while readInfoValid is false.
    if (!flags || !isValidTarget(target))
        return kInvalidParameter;
    if (target == 0) {
        *flags = 0x1F;
        // Minimum and maximum are the same, so the key configuration has one exact size, while a
        // region accepts any length from 1 byte to its maximum.
        setTransferLimits(register8ImageSize, register8ImageSize);
    } else {
        *flags = 0x0F;
        setTransferLimits(1, regionOf(target)->maxSize);
    }
    if (getTargetStreamInfo(target, transfer.direction, &transfer.readInfo) != kOk)
        return kInvalidParameter;
    transfer.readInfoValid = true;
    transfer.readBackInfo = transfer.readInfo;
    transfer.readBackInfoValid = true;
    return kOk;
}

Code CVloxQXC80::getTransferFlags(uint32_t target, uint8_t module, uint32_t* flags)
{
    if (!flags || !isValidModuleTarget(target, module))
        return kInvalidParameter;
    CommandStreamInfo info;
    if (target == 1000) {
        *flags = 0x20F;
        setTransferLimits(kModuleBlockMin, kModuleBlockSize);
        info.command = kModuleDataBlock;
    } else {
        *flags = 0x120F;
        setTransferLimits(kModuleFirmwareSize, kModuleFirmwareSize);
        // A download goes through the module firmware command, with addresses counted from 0.
        // Otherwise the firmware is read straight from flash, so the start must be the area that
        // flag A selects.
        if (transfer.direction == kDirectionDownload) {
            info = longStream(kModuleFirmware, 0);
        } else {
            uint32_t flagA = 0;
            // Without the flag the right area is unknown, so the call fails instead of reading one
            // of the two by chance. The stream data of the transfer is then left unchanged.
            if (getSystemModuleFlagA(0, &flagA) != kOk)
                return kInvalidParameter;
            info = longStream(kFlash, flagA ? kModuleFirmwareFromB : kModuleFirmwareFrom);
        }
    }
    transfer.readInfo = info;
    transfer.readBackInfo = info;
    transfer.readInfoValid = true;
    transfer.readBackInfoValid = true;
    return kOk;
}

Code CVloxQXC80::getImageSize(uint32_t target, uint32_t* size)
{
    if (!size || !isValidTarget(target))
        return kInvalidParameter;
    if (target == 0) {
        *size = register8ImageSize;
        return kOk;
    }
    // The size is set to the region's maximum before the header is looked at, so a caller that
    // gets one of the errors below still holds an upper bound.
    const Region* r = regionOf(target);
    *size = r->maxSize;
    // During a block write the header page may already announce an image whose data is still
    // incomplete, so its length is not reported.
    if (transfer.blockWrite)
        return kAccessDenied;
    uint8_t page[kHeaderPage];
    Code rc = readCommandStream(page, longStream(kFlash, r->headerPage, kHeaderPage));
    if (rc != kOk)
        return rc;
    // An erased page holds 0xFF bytes and fails here, which makes an abandoned download show up as
    // kNotFound.
    if (std::memcmp(page, r->magic, 4) != 0)
        return kNotFound;
    const uint32_t length = littleU32(page + 4);
    // A stored length of exactly maxSize is accepted. Anything above it cannot fit the region, so
    // the header is taken as damaged.
    if (length > r->maxSize)
        return kCrcError;
    *size = length;
    return kOk;
}

Code CVloxQXC80::getImageSize(uint32_t target, uint8_t module, uint32_t* size)
{
    if (!size || !isValidModuleTarget(target, module))
        return kInvalidParameter;
    *size = target == 0 ? kModuleFirmwareSize : kModuleBlockSize;
    return kOk;
}

Code CVloxQXC80::getDownloadHeaderInfo(uint32_t target, uint8_t module, ImageHeaderInfo* info)
{
    if (!info || !isValidModuleTarget(target, module))
        return kInvalidParameter;
    if (target == 1000)
        return kUnsupported;
    uint8_t word[4] = {};
    Code rc = systemModuleRead(kModuleFactory, 0x100, 0, 0, word, sizeof word);
    if (rc != kOk)
        return rc;
    *info = ImageHeaderInfo{};
    info->dev = controllerU32(word);
    info->var = 0;
    std::snprintf(info->use, sizeof info->use, "fw");
    info->fct = kFunction;
    info->ver = 0;
    return kOk;
}

// Builds on the download header and adds the version and a material text. Only firmware has such a
// header, and the version must come from an earlier block check, since writing firmware clears
// versionValid.
Code CVloxQXC80::getUploadHeaderInfo(uint32_t target, uint8_t module, ImageHeaderInfo* info)
{
    if (!info || !isValidModuleTarget(target, module))
        return kInvalidParameter;
    if (target == 1000)
        return kUnsupported;
    // The header carries the version of the image header the check found.
    if (!transfer.check.versionValid)
        return kUnknownRevision;
    Code rc = getDownloadHeaderInfo(target, module, info);
    if (rc != kOk)
        return rc;
    info->ver = transfer.check.version;
    char text[40];
    if (systemModuleRead(kModuleFactory, 0x500, 0, 0, text, sizeof text) == kOk) {
        // The text from the device need not end in a zero byte. The loop stops at the first zero,
        // at the end of the text or one byte before the end of mat, which leaves room for the
        // terminator.
        size_t n = 0;
        while (n < sizeof info->mat - 1 && n < sizeof text && text[n])
            ++n;
        std::memcpy(info->mat, text, n);
        info->mat[n] = '\0';
    } else {
        // A failed read of the text is not an error for the whole header; the model name takes its
        // place.
        std::snprintf(info->mat, sizeof info->mat, "%s", modelName(deviceType));
    }
    return kOk;
}

// ---- preparation and checks -----------------------------------------------------------------

Code CVloxQXC80::prepareImage(uint32_t target, uint8_t module, uint8_t* image, uint32_t size)
{
    if (!isValidModuleTarget(target, module))
        return kInvalidParameter;
    if (target == 1000)
        return kOk;
    // countOnImageHeader changes the image in place and is not told its size, so the length has to
    // be checked before the call.
    if (!image || size < kImageHeaderEnd)
        return kInvalidUserBuffer;
    // The write counter counts on from the one of the installed firmware
    // (or from the image's own when the installed one cannot be read).
    uint8_t block[kModuleVersionBlockSize];
    // A version block with a wrong CRC counts as unreadable too, so a damaged counter is never
    // carried on.
    const bool installed = readSystemModuleVersion(0, 0, block) == kOk;
    countOnImageHeader(image, installed ? block : nullptr);
    return kOk;
}

Code CVloxQXC80::checkImageBlock(uint32_t target, uint32_t total, uint32_t offset, const uint8_t* block,
                                 uint32_t length)
{
    if (!isValidTarget(target))
        return kInvalidParameter;
    return checkPanelPcDeviceBlock(target, transfer.limits, transfer.check, total, offset, block, length);
}

Code CVloxQXC80::checkImageBlock(uint32_t target, uint8_t module, uint32_t total, uint32_t offset,
                                 const uint8_t* block, uint32_t length)
{
    if (!block || length == 0 || !isValidModuleTarget(target, module))
        return kInvalidParameter;
    // controllerVersion is the value the constructor read, so the image is compared with the
    // firmware found when the device was opened.
    return checkPanelPcModuleBlock(target, transfer.limits, controllerVersion, transfer.check, total, offset, block,
                                   length);
}

// ---- writing --------------------------------------------------------------------------------

void CVloxQXC80::abandonRegionDownload(uint32_t target)
{
    // Target 0 has no header page, so the call does nothing for it.
    const Region* r = regionOf(target);
    if (!r)
        return;
    uint8_t erased[kHeaderPage];
    // Overwriting the page with 0xFF destroys the magic, and getImageSize no longer finds an
    // image. The result of the write is dropped because writeImageBlock returns the error that led
    // here.
    std::memset(erased, 0xFF, sizeof erased);
    (void)writeCommandStream(erased, longStream(kFlash, r->headerPage, kHeaderPage));
}

Code CVloxQXC80::writeImageBlock(uint32_t target, uint32_t total, uint32_t offset, const uint8_t* block,
                                 uint32_t length)
{
    if (!isValidTarget(target) || !block || length == 0)
        return kInvalidParameter;
    // The limit covers the end of the block, not just its start, and the 64-bit sum cannot wrap
    // past it.
    if (uint64_t{offset} + length > transfer.limits.max)
        return kCrcError;
    // Set again with each block and cleared after the last one; in between getImageSize refuses to
    // read the header of a region.
    if (transfer.open)
        transfer.blockWrite = true;
    if (!transfer.readInfoValid)
        return kInvalidParameter;
    const Region* region = regionOf(target);
    if (region && offset == 0) {
        // The header page first: magic and length, then zeros.
        uint8_t page[kHeaderPage] = {};
        std::memcpy(page, region->magic, 4);
        // The length written here is what getImageSize later returns. For target 41 and a total of
        // 0x1234 the page begins with SYS3 and the bytes 34 12 00 00.
        putLittleU32(page + 4, total);
        Code rc = writeCommandStream(page, longStream(kFlash, region->headerPage, kHeaderPage));
        if (rc != kOk)
            return rc;
    }
    CommandStreamInfo info = transfer.readInfo;
    if (uint64_t{info.start} + offset > UINT32_MAX)
        return kInvalidParameter;
    // The offset is added to a copy, so transfer.readInfo keeps the start of the image for the
    // next block. In region 40 offset 0x200 is written to 0x940300.
    info.start += offset;
    info.length = length;
    Code rc = writeCommandStream(block, info);
    if (rc != kOk) {
        // The header page was written before the data, so it would describe an incomplete image if
        // it stayed.
        if (region)
            abandonRegionDownload(target);
        return rc;
    }
    if (!lastBlock(total, offset, length))
        return kOk;
    // Only the key configuration goes through fillPage, with the last block and its stream, whose
    // start already includes the offset. It writes through the same command, and blockWrite stays
    // set until that has succeeded.
    if (target == 0) {
        rc = fillPage(info, block, length,
                      [&](const uint8_t* data, const CommandStreamInfo& page) { return writeCommandStream(data, page); });
        if (rc != kOk)
            return rc;
    }
    if (transfer.open)
        transfer.blockWrite = false;
    return kOk;
}

Code CVloxQXC80::writeImageBlock(uint32_t target, uint8_t module, uint32_t total, uint32_t offset,
                                 const uint8_t* block, uint32_t length)
{
    if (!isValidModuleTarget(target, module) || !block || length == 0)
        return kInvalidParameter;
    if (uint64_t{offset} + length > transfer.limits.max)
        return kCrcError;
    // Once new firmware is being written, the version found by an earlier check no longer
    // describes the module. Clearing it before the write covers a failed write as well;
    // getUploadHeaderInfo then answers kUnknownRevision until a check finds a version again.
    if (target == 0)
        transfer.check.versionValid = false;
    if (transfer.open)
        transfer.blockWrite = true;
    if (!transfer.readInfoValid)
        return kInvalidParameter;
    CommandStreamInfo info = transfer.readInfo;
    info.start += offset;
    info.length = length;
    Code rc = writeCommandStream(block, info);
    // blockWrite is cleared only when the final block was written without error.
    if (rc == kOk && lastBlock(total, offset, length) && transfer.open)
        transfer.blockWrite = false;
    return rc;
}

} // namespace zent
