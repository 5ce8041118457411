// Digital I/O plug-in of the demo panel: eight outputs with read-back and
// eight inputs wired back from the outputs (input n reads output n). Logs
// every call. Indexes from 8 on read false and latch nothing.
#include "core/Log.h"
#include "core/Plugin.h"

#include <array>
#include <map>
#include <mutex>
#include <set>

namespace {

constexpr unsigned kLines = 8;

// The states sit behind mtx, so calls may come from several threads. Outputs are addressed either
// by index, in fixed arrays, or by a DigitalOut pointer, which has to be registered before its
// value is kept.
class GpioPlugin : public Plugin::GPIOHdlIf {
public:
    GpioPlugin() : GPIOHdlIf("gpio") {}
    ~GpioPlugin() override { LOG_DEBUG << "GpioPlugin: destroyed\n"; }

    Plugin::TypeE getType() const override { return Plugin::eGPIOHdl; }

    bool init() override
    {
        LOG_DEBUG << "GpioPlugin: init\n";
        return true;
    }

    void start() override { LOG_DEBUG << "GpioPlugin: start\n"; }
    void stop() override { LOG_DEBUG << "GpioPlugin: stop\n"; }

    void setDO(bool value, uint8_t index) override
    {
        LOG_DEBUG << "GpioPlugin: setDO(" << value << ", " << index << ")\n";
        std::lock_guard<std::mutex> lk(mtx);
        // uint8_t allows indexes up to 255, so the check keeps 8 and above from writing past the
        // array.
        if (index < kLines)
            outputs[index] = value;
    }

    bool getDO(uint8_t index) override { return line("getDO", outputs, index); }

    bool getDOReadBack(uint8_t index) override { return line("getDOReadBack", outputs, index); }

    bool getDOError(uint8_t index) override { return line("getDOError", errors, index); }

    void clearDOError(uint8_t index) override
    {
        LOG_DEBUG << "GpioPlugin: clearDOError(" << index << ")\n";
        std::lock_guard<std::mutex> lk(mtx);
        if (index < kLines)
            errors[index] = false;
    }

    // Sets the states to false but keeps the registrations, so a DigitalOut need not be added
    // again.
    void reset() override
    {
        LOG_DEBUG << "GpioPlugin: reset\n";
        std::lock_guard<std::mutex> lk(mtx);
        outputs.fill(false);
        errors.fill(false);
        for (auto* o : sysOutputs)
            sysStates[o] = false;
    }

    // After setDO(true, 3), getDI(3) returns true; getDI(8) returns false.
    bool getDI(uint8_t index) override { return line("getDI", outputs, index); }

    void addSysDigitalOut(DigitalOut* output) override
    {
        LOG_DEBUG << "GpioPlugin: addSysDigitalOut(" << (output ? "output" : "null") << ")\n";
        if (!output)
            return;
        std::lock_guard<std::mutex> lk(mtx);
        // Adding the same pointer twice changes nothing. It serves as a key only and is not
        // dereferenced or deleted here.
        sysOutputs.insert(output);
    }

    void setSysDigitalOut(bool value, DigitalOut* output) override
    {
        std::lock_guard<std::mutex> lk(mtx);
        // Looked up before the log line, which tells both cases apart. A null pointer counts as
        // unknown, as addSysDigitalOut does not take it.
        const bool known = sysOutputs.count(output) != 0;
        LOG_DEBUG << "GpioPlugin: setSysDigitalOut(" << value << ", " << (known ? "output" : "unknown output")
                  << ")\n";
        if (known)
            sysStates[output] = value;
    }

private:
    // One line's state, logged; false beyond the lines there are.
    bool line(const char* what, const std::array<bool, kLines>& lines, uint8_t index)
    {
        LOG_DEBUG << "GpioPlugin: " << what << "(" << index << ")\n";
        std::lock_guard<std::mutex> lk(mtx);
        // The index is tested first, so the array is not read out of range. The array comes in by
        // reference, so its value is read here under the lock and not at the call.
        return index < kLines && lines[index];
    }

    std::mutex mtx;
    std::array<bool, kLines> outputs{};
    std::array<bool, kLines> errors{};
    std::set<DigitalOut*> sysOutputs;
    std::map<DigitalOut*, bool> sysStates;
};

} // namespace

TAVRIX_PLUGIN_MAKER(GpioPlugin)
