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

    Code readSystemModuleHeader(void* header, uint32_t size) override;
    Code readSystemModuleBlock(uint8_t module, uint8_t index, void* block, uint32_t size) override;
    Code getSystemModuleBlockSize(uint8_t module, uint32_t* size) override;
    Code getSystemModuleFlagA(uint8_t module, uint32_t* flag) override;
    Code getSystemModuleFlagB(uint8_t module, bool* flag) override;
};

} // namespace zent
