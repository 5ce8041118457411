/*
 * Simulates a controller device whose whole state, a Model, lives in a POSIX shared memory object,
 * so that several processes can work on the same device. create builds and publishes the object,
 * and attach maps it once its magic, version and size match. ioctl carries a request through the
 * model: it applies injected faults and claim bookkeeping, then either accesses a register or
 * offers the command to memoryCommand, panelCommand and systemCommand in that order. A command
 * that none of them handles is answered from the stored command entries. The outcome goes into a
 * ring log. The remaining methods prepare or read the same state, with Lock guarding access to the
 * model.
 */
#include "Controller.h"

#include "Ioctl.h"
#include "PanelCommands.h"
#include "SimBytes.h"
#include "SystemCommands.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace zent::sim {

namespace {

// A value of 4 in the claim register's high nibble marks a hypervisor: 0x44 >> 4 & 0x0F is 4.
// showClaim rewrites just the low nibble, so claiming and releasing do not change this answer.
bool hasHypervisor(const Model& m)
{
    return (m.registers[kClaimRegister] >> 4 & 0x0F) == 4;
}

// The panel whose copies of the banked registers are visible, 0 to 15. It is independent of
// m.chosenPanel, which a kChoosePanel command sets and which module commands use.
uint8_t selectedPanel(const Model& m)
{
    return static_cast<uint8_t>(m.registers[kPanelSelectRegister] & 0x0F);
}

// One bit per register: register 0x65 (101) is bit 5 of byte 12. The range test comes first so
// that a large number never indexes the bitmap.
bool banked(const Model& m, uint32_t reg)
{
    return reg < kRegisters && (m.banked[reg / 8] >> (reg % 8) & 1);
}

// Returns a reference so that ioctl can read and write through the same lookup. The caller must
// have checked reg against kRegisters, because an unbanked number is used as an index directly.
uint32_t& registerCell(Model& m, uint32_t reg)
{
    return banked(m, reg) ? m.panelRegisters[selectedPanel(m)][reg] : m.registers[reg];
}

// Low nibble of register 0xE0 from the claim state.
void showClaim(Model& m)
{
    uint32_t low = 0;
    // An ownerPid of 0 means that nobody owns the claim. An owner takes precedence over the
    // real-time holder in what the register shows.
    if (m.arbitration.ownerPid != 0)
        low = 4;
    else if (m.arbitration.realTimeHolds)
        low = kRealTimeValue;
    // The upper bits stay, since hasHypervisor reads them: 0x40 becomes 0x44 while a process owns
    // the claim.
    m.registers[kClaimRegister] = (m.registers[kClaimRegister] & ~0x0Fu) | low;
}

// Matches all four parts of the key exactly. The result points into the shared model, so it may be
// used only while the lock is held.
CommandEntry* findCommand(Model& m, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2)
{
    for (uint32_t i = 0; i < m.commandCount; ++i) {
        CommandEntry& e = m.commands[i];
        if (e.used && e.command == command && e.index == index && e.p1 == p1 && e.p2 == p2)
            return &e;
    }
    return nullptr;
}

// Appends without looking for an existing entry. Callers try findCommand first, because of two
// entries with the same key only the earlier one would ever be found. Null means that the table is
// full.
CommandEntry* newCommand(Model& m, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2)
{
    if (m.commandCount >= kCommandSlots)
        return nullptr;
    CommandEntry& e = m.commands[m.commandCount++];
    std::memset(&e, 0, sizeof e);
    e.used = 1;
    e.command = command;
    e.index = index;
    e.p1 = p1;
    e.p2 = p2;
    return &e;
}

// The errno of the first fault that matches the ioctl, or 0. index -1: the
// request has none.
int injectedFault(Model& m, uint32_t request, uint32_t key, int64_t index)
{
    // A fault with remaining 0 is an empty slot. Request 0, a negative key and a negative index
    // each match anything, and a register access, which passes index -1, is not compared by index.
    for (Fault& f : m.faults) {
        if (f.remaining == 0 || (f.request != 0 && f.request != request) || (f.key >= 0 && uint32_t(f.key) != key) ||
            (f.index >= 0 && index >= 0 && f.index != index))
            continue;
        // Matching calls are let through until skip is used up, and the return ends the search, so
        // a later fault is not tried for this call. With skip 2 and remaining 1, the third
        // matching call fails and the slot is then free again.
        if (f.skip > 0) {
            f.skip--;
            return 0;
        }
        f.remaining--;
        return f.error;
    }
    return 0;
}

// Of the used entries that `same` accepts, the one at the highest index
// below `index` whose data reaches piece `index` (pieces of `capacity`
// bytes); skip is the piece's offset in its data.
template <typename Entry, typename Same>
Entry* coveringEntry(Entry* entries, uint32_t count, uint16_t index, uint32_t capacity, uint32_t& skip, Same same)
{
    Entry* best = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        Entry& e = entries[i];
        if (!e.used || !same(e) || e.index > index)
            continue;
        // With 32-byte pieces, an 80-byte entry at index 2 covers indexes 2, 3 and 4: the offset
        // at 4 is 64, below 80, while at 5 it is 96.
        uint32_t offset = uint32_t(index - e.index) * capacity;
        if (offset < e.length && (!best || e.index > best->index)) {
            best = &e;
            skip = offset;
        }
    }
    return best;
}

// A stored answer (command or module entry) becomes data with error.
template <typename Entry>
void storeAnswer(Entry& e, const std::vector<uint8_t>& data, int error)
{
    // Clearing the whole array first removes the tail of a longer earlier answer. The caller must
    // have checked that the data fits into e.data.
    std::memset(e.data, 0, sizeof e.data);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        std::memcpy(e.data, data.data(), data.size());
    e.length = static_cast<uint16_t>(data.size());
    e.error = error;
}

// Piece `index` of a data block of `size` bytes at memory, read or written.
int blockPiece(uint8_t* memory, uint32_t size, bool write, uint32_t capacity, uint16_t index, uint8_t* data,
               uint32_t length)
{
    const uint32_t offset = uint32_t(index) * capacity;
    // A piece that reaches past the end is refused as a whole, and nothing is copied in either
    // direction.
    if (offset + length > size)
        return EINVAL;
    if (write) {
        std::memcpy(memory + offset, data, length);
    } else {
        // The whole data field of the record is cleared, so bytes after length read as zero. This
        // relies on length being at most capacity, which ioctl checks beforehand.
        std::memset(data, 0, capacity);
        std::memcpy(data, memory + offset, length);
    }
    return 0;
}

// A command without answer: the model's errno, or zeros when it has none.
int noAnswer(const Model& m, bool write, uint8_t* data, uint32_t capacity)
{
    // With the errno set to 0, a write succeeds here without storing anything. create starts with
    // EOPNOTSUPP, and setUnknownCommandError changes it.
    if (m.unknownCommandError)
        return m.unknownCommandError;
    if (!write)
        std::memset(data, 0, capacity);
    return 0;
}

// Works like findCommand with the panel as a further part of the key, so the same module command
// can have a different answer on each panel.
ModuleEntry* findModuleEntry(Model& m, uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2)
{
    for (uint32_t i = 0; i < m.moduleCount; ++i) {
        ModuleEntry& e = m.modules[i];
        if (e.used && e.panel == panel && e.command == command && e.index == index && e.p1 == p1 && e.p2 == p2)
            return &e;
    }
    return nullptr;
}

