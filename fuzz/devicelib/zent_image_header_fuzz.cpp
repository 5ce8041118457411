// The header line of image files on arbitrary bytes: the check against
// expectations taken from the input, reading nothing past the file, and the
// header an upload writes read back through the same check.
// Input: 12 bytes of expectations (dev u32, var u16, ver u32, fct, use
// length), then the file.
#include "ImageFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

uint32_t u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool startsWithOpening(const uint8_t* p)
{
    static const char kOpen[] = "<firmware";
    for (int i = 0; i < 9; ++i) {
        char c = static_cast<char>(p[i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kOpen[i])
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return 0;
    zent::ImageHeaderInfo expected;
    expected.dev = u32(data) % 64; // small, so that some files match
    expected.var = static_cast<uint16_t>((data[4] | data[5] << 8) % 4 == 3 ? 0xFFFF : (data[4] | data[5] << 8) % 4);
    expected.ver = u32(data + 6) % 1000;
    expected.fct = static_cast<char>(data[10] % 2 ? '#' : 0);
    const unsigned useLength = data[11] % 4;
    std::memcpy(expected.use, "fpx", useLength);
    expected.use[useLength] = '\0';

    // The file in a buffer of exactly its size: a read beyond it is caught.
    const size_t n = size - 12;
    std::unique_ptr<uint8_t[]> file(new uint8_t[n ? n : 1]);
    std::memcpy(file.get(), data + 12, n);
    uint32_t length = 0;
    const uint32_t result = zent::checkImageHeader(file.get(), n, expected, length);
    if (result != 0 && result != 3 && result != 5 && result != 6 && result != 7)
        __builtin_trap();
    if (result == 0) {
        // The line: "<Firmware" ... "/>" with its zero byte inside the file.
        if (length < 11 || length >= n || !startsWithOpening(file.get()) || file[length - 2] != '/' ||
            file[length - 1] != '>' || length > zent::kMaxHeaderLength)
            __builtin_trap();
        if (std::memchr(file.get(), 0, length))
            __builtin_trap();
    }

    // A header the library writes for an image of the file's bytes reads
    // back with the attributes it was written with.
    zent::ImageHeaderInfo info;
    info.dev = u32(data) % 100000;
    info.var = static_cast<uint16_t>(data[4] | data[5] << 8);
    info.ver = u32(data + 6) % 10000;
    info.fct = static_cast<char>(data[10]);
    std::memcpy(info.use, data + 12, std::min<size_t>(n, 4));
    info.use[std::min<size_t>(n, 4)] = '\0';
    const size_t mat = std::min<size_t>(n > 4 ? n - 4 : 0, 18);
    if (mat)
        std::memcpy(info.mat, data + 16, mat);
    info.mat[mat] = '\0';
    const auto imageSize = static_cast<uint32_t>(n);
    const std::string line = zent::buildImageHeader(info, imageSize, zent::imageChecksum(file.get(), n), {31, 12, 2024});
    std::unique_ptr<uint8_t[]> written(new uint8_t[line.size() + 1 + n]);
    std::memcpy(written.get(), line.data(), line.size());
    written[line.size()] = 0;
    std::memcpy(written.get() + line.size() + 1, file.get(), n);
    zent::ImageHeaderInfo back;
    back.dev = info.dev;
    back.var = info.var;
    back.ver = info.ver;
    // What the writer made of Use and Fct (texts lose the characters that
    // would break the line).
    const char* use = std::strstr(line.c_str(), "Use=\"");
    const char* useEnd = use ? std::strchr(use + 5, '"') : nullptr;
    const char* fct = useEnd ? std::strstr(useEnd, " Fct=\"") : nullptr;
    if (!use || !useEnd || !fct)
        __builtin_trap();
    const size_t written_use = static_cast<size_t>(useEnd - use - 5);
    std::memcpy(back.use, use + 5, std::min<size_t>(written_use, 4));
    back.use[std::min<size_t>(written_use, 4)] = '\0';
    back.fct = fct[6];
    const uint32_t again = zent::checkImageHeader(written.get(), line.size() + 1 + n, back, length);
    // An empty Use is malformed; anything else reads back.
    if (written_use == 0 ? again != 5 : (again != 0 || length != line.size()))
        __builtin_trap();
    return 0;
}
