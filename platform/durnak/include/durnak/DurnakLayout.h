// Layout of the key, LED and temperature states that libdurnak keeps in a
// POSIX shared memory object for the real-time side.
//
// All numbers are in the machine's byte order. Offsets are fixed:
//
//   offset size  field
//   0      4     magic        "DRNK" (0x4b4e5244 read as a 32-bit number)
//   4      2     version      1
//   6      2     size         bytes of the object as created (at least 208)
//   8      4     sequence     even while stable, odd during a change
//   12     1     keyCount     keys in use
//   13     1     ledCount     serial LEDs in use
//   14     1     tempCount    temperature values in use
//   15     1     reserved     0
//   16     16    keys         bit n (byte n / 8, bit n % 8) set: key position n pressed (n < 128)
//   32     8     lastKey      the key of the last key change (any number)
//   40     1     lastPressed  1 when that change was a press
//   41     3     reserved     0
//   44     4     keyChanges   number of key changes so far
//   48     32    ledMatrix    16 words as last handed over
//   80     128   temps        32 signed values; index i at 80 + 4 * i
//   208          end of the used part; the rest of the object stays 0
//
// A writer makes sequence odd, changes the fields, then makes it even
// again. A reader copies the object and retries while sequence was odd or
// changed during the copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace durnak {

constexpr uint32_t kMagic = 0x4b4e5244;
constexpr uint16_t kVersion = 1;
constexpr unsigned kKeyBits = 128;
constexpr unsigned kLedWords = 16;
constexpr unsigned kMaxTemps = 32;

struct Shared {
    uint32_t magic;
    uint16_t version;
    uint16_t size;
    uint32_t sequence;
    uint8_t keyCount;
    uint8_t ledCount;
    uint8_t tempCount;
    uint8_t reserved0;
    uint8_t keys[kKeyBits / 8];
    uint64_t lastKey;
    uint8_t lastPressed;
    uint8_t reserved1[3];
    uint32_t keyChanges;
    uint16_t ledMatrix[kLedWords];
    int32_t temps[kMaxTemps];
};

static_assert(offsetof(Shared, sequence) == 8);
static_assert(offsetof(Shared, keyCount) == 12);
static_assert(offsetof(Shared, keys) == 16);
static_assert(offsetof(Shared, lastKey) == 32);
static_assert(offsetof(Shared, lastPressed) == 40);
static_assert(offsetof(Shared, keyChanges) == 44);
static_assert(offsetof(Shared, ledMatrix) == 48);
static_assert(offsetof(Shared, temps) == 80);
static_assert(sizeof(Shared) == 208);

} // namespace durnak
