#include "serial/SerialShm.h"

#include "serial/Pause.h"
#include "serial/SerialException.h"

#include <vyx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {

enum Field { eReadIndex = 0, eWriteIndex = 1, eBlockedFlag = 2 };

// Sleeps the full time, resuming after signals.
// Indices are published with release stores and read with acquire loads, so
// that a data byte is visible before the index that covers it.
void storeField(uint32_t* header, int field, uint32_t value)
{
    __atomic_store_n(&header[field], value, __ATOMIC_RELEASE);
}

uint32_t loadField(const uint32_t* header, int field) { return __atomic_load_n(&header[field], __ATOMIC_ACQUIRE); }

constexpr long scmEventRetryMs = 500;
// Without bytes for this long, and at most this often, the reader looks
// whether the names still lead to the mapped memories.
constexpr std::chrono::milliseconds scmLookStep{500};
// After a wake that found nothing to read, the look comes this soon after
// the last one (a wake without bytes also follows a read that took bytes
// whose event was still to come, so it is not looked at each time).
constexpr std::chrono::milliseconds scmWokenLookStep{100};

// The object and the place in it that addr is mapped from, as
// /proc/self/maps tells it: false when it does not.
bool mappedFrom(const std::string& maps, const void* addr, std::string& object, unsigned long long& place)
{
    const auto a = reinterpret_cast<uintptr_t>(addr);
    size_t at = 0;
    while (at < maps.size()) {
        size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        const std::string row = maps.substr(at, end - at);
        at = end + 1;
        unsigned long long from = 0, to = 0, offset = 0, inode = 0;
        char dev[32] = {0};
        if (std::sscanf(row.c_str(), "%llx-%llx %*s %llx %31s %llu", &from, &to, &offset, dev, &inode) != 5)
            continue;
        if (a < from || a >= to)
            continue;
        if (inode == 0)
            return false;
        object = std::string(dev) + ":" + std::to_string(inode);
        place = offset + (a - from);
        return true;
    }
    return false;
}

// Both addresses show the same memory; also when that cannot be told.
bool sameMemory(const void* a, const void* b)
{
    std::ifstream in("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string objA, objB;
    unsigned long long placeA = 0, placeB = 0;
    if (!mappedFrom(maps, a, objA, placeA) || !mappedFrom(maps, b, objB, placeB))
        return true;
    return objA == objB && placeA == placeB;
}

} // namespace

SerialShm::SerialShm() : SerialIf("SerialShm") {}

SerialShm::~SerialShm() { close(); }

void SerialShm::open(tShmHdl* hdl)
{
    const std::string& name = hdl->shmName;
    uint64_t size = shmSizeGet(name.c_str());
    if (size <= 13)
        throw SerialException("SerialShm::open: shared memory " + name + " size to small: " + std::to_string(size));
    int32_t key = shmOpen(name.c_str(), 0, &size);
    if (key == -1)
        throw SerialException("SerialShm::open: failed to open shared memory: " + name);
    hdl->shmKey = static_cast<uint32_t>(key);
    auto* base = static_cast<unsigned char*>(shmAddrGet(key));
    // The memory may have been made anew between the two calls.
    if (base == nullptr || size <= 13)
        throw SerialException("SerialShm::open: failed to open shared memory: " + name);
    hdl->dataSize = std::min<uint64_t>(size - scmHeaderSize, UINT32_MAX);
    hdl->header = reinterpret_cast<uint32_t*>(base);
    hdl->data = base + scmHeaderSize;
    if (!hdl->openOnly && hdl->eventKey == 0) {
        uint32_t eventKey = 0;
        if (vyxEventCreate(hdl->eventName.c_str(), &eventKey, 0) <= 0)
            throw SerialException("SerialShm::open: failed to open event: " + hdl->eventName);
        hdl->eventKey = eventKey;
    }
}

