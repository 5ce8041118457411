// Helpers of the GUI tests (header only; the test links Qt): the start of a
// GUI test's own main(), the event loop run until a condition holds, and a
// port held for a server of the test.
#pragma once

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace tvx::test {

// Initialises Google Test for a GUI test's own main(); true when the run
// only lists the tests, so that the binary sets nothing else up.
inline bool initGuiTests(int& argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    return listing;
}

// Runs the Qt event loop until cond holds; false when ms pass first (or
// the test's deadline, see Deadline).
inline bool spinUntil(const std::function<bool()>& cond, int ms)
{
    const Deadline deadline{std::chrono::milliseconds(ms)};
    while (!cond()) {
        if (deadline.passed())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A TCP port held for the test's server while the object lives: a socket
// bound to it on every address, with SO_REUSEADDR, that never listens.
// Connections to the port are refused, and no other socket can take it
// (the kernel hands it to no other bind of port 0 and no outgoing
// connection), except one that also sets SO_REUSEADDR and binds this very
// port: the server it is handed to, as servers do (openssl s_server, the
// web engine's debugging server). So there is no moment in which a test
// running beside this one could take it. port() is 0 when none was bound.
class HeldPort {
public:
    HeldPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int one = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            number = ntohs(addr.sin_port);
    }
    ~HeldPort()
    {
        if (fd >= 0)
            ::close(fd);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return number; }

private:
    int fd;
    int number = 0;
};

} // namespace tvx::test
