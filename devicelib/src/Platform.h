// Facts of the platform the library runs on.
#pragma once

#include <cstdint>

namespace zent {

constexpr const char* kBiosVersionPath = "/sys/class/dmi/id/bios_version";

// Platform code from the first letter of the BIOS version: 0 for an
// unreadable file, an empty line or a first character that is not a letter.
uint8_t getPlatformCode(const char* biosVersionPath = kBiosVersionPath);

// Coarse monotonic clock in milliseconds (wraps at 32 bits); 0xFFFFFFFF when
// the clock cannot be read.
uint32_t monotonicMs();

} // namespace zent