void SerialShm::init(tInitParams* params)
{
    // The outgoing event stays when the link is set up again under the same
    // name: the runtime has opened it, maybe already for the memories it
    // made anew, and is not required to open it once more. Closing it would
    // leave the runtime waiting on a removed event for the answer to its
    // first request.
    // Which mapped memories the names still lead to: a memory kept keeps its
    // place in the order of mapping.
    const bool outSame = params != nullptr && outgoing && outgoing->header != nullptr &&
                         params->shm.outShmName != nullptr && outgoing->shmName == params->shm.outShmName &&
                         shmSizeGet(outgoing->shmName.c_str()) > 0 && !madeAnew(*outgoing);
    const bool inSame = params != nullptr && incoming && incoming->header != nullptr &&
                        params->shm.inShmName != nullptr && incoming->shmName == params->shm.inShmName &&
                        shmSizeGet(incoming->shmName.c_str()) > 0 && !madeAnew(*incoming);
    const bool consumed = outSame && (outgoingConsumed || loadField(outgoing->header, eReadIndex) != 0);
    uint32_t keptEvent = 0;
    if (params != nullptr && outgoing && outgoing->eventKey != 0 && params->shm.outEventName != nullptr &&
        outgoing->eventName == params->shm.outEventName) {
        keptEvent = outgoing->eventKey;
        outgoing->eventKey = 0;
    }
    close();
    if (params == nullptr)
        throw SerialException("SerialShm::init: no parameters");
    auto out = std::make_unique<tShmHdl>();
    out->shmName = params->shm.outShmName != nullptr ? params->shm.outShmName : "";
    out->eventName = params->shm.outEventName != nullptr ? params->shm.outEventName : "";
    out->eventKey = keptEvent;
    outgoing = std::move(out);
    open(outgoing.get());
    storeField(outgoing->header, eBlockedFlag, 0);
    storeField(outgoing->header, eReadIndex, 0);
    storeField(outgoing->header, eWriteIndex, 0);

    auto in = std::make_unique<tShmHdl>();
    in->shmName = params->shm.inShmName != nullptr ? params->shm.inShmName : "";
    in->eventName = params->shm.inEventName != nullptr ? params->shm.inEventName : "";
    in->eventKey = scmNoEvent;
    in->openOnly = 1;
    incoming = std::move(in);
    open(incoming.get());
    // A runtime that ended with its write index outside the ring leaves
    // nothing to read until it makes the memory anew: init fails (and is
    // tried again after a pause) instead of a link that fails at its first
    // read, set up again at once, over and over.
    if (loadField(incoming->header, eWriteIndex) >= incoming->dataSize)
        throw SerialException("SerialShm::init: ring index out of range: " + incoming->shmName);

    moreData = false;
    justSetUp = true;
    lookOwed = false;
    readIndexRepaired = false;
    lastHeard = lastLook = std::chrono::steady_clock::now();
    writeStalled = false;
    outgoingAnewSeen = false;
    // A new incoming memory beside an outgoing one that a runtime read
    // before: the new runtime may yet make that one anew too.
    outgoingConsumed = consumed;
    predatesPeer = !inSame && consumed;
    resumeWriting();
    std::cout << "SerialShm::init: successful\n\n" << std::flush;
    openFlag = true;
}

void SerialShm::close()
{
    for (tShmHdl* hdl : {incoming.get(), outgoing.get()}) {
        if (hdl == nullptr)
            continue;
        if (hdl->shmKey != 0)
            shmClose(static_cast<int32_t>(hdl->shmKey));
        // An incoming event that was never opened has no key to give back.
        if (hdl->eventKey != 0 && hdl->eventKey != scmNoEvent)
            vyxEventClose(hdl->eventKey);
        hdl->shmKey = 0;
        hdl->eventKey = hdl->openOnly ? scmNoEvent : 0;
        hdl->header = nullptr;
        hdl->data = nullptr;
    }
    openFlag = false;
}

size_t SerialShm::receiveCapacity() const { return incoming && incoming->dataSize > 0 ? incoming->dataSize - 1 : 0; }

void SerialShm::badIndex(const tShmHdl& hdl)
{
    // The peer wrote an index outside the ring. Nothing more is read from or
    // written to it until init has set the backend up again.
    openFlag = false;
    throw SerialException("SerialShm: ring index out of range: " + hdl.shmName);
}

uint32_t SerialShm::loadIndex(const tShmHdl& hdl, int field)
{
    uint32_t v = loadField(hdl.header, field);
    if (v >= hdl.dataSize)
        badIndex(hdl);
    return v;
}