ModuleEntry* newModuleEntry(Model& m, uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2)
{
    // A slot that a removed module gave up, else a new one.
    ModuleEntry* slot = nullptr;
    // moduleCount is a high-water mark and not the number of entries in use: removeModule clears
    // used but leaves the count alone. Searches therefore have to test used as well.
    for (uint32_t i = 0; i < m.moduleCount && !slot; ++i)
        if (!m.modules[i].used)
            slot = &m.modules[i];
    if (!slot) {
        if (m.moduleCount >= kModuleSlots)
            return nullptr;
        slot = &m.modules[m.moduleCount++];
    }
    ModuleEntry& e = *slot;
    // A reused slot still holds the removed entry's data, length and error, which must not leak
    // into the new one.
    std::memset(&e, 0, sizeof e);
    e.used = 1;
    e.panel = panel;
    e.command = command;
    e.index = index;
    e.p1 = p1;
    e.p2 = p2;
    return &e;
}

// The entry answering piece `index` of a module command: the one stored
// for that index, else the one at the highest lower index whose data
// reaches the piece; skip is the piece's offset in its data.
ModuleEntry* moduleAnswer(Model& m, uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                          uint32_t capacity, uint32_t& skip)
{
    skip = 0;
    // The exact index wins even when a longer entry also covers the piece. An entry without data,
    // such as one that holds just an error, can be found only here, because coveringEntry needs
    // data that reaches the piece.
    if (ModuleEntry* e = findModuleEntry(m, panel, command, index, p1, p2))
        return e;
    return coveringEntry(m.modules, m.moduleCount, index, capacity, skip, [&](const ModuleEntry& e) {
        return e.panel == panel && e.command == command && e.p1 == p1 && e.p2 == p2;
    });
}

// Behaviour of panel commands that a stored answer cannot give: the panel
// chosen for module commands, the module commands of the chosen panel, the
// masked write of the panel lock word, LED states. handled false: the
// command is answered from the stored answers.
int panelCommand(Model& m, bool write, uint32_t capacity, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                 uint8_t* data, uint32_t length, bool& handled)
{
    using namespace zent::panelcmd;
    // Assumed true for the branches below and withdrawn at the isModuleCommand test, so that ioctl
    // passes the command on.
    handled = true;
    if (command == kChoosePanel && write) {
        // A refused choice leaves the previously chosen panel in place and is not counted.
        if (p1 >= kPanels)
            return EINVAL;
        m.chosenPanel = p1;
        m.chooses++;
        return 0;
    }
    // The command number selects the LED layer and p1 names the panel directly, so no panel needs
    // to be chosen first.
    if (command >= kLedState && command < kLedState + kLedLayers) {
        if (p1 >= kPanels)
            return EINVAL;
        uint8_t* states = m.leds[p1][command - kLedState];
        // The index packs the first LED into its low byte and the count minus one into the six
        // bits above: 0x0710 means 8 LEDs starting at LED 16.
        const uint32_t first = index & 0xFF;
        const uint32_t count = (index >> 8 & 0x3F) + 1u;
        if (first + count > 128)
            return EINVAL;
        if (!write)
            std::memset(data, 0, capacity);
        // The loop also ends when the data does. At four LEDs per byte, a write of 8 LEDs with
        // length 1 changes the first four and leaves the others as they were.
        for (uint32_t k = 0; k < count && k / 4 < length; ++k) {
            const uint32_t led = first + k;
            // Two bits per LED, lowest LED in the lowest bits: LED 5 is in states[1] at bits 2 and
            // 3.
            const unsigned at = 2 * (led % 4);
            if (write) {
                // The data is packed from the first LED of the request and the state from LED 0,
                // so the shifts differ. With first 5 and k 0, bits 0 and 1 of data[0] go to bits 2
                // and 3 of states[1].
                const unsigned v = data[k / 4] >> (2 * (k % 4)) & 3u;
                states[led / 4] = static_cast<uint8_t>((states[led / 4] & ~(3u << at)) | v << at);
            } else {
                // OR is enough to build the reply because data was cleared above.
                data[k / 4] = static_cast<uint8_t>(data[k / 4] | (states[led / 4] >> at & 3u) << (2 * (k % 4)));
            }
        }
        return 0;
    }
    // The write carries a 16-bit value followed by a 16-bit mask, hence the minimum of four bytes.
    if (command == kPanelControl && write && index == 0 && p1 == kLockWord && length >= 4) {
        CommandEntry* e = findCommand(m, command, index, p1, p2);
        if (e && e->error)
            return e->error;
        // A lock word that has not been stored yet counts as 0. It has to be read before
        // newCommand gives e a fresh entry.
        const uint16_t old = e ? bigU16(e->data) : 0;
        if (!e && !(e = newCommand(m, command, index, p1, p2)))
            return ENOSPC;
        const uint16_t value = bigU16(data);
        const uint16_t mask = bigU16(data + 2);
        // Only bits set in the mask change: old 0x1200, value 0x0034 and mask 0x00FF give 0x1234.
        const auto now = static_cast<uint16_t>((old & ~mask) | (value & mask));
        // Clears bytes 2 and 3 too, so a later read returns the resulting word, high byte first,
        // followed by zeros and not by the mask.
        std::memset(e->data, 0, 4);
        e->data[0] = static_cast<uint8_t>(now >> 8);
        e->data[1] = static_cast<uint8_t>(now);
        e->length = 4;
        return 0;
    }
    if (!isModuleCommand(command)) {
        handled = false;
        return 0;
    }
    // Tested before the narrowing cast below, so that a number outside the panels cannot turn into
    // a valid one.
    if (m.chosenPanel >= kPanels)
        return ENODEV; // no panel chosen for module commands
    const auto panel = static_cast<uint8_t>(m.chosenPanel);
    // This command works on one block of memory per module. A module without a block, or a module
    // number out of range, is treated like an unknown command.
    if (command == kModuleBlock) {
        if (p1 >= kPanelModules || !m.moduleDataUsed[panel][p1])
            return noAnswer(m, write, data, capacity);
        return blockPiece(m.moduleData[panel][p1], kModuleData, write, capacity, index, data, length);
    }
    // A write is kept as the answer for later reads of the same key. An entry that carries an
    // error refuses the write and keeps its contents, until setModuleAnswer replaces it.
    if (write) {
        ModuleEntry* e = findModuleEntry(m, panel, command, index, p1, p2);
        if (e && e->error)
            return e->error;
        if (!e && !(e = newModuleEntry(m, panel, command, index, p1, p2)))
            return ENOSPC;
        std::memcpy(e->data, data, length);
        e->length = static_cast<uint16_t>(length);
        return 0;
    }
    uint32_t skip = 0;
    ModuleEntry* e = moduleAnswer(m, panel, command, index, p1, p2, capacity, skip);
    if (!e)
        return noAnswer(m, write, data, capacity);
    if (e->error)
        return e->error;
    std::memset(data, 0, capacity);
    // The subtraction cannot wrap: skip is 0 for an exact match, and otherwise coveringEntry made
    // sure that it is below e->length. For a 40-byte entry and the second 32-byte piece, skip is
    // 32 and 8 bytes are copied, with zeros after them.
    std::memcpy(data, e->data + skip, std::min<uint32_t>(length, e->length - skip));
    return 0;
}

