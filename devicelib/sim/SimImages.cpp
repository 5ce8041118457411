/*
 * Builds firmware images by filling a buffer with a seeded pattern and then laying the fixed
 * fields over it. Sums and CRCs are written last, because they cover everything placed before
 * them; a field changed afterwards would break the check. Undersized requests are raised to the
 * smallest layout that holds its fields, so an image can be longer than asked for.
 */
#include "SimImages.h"

#include "SimBytes.h"
#include "SimPanels.h"
#include "SimSystem.h"

#include <cstdio>
#include <cstring>

namespace zent::sim {

namespace {

uint8_t sumOf(const std::vector<uint8_t>& b, size_t from, size_t to)
{
    uint8_t s = 0;
    for (size_t i = from; i < to; ++i)
        s = static_cast<uint8_t>(s + b[i]);
    return s;
}

void putCrc(std::vector<uint8_t>& b, size_t at, uint16_t crc)
{
    b[at] = static_cast<uint8_t>(crc >> 8);
    b[at + 1] = static_cast<uint8_t>(crc);
}

// Fills exactly n bytes: longer text is cut, shorter text is padded with blanks, and no
// terminating zero is written.
void putText(std::vector<uint8_t>& b, size_t at, const std::string& text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

} // namespace

std::string versionText(uint16_t version)
{
    char v[8];
    // The remainder keeps the result at four digits: 7 gives "0007", 12345 gives "2345".
    std::snprintf(v, sizeof v, "%04u", version % 10000u);
    return v;
}

std::vector<uint8_t> imagePattern(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> b(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16-23 because the low bits of such a generator repeat after short periods.
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

std::vector<uint8_t> namedImage(uint32_t size, const std::string& name, uint16_t version, uint32_t counter,
                                uint32_t seed)
{
    // With 34 bytes the header ends at byte 31 and the closing CRC just fits behind it.
    std::vector<uint8_t> b = imagePattern(size < 34 ? 34 : size, seed);
    putText(b, 16, name, 4);
    putText(b, 20, versionText(version), 4);
    putLittle32(b.data() + 24, counter);
    b[28] = b[29] = 0;
    putCrc(b, 30, simCrc16(b.data() + 16, 14));
    putCrc(b, b.size() - 2, simCrc16(b.data(), b.size() - 2));
    return b;
}

std::vector<uint8_t> trailerImage(uint32_t size, const std::string& chipCode, uint16_t version, uint32_t seed)
{
    std::vector<uint8_t> b = imagePattern(size < 16 ? 16 : size, seed);
    const size_t t = b.size() - 16;
    b[t] = b[t + 1] = 0xFF;
    putText(b, t + 2, chipCode, 4);
    putText(b, t + 6, versionText(version), 4);
    putText(b, t + 12, "FPGA", 4);
    b[t + 10] = 0;
    b[t + 11] = 0;
    // Both bytes are zeroed first so that old pattern values do not count; a sum of 0x34 then
    // stores 0xCC.
    b[t + 11] = static_cast<uint8_t>(-sumOf(b, 0, b.size()));
    return b;
}

std::vector<uint8_t> module4Image(uint32_t size, const std::string& code, uint16_t version, uint32_t seed)
{
    std::vector<uint8_t> b = imagePattern(size < 16 ? 16 : size, seed);
    const size_t t = b.size() - 16;
    putText(b, t, code, 4);
    putText(b, t + 4, versionText(version), 4);
    putCrc(b, b.size() - 2, simCrc16(b.data(), b.size() - 2));
    return b;
}

std::vector<uint8_t> displayImage(uint32_t size, bool marker, uint32_t seed)
{
    static const uint8_t kEdid[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    static const uint8_t kMarker[8] = {0xFF, 0x55, 0xAA, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    std::vector<uint8_t> b = imagePattern(256, seed);
    std::memcpy(b.data(), kEdid, sizeof kEdid);
    b[127] = 0;
    b[127] = static_cast<uint8_t>(-sumOf(b, 0, 128));
    if (marker) {
        std::memcpy(b.data() + 128, kMarker, sizeof kMarker);
        b[255] = 0;
        // Completes the half to 0xAA instead of 0: a sum of 0x30 stores 0x7A.
        b[255] = static_cast<uint8_t>(0xAA - sumOf(b, 128, 256));
    }
    if (size > 256) {
        std::vector<uint8_t> head = headBlock(size - 256, 0x21);
        b.insert(b.end(), head.begin(), head.end());
    }
    return b;
}

std::vector<uint8_t> keyConfigurationImage(uint32_t size, uint32_t seed)
{
    // Eight bytes for the text and one for the sum byte.
    std::vector<uint8_t> b = imagePattern(size < 9 ? 9 : size, seed);
    std::memcpy(b.data(), "Version:", 8);
    b.back() = 0;
    b.back() = static_cast<uint8_t>(-sumOf(b, 0, b.size()));
    return b;
}

} // namespace zent::sim
