// Byte-stream backend on two rings in named shared memory, one per direction.
//
// Ring layout (S bytes, N = S - 12 data bytes; little-endian 32-bit words):
//   0 read index (consumer), 4 write index (producer),
//   8 writer-blocked flag (set by the producer, cleared by the consumer),
//   12 data. Empty when read = write, full when (write + 1) mod N = read.
//
// The main thread reads and one thread at a time writes (the data link's
// sending thread, or the main thread when nothing else is being written);
// they use different rings. init and close must not run while either is
// active. A read index of the incoming ring out of range (only this side
// writes it) is set to the runtime's write index; any other index out of
// range, and an incoming event that the runtime closed (it ended or
// restarts, maybe with new memories), close the backend until the next init.
// So does an incoming name that leads to another memory than the mapped one
// (a runtime that was killed and made its memories anew keeps the event it
// took over): the names are looked at when nothing has come for a while,
// when the event was set but the ring held nothing, and when a write found
// no room; not while one of the names leads nowhere (that memory is being
// made anew). The outgoing event stays open across a new init under the
// same name. init notes whether the incoming memory is new beside an
// outgoing one that the runtime had read from (outgoingPredatesPeer).
// The runtime makes its two memories in no fixed order. A look that finds
// only the outgoing name leading to a memory made anew (the incoming one
// stays) does not close the backend: the reader tells it once
// (takeOutgoingMadeAnew), and the data link, which alone decides what a
// restart drops and what it sends again, moves the outgoing direction there
// (renewOutgoing, the event stays) while no write is under way. The writer
// itself never moves: what it writes is meant for the memory it writes into.
// stopWriting ends the write under way at once (its pause is cut short) and
// every later one until init or resumeWriting.
#pragma once

#include "serial/SerialIf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class SerialShm : public SerialIf {
public:
    // One direction.
    struct tShmHdl {
        uint32_t* header = nullptr;
        unsigned char* data = nullptr;
        uint64_t dataSize = 0;
        uint32_t shmKey = 0;
        uint32_t eventKey = 0;
        std::string shmName;
        std::string eventName;
        uint32_t openOnly = 0; // the event is opened by the first read instead of created now
    };

    // Event key of an incoming direction whose event is not opened yet.
    static constexpr uint32_t scmNoEvent = static_cast<uint32_t>(-3);
    static constexpr size_t scmHeaderSize = 12;

    SerialShm();
    ~SerialShm() override;

    int type() const override { return eSharedMemory; }
    // Closes what is open, opens both directions and clears the outgoing
    // ring's header. Throws SerialException.
    void init(tInitParams* params) override;
    // Waits for the incoming event (unless bytes were left over from the
    // last read), then copies what is there. 0 on time-out or empty ring,
    // also while the runtime has not created its event within the time.
    size_t readBlocking(unsigned char* buffer, size_t length, int timeoutMs) override;
    // Copies into the outgoing ring; while the ring is full waits in steps of
    // timeoutMs / 10, giving up at the tenth.
    size_t writeBlocking(const unsigned char* data, size_t length, int timeoutMs) override;
    bool isOpen() const override { return openFlag.load(); }
    size_t receiveCapacity() const override;
    void stopWriting() override;
    void resumeWriting() override;
    bool outgoingMadeAnew() override;
    bool takeOutgoingMadeAnew() override { return outgoingAnewSeen.exchange(false); }
    bool incomingReplaced() override;
    bool incomingMadeAnew() override;
    void renewOutgoing() override;
    bool outgoingPredatesPeer() const override { return predatesPeer; }
    void close();

private:
    void open(tShmHdl* hdl);
    size_t readBytes(unsigned char* buffer, size_t length);
    size_t writeBytes(const unsigned char* data, size_t length);
    uint32_t loadIndex(const tShmHdl& hdl, int field);
    [[noreturn]] void badIndex(const tShmHdl& hdl);
    // A read found nothing (woken: although the event was set): 0, or
    // throws (closing the backend) when a name now leads to another memory
    // than the one mapped.
    size_t nothingRead(bool woken);
    // The time to wait for the event: cut short when a look is owed.
    int lookWait(int timeoutMs) const;
    // The name of hdl leads to a memory other than the mapped one.
    static bool madeAnew(const tShmHdl& hdl);
    // The write's pause of ms, cut short by stopWriting; false when stopped.
    bool writePause(long ms);

    std::unique_ptr<tShmHdl> outgoing;
    std::unique_ptr<tShmHdl> incoming;
    std::atomic<bool> openFlag{false};
    bool moreData = false;
    bool readIndexRepaired = false; // logged once per init
    // Reader's side: when bytes last came and the names were last looked at.
    std::chrono::steady_clock::time_point lastHeard;
    std::chrono::steady_clock::time_point lastLook;
    bool lookOwed = false;  // woken with nothing to read, not looked yet
    bool justSetUp = false; // no read since init
    std::atomic<bool> writeStalled{false}; // a write gave up waiting for room
    std::atomic<bool> outgoingAnewSeen{false}; // the reader's look found the outgoing memory made anew
    // The runtime has taken bytes from the outgoing memory since it was
    // mapped (kept by an init on the same memory), and what the last init
    // found (outgoingPredatesPeer).
    std::atomic<bool> outgoingConsumed{false};
    bool predatesPeer = false;
    std::mutex stopMutex;
    std::condition_variable stopWake;
    bool writeStop = false;
    // The outgoing handle between the writer, which may move it, and the
    // reader's look at the names.
    std::mutex outMutex;
};
