// The order of the device class's virtual operations is a fixed contract:
// this table pins it, and the compiler's virtual table is checked against
// the list the classes are declared from.
#include "CVlox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <string>
#include <vector>

using namespace zent;

namespace {

// The position in this table is the slot number, so an entry added, removed or moved shifts the
// expected slot of everything after it. Entries 0 to 141 belong to the base and 142 to 150 to
// CVlox. Overloads repeat their name once per slot, for example ZentReadVloxPanelRegister at 65
// and 66.
const char* const kSlotNames[] = {
    "~CZentLibBase", "~CZentLibBase (deleting)",
    "ZentAreKeysEnabled", "ZentDebug", "ZentDeleteKeyCfgFile", "ZentEnableKeys", "ZentEnableTi",
    "ZentFanControl", "ZentGetAlarm", "ZentGetDeviceType", "ZentGetDisplayBrightness",
    "ZentGetDisplayEqualizer", "ZentGetFactoryValue", "ZentGetFanEx", "ZentGetFanLog", "ZentGetFanValue",
    "ZentGetFirmwareValue", "ZentGetHardwareValue", "ZentGetKey", "ZentGetKeyCfgValue", "ZentGetKeyCount",
    "ZentGetKeyLayer", "ZentGetKeyLayerMode", "ZentGetKeyMatrix", "ZentGetKeySwitches", "ZentGetLastValue",
    "ZentGetLed", "ZentGetLedCount", "ZentGetLedMatrix", "ZentGetLibConfig", "ZentGetModuleFactoryValue",
    "ZentGetModuleFanValue", "ZentGetModuleFanValueEx", "ZentGetModuleFirmwareValue",
    "ZentGetModuleHardwareValue", "ZentGetModuleName", "ZentGetModuleStatisticsValue",
    "ZentGetModuleStatisticsValueEx", "ZentGetModuleTemperatureValue", "ZentGetPanelLock",
    "ZentGetPanelLockGroup", "ZentGetPanelLockTime", "ZentGetPanelModuleFactoryValue",
    "ZentGetPanelModuleFirmwareValue", "ZentGetPanelModuleHardwareValue", "ZentGetPanelModuleName",
    "ZentGetPanelModuleStatisticsValue", "ZentGetPanelModuleStatisticsValueEx",
    "ZentGetPanelModuleTemperatureValue", "getDeviceHeaderInfo", "ZentGetSelectedPanel",
    "ZentGetStatisticsValue", "ZentGetTemperatureEx", "ZentGetTemperatureLog", "ZentGetTemperature",
    "ZentGetUpdateMode", "ZentGetUserSerialId", "ZentGetVoltage", "ZentGetWatchdogValue", "reservedOperation",
    "ZentIsPanelLocked", "ZentIoControl", "ZentLockPanel", "ZentReadVloxCommand", "ZentReadVloxCommand256",
    "ZentReadVloxPanelRegister", "ZentReadVloxPanelRegister", "ZentReadVloxRegister", "ZentRebootFpga",
    "ZentRebootPanelModuleFpga", "ZentSelectPanel", "ZentSetDisplayBrightness", "ZentSetDisplayEqualizer",
    "ZentSetFactoryValue", "ZentSetFanValue", "ZentSetHardwareValue", "ZentSetKeyLayer", "ZentSetLed",
    "ZentSetLedMatrix", "ZentSetLibConfig", "ZentSetModuleHardwareValue", "ZentSetPanelLock",
    "ZentSetPanelLockTime", "ZentSetUpdateMode", "ZentSetUserSerialId", "ZentSetWatchdogValue",
    "ZentShutdownUps", "ZentToggleWatchdog", "ZentCPUReset", "ZentWaitForTouchEvent", "ZentWriteVloxCommand",
    "ZentWriteVloxCommand256", "ZentWriteVloxPanelRegister", "ZentWriteVloxRegister", "ZentUploadFile",
    "ZentUploadModuleFile", "ZentUploadPanelModuleFile", "ZentDownloadFile", "ZentDownloadModuleFile",
    "ZentDownloadPanelModuleFile",
    "readCommandStream", "writeCommandStream", "arbitrate",
    "checkImageBlock", "checkImageBlock", "checkImageBlock",
    "getTransferFlags", "getTransferFlags", "getTransferFlags",
    "getTransferErrorDetail", "getTransferErrorDetail", "getTransferErrorDetail",
    "getImageSize", "getImageSize", "getImageSize",
    "getUploadHeaderInfo", "getUploadHeaderInfo", "getUploadHeaderInfo",
    "getDownloadHeaderInfo", "getDownloadHeaderInfo",
    "lockTransferTarget", "lockTransferTarget", "lockTransferTarget",
    "prepareImage", "prepareImage", "prepareImage",
    "readImageBlock", "readImageBlock", "readImageBlock",
    "finishDownload",
    "readBackBlock", "readBackBlock", "readBackBlock",
    "writeImageBlock", "writeImageBlock", "writeImageBlock",
    "writeFromStream", "writeFromStream", "writeFromStream",
    "readToStream", "readToStream", "readToStream",
    // appended by CVlox
    "isValidTarget", "isValidModuleTarget", "getUpsStatusText", "getTargetStreamInfo", "readSystemModuleHeader",
    "getSystemModuleFlagA", "getSystemModuleFlagB", "readSystemModuleBlock", "getSystemModuleBlockSize",
};

// One row per operation in the two .def lists, joining the declared slot number with what the
// compiler did for the same signature.
struct Slot {
    int listed;      // slot number in the list
    std::string name;
    long vtable;     // index in the compiler's virtual table
    int arguments;   // parameter count, to tell the overloads apart
};

// Index of a virtual member function in the virtual table (Itanium C++ ABI).
template <class C, class F>
long vtableIndex(F C::*member)
{
    // A pointer to member function can't be cast to an integer, so its bytes are copied into a
    // struct of the same two-word layout. The size assertion stops the build on an ABI that
    // represents such pointers differently.
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    static_assert(sizeof member == sizeof raw);
    std::memcpy(&raw, &member, sizeof raw);
#if defined(__arm__) || defined(__aarch64__)
    // On ARM the low bit of adj marks a virtual function, because the low bit of a code address
    // can already carry meaning there. ptr is then the plain byte offset into the table: with
    // 8-byte pointers, 16 gives index 2.
    return (raw.adj & 1) ? static_cast<long>(raw.ptr / sizeof(void*)) : -1;
#else
    // Elsewhere the mark is the low bit of ptr, which holds the byte offset plus one: with 8-byte
    // pointers, 17 gives (17 - 1) / 8 = 2. A function that isn't virtual gives -1, which matches
    // no listed slot, so the test reports it.
    return (raw.ptr & 1) ? static_cast<long>((raw.ptr - 1) / sizeof(void*)) : -1;
#endif
}

// Only the type of the argument matters: the parameter pack is deduced from the function pointer
// and counted. That is why callers can pass a null pointer, which is never called.
template <class R, class... A>
constexpr int arity(R (*)(A...))
{
    return sizeof...(A);
}

// Expands both .def lists into rows, base first and CVlox second, so the vector follows the slot
// order the tests rely on.
std::vector<Slot> slotsOf()
{
    std::vector<Slot> s;
// The signature is given explicitly as the function type "result params", which picks the right
// overload when several operations share a name. A .def entry whose signature matches no member
// doesn't compile.
#define ZENT_SLOT(slot, kind, result, name, params) \
    s.push_back({slot, #name, vtableIndex<CZentLibBase, result params>(&CZentLibBase::name), \
                 arity(static_cast<result(*) params>(nullptr))});
// Same as above, but the pointer is taken from CVlox, whose own operations continue the table
// after the 142 entries of the base.
#define ZENT_VLOX_SLOT(slot, kind, result, name, params) \
    s.push_back({slot, #name, vtableIndex<CVlox, result params>(&CVlox::name), \
                 arity(static_cast<result(*) params>(nullptr))});
#include "ZentSlots.def"
#include "VloxSlots.def"
#undef ZENT_SLOT
#undef ZENT_VLOX_SLOT
    return s;
}

} // namespace

