/*
 * Turns a header byte and a payload into bytes for the wire and back. wireFrame appends a CRC over
 * both, stuffs the result so that it holds no zero, and ends it with a single zero. parseWire
 * takes the bytes before that zero, undoes the stuffing and checks the CRC. No state is kept
 * between calls.
 */
#include "rtsim/Codec.h"

namespace rtsim {

// Bits go through highest first from a start value of 0xFFFF, so empty input gives 0xFFFF.
uint16_t crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// A block is a length byte, which counts itself, and up to 254 non-zero bytes: 11 00 22 becomes 02
// 11 02 22, and empty input becomes 01.
std::vector<uint8_t> cobsEncode(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out;
    const size_t n = data.size();
    size_t i = 0;
    for (;;) {
        size_t run = 0;
        while (i + run < n && data[i + run] != 0 && run < 254)
            ++run;
        out.push_back(static_cast<uint8_t>(run + 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + run));
        i += run;
        if (run == 254) {
            if (i == n)
                break;
            continue; // a full block implies no zero
        }
        if (i == n)
            break;
        ++i; // the zero that ended the block
        // A zero at the very end needs an empty block after it, or the decoder would lose it: 11
        // 00 becomes 02 11 01.
        if (i == n) {
            out.push_back(1);
            break;
        }
    }
    return out;
}

bool cobsDecode(const uint8_t* data, size_t length, std::vector<uint8_t>& out)
{
    out.clear();
    size_t i = 0;
    while (i < length) {
        size_t code = data[i++];
        if (code == 0 || code - 1 > length - i)
            return false;
        out.insert(out.end(), data + i, data + i + code - 1);
        i += code - 1;
        if (code != 0xFF && i < length)
            out.push_back(0);
    }
    return true;
}

std::vector<uint8_t> wireFrame(uint8_t header, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> raw;
    raw.push_back(header);
    raw.insert(raw.end(), payload.begin(), payload.end());
    uint16_t crc = crc16(raw.data(), raw.size());
    raw.push_back(static_cast<uint8_t>(crc >> 8));
    raw.push_back(static_cast<uint8_t>(crc));
    std::vector<uint8_t> wire = cobsEncode(raw);
    wire.push_back(0);
    return wire;
}

Frame parseWire(const uint8_t* data, size_t length)
{
    Frame f;
    // Three bytes are the least: the header and the two CRC bytes around an empty payload.
    if (!cobsDecode(data, length, f.decoded) || f.decoded.size() < 3)
        return f;
    const size_t n = f.decoded.size();
    uint16_t crc = static_cast<uint16_t>((f.decoded[n - 2] << 8) | f.decoded[n - 1]);
    if (crc16(f.decoded.data(), n - 2) != crc)
        return f;
    f.valid = true;
    f.header = f.decoded[0];
    f.payload.assign(f.decoded.begin() + 1, f.decoded.end() - 2);
    return f;
}

} // namespace rtsim
