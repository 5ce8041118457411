// Firmware images that the targets of a simulated panel or panel PC accept:
// the layouts the library's checks look for, filled with a pattern.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::sim {

// size bytes of a pattern of its own for each seed.
std::vector<uint8_t> imagePattern(uint32_t size, uint32_t seed);

// An image with an image header in bytes 16-31: the 4-character name, the
// version as four decimal characters, the write counter (little-endian),
// bytes 28-29 zero, and the CRC-16 of bytes 16-29 big-endian in bytes 30-31;
// its last two bytes make the CRC-16 of the whole image 0. size is at least
// 34.
std::vector<uint8_t> namedImage(uint32_t size, const std::string& name, uint16_t version, uint32_t counter,
                                uint32_t seed);

// An image of a link chip without an image name: it ends in the 16-byte
// trailer FF FF, the chip's code, the version as four decimal characters,
// two bytes that make the 8-bit sum of the image 0, "FPGA". size >= 16.
std::vector<uint8_t> trailerImage(uint32_t size, const std::string& chipCode, uint16_t version, uint32_t seed);

// An image of a panel's module 4: its last 16 bytes begin with the code
// and the version as four decimal characters; its last two bytes make the
// CRC-16 of the whole image 0. size >= 16.
std::vector<uint8_t> module4Image(uint32_t size, const std::string& code, uint16_t version, uint32_t seed);

// A display block: 256 bytes with the EDID header, bytes 0-127 summing to 0
// and, with the marker at byte 128, bytes 128-255 summing to 0xAA; a larger
// size adds a HEAD block (see SimPanels.h) after it.
std::vector<uint8_t> displayImage(uint32_t size, bool marker, uint32_t seed);

// A key configuration: "Version:" and a pattern whose bytes sum to 0.
std::vector<uint8_t> keyConfigurationImage(uint32_t size, uint32_t seed);

// The number as four decimal characters.
std::string versionText(uint16_t version);

} // namespace zent::sim
