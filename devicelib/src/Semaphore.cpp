/*
 * Opens named semaphores and turns the outcome of waiting on them and posting them into the
 * library's codes.
 */
#include "Semaphore.h"

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <ctime>

namespace zent {

NamedSemaphore::NamedSemaphore(const char* name)
    : semName(name)
{
    // The process umask would strip bits from 0666 and could shut other users out of a newly
    // created semaphore.
    mode_t previous = ::umask(0);
    sem_t* s = ::sem_open(name, O_CREAT, 0666, 1);
    ::umask(previous);
    if (s != SEM_FAILED)
        sem = s;
}

NamedSemaphore::~NamedSemaphore()
{
    if (sem)
        ::sem_close(sem);
}

Code waitSemaphoreMs(sem_t* sem, uint32_t ms)
{
    if (!sem)
        return kAccessDenied;
    if (ms == 0) {
        if (::sem_trywait(sem) == 0)
            return kOk;
        return errno == EAGAIN ? kLockViolation : codeOfSemaphoreErrno(errno);
    }
    timespec deadline{};
    if (::clock_gettime(CLOCK_REALTIME, &deadline) != 0)
        return codeOfSemaphoreErrno(errno);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // sem_timedwait rejects 1000000000 ns or more, so the excess is carried: 900000000 ns plus 250
    // ms becomes one more second and 150000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    if (::sem_timedwait(sem, &deadline) == 0)
        return kOk;
    return codeOfSemaphoreErrno(errno);
}

Code postSemaphore(sem_t* sem)
{
    if (!sem)
        return kAccessDenied;
    return ::sem_post(sem) == 0 ? kOk : kLockViolation;
}

} // namespace zent
