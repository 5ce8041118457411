/*
 * Turns raw answers of panels and modules into codes, numbers, texts and floats, and checks their
 * blocks by marker, byte sum or CRC. The functions share only constant tables, so calls on
 * separate buffers do not affect each other. Version blocks and image headers go through the same
 * counter reader, and module blocks without a layout of their own fall through to the plain HEAD
 * check.
 */
#include "PanelFormats.h"

#include "ByteOrder.h"

#include <cmath>
#include <cstring>

namespace zent {

namespace {

// The code texts stand for the product names of the link chips; none is made
// of hexadecimal digits only, so a code never reads like an unknown chip id.
constexpr const char* kCodeTexts[kLinkChipCodes] = {"LK01", "LK02", "LK03", "LK04", "LK05",
                                                     "LK06", "LK07", "LK08", "LK09", "LK10"};

struct ChipId {
    uint16_t id;
    unsigned code;
};

// Two ids share code 1, so a code does not lead back to one id.
constexpr ChipId kChipIds[] = {
    {0x0DE0, 1}, {0xE05D, 1}, {0xE035, 2}, {0x725C, 3}, {0x7238, 4}, {0xB261, 5}, {0xB25D, 6}, {0x722C, 10},
};

} // namespace

const uint8_t kDataBlockMarker[8] = {0xFF, 0x55, 0xAA, 0xFF, 0x00, 0x00, 0xFF, 0xFF};

const char* linkChipCodeText(unsigned code)
{
    return code >= 1 && code <= kLinkChipCodes ? kCodeTexts[code - 1] : nullptr;
}

unsigned linkChipCodeOf(const char* text)
{
    // strncmp stops at a NUL, so a shorter text is not read past its end.
    for (unsigned c = 1; c <= kLinkChipCodes; ++c)
        if (std::strncmp(text, kCodeTexts[c - 1], 5) == 0)
            return c;
    return 0;
}

Code linkChipCodeOfId(uint16_t chipId, char out[5])
{
    if (chipId == kConverterChipId)
        return kUnsupported;
    for (const ChipId& c : kChipIds) {
        if (c.id == chipId) {
            std::memcpy(out, kCodeTexts[c.code - 1], 5);
            return kOk;
        }
    }
    static const char kHex[] = "0123456789ABCDEF";
    // Highest digit first: the shifts are 12, 8, 4 and 0, so 0x1A2B becomes "1A2B". The
    // placeholder id has no row above and comes out as "ABCD".
    for (int i = 0; i < 4; ++i)
        out[i] = kHex[chipId >> (12 - 4 * i) & 0xF];
    out[4] = '\0';
    return kOk;
}

uint32_t moduleVersionNumber(const uint8_t chars[4])
{
    int i = 0;
    bool negative = false;
    if (chars[0] == '+' || chars[0] == '-') {
        negative = chars[0] == '-';
        i = 1;
    }
    uint32_t v = 0;
    // At most four digits are read, so v stays below 10000; "12a4" gives 12.
    for (; i < 4 && chars[i] >= '0' && chars[i] <= '9'; ++i)
        v = v * 10 + static_cast<uint32_t>(chars[i] - '0');
    return negative ? 0 : v;
}

ModuleVersion moduleVersionOf(const uint8_t block[kModuleVersionBlockSize])
{
    ModuleVersion v{};
    std::memcpy(v.code, block, 4);
    v.code[4] = '\0';
    uint32_t n = moduleVersionNumber(block + 4);
    // The last two decimal digits are the minor version: "0312" is 312, hence major 3, minor 12.
    v.major = n / 100;
    v.minor = n % 100;
    return v;
}

uint32_t moduleWriteCounter(const uint8_t block[kModuleVersionBlockSize])
{
    return littleU32(block + 8);
}

void countOnImageHeader(uint8_t* image, const uint8_t* versionBlock)
{
    uint8_t* header = image + 16;
    const uint32_t installed = versionBlock ? moduleWriteCounter(versionBlock) : moduleWriteCounter(header);
    // The counter lies within the 14 bytes the CRC covers, so it must be stored before the CRC is
    // computed. It wraps from 0xFFFFFFFF to 0.
    putLittleU32(header + 8, installed + 1);
    putControllerU16(header + 14, crc16(header, 14));
}

bool hasDataBlockMarker(const uint8_t* block)
{
    return std::memcmp(block + kDataBlockMarkerOffset, kDataBlockMarker, sizeof kDataBlockMarker) == 0;
}

uint8_t byteSum(const uint8_t* data, size_t n)
{
    // The sum wraps modulo 256: 0xF0 and 0x10 add up to 0.
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

Code checkHeadBlock(const uint8_t* data, uint32_t size)
{
    if (size <= 11)
        return kOk;
    if (std::memcmp(data, "HEAD", 4) != 0)
        return kCrcError;
    uint32_t length = controllerU16(data + 8);
    if (length <= size && byteSum(data, length) != 0)
        return kCrcError;
    return kOk;
}

Code checkModuleDataBlock(uint8_t module, const uint8_t* data, uint32_t size)
{
    constexpr uint32_t kHeadOffset = 256;
    if (module == 0 || module == 2) {
        // Less than a full block is accepted unchecked, since the marker and HEAD tests need bytes
        // beyond it.
        if (size < kPanelDataBlockSize)
            return kOk;
        if (module == 0 && !hasDataBlockMarker(data))
            return kCrcError;
        // This word is low byte first (0x0A, then 0xB2), unlike the big-endian HEAD length below.
        if (module == 2 && (data[8] | data[9] << 8) != 0xB20A)
            return kCrcError;
        if (size > kHeadOffset + 11) {
            const uint8_t* head = data + kHeadOffset;
            if (std::memcmp(head, "HEAD", 4) != 0)
                return kCrcError;
            // The length counts from HEAD, not from the block's start, so with size 512 at most
            // 256 bytes can be summed.
            uint32_t length = controllerU16(head + 8);
            if (length <= size - kHeadOffset && byteSum(head, length) != 0)
                return kCrcError;
        }
        return kOk;
    }
    return checkHeadBlock(data, size);
}

void boundedText(const uint8_t* field, uint32_t capacity, char* out)
{
    uint32_t n = 0;
    while (n < capacity && field[n] != 0)
        ++n;
    std::memcpy(out, field, n);
    // n never exceeds capacity, so the NUL lands at out[capacity] at the latest.
    out[n] = '\0';
}

float linkLevel(uint32_t w, int scale)
{
    if (w == 0)
        return 0.0f;
    // With scale 19, w = 524288 gives log10(1) = 0 and so 2.0; doubling w adds about 6.02.
    return static_cast<float>(20.0 * std::log10(std::ldexp(static_cast<double>(w), -scale)) + 2.0);
}

float linkRatio(uint8_t b)
{
    return std::ldexp(static_cast<float>(b), -7);
}

float celsiusOf(const uint8_t* status)
{
    // The cast to int16_t comes before the shift so that the sign is kept: 0x1900 gives 100
    // quarters, 25.0, and 0xFFC0 gives -1 quarter, -0.25.
    return static_cast<float>(static_cast<int16_t>(controllerU16(status + 2)) >> 6) * 25.0f / 100.0f;
}

float linkInverse(uint32_t w)
{
    return w == 0 ? 0.0f : static_cast<float>(1.0 / static_cast<double>(w));
}

namespace {

// The CRC of each byte value, most significant bit first: images of
// several megabytes go through it.
struct Crc16Table {
    uint16_t entry[256];
    constexpr Crc16Table()
        : entry()
    {
        for (unsigned b = 0; b < 256; ++b) {
            // The byte starts in the top half and is shifted out bit by bit. For b = 1 the set bit
            // reaches the top after seven shifts, and the eighth leaves 0x8005.
            auto crc = static_cast<uint16_t>(b << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
            entry[b] = crc;
        }
    }
};
constexpr Crc16Table kCrc16;

} // namespace

uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc)
{
    // The high byte of crc, mixed with the data byte, picks the entry while the low byte moves up.
    // From 0xFFFF, byte 0xFE picks entry 1, and 0xFF00 ^ 0x8005 gives 0x7F05.
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>(crc << 8 ^ kCrc16.entry[(crc >> 8 ^ data[i]) & 0xFF]);
    return crc;
}

} // namespace zent
