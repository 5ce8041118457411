// The modules behind a panel's link: the exchange that reaches them, their
// versions, factory data and data blocks, the panel data block and its cache,
// the panel flags, the link version, and the preparation of a panel image.
#include "PanelManager.h"

#include "CVlox.h"
#include "Ioctl.h"
#include "PanelCommands.h"

#include <cstring>

namespace zent {

using namespace panelcmd;

namespace {

// The p2 argument of both the read and the write of the panel flags; readPanelFlags and
// setPanelFlag have to agree on it.
constexpr uint8_t kPanelP2 = 3;
constexpr uint8_t kDataBlockP2 = 4;
// Index of the header read under kModuleBlock. The same command with index 0 reads the module's
// data block instead.
constexpr uint16_t kHeaderBlockIndex = 16;
// Length of the whole flags answer. setPanelFlag sends all 16 bytes back although the flags
// themselves sit in byte 1.
constexpr uint32_t kFlagsLength = 16;

} // namespace

// Checks the link on both sides of the choose command, because the choice itself may fail to leave
// a usable link. Without linkChecks only the command is sent. As in the other commands sent
// between taking and giving back the access lock, the last argument is false; calls made outside
// pass true.
Code PanelManager::choosePanelHeld(uint8_t panel, bool linkChecks)
{
    Code rc = linkChecks ? checkPanelLink(panel, false) : kOk;
    if (rc == kOk)
        rc = owner.ZentWriteVloxCommand(kChoosePanel, 0, panel, 0, nullptr, 0, kDefaultTimeout, false);
    if (rc == kOk && linkChecks)
        rc = checkPanelLink(panel, false);
    return rc;
}

// Common path of the module reads: the command is handed to exchange as a callback, so it runs
// inside the exchange and does not choose the panel itself. A null buffer is accepted only with
// length 0.
Code PanelManager::moduleRead(uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, void* out,
                              uint32_t length, bool linkChecks)
{
    if (panel >= kPanels || (!out && length > 0))
        return kInvalidParameter;
    return exchange(panel, linkChecks, [&] {
        return owner.ZentReadVloxCommand(command, index, p1, p2, out, length, kDefaultTimeout, false);
    });
}

// The range check comes first, so the two panel queries never see a number of kPanels or above.
// kOk means the panel is neither local nor a converter.
Code PanelManager::refuseLocalOrConverter(uint8_t panel)
{
    if (panel >= kPanels)
        return kInvalidParameter;
    return isLocalPanel(panel) || isConverter(panel) ? kUnsupported : kOk;
}

// Holds the access lock over the choice of the panel and both module reads. A failure of any kind
// is reported as false, so a caller cannot tell an absent module from a broken link. Once the lock
// is taken there is no early return, which keeps the unlock below on every path.
bool PanelManager::isPanelModulePresent(uint8_t panel, uint8_t module)
{
    if (panel >= kPanels || lockPanelAccess() != kOk)
        return false;
    bool present = false;
    Code rc = checkPanelLink(panel, false);
    if (rc == kOk)
        rc = owner.ZentWriteVloxCommand(kChoosePanel, 0, panel, 0, nullptr, 0, kDefaultTimeout, false);
    if (rc == kOk) {
        if (checkPanelLink(panel, false) == kOk) {
            // Only the success of this read counts and the content is dropped. Four bytes is the
            // length factoryDataLength gives for index 0x100.
            uint8_t word[4];
            present = owner.ZentReadVloxCommand(kFactoryData, 0x100, module, 0, word, sizeof word, kDefaultTimeout,
                                                false) == kOk;
        }
        // A module that did not answer is asked for its version once, which
        // it may need to wake up; the answer itself is of no interest.
        if (!present && checkPanelLink(panel, false) == kOk) {
            uint8_t block[kModuleVersionBlockSize];
            (void)owner.ZentReadVloxCommand(kModuleVersion, 0, module, 0, block, sizeof block, kDefaultTimeout, false);
        }
    }
    // If the lock cannot be given back, even a module that answered is reported as absent.
    if (unlockPanelAccess() != kOk)
        present = false;
    return present;
}

// Decodes the version block into out and copies it unchanged to raw, if given, which needs room
// for kModuleVersionBlockSize bytes. On failure both stay untouched. Unlike
// readPanelModuleVersionBlock it does not refuse local panels or converters.
Code PanelManager::readPanelModuleVersion(uint8_t panel, uint8_t module, ModuleVersion& out, uint8_t* raw)
{
    uint8_t block[kModuleVersionBlockSize] = {};
    Code rc = moduleRead(panel, kModuleVersion, 0, module, 0, block, sizeof block);
    if (rc != kOk)
        return rc;
    out = moduleVersionOf(block);
    if (raw)
        std::memcpy(raw, block, sizeof block);
    return kOk;
}

Code PanelManager::readPanelModuleVersionBlock(uint8_t panel, uint8_t module, uint8_t out[kModuleVersionBlockSize])
{
    Code rc = refuseLocalOrConverter(panel);
    if (rc != kOk)
        return rc;
    return moduleRead(panel, kModuleVersion, 0, module, 0, out, kModuleVersionBlockSize);
}

Code PanelManager::readModuleCommand(uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                                     void* out, uint32_t length)
{
    Code rc = refuseLocalOrConverter(panel);
    if (rc != kOk)
        return rc;
    return moduleRead(panel, command, index, p1, p2, out, length);
}

// Gives the fixed answer length of each known index. 0 marks an unknown one: 0x500 gives 41, but
// 0x600 gives 0, which readPanelModuleFactoryData turns into kInvalidParameter before anything is
// sent.
uint32_t PanelManager::factoryDataLength(uint16_t index)
{
    switch (index) {
    case 0x100: return 4;
    case 0x200: return 6;
    case 0x300: return 8;
    case 0x400: return 12;
    case 0x500: return 41;
    case 0x700: return 6;
    default: return 0;
    }
}

// The caller passes no buffer size, so out must hold at least factoryDataLength(index) bytes, up
// to 41.
Code PanelManager::readPanelModuleFactoryData(uint8_t panel, uint8_t module, uint16_t index, uint8_t* out)
{
    const uint32_t length = factoryDataLength(index);
    if (length == 0 || !out)
        return kInvalidParameter;
    return readModuleCommand(panel, kFactoryData, index, module, 0, out, length);
}

// Works in three stages: presence, read, then a check of the content. If the last one fails, out
// already holds the block that was read, so its content counts only with kOk.
Code PanelManager::readModuleDataBlock(uint8_t panel, uint8_t module, void* out, uint32_t size)
{
    if (!out || size == 0)
        return kInvalidParameter;
    Code rc = refuseLocalOrConverter(panel);
    if (rc != kOk)
        return rc;
    if (!isPanelModulePresent(panel, module))
        return kNotConnected;
    rc = moduleRead(panel, kModuleBlock, 0, module, 0, out, size);
    if (rc != kOk)
        return rc;
    return checkModuleDataBlock(module, static_cast<const uint8_t*>(out), size);
}

// Goes without the presence query of readModuleDataBlock; an absent module shows up as the error
// of the read itself.
Code PanelManager::readModuleHeaderBlock(uint8_t panel, uint8_t module, void* out, uint32_t size)
{
    if (!out || size == 0)
        return kInvalidParameter;
    Code rc = readModuleCommand(panel, kModuleBlock, kHeaderBlockIndex, module, 0, out, size);
    if (rc != kOk)
        return rc;
    return checkHeadBlock(static_cast<const uint8_t*>(out), size);
}

// Only module 0 depends on the link chip. For an unknown module size keeps its former value.
Code PanelManager::moduleBlockSize(uint8_t panel, uint8_t module, uint32_t& size)
{
    switch (module) {
    case 0: size = isLinkChipCode4(panel) ? 256 : 1024; return kOk;
    case 1:
    case 2: size = 2048; return kOk;
    case 3: size = 1024; return kOk;
    default: return kInvalidParameter;
    }
}

// ---- panel data block ------------------------------------------------------------

Code PanelManager::readPanelDataBlock(uint8_t panel, uint8_t out[kPanelDataBlockSize])
{
    if (panel >= kPanels || !out)
        return kInvalidParameter;
    if (isConverter(panel))
        return kUnsupported;
    // The time is taken before the device is asked, so a block stamped with it below counts as
    // slightly older than it is, never as younger.
    const uint32_t now = cacheClockMs();
    CacheStamp& stamp = panelBlockStamps[panel];
    bool cached = false;
    if (stamp.fresh(now, kPanelBlockMaxAgeMs)) {
        // The cached block stands only while the panel is still there with
        // its own identification.
        uint8_t status = 0;
        uint32_t ident = 0;
        Code rc = owner.ZentReadVloxPanelRegister(panel, kStatusRegister, &status, 1, true);
        if (rc == kOk)
            rc = owner.ZentReadVloxPanelRegister(panel, kIdentRegister, &ident, 4, true);
        // A failed register read ends the call with its error instead of falling through to the
        // block read. The stamp is dropped, so the next call cannot answer from the cache.
        if (rc != kOk) {
            stamp.drop();
            return rc;
        }
        // Both conditions must hold: status bit 0x02 is set, and the upper half of the
        // identification is not the placeholder. For ident 0x12345678 the value compared is
        // 0x1234.
        if ((status & 0x02) && (ident >> 16) != kPlaceholderChipId) {
            std::memcpy(out, panelBlocks[panel], kPanelDataBlockSize);
            cached = true;
        } else {
            stamp.drop(); // read afresh below: a filled block or an error
        }
    }
    if (!cached) {
        Code rc = checkPanelLink(panel, true);
        if (rc != kOk)
            return rc;
        rc = owner.ZentReadVloxCommand256(kBlock, 0, panel, kDataBlockP2, out, kPanelDataBlockSize, kDefaultTimeout,
                                          true);
        if (rc != kOk)
            return rc;
        // Kept before the marker is checked, so a block without marker is cached too. Fresh and
        // cached blocks then pass the same check below and give the same kOk or kNotFound.
        std::memcpy(panelBlocks[panel], out, kPanelDataBlockSize);
        stamp.stamp(now);
    }
    return hasDataBlockMarker(out) ? kOk : kNotFound;
}

// Forces the next readPanelDataBlock to ask the device. writeImageBlock calls it for target 1000,
// whose writes could make the cached block stale. A panel out of range is ignored.
void PanelManager::invalidatePanelDataBlock(uint8_t panel)
{
    if (panel < kPanels)
        panelBlockStamps[panel].drop();
}

// ---- panel flags and link version -----------------------------------------------

Code PanelManager::readPanelFlags(uint8_t n, uint8_t& panel, uint8_t* data, uint32_t length)
{
    // Flags 0 to 4 exist; the limit also keeps the callers' shifts within byte 1.
    if (n > 4)
        return kInvalidParameter;
    // The selection is read once and handed back through panel, so setPanelFlag writes to the
    // panel the flags came from even if the selection changes in between.
    const uint8_t s = selectedPanel;
    panel = s;
    if (isLocalPanel(s))
        return kUnsupported;
    ModuleVersion link{};
    // The flags are offered only where module 1 reports link chip code 6. A version that cannot be
    // read counts as unsupported as well, not as a link error.
    if (readPanelModuleVersion(s, 1, link) != kOk || linkChipCodeOf(link.code) != 6)
        return kUnsupported;
    Code rc = checkPanelLink(s, true);
    if (rc != kOk)
        return rc;
    return owner.ZentReadVloxCommand(kPanelReset, 0, s, kPanelP2, data, length, kDefaultTimeout, true);
}

// Picks bit n of byte 1. With data[1] = 0x12, flag 4 is true (0x12 >> 4 is 1) and flag 2 is false
// (0x12 >> 2 is 4, whose lowest bit is 0). On failure value is left alone.
Code PanelManager::getPanelFlag(uint8_t n, bool& value)
{
    uint8_t s = 0;
    uint8_t data[kFlagsLength] = {};
    Code rc = readPanelFlags(n, s, data, sizeof data);
    if (rc == kOk)
        value = (data[1] >> n & 1) != 0;
    return rc;
}

// Reads the whole answer, changes one bit and writes everything back, so the other flags and bytes
// keep the values just read.
Code PanelManager::setPanelFlag(uint8_t n, bool value)
{
    uint8_t s = 0;
    uint8_t data[kFlagsLength] = {};
    Code rc = readPanelFlags(n, s, data, sizeof data);
    if (rc != kOk)
        return rc;
    // Clears the bit first, then sets it if asked. From 0x05, setting flag 1 gives 0x07 and
    // clearing flag 2 gives 0x01.
    data[1] = static_cast<uint8_t>((data[1] & ~(1u << n)) | (value ? 1u << n : 0u));
    rc = checkPanelLink(s, true);
    if (rc != kOk)
        return rc;
    return owner.ZentWriteVloxCommand(kPanelReset, 0, s, kPanelP2, data, sizeof data, kDefaultTimeout, true);
}

Code PanelManager::readLinkVersion(uint8_t index, uint8_t out[6])
{
    if ((index != 0 && index != 16) || !out)
        return kInvalidParameter;
    uint8_t b[4] = {};
    // Link checks are requested only for index 16; index 0 is read without them.
    Code rc = moduleRead(selectedPanel, kLinkData, index, 0, 0, b, sizeof b, index == 16);
    if (rc != kOk)
        return rc;
    // The four bytes are split into eight half bytes and regrouped as 1, 2, 2, 1, 1, 1. The bytes
    // 12 34 56 78 (hex) become 01 23 45 06 07 08.
    uint8_t h[8];
    for (int i = 0; i < 4; ++i) {
        h[2 * i] = b[i] >> 4;
        h[2 * i + 1] = b[i] & 0x0F;
    }
    out[0] = h[0];
    out[1] = static_cast<uint8_t>(h[1] << 4 | h[2]);
    out[2] = static_cast<uint8_t>(h[3] << 4 | h[4]);
    out[3] = h[5];
    out[4] = h[6];
    out[5] = h[7];
    return kOk;
}

// ---- panel firmware images --------------------------------------------------------

Code PanelManager::prepareImage(uint32_t target, uint8_t panel, uint8_t module, uint8_t* image, uint32_t size)
{
    const bool valid = (target == 0 && (module <= 2 || module == 4)) || (target == 1000 && module <= 3);
    if (!valid || panel >= kPanels)
        return kInvalidParameter;
    // These images need no change to their header. The buffer is not looked at, so a null image
    // passes here.
    if (target == 1000 || module == 4)
        return kOk;
    // Modules 0 and 1 are counted only on link chips of the group; module 2 always goes on.
    if (module != 2 && !isLinkChipInGroup(panel))
        return kOk;
    if (!image || size < kImageHeaderEnd)
        return kInvalidUserBuffer;
    // One access lock for the whole read: the version block read takes and
    // gives back the lock itself, and nothing here holds it around that.
    uint8_t block[kModuleVersionBlockSize];
    // A version that cannot be read is no error: countOnImageHeader then gets null in place of the
    // installed block. The buffer has no initial value, so it may be passed on only after a
    // successful read.
    const bool installed = readPanelModuleVersionBlock(panel, module, block) == kOk;
    countOnImageHeader(image, installed ? block : nullptr);
    return kOk;
}

} // namespace zent