// The stored answer of a command read of piece `index`: the one stored for
// that index, else the one at the highest lower index whose data reaches the
// piece (so one entry answers a multi-piece read); skip is the piece's
// offset in its data.
CommandEntry* commandAnswer(Model& m, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, uint32_t capacity,
                            uint32_t& skip)
{
    skip = 0;
    if (CommandEntry* e = findCommand(m, command, index, p1, p2))
        return e;
    return coveringEntry(m.commands, m.commandCount, index, capacity, skip, [&](const CommandEntry& e) {
        return e.command == command && e.p1 == p1 && e.p2 == p2;
    });
}

// Behaviour of the controller's own commands that a stored answer cannot
// give: the data block of a system module (command 99), the update and
// factory modes that a settings write (command 102) switches, the CPU reset.
// handled false: the command is answered from the stored answers.
int systemCommand(Model& m, bool write, uint32_t capacity, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                  uint8_t* data, uint32_t length, bool& handled)
{
    using namespace zent::syscmd;
    handled = true;
    // Same scheme as the module block of a panel, with p1 as the system module and no chosen panel
    // involved.
    if (command == kModuleDataBlock) {
        if (p1 >= kSystemModules || !m.systemDataUsed[p1])
            return noAnswer(m, write, data, capacity);
        return blockPiece(m.systemData[p1], kSystemData, write, capacity, index, data, length);
    }
    // The reset is only counted; registers, stored answers and the chosen panel keep their state.
    if (command == kWatchdog && write && p1 == kCpuReset) {
        m.cpuResets++;
        return 0;
    }
    // The index picks the setting. A write that is too short for its setting sets neither flag and
    // ends up as an ordinary stored answer.
    const bool update = index == kUpdateSetting && length >= kUpdateSettingLength;
    const bool factory = index == kFactorySetting && length >= kFactorySettingLength;
    if (command == kSettings && write && (update || factory)) {
        CommandEntry* e = findCommand(m, command, index, p1, p2);
        if (e && e->error)
            return e->error;
        if (!e && !(e = newCommand(m, command, index, p1, p2)))
            return ENOSPC;
        // Read back as a valid reply with the setting from byte 4.
        std::memset(e->data, 0, sizeof e->data);
        e->data[0] = 1;
        std::memcpy(e->data + 4, data, update ? kUpdateSettingLength : kFactorySettingLength);
        e->length = kSettingReply;
        if (update) {
            uint32_t& reg = m.registers[kUpdateModeRegister];
            // Bit 7 of the setting's second byte switches the mode bit. The other bits of the
            // register are kept, so the mode shows up in register reads at once.
            reg = (data[1] & 0x80) ? (reg | kUpdateModeBit) : (reg & ~kUpdateModeBit);
        } else {
            uint32_t& reg = m.registers[kFactoryModeRegister];
            // Here the setting's first byte replaces the register's low byte, and the upper 24
            // bits stay.
            reg = (reg & ~0xFFu) | data[0];
        }
        m.settingWrites++;
        return 0;
    }
    handled = false;
    return 0;
}

// ---- memory behind the block streams -----------------------------------------------

constexpr uint16_t kPieceNumberIndex = 0x3FF1;
// From this index on, a block piece is addressed relative to the piece number that was last
// written at kPieceNumberIndex.
constexpr uint16_t kPieceDataIndex = 0x3FF2;
// Pieces per command number in the flash streams; the next command number continues where the
// previous one ends.
constexpr uint32_t kIndexLimit = 0x4000;
// Computed in 64 bits, like the addresses compared with it, so that address plus length cannot
// wrap around before the check.
constexpr uint64_t kSpaceBytes = uint64_t{kSpaceSectors} * kSectorSize;

// Null means that the space does not exist or, with create, that all slots are taken. A single
// pass looks for the match and remembers the first free slot on the way.
MemorySpace* findSpace(Model& m, uint8_t kind, uint8_t a, uint8_t b, bool create)
{
    MemorySpace* freeSlot = nullptr;
    for (MemorySpace& s : m.spaces) {
        if (s.used && s.kind == kind && s.a == a && s.b == b)
            return &s;
        if (!s.used && !freeSlot)
            freeSlot = &s;
    }
    if (!create || !freeSlot)
        return nullptr;
    // Zeroed sector numbers mean that no storage is assigned yet, so a new space takes nothing
    // from the pool until it is written.
    std::memset(freeSlot, 0, sizeof *freeSlot);
    freeSlot->used = 1;
    freeSlot->kind = kind;
    freeSlot->a = a;
    freeSlot->b = b;
    return freeSlot;
}

// The range must lie within kSpaceBytes, which callers check. A read across a sector boundary is
// split, since neighbouring sectors may lie anywhere in the pool.
void readSpace(const Model& m, const MemorySpace& s, uint64_t address, uint8_t* out, uint32_t n)
{
    while (n > 0) {
        const uint32_t in = static_cast<uint32_t>(address % kSectorSize);
        const uint32_t chunk = std::min(n, kSectorSize - in);
        // Sector numbers count from 1 and 0 stands for no storage, hence the sector - 1 below. A
        // sector without storage reads as 0xFF, like erased flash.
        const uint16_t sector = s.sectors[address / kSectorSize];
        if (sector)
            std::memcpy(out, m.pool[sector - 1] + in, chunk);
        else
            std::memset(out, 0xFF, chunk);
        out += chunk;
        address += chunk;
        n -= chunk;
    }
}

// Writes n bytes; in flash a write at a sector's start erases the sector
// first, and bits can only be cleared. ENOSPC when the pool is used up.
int writeSpace(Model& m, MemorySpace& s, uint64_t address, const uint8_t* in, uint32_t n, bool flash)
{
    // Only the start address of the write counts: data that runs on into the next sector does not
    // erase that one. An erase is counted even when the sector has no storage yet.
    if (flash && address % kSectorSize == 0) {
        if (uint16_t sector = s.sectors[address / kSectorSize])
            std::memset(m.pool[sector - 1], 0xFF, kSectorSize);
        s.erases++;
    }
    s.written += n;
    while (n > 0) {
        const uint32_t within = static_cast<uint32_t>(address % kSectorSize);
        const uint32_t chunk = std::min(n, kSectorSize - within);
        // A reference, so that assigning storage below is recorded in the space.
        uint16_t& sector = s.sectors[address / kSectorSize];
        if (!sector) {
            // The pool is shared by all spaces. When it runs out in the middle of a write, the
            // chunks already copied stay.
            if (m.poolUsed >= kPoolSectors)
                return ENOSPC;
            std::memset(m.pool[m.poolUsed], 0xFF, kSectorSize);
            // Incremented before the assignment, which gives the number counted from 1 that
            // readSpace expects.
            sector = static_cast<uint16_t>(++m.poolUsed);
        }
        uint8_t* cells = m.pool[sector - 1] + within;
        if (flash) {
            // Programming without an erase can only turn ones into zeros: 0xF0 overwritten with
            // 0x3C gives 0x30.
            for (uint32_t i = 0; i < chunk; ++i)
                cells[i] = static_cast<uint8_t>(cells[i] & in[i]);
        } else {
            std::memcpy(cells, in, chunk);
        }
        in += chunk;
        address += chunk;
        n -= chunk;
    }
    return 0;
}

