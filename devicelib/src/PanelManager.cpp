// The panel manager: selection, panel links and link chips, the panel access
// lock, the version block, panel resets, the panel lock and the display.
#include "PanelManager.h"

#include "ByteOrder.h"
#include "CVlox.h"
#include "Ioctl.h"
#include "PanelCommands.h"

#include <cstdlib>
#include <cstring>

namespace zent {

using namespace panelcmd;

namespace {

// Eight characters without a terminating NUL, so it has to be compared by length and not as a
// string.
constexpr char kVersionMagic[8] = {'V', 'e', 'r', 's', 'i', 'o', 'n', ':'};
constexpr uint32_t kLockGroupOffset = 144;
constexpr uint8_t kVersionBlockP1 = 2;
constexpr uint8_t kControlP2 = 1;
constexpr uint8_t kPanelP2 = 3;
constexpr uint32_t kResetLength = 16;

} // namespace

// An unset and an empty XDG_CONFIG_HOME are treated alike: both fall back to HOME, and without
// HOME the path becomes /root/.config/kvr/zent/panel.conf. The initialiser needs the zent:: prefix
// because the member libConfig hides the function of the same name.
PanelManager::PanelManager(CVlox& owner, uint8_t localPanel)
    : owner(owner)
    , localPanel(localPanel)
    , libConfig(&zent::libConfig())
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
        configPath = xdg;
    if (configPath.empty()) {
        const char* home = std::getenv("HOME");
        configPath = home ? home : "/root";
        configPath += "/.config";
    }
    configPath += "/kvr/zent/panel.conf";
    panelLockSem = std::make_unique<NamedSemaphore>(kPanelLockSemaphore);
}

// The semaphore is closed, never removed: other processes may hold it.
PanelManager::~PanelManager() = default;

uint8_t PanelManager::platformCodeOf() const
{
    return owner.platformCode();
}

Code PanelManager::selectPanel(uint8_t panel)
{
    // This bound also protects the code that shifts 1 by selectedPanel into a 16-bit word or
    // indexes by it: panel 15 still fits as 0x8000.
    if (panel >= kPanels)
        return kInvalidParameter;
    selectedPanel = panel;
    return kOk;
}

Code PanelManager::selectPanelInHardware(uint8_t panel)
{
    if (panel >= kPanels)
        return kInvalidParameter;
    return owner.ZentWriteVloxRegister(CVlox::kPanelSelectRegister, &panel, 1, false);
}

// ---- links and link chips -----------------------------------------------------

Code PanelManager::checkPanelLink(uint8_t panel, bool arbitrate)
{
    uint8_t status = 0;
    Code rc = owner.ZentReadVloxPanelRegister(panel, kStatusRegister, &status, 1, arbitrate);
    if (rc != kOk)
        return rc;
    // Presence is tested before the link, so an absent panel is never reported as merely
    // disconnected. A status of 0x03 passes, 0x02 gives kNotConnected, and 0x01 or 0x00 gives
    // kNoDevice.
    if (!(status & 0x02))
        return kNoDevice;
    if (!(status & 0x01))
        return kNotConnected;
    return kOk;
}

// Errors count as true on purpose of the callers' refusal: readBrightness and readEqualizer answer
// kUnsupported for such a panel and go no further.
bool PanelManager::isConverter(uint8_t panel)
{
    if (checkPanelLink(panel, true) != kOk)
        return true;
    uint32_t ident = 0;
    if (owner.ZentReadVloxPanelRegister(panel, kIdentRegister, &ident, 4, true) != kOk)
        return true;
    return (ident >> 16) == kConverterChipId;
}

bool PanelManager::hasPlaceholderId(uint8_t panel)
{
    uint32_t ident = 0;
    return owner.ZentReadVloxPanelRegister(panel, kIdentRegister, &ident, 4, true) == kOk &&
           (ident >> 16) == kPlaceholderChipId;
}

Code PanelManager::readLinkChip(uint8_t panel, LinkChipInfo& out)
{
    Code rc = checkPanelLink(panel, true);
    if (rc != kOk)
        return rc;
    uint32_t ident = 0;
    rc = owner.ZentReadVloxPanelRegister(panel, kIdentRegister, &ident, 4, true);
    if (rc != kOk)
        return rc;
    // Both fields are stored before the chip id is decoded, so they are filled in even when the
    // decoding returns an error. An ident of 0x12340215 splits into id 0x1234, revision 2 and
    // version 0x15.
    out.revision = static_cast<uint8_t>(ident >> 8 & 0x0F);
    out.version = static_cast<uint8_t>(ident);
    return linkChipCodeOfId(static_cast<uint16_t>(ident >> 16), out.code);
}

