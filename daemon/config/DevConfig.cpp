/*
 * Keeps the device description's lists behind one shared lock, and swaps in whole new user lists
 * when the user configuration is read again. A reading is counted and unpacked first, then checked
 * against the stamp of the last change and installed under the exclusive lock. The cost of the
 * user keys' texts is booked in the callers' budget and follows the lists through each
 * replacement, cleaning and destruction. Counts and the key map are worked out from the active
 * lists on demand.
 */
#include "config/DevConfig.h"

#include "core/CallerBudget.h"
#include "core/CfgObjMap.h"
#include "core/ChangeStamp.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

#include <cstring>

namespace {

// Position 10 sets bit 2 of byte 1 (value 0x04); positions from 128 on are dropped, so the write
// stays inside the 16 bytes.
void setKeyBit(uint8_t* map, uint64_t pos)
{
    if (pos >= DevConfig::scmKeyMapSize * 8)
        return;
    map[pos / 8] = static_cast<uint8_t>(map[pos / 8] | (1u << (pos % 8)));
}

} // namespace

DevConfig::DevConfig()
    : mtx(std::make_shared<std::shared_mutex>()),
      touchKeys(std::make_shared<DevHwCfgKey<KeyBase>>(mtx)),
      serialKeys(std::make_shared<DevHwCfgKey<KeyBase>>(mtx)),
      serialLeds(std::make_shared<DevHwCfg<Led>>(mtx)),
      rgbLeds(std::make_shared<DevHwCfg<RGBLed>>(mtx)),
      lightSensors(std::make_shared<DevHwCfg<LightSensor>>(mtx)),
      dis(std::make_shared<DevHwCfg<DigitalIn>>(mtx)),
      dos(std::make_shared<DevHwCfg<DigitalOut>>(mtx)),
      tempSensors(std::make_shared<DevHwCfg<TempSensor>>(mtx)),
      usbIfs(std::make_shared<DevHwCfg<USBIf>>(mtx))
{
}

// Each reset drops this object's reference only; a holder still shared elsewhere lives on with the
// lock it co-owns.
DevConfig::~DevConfig()
{
    CallerBudget::move(userTexts, 0, userPart);
    // Holders go in reverse order of construction.
    usbIfs.reset();
    tempSensors.reset();
    dos.reset();
    dis.reset();
    lightSensors.reset();
    rgbLeds.reset();
    serialLeds.reset();
    serialKeys.reset();
    touchKeys.reset();
}

int DevConfig::getKeyCount()
{
    // One lock covers both sizes. activeSize() would take the same non-recursive lock again.
    DevReadLock lk(*mtx);
    return static_cast<int>(touchKeys->activeList().size() + serialKeys->activeList().size());
}

size_t DevConfig::getLedCount() { return serialLeds->activeSize(); }
size_t DevConfig::getRGBLedCount() { return rgbLeds->activeSize(); }
size_t DevConfig::getLightSensorCount() { return lightSensors->activeSize(); }
size_t DevConfig::getDICount() { return dis->activeSize(); }
size_t DevConfig::getDOCount() { return dos->activeSize(); }
size_t DevConfig::getTempSensorCount() { return tempSensors->activeSize(); }
size_t DevConfig::getUSBIfCount() { return usbIfs->activeSize(); }

bool DevConfig::useFakeKbd()
{
    return touchKeys->fakeKbdDefault || touchKeys->fakeKbdUser || serialKeys->fakeKbdDefault ||
           serialKeys->fakeKbdUser;
}

// The caller holds the exclusive lock, hence cleanUserLocked() and not cleanUser(), which locks
// for itself.
void DevConfig::cleanAllUserLocked()
{
    CallerBudget::move(userTexts, 0, userPart);
    // Zeroed so that the next cleaning or the destructor does not give the same amount back twice.
    userTexts = 0;
    touchKeys->cleanUserLocked();
    serialKeys->cleanUserLocked();
    serialLeds->cleanUserLocked();
    rgbLeds->cleanUserLocked();
    lightSensors->cleanUserLocked();
    dis->cleanUserLocked();
    dos->cleanUserLocked();
    tempSensors->cleanUserLocked();
    usbIfs->cleanUserLocked();
}