// Joins command number and index into one piece number: command first + 1 with index 5 is piece
// 0x4005.
uint64_t pieceOf(uint8_t command, uint8_t first, uint16_t index)
{
    return uint64_t(command - first) * kIndexLimit + index;
}

// Bit 0 of byte 12 of the version block (command 122) a module of the panel
// answers with.
bool moduleBankFlag(Model& m, uint8_t panel, uint8_t module)
{
    // A missing answer, or one too short to have byte 12, counts as a clear flag.
    const ModuleEntry* e = findModuleEntry(m, panel, zent::panelcmd::kModuleVersion, 0, module, 0);
    return e && e->length > 12 && (e->data[12] & 0x01);
}

// The block streams' memory: command 32, the controller's flash and the
// flash of the panels' modules. handled false: another command.
int memoryCommand(Model& m, bool write, uint32_t capacity, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                  uint8_t* data, uint32_t length, bool& handled)
{
    using namespace zent::panelcmd;
    handled = true;
    MemorySpace* space = nullptr;
    uint64_t address = 0;
    bool flash = true;
    if (command == kBlock) {
        flash = false;
        // Only a write creates the space. A read of a p1 and p2 pair that was never written is
        // answered like an unknown command.
        space = findSpace(m, kSpaceBlocks, p1, p2, write);
        if (!space)
            return noAnswer(m, write, data, capacity);
        // The piece number is kept in the model between calls, four bytes with the highest first,
        // and applies to all later accesses at kPieceDataIndex and above.
        if (index == kPieceNumberIndex) {
            if (write) {
                if (length < 4)
                    return EINVAL;
                space->pieceNumber = bigU32(data);
            } else {
                std::memset(data, 0, capacity);
                for (uint32_t i = 0; i < 4 && i < length; ++i)
                    data[i] = static_cast<uint8_t>(space->pieceNumber >> (24 - 8 * i));
            }
            return 0;
        }
        // With piece number 1000, index 0x3FF4 addresses piece 1002, in steps of kShortData
        // whatever the record size. Lower indexes count in pieces of the request's own capacity.
        address = index >= kPieceDataIndex ? (uint64_t{space->pieceNumber} + index - kPieceDataIndex) * kShortData
                                           : uint64_t{index} * capacity;
    } else if (command == 184 || (command >= 224 && command <= 227)) {
        space = findSpace(m, kSpaceControllerFlash, 0, 0, true);
        // Command 184 starts at a base that bit 8 of the device id register selects. Commands 224
        // to 227 address the same flash from 0, so data written through one is visible through the
        // other.
        if (command == 184)
            address = ((m.registers[kDeviceIdRegister] >> 8 & 1) ? 0x600000 : 0x300000) + uint64_t{index} * capacity;
        else
            address = pieceOf(command, 224, index) * capacity;
    } else {
        uint8_t first;
        uint64_t base = 0;
        const auto panel = static_cast<uint8_t>(m.chosenPanel);
        if (command >= kFlashRead && command < kFlashRead + 8) {
            first = kFlashRead;
        } else if (command >= kFlashWrite && command < kFlashWrite + 8) {
            // The module's bank flag decides where these writes land, while the read commands
            // count from address 0. Data written at index 0 is therefore read back at 0x80000 or
            // 0x120000.
            first = kFlashWrite;
            if (m.chosenPanel < kPanels)
                base = moduleBankFlag(m, panel, p1) ? 0x80000 : 0x120000;
        } else if (command >= kFlashWrite256 && command < kFlashWrite256 + 4) {
            first = kFlashWrite256;
            const bool bank = m.chosenPanel < kPanels && moduleBankFlag(m, panel, p1);
            // Here p1 matters as well: modules 1 and 2 have their own pair of bases, and other
            // modules are written from address 0.
            if (p1 == 1)
                base = bank ? 0x600000 : 0x300000;
            else if (p1 == 2)
                base = bank ? 0x400000 : 0x100000;
        } else if (command >= kFlashRead256 && command < kFlashRead256 + 4) {
            first = kFlashRead256;
        } else {
            handled = false;
            return 0;
        }
        // Comes after the command match, so that commands which are not flash accesses fall
        // through to the next handler and do not fail with ENODEV.
        if (m.chosenPanel >= kPanels)
            return ENODEV; // no panel chosen for module commands
        if (p1 >= kPanelModules)
            return EINVAL;
        space = findSpace(m, kSpacePanelFlash, panel, p1, true);
        address = base + pieceOf(command, first, index) * capacity;
    }
    if (!space)
        return ENOSPC;
    // readSpace and writeSpace index the sector table without a check of their own, so this test
    // has to come before both.
    if (address + length > kSpaceBytes)
        return EINVAL;
    if (write)
        return writeSpace(m, *space, address, data, length, flash);
    std::memset(data, 0, capacity);
    readSpace(m, *space, address, data, length);
    return 0;
}

bool isRegisterRequest(uint32_t request)
{
    return request == kReadRegister8 || request == kWriteRegister8 || request == kReadRegister32 ||
           request == kWriteRegister32;
}

} // namespace

// Takes the argument, then the environment variable, then the default, and treats an empty string
// as not given. The leading slash is the portable form of a name for shm_open.
std::string modelName(const char* name)
{
    std::string n;
    if (name && *name)
        n = name;
    else if (const char* env = std::getenv(kModelEnvironment); env && *env)
        n = env;
    else
        n = kDefaultModelName;
    if (n[0] != '/')
        n.insert(n.begin(), '/');
    return n;
}

// Holds the model's mutex for one scope. The mutex is not recursive, so code that holds a Lock
// must not call a Controller method that takes another on the same model.
class Controller::Lock {
public:
    explicit Lock(Model* m)
        : m(m)
    {
        // EOWNERDEAD still means that the lock was obtained. Unlocking without
        // pthread_mutex_consistent would make the mutex permanently unusable for all processes.
        int rc = pthread_mutex_lock(&m->mutex);
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&m->mutex); // a process died holding it; the model stays usable
    }
    ~Lock() { pthread_mutex_unlock(&m->mutex); }
    // A copy would unlock the same mutex a second time.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Model* m;
};

// Takes over the descriptor and the mapping, which the destructor gives back.
Controller::Controller(std::string name, int fd, Model* model)
    : modelNameValue(std::move(name))
    , fd(fd)
    , m(model)
{
}

// Ends only this process's access. The shared object keeps its name and contents for other
// processes until remove is called, and the mutex is not destroyed because they may still use it.
Controller::~Controller()
{
    ::munmap(m, sizeof(Model));
    ::close(fd);
}

