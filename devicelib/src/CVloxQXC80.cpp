#include "CVloxQXC80.h"

#include "PanelManager.h"

namespace zent {

CVloxQXC80::CVloxQXC80(Port& port, int fd, uint32_t deviceType)
    : CVlox(port, fd, deviceType, this, 0, false, false)
{
    panelManager->selectPanel(0);
}

CVloxQXC80::~CVloxQXC80() = default;

} // namespace zent
