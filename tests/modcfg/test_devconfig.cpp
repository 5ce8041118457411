// The device description: active lists, counts, fake-keyboard flags, the
// key map and ownership of elements.
#include "ModCfgTestUtil.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

using modcfg_test::describe;

namespace {

// Checks DevConfig and its holders from outside: the tests fill default and user lists, then
// compare counts, flags, the key map and the text from describe(). The rule behind most of them is
// that a non-empty user list hides the default list of the same holder, and that clearing it
// brings the defaults back. Settings written here go to the one SettingsDB instance and outlive a
// test, so tests that depend on the bad-touch-key support set it first and switch it off
// afterwards.
void setCfg(const char* name, const std::string& value)
{
    SettingsDB::getInstance()->getCfgMap()->getAt(name)->setStr(value);
}

// hasChar follows from the text, so a key made without text prints as its bare position.
std::unique_ptr<KeyBase> touchKey(uint64_t pos, const std::string& text = "")
{
    auto k = std::make_unique<TouchKey>();
    k->keyPos = pos;
    k->keyChar = text;
    k->hasChar = !text.empty();
    return k;
}

std::unique_ptr<KeyBase> serialKey(uint64_t pos, uint64_t serialPos)
{
    auto k = std::make_unique<SerialKey>();
    k->keyPos = pos;
    k->serialPos = serialPos;
    return k;
}

template <typename T>
std::unique_ptr<T> make() { return std::make_unique<T>(); }

// The 0xAA fill makes any byte that genKeyMap() leaves unwritten show up, so a comparison with
// zeros also proves that it clears the map.
std::array<uint8_t, 16> keyMap(DevConfig& dev)
{
    std::array<uint8_t, 16> m;
    m.fill(0xAA);
    dev.genKeyMap(m.data());
    return m;
}

TEST(DevConfig, EmptyDescription)
{
    setCfg(ParamNames::KvrBadTouchKeySupport, "0");
    DevConfig dev;
    EXPECT_EQ(dev.getKeyCount(), 0);
    EXPECT_EQ(dev.getLedCount() + dev.getRGBLedCount() + dev.getLightSensorCount() + dev.getDICount() +
                  dev.getDOCount() + dev.getTempSensorCount() + dev.getUSBIfCount(),
              0u);
    EXPECT_FALSE(dev.useFakeKbd());
    std::array<uint8_t, 16> zero{};
    EXPECT_EQ(keyMap(dev), zero);

    // The settings are read at each genKeyMap() call, so the same object now gives another map.
    // Position 9 is byte 9 / 8 = 1, bit 9 % 8 = 1, hence the value 2.
    setCfg(ParamNames::KvrBadTouchKeySupport, "1");
    setCfg(ParamNames::KvrBadTouchKeyPos, "9");
    auto m = keyMap(dev);
    zero[1] = 2;
    EXPECT_EQ(m, zero);
    setCfg(ParamNames::KvrBadTouchKeySupport, "0");
}

TEST(DevConfig, CountsFollowTheActiveList)
{
    DevConfig dev;
    dev.getTouchKeys()->addDefault(touchKey(0));
    dev.getTouchKeys()->addDefault(touchKey(1));
    dev.getSerialKeys()->addDefault(serialKey(64, 0));
    dev.getSerialLeds()->addDefault(make<Led>());
    dev.getSerialLeds()->addDefault(make<Led>());
    dev.getRGBLeds()->addDefault(make<RGBLed>());
    dev.getLightSensors()->addDefault(make<LightSensor>());
    dev.getDIs()->addDefault(make<DigitalIn>());
    dev.getDOs()->addDefault(make<DigitalOut>());
    dev.getDOs()->addDefault(make<DigitalOut>());
    dev.getTempSensors()->addDefault(make<TempSensor>());
    dev.getUSBIfs()->addDefault(make<USBIf>());
    // The key count is the sum of both key holders: two touch keys and one serial key.
    EXPECT_EQ(dev.getKeyCount(), 3);
    EXPECT_EQ(dev.getLedCount(), 2u);
    EXPECT_EQ(dev.getRGBLedCount(), 1u);
    EXPECT_EQ(dev.getLightSensorCount(), 1u);
    EXPECT_EQ(dev.getDICount(), 1u);
    EXPECT_EQ(dev.getDOCount(), 2u);
    EXPECT_EQ(dev.getTempSensorCount(), 1u);
    EXPECT_EQ(dev.getUSBIfCount(), 1u);

    // One user element hides the whole default list of its holder.
    dev.getTouchKeys()->addUser(touchKey(5, "A"));
    dev.getTouchKeys()->fakeKbdUser = true;
    dev.getSerialLeds()->addUser(make<Led>());
    dev.getDOs()->addUser(make<DigitalOut>());
    // Hiding works per holder: one user touch key replaces two defaults, while the default serial
    // key still counts, so 1 + 1 = 2.
    EXPECT_EQ(dev.getKeyCount(), 2);
    EXPECT_EQ(dev.getLedCount(), 1u);
    EXPECT_EQ(dev.getDOCount(), 1u);
    // Twelve characters reach just past the serial key's position, which shows the user touch key
    // next to the default serial key and leaves out the other sections.
    EXPECT_EQ(describe(dev).substr(0, 12), "T[5'A'] S[64");
    EXPECT_TRUE(dev.useFakeKbd());

    dev.cleanAllUser();
    EXPECT_EQ(dev.getKeyCount(), 3);
    EXPECT_EQ(dev.getLedCount(), 2u);
    EXPECT_EQ(dev.getDOCount(), 2u);
    EXPECT_EQ(dev.getTouchKeys()->userSize() + dev.getSerialLeds()->userSize() + dev.getDOs()->userSize(), 0u);
    EXPECT_FALSE(dev.useFakeKbd());
}

TEST(DevConfig, FakeKeyboardFlags)
{
    // No flag, each flag alone, then all four: a flag left out of the result would fail in its own
    // row.
    struct Case {
        bool touchDefault, touchUser, serialDefault, serialUser;
    } cases[] = {{false, false, false, false}, {true, false, false, false}, {false, true, false, false},
                 {false, false, true, false},  {false, false, false, true}, {true, true, true, true}};
    for (const auto& c : cases) {
        DevConfig dev;
        dev.getTouchKeys()->fakeKbdDefault = c.touchDefault;
        dev.getTouchKeys()->fakeKbdUser = c.touchUser;
        dev.getSerialKeys()->fakeKbdDefault = c.serialDefault;
        dev.getSerialKeys()->fakeKbdUser = c.serialUser;
        EXPECT_EQ(dev.useFakeKbd(), c.touchDefault || c.touchUser || c.serialDefault || c.serialUser);
        // Cleaning the user lists clears only the user flags.
        dev.cleanAllUser();
        EXPECT_EQ(dev.getTouchKeys()->fakeKbdDefault.load(), c.touchDefault);
        EXPECT_EQ(dev.getSerialKeys()->fakeKbdDefault.load(), c.serialDefault);
        EXPECT_FALSE(dev.getTouchKeys()->fakeKbdUser.load());
        EXPECT_FALSE(dev.getSerialKeys()->fakeKbdUser.load());
        EXPECT_EQ(dev.useFakeKbd(), c.touchDefault || c.serialDefault);
    }
}

// Position p sets bit p % 8 of byte p / 8. Thus 70 gives byte 8, bit 6, value 64, and 127 gives
// the top bit of the last byte, value 128.
TEST(DevConfig, KeyMapBits)
{
    setCfg(ParamNames::KvrBadTouchKeySupport, "0");
    DevConfig dev;
    dev.getTouchKeys()->addDefault(touchKey(0));
    dev.getTouchKeys()->addDefault(touchKey(70));
    dev.getSerialKeys()->addDefault(serialKey(127, 0));
    auto m = keyMap(dev);
    std::array<uint8_t, 16> expect{};
    expect[0] = 1;
    expect[8] = 64;
    expect[15] = 128;
    EXPECT_EQ(m, expect);

    // The user list replaces the defaults in the map too.
    dev.getSerialKeys()->addUser(serialKey(9, 0));
    // The user key at 9 hides the default at 127, so byte 15 is cleared and byte 1 gets bit 1. The
    // touch keys at 0 and 70 stay, since their holder has no user list.
    expect[15] = 0;
    expect[1] = 2;
    EXPECT_EQ(keyMap(dev), expect);
}

// The map is exactly 16 bytes: positions beyond it must not write (checked
// by the address sanitizer on a heap buffer of that size).
TEST(DevConfig, KeyMapOutOfRangePositions)
{
    DevConfig dev;
    // 128 is the first position outside the map. The larger ones catch a narrowing before the
    // range check: 1 << 32 cut to 32 bits would be 0, and all ones would turn into -1, both below
    // 128.
    for (uint64_t pos : {uint64_t{128}, uint64_t{135}, uint64_t{1000}, uint64_t{1} << 32, ~uint64_t{0}})
        dev.getTouchKeys()->addDefault(touchKey(pos));
    dev.getSerialKeys()->addDefault(serialKey(static_cast<uint64_t>(int64_t{-1}), 0));
    // The position from the settings needs the same range check at both ends: below zero, just
    // past the last bit 127, and the largest 32-bit int.
    for (const char* badPos : {"-1", "128", "2147483647"}) {
        setCfg(ParamNames::KvrBadTouchKeySupport, "1");
        setCfg(ParamNames::KvrBadTouchKeyPos, badPos);
        // This form of new leaves the bytes uninitialised, so the zeros expected below must come
        // from genKeyMap() itself.
        std::unique_ptr<uint8_t[]> map(new uint8_t[DevConfig::scmKeyMapSize]);
        dev.genKeyMap(map.get());
        for (size_t i = 0; i < DevConfig::scmKeyMapSize; ++i)
            EXPECT_EQ(map[i], 0) << badPos << " byte " << i;
    }
    setCfg(ParamNames::KvrBadTouchKeySupport, "0");
    // A null map must be accepted; the test passes here if the call returns.
    dev.genKeyMap(nullptr);
}

// Destruction counters for owned sub-elements.
int gInputsGone = 0;
int gOutputsGone = 0;
// Deleting through a DigitalIn pointer reaches this counter because the base destructor is
// virtual, which override makes the compiler check.
struct CountedIn : DigitalIn {
    ~CountedIn() override { ++gInputsGone; }
};
struct CountedOut : DigitalOut {
    ~CountedOut() override { ++gOutputsGone; }
};

TEST(DevConfig, OwnedSubElementsGoWithTheirOwner)
{
    // The counters are globals, so they are reset in case the test is repeated in one process.
    gInputsGone = gOutputsGone = 0;
    auto* out = new DigitalOut;
    out->readBack = new CountedIn;
    delete out;
    EXPECT_EQ(gInputsGone, 1);

    // Deletion has to pass down two levels, from sensor to alarm to the alarm's read-back input:
    // one output goes, and the input count rises from 1 to 2.
    auto* sensor = new TempSensor;
    auto* alarm = new CountedOut;
    alarm->readBack = new CountedIn;
    sensor->alarm = alarm;
    delete sensor;
    EXPECT_EQ(gOutputsGone, 1);
    EXPECT_EQ(gInputsGone, 2);

    // A holder deletes its elements of both lists.
    {
        DevHwCfg<DigitalIn> holder;
        holder.addDefault(std::make_unique<CountedIn>());
        holder.addUser(std::make_unique<CountedIn>());
        // A null element is dropped on adding, so the user list still holds one.
        holder.addUser(nullptr);
        EXPECT_EQ(holder.userSize(), 1u);
        // Only the user element is deleted here, giving 3; the default one follows when the holder
        // leaves the scope, giving 4.
        holder.cleanUser();
        EXPECT_EQ(gInputsGone, 3);
        EXPECT_EQ(holder.defaultSize(), 1u);
    }
    EXPECT_EQ(gInputsGone, 4);
}

// Holders are shared, so a caller may keep one after its DevConfig is gone. The lock taken through
// it must therefore not depend on the DevConfig's lifetime.
TEST(DevConfig, HolderOutlivesTheDescription)
{
    std::shared_ptr<DevHwCfgKey<KeyBase>> keys;
    std::shared_ptr<DevHwCfg<USBIf>> usb;
    {
        DevConfig dev;
        dev.getTouchKeys()->addDefault(touchKey(3, "X"));
        dev.getUSBIfs()->addDefault(make<USBIf>());
        keys = dev.getTouchKeys();
        usb = dev.getUSBIfs();
    }
    // The holders and their shared lock are still usable.
    EXPECT_EQ(keys->activeSize(), 1u);
    std::string text;
    keys->forEachActive([&](const KeyBase& k) { text = k.keyChar; });
    EXPECT_EQ(text, "X");
    // Elements are changed under the write lock. lk is declared after usb, so it is released
    // before the last reference to the holder goes.
    auto lk = usb->writeLock();
    usb->activeList().front()->connected = true;
}

TEST(DevConfig, ReplacingUserListsAsAWhole)
{
    DevConfig dev;
    dev.getTouchKeys()->addDefault(touchKey(0));
    dev.getRGBLeds()->addUser(make<RGBLed>());
    DevUserLists lists;
    lists.touchKeys.push_back(touchKey(1, "A"));
    // Null entries are skipped in a bulk replacement as well; the text below shows a single touch
    // key.
    lists.touchKeys.push_back(nullptr);
    lists.serialKeys.push_back(serialKey(64, 3));
    lists.serialLeds.push_back(make<Led>());
    lists.fakeKbdTouch = true;
    // Every user list is replaced, also those left empty in lists: the RGB LED added above
    // disappears although nothing here names it.
    dev.replaceAllUser(std::move(lists));
    EXPECT_EQ(describe(dev), "T[1'A'] S[64@3] L[0]");
    EXPECT_TRUE(dev.getTouchKeys()->fakeKbdUser.load());
    EXPECT_FALSE(dev.getSerialKeys()->fakeKbdUser.load());
    EXPECT_EQ(dev.getRGBLedCount(), 0u);

    std::vector<std::unique_ptr<KeyBase>> serial;
    serial.push_back(serialKey(65, 4));
    // Replaces the list and flag of this one holder; the touch key and LED set before stay in the
    // text.
    dev.getSerialKeys()->replaceUser(std::move(serial), true);
    EXPECT_EQ(describe(dev), "T[1'A'] S[65@4] L[0]");
    EXPECT_TRUE(dev.getSerialKeys()->fakeKbdUser.load());

    // Empty lists work like a cleanup: the default touch key at 0 shows again and both user flags
    // are off.
    dev.replaceAllUser(DevUserLists{});
    EXPECT_EQ(describe(dev), "T[0]");
    EXPECT_FALSE(dev.useFakeKbd());
}

// addActive() appends to whichever list is active at the time: to the defaults while there is no
// user element, and to the user list once one exists.
TEST(DevConfig, AppendToTheActiveList)
{
    DevHwCfg<TempSensor> holder;
    holder.addActive(make<TempSensor>());
    EXPECT_EQ(holder.defaultSize(), 1u);
    holder.addUser(make<TempSensor>());
    holder.addActive(make<TempSensor>());
    EXPECT_EQ(holder.userSize(), 2u);
    EXPECT_EQ(holder.defaultSize(), 1u);
}

} // namespace