bool PanelManager::isLinkChipCode(uint8_t panel, unsigned code)
{
    LinkChipInfo chip{};
    // The result has to be tested first, because after a failure chip.code need not describe the
    // panel.
    return readLinkChip(panel, chip) == kOk && linkChipCodeOf(chip.code) == code;
}

bool PanelManager::isLinkChipInGroup(uint8_t panel)
{
    LinkChipInfo chip{};
    if (readLinkChip(panel, chip) != kOk)
        return false;
    unsigned code = linkChipCodeOf(chip.code);
    // Code 1 belongs to the group from revision 2 on; codes 2 to 6 belong to it at any revision.
    return (code == 1 && chip.revision >= 2) || (code >= 2 && code <= 6);
}

bool PanelManager::isLinkChipCode1(uint8_t panel)
{
    LinkChipInfo chip{};
    return readLinkChip(panel, chip) == kOk && linkChipCodeOf(chip.code) == 1 && chip.revision > 1;
}

// ---- panel access lock ----------------------------------------------------------

Code PanelManager::lockPanelAccess()
{
    sem_t* sem = panelLockSem->get();
    if (!sem)
        return kAccessDenied;
    // The semaphore comes first and the controller claim second, so processes queue here, for at
    // most kAccessWaitMs, before they ask for the claim.
    Code rc = waitSemaphoreMs(sem, kAccessWaitMs);
    if (rc != kOk)
        return rc;
    rc = owner.arbitrate(true);
    // Without the claim the semaphore must be given back at once. The caller sees an error and
    // will not unlock, so keeping it would block the other users of the semaphore.
    if (rc != kOk) {
        accessHeld = false;
        postSemaphore(sem);
        return rc;
    }
    accessHeld = true;
    return kOk;
}

Code PanelManager::unlockPanelAccess()
{
    // Without the lock there is neither a claim nor a semaphore of ours to
    // give back; releasing anyway would hand back another holder's.
    if (!accessHeld)
        return kOk;
    // Released in the reverse order of taking: the claim goes before the semaphore, so the next
    // process to get through finds it given up. Its result is kept until the end, because the
    // semaphore has to be posted even if this fails.
    Code released = owner.arbitrate(false);
    sem_t* sem = panelLockSem->get();
    // Cleared whatever the outcome, so a second unlock does nothing instead of posting the
    // semaphore twice.
    accessHeld = false;
    if (!sem)
        return kAccessDenied;
    if (postSemaphore(sem) != kOk)
        return kLockViolation;
    return released;
}

Code PanelManager::writeCommandLinkTested(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                                          const void* data, uint32_t length, bool arbitrate)
{
    Code rc = checkPanelLink(selectedPanel, arbitrate);
    if (rc != kOk)
        return rc;
    return owner.ZentWriteVloxCommand(command, index, p1, p2, data, length, kDefaultTimeout, arbitrate);
}

// ---- version block ---------------------------------------------------------------

Code PanelManager::readVersionBlock(uint8_t out[kVersionBlockSize])
{
    // The clock is read before the command, so the time the command takes counts towards the age
    // of the cached block.
    const uint32_t now = cacheClockMs();
    if (versionBlockStamp.fresh(now, kVersionBlockMaxAgeMs)) {
        std::memcpy(out, versionBlock, kVersionBlockSize);
    } else {
        Code rc = owner.ZentReadVloxCommand256(kBlock, 0, kVersionBlockP1, kControlP2, out, kVersionBlockSize,
                                               kDefaultTimeout, true);
        if (rc != kOk)
            return rc;
        // The block is cached as received, before the marker check. A block without the marker is
        // therefore also kept, and calls within the maximum age return kNotFound without asking
        // the controller again.
        std::memcpy(versionBlock, out, kVersionBlockSize);
        versionBlockStamp.stamp(now);
    }
    if (std::memcmp(out, kVersionMagic, sizeof kVersionMagic) != 0)
        return kNotFound;
    // These NULs end the texts that getKeyCfgValue hands out. They go into the caller's copy and
    // not into the cache, which is why they are set on both paths.
    out[13] = 0;
    out[29] = 0;
    out[127] = 0;
    return kOk;
}

Code PanelManager::invalidateVersionBlock()
{
    // The local copy is dropped first, so the next read goes to the controller even if the command
    // below fails.
    versionBlockStamp.drop();
    return owner.ZentWriteVloxCommand(kPanelControl, 0, kInvalidateVersion, kControlP2, nullptr, 0, kDefaultTimeout,
                                      true);
}

// ---- resets ------------------------------------------------------------------------