// Replaces an existing model of that name; a process that still has the old one mapped goes on
// with its separate copy. Failures are thrown, whereas attach reports them through null and errno.
std::unique_ptr<Controller> Controller::create(const std::string& name, const CreateOptions& options)
{
    ::shm_unlink(name.c_str());
    // O_EXCL makes this fail if another process creates the name after the unlink above. The umask
    // can reduce the mode given here, so fchmod sets it again.
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("cannot create " + name + ": " + std::strerror(errno));
    ::fchmod(fd, 0666);
    if (::ftruncate(fd, sizeof(Model)) != 0) {
        // Saved because close and shm_unlink may change errno before the message is built.
        int err = errno;
        ::close(fd);
        ::shm_unlink(name.c_str());
        throw std::runtime_error("cannot size " + name + ": " + std::strerror(err));
    }
    void* p = ::mmap(nullptr, sizeof(Model), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        ::shm_unlink(name.c_str());
        throw std::runtime_error("cannot map " + name + ": " + std::strerror(err));
    }
    auto* m = static_cast<Model*>(p); // zero-filled by ftruncate
    // The mutex lies in the mapping and is locked by several processes, which needs the
    // process-shared attribute. The robust attribute is what lets Lock learn that an owner died.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    m->version = kModelVersion;
    m->size = sizeof(Model);
    m->registers[kDeviceIdRegister] = options.deviceId;
    m->registers[kClaimRegister] = options.hypervisor ? 0x40 : 0x00;
    m->unknownCommandError = EOPNOTSUPP;
    // Has to be set explicitly, as the zero-filled value would mean that panel 0 is chosen.
    m->chosenPanel = kNoPanel;
    // Panel registers: the key layer mode and the 0x60 to 0x7F window.
    m->banked[0x48 / 8] |= 1u << (0x48 % 8);
    for (uint32_t r = 0x60; r <= 0x7F; ++r)
        m->banked[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
    // Written last and with release order: a process that reads the magic in attach also sees the
    // mutex and the fields set above.
    __atomic_store_n(&m->magic, kModelMagic, __ATOMIC_RELEASE);
    return std::unique_ptr<Controller>(new Controller(name, fd, m));
}

// Returns null with errno set when the object is missing, too small or not a matching model. A
// model that is still being created counts as not matching.
std::unique_ptr<Controller> Controller::attach(const std::string& name)
{
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    // Checked before mapping, since touching pages beyond the object's end would raise SIGBUS.
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < sizeof(Model)) {
        ::close(fd);
        errno = ENODEV;
        return nullptr;
    }
    void* p = ::mmap(nullptr, sizeof(Model), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    auto* m = static_cast<Model*>(p);
    // The magic is loaded first, with acquire order, and the other fields are looked at only if it
    // matches. Version and size reject a model whose layout differs from this build's.
    if (__atomic_load_n(&m->magic, __ATOMIC_ACQUIRE) != kModelMagic || m->version != kModelVersion ||
        m->size != sizeof(Model)) {
        ::munmap(p, sizeof(Model));
        ::close(fd);
        errno = ENODEV;
        return nullptr;
    }
    return std::unique_ptr<Controller>(new Controller(name, fd, m));
}

// Removes just the name. Processes that are attached keep their mapping, and the memory goes away
// with the last of them.
bool Controller::remove(const std::string& name)
{
    return ::shm_unlink(name.c_str()) == 0;
}

// Returns 0 or a positive errno. The pair of pid and callerFd identifies the holder of the claim,
// so a second descriptor in the same process counts as a stranger.
int Controller::ioctl(int pid, int callerFd, unsigned long request, void* argument)
{
    // Answered before the lock is taken, so this call is neither counted nor logged.
    if (!argument)
        return EFAULT;
    Lock lock(m);
    m->ioctls++;
    if (isRegisterRequest(static_cast<uint32_t>(request)) || request == kReadCommand || request == kWriteCommand ||
        request == kReadCommand256 || request == kWriteCommand256)
        m->requests[_IOC_NR(request) & 7]++;
    // Filled in as the call proceeds and stored at the end for failures too. The panel is noted
    // now, before a register write can change the selection.
    LogEntry e{};
    e.pid = pid;
    e.fd = callerFd;
    e.request = static_cast<uint32_t>(request);
    e.panel = selectedPanel(*m);

    const bool isCommand = request == kReadCommand || request == kWriteCommand || request == kReadCommand256 ||
                           request == kWriteCommand256;
    if (!isCommand && !isRegisterRequest(static_cast<uint32_t>(request))) {
        e.error = ENOTTY;
    } else if (!isCommand) {
        auto* r8 = static_cast<RegisterRecord8*>(argument);
        auto* r32 = static_cast<RegisterRecord32*>(argument);
        const bool wide = request == kReadRegister32 || request == kWriteRegister32;
        const bool write = request == kWriteRegister8 || request == kWriteRegister32;
        e.key = r8->reg; // same offset in both records
        if (write)
            e.value = wide ? r32->value : r8->value;
        // Comes before the range check, so a fault can also be injected for a register number that
        // does not exist.
        e.error = injectedFault(*m, e.request, e.key, -1);
        if (e.error == 0 && e.key >= kRegisters)
            e.error = EINVAL;
        if (e.error == 0) {
            const uint32_t reg = e.key;
            // Without a hypervisor, the claim register is written like an ordinary one.
            const bool claimWrite = write && reg == kClaimRegister && hasHypervisor(*m);
            // A write without the claim is counted as a violation but still carried out. Register
            // reads need no claim.
            if (write && !claimWrite && hasHypervisor(*m) &&
                !(m->arbitration.ownerPid == pid && m->arbitration.ownerFd == callerFd))
                m->arbitration.violations++;
            if (claimWrite) {
                Arbitration& a = m->arbitration;
                const bool mine = a.ownerPid == pid && a.ownerFd == callerFd;
                // 4 asks for the claim and 0 gives it back; other values change nothing.
                const uint32_t v = e.value & 0x0F;
                if (v == 4) {
                    a.claims++;
                    // A repeated claim by the holder counts as a claim but not as another grant.
                    if (mine) {
                    } else if (a.ownerPid != 0) {
                        a.violations++; // a second claim while another one holds it
                    } else if (a.realTimeHolds) {
                        // The ioctl itself still succeeds. The caller finds out by reading the
                        // register, where showClaim has put kRealTimeValue.
                        a.refused++;
                    } else {
                        a.ownerPid = pid;
                        a.ownerFd = callerFd;
                        a.grants++;
                    }
                } else if (v == 0) {
                    if (mine) {
                        a.ownerPid = 0;
                        a.ownerFd = 0;
                        a.releases++;
                    } else if (a.ownerPid != 0) {
                        a.violations++; // giving back a claim that someone else holds
                    }
                }
                // The written value is never stored; the low nibble is rebuilt from who holds the
                // claim now.
                showClaim(*m);
            } else if (write) {
                uint32_t& cell = registerCell(*m, reg);
                uint32_t value = e.value;
                if (reg == zent::panelcmd::kKeyControlRegister) {
                    // 0xAA then 0x55 unlocks the key interface, which then
                    // shows the controller's keys enabled.
                    const bool unlocking = !wide && value == 0x55 && m->keyUnlock;
                    // Must follow the line above, which needs the previous state. Any write to
                    // this register other than a one-byte 0xAA disarms the sequence, so the 0x55
                    // has to come directly after it.
                    m->keyUnlock = !wide && value == 0xAA;
                    if (unlocking)
                        value = 0x01;
                }
                // A one-byte write replaces the low byte only: 0x12345678 written with 0xFF
                // becomes 0x123456FF.
                cell = wide ? value : (cell & ~0xFFu) | (value & 0xFF);
            } else {
                uint32_t cell = registerCell(*m, reg);
                e.value = wide ? cell : (cell & 0xFF);
                if (wide)
                    r32->value = e.value;
                else
                    r8->value = static_cast<uint8_t>(e.value);
            }
        }
    } else {
        const bool wide = request == kReadCommand256 || request == kWriteCommand256;
        const bool write = request == kWriteCommand || request == kWriteCommand256;
        const uint32_t capacity = wide ? kLongData : kShortData;
        uint32_t command, index, p1, p2, length, timeout;
        uint8_t* data;
        // Both record types are unpacked into the same variables, so the code below serves either
        // size. data points into the caller's record, which is where a read leaves its answer.
        if (wide) {
            auto* r = static_cast<CommandRecord256*>(argument);
            command = r->command, index = r->index, p1 = r->p1, p2 = r->p2, length = r->length;
            timeout = r->timeout, data = r->data;
        } else {
            auto* r = static_cast<CommandRecord*>(argument);
            command = r->command, index = r->index, p1 = r->p1, p2 = r->p2, length = r->length;
            timeout = r->timeout, data = r->data;
        }
        e.key = command, e.index = index, e.p1 = p1, e.p2 = p2, e.length = length, e.timeout = timeout;
        // length has not been checked yet, so the copy is limited by the record's capacity as well
        // as by the log's.
        if (write)
            std::memcpy(e.data, data, std::min<uint32_t>(std::min(length, capacity), kLogData));
        e.error = injectedFault(*m, e.request, command, static_cast<int64_t>(index));
        // Must come before the casts to narrower types below; otherwise command 0x120 would run as
        // command 0x20.
        if (e.error == 0 && (length > capacity || command > 0xFF || index > 0xFFFF || p1 > 0xFF || p2 > 0xFF))
            e.error = EINVAL;
        // Unlike register reads, command reads without the claim are counted too.
        if (e.error == 0 && hasHypervisor(*m) &&
            !(m->arbitration.ownerPid == pid && m->arbitration.ownerFd == callerFd))
            m->arbitration.violations++;
        bool handled = false;
        if (e.error == 0) {
            // The handlers are tried in turn until one sets handled or returns an error. The
            // stored answers come last, so an entry for a command that a handler takes over is not
            // consulted there.
            e.error = memoryCommand(*m, write, capacity, static_cast<uint8_t>(command), static_cast<uint16_t>(index),
                                    static_cast<uint8_t>(p1), static_cast<uint8_t>(p2), data, length, handled);
            if (handled && e.error == 0 && !write)
                std::memcpy(e.data, data, std::min(length, kLogData));
        }
        if (e.error == 0 && !handled) {
            e.error = panelCommand(*m, write, capacity, static_cast<uint8_t>(command), static_cast<uint16_t>(index),
                                   static_cast<uint8_t>(p1), static_cast<uint8_t>(p2), data, length, handled);
            if (handled && e.error == 0 && !write)
                std::memcpy(e.data, data, std::min(length, kLogData));
        }
        if (e.error == 0 && !handled) {
            e.error = systemCommand(*m, write, capacity, static_cast<uint8_t>(command), static_cast<uint16_t>(index),
                                    static_cast<uint8_t>(p1), static_cast<uint8_t>(p2), data, length, handled);
            if (handled && e.error == 0 && !write)
                std::memcpy(e.data, data, std::min(length, kLogData));
        }
        if (e.error == 0 && !handled) {
            auto c = static_cast<uint8_t>(command);
            auto i = static_cast<uint16_t>(index);
            auto a = static_cast<uint8_t>(p1);
            auto b = static_cast<uint8_t>(p2);
            uint32_t skip = 0;
            // A write needs the exact index, while a read may be served by a longer entry at a
            // lower one. A write to a later piece thus creates its own entry, which from then on
            // takes precedence for that piece.
            CommandEntry* entry = write ? findCommand(*m, c, i, a, b) : commandAnswer(*m, c, i, a, b, capacity, skip);
            if (write) {
                // The stored error applies to writes as well, and the entry keeps its data.
                if (entry && entry->error)
                    e.error = entry->error;
                else if (!entry && !(entry = newCommand(*m, c, i, a, b)))
                    e.error = ENOSPC;
                else {
                    std::memcpy(entry->data, data, length);
                    entry->length = static_cast<uint16_t>(length);
                }
            } else if (entry) {
                if (entry->error) {
                    e.error = entry->error;
                } else {
                    uint32_t n = std::min<uint32_t>(length, entry->length - skip);
                    std::memset(data, 0, capacity);
                    std::memcpy(data, entry->data + skip, n);
                    std::memcpy(e.data, data, std::min(n, kLogData));
                }
            } else if (m->unknownCommandError) {
                e.error = m->unknownCommandError;
            } else {
                std::memset(data, 0, capacity);
            }
        }
    }
    // The sequence number keeps growing while the slot wraps around, so the newest entry
    // overwrites the oldest.
    e.seq = m->logNext;
    m->log[m->logNext % kLogEntries] = e;
    m->logNext++;
    return e.error;
}

// Sets the common copy directly, without log, claim logic or the key unlock sequence. For a banked
// register, ioctl shows the selected panel's copy and not this value.
void Controller::setRegister(uint32_t reg, uint32_t value)
{
    Lock lock(m);
    if (reg < kRegisters)
        m->registers[reg] = value;
}

// Out of range gives 0, which cannot be told apart from a register that holds 0.
uint32_t Controller::getRegister(uint32_t reg)
{
    Lock lock(m);
    return reg < kRegisters ? m->registers[reg] : 0;
}

// The value is kept even if the register is not banked, but ioctl shows it only once setBanked has
// turned banking on.
void Controller::setPanelRegister(uint8_t panel, uint32_t reg, uint32_t value)
{
    Lock lock(m);
    if (panel < kPanels && reg < kRegisters)
        m->panelRegisters[panel][reg] = value;
}

uint32_t Controller::getPanelRegister(uint8_t panel, uint32_t reg)
{
    Lock lock(m);
    return panel < kPanels && reg < kRegisters ? m->panelRegisters[panel][reg] : 0;
}

// Switches which copy ioctl uses and moves no value between them, so a register may appear to
// change when banking is switched.
void Controller::setBanked(uint32_t reg, bool on)
{
    Lock lock(m);
    if (reg >= kRegisters)
        return;
    if (on)
        m->banked[reg / 8] |= static_cast<uint8_t>(1u << (reg % 8));
    else
        m->banked[reg / 8] &= static_cast<uint8_t>(~(1u << (reg % 8)));
}

bool Controller::isBanked(uint32_t reg)
{
    Lock lock(m);
    return banked(*m, reg);
}

bool Controller::setCommand(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, const std::vector<uint8_t>& data,
                            int error)
{
    if (data.size() > sizeof(CommandEntry::data))
        return false;
    // Block data lives in a memory space and not in the command table. The call is made before
    // Lock is taken because setBlocks locks the same mutex itself.
    if (command == zent::panelcmd::kBlock)
        return setBlocks(p1, p2, uint32_t{index} * kShortData, data);
    Lock lock(m);
    CommandEntry* e = findCommand(*m, command, index, p1, p2);
    if (!e && !(e = newCommand(*m, command, index, p1, p2)))
        return false;
    storeAnswer(*e, data, error);
    return true;
}

// Looks up the exact index only, without the search for a covering entry. No value means no entry;
// an empty vector is an entry without data.
std::optional<std::vector<uint8_t>> Controller::getCommand(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2)
{
    Lock lock(m);
    CommandEntry* e = findCommand(*m, command, index, p1, p2);
    if (!e)
        return std::nullopt;
    return std::vector<uint8_t>(e->data, e->data + e->length);
}

// Returns false when the range does not fit, no space slot is free or the pool is used up.
bool Controller::setBlocks(uint8_t p1, uint8_t p2, uint32_t address, const std::vector<uint8_t>& data)
{
    if (uint64_t{address} + data.size() > kSpaceBytes)
        return false;
    Lock lock(m);
    MemorySpace* s = findSpace(*m, kSpaceBlocks, p1, p2, true);
    return s && writeSpace(*m, *s, address, data.data(), static_cast<uint32_t>(data.size()), false) == 0;
}

// An empty result means a range that does not fit or a space that was never written. Gaps inside
// an existing space read as 0xFF.
std::vector<uint8_t> Controller::getBlocks(uint8_t p1, uint8_t p2, uint32_t address, uint32_t length)
{
    if (uint64_t{address} + length > kSpaceBytes)
        return {};
    Lock lock(m);
    MemorySpace* s = findSpace(*m, kSpaceBlocks, p1, p2, false);
    if (!s)
        return {};
    std::vector<uint8_t> out(length);
    readSpace(*m, *s, address, out.data(), length);
    return out;
}

// A negative panel selects the controller's own flash, for which module plays no part but must
// still be in range. The data is copied plainly: no erase is counted, and bits can be set as well
// as cleared.
bool Controller::setFlash(int panel, uint8_t module, uint32_t address, const std::vector<uint8_t>& data)
{
    if (uint64_t{address} + data.size() > kSpaceBytes || panel >= int(kPanels) || module >= kPanelModules)
        return false;
    Lock lock(m);
    MemorySpace* s = panel < 0 ? findSpace(*m, kSpaceControllerFlash, 0, 0, true)
                               : findSpace(*m, kSpacePanelFlash, static_cast<uint8_t>(panel), module, true);
    return s && writeSpace(*m, *s, address, data.data(), static_cast<uint32_t>(data.size()), false) == 0;
}

std::vector<uint8_t> Controller::getFlash(int panel, uint8_t module, uint32_t address, uint32_t length)
{
    if (uint64_t{address} + length > kSpaceBytes || panel >= int(kPanels) || module >= kPanelModules)
        return {};
    Lock lock(m);
    MemorySpace* s = panel < 0 ? findSpace(*m, kSpaceControllerFlash, 0, 0, false)
                               : findSpace(*m, kSpacePanelFlash, static_cast<uint8_t>(panel), module, false);
    // Flash that was never touched reads as erased, so the caller gets the full length here,
    // whereas getBlocks returns nothing. No space is created by reading.
    std::vector<uint8_t> out(length, 0xFF);
    if (s)
        readSpace(*m, *s, address, out.data(), length);
    return out;
}

// Counts the erases caused by command writes that begin at a sector's start; 0 if the flash has no
// space yet.
uint64_t Controller::flashErases(int panel, uint8_t module)
{
    Lock lock(m);
    MemorySpace* s = panel < 0 ? findSpace(*m, kSpaceControllerFlash, 0, 0, false)
                               : findSpace(*m, kSpacePanelFlash, static_cast<uint8_t>(panel), module, false);
    return s ? s->erases : 0;
}

// Replaces the data and the error of an existing entry together, so passing error 0 lifts an
// earlier error.
bool Controller::setModuleAnswer(uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                                 const std::vector<uint8_t>& data, int error)
{
    if (data.size() > sizeof(ModuleEntry::data) || panel >= kPanels)
        return false;
    Lock lock(m);
    ModuleEntry* e = findModuleEntry(*m, panel, command, index, p1, p2);
    if (!e && !(e = newModuleEntry(*m, panel, command, index, p1, p2)))
        return false;
    storeAnswer(*e, data, error);
    return true;
}

std::optional<std::vector<uint8_t>> Controller::getModuleAnswer(uint8_t panel, uint8_t command, uint16_t index,
                                                                uint8_t p1, uint8_t p2)
{
    Lock lock(m);
    ModuleEntry* e = findModuleEntry(*m, panel, command, index, p1, p2);
    if (!e)
        return std::nullopt;
    return std::vector<uint8_t>(e->data, e->data + e->length);
}

bool Controller::setModuleData(uint8_t panel, uint8_t module, const std::vector<uint8_t>& data)
{
    if (panel >= kPanels || module >= kPanelModules || data.size() > kModuleData)
        return false;
    Lock lock(m);
    // The block always has its full size: data shorter than kModuleData is followed by 0xFF, and
    // getModuleData returns all of it.
    std::memset(m->moduleData[panel][module], 0xFF, kModuleData);
    if (!data.empty())
        std::memcpy(m->moduleData[panel][module], data.data(), data.size());
    m->moduleDataUsed[panel][module] = 1;
    return true;
}

std::vector<uint8_t> Controller::getModuleData(uint8_t panel, uint8_t module)
{
    Lock lock(m);
    if (panel >= kPanels || module >= kPanelModules || !m->moduleDataUsed[panel][module])
        return {};
    return std::vector<uint8_t>(m->moduleData[panel][module], m->moduleData[panel][module] + kModuleData);
}

void Controller::removeModule(uint8_t panel, uint8_t module)
{
    Lock lock(m);
    if (panel >= kPanels || module >= kPanelModules)
        return;
    // kLinkData entries of the module survive its removal. The freed slots are picked up again by
    // newModuleEntry.
    for (uint32_t i = 0; i < m->moduleCount; ++i) {
        ModuleEntry& e = m->modules[i];
        if (e.used && e.panel == panel && e.p1 == module && e.command != zent::panelcmd::kLinkData)
            e.used = 0;
    }
    // The bytes stay but can no longer be reached, and setModuleData overwrites them all before it
    // sets the flag again.
    m->moduleDataUsed[panel][module] = 0;
}

bool Controller::setSystemModuleData(uint8_t module, const std::vector<uint8_t>& data)
{
    if (module >= kSystemModules || data.size() > kSystemData)
        return false;
    Lock lock(m);
    std::memset(m->systemData[module], 0xFF, kSystemData);
    if (!data.empty())
        std::memcpy(m->systemData[module], data.data(), data.size());
    m->systemDataUsed[module] = 1;
    return true;
}

std::vector<uint8_t> Controller::getSystemModuleData(uint8_t module)
{
    Lock lock(m);
    if (module >= kSystemModules || !m->systemDataUsed[module])
        return {};
    return std::vector<uint8_t>(m->systemData[module], m->systemData[module] + kSystemData);
}

void Controller::removeSystemModule(uint8_t module)
{
    Lock lock(m);
    if (module >= kSystemModules)
        return;
    using namespace zent::syscmd;
    for (uint32_t i = 0; i < m->commandCount; ++i) {
        CommandEntry& e = m->commands[i];
        // p1 is the module number only for the commands listed here. Entries of other commands
        // that happen to have the same p1 must stay.
        const bool ofModules = e.command == kModuleFlag || e.command == kModuleFactory ||
                               e.command == kModuleTemperature || e.command == kModuleRecords ||
                               e.command == kModuleVersion || e.command == kModuleFan;
        if (e.used && ofModules && e.p1 == module)
            e.used = 0;
    }
    m->systemDataUsed[module] = 0;
}

uint64_t Controller::cpuResets()
{
    Lock lock(m);
    return m->cpuResets;
}

uint32_t Controller::chosenPanel()
{
    Lock lock(m);
    return m->chosenPanel;
}

uint64_t Controller::panelChoices()
{
    Lock lock(m);
    return m->chooses;
}

// Returns the packed states as stored: LED n is in byte n / 4, at bits 2 * (n % 4) and the one
// above.
std::vector<uint8_t> Controller::getLeds(uint8_t panel, uint8_t layer)
{
    Lock lock(m);
    if (panel >= kPanels || layer >= kLedLayers)
        return {};
    return std::vector<uint8_t>(m->leds[panel][layer], m->leds[panel][layer] + kLedBytes);
}

void Controller::setUnknownCommandError(int error)
{
    Lock lock(m);
    m->unknownCommandError = error;
}

// Takes the first slot whose fault is spent. injectedFault searches by slot, so a new fault placed
// in an early slot is matched before older ones behind it. Returns false when all slots are
// active.
bool Controller::addFault(const Fault& fault)
{
    Lock lock(m);
    for (Fault& f : m->faults) {
        if (f.remaining == 0) {
            f = fault;
            return true;
        }
    }
    return false;
}

// With count 2 and skip 1, the first matching ioctl passes, the next two fail with error, and
// later ones pass again.
bool Controller::failNext(uint32_t request, int32_t key, int error, uint32_t count, int32_t index, uint32_t skip)
{
    return addFault(Fault{request, key, index, error, count, skip});
}

// Request 0 and index -1 match anything, so reads and writes of the command, in either record
// size, use up the same count.
bool Controller::busyNext(uint8_t command, uint32_t count)
{
    return addFault(Fault{0, command, -1, EBUSY, count, 0});
}

void Controller::clearFaults()
{
    Lock lock(m);
    std::memset(m->faults, 0, sizeof m->faults);
}

std::vector<LogEntry> Controller::log()
{
    Lock lock(m);
    // Once the ring has wrapped, only the newest kLogEntries remain. If it held 8 entries and
    // logNext were 10, the result would be sequence numbers 2 to 9, oldest first.
    uint64_t first = m->logNext > kLogEntries ? m->logNext - kLogEntries : 0;
    std::vector<LogEntry> out;
    out.reserve(static_cast<size_t>(m->logNext - first));
    for (uint64_t s = first; s < m->logNext; ++s)
        out.push_back(m->log[s % kLogEntries]);
    return out;
}

void Controller::clearLog()
{
    Lock lock(m);
    // The old entries stay in the array, but log stops at logNext and does not reach them.
    // Sequence numbers start again from 0.
    m->logNext = 0;
}

std::array<uint64_t, 8> Controller::requestCounts()
{
    Lock lock(m);
    std::array<uint64_t, 8> out{};
    std::copy(std::begin(m->requests), std::end(m->requests), out.begin());
    return out;
}

uint64_t Controller::ioctlCount()
{
    Lock lock(m);
    return m->ioctls;
}

// Starts arbitration afresh: owner, real-time hold and all counters are dropped, and the whole
// claim register is replaced.
void Controller::setHypervisor(bool present)
{
    Lock lock(m);
    m->registers[kClaimRegister] = present ? 0x40 : 0x00;
    m->arbitration = Arbitration{};
    showClaim(*m);
}

// Fails while a process owns the claim. Taking it again while already holding succeeds, but is
// counted once.
bool Controller::realTimeTake()
{
    Lock lock(m);
    if (m->arbitration.ownerPid != 0)
        return false;
    if (!m->arbitration.realTimeHolds)
        m->arbitration.realTimeTakes++;
    m->arbitration.realTimeHolds = 1;
    showClaim(*m);
    return true;
}

void Controller::realTimeRelease()
{
    Lock lock(m);
    if (m->arbitration.realTimeForever)
        return;
    m->arbitration.realTimeHolds = 0;
    showClaim(*m);
}

// If a process owns the claim, the hold does not begin now; a later realTimeTake starts it, and
// realTimeRelease then has no effect. Switching this off drops the hold at once.
void Controller::realTimeHoldForever(bool forever)
{
    Lock lock(m);
    m->arbitration.realTimeForever = forever ? 1 : 0;
    if (forever && m->arbitration.ownerPid == 0) {
        m->arbitration.realTimeHolds = 1;
        m->arbitration.realTimeTakes++;
    } else if (!forever) {
        m->arbitration.realTimeHolds = 0;
    }
    showClaim(*m);
}

Arbitration Controller::arbitration()
{
    Lock lock(m);
    return m->arbitration;
}

// Only the counters are cleared; the owner and the real-time hold carry on.
void Controller::resetArbitrationCounters()
{
    Lock lock(m);
    Arbitration& a = m->arbitration;
    a.claims = a.grants = a.refused = a.releases = a.realTimeTakes = a.violations = 0;
}

// The callback runs with the lock held, so it must not call a method of this class that locks the
// model, and it delays other processes while it runs.
void Controller::inspect(const std::function<void(const Model&)>& f)
{
    Lock lock(m);
    f(*m);
}

namespace {

struct RequestName {
    uint32_t request;
    const char* name;
};

// The value 0 is named because a fault with request 0 matches any request.
constexpr RequestName kRequestNames[] = {
    {0, "any"},
    {static_cast<uint32_t>(kReadRegister8), "read8"},
    {static_cast<uint32_t>(kWriteRegister8), "write8"},
    {static_cast<uint32_t>(kReadRegister32), "read32"},
    {static_cast<uint32_t>(kWriteRegister32), "write32"},
    {static_cast<uint32_t>(kReadCommand), "cmdread"},
    {static_cast<uint32_t>(kWriteCommand), "cmdwrite"},
    {static_cast<uint32_t>(kReadCommand256), "cmdread256"},
    {static_cast<uint32_t>(kWriteCommand256), "cmdwrite256"},
};

} // namespace

std::string requestName(uint32_t request)
{
    for (const auto& r : kRequestNames)
        if (r.request == request)
            return r.name;
    // Ten characters and the terminator fit the buffer. requestOfName does not turn this
    // hexadecimal form back into a number.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", request);
    return buf;
}

std::optional<uint32_t> requestOfName(const std::string& name)
{
    for (const auto& r : kRequestNames)
        if (name == r.name)
            return r.request;
    return std::nullopt;
}

} // namespace zent::sim
