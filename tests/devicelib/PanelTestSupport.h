// Fixtures of the panel tests: a simulated controller with panels, the
// caches' clock in the test's hand, and the ioctl log as short lines.
#pragma once

#include "ZentTestSupport.h"

#include "ByteOrder.h"
#include "PanelCommands.h"
#include "PanelFormats.h"
#include "Platform.h"
#include "SimPanels.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zenttest {

inline std::atomic<uint32_t> fakeNow{0};
inline uint32_t fakeClock()
{
    return fakeNow.load();
}

// One log entry as a short line: "sel 3" (panel selection), "r8 0x6c",
// "r32 0x60", "w8 0xc0=0xaa", "claim"/"release" (register 0xE0 writes;
// its reads are left out), "cw 127/0/3/0" and "cr 122/0/1/0" (command,
// index, p1, p2; "cw256"/"cr256" for long ones).
inline std::string shortLine(const LogEntry& e)
{
    char buf[64];
    const bool wide = e.request == zent::kReadRegister32 || e.request == zent::kWriteRegister32;
    if (e.request == zent::kWriteRegister8 && e.key == 95)
        std::snprintf(buf, sizeof buf, "sel %u", e.value);
    else if ((e.request == zent::kWriteRegister8) && e.key == 0xE0)
        return e.value == 4 ? "claim" : "release";
    else if (e.request == zent::kReadRegister8 && e.key == 0xE0)
        return "";
    else if (e.request == zent::kReadRegister8 || e.request == zent::kReadRegister32)
        std::snprintf(buf, sizeof buf, "r%d 0x%02x", wide ? 32 : 8, e.key);
    else if (e.request == zent::kWriteRegister8 || e.request == zent::kWriteRegister32)
        std::snprintf(buf, sizeof buf, "w%d 0x%02x=0x%x", wide ? 32 : 8, e.key, e.value);
    else
        std::snprintf(buf, sizeof buf, "%s %u/%u/%u/%u",
                      e.request == zent::kReadCommand       ? "cr"
                      : e.request == zent::kWriteCommand    ? "cw"
                      : e.request == zent::kReadCommand256  ? "cr256"
                                                            : "cw256",
                      e.key, e.index, e.p1, e.p2);
    std::string line = buf;
    if (e.error)
        line += " !" + std::to_string(e.error);
    return line;
}

class PanelTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // Every test starts far from the stamps earlier tests of the
        // process may have left in the process-wide caches.
        static uint32_t base = 50000000;
        base += 10000000;
        fakeNow = base;
        previousClock = zent::setCacheClock(&fakeClock);
        resetLibConfig();
    }

    void TearDown() override
    {
        zent::setCacheClock(previousClock);
        resetLibConfig();
        SimTest::TearDown();
    }

    static void resetLibConfig()
    {
        uint32_t one = 1;
        zent::libConfig().set(0, &one, 4);
        zent::libConfig().set(1, &one, 4);
    }
    static void setWidth(uint32_t width) { zent::libConfig().set(0, &width, 4); }

    void advance(uint32_t ms) { fakeNow += ms; }

    // Controller register 72 shares its number with the panel register of
    // the key layer mode: the simulated controller answers it for the panel
    // selected in register 95, so it is set for every panel.
    void setKeyLayerRegister(uint32_t value)
    {
        for (uint8_t p = 0; p < 16; ++p)
            sim->setPanelRegister(p, 72, value);
    }

    // Panel p remote and populated; the returned device has it selected.
    zent::CVlox& deviceWithPanel(uint8_t panel, const zent::sim::PanelSetup& setup = {})
    {
        zent::sim::populatePanel(*sim, panel, setup);
        zent::CVlox& d = device();
        d.panels().selectPanel(panel);
        return d;
    }

    // The log since the last clearLog() as short lines.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (const LogEntry& e : sim->log()) {
            std::string l = shortLine(e);
            if (!l.empty())
                out.push_back(l);
        }
        return out;
    }

    // Entries of one command, in order.
    std::vector<LogEntry> commandLog(uint8_t command)
    {
        std::vector<LogEntry> out;
        for (const LogEntry& e : commands())
            if (e.key == command)
                out.push_back(e);
        return out;
    }

    zent::MsClock previousClock = nullptr;
};

class PanelHypervisorTest : public PanelTest {
protected:
    zent::sim::CreateOptions options() override
    {
        zent::sim::CreateOptions o;
        o.hypervisor = true;
        return o;
    }
};

// The lines of one module exchange with link checks, without hypervisor.
inline std::vector<std::string> exchangeLines(uint8_t panel, const std::string& read)
{
    const std::string sel = "sel " + std::to_string(panel);
    return {sel, "r8 0x6c", "cw 127/0/" + std::to_string(panel) + "/0", sel, "r8 0x6c", read};
}

} // namespace zenttest