Code PanelManager::rebootPanelFpga(uint8_t panel, uint32_t kind)
{
    // Indexed by kind: 0, 1 and 2 send 2, 4 and 8 as the first data byte, and the remaining 15
    // bytes are zero.
    static constexpr uint8_t kResetOfKind[] = {2, 4, 8};
    if (kind >= std::size(kResetOfKind) || panel >= kPanels)
        return kInvalidParameter;
    if (checkPanelLink(panel, true) != kOk)
        return kOk;
    uint8_t data[kResetLength] = {kResetOfKind[kind]};
    // The panel's logic restarts: whether the command is answered says nothing.
    (void)owner.ZentWriteVloxCommand(kPanelReset, 0, panel, kPanelP2, data, sizeof data, kDefaultTimeout, true);
    return kOk;
}

Code PanelManager::sendPanelResetByte(uint8_t panel, uint8_t value)
{
    LinkChipInfo chip{};
    Code rc = readLinkChip(panel, chip);
    if (rc != kOk)
        return rc;
    // Chips of revision 0 are skipped: nothing is sent, yet the caller gets success.
    if (chip.revision == 0)
        return kOk;
    rc = checkPanelLink(panel, true);
    if (rc != kOk)
        return rc;
    uint8_t data[4] = {value, 0, 0, 0};
    return owner.ZentWriteVloxCommand(kPanelReset, 0, panel, kPanelP2, data, sizeof data, kDefaultTimeout, true);
}

// ---- panel lock ------------------------------------------------------------------

namespace {

// The mask chooses which panels' bits a write concerns, and the value holds their new states, one
// bit per panel.
struct LockWords {
    uint16_t value;
    uint16_t mask;
};

} // namespace

Code PanelManager::lockPanel(bool lock, uint32_t mode)
{
    const auto bit = static_cast<uint16_t>(1u << selectedPanel);
    LockWords w{};
    switch (mode) {
    // Mode 0 concerns the selected panel alone. For panel 3, locking gives value 0x0008 and
    // unlocking 0xFFF7, both with mask 0x0008.
    case 0: w = {lock ? bit : static_cast<uint16_t>(~bit), bit}; break;
    // Mode 1 has the same values under a full mask, so the other panels take the opposite state:
    // locking panel 3 unlocks the rest, and unlocking it locks the rest.
    case 1: w = {lock ? bit : static_cast<uint16_t>(~bit), 0xFFFF}; break;
    // Mode 2 ignores the selection and gives all 16 panels the same state.
    case 2: w = {static_cast<uint16_t>(lock ? 0xFFFF : 0x0000), 0xFFFF}; break;
    default: return kInvalidParameter;
    }
    return setPanelLockWords(w.value, w.mask);
}

Code PanelManager::setPanelLockWords(uint16_t value, uint16_t mask)
{
    // The value takes bytes 0 and 1, the mask bytes 2 and 3. Both go through putControllerU16 so
    // that they have the controller's byte order.
    uint8_t data[4];
    putControllerU16(data, value);
    putControllerU16(data + 2, mask);
    return owner.ZentWriteVloxCommand(kPanelControl, 0, kLockWord, kControlP2, data, sizeof data, kDefaultTimeout,
                                      true);
}

Code PanelManager::readLockWord(uint16_t& word)
{
    uint8_t data[4] = {};
    Code rc = owner.ZentReadVloxCommand(kPanelControl, 0, kLockWord, kControlP2, data, sizeof data, kDefaultTimeout,
                                        true);
    if (rc == kOk)
        word = controllerU16(data);
    return rc;
}

Code PanelManager::isPanelLocked(bool& locked)
{
    uint16_t word = 0;
    Code rc = readLockWord(word);
    // Written on success only; after an error the caller's variable keeps its old value.
    if (rc == kOk)
        locked = (word >> selectedPanel & 1) != 0;
    return rc;
}

Code PanelManager::getPanelLock(uint16_t& lock)
{
    Code rc = checkPanelLink(selectedPanel, true);
    if (rc != kOk)
        return rc;
    return readLockWord(lock);
}

Code PanelManager::setPanelLock(uint16_t value, uint16_t mask)
{
    Code rc = checkPanelLink(selectedPanel, true);
    if (rc != kOk)
        return rc;
    return setPanelLockWords(value, mask);
}

Code PanelManager::getPanelLockTime(uint32_t& time)
{
    uint8_t data[4] = {};
    Code rc = owner.ZentReadVloxCommand(kPanelControl, 0, kLockTime, kControlP2, data, sizeof data, kDefaultTimeout,
                                        true);
    if (rc == kOk)
        time = controllerU16(data);
    return rc;
}

