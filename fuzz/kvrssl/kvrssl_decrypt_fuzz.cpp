// kvrsslDecrypt on arbitrary input text and output sizes. The first byte
// picks the output size; the rest is the input text.
#include "core/kvrssl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // 0 to 255 above 120: sizes on both sides of the 128-byte limit.
    const unsigned outSize = 120u + data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<char> out(outSize + 16, '\x55');
    const int n = kvrsslDecrypt(input.c_str(), out.data(), outSize);
    if (outSize <= 128) {
        if (n != -1)
            std::abort();
        return 0;
    }
    // Whatever the result, the output holds a terminated text within the
    // given size and nothing beyond it was touched.
    if (n != -1 && (n < 0 || static_cast<unsigned>(n) > outSize))
        std::abort();
    if (std::memchr(out.data(), '\0', outSize) == nullptr)
        std::abort();
    for (size_t i = outSize; i < out.size(); ++i)
        if (out[i] != '\x55')
            std::abort();
    return 0;
}
