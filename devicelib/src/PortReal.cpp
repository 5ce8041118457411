// The port to the controller's character device.
#include "Port.h"

#include <sys/ioctl.h>

#include <fcntl.h>
#include <unistd.h>

namespace zent {

namespace {

class DevicePort : public Port {
public:
    int open() override { return ::open(kControllerDevice, O_RDWR | O_CLOEXEC); }
    int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    void close(int fd) override { ::close(fd); }
};

} // namespace

Port& defaultPort()
{
    // Never destroyed: device objects may close their descriptor while the
    // library is unloaded, after static objects are gone.
    static Port* port = new DevicePort;
    return *port;
}

} // namespace zent