Code PanelManager::setPanelLockTime(uint32_t time)
{
    // The time travels as 16 bits, so a larger number is refused here instead of being cut off by
    // the cast below.
    if (time > 0xFFFF)
        return kInvalidParameter;
    uint8_t data[4] = {};
    putControllerU16(data, static_cast<uint16_t>(time));
    return owner.ZentWriteVloxCommand(kPanelControl, 0, kLockTime, kControlP2, data, sizeof data, kDefaultTimeout,
                                      true);
}

Code PanelManager::getPanelLockGroup(uint16_t& group)
{
    uint8_t block[kVersionBlockSize];
    Code rc = readVersionBlock(block);
    // The groups are two-byte entries, one per panel: panel 3 is read at 144 + 6 = 150. The NULs
    // set by readVersionBlock all lie below this table.
    if (rc == kOk)
        group = controllerU16(block + kLockGroupOffset + 2 * selectedPanel);
    return rc;
}

// ---- display -----------------------------------------------------------------------

Code PanelManager::readBrightness(uint8_t data[4])
{
    const uint8_t p = selectedPanel;
    if (isConverter(p))
        return kUnsupported;
    Code rc = checkPanelLink(p, true);
    if (rc != kOk)
        return rc;
    rc = owner.ZentReadVloxCommand(kBrightness, 0, p, kPanelP2, data, 4, kDefaultTimeout, true);
    if (rc != kOk)
        return rc;
    // A first byte of 0xFF marks a panel without brightness control; real settings end at 100.
    return data[0] == 0xFF ? kUnsupported : kOk;
}

Code PanelManager::getDisplayBrightness(uint8_t& brightness)
{
    uint8_t data[4] = {};
    Code rc = readBrightness(data);
    if (rc == kOk)
        brightness = data[0];
    return rc;
}

Code PanelManager::setDisplayBrightness(uint8_t brightness)
{
    if (brightness > 100)
        return kInvalidParameter;
    uint8_t data[4] = {};
    // The read serves two ends: it refuses panels without brightness control, and it fetches the
    // other three data bytes, which are sent back unchanged.
    Code rc = readBrightness(data);
    if (rc != kOk)
        return rc;
    data[0] = brightness;
    rc = checkPanelLink(selectedPanel, true);
    if (rc != kOk)
        return rc;
    return owner.ZentWriteVloxCommand(kBrightness, 0, selectedPanel, kPanelP2, data, sizeof data, kDefaultTimeout,
                                      true);
}

Code PanelManager::readEqualizer(uint8_t status[4])
{
    const uint8_t p = selectedPanel;
    if (isLocalPanel(p) || isConverter(p))
        return kUnsupported;
    uint32_t word = 0;
    Code rc = owner.ZentReadVloxPanelRegister(p, kStatusRegister, &word, 4, true);
    if (rc != kOk)
        return rc;
    std::memcpy(status, &word, 4); // register values are little-endian, as the host
    // Bit 4 of byte 2, bit 20 of the register, tells whether there is an equalizer. The caller's
    // status is filled even when the answer is kUnsupported.
    return (status[2] & 0x10) ? kOk : kUnsupported;
}

Code PanelManager::getDisplayEqualizer(bool& automatic, uint8_t& level)
{
    uint8_t status[4] = {};
    Code rc = readEqualizer(status);
    if (rc != kOk)
        return rc;
    // Bit 4 of byte 3 means manual. A byte 3 of 0x17 reports manual level 7; with the bit clear,
    // the level comes from the low half of byte 2, which the automatic equalizer chose.
    if (status[3] & 0x10) {
        automatic = false;
        level = status[3] & 0x0F;
    } else {
        automatic = true;
        level = status[2] & 0x0F;
    }
    return kOk;
}

Code PanelManager::getAutomaticEqualizerLevel(uint8_t& level)
{
    uint8_t status[4] = {};
    Code rc = readEqualizer(status);
    if (rc == kOk)
        level = status[2] & 0x0F;
    return rc;
}

Code PanelManager::setDisplayEqualizer(bool automatic, uint8_t level)
{
    if (level > 15)
        return kInvalidParameter;
    uint8_t status[4] = {};
    Code rc = readEqualizer(status);
    if (rc != kOk)
        return rc;
    // Going automatic clears just the manual bit and leaves the old manual level in place; the
    // level argument is checked but not used. For manual, the top three bits are kept: 0x25 with
    // level 9 becomes 0x39.
    if (automatic)
        status[3] = static_cast<uint8_t>(status[3] & ~0x10);
    else
        status[3] = static_cast<uint8_t>((status[3] & 0xE0) | 0x10 | level);
    // The register is written as a whole word, so the bytes read above go back along with the
    // changed one.
    uint32_t word = 0;
    std::memcpy(&word, status, 4);
    return owner.ZentWriteVloxPanelRegister(kStatusRegister, &word, 4);
}

} // namespace zent