size_t SerialShm::readBlocking(unsigned char* buffer, size_t length, int timeoutMs)
{
    if (!openFlag)
        throw SerialException("SerialShm::read: shared memory not opened");
    tShmHdl& in = *incoming;
    // The runtime has not created its event yet: look again every 500 ms.
    // Once the read's time has passed the read reports a time-out, so that
    // the caller can look at its own state between the tries; a negative
    // time waits without limit.
    const auto started = std::chrono::steady_clock::now();
    while (in.eventKey == scmNoEvent) {
        uint32_t key = scmNoEvent;
        if (vyxEventOpen(in.eventName.c_str(), &key) == -3) {
            long left = scmEventRetryMs;
            if (timeoutMs >= 0) {
                using std::chrono::milliseconds;
                const long waited = static_cast<long>(
                    std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count());
                if (waited >= timeoutMs)
                    return 0;
                left = std::min<long>(left, timeoutMs - waited);
            }
            pauseMs(left);
            continue;
        }
        in.eventKey = key;
    }
    if (in.eventKey == 0) {
        // Try again on the next read, after a pause, so that a broken event
        // does not turn the reader into a busy loop of exceptions.
        in.eventKey = scmNoEvent;
        pauseMs(scmEventRetryMs);
        throw SerialException("SerialShm::readBlocking: failed to open event: " + in.eventName);
    }
    // The first read after init looks at the ring whether or not the event
    // is set: what the runtime wrote before this end was set up (its first
    // request after it made the memories anew) may have been announced by a
    // set that a wait on the old memories took. A set still pending is taken
    // with it.
    const bool firstRead = justSetUp;
    justSetUp = false;
    int32_t w = 0;
    if (!moreData) {
        w = vyxEventWait(in.eventKey, firstRead ? 0 : lookWait(timeoutMs));
        if (w == -1) {
            // The runtime closed its event: it ended or is restarting, and
            // may make both memories anew. The backend closes like after a
            // bad index, so that the link is set up again from the names
            // (what is mapped now stays until then: the sending thread may
            // still be writing). The pause bounds a peer that closes its
            // event again and again.
            vyxEventClose(in.eventKey);
            in.eventKey = scmNoEvent;
            pauseMs(scmEventRetryMs);
            openFlag = false;
            throw SerialException("SerialShm::readBlocking: event key invalid: " + in.eventName);
        }
        if (w != 0 && !firstRead)
            return nothingRead(false);
    }
    const bool woken = !moreData && w == 0;
    const size_t n = readBytes(buffer, length);
    if (n == 0)
        return nothingRead(woken);
    lastHeard = std::chrono::steady_clock::now();
    return n;
}

int SerialShm::lookWait(int timeoutMs) const
{
    if (!lookOwed)
        return timeoutMs;
    using std::chrono::milliseconds;
    const auto due =
        std::chrono::duration_cast<milliseconds>(lastLook + scmWokenLookStep - std::chrono::steady_clock::now());
    const int dueMs = static_cast<int>(std::max<long long>(1, due.count() + 1));
    return timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
}

size_t SerialShm::nothingRead(bool woken)
{
    // The event was set but the ring is empty: the runtime may have written
    // into memories made anew under the names. Looked at as soon as the
    // last look is far enough behind (the wait is cut short until then), so
    // that its request is answered before it sends it again.
    if (woken)
        lookOwed = true;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook < (lookOwed ? scmWokenLookStep : scmLookStep))
        return 0;
    if (!lookOwed && !writeStalled.exchange(false) && now - lastHeard < scmLookStep)
        return 0;
    lookOwed = false;
    lastLook = now;
    bool incomingAnew = false, outgoingAnew = false;
    bool bothNamed = true;
    {
        std::lock_guard<std::mutex> lock(outMutex);
        // The incoming memory after the outgoing one: a runtime that makes
        // both anew, the incoming one first, meanwhile is seen as that.
        outgoingAnew = madeAnew(*outgoing);
        incomingAnew = madeAnew(*incoming);
        outgoingAnew = outgoingAnew && !incomingAnew;
        if (incomingAnew || outgoingAnew)
            bothNamed = shmSizeGet(incoming->shmName.c_str()) > 0 && shmSizeGet(outgoing->shmName.c_str()) > 0;
    }
    if (!incomingAnew && !outgoingAnew)
        return 0;
    // The other memory is being made anew this moment: the link is set up
    // again at a later look, once both names lead to memories, instead of
    // into a failed init and the pause after it. The runtime's first
    // request wakes the reader, which then looks soon.
    if (!bothNamed)
        return 0;
    if (outgoingAnew) {
        // The peer reads from a memory made anew; its requests still come
        // here. The data link moves the writer (renewOutgoing).
        outgoingAnewSeen = true;
        return 0;
    }
    const std::string anew = incoming->shmName;
    // What is mapped stays until init (the sending thread may still be
    // writing); the frame layer sets the link up again from the names.
    openFlag = false;
    throw SerialException("SerialShm: shared memory " + anew +
                          " was made anew, setting the link up again from the names");
}

