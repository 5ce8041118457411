// The formats panels and their modules answer in, and the small rules built
// on them, free of any controller access: link-chip codes, module versions,
// module data blocks and their HEAD blocks, the panel data block, module
// names, LED command indexes, module temperatures and the link statistics
// formulas.
#pragma once

#include "ByteOrder.h"
#include "ErrorCodes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zent {

// ---- link chips ------------------------------------------------------------

// The link chip of a panel as panel register 0x60 tells it: its 4-character
// code (NUL-terminated), revision and version.
struct LinkChipInfo {
    char code[5];
    uint8_t revision;
    uint8_t version;
};
static_assert(sizeof(LinkChipInfo) == 7);

// The chip id that marks a converter instead of a link chip, and the id a
// panel shows while it has no identification of its own.
constexpr uint16_t kConverterChipId = 0xE0DD;
constexpr uint16_t kPlaceholderChipId = 0xABCD;

// Link-chip codes 1 to 10; codes 7, 8 and 9 are names of firmware images and
// module reports, never looked up from a chip id.
constexpr unsigned kLinkChipCodes = 10;
// The 4-character text of code 1..10; null for any other number.
const char* linkChipCodeText(unsigned code);
// The code number of a 4-character text (compared over all five bytes,
// NUL included), 0 when it is none of the ten.
unsigned linkChipCodeOf(const char* text);

// The code text of a chip id into out (5 bytes): a known chip's code, or the
// id as four upper-case hexadecimal digits; 50 for a converter (out then
// untouched).
Code linkChipCodeOfId(uint16_t chipId, char out[5]);

// ---- module versions -------------------------------------------------------

// What command 122 answers for a module: bytes 0-3 its code, 4-7 its version
// as decimal characters, 8-11 the write counter, byte 12 two flags. A system
// module's version block (command 106) has the same layout.
constexpr uint32_t kModuleVersionBlockSize = 16;

struct ModuleVersion {
    char code[5];
    uint32_t major;
    uint32_t minor;
};

// The version number of the four characters: digits after an optional sign,
// stopping at the first other character; no digit gives 0. A negative number
// is no version and gives 0 as well.
uint32_t moduleVersionNumber(const uint8_t chars[4]);
ModuleVersion moduleVersionOf(const uint8_t block[kModuleVersionBlockSize]);

// The write counter of the installed firmware, bytes 8-11 of a version
// block. The block has the layout of an image header (bytes 16-31 of an
// image), so the counter is little-endian in both.
uint32_t moduleWriteCounter(const uint8_t block[kModuleVersionBlockSize]);

// Counts on the write counter of an image header: the counter at bytes
// 24-27 becomes the installed one of versionBlock (the image's own when
// versionBlock is null) plus one, and bytes 30-31 the big-endian CRC-16 of
// bytes 16-29. The image holds at least 32 bytes.
constexpr uint32_t kImageHeaderEnd = 32;
void countOnImageHeader(uint8_t* image, const uint8_t* versionBlock);

// ---- module data blocks ----------------------------------------------------

constexpr uint8_t kPanelModules = 5;
constexpr uint32_t kPanelDataBlockSize = 256;
constexpr uint32_t kDataBlockMarkerOffset = 128;
extern const uint8_t kDataBlockMarker[8]; // FF 55 AA FF 00 00 FF FF

// True when the block (at least 136 bytes) carries the marker at byte 128.
bool hasDataBlockMarker(const uint8_t* block);

// The 8-bit sum of n bytes.
uint8_t byteSum(const uint8_t* data, size_t n);

// A block that begins with "HEAD" and holds its total length, big-endian, at
// byte 8: 23 when size > 11 and the block does not begin with "HEAD", or when
// its length fits into size and its bytes do not sum to 0; else 0.
Code checkHeadBlock(const uint8_t* data, uint32_t size);

// The checks of a module data block of the given module as read (size bytes):
// 0, or 23 when the block is damaged.
Code checkModuleDataBlock(uint8_t module, const uint8_t* data, uint32_t size);

// Bounds of the texts of the panel data block (factory types 3, 4, 5): each
// ends at its NUL or at the next field (the last at the end of the block).
struct TextField {
    uint32_t offset;
    uint32_t capacity;
};
constexpr TextField kPanelDataTexts[3] = {{148, 5}, {153, 12}, {165, 91}};

// Copies a text of at most capacity bytes that may lack its NUL into out
// (capacity + 1 bytes), terminated.
void boundedText(const uint8_t* field, uint32_t capacity, char* out);

// ---- LED commands ----------------------------------------------------------

// Index of an LED command: the first LED in bits 0-7, the number of LEDs
// minus one in bits 8-13.
constexpr uint16_t ledIndex(uint8_t first, uint32_t count)
{
    return static_cast<uint16_t>(((count - 1) & 0x3F) << 8 | first);
}

// ---- module temperatures -----------------------------------------------------

// A temperature answer of a module (system module or panel module): the
// status in byte 0, the temperature in bytes 2-3; the two temperature
// records of a module hold the same word at bytes 8-9.
constexpr uint32_t kTemperatureRecord = 10;
constexpr uint8_t kTemperatureWarning = 0xC2; // status bits of a warning

// Degrees of bytes 2-3 of a temperature answer: quarter degrees in bits 6-15.
float celsiusOf(const uint8_t* status);

// The two temperature records, record 1 first, as a caller gets them: each
// temperature word moved down to quarter degrees. read(index, record,
// kTemperatureRecord) reads one record from the module.
template <class Read>
Code readTemperatureRecords(void* out, Read read)
{
    uint8_t records[2 * kTemperatureRecord] = {};
    const uint16_t order[] = {1, 0};
    for (uint16_t index : order) {
        uint8_t* r = records + (index == 1 ? 0 : kTemperatureRecord);
        const Code rc = read(index, r, kTemperatureRecord);
        if (rc != kOk)
            return rc;
        putControllerU16(r + 8, static_cast<uint16_t>(controllerU16(r + 8) >> 6));
    }
    std::memcpy(out, records, sizeof records);
    return kOk;
}

// ---- link statistics -------------------------------------------------------

// Values A and B of word w: 20 * log10(w * 2^-scale) + 2, or 0 for w = 0
// (scale 19 for A, 16 for B).
float linkLevel(uint32_t w, int scale);
// Value C of one answer byte: b * 2^-7.
float linkRatio(uint8_t b);
// Value D of the word: 1 / w, or 0 for w = 0.
float linkInverse(uint32_t w);

// ---- CRC-16 ----------------------------------------------------------------

// CRC-16: polynomial 0x8005, most significant bit first, no reflection, no
// final exclusive-or; start with 0xFFFF and continue from block to block.
uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc = 0xFFFF);

} // namespace zent
