// Register and command access and the block streams built on commands.
#include "CVlox.h"

#include "ByteOrder.h"
#include "Ioctl.h"
#include "PanelManager.h"

#include <algorithm>
#include <cstring>

namespace zent {

namespace {

// Piece indexes run from 0 to 0x3FFF; beyond that, counting goes on at index 0 of the next command
// number.
constexpr uint16_t kIndexLimit = 0x4000;
constexpr uint16_t kPieceNumberIndex = 0x3FF1;
constexpr uint16_t kPieceDataIndex = 0x3FF2;
constexpr uint8_t kPanelSelectCommand = 127;
constexpr int kBusyAttempts = 3;
constexpr uint32_t kUnskippedEvery = 65536;

// A timeout given by the caller wins. Only kDefaultTimeout is replaced, by a value for reads, for
// ordinary writes or for commands known to run long when written.
uint32_t effectiveTimeout(bool write, uint8_t command, uint32_t timeoutMs)
{
    if (timeoutMs != kDefaultTimeout)
        return timeoutMs;
    if (write && isLongRunningCommand(command))
        return kLongRunningWriteTimeoutMs;
    return write ? kWriteTimeoutMs : kReadTimeoutMs;
}

template <class Record>
void fillRecord(Record& r, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, uint32_t length, uint32_t timeout)
{
    // Clears the data area as well, so the bytes behind a short piece go to the driver as zeros
    // and not as stack contents.
    std::memset(&r, 0, sizeof r);
    r.command = command;
    r.index = index;
    r.p1 = p1;
    r.p2 = p2;
    r.length = length;
    r.timeout = timeout;
}

bool allFF(const uint8_t* p, uint32_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

} // namespace

// Moves one register value of 1 or 4 bytes through the matching driver record. On an error the
// caller's buffer is left untouched.
Code CVlox::registerIo(bool write, uint32_t reg, void* value, uint32_t size)
{
    if ((size != 1 && size != 4) || !value)
        return kInvalidParameter;
    if (size == 1) {
        RegisterRecord8 r{reg, 0, {}};
        if (write)
            r.value = *static_cast<const uint8_t*>(value);
        Code rc = controllerIoctl(write ? kWriteRegister8 : kReadRegister8, &r);
        if (rc == kOk && !write)
            *static_cast<uint8_t*>(value) = r.value;
        return rc;
    }
    RegisterRecord32 r{reg, 0};
    // Copied bytewise because the caller's pointer need not be aligned for a 32-bit access.
    if (write)
        std::memcpy(&r.value, value, 4);
    Code rc = controllerIoctl(write ? kWriteRegister32 : kReadRegister32, &r);
    if (rc == kOk && !write)
        std::memcpy(value, &r.value, 4);
    return rc;
}

Code CVlox::ZentReadVloxRegister(uint32_t reg, void* value, uint32_t size)
{
    return registerIo(false, reg, value, size);
}

Code CVlox::ZentWriteVloxRegister(uint32_t reg, const void* value, uint32_t size, bool arbitrate)
{
    // Checked before the arbitration, so a bad argument does not take the claim.
    if ((size != 1 && size != 4) || !value)
        return kInvalidParameter;
    if (arbitrate) {
        Code rc = this->arbitrate(true);
        if (rc != kOk)
            return rc;
    }
    Code rc = registerIo(true, reg, const_cast<void*>(value), size);
    // The claim is given back even when the write failed, and an error of giving it back replaces
    // the write's result.
    if (arbitrate) {
        Code released = this->arbitrate(false);
        if (released != kOk)
            rc = released;
    }
    return rc;
}

// Sends one driver record. The length must already fit it, as it is not checked here; command()
// and stream() cut their data to the piece size first.
Code CVlox::commandPiece(bool write, bool longPiece, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                         void* data, uint32_t length, uint32_t timeoutMs, bool arbitrate)
{
    // No buffer is fine at length 0, which the panel select command relies on.
    if (!data && length > 0)
        return kInvalidParameter;
    if (arbitrate) {
        Code rc = this->arbitrate(true);
        if (rc != kOk)
            return rc;
    }
    uint32_t timeout = effectiveTimeout(write, command, timeoutMs);
    Code rc;
    if (longPiece) {
        CommandRecord256 r;
        fillRecord(r, command, index, p1, p2, length, timeout);
        if (write && length)
            std::memcpy(r.data, data, length);
        rc = controllerIoctl(write ? kWriteCommand256 : kReadCommand256, &r);
        // Read data reaches the caller only after a successful call.
        if (rc == kOk && !write && length)
            std::memcpy(data, r.data, length);
    } else {
        CommandRecord r;
        fillRecord(r, command, index, p1, p2, length, timeout);
        if (write && length)
            std::memcpy(r.data, data, length);
        rc = controllerIoctl(write ? kWriteCommand : kReadCommand, &r);
        if (rc == kOk && !write && length)
            std::memcpy(data, r.data, length);
    }
    if (arbitrate) {
        Code released = this->arbitrate(false);
        if (released != kOk)
            rc = released;
    }
    return rc;
}

// Splits longer data into pieces at consecutive indexes. Timeout and arbitration apply to each
// piece, so others can get the controller in between, and an error leaves the earlier pieces done.
Code CVlox::command(bool write, bool longPiece, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                    void* data, uint32_t length, uint32_t timeoutMs, bool arbitrate)
{
    const uint32_t pieceSize = longPiece ? kLongData : kShortData;
    if (length <= pieceSize)
        return commandPiece(write, longPiece, command, index, p1, p2, data, length, timeoutMs, arbitrate);
    if (!data)
        return kInvalidParameter;
    auto* bytes = static_cast<uint8_t*>(data);
    for (uint32_t k = 0, done = 0; done < length; ++k, done += pieceSize) {
        // 40 bytes in short pieces from index 0x3FFF go out as 16 bytes at that index, then 16 and
        // 8 at indexes 0 and 1 of the next command.
        uint32_t position = index + k;
        auto pieceIndex = static_cast<uint16_t>(position % kIndexLimit);
        auto pieceCommand = static_cast<uint8_t>((command + position / kIndexLimit) % 256);
        uint32_t n = std::min(pieceSize, length - done);
        Code rc = commandPiece(write, longPiece, pieceCommand, pieceIndex, p1, p2, bytes + done, n, timeoutMs,
                               arbitrate);
        if (rc != kOk)
            return rc;
    }
    return kOk;
}

Code CVlox::ZentReadVloxCommand(uint8_t cmd, uint16_t index, uint8_t p1, uint8_t p2, void* data, uint32_t length,
                                uint32_t timeoutMs, bool arbitrate)
{
    return command(false, false, cmd, index, p1, p2, data, length, timeoutMs, arbitrate);
}

Code CVlox::ZentReadVloxCommand256(uint8_t cmd, uint16_t index, uint8_t p1, uint8_t p2, void* data,
                                   uint32_t length, uint32_t timeoutMs, bool arbitrate)
{
    return command(false, true, cmd, index, p1, p2, data, length, timeoutMs, arbitrate);
}

Code CVlox::ZentWriteVloxCommand(uint8_t cmd, uint16_t index, uint8_t p1, uint8_t p2, const void* data,
                                 uint32_t length, uint32_t timeoutMs, bool arbitrate)
{
    // The cast only serves the shared signature; a write just reads from the buffer.
    return command(true, false, cmd, index, p1, p2, const_cast<void*>(data), length, timeoutMs, arbitrate);
}

Code CVlox::ZentWriteVloxCommand256(uint8_t cmd, uint16_t index, uint8_t p1, uint8_t p2, const void* data,
                                    uint32_t length, uint32_t timeoutMs, bool arbitrate)
{
    return command(true, true, cmd, index, p1, p2, const_cast<void*>(data), length, timeoutMs, arbitrate);
}

Code CVlox::readCommandStream(void* data, CommandStreamInfo info)
{
    return stream(false, static_cast<uint8_t*>(data), info);
}

Code CVlox::writeCommandStream(const void* data, CommandStreamInfo info)
{
    return stream(true, static_cast<uint8_t*>(const_cast<void*>(data)), info);
}

// Moves a block piece by piece, where the start address divided by the piece size gives the piece
// number. Each piece goes by one of three ways: through the piece-number register, under the panel
// lock, or as a plain arbitrated command. The first error ends the stream, with the earlier pieces
// already transferred.
Code CVlox::stream(bool write, uint8_t* data, const CommandStreamInfo& info, int panel)
{
    if (!data || info.length == 0)
        return kInvalidParameter;
    const bool longPiece = info.longPiece != 0;
    const uint32_t pieceSize = longPiece ? kLongData : kShortData;
    // A start inside a piece has no piece number of its own.
    if (info.start % pieceSize != 0)
        return kInvalidParameter;
    const auto cmd = static_cast<uint8_t>(info.command);
    const auto p1 = static_cast<uint8_t>(info.p1);
    const auto p2 = static_cast<uint8_t>(info.p2);
    uint32_t pieceNumber = info.start / pieceSize;
    for (uint32_t done = 0; done < info.length; done += pieceSize, ++pieceNumber) {
        const uint32_t n = std::min(pieceSize, info.length - done);
        uint8_t* piece = data + done;
        // Blank long pieces are left out of a write, except at multiples of 64 KiB: a blank piece
        // at 0x10000 is sent, one at 0x10100 is not. Skipping comes before any locking, so it
        // costs no device access.
        if (write && longPiece && allFF(piece, n) && (info.start + done) % kUnskippedEvery != 0)
            continue;

        if (info.indexRegister) {
            uint8_t number[4];
            // The number is written first, for reads too, because it tells the controller which
            // piece the data index then means. It travels as a full 32-bit value, so it needs no
            // carry into the command number.
            putControllerU32(number, pieceNumber);
            Code rc = command(true, false, cmd, kPieceNumberIndex, p1, p2, number, sizeof number, kDefaultTimeout,
                              true);
            if (rc == kOk)
                rc = command(write, false, cmd, kPieceDataIndex, p1, p2, piece, n, kDefaultTimeout, true);
            if (rc != kOk)
                return rc;
            continue;
        }

        // Inside the panel access lock the claim is held already, and the
        // claim cannot be taken twice: the commands go without arbitration.
        const bool panelLocked = info.panelLock != 0;
        if (panelLocked) {
            Code rc = panelManager->lockPanelAccess();
            if (rc != kOk)
                return rc;
            // The lock is given back after each piece, so the panel is chosen again every time.
            // Without a given panel, the one selected at that moment is used.
            if (panel < 0) {
                rc = panelManager->writeCommandLinkTested(kPanelSelectCommand, 0, panelManager->getSelectedPanel(), 0,
                                                          nullptr, 0, false);
            } else {
                const auto chosen = static_cast<uint8_t>(panel);
                // The link is tested before the select command, so a panel that fails the test is
                // not addressed.
                rc = panelManager->checkPanelLink(chosen, false);
                if (rc == kOk)
                    rc = ZentWriteVloxCommand(kPanelSelectCommand, 0, chosen, 0, nullptr, 0, kDefaultTimeout, false);
            }
            if (rc != kOk) {
                // The lock was taken above and must not outlast the failed selection; an unlock
                // error wins over the first one.
                Code released = panelManager->unlockPanelAccess();
                return released != kOk ? released : rc;
            }
        }
        const auto index = static_cast<uint16_t>(pieceNumber % kIndexLimit);
        // With 256-byte pieces, address 0x400000 is piece 0x4000 and becomes index 0 of the next
        // command.
        const auto pieceCommand = static_cast<uint8_t>((cmd + pieceNumber / kIndexLimit) % 256);
        const bool arbitrate = !panelLocked;
        Code rc;
        if (longPiece) {
            rc = commandPiece(write, true, pieceCommand, index, p1, p2, piece, n, kDefaultTimeout, arbitrate);
        } else {
            // A short piece is tried up to three times while the controller reports busy, and the
            // third busy result is returned. Long pieces are sent once.
            int attempts = 0;
            do {
                rc = commandPiece(write, false, pieceCommand, index, p1, p2, piece, n, kDefaultTimeout, arbitrate);
            } while (rc == kBusy && ++attempts < kBusyAttempts);
        }
        // Unlocking comes before the piece's own result is looked at, so a failed piece does not
        // leave the panel lock held.
        if (panelLocked) {
            Code released = panelManager->unlockPanelAccess();
            if (released != kOk)
                return released;
        }
        if (rc != kOk)
            return rc;
    }
    return kOk;
}

} // namespace zent
