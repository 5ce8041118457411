#include "core/ChangeStamp.h"

#include <atomic>
#include <utility>

namespace ChangeStamp {

namespace {
std::atomic<uint64_t> counter{0};
std::atomic<uint64_t> waiting{0};
} // namespace

uint64_t next() { return counter.fetch_add(1) + 1; }
uint64_t now() { return counter.load(); }
uint64_t ofReading(uint64_t since) { return since == scmEverything ? next() : since; }
bool readingsWait() { return waiting.load() != 0; }

Since Since::take()
{
    Since s;
    // First counted, then stamped: a change stamped after the reading
    // finds it waiting (both in the one order of these atomics).
    waiting.fetch_add(1);
    s.taken = true;
    s.at = next();
    return s;
}

void Since::raise()
{
    if (taken)
        at = next();
}

void Since::release()
{
    if (taken)
        waiting.fetch_sub(1);
    taken = false;
}

Since::~Since() { release(); }

Since::Since(Since&& o) noexcept : taken(std::exchange(o.taken, false)), at(o.at) {}

Since& Since::operator=(Since&& o) noexcept
{
    if (this != &o) {
        release();
        taken = std::exchange(o.taken, false);
        at = o.at;
    }
    return *this;
}

} // namespace ChangeStamp
