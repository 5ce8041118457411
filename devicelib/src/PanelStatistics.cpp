// Panel values, counters and the link statistics of the selected panel.
#include "PanelManager.h"

#include "ByteOrder.h"
#include "CVlox.h"
#include "Ioctl.h"
#include "PanelCommands.h"

#include <cstring>
#include <mutex>

namespace zent {

using namespace panelcmd;

namespace {

constexpr uint8_t kPanelP2 = 3;

// The last answers of the link statistics indexes 1, 17 and 2, shared by
// every device object of the process. An entry is filled by copying a
// complete answer under the mutex, never while a reader copies it out.
struct LinkStatisticsCache {
    // One answer with the command index that fetches it. length is the number of bytes asked for
    // and copied, and must not exceed the 16 bytes of data.
    struct Entry {
        uint8_t index;
        uint32_t length;
        uint8_t data[16];
        CacheStamp stamp;
    };
    std::mutex mutex;
    // The order matters: getLinkStatistic takes entry 0 for LinkValue::A, entry 1 for B and entry
    // 2 for the remaining cached value. The stamps begin in their default state.
    Entry entries[3] = {{1, 16, {}, {}}, {17, 16, {}, {}}, {2, 4, {}, {}}};
};

// The static local is built on first use, and the language makes that initialisation happen once
// even when several threads arrive together.
LinkStatisticsCache& linkStatisticsCache()
{
    static LinkStatisticsCache cache;
    return cache;
}

constexpr uint32_t kLinkStatisticsMaxAgeMs = 1000;

} // namespace

// Delivers the raw register word. The fan methods below take bits 16 to 27 and bit 28 from it.
Code PanelManager::readPanelValues(uint8_t panel, uint32_t& value)
{
    return owner.ZentReadVloxPanelRegister(panel, kValueRegister, &value, 4, true);
}

Code PanelManager::readModuleCounters(uint8_t panel, uint8_t module, uint8_t channel, uint32_t& a, uint32_t& b)
{
    // With link chip code 1, module 0 has channel 0 alone, so other channels are answered without
    // asking the device.
    if (module == 0 && channel != 0 && isLinkChipCode1(panel))
        return kNotConnected;
    uint8_t data[8] = {};
    Code rc = readModuleCommand(panel, kModuleRecords, 0x100, module, channel, data, sizeof data);
    if (rc != kOk)
        return rc;
    a = controllerU32(data);
    b = controllerU32(data + 4);
    return kOk;
}

Code PanelManager::readPanelCounters(uint8_t panel, uint16_t& a, uint16_t& b)
{
    uint8_t data[4] = {};
    Code rc = owner.ZentReadVloxCommand(kPanelCounters, 0, panel, kPanelP2, data, sizeof data, kDefaultTimeout, true);
    if (rc != kOk)
        return rc;
    // The first half of the answer goes to b and the second to a, the reverse of
    // readModuleCounters.
    b = controllerU16(data);
    a = controllerU16(data + 2);
    return kOk;
}

Code PanelManager::getLinkStatistic(LinkValue value, uint8_t index, float& out)
{
    // This value bypasses the cache and is read from the device on each call; index is ignored,
    // even beyond 3.
    if (value == LinkValue::D) {
        uint8_t data[4] = {};
        Code rc = moduleRead(selectedPanel, kLinkData, 18, 0, 0, data, sizeof data);
        if (rc != kOk)
            return rc;
        out = linkInverse(controllerU32(data));
        return kOk;
    }
    // Each cached answer holds four values, picked by 3 - index below; a larger index would reach
    // before the start of data.
    if (index > 3)
        return kInvalidParameter;
    LinkStatisticsCache& cache = linkStatisticsCache();
    LinkStatisticsCache::Entry& entry = cache.entries[value == LinkValue::A ? 0 : value == LinkValue::B ? 1 : 2];
    uint8_t data[16] = {};
    bool cached = false;
    {
        // The mutex covers only the copy, not the device read that follows a miss. Threads that
        // miss together may therefore each read and store, and the last one's answer stays.
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (entry.stamp.fresh(cacheClockMs(), kLinkStatisticsMaxAgeMs)) {
            std::memcpy(data, entry.data, entry.length);
            cached = true;
        }
    }
    if (!cached) {
        Code rc = exchange(selectedPanel, true, [&] {
            Code read = owner.ZentReadVloxCommand(kLinkData, entry.index, 0, 0, data, entry.length, kDefaultTimeout,
                                                  false);
            // Only a successful read replaces the entry, and data and stamp change under one lock,
            // so a reader cannot pair old bytes with a new stamp.
            if (read == kOk) {
                // Kept even when giving back the access lock fails.
                std::lock_guard<std::mutex> lock(cache.mutex);
                std::memcpy(entry.data, data, entry.length);
                entry.stamp.stamp(cacheClockMs());
            }
            return read;
        });
        if (rc != kOk)
            return rc;
    }
    switch (value) {
    // The values lie in reverse order: index 0 takes bytes 12 to 15, index 3 bytes 0 to 3. The
    // single-byte values of the default case run the same way, from data[3] down to data[0].
    case LinkValue::A: out = linkLevel(controllerU32(data + 4 * (3 - index)), 19); break;
    case LinkValue::B: out = linkLevel(controllerU32(data + 4 * (3 - index)), 16); break;
    default: out = linkRatio(data[3 - index]); break;
    }
    return kOk;
}

// A converter is refused before the link is touched, while the local panel and the placeholder
// identification are judged only after the link check. A broken link on those is thus reported as
// such, not as unsupported.
Code PanelManager::readSelectedFan(bool refusePlaceholder, uint32_t& value)
{
    const uint8_t s = selectedPanel;
    if (isConverter(s))
        return kUnsupported;
    Code rc = checkPanelLink(s, true);
    if (rc != kOk)
        return rc;
    if (isLocalPanel(s) || (refusePlaceholder && hasPlaceholderId(s)))
        return kUnsupported;
    return readPanelValues(s, value);
}

Code PanelManager::getPanelFanSpeed(uint16_t& speed, uint16_t& status)
{
    uint32_t v = 0;
    Code rc = readSelectedFan(true, v);
    if (rc != kOk)
        return rc;
    // Twelve bits times 4 give at most 16380, which fits 16 bits. For v = 0x11F40000 the field is
    // 0x1F4 = 500, so speed is 2000, and bit 28 makes status 2.
    speed = static_cast<uint16_t>((v >> 16 & 0x0FFF) * 4);
    status = (v >> 28 & 1) ? 2 : 0;
    return kOk;
}

// Reads the same bit 28 as getPanelFanSpeed, but also accepts a panel that still has its
// placeholder identification.
Code PanelManager::getPanelFanAlarm(bool& warning)
{
    uint32_t v = 0;
    Code rc = readSelectedFan(false, v);
    if (rc == kOk)
        warning = (v >> 28 & 1) != 0;
    return rc;
}

} // namespace zent
