/*
 * Holds the one backend the program talks through and starts it with parameters that fit its kind.
 * A SerialShm is registered during static initialisation; initBackend later looks it up, fills
 * tInitParams and calls its init. The registry has a mutex of its own, apart from the instance's
 * mutex for device name and baud rate.
 */
#include "serial/SManager.h"

#include "serial/SerialException.h"
#include "serial/SerialShm.h"

#include <iostream>

namespace {

// Function-local, so that the mutex exists when the initialiser of scmShmRegistered needs it,
// whatever the order of static objects.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::unique_ptr<SerialIf>& registered()
{
    static std::unique_ptr<SerialIf> backend;
    return backend;
}

// The program talks to the runtime over shared memory.
const bool scmShmRegistered = SManager::registerSerialBackend(new SerialShm());

} // namespace

std::shared_ptr<SManager> SManager::mgr()
{
    static std::shared_ptr<SManager> instance(new SManager());
    return instance;
}

bool SManager::registerSerialBackend(SerialIf* backend)
{
    // Declared outside the locked block, so that the replaced backend is destroyed after the mutex
    // is released.
    std::unique_ptr<SerialIf> old;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        old = std::move(registered());
        registered().reset(backend);
    }
    return true;
}

SerialIf* SManager::getSerialBackend()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    return registered().get();
}

bool SManager::initBackend()
{
    SerialIf* backend = getSerialBackend();
    if (backend == nullptr)
        return false;
    try {
        tInitParams params{};
        switch (backend->type()) {
        case SerialIf::eSerialDevice: {
            // The named copy keeps the pointer from c_str() valid until init returns.
            std::string dev = getSerialDev();
            params.serial = {dev.c_str(), getBaudrate(), 8, 0, 1, 0};
            backend->init(&params);
            return true;
        }
        case SerialIf::eSharedMemory:
            params.shm = {"ShmMelvokTerminal", "ShmMelvokTerminal", "ShmMelvokZr", "ShmMelvokZr"};
            backend->init(&params);
            return true;
        default:
            return false;
        }
    } catch (const SerialException& e) {
        std::cerr << "SManager: initBacked: " << e.what() << "\n" << std::flush;
        return false;
    }
}

// Only stores the name; a backend gets it at the next initBackend.
void SManager::setSerialDev(const std::string& device)
{
    std::lock_guard<std::mutex> lock(mutex);
    serialDev = device;
}

void SManager::setBaudrate(uint32_t baud)
{
    std::lock_guard<std::mutex> lock(mutex);
    baudrate = baud;
}

std::string SManager::getSerialDev() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return serialDev;
}

uint32_t SManager::getBaudrate() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return baudrate;
}
