// Abstract byte-stream backend below the frame layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Argument of SerialIf::init; the form depends on the backend's kind.
struct tInitParams {
    struct Shm {
        const char* outShmName;
        const char* outEventName;
        const char* inShmName;
        const char* inEventName;
    };
    struct Serial {
        const char* device;
        uint32_t baudrate;
        uint32_t dataBits;
        uint32_t parity;
        uint32_t stopBits;
        uint64_t flags;
    };
    union {
        Shm shm;
        Serial serial;
    };
};

class SerialIf {
public:
    enum Kind { eSerialDevice = 0, eSharedMemory = 1 };

    explicit SerialIf(std::string name) : name(std::move(name)) {}
    virtual ~SerialIf() = default;
    SerialIf(const SerialIf&) = delete;
    SerialIf& operator=(const SerialIf&) = delete;

    virtual int type() const = 0;
    // Throws SerialException.
    virtual void init(tInitParams* params) = 0;
    // Bytes read, 0 on time-out; throws SerialException.
    virtual size_t readBlocking(unsigned char* buffer, size_t length, int timeoutMs) = 0;
    // Bytes written; throws SerialException.
    virtual size_t writeBlocking(const unsigned char* data, size_t length, int timeoutMs) = 0;
    virtual bool isOpen() const = 0;
    // Bytes the receive path can hold at most (0: unknown); bounds the frames
    // the frame layer collects.
    virtual size_t receiveCapacity() const { return 0; }
    // What the data link asks when the peer may have started over (the data
    // link alone decides what follows; a backend whose ends the peer cannot
    // make anew keeps these defaults).
    //
    // The write under way, and every later one until init or resumeWriting,
    // returns at once with what it wrote so far.
    virtual void stopWriting() {}
    virtual void resumeWriting() {}
    // The name of the outgoing end now leads to another end than the one
    // written (the peer made it anew while the incoming end stayed).
    virtual bool outgoingMadeAnew() { return false; }
    // The reader found that, without being asked; told once.
    virtual bool takeOutgoingMadeAnew() { return false; }
    // The name of the incoming end now leads to another end than the one
    // read, or to none: what was read came from an earlier peer. Tells only
    // (the reader sets the link up anew at its next look).
    virtual bool incomingReplaced() { return false; }
    // Asked by the reading thread while an answer waits for room: the name
    // of the incoming end now leads to another end (the peer started over
    // with memories made anew, and nobody will read the outgoing one). The
    // backend then closes like after the reader's own look (the next read
    // fails and the link is set up anew).
    virtual bool incomingMadeAnew() { return false; }
    // Sets the outgoing end up anew under its name; no write may be under
    // way. Throws SerialException (the end stays as it was).
    virtual void renewOutgoing() {}
    // The last init found the incoming end made anew beside an outgoing end
    // that a peer read before: the new peer may yet make that one anew.
    virtual bool outgoingPredatesPeer() const { return false; }

    const std::string& getName() const { return name; }

protected:
    std::string name;
};
