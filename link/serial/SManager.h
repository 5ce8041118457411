// Registry of the serial backend through which the frame layer finds and
// initialises it.
#pragma once

#include "serial/SerialIf.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class SManager {
public:
    virtual ~SManager() = default;

    // The registry, created on first use.
    static std::shared_ptr<SManager> mgr();
    // Takes ownership of backend and deletes the one registered before.
    static bool registerSerialBackend(SerialIf* backend);
    // The registered backend, owned by the registry.
    static SerialIf* getSerialBackend();

    // Initialises the registered backend with the parameters of its kind.
    // False (and a line on standard error) when that failed.
    bool initBackend();

    // Passed on to a serial-device backend.
    void setSerialDev(const std::string& device);
    void setBaudrate(uint32_t baud);
    std::string getSerialDev() const;
    uint32_t getBaudrate() const;

private:
    SManager() = default;

    mutable std::mutex mutex;
    std::string serialDev;
    uint32_t baudrate = 0;
};
