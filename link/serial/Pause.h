// A pause of the calling thread that a signal does not cut short.
#pragma once

#include <cerrno>
#include <ctime>

inline void pauseMs(long ms)
{
    if (ms <= 0)
        return;
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
