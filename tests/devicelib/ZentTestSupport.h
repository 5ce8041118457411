// Fixtures of the device-library tests: a simulated controller of its own
// per test, device objects on it, and the ioctl log read back.
#pragma once

#include "CVlox.h"
#include "Connection.h"
#include "Controller.h"
#include "Ioctl.h"
#include "PanelManager.h"
#include "SimPort.h"

#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zenttest {

using zent::sim::Controller;
using zent::sim::LogEntry;

inline const char* const kSemaphores[] = {zent::kDataLockSemaphore, zent::kPanelSemaphore,
                                           zent::kHypervisorSemaphore, zent::kPanelLockSemaphore};

// Value of a named semaphore, -1 when it does not exist.
inline int semaphoreValue(const char* name)
{
    sem_t* s = ::sem_open(name, 0);
    if (s == SEM_FAILED)
        return -1;
    int v = -1;
    ::sem_getvalue(s, &v);
    ::sem_close(s);
    return v;
}

// Holds a named semaphore in a child process until release().
class SemaphoreHolder {
public:
    explicit SemaphoreHolder(const char* name)
    {
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            sem_t* s = ::sem_open(name, O_CREAT, 0666, 1);
            char c = 0;
            if (s == SEM_FAILED || ::sem_wait(s) != 0)
                _exit(1);
            if (::write(fromChild[1], &c, 1) != 1)
                _exit(2);
            if (::read(toChild[0], &c, 1) < 0)
                _exit(3);
            ::sem_post(s);
            _exit(0);
        }
        char c;
        held = pid > 0 && ::read(fromChild[0], &c, 1) == 1;
    }
    ~SemaphoreHolder()
    {
        release();
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            ::close(fd);
    }
    bool ok() const { return held; }
    void release()
    {
        if (pid <= 0)
            return;
        char c = 0;
        (void)::write(toChild[1], &c, 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    pid_t pid = -1;
    bool held = false;
};

// A fresh simulated controller named for this test, made the model of the
// simulator port (ZENT_SIM), and the named semaphores of the library removed
// before and after, so that every test starts with free ones.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> counter{0};
        name = "/zenttest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        for (const char* s : kSemaphores)
            ::sem_unlink(s);
        sim = Controller::create(name, options());
        ::setenv(zent::sim::kModelEnvironment, name.c_str(), 1);
        port = std::make_unique<zent::sim::SimPort>(name);
    }

    void TearDown() override
    {
        devices.clear();
        port.reset();
        sim.reset();
        Controller::remove(name);
        ::unsetenv(zent::sim::kModelEnvironment);
        for (const char* s : kSemaphores)
            ::sem_unlink(s);
    }

    virtual zent::sim::CreateOptions options() { return {}; }

    // A device object on the simulated controller, owned by the fixture.
    zent::CVlox& device()
    {
        zent::CVlox* d = zent::CVlox::GetInstance(*port);
        if (!d)
            throw std::runtime_error("no device object");
        devices.emplace_back(d);
        return *d;
    }

    // Log entries since the last clearLog(), without the given requests.
    std::vector<LogEntry> log() { return sim->log(); }
    std::vector<LogEntry> commands()
    {
        std::vector<LogEntry> out;
        for (const LogEntry& e : sim->log())
            if (e.request == zent::kReadCommand || e.request == zent::kWriteCommand ||
                e.request == zent::kReadCommand256 || e.request == zent::kWriteCommand256)
                out.push_back(e);
        return out;
    }

    std::string name;
    std::unique_ptr<Controller> sim;
    std::unique_ptr<zent::sim::SimPort> port;
    std::vector<std::unique_ptr<zent::CVlox>> devices;
};

// The same with a hypervisor shown in register 0xE0.
class HypervisorTest : public SimTest {
protected:
    zent::sim::CreateOptions options() override
    {
        zent::sim::CreateOptions o;
        o.hypervisor = true;
        return o;
    }
};

} // namespace zenttest
