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
    // The peer began a new exchange (its frame carried the reset flag): it
    // may have been started again. A backend whose ends the peer can make
    // anew looks again, before its next write, where that write goes.
    virtual void peerStartedOver() {}

    const std::string& getName() const { return name; }

protected:
    std::string name;
};
