/*
 * Gives each opened descriptor its own Controller, kept in a map under that descriptor until
 * close(). ioctl() looks it up, passes the caller's process id along and turns a returned error
 * number into -1 and errno.
 */
#include "SimPort.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zent::sim {

namespace {

std::atomic<int> cachedPid{0};

void forgetPid()
{
    cachedPid.store(0, std::memory_order_relaxed);
}

} // namespace

int currentPid()
{
    int pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // Registered once; the handler runs in a forked child and clears the inherited id, so the
        // child asks for its own.
        static const bool registered = [] { return pthread_atfork(nullptr, nullptr, forgetPid) == 0; }();
        (void)registered;
        pid = static_cast<int>(::getpid());
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int SimPort::open()
{
    std::unique_ptr<Controller> c = Controller::attach(modelName(fixedName.empty() ? nullptr : fixedName.c_str()));
    if (!c)
        return -1;
    int fd = c->descriptor();
    std::lock_guard<std::mutex> lock(mutex);
    attached[fd] = std::move(c);
    return fd;
}

int SimPort::ioctl(int fd, unsigned long request, void* argument)
{
    Controller* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = attached.find(fd);
        if (it != attached.end())
            c = it->second.get();
    }
    if (!c) {
        errno = EBADF;
        return -1;
    }
    // Runs outside the lock so that other descriptors are not held up; fd must stay open until it
    // returns.
    int err = c->ioctl(currentPid(), fd, request, argument);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

void SimPort::close(int fd)
{
    // Declared before the lock, so the controller is destroyed after the mutex is released.
    std::unique_ptr<Controller> c;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = attached.find(fd);
    if (it != attached.end()) {
        c = std::move(it->second);
        attached.erase(it);
    }
}

} // namespace zent::sim
