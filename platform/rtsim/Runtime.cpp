/*
 * Plays the runtime's end of the link: two byte rings in shared memory, one per direction, with
 * events to wake the other side. request frames a payload, write puts it into the outgoing ring,
 * and read and receiveFrame collect bytes from the incoming ring until a zero ends a frame. The
 * sequence number, the pending reset and the bytes received so far are kept between calls, so
 * requests must follow one another and not overlap. Waits are cut short by the overall deadline in
 * the options.
 */
#include "rtsim/Runtime.h"

#include <vyx.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rtsim {

namespace {

using Clock = std::chrono::steady_clock;

// Three 32-bit words come before the ring data: the read index, the write index, and a flag that
// is 1 while the writer waits for room.
constexpr size_t kHeader = 12;

uint32_t load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
void store(uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }

void napMs(long ms)
{
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t mapMemory(const std::string& name, uint64_t wanted, uint32_t*& header, uint8_t*& data, uint64_t& dataSize)
{
    uint64_t size = wanted;
    int32_t key = shmOpen(name.c_str(), VYX_SHM_CREATE, &size);
    // At least two data bytes are needed, because one slot of the ring stays empty.
    if (key < 0 || size <= kHeader + 1)
        throw std::runtime_error("rtsim: cannot create shared memory " + name);
    auto* base = static_cast<uint8_t*>(shmAddrGet(key));
    header = reinterpret_cast<uint32_t*>(base);
    data = base + kHeader;
    dataSize = size - kHeader;
    return key;
}

// Never negative, and rounded down, so less than a millisecond left counts as 0.
long remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<long>(left);
}

} // namespace

Runtime::Runtime(const Options& options) : opt(options)
{
    outShm = mapMemory(opt.toLinux, opt.toLinuxSize, outHeader, outData, outSize);
    try {
        inShm = mapMemory(opt.toRuntime, opt.toRuntimeSize, inHeader, inData, inSize);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the first memory is closed
        // here.
        shmClose(outShm);
        throw;
    }
    store(&outHeader[2], 0);
    store(&outHeader[0], 0);
    store(&outHeader[1], 0);
    // Memories taken over from a runtime that was killed may still hold the
    // link daemon's answers to its last requests: they are not this one's
    // (one of them could carry the sequence number that this one's first
    // request expects). Reading starts at the write index, and a writer
    // that waits for room is let go.
    const uint32_t wr = load(&inHeader[1]);
    // An index beyond the ring cannot come from a memory of this size and is not taken over.
    if (wr < inSize)
        store(&inHeader[0], wr);
    lockedCompareExchange(0, 1, &inHeader[2]);
    if (opt.createEvent)
        createEvent();
}

Runtime::~Runtime()
{
    closeEvent();
    if (inEvent != 0)
        vyxEventClose(inEvent);
    shmClose(outShm);
    shmClose(inShm);
    if (opt.removeOnExit) {
        shmRemove(opt.toLinux.c_str());
        shmRemove(opt.toRuntime.c_str());
    }
}

void Runtime::remake(bool toLinux)
{
    if (toLinux) {
        shmClose(outShm);
        // If mapMemory throws, the destructor must not close the old key a second time.
        outShm = -1;
        outShm = mapMemory(opt.toLinux, opt.toLinuxSize, outHeader, outData, outSize);
    } else {
        shmClose(inShm);
        inShm = -1;
        inShm = mapMemory(opt.toRuntime, opt.toRuntimeSize, inHeader, inData, inSize);
    }
}

// Replaces one or both memories while the Runtime lives on. With gone above 0 the names are
// missing for that long first; gap is the pause between the two when both are made.
void Runtime::makeAnew(First first, ms gap, Remake which, ms gone)
{
    const bool toLinuxToo = which != Remake::ToRuntimeOnly;
    const bool toRuntimeToo = which != Remake::ToLinuxOnly;
    if (gone.count() > 0) {
        if (toLinuxToo)
            shmRemove(opt.toLinux.c_str());
        if (toRuntimeToo)
            shmRemove(opt.toRuntime.c_str());
        napMs(static_cast<long>(gone.count()));
    }
    bool made = false;
    for (int i = 0; i < 2; ++i) {
        // The first pass takes the memory named by first, the second pass the other one.
        const bool toLinux = (i == 0) == (first == First::ToLinux);
        if (!(toLinux ? toLinuxToo : toRuntimeToo))
            continue;
        if (made)
            napMs(static_cast<long>(gap.count()));
        // Without the removal, remake would open the existing memory again instead of a new one.
        shmRemove((toLinux ? opt.toLinux : opt.toRuntime).c_str());
        remake(toLinux);
        made = true;
    }
    // Half a frame from the old ring would spoil the first one from the new ring, and the next
    // request has to carry the reset flag.
    rx.clear();
    needReset = true;
}

