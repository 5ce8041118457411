// Helpers of the GUI tests (header only; the test links Qt): the start of a
// GUI test's own main(), the event loop run until a condition holds, and a
// loopback port that nothing listens on.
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

// A loopback TCP port that was free a moment ago (0 when none was given):
// connections to it are refused until something binds it.
inline int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

} // namespace tvx::test
