// The device description: keys, LEDs, sensors, digital I/O and USB interfaces.
//
// DevConfig holds one holder (DevHwCfg) per kind of element. A holder keeps a
// default list (module settings, monitors) and a user list (user
// configuration); readers use the active list: the user list when it is not
// empty, otherwise the default list.
//
// Locking. All nine holders share one reader/writer lock with their DevConfig
// (the holders keep it alive, so a holder taken from DevConfig stays usable on
// its own). It protects the lists and the elements in them:
//   - Writers take it exclusively: appending (addDefault, addUser, addActive),
//     replacing or cleaning user lists (DevHwCfgKey::replaceUser, cleanUser, cleanAllUser,
//     replaceAllUser), and changing fields of a listed element (the USB drive
//     monitor holds writeLock() while it calls USBIf::attachDrive or clears
//     the attachment fields).
//   - Readers take it shared for the whole time they use elements of a list:
//         auto lk = holder->readLock();
//         for (KeyBase* k : holder->activeList()) use(*k);
//     or use forEachActive(). The counts, genKeyMap and useFakeKbd lock for
//     themselves.
//   - Never call a member that locks while holding the lock yourself (the
//     lock is not recursive): inside a walk use activeList().size() instead
//     of the counts.
// Element lifetime: user lists are replaced as a whole, so an element of a
// user list (keys, serial LEDs) may be deleted as soon as the lock is
// released; copy what you need before. Nothing ever removes an element from
// a default list while the daemon runs, so a pointer taken from a default
// list (digital inputs and outputs handed to the plug-ins, temperature alarm
// outputs) stays valid as long as its holder lives; reading or writing fields
// that someone else changes (USBIf) still needs the lock.
#pragma once

#include "core/CallerBudget.h"
#include "core/ChangeStamp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class CfgObjMap;

using DevReadLock = std::shared_lock<std::shared_mutex>;
using DevWriteLock = std::unique_lock<std::shared_mutex>;

// ---- elements ---------------------------------------------------------------

class KeyBase {
public:
    KeyBase() = default;
    KeyBase(const KeyBase&) = default;
    KeyBase& operator=(const KeyBase&) = default;
    virtual ~KeyBase() = default;
    // 0 touch key, 1 serial key.
    virtual int getType() const = 0;
    virtual bool isType(int type) const = 0;

    std::string name;
    uint64_t keyPos = 0;   // bit in the key map (0 to 127 are mapped)
    std::string keyChar;   // key text for the synthetic keyboard
    bool hasChar = false;  // false: the key only sets its bit ("Bit")
};

class TouchKey : public KeyBase {
public:
    int getType() const override { return 0; }
    bool isType(int type) const override { return type == 0; }
};

class SerialKey : public KeyBase {
public:
    int getType() const override { return 1; }
    bool isType(int type) const override { return type == 1; }

    uint64_t serialPos = 0; // position on the serial key bus
};

class Led {
public:
    virtual ~Led() = default;
    std::string name;
    uint64_t serialPos = 0;
};

class RGBLed {
public:
    virtual ~RGBLed() = default;
    std::string name;
    // LED devices driving the three channels.
    std::string red;
    std::string green;
    std::string blue;
};

class LightSensor {
public:
    virtual ~LightSensor() = default;
    std::string name;
    std::string iioDevice;
    std::string baseName;
    std::string integrationTime;
};

class GPIO {
public:
    GPIO() = default;
    GPIO(const GPIO&) = delete;
    GPIO& operator=(const GPIO&) = delete;
    virtual ~GPIO() = default;
    // 0 digital input, 1 digital output.
    virtual int getType() const = 0;

    std::string name;
    std::string device; // device carrying the line
    uint8_t line = 0;
    bool activeLow = false;
};

class DigitalIn : public GPIO {
public:
    int getType() const override { return 0; }
};

class DigitalOut : public GPIO {
public:
    ~DigitalOut() override { delete readBack; }
    int getType() const override { return 1; }

    DigitalIn* readBack = nullptr; // owned; null without read-back input
    bool openDrain = false;
};

class TempSensor {
public:
    // maxLimit value meaning "no alarm limit".
    static constexpr int32_t scmNoLimit = std::numeric_limits<int32_t>::min();

    TempSensor() = default;
    TempSensor(const TempSensor&) = delete;
    TempSensor& operator=(const TempSensor&) = delete;
    virtual ~TempSensor() { delete alarm; }

    std::string inputPath; // file the temperature monitor reads
    std::string name;
    std::string nodeName;
    std::string label;
    std::string updateInterval;
    std::string maxTemp;  // millidegrees, as text
    std::string maxHyst;  // millidegrees, as text
    int32_t maxLimit = scmNoLimit; // alarm limit in millidegrees
    DigitalOut* alarm = nullptr;   // owned; null without alarm output
};

