// Daemon harnesses log every line, at debug level, into /dev/null: the log
// statements run (and are fuzzed) without filling a disk.
#pragma once

#include "core/Log.h"

namespace tvx::fuzz {

inline void quietDaemonLog()
{
    static Log::Logger* logger = [] {
        auto* l = new Log::Logger("/dev/null");
        l->setLogLevel(Log::eDebug);
        Log::setCurrent(l);
        return l;
    }();
    (void)logger;
}

} // namespace tvx::fuzz
