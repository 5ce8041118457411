// The buzzer service: beep requests and tone parameters for the buzzer
// plug-in (plug-in type 0).
#pragma once

#include "services/ServiceBase.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Plugin {
class BuzzerIf;
}

namespace Service {

// Called from the bus thread (Beep, BeepParam) and the input reader (beep,
// setParams). The plug-in is looked up under a lock until one is found and
// then kept; the plug-in itself takes calls from both threads. The tone's
// members of the plug-in are written, and the parameterless beep() that
// reads them runs, under one lock of the service.
class SBuzzer : public ServiceBase {
public:
    SBuzzer();
    ~SBuzzer() override;

    ServiceTypeE getType() const override { return eBuzzer; }
    bool isType(ServiceTypeE t) const override { return t == eBuzzer; }
    const sd_bus_vtable* getBusVTable() const override;

    // Looks the buzzer plug-in up while none is known. True when one is.
    bool checkBuzzer();
    // Each does nothing without a plug-in and then answers false.
    bool beep();
    bool beep(uint32_t frequency, uint64_t duration);
    // Tone of the later parameterless beeps; no sound.
    bool setParams(uint32_t frequency, uint64_t duration);

    static SBuzzer* getInstance() { return smpInstance; }

private:
    static SBuzzer* smpInstance;
    std::mutex lookupMtx;
    std::atomic<Plugin::BuzzerIf*> plugin{nullptr};
    // Held across setParams' writes and the plug-in's beep().
    std::mutex paramMtx;
};

} // namespace Service
