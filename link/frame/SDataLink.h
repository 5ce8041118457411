// Data link: a header byte (bits 0-3 sequence number, bit 4 reset flag) in
// front of each message and a CRC-16/CCITT-FALSE (high byte first) behind
// it. The runtime requests, this side answers.
//
// Receiving, the receive rules and the making of answers run on one (the
// main) thread. Answers are written one at a time, in the order they were
// made, and never hold up the main thread's reading: an answer that fits
// into the outgoing ring is written at once by the thread that made it; when
// the ring is full (or earlier answers still wait), it goes to the sending
// thread, which waits for the runtime to make room. The sending thread lives
// as long as the data link and is started when first needed.
#pragma once

#include "frame/SFrame.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SDataLink {
public:
    static constexpr unsigned char scmResetFlag = 0x10;
    static constexpr unsigned char scmSeqMask = 0x0F;
    // Answers that may wait for the sending thread; one more waits in reply.
    static constexpr size_t scmMaxQueued = 4;

    SDataLink();
    // Waits until every answer made has been written (or given up on).
    ~SDataLink();
    SDataLink(const SDataLink&) = delete;
    SDataLink& operator=(const SDataLink&) = delete;

    bool init();
    // Adds header and CRC to payload (ownership passes) and sends it.
    void reply(std::vector<unsigned char>* payload);
    // Sends frame (ownership passes), or with resend the last frame again.
    void reply(bool resend, std::vector<unsigned char>* frame);
    // Loses step and sends a reset frame.
    void sendResetFrame();
    // Blocks until a frame passed the checks (true, frame holds its payload)
    // or the frame layer failed (false). With keepReading, also returns false
    // once that flag is cleared; it is looked at whenever a read found
    // nothing, at least once a second.
    bool read(std::vector<unsigned char>& frame, const std::atomic<bool>* keepReading = nullptr);

    // The frame loop's answer to a failed read: prints the restart line with
    // the cause of the failure, puts a new data link in place of link (the
    // old one first finishes its answers), hands device and baud rate to the
    // backend registry and initialises the new link. The result of init.
    static bool restart(std::unique_ptr<SDataLink>& link, const std::string& serialDev, uint32_t baudrate);

    uint16_t crc16(const unsigned char* data, size_t length) const;

    uint8_t getSequence() const { return sequence; }
    bool isSynchronised() const { return synchronised; }
    const SFrame& getFrameLayer() const { return *frameLayer; }

private:
    using Wire = std::shared_ptr<const std::vector<unsigned char>>;
    struct Outgoing {
        Wire wire;        // encoded frame with its delimiter
        size_t done = 0;  // bytes of it already written
    };

    // Applies the receive rules: true to deliver (header and CRC removed).
    bool verifyFrame(std::vector<unsigned char>& frame);
    void resendOrReset();
    // Writes wire now when nothing else is being written and it fits;
    // otherwise queues (the rest of) it for the sending thread.
    void send(Wire wire);
    bool startSender();
    // Body of the sending thread: writes the queued frames in order until
    // the data link is destroyed and the queue is empty.
    void threadedReply();

    std::unique_ptr<SFrame> frameLayer;
    std::unique_ptr<std::vector<unsigned char>> lastFrame;
    uint8_t sequence = 0;
    bool synchronised = false;
    bool resetPending = false;
    std::unique_ptr<uint16_t[]> crcTable;

    // Shared with the sending thread, under sendMutex.
    std::mutex sendMutex;
    std::condition_variable sendWake;  // work or stop for the sending thread
    std::condition_variable sendRoom;  // the sending thread took a frame off the queue
    std::deque<Outgoing> sendQueue;
    bool writing = false;               // a write is under way (on either thread)
    bool stopSending = false;
    std::thread sender;
};
