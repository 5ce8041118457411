// Frame coding of the simulated runtime: CRC-16/CCITT-FALSE, COBS and the
// data-link frame (header, payload, CRC high byte first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtsim {

constexpr uint8_t kResetFlag = 0x10;
constexpr uint8_t kSeqMask = 0x0F;

// Polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR.
uint16_t crc16(const uint8_t* data, size_t length);

// COBS encoding without the delimiter.
std::vector<uint8_t> cobsEncode(const std::vector<uint8_t>& data);
// Decodes one frame (without its delimiter); false when malformed.
bool cobsDecode(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

// Header, payload and CRC, COBS-encoded and followed by the delimiter.
std::vector<uint8_t> wireFrame(uint8_t header, const std::vector<uint8_t>& payload);

struct Frame {
    bool valid = false;          // decoded, at least header and CRC, CRC right
    uint8_t header = 0;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> decoded; // the whole decoded frame
};

// Decodes the bytes of one frame (before its delimiter).
Frame parseWire(const uint8_t* data, size_t length);

} // namespace rtsim
