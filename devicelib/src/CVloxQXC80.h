// The panel-PC variant of the controller device (device type 30): no remote
// panels, the local panel is 0.
#pragma once

#include "CVlox.h"

namespace zent {

class CVloxQXC80 : public CVlox {
public:
    CVloxQXC80(Port& port, int fd, uint32_t deviceType);
    ~CVloxQXC80() override;
};

} // namespace zent
