// The way to the controller driver: open the device, issue its ioctls,
// close it. The shared object libzent.so holds the port to /dev/vlox; a
// build for the simulator holds a port to a simulated controller.
#pragma once

namespace zent {

constexpr const char* kControllerDevice = "/dev/vlox";

class Port {
public:
    virtual ~Port() = default;
    // A descriptor, or -1 with errno set.
    virtual int open() = 0;
    // 0, or -1 with errno set.
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void close(int fd) = 0;
};

// The port of this build.
Port& defaultPort();

} // namespace zent