class USBIf {
public:
    virtual ~USBIf() = default;

    // Offers a detected drive (bus number, USB device path, device node,
    // file-system label) to the interface; true when it takes it. Defined
    // with the USB drive monitor; the caller holds the holder's write lock.
    bool attachDrive(const std::string& busNum, const std::string& drvDevPath, const std::string& drvDevNode,
                     const std::string& drvLabel);

    std::string name;
    std::string dev;     // bus number "-" port path
    std::string path;
    std::string label;   // file-system label of the attached drive
    std::string devLink; // link to the attached drive's node
    std::string bus;     // dev before its first "-"
    std::string port;    // dev after its first "-"
    std::string devPath;
    std::string devNode;
    bool connected = false;
    uint8_t statusId = 0; // index of the UsbStatus value
};

// ---- holders ----------------------------------------------------------------

template <typename T>
class DevHwCfg {
public:
    using List = std::vector<T*>;

    // A holder on its own gets its own lock; DevConfig hands its lock to its
    // holders.
    explicit DevHwCfg(std::shared_ptr<std::shared_mutex> lock = nullptr)
        : mtx(lock ? std::move(lock) : std::make_shared<std::shared_mutex>())
    {
    }
    DevHwCfg(const DevHwCfg&) = delete;
    DevHwCfg& operator=(const DevHwCfg&) = delete;
    virtual ~DevHwCfg()
    {
        deleteAll(userList);
        deleteAll(defaultList);
    }

    // Deletes the user list's elements and empties it.
    virtual void cleanUser()
    {
        DevWriteLock lk(*mtx);
        cleanUserLocked();
    }

    DevReadLock readLock() const { return DevReadLock(*mtx); }
    DevWriteLock writeLock() const { return DevWriteLock(*mtx); }

    // The list readers use. The caller holds the lock.
    const List& activeList() const { return userList.empty() ? defaultList : userList; }
    List& activeList() { return userList.empty() ? defaultList : userList; }

    // Sizes; these lock for themselves.
    size_t activeSize() const
    {
        DevReadLock lk(*mtx);
        return activeList().size();
    }
    size_t defaultSize() const
    {
        DevReadLock lk(*mtx);
        return defaultList.size();
    }
    size_t userSize() const
    {
        DevReadLock lk(*mtx);
        return userList.size();
    }

    // Appending hands the element to the holder; null is ignored.
    void addDefault(std::unique_ptr<T> e) { add(defaultList, std::move(e)); }
    void addUser(std::unique_ptr<T> e) { add(userList, std::move(e)); }
    // Appends to the list that is active at the moment of the call.
    void addActive(std::unique_ptr<T> e)
    {
        DevWriteLock lk(*mtx);
        addLocked(activeList(), std::move(e));
    }

    // Calls f for each element of the active list under the shared lock.
    void forEachActive(const std::function<void(const T&)>& f) const
    {
        DevReadLock lk(*mtx);
        for (const T* e : activeList())
            f(*e);
    }

    // Guarded by the lock (see the top of this file). Fillers append at the
    // end; the holder owns every element.
    List defaultList;
    List userList;

protected:
    friend class DevConfig;

    virtual void cleanUserLocked() { deleteAll(userList); }

    // Takes the elements out of items; after the reservation nothing throws.
    static List release(std::vector<std::unique_ptr<T>>& items)
    {
        List out;
        out.reserve(items.size());
        for (auto& i : items)
            if (i)
                out.push_back(i.release());
        return out;
    }

    std::shared_ptr<std::shared_mutex> mtx;

private:
    void add(List& list, std::unique_ptr<T> e)
    {
        DevWriteLock lk(*mtx);
        addLocked(list, std::move(e));
    }
    static void addLocked(List& list, std::unique_ptr<T> e)
    {
        if (!e)
            return;
        list.push_back(e.get()); // may throw; e still owns the element then
        e.release();
    }
    static void deleteAll(List& list)
    {
        for (T* e : list)
            delete e;
        list.clear();
    }
};

// Holder of keys with the fake-keyboard flags: some key of the list has a
// key text for the synthetic keyboard.
template <typename K = KeyBase>
class DevHwCfgKey : public DevHwCfg<K> {
public:
    using DevHwCfg<K>::DevHwCfg;

    // Replaces the user list and sets fakeKbdUser, under one exclusive lock.
    void replaceUser(std::vector<std::unique_ptr<K>> items, bool fakeKbd)
    {
        auto fresh = DevHwCfg<K>::release(items);
        DevWriteLock lk(*this->mtx);
        cleanUserLocked();
        this->userList.swap(fresh);
        fakeKbdUser = fakeKbd;
    }

    std::atomic<bool> fakeKbdDefault{false}; // set by the module-settings reader
    std::atomic<bool> fakeKbdUser{false};    // set by the user-configuration reader

protected:
    friend class DevConfig;