bool SerialShm::madeAnew(const tShmHdl& hdl)
{
    uint64_t size = shmSizeGet(hdl.shmName.c_str());
    // Gone and not made again yet: nothing to set up from (looked at again later).
    if (size == 0)
        return false;
    if (size != hdl.dataSize + scmHeaderSize)
        return true;
    const int32_t key = shmOpen(hdl.shmName.c_str(), 0, &size);
    if (key == -1)
        return false;
    const void* named = shmAddrGet(key);
    const bool other = named != nullptr && !sameMemory(named, hdl.header);
    shmClose(key);
    return other;
}

bool SerialShm::incomingMadeAnew()
{
    if (!openFlag || !incoming || incoming->header == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> lock(outMutex);
        // As the reader's look: not while one of the names leads nowhere.
        if (!madeAnew(*incoming) || shmSizeGet(incoming->shmName.c_str()) == 0 ||
            shmSizeGet(outgoing->shmName.c_str()) == 0)
            return false;
    }
    openFlag = false;
    std::cout << "SerialShm: shared memory " << incoming->shmName
              << " was made anew while answers waited for room, setting the link up again from the names\n"
              << std::flush;
    return true;
}

bool SerialShm::incomingReplaced()
{
    if (!incoming || incoming->header == nullptr)
        return false;
    return shmSizeGet(incoming->shmName.c_str()) == 0 || madeAnew(*incoming);
}

bool SerialShm::outgoingMadeAnew()
{
    std::lock_guard<std::mutex> lock(outMutex);
    return outgoing && outgoing->header != nullptr && madeAnew(*outgoing);
}

void SerialShm::renewOutgoing()
{
    std::lock_guard<std::mutex> lock(outMutex);
    if (!outgoing || outgoing->header == nullptr)
        throw SerialException("SerialShm::renewOutgoing: shared memory not opened");
    auto moved = std::make_unique<tShmHdl>();
    moved->shmName = outgoing->shmName;
    moved->eventName = outgoing->eventName;
    moved->eventKey = outgoing->eventKey; // kept, as by init: the runtime may have opened it
    try {
        open(moved.get());
    } catch (const SerialException&) {
        // Gone or changed again meanwhile: the writer stays where it was, and
        // the reader's next look tells again.
        if (moved->shmKey != 0)
            shmClose(static_cast<int32_t>(moved->shmKey));
        throw;
    }
    storeField(moved->header, eBlockedFlag, 0);
    storeField(moved->header, eReadIndex, 0);
    storeField(moved->header, eWriteIndex, 0);
    shmClose(static_cast<int32_t>(outgoing->shmKey));
    outgoing = std::move(moved);
    outgoingConsumed = false;
    std::cout << "SerialShm: shared memory " << outgoing->shmName << " was made anew, writing into the new one\n"
              << std::flush;
}

void SerialShm::stopWriting()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        writeStop = true;
    }
    stopWake.notify_all();
}

void SerialShm::resumeWriting()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    writeStop = false;
}

bool SerialShm::writePause(long ms)
{
    std::unique_lock<std::mutex> lock(stopMutex);
    return !stopWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return writeStop; });
}

