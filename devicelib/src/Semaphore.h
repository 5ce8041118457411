// POSIX named semaphores shared by every process that loads the library, and
// the timed wait all of them use.
#pragma once

#include "ErrorCodes.h"

#include <semaphore.h>

#include <string>

namespace zent {

constexpr const char* kDataLockSemaphore = "/kvrzent-datalock";
constexpr const char* kPanelSemaphore = "/kvrzent-panel";
constexpr const char* kHypervisorSemaphore = "/kvrzent-hypervisor";
constexpr const char* kPanelLockSemaphore = "/kvrzent-panellock";

// One opened named semaphore. It is created when missing (initial value 1,
// usable by every user) and closed, never removed, on destruction: removing
// the name while another process still holds the semaphore would give later
// processes a different one and break the exclusion.
class NamedSemaphore {
public:
    explicit NamedSemaphore(const char* name);
    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Null when opening failed.
    sem_t* get() const { return sem; }
    const std::string& name() const { return semName; }

private:
    std::string semName;
    sem_t* sem = nullptr;
};

// Waits for the semaphore: 0 ms is a single try (busy: 33); otherwise up to
// ms milliseconds on the realtime clock. A failing clock read or wait gives
// the code of its errno (a timeout 121, an interrupted wait 995, anything
// unknown 33). A null semaphore gives 5.
Code waitSemaphoreMs(sem_t* sem, uint32_t ms);

// Posts the semaphore; a failure gives 33, a null semaphore 5.
Code postSemaphore(sem_t* sem);

} // namespace zent
