// Arbitration with the real-time side and panel register access.
#include "CVlox.h"

#include "PanelManager.h"

#include <chrono>
#include <thread>

namespace zent {

namespace {

constexpr uint8_t kClaim = 0x04;
constexpr uint8_t kRelease = 0x00;

// Looks at the low four bits alone, so a register value of 0x34 counts as the claim while 0x40
// does not.
bool claimShown(uint8_t value)
{
    return (value & 0x0F) == kClaim;
}

bool validRegisterSize(uint32_t size)
{
    return size == 1 || size == 4;
}

} // namespace

// Writes the claim and reads the register back until it shows there, since a successful write does
// not prove that the claim was accepted. A failed transfer ends the loop at once. The timeout is
// compared after a round and its sleep, so even a timeout of 0 gets one attempt.
Code CVlox::claimController()
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        // Set anew in each round because the read-back overwrites it.
        uint8_t value = kClaim;
        Code rc = registerIo(true, kHypervisorRegister, &value, 1);
        if (rc == kOk)
            rc = registerIo(false, kHypervisorRegister, &value, 1);
        if (rc != kOk)
            return rc;
        if (claimShown(value))
            return kOk;
        std::this_thread::sleep_for(std::chrono::milliseconds(kClaimRetryMs));
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (elapsed.count() >= static_cast<long long>(arbitrationTimeoutMs))
            return kLockViolation;
    }
}

Code CVlox::arbitrate(bool take)
{
    if (!hypervisor)
        return kOk;
    // A hypervisor without its semaphore: there is no exclusion to rely on.
    sem_t* sem = hypervisorLock ? hypervisorLock->get() : nullptr;
    if (!sem)
        return kAccessDenied;
    if (take) {
        // The semaphore is taken before the register claim and stays held after success until the
        // call with take false. A failed claim posts it here.
        if (waitSemaphoreMs(sem, semaphoreWaitMs) != kOk)
            return kLockViolation;
        Code rc = claimController();
        if (rc != kOk) {
            postSemaphore(sem);
            return rc;
        }
        claimHeld = true;
        return kOk;
    }
    // Only the holder gives the claim back; the semaphore it took is posted
    // whatever the controller answers.
    if (!claimHeld)
        return kLockViolation;
    // Cleared before the transfers, so that a second release gets kLockViolation instead of
    // posting the semaphore twice, even when the first release failed.
    claimHeld = false;
    uint8_t value = 0;
    Code rc = registerIo(false, kHypervisorRegister, &value, 1);
    if (rc == kOk) {
        if (claimShown(value)) {
            value = kRelease;
            rc = registerIo(true, kHypervisorRegister, &value, 1);
        } else {
            rc = kLockViolation;
        }
    }
    postSemaphore(sem);
    return rc;
}

Code CVlox::panelRegisterIo(bool write, int panel, uint32_t reg, void* value, uint32_t size)
{
    // Panel selection and register access form one step under the panel semaphore; without it
    // another holder could switch the panel in between.
    sem_t* sem = panelLock ? panelLock->get() : nullptr;
    Code rc = sem ? waitSemaphoreMs(sem, kPanelSemaphoreMs) : kAccessDenied;
    if (rc == kOk) {
        // A negative panel means the selected one, looked up once the semaphore is held.
        rc = panelManager->selectPanelInHardware(panel < 0 ? panelManager->getSelectedPanel()
                                                           : static_cast<uint8_t>(panel));
        if (rc == kOk)
            rc = registerIo(write, reg, value, size);
        postSemaphore(sem);
    }
    return rc;
}

Code CVlox::ZentReadVloxPanelRegister(uint8_t panel, uint32_t reg, void* value, uint32_t size, bool arbitrate)
{
    if (!validRegisterSize(size) || !value)
        return kInvalidParameter;
    return arbitrated(arbitrate, [&] { return panelRegisterIo(false, panel, reg, value, size); });
}

Code CVlox::ZentReadVloxPanelRegister(uint32_t reg, void* value, uint32_t size, bool arbitrate)
{
    return ZentReadVloxPanelRegister(panelManager->getSelectedPanel(), reg, value, size, arbitrate);
}

Code CVlox::ZentWriteVloxPanelRegister(uint32_t reg, const void* value, uint32_t size)
{
    if (!validRegisterSize(size) || !value)
        return kInvalidParameter;
    return arbitrated(true, [&] { return panelRegisterIo(true, -1, reg, const_cast<void*>(value), size); });
}

} // namespace zent
