// The checks firmware images of the panels and of the panel PC go through,
// block by block, before they are written and after they are read: sizes,
// signatures, image headers and trailers, checksums and CRCs, versions.
// Free of any controller access: what a check needs of the panel's link chip
// is handed in.
#pragma once

#include "ErrorCodes.h"
#include "PanelFormats.h"

#include <cstdint>

namespace zent {

// The running state of one check pass over an image.
struct ImageCheckState {
    uint16_t crc = 0xFFFF;      // CRC-16 over the blocks so far
    uint8_t sum = 0;            // 8-bit sum over the blocks so far
    bool named = false;         // the first block carried an image header (the CRC runs)
    uint32_t version = 0;       // the image's version, when versionValid
    bool versionValid = false;
    uint32_t detail = 0;        // error detail of the last failed check
};

// Size limits of a target, in bytes.
struct ImageLimits {
    uint32_t min = 0;
    uint32_t max = 0;
};

// ---- image names and texts ----------------------------------------------

// The 4-character code the trailer of an image for a link chip of code 1
// may carry instead of the chip's own code.
constexpr char kLinkChipCode1Trailer[5] = "LK1T";
// The 4-character product code images for the panel PC's system module 0
// carry in bytes 16-19.
constexpr char kPanelPcProductCode[5] = "QX80";

// The link chip reads as code 1 from revision 2, or codes 2 to 6.
bool linkChipInGroup(const LinkChipInfo& chip);
// The name images of modules 0 and 1 of target 0 carry for the chip (code
// 10 for code 1 from revision 2, the chip's own code for codes 2 to 6), or
// null for a chip whose images end in a trailer instead.
const char* expectedImageName(const LinkChipInfo& chip);

// ---- blocks of the panels' images (target 0 modules 0, 1, 2, 4; target
// 1000 modules 0 to 3) --------------------------------------------------------

// One block of an image of `total` bytes at `offset`: 0, 23 with a detail
// in state.detail (1 size, 5 signature, 6 other chip, 7 checksum or CRC; 2
// with result 0 for an older image), 1306 with detail 3 or 4 for an image of
// the other version family, 1784 for a block too short for its check, 87
// for a null block or length 0. `chip` is the panel's link chip (chipRc its
// read's result) where the check needs it: target 1000 module 0 at offset 0
// and target 0 modules 0 and 1 at offset 0 and at the last block; null
// elsewhere. A failed chip read at the last block of a trailer image gives
// its code.
Code checkPanelImageBlock(uint32_t target, uint8_t module, const ImageLimits& limits, const LinkChipInfo* chip,
                          Code chipRc, ImageCheckState& state, uint32_t total, uint32_t offset, const uint8_t* block,
                          uint32_t length);

// A module data block at the start of an image: at least 12 bytes (1784),
// "HEAD" (else detail 5), and, when the block reaches its big-endian length
// at bytes 8-9, bytes that sum to 0 over that length (else detail 7).
Code checkImageDataBlock(const uint8_t* block, uint32_t length, uint32_t& detail);

// ---- blocks of the panel PC's images ----------------------------------------

// Device targets: 0 (the key configuration: "Version:" first, bytes that sum
// to 0) and 40 to 42 (sizes only).
Code checkPanelPcDeviceBlock(uint32_t target, const ImageLimits& limits, ImageCheckState& state, uint32_t total,
                             uint32_t offset, const uint8_t* block, uint32_t length);
// Module targets of system module 0: 1000 (a HEAD block) and 0 (the product
// code and the header CRC in bytes 16-31, the CRC over the whole image; an
// image older than the controller's version sets detail 2 and passes).
Code checkPanelPcModuleBlock(uint32_t target, const ImageLimits& limits, uint32_t controllerVersion,
                             ImageCheckState& state, uint32_t total, uint32_t offset, const uint8_t* block,
                             uint32_t length);

} // namespace zent
