// Interfaces of the hardware plug-ins: shared objects in the plug-in folder,
// each exporting the C entry "Maker". They run inside the daemon and use its
// exported classes (SettingsDB, CfgObjMap, services); a plug-in links none
// of the daemon's code itself.
//
// The order of the virtual operations below is a binary interface shared
// with plug-ins built elsewhere: never reorder, insert or remove one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Objects of other parts that cross the interfaces.
class DigitalOut;  // a digital output of the device description
class Durnak;      // the shared-memory handle (libdurnak)
class Grelm;       // the synthetic keyboard (libgrelm)

namespace Plugin {

enum TypeE : int {
    eBuzzer = 0,
    eInputHdl = 1,
    ePlatform = 2,
    eGPIOHdl = 3,
    eSysCtrl = 4,
};

class TavrixPluginBase {
public:
    explicit TavrixPluginBase(std::string name);
    TavrixPluginBase(const TavrixPluginBase&) = delete;
    TavrixPluginBase& operator=(const TavrixPluginBase&) = delete;

    virtual ~TavrixPluginBase();                 // slots 0, 1
    virtual const std::string& getName() const;  // slot 2: the name by default
    virtual TypeE getType() const = 0;           // slot 3
    virtual uint32_t getVersion() const;         // slot 4: not called by the daemon
    virtual void deinit();                       // slot 5: not called by the daemon
    virtual bool init() = 0;                     // slot 6: called by whoever looks the plug-in up

protected:
    std::string name;
};

// Type 0: the buzzer. beep() sounds with the members, which the buzzer
// service writes before use. Called from the bus and the input threads.
class BuzzerIf : public TavrixPluginBase {
public:
    using TavrixPluginBase::TavrixPluginBase;
    ~BuzzerIf() override;
    virtual void beep() = 0;                                    // slot 7
    virtual void beep(uint32_t frequency, uint64_t duration) = 0;  // slot 8

    uint32_t frequency = 0;
    uint64_t duration = 0;
};

// Type 1: an input handler. The input reader sets shmHdl and synthKbd, calls
// init(), hands over its request flag only when init() succeeded, then
// start(); stop() when its thread ends. The plug-in sets the flag to true,
// from any of its threads, to ask for the service application.
class InputHdlIf : public TavrixPluginBase {
public:
    using TavrixPluginBase::TavrixPluginBase;
    ~InputHdlIf() override;
    virtual void setServiceRequest(bool* request) = 0;  // slot 7
    virtual void start() = 0;                           // slot 8
    virtual void stop() = 0;                            // slot 9

    std::shared_ptr<Durnak> shmHdl;
    Grelm* synthKbd = nullptr;  // may be null
};

// Type 2: the platform. init() creates the device-information values in the
// configuration map before the module settings are read; update() runs
// after the services' init and on every reconfiguration.
class PlatformIf : public TavrixPluginBase {
public:
    using TavrixPluginBase::TavrixPluginBase;
    ~PlatformIf() override;
    virtual void update() = 0;  // slot 7
};

// Type 3: digital inputs and outputs. Indexes are those of the device
// description, passed on unchanged.
class GPIOHdlIf : public TavrixPluginBase {
public:
    using TavrixPluginBase::TavrixPluginBase;
    ~GPIOHdlIf() override;
    virtual void start() = 0;                                          // slot 7
    virtual void stop() = 0;                                           // slot 8: not called by the daemon
    virtual void setDO(bool value, uint8_t index) = 0;                 // slot 9
    virtual bool getDO(uint8_t index) = 0;                             // slot 10
    virtual bool getDOReadBack(uint8_t index) = 0;                     // slot 11
    virtual bool getDOError(uint8_t index) = 0;                        // slot 12
    virtual void clearDOError(uint8_t index) = 0;                      // slot 13
    virtual void reset() = 0;                                          // slot 14
    virtual bool getDI(uint8_t index) = 0;                             // slot 15
    virtual void addSysDigitalOut(DigitalOut* output) = 0;             // slot 16
    virtual void setSysDigitalOut(bool value, DigitalOut* output) = 0;  // slot 17
};

// Type 4: system control (backlight, update flag, reboot).
class SysCtrlIf : public TavrixPluginBase {
public:
    using TavrixPluginBase::TavrixPluginBase;
    ~SysCtrlIf() override;
    virtual void setBrightness(uint8_t level) = 0;  // slot 7
    virtual void setUpdateFlag(bool flag) = 0;      // slot 8: true before reboot()
    virtual void reboot() = 0;                      // slot 9
};

// The entry every plug-in exports.
using MakerFn = std::unique_ptr<TavrixPluginBase> (*)();

} // namespace Plugin

// C linkage keeps the symbol name plain; the result is a C++ object all the
// same, which both sides build with the same compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wreturn-type-c-linkage"
extern "C" __attribute__((visibility("default"))) std::unique_ptr<Plugin::TavrixPluginBase> Maker();
#pragma GCC diagnostic pop

// Defines the plug-in's Maker for a default-constructible class.
#define TAVRIX_PLUGIN_MAKER(Class)                                                         \
    _Pragma("GCC diagnostic push")                                                         \
    _Pragma("GCC diagnostic ignored \"-Wpragmas\"")                                        \
    _Pragma("GCC diagnostic ignored \"-Wunknown-warning-option\"")                         \
    _Pragma("GCC diagnostic ignored \"-Wreturn-type-c-linkage\"")                          \
    extern "C" std::unique_ptr<Plugin::TavrixPluginBase> Maker() { return std::make_unique<Class>(); } \
    _Pragma("GCC diagnostic pop")
