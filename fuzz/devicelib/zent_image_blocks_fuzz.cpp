// The block checks of firmware images on arbitrary bytes: panel targets with
// a link chip and limits chosen by the input, in blocks of sizes the input
// chooses; the panel PC's targets; the data-block check; and the checks of
// the panels' module data blocks and version blocks.
// Input: target and module, chip code, revision, version, limits, block
// pattern (6 bytes), then the image.
#include "ImageChecks.h"
#include "PanelFormats.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void checkResult(zent::Code rc, const zent::ImageCheckState& st)
{
    switch (rc) {
    case zent::kOk:
    case zent::kCrcError:
    case zent::kRevisionMismatch:
    case zent::kInvalidUserBuffer:
    case zent::kInvalidParameter:
    case zent::kNotConnected: // the failed chip read, handed in
        break;
    default:
        __builtin_trap();
    }
    if (st.detail > 7)
        __builtin_trap();
    if (rc == zent::kRevisionMismatch && st.detail != 3 && st.detail != 4)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    static const struct {
        uint32_t target;
        uint8_t module;
    } kTargets[] = {{0, 0}, {0, 1}, {0, 2}, {0, 4}, {1000, 0}, {1000, 1}, {1000, 2}, {1000, 3}};
    const auto& t = kTargets[data[0] % 8];
    zent::LinkChipInfo chip{};
    const unsigned code = 1 + data[1] % 10;
    std::memcpy(chip.code, zent::linkChipCodeText(code), 5);
    chip.revision = data[2] % 4;
    chip.version = data[3];
    const unsigned pattern = data[5];

    const size_t n = size - 6;
    std::unique_ptr<uint8_t[]> image(new uint8_t[n ? n : 1]);
    std::memcpy(image.get(), data + 6, n);
    const auto total = static_cast<uint32_t>(n);
    // Limits around the image's size, or none at all.
    const zent::ImageLimits limits = data[4] % 4 == 0 ? zent::ImageLimits{0, 0}
                                     : data[4] % 4 == 1 ? zent::ImageLimits{total, total}
                                                        : zent::ImageLimits{1, total + data[4]};
    const bool chipFails = data[4] & 0x80;

    zent::ImageCheckState panel, device, module;
    uint32_t at = 0, k = 0;
    while (at < total) {
        // Blocks of 1 to 1024 bytes; each block is a buffer of its own size.
        uint32_t len = 1 + ((pattern >> (k++ % 8)) & 7) * 131 % 1024;
        len = std::min(len, total - at);
        std::unique_ptr<uint8_t[]> block(new uint8_t[len]);
        std::memcpy(block.get(), image.get() + at, len);
        checkResult(zent::checkPanelImageBlock(t.target, t.module, limits, &chip, chipFails ? zent::kNotConnected : zent::kOk,
                                               panel, total, at, block.get(), len),
                    panel);
        checkResult(zent::checkPanelPcDeviceBlock(data[0] & 1 ? 0 : 41, limits, device, total, at, block.get(), len),
                    device);
        checkResult(zent::checkPanelPcModuleBlock(t.target, limits, data[3], module, total, at, block.get(), len),
                    module);
        at += len;
    }
    uint32_t detail = 0;
    zent::Code rc = zent::checkImageDataBlock(image.get(), total, detail);
    if (rc != zent::kOk && rc != zent::kCrcError && rc != zent::kInvalidUserBuffer)
        __builtin_trap();

    // The module data blocks and version blocks the panels answer with.
    for (uint8_t m = 0; m < 5; ++m) {
        rc = zent::checkModuleDataBlock(m, image.get(), total);
        if (rc != zent::kOk && rc != zent::kCrcError)
            __builtin_trap();
    }
    rc = zent::checkHeadBlock(image.get(), total);
    if (rc != zent::kOk && rc != zent::kCrcError)
        __builtin_trap();
    if (n >= zent::kModuleVersionBlockSize) {
        const zent::ModuleVersion v = zent::moduleVersionOf(image.get());
        if (v.code[4] != '\0' || v.minor > 99 || v.major > 99)
            __builtin_trap();
    }
    if (n >= zent::kPanelDataBlockSize) {
        char text[92];
        for (const zent::TextField& f : zent::kPanelDataTexts) {
            zent::boundedText(image.get() + f.offset, f.capacity, text);
            if (std::strlen(text) > f.capacity)
                __builtin_trap();
        }
        (void)zent::hasDataBlockMarker(image.get());
    }
    return 0;
}