    void cleanUserLocked() override
    {
        DevHwCfg<K>::cleanUserLocked();
        fakeKbdUser = false;
    }
};

// The user lists of keys and serial LEDs as one reading of the user
// configuration gives them (see DevConfig::replaceAllUser).
struct DevUserLists {
    std::vector<std::unique_ptr<KeyBase>> touchKeys;
    std::vector<std::unique_ptr<KeyBase>> serialKeys;
    std::vector<std::unique_ptr<Led>> serialLeds;
    bool fakeKbdTouch = false;
    bool fakeKbdSerial = false;
};

// ---- the description --------------------------------------------------------

class DevConfig {
public:
    // Size of the key map in bytes (positions 0 to 127).
    static constexpr size_t scmKeyMapSize = 16;

    DevConfig();
    virtual ~DevConfig();
    DevConfig(const DevConfig&) = delete;
    DevConfig& operator=(const DevConfig&) = delete;

    std::shared_ptr<DevHwCfgKey<KeyBase>> getTouchKeys() { return touchKeys; }
    std::shared_ptr<DevHwCfgKey<KeyBase>> getSerialKeys() { return serialKeys; }
    std::shared_ptr<DevHwCfg<Led>> getSerialLeds() { return serialLeds; }
    std::shared_ptr<DevHwCfg<RGBLed>> getRGBLeds() { return rgbLeds; }
    std::shared_ptr<DevHwCfg<LightSensor>> getLightSensors() { return lightSensors; }
    std::shared_ptr<DevHwCfg<DigitalIn>> getDIs() { return dis; }
    std::shared_ptr<DevHwCfg<DigitalOut>> getDOs() { return dos; }
    std::shared_ptr<DevHwCfg<TempSensor>> getTempSensors() { return tempSensors; }
    std::shared_ptr<DevHwCfg<USBIf>> getUSBIfs() { return usbIfs; }

    // Active touch keys plus active serial keys.
    int getKeyCount();
    size_t getLedCount();
    size_t getRGBLedCount();
    size_t getLightSensorCount();
    size_t getDICount();
    size_t getDOCount();
    size_t getTempSensorCount();
    size_t getUSBIfCount();

    // Any of the four fake-keyboard flags of the two key holders is set.
    bool useFakeKbd();
    // cleanUser on every holder, in holder order, under one exclusive lock.
    void cleanAllUser();
    // Cleans all user lists and installs the given ones, under one exclusive
    // lock, so readers see either the old or the new reading, never a mix.
    // The user keys' texts count against the callers' budget (CallerBudget),
    // in the part given (the reading's). For a reading asked for at since
    // (ChangeStamp): false, and nothing changes, when the user lists were
    // replaced after since (by a later reading, which the file service's
    // worker may run first).
    bool replaceAllUser(DevUserLists lists, CallerBudget::PartE part = CallerBudget::eCommonByRoot,
                        uint64_t since = ChangeStamp::scmEverything);
    // The user lists were changed after since.
    bool userChangedSince(uint64_t since) const;
    // The user keys' texts' cost in the user file (CallerBudget::cost), and
    // the part they count in.
    size_t userTextBytes() const;
    CallerBudget::PartE userTextPart() const;
    // What the texts of these keys would cost.
    static size_t userTextBytes(const DevUserLists& lists);
    // Fills the 16-byte key map: bit n of byte n/8 per active key position
    // (and the bad-touch key when configured); positions above 127 set nothing.
    void genKeyMap(uint8_t* map);

    // The lock shared by all holders.
    DevReadLock readLock() const { return DevReadLock(*mtx); }
    DevWriteLock writeLock() const { return DevWriteLock(*mtx); }

private:
    void cleanAllUserLocked();
    std::shared_ptr<std::shared_mutex> mtx;
    size_t userTexts = 0; // under mtx
    CallerBudget::PartE userPart = CallerBudget::eCommonByRoot; // under mtx
    uint64_t userStamp = 0; // of the latest change of the user lists (ChangeStamp), under mtx
    // Construction order; destroyed in reverse.
    std::shared_ptr<DevHwCfgKey<KeyBase>> touchKeys;
    std::shared_ptr<DevHwCfgKey<KeyBase>> serialKeys;
    std::shared_ptr<DevHwCfg<Led>> serialLeds;
    std::shared_ptr<DevHwCfg<RGBLed>> rgbLeds;
    std::shared_ptr<DevHwCfg<LightSensor>> lightSensors;
    std::shared_ptr<DevHwCfg<DigitalIn>> dis;
    std::shared_ptr<DevHwCfg<DigitalOut>> dos;
    std::shared_ptr<DevHwCfg<TempSensor>> tempSensors;
    std::shared_ptr<DevHwCfg<USBIf>> usbIfs;
};
