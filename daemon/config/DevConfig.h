// The device description: keys, LEDs, sensors, digital I/O and USB interfaces.
#pragma once

class DevConfig {
public:
    DevConfig() = default;
    virtual ~DevConfig() = default;
};
