/*
 * Checks firmware images one block at a time, carrying a running CRC-16 or 8-bit sum in
 * ImageCheckState from call to call. Where an image has such a value, the block at offset 0 sets
 * it up, each block is added to it, and the block that ends exactly at the total decides. Blocks
 * of one image must therefore come in order, without gaps or repeats, and with the same state. A
 * failed content check leaves its reason in state.detail; an older image leaves one too, although
 * it passes.
 */
#include "ImageChecks.h"

#include "ByteOrder.h"
#include "ImageFile.h"

#include <cstring>

namespace zent {

namespace {

constexpr uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr uint32_t kEdidSize = 256;
constexpr uint8_t kMarkedHalfSum = 0xAA;
constexpr uint32_t kImageHeaderEnd = 32;  // the image header lies in bytes 16-31
constexpr uint32_t kTrailerSize = 16;
constexpr char kTrailerText[4] = {'F', 'P', 'G', 'A'};
constexpr char kVersionMagic[8] = {'V', 'e', 'r', 's', 'i', 'o', 'n', ':'};

Code fail(ImageCheckState& state, uint32_t detail, Code code = kCrcError)
{
    state.detail = detail;
    return code;
}

bool isLast(uint32_t total, uint32_t offset, uint32_t length)
{
    // Added in 64 bits, because offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits
    // and could match a small total.
    return uint64_t{offset} + length == total;
}

// The image header in bytes 16-31 of the first block: one of the names in
// bytes 16-19, a CRC-16 over bytes 16-31 of 0; its version becomes the
// image's version.
Code checkImageHeaderBlock(const uint8_t* block, uint32_t length, const char* name, const char* otherName,
                           ImageCheckState& state)
{
    if (length < kImageHeaderEnd)
        return kInvalidUserBuffer;
    const bool nameOk = std::memcmp(block + 16, name, 4) == 0 || (otherName && std::memcmp(block + 16, otherName, 4) == 0);
    if (!nameOk)
        return fail(state, detail::kSignature);
    // The 16 bytes include their own stored CRC, which is why an intact header leaves 0 rather
    // than a value to compare. The version is taken only after this, so a damaged header never
    // sets it.
    if (crc16(block + 16, 16) != 0)
        return fail(state, detail::kChecksum);
    state.version = moduleVersionNumber(block + 20);
    state.versionValid = true;
    // Restarts the CRC over the whole image; the caller then adds this same block, header
    // included.
    state.crc = 0xFFFF;
    return kOk;
}

Code checkEdid(const uint8_t* block, uint32_t length, ImageCheckState& state)
{
    if (length < kEdidSize)
        return kInvalidUserBuffer;
    if (std::memcmp(block, kEdidHeader, sizeof kEdidHeader) != 0)
        return fail(state, detail::kSignature);
    // The 128 bytes include their checksum byte, so an intact first half sums to 0 modulo 256.
    if (byteSum(block, 128) != 0)
        return fail(state, detail::kChecksum);
    // The second half is summed only when the marker is present, and must then give 0xAA, not 0.
    if (hasDataBlockMarker(block) && byteSum(block + 128, 128) != kMarkedHalfSum)
        return fail(state, detail::kChecksum);
    return kOk;
}

// The trailer of an image for a chip without an image name.
Code checkChipTrailer(const uint8_t* block, uint32_t length, const LinkChipInfo* chip, Code chipRc,
                      ImageCheckState& state)
{
    // The trailer is read from the last block alone, so a final block shorter than 16 bytes cannot
    // be checked even if the image as a whole is long enough.
    if (length < kTrailerSize)
        return kInvalidUserBuffer;
    const uint8_t* t = block + length - kTrailerSize;
    if (t[0] != 0xFF || t[1] != 0xFF || std::memcmp(t + 12, kTrailerText, 4) != 0)
        return fail(state, detail::kSignature);
    state.version = moduleVersionNumber(t + 6);
    state.versionValid = true;
    // The caller has already added this block, so the sum covers the whole image, trailer
    // included. The version is set before this test and stays available when the sum is wrong.
    if (state.sum != 0)
        return fail(state, detail::kChecksum);
    // A failed chip read counts only now, so a bad signature or sum is reported ahead of it.
    if (chipRc != kOk)
        return chipRc;
    if (!chip)
        return kInvalidParameter;
    const bool sameChip = std::memcmp(t + 2, chip->code, 4) == 0 ||
                          (linkChipCodeOf(chip->code) == 1 && std::memcmp(t + 2, kLinkChipCode1Trailer, 4) == 0);
    if (!sameChip)
        return fail(state, detail::kOtherChip);
    // Puts the chip's revision and version on the scale of the image version: revision 1 with
    // version 5 gives 105. The value 100 divides the two families, so 105 installed refuses an
    // image of 99, and 99 installed refuses one of 100.
    const uint32_t installed = chip->revision * 100u + chip->version;
    const uint32_t image = state.version;
    if (installed < 100 && image >= 100)
        return fail(state, detail::kOtherFamilyNew, kRevisionMismatch);
    if (installed >= 100 && image < 100)
        return fail(state, detail::kOtherFamilyOld, kRevisionMismatch);
    // Within one family an older image passes; the detail only tells the caller about it.
    if (image < installed)
        state.detail = detail::kOlder;
    return kOk;
}

} // namespace

bool linkChipInGroup(const LinkChipInfo& chip)
{
    const unsigned code = linkChipCodeOf(chip.code);
    // Keep this condition in step with expectedImageName, which picks a name for the same chips.
    return (code == 1 && chip.revision >= 2) || (code >= 2 && code <= 6);
}

const char* expectedImageName(const LinkChipInfo& chip)
{
    const unsigned code = linkChipCodeOf(chip.code);
    if (code == 1 && chip.revision >= 2)
        return linkChipCodeText(10);
    if (code >= 2 && code <= 6)
        return linkChipCodeText(code);
    return nullptr;
}

Code checkImageDataBlock(const uint8_t* block, uint32_t length, uint32_t& detail)
{
    if (length < 12)
        return kInvalidUserBuffer;
    if (std::memcmp(block, "HEAD", 4) != 0) {
        detail = detail::kSignature;
        return kCrcError;
    }
    // A block shorter than the declared length passes on its signature alone, since the sum needs
    // all the declared bytes at once.
    const uint32_t declared = controllerU16(block + 8);
    if (length >= declared && byteSum(block, declared) != 0) {
        detail = detail::kChecksum;
        return kCrcError;
    }
    return kOk;
}

// Target 1000 is judged by its first block alone. For target 0, modules 0 and 1 use either the CRC
// or the sum, depending on the chip, while modules 2 and 4 use the CRC. Block and size tests come
// before all of this and are repeated for every block.
Code checkPanelImageBlock(uint32_t target, uint8_t module, const ImageLimits& limits, const LinkChipInfo* chip,
                          Code chipRc, ImageCheckState& state, uint32_t total, uint32_t offset, const uint8_t* block,
                          uint32_t length)
{
    if (!block || length == 0)
        return kInvalidParameter;
    if (total < limits.min || total > limits.max)
        return fail(state, detail::kSize);
    const bool first = offset == 0;
    const bool last = isLast(total, offset, length);
    if (target == 1000) {
        if (!first)
            return kOk;
        Code rc = kOk;
        if (module == 0) {
            rc = checkEdid(block, length, state);
            // Only a chip of the group has a data block behind the 256 EDID bytes. For another
            // chip, or after a failed chip read, the EDID result is final.
            if (rc != kOk || chipRc != kOk || !chip || !linkChipInGroup(*chip))
                return rc;
        }
        if (module == 0 || module == 2) {
            // Keeps the subtraction below from wrapping for module 2, which has not been through
            // checkEdid.
            if (length < kEdidSize)
                return kInvalidUserBuffer;
            return checkImageDataBlock(block + kEdidSize, length - kEdidSize, state.detail);
        }
        if (module == 1 || module == 3)
            return checkImageDataBlock(block, length, state.detail);
        return kInvalidParameter;
    }
    if (target != 0)
        return kInvalidParameter;
    if (module == 2) {
        if (first) {
            // Either of the two names is accepted; the call also resets the CRC for the first
            // block.
            Code rc = checkImageHeaderBlock(block, length, linkChipCodeText(8), linkChipCodeText(7), state);
            if (rc != kOk)
                return rc;
        }
        state.crc = crc16(block, length, state.crc);
        // The image ends with its CRC, so the running value reaches 0 only at the last block;
        // earlier values mean nothing.
        if (last && state.crc != 0)
            return fail(state, detail::kChecksum);
        return kOk;
    }
    if (module == 4) {
        // This image has no header at its start to reset the CRC, so the reset is done here.
        if (first)
            state.crc = 0xFFFF;
        state.crc = crc16(block, length, state.crc);
        if (!last)
            return kOk;
        if (length < kTrailerSize)
            return kInvalidUserBuffer;
        const uint8_t* t = block + length - kTrailerSize;
        // The name is tested before the CRC, so an image of another kind is reported as a wrong
        // signature and not as damage.
        if (std::memcmp(t, linkChipCodeText(9), 4) != 0)
            return fail(state, detail::kSignature);
        state.version = moduleVersionNumber(t + 4);
        state.versionValid = true;
        if (state.crc != 0)
            return fail(state, detail::kChecksum);
        return kOk;
    }
    if (module > 1)
        return kInvalidParameter;
    if (first) {
        // A failed chip read also gives no name, so the image takes the sum path and the failure
        // comes out in checkChipTrailer at the last block.
        const char* name = chipRc == kOk && chip ? expectedImageName(*chip) : nullptr;
        // Settled at the first block and kept in the state, because later blocks must feed the
        // same running value.
        state.named = name != nullptr;
        if (state.named) {
            Code rc = checkImageHeaderBlock(block, length, name, nullptr, state);
            if (rc != kOk)
                return rc;
        } else {
            state.sum = 0;
        }
    }
    if (state.named)
        state.crc = crc16(block, length, state.crc);
    else
        state.sum = static_cast<uint8_t>(state.sum + byteSum(block, length));
    if (!last)
        return kOk;
    if (state.named)
        return state.crc == 0 ? kOk : fail(state, detail::kChecksum);
    return checkChipTrailer(block, length, chip, chipRc, state);
}

Code checkPanelPcDeviceBlock(uint32_t target, const ImageLimits& limits, ImageCheckState& state, uint32_t total,
                             uint32_t offset, const uint8_t* block, uint32_t length)
{
    if (!block || length == 0)
        return kInvalidParameter;
    if (total < limits.min || total > limits.max)
        return fail(state, detail::kSize);
    // Other device targets have no content rule here, so the size limits are their whole check.
    if (target != 0)
        return kOk;
    if (offset == 0) {
        if (length < sizeof kVersionMagic)
            return kInvalidUserBuffer;
        if (std::memcmp(block, kVersionMagic, sizeof kVersionMagic) != 0)
            return fail(state, detail::kSignature);
        // Clears what an earlier pass left in the state; the first block itself is added below.
        state.sum = 0;
    }
    state.sum = static_cast<uint8_t>(state.sum + byteSum(block, length));
    if (isLast(total, offset, length) && state.sum != 0)
        return fail(state, detail::kChecksum);
    return kOk;
}

Code checkPanelPcModuleBlock(uint32_t target, const ImageLimits& limits, uint32_t controllerVersion,
                             ImageCheckState& state, uint32_t total, uint32_t offset, const uint8_t* block,
                             uint32_t length)
{
    if (!block || length == 0)
        return kInvalidParameter;
    if (total < limits.min || total > limits.max)
        return fail(state, detail::kSize);
    if (target == 1000) {
        if (offset != 0)
            return kOk;
        return checkImageDataBlock(block, length, state.detail);
    }
    if (offset == 0) {
        Code rc = checkImageHeaderBlock(block, length, kPanelPcProductCode, nullptr, state);
        if (rc != kOk)
            return rc;
        // The detail survives to the end of a good image, but a CRC failure at the last block
        // replaces it with kChecksum.
        if (state.version < controllerVersion)
            state.detail = detail::kOlder;
    }
    state.crc = crc16(block, length, state.crc);
    if (isLast(total, offset, length) && state.crc != 0)
        return fail(state, detail::kChecksum);
    return kOk;
}

} // namespace zent
