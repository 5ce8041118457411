// The port of the simulator build: the simulated controller named by ZENT_SIM.
#include "SimPort.h"

namespace zent {

Port& defaultPort()
{
    // Never destroyed: device objects may close their descriptor while the
    // library is unloaded, after static objects are gone.
    static Port* port = new sim::SimPort;
    return *port;
}

} // namespace zent
