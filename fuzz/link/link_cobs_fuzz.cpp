// COBS decoding of arbitrary bytes, and encoding followed by decoding.
#include "frame/SFrame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Feeds the raw input to the decoder, then encodes it and decodes the result, trapping if a
// length, the delimiter or the round trip is wrong.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> in(data, data + size);

    std::vector<unsigned char> v = in;
    size_t n = SFrame::decodeSFrame(v);
    if (n != v.size() || n > size)
        __builtin_trap();

    std::vector<unsigned char> wire;
    SFrame::encodeSFrame(in, wire);
    if (wire.empty() || wire.back() != 0 || std::count(wire.begin(), wire.end(), 0) != 1)
        __builtin_trap();
    // Upper bound with numbers: empty input may give 2 bytes, 254 bytes may give 254 + 1 + 2 =
    // 257.
    if (wire.size() > size + size / 254 + 2)
        __builtin_trap();
    wire.pop_back();
    if (SFrame::decodeSFrame(wire) != size || wire != in)
        __builtin_trap();
    return 0;
}