void DevConfig::cleanAllUser()
{
    DevWriteLock lk(*mtx);
    cleanAllUserLocked();
    // With the new stamp, replaceAllUser() turns away a reading asked for before this cleaning.
    userStamp = ChangeStamp::next();
}

bool DevConfig::userChangedSince(uint64_t since) const
{
    DevReadLock lk(*mtx);
    return userStamp > since;
}

size_t DevConfig::userTextBytes(const DevUserLists& lists)
{
    size_t n = 0;
    for (const auto* keys : {&lists.touchKeys, &lists.serialKeys})
        for (const auto& k : *keys)
            if (k && k->hasChar)
                n += CallerBudget::cost(k->keyChar);
    return n;
}

size_t DevConfig::userTextBytes() const
{
    DevReadLock lk(*mtx);
    return userTexts;
}

CallerBudget::PartE DevConfig::userTextPart() const
{
    DevReadLock lk(*mtx);
    return userPart;
}

bool DevConfig::replaceAllUser(DevUserLists lists, CallerBudget::PartE part, uint64_t since)
{
    // Everything that may fail is done before the lock is taken.
    const size_t texts = userTextBytes(lists);
    // From here the elements are raw pointers, so each path below must either install or delete
    // them.
    auto touch = DevHwCfg<KeyBase>::release(lists.touchKeys);
    auto serial = DevHwCfg<KeyBase>::release(lists.serialKeys);
    auto leds = DevHwCfg<Led>::release(lists.serialLeds);

    DevWriteLock lk(*mtx);
    // With userStamp 7, a reading asked for at 5 is refused and one asked for at 7 goes in.
    if (userStamp > since) {
        // What a later reading installed stays; these go.
        lk.unlock();
        for (KeyBase* k : touch)
            delete k;
        for (KeyBase* k : serial)
            delete k;
        for (Led* l : leds)
            delete l;
        return false;
    }
    cleanAllUserLocked();
    userStamp = ChangeStamp::ofReading(since);
    // The user lists were just emptied, so the swaps leave nothing behind in the local lists.
    touchKeys->userList.swap(touch);
    serialKeys->userList.swap(serial);
    serialLeds->userList.swap(leds);
    // Set after the cleaning, which resets both flags.
    touchKeys->fakeKbdUser = lists.fakeKbdTouch;
    serialKeys->fakeKbdUser = lists.fakeKbdSerial;
    CallerBudget::move(0, texts, part);
    userTexts = texts;
    userPart = part;
    return true;
}

void DevConfig::genKeyMap(uint8_t* map)
{
    if (!map)
        return;
    // The configuration map has its own lock; read it before taking ours.
    auto cfg = SettingsDB::getInstance()->getCfgMap();
    const bool badKey = cfg->getAt(ParamNames::KvrBadTouchKeySupport)->getBool();
    const int badKeyPos = badKey ? cfg->getAt(ParamNames::KvrBadTouchKeyPos)->getInt() : 0;

    std::memset(map, 0, scmKeyMapSize);
    DevReadLock lk(*mtx);
    for (const KeyBase* k : touchKeys->activeList())
        setKeyBit(map, k->keyPos);
    // A negative position becomes a huge unsigned one (-1 gives 2^64 - 1), which setKeyBit()
    // ignores.
    if (badKey)
        setKeyBit(map, static_cast<uint64_t>(static_cast<int64_t>(badKeyPos)));
    for (const KeyBase* k : serialKeys->activeList())
        setKeyBit(map, k->keyPos);
}

std::shared_ptr<DevConfig> SettingsDB::makeDevConfig() { return std::make_shared<DevConfig>(); }