size_t SerialShm::readBytes(unsigned char* buffer, size_t length)
{
    tShmHdl& in = *incoming;
    const uint64_t n = in.dataSize;
    moreData = true;
    uint32_t wr = loadIndex(in, eWriteIndex);
    uint32_t rd = loadField(in.header, eReadIndex);
    if (rd >= n) {
        // Our own read index went bad (only this side writes it): go on from
        // the runtime's write index. What lay between is lost; the runtime
        // asks again for what it gets no answer to.
        if (!readIndexRepaired)
            std::cerr << "SerialShm::readBlocking: read index " << rd << " of " << in.shmName
                      << " out of range, set to the write index " << wr << " (unread bytes dropped)\n"
                      << std::flush;
        readIndexRepaired = true;
        storeField(in.header, eReadIndex, wr);
        rd = wr;
    }
    size_t avail = static_cast<size_t>((wr + n - rd) % n);
    size_t count = std::min(avail, length);
    size_t first = std::min<size_t>(count, n - rd);
    std::memcpy(buffer, in.data + rd, first);
    std::memcpy(buffer + first, in.data, count - first);
    if (count > 0)
        storeField(in.header, eReadIndex, static_cast<uint32_t>((rd + count) % n));
    // Ring found empty: the next read waits for the event again.
    if (count < length)
        moreData = false;
    // Every read that got here frees a blocked writer, even when it found
    // nothing, so the runtime's writer never waits for a read that happened.
    lockedCompareExchange(0, 1, &in.header[eBlockedFlag]);
    return count;
}

size_t SerialShm::writeBytes(const unsigned char* data, size_t length)
{
    if (length == 0)
        return 0;
    tShmHdl& out = *outgoing;
    const uint64_t n = out.dataSize;
    size_t stored = 0;
    for (;;) {
        uint32_t rd = loadIndex(out, eReadIndex);
        uint32_t wr = loadIndex(out, eWriteIndex);
        if (rd != 0)
            outgoingConsumed = true;
        size_t room = static_cast<size_t>((rd + n - wr - 1) % n);
        size_t count = std::min(room, length - stored);
        size_t first = std::min<size_t>(count, n - wr);
        std::memcpy(out.data + wr, data + stored, first);
        std::memcpy(out.data, data + stored + first, count - first);
        if (count > 0)
            storeField(out.header, eWriteIndex, static_cast<uint32_t>((wr + count) % n));
        stored += count;
        if (stored == length) {
            vyxEventSet(out.eventKey);
            return length;
        }
        lockedCompareExchange(1, 0, &out.header[eBlockedFlag]);
        // The runtime may have emptied the ring between the look above and
        // the flag, and then finds no flag to clear: look again, and go on
        // writing (no longer blocked) when there is room now.
        rd = loadIndex(out, eReadIndex);
        if ((wr + count + 1) % n != rd) {
            lockedCompareExchange(0, 1, &out.header[eBlockedFlag]);
            continue;
        }
        // Always wake the runtime, also when nothing was stored, so that its
        // read clears the flag this writer now waits on.
        vyxEventSet(out.eventKey);
        return stored;
    }
}

size_t SerialShm::writeBlocking(const unsigned char* data, size_t length, int timeoutMs)
{
    if (!openFlag)
        throw SerialException("SerialShm::write: port not opened");
    if (length == 0)
        return 0;
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        if (writeStop)
            return 0;
    }
    const long stepMs = timeoutMs / 10;
    size_t written = 0;
    int waits = 0;
    while (written < length) {
        bool blocked = loadField(outgoing->header, eBlockedFlag) != 0;
        if (!blocked) {
            size_t n = writeBytes(data + written, length - written);
            written += n;
            // No progress although the flag was clear: wait like a blocked writer.
            blocked = n == 0;
        }
        if (blocked && written < length) {
            // The reader closed the backend (its memories were made anew):
            // no room will come in this ring.
            if (!openFlag)
                break;
            if (++waits >= 10) {
                writeStalled = true;
                break;
            }
            // Told to stop (the peer started over): the rest of this write
            // was meant for a peer that reads no more.
            if (timeoutMs > 9 && !writePause(stepMs))
                break;
        }
    }
    return written;
}