// The sizes take effect when makeAnew next creates the memory; the mapped rings stay as they are.
void Runtime::setSizes(uint64_t toLinux, uint64_t toRuntime)
{
    opt.toLinuxSize = toLinux;
    opt.toRuntimeSize = toRuntime;
}

// The first copy carries the reset flag in any case, later ones only when resetFlag is set. The
// sequence number does not move on; the one used is returned.
uint8_t Runtime::sendWithoutReading(const std::vector<uint8_t>& payload, int times, ms interval, bool resetFlag)
{
    const uint8_t used = seq;
    for (int i = 0; i < times; ++i) {
        if (i > 0)
            napMs(static_cast<long>(interval.count()));
        const bool flag = i == 0 || resetFlag;
        sendRaw(wireFrame(static_cast<uint8_t>(seq | (flag ? kResetFlag : 0)), payload));
    }
    return used;
}

// A deadline of max means that there is none.
Runtime::ms Runtime::capped(ms timeout) const
{
    if (opt.deadline == Clock::time_point::max())
        return timeout;
    return std::min(timeout, ms(remainingMs(opt.deadline)));
}

void Runtime::createEvent()
{
    if (outEvent != 0)
        return;
    uint32_t key = 0;
    if (vyxEventCreate(opt.toLinux.c_str(), &key, 0) <= 0)
        throw std::runtime_error("rtsim: cannot create event " + opt.toLinux);
    outEvent = key;
}

void Runtime::closeEvent()
{
    if (outEvent != 0)
        vyxEventClose(outEvent);
    outEvent = 0;
}

// Failure is no error: inEvent stays 0 and the callers try again later.
void Runtime::openInEvent()
{
    if (inEvent != 0)
        return;
    uint32_t key = 0;
    if (vyxEventOpen(opt.toRuntime.c_str(), &key) == 0 && key != 0)
        inEvent = key;
}

void Runtime::signal()
{
    if (outEvent != 0)
        vyxEventSet(outEvent);
}

// The peer counts as present once its event can be opened. One try is made even with a time-out of
// 0, and an event opened earlier counts at once.
bool Runtime::waitForPeer(ms timeout)
{
    const auto deadline = Clock::now() + capped(timeout);
    for (;;) {
        openInEvent();
        if (inEvent != 0)
            return true;
        long left = remainingMs(deadline);
        if (left == 0)
            return false;
        napMs(std::min(left, 10L));
    }
}

bool Runtime::outFull() const
{
    uint32_t rd = load(&outHeader[0]);
    uint32_t wr = load(&outHeader[1]);
    // One slot stays empty so that a full ring differs from an empty one, where both indexes are
    // equal: with 8 slots, 7 bytes fill it.
    return (wr + 1) % outSize == rd;
}

size_t Runtime::copyIn(const uint8_t* data, size_t length)
{
    uint32_t rd = load(&outHeader[0]);
    uint32_t wr = load(&outHeader[1]);
    // The other process can write these words too, and a bad index would lead outside the mapping.
    if (rd >= outSize || wr >= outSize)
        throw std::runtime_error("rtsim: ring index out of range in " + opt.toLinux);
    size_t stored = 0;
    // Takes what fits and no more: with 8 slots, rd 2 and wr 6, bytes go to slots 6, 7 and 0, then
    // wr is 1 and the ring is full.
    while (stored < length && (wr + 1) % outSize != rd) {
        outData[wr] = data[stored++];
        wr = static_cast<uint32_t>((wr + 1) % outSize);
    }
    // The index moves after the bytes are in place, so the reader never sees an index ahead of its
    // data.
    if (stored > 0)
        store(&outHeader[1], wr);
    return stored;
}

size_t Runtime::copyOut(uint8_t* buffer, size_t length)
{
    uint32_t rd = load(&inHeader[0]);
    uint32_t wr = load(&inHeader[1]);
    if (rd >= inSize || wr >= inSize)
        throw std::runtime_error("rtsim: ring index out of range in " + opt.toRuntime);
    size_t taken = 0;
    while (taken < length && rd != wr) {
        buffer[taken++] = inData[rd];
        rd = static_cast<uint32_t>((rd + 1) % inSize);
    }
    // Only now may the writer reuse these slots; moving the index earlier would let it overwrite
    // bytes still being copied.
    if (taken > 0)
        store(&inHeader[0], rd);
    // The link daemon's writer waits for this flag to clear.
    lockedCompareExchange(0, 1, &inHeader[2]);
    return taken;
}

