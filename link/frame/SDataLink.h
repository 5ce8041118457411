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
// as long as the data link and is started when first needed. A resend of the
// last frame while that frame still waits or is being written adds nothing.
//
// The data link is the one place that handles a runtime that started over;
// the backend only tells what it found, and the run loop only pauses between
// failed set-ups. What was made for a runtime that started over is never
// written into the memories of the next one:
// - a frame with the reset flag: the runtime gave up its earlier exchange;
//   answers that wait and were not begun are dropped, and when the name of
//   the memory it reads now leads to one made anew, the outgoing end is set
//   up there (below) before the answer is made;
// - a frame with the reset flag read from a memory whose name leads to
//   another one now (or to none): an earlier runtime's, whose frames a slow
//   link still reads after the next runtime made its memories. Each is
//   carried out, but no answer is written (what waits is dropped, the write
//   under way ends) until the link is set up anew from the names, after the
//   reader's look: the outgoing end is not moved for it, nor is an answer
//   written into a memory that was;
// - the reader found only the outgoing memory made anew: the write under way
//   ends at once, what waits is dropped and the outgoing end is set up in the
//   new memory; the last answer is written again there when it answers this
//   runtime (the link was set up on its incoming memory beside an outgoing
//   one of an earlier runtime, and no request since showed that it read
//   that one);
// - an answer waits for room in a ring while the name of the incoming
//   memory leads to one made anew: the backend closes and the link is set
//   up anew (below), without waiting for room in a ring nobody reads;
// - the link failed (restart): the write under way ends at once and what
//   waits is dropped before the link is set up anew from the names, so that
//   a restart never waits on a ring nobody reads.
#pragma once

#include "frame/SFrame.h"

#include <atomic>
#include <chrono>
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
    // While an answer waits for room, how often the backend is asked
    // whether the peer started over with memories made anew.
    static constexpr std::chrono::milliseconds scmRoomLook{100};

    SDataLink();
    // Waits until every answer made has been written (or given up on).
    ~SDataLink();
    SDataLink(const SDataLink&) = delete;
    SDataLink& operator=(const SDataLink&) = delete;

    // Sets the frame layer and its backend up (SFrame::init).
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
    // old one's answers are dropped, the write under way ends at once), hands device and baud rate to the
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
    // A frame with the reset flag was delivered.
    void peerBeganAnew();
    // Moves the outgoing end to the memory made anew under its name; with
    // sendOwed, writes the last frame again there when it is owed.
    void renewOutgoing(bool sendOwed);
    // Drops what waits for the sending thread and stops the backend's
    // writes (the one under way ends at once); returns once none is under
    // way. Writes go on after the next init or renewOutgoing.
    void dropAndStopWriting();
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
    Wire lastWire; // lastFrame encoded
    // The outgoing memory may be an earlier runtime's while the requests
    // come from a new one (SerialIf::outgoingPredatesPeer), until a request
    // shows that the runtime read an answer from it.
    bool outgoingMayBeOld = false;
    uint8_t sequence = 0;
    bool synchronised = false;
    bool resetPending = false;
    std::unique_ptr<uint16_t[]> crcTable;

    // Shared with the sending thread, under sendMutex.
    std::mutex sendMutex;
    std::condition_variable sendWake;  // work or stop for the sending thread
    std::condition_variable sendRoom;  // the sending thread took a frame off the queue
    std::condition_variable sendIdle;  // a write ended
    std::deque<Outgoing> sendQueue;
    Wire inFlight;                      // the frame being written
    bool writing = false;               // a write is under way (on either thread)
    bool stopSending = false;
    std::thread sender;
};
