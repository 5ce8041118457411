// The panel-PC variant of the controller device (device type 30): no remote
// panels, the local panel is 0; supply values and the data block and flags
// of its system module 0.
#pragma once

#include "CVlox.h"

namespace zent {

class CVloxQXC80 : public CVlox {
public:
    static constexpr uint32_t kModuleBlockSize = 1536;

    CVloxQXC80(Port& port, int fd, uint32_t deviceType);
    ~CVloxQXC80() override;

    Code ZentGetVoltage(uint32_t id, void* value, uint32_t size) override;

    // Firmware transfers: the key configuration (device target 0), three
    // flash regions (40, 41, 42), and system module 0's firmware (module
    // target 0) and data block (module target 1000).
    bool isValidTarget(uint32_t target) override;
    bool isValidModuleTarget(uint32_t target, uint8_t module) override;
    Code getTargetStreamInfo(uint32_t target, uint32_t direction, CommandStreamInfo* info) override;
    Code getTransferFlags(uint32_t target, uint32_t* flags) override;
    Code getTransferFlags(uint32_t target, uint8_t module, uint32_t* flags) override;
    Code getImageSize(uint32_t target, uint32_t* size) override;
    Code getImageSize(uint32_t target, uint8_t module, uint32_t* size) override;
    Code getDownloadHeaderInfo(uint32_t target, uint8_t module, ImageHeaderInfo* info) override;
    Code getUploadHeaderInfo(uint32_t target, uint8_t module, ImageHeaderInfo* info) override;
    Code prepareImage(uint32_t target, uint8_t module, uint8_t* image, uint32_t size) override;
    Code checkImageBlock(uint32_t target, uint32_t total, uint32_t offset, const uint8_t* block,
                         uint32_t length) override;
    Code checkImageBlock(uint32_t target, uint8_t module, uint32_t total, uint32_t offset, const uint8_t* block,
                         uint32_t length) override;
    Code writeImageBlock(uint32_t target, uint32_t total, uint32_t offset, const uint8_t* block,
                         uint32_t length) override;
    Code writeImageBlock(uint32_t target, uint8_t module, uint32_t total, uint32_t offset, const uint8_t* block,
                         uint32_t length) override;
    using CVlox::checkImageBlock;
    using CVlox::getDownloadHeaderInfo;
    using CVlox::getImageSize;
    using CVlox::getTransferFlags;
    using CVlox::getUploadHeaderInfo;
    using CVlox::prepareImage;
    using CVlox::writeImageBlock;

    // A download to flash region 40, 41 or 42 ended before its last block:
    // the region's header page is erased, so the region holds no image.
    void abandonRegionDownload(uint32_t target);

    Code readSystemModuleHeader(void* header, uint32_t size) override;
    Code readSystemModuleBlock(uint8_t module, uint8_t index, void* block, uint32_t size) override;
    Code getSystemModuleBlockSize(uint8_t module, uint32_t* size) override;
    Code getSystemModuleFlagA(uint8_t module, uint32_t* flag) override;
    Code getSystemModuleFlagB(uint8_t module, bool* flag) override;
};

} // namespace zent