// Returns how many bytes went in, fewer than length when time ran out. The time-out covers the
// whole call, not each part.
size_t Runtime::write(const uint8_t* data, size_t length, ms timeout)
{
    const auto deadline = Clock::now() + capped(timeout);
    size_t written = 0;
    while (written < length) {
        size_t n = copyIn(data + written, length - written);
        written += n;
        if (n > 0 && outEvent != 0)
            vyxEventSet(outEvent);
        if (written == length)
            break;
        lockedCompareExchange(1, 0, &outHeader[2]);
        // Looked at again after the flag is set: if the reader made room just before, nobody would
        // clear the flag and the wait below would last until the deadline.
        if (!outFull()) {
            lockedCompareExchange(0, 1, &outHeader[2]);
            continue;
        }
        if (outEvent != 0)
            vyxEventSet(outEvent);
        // The link daemon clears the flag when it reads.
        while (load(&outHeader[2]) != 0) {
            if (Clock::now() >= deadline)
                return written;
            napMs(1);
        }
    }
    return written;
}

// Returns as soon as there is at least one byte, without filling the buffer; 0 means time-out. The
// ring is checked once even with a time-out of 0.
size_t Runtime::read(uint8_t* buffer, size_t length, ms timeout)
{
    const auto deadline = Clock::now() + capped(timeout);
    for (;;) {
        size_t n = copyOut(buffer, length);
        if (n > 0)
            return n;
        long left = remainingMs(deadline);
        if (left == 0)
            return 0;
        openInEvent();
        if (inEvent == 0) {
            napMs(std::min(left, 5L)); // the link daemon has not made its event yet
            continue;
        }
        // Any other result just leads back to the ring, so waking without data does no harm.
        if (vyxEventWait(inEvent, static_cast<int32_t>(left)) == VYX_E_INVALID) {
            // The link daemon closed its event (it restarted its link): open the new one.
            vyxEventClose(inEvent);
            inEvent = 0;
        }
    }
}

bool Runtime::sendRaw(const std::vector<uint8_t>& bytes, ms timeout)
{
    return write(bytes.data(), bytes.size(), timeout) == bytes.size();
}

bool Runtime::sendFrame(uint8_t header, const std::vector<uint8_t>& payload, ms timeout)
{
    return sendRaw(wireFrame(header, payload), timeout);
}

// Nothing returned means time-out; a damaged frame is returned too, so the caller has to look at
// valid.
std::optional<Frame> Runtime::receiveFrame(ms timeout)
{
    const auto deadline = Clock::now() + capped(timeout);
    for (;;) {
        auto zero = std::find(rx.begin(), rx.end(), 0);
        if (zero != rx.end()) {
            Frame f = parseWire(rx.data(), static_cast<size_t>(zero - rx.begin()));
            // What follows the zero belongs to the next frame and stays for the next call, as does
            // an unfinished frame after a time-out.
            rx.erase(rx.begin(), zero + 1);
            return f;
        }
        uint8_t chunk[512];
        size_t n = read(chunk, sizeof chunk, ms(remainingMs(deadline)));
        if (n == 0)
            return std::nullopt;
        rx.insert(rx.end(), chunk, chunk + n);
    }
}

// Sends up to retries + 1 copies, counting those sent after a reset, and waits the full time-out
// after each.
std::optional<std::vector<uint8_t>> Runtime::request(const std::vector<uint8_t>& payload, ms timeout, int retries)
{
    ++counters.requests;
    int sends = 0;
    bool fresh = true; // false: the same frame again after a time-out
    std::vector<uint8_t> wire;
    while (sends <= retries) {
        // A repeat reuses the stored bytes and so keeps its sequence number, which marks it as the
        // same request.
        if (fresh)
            wire = wireFrame(static_cast<uint8_t>(seq | (needReset ? kResetFlag : 0)), payload);
        else
            ++counters.retransmits;
        // The first copy goes out even when no time is left.
        if (sends > 0 && capped(timeout).count() == 0)
            break; // the deadline has passed: no more copies
        ++sends;
        sendRaw(wire, timeout);
        if (onSent) {
            // Taken out before the call, so it runs once and may itself set a new action.
            auto action = std::move(onSent);
            onSent = nullptr;
            action();
        }
        fresh = false;
        const auto deadline = Clock::now() + capped(timeout);
        for (;;) {
            auto f = receiveFrame(ms(remainingMs(deadline)));
            if (!f)
                break; // time-out: send the same frame again
            // A damaged frame does not end the wait, nor does it extend it.
            if (!f->valid)
                continue;
            if (f->header & kResetFlag) {
                // The link daemon lost step: take its number and start again.
                ++counters.resets;
                seq = f->header & kSeqMask;
                // The next frame is built anew with the number just taken and the reset flag. If
                // no send is left, both are kept for the next request.
                needReset = true;
                fresh = true;
                break;
            }
            // The answer carries the number after the request's, wrapping at the mask, and that
            // becomes the number of the next request: sent with 0, answered with 1.
            if ((f->header & kSeqMask) == ((seq + 1) & kSeqMask)) {
                seq = f->header & kSeqMask;
                needReset = false;
                return f->payload;
            }
            // An answer to an earlier request (sent again): not ours.
            ++counters.foreign;
        }
    }
    ++counters.failures;
    return std::nullopt;
}

} // namespace rtsim