// Three sources must agree on each slot: the number in the .def list, the name table above and the
// virtual table built by the compiler.
TEST(ZentSlots, OrderOfTheVirtualOperations)
{
    static_assert(std::size(kSlotNames) == 151);
    std::vector<Slot> slots = slotsOf();
    ASSERT_EQ(slots.size(), 149u) << "142 operations of the base minus the two destructors, and nine of CVlox";
    // Counting starts at 2 because the two destructor entries hold slots 0 and 1, and no pointer
    // to a destructor can be formed to check them.
    int next = 2;
    for (const Slot& s : slots) {
        // Catches a gap, a repeated number or an entry out of order in the lists. The name check
        // can't tell swapped overloads apart, but the virtual table check can, as each index was
        // obtained through the exact signature.
        EXPECT_EQ(s.listed, next) << s.name;
        EXPECT_EQ(s.name, kSlotNames[s.listed]) << "slot " << s.listed;
        EXPECT_EQ(s.vtable, s.listed) << s.name << ": the compiler placed it elsewhere";
        ++next;
    }
}

TEST(ZentSlots, TransferStepsComeInTriplesForDeviceModuleAndPanelModule)
{
    std::vector<Slot> slots = slotsOf();
    // The vector has no rows for the destructors, so slot 103 is element 101.
    auto at = [&](int slot) -> const Slot& { return slots.at(static_cast<size_t>(slot - 2)); };
    // First slot of each triple. The order inside a triple is device, module, panel module, and
    // the growing argument count is what proves it, since the three names are equal.
    for (int first : {103, 106, 109, 112, 115, 120, 123, 126, 130, 133, 136, 139}) {
        EXPECT_EQ(at(first).name, at(first + 1).name);
        EXPECT_EQ(at(first).name, at(first + 2).name);
        // module adds one argument, panel module two
        EXPECT_EQ(at(first + 1).arguments, at(first).arguments + 1) << at(first).name;
        EXPECT_EQ(at(first + 2).arguments, at(first).arguments + 2) << at(first).name;
    }
    // Slots 118 and 119 form a pair without a device variant, so they are checked apart from the
    // triples.
    EXPECT_EQ(at(118).arguments + 1, at(119).arguments) << "download headers: module, panel module";
    EXPECT_EQ(at(65).arguments + 1, at(66).arguments) << "panel register: selected, given panel";
}
